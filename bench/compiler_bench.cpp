// In-process speed of the compiler's inner parts, against the static core
// library (32-bit cells): the lexer over a whole file, text substitution of
// one line among many definitions, and the assembler over a long text.
// Each reports source lines (or assembler lines) per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "compiler.h"
#include "testutil.h"

namespace {

// A private directory removed with its contents at the end.
struct WorkDir {
  std::string path;
  WorkDir() {
    char tmpl[] = "/tmp/vesk-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
      path = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty())
      std::filesystem::remove_all(path, ec);
  }
};

// Text of `functions` functions of about twenty lines each, without
// directives, so that only the line reader and the lexer run.
std::string program(int functions, int *lines) {
  std::string s;
  int n = 0;
  for (int f = 0; f < functions; f++) {
    char head[64];
    snprintf(head, sizeof head, "f%d(a, b)\n", f);
    s += head;
    s += "{\n"
         "    new sum = a, t = b & 0xFF;\n"
         "    new buf[8];\n"
         "    for (new i = 0; i < 8; i++) {\n"
         "        buf[i] = i * t + 1 + table[i & 7];\n"
         "        if (buf[i] > 40)\n"
         "            sum += buf[i] - t;\n"
         "        else\n"
         "            sum -= t > i ? t : i;\n"
         "    }\n"
         "    while (t > 1) {\n"
         "        t = t / 2;\n"
         "        sum += counter; /* a comment */\n"
         "    }\n"
         "    if (sum % 3 == 0 && a > 0)\n"
         "        sum = g(sum, a - 1);\n"
         "    else\n"
         "        sum += message[t & 15]; // \"text\"\n"
         "    return sum;\n"
         "}\n"
         "\n";
    n += 21;
  }
  *lines = n;
  return s;
}

// Resets the source-reading state the way a compilation does.
void source_reset() {
  initsettings();
  reset_diagnostics();
  symbols_reset();
  lists_reset();
  cp_reset();
  reset_source();
  sc_status = 1;
  sc_allowtags = 1;
}

// Releases what source_reset and one reading of a file left.
void source_release() {
  cleanup_source();
  if (inpf_org != nullptr)
    vc_closesrc(inpf_org);
  inpf_org = inpf = nullptr;
  free(inpfname);
  inpfname = nullptr;
  delete_substtable();
  lists_reset();
  symbols_reset();
  sc_status = 0;
}

// Opens `path` as the main file of a fresh pass.
bool source_open(const std::string &path) {
  inpfname = (char *)calloc(sPATHMAX + 1, 1);
  if (inpfname == nullptr)
    return false;
  snprintf(inpfname, sPATHMAX + 1, "%s", path.c_str());
  inpf_org = vc_opensrc(inpfname);
  if (inpf_org == nullptr)
    return false;
  lexinit();
  inpf = inpf_org;
  freading = 1;
  fline = 0;
  pline[0] = '\0';
  lptr = pline;
  return true;
}

// What the compiler printed last (the reason when a benchmark stops).
std::string printed;
void silent(const char *text) {
  printed += text;
  if (printed.size() > 4096)
    printed.erase(0, printed.size() - 4096);
}

void BM_Lexer(benchmark::State &state) {
  WorkDir dir;
  int lines = 0;
  const std::string text = program((int)state.range(0), &lines);
  const std::string path = dir.path + "/lex.vsk";
  std::ofstream(path, std::ios::binary) << text;
  vc_outputhook = silent;
  int64_t tokens = 0;
  for (auto _ : state) {
    source_reset();
    if (!source_open(path)) {
      state.SkipWithError("cannot open the source");
      break;
    }
    cell val;
    char *str;
    try {
      while (lex(&val, &str) != 0)
        tokens++;
    } catch (const vc_abort &) {
      state.SkipWithError("fatal error while lexing");
    }
    source_release();
  }
  vc_outputhook = nullptr;
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["tokens/line"] = (double)tokens / ((double)state.iterations() * lines);
}
BENCHMARK(BM_Lexer)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Substitution(benchmark::State &state) {
  source_reset();
  vc_outputhook = silent;
  const int count = (int)state.range(0);
  insert_subst("SCALE(%1,%2)", "((%1) * (%2) + 1)", 5);
  insert_subst("MAXOF(%1,%2)", "((%1) > (%2) ? (%1) : (%2))", 5);
  insert_subst("MASK", "0xFF", 4);
  char name[32], value[32];
  for (int i = 0; i < count; i++) {
    snprintf(name, sizeof name, "LIMIT%d", i);
    snprintf(value, sizeof value, "%d", 40 + i);
    insert_subst(name, value, (int)strlen(name));
  }
  snprintf(name, sizeof name, "LIMIT%d", count / 2);
  const std::string line = "        buf[i] = SCALE(i, t) + tab[i & MASK] + MAXOF(sum, " +
                           std::string(name) + ") + \"LIMIT0\";\n";
  char buf[sLINEBUF];
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "%s", line.c_str());
    substline(buf, sLINEMAX);
    benchmark::DoNotOptimize(buf);
  }
  source_release();
  vc_outputhook = nullptr;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Substitution)->Arg(10)->Arg(1000)->Arg(10000);

// Assembler text of `blocks` small functions with labels and jumps; sets the
// code size and label count the assembler checks against.
std::string asmtext(int blocks, int *lines) {
  std::string s = "\nCODE\t; 0\n\thalt 0\n";
  cell cells = 2;
  int n = 3;
  char buf[160];
  for (int b = 0; b < blocks; b++) {
    snprintf(buf, sizeof buf,
             "\tproc\t; f%d\n\tpush.c %x\n\tload.s.pri fffffff8\n"
             "l.%x\n\tadd.c 3\n\tstor.s.pri fffffff8\n\tjzer %x\n"
             "\tconst.alt 1f\n\tsub\n\tstack 4\n\tzero.pri\n\tretn\n\n",
             b, b & 0xff, b, b);
    s += buf;
    cells += 1 + 2 + 2 + 2 + 2 + 2 + 2 + 1 + 2 + 1 + 1;
    n += 14;
  }
  s += "\nSTKSIZE 1000\n";
  n += 2;
  sc_labnum = blocks;
  code_idx = cells * CELLSIZE;
  *lines = n;
  return s;
}

void BM_Assembler(benchmark::State &state) {
  WorkDir dir;
  const std::string obj = dir.path + "/bench.ixo";
  static char srcname[] = "bench.vsk";
  vc_outputhook = silent;
  int lines = 0;
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    assembler_fresh_start(silent, srcname, obj);
    sc_stksize = 4096;
    glb_declared = 0;
    text = asmtext((int)state.range(0), &lines);
    MEMFILE *mf = mfcreate("bench.asm");
    if (mf == nullptr || mfputs(mf, text.c_str()) != 1) {
      state.SkipWithError("memory file");
      mfclose(mf);
      break;
    }
    void *bin = vc_openbin(obj.c_str());
    state.ResumeTiming();
    bool stopped = false;
    try {
      assemble(bin, mf);
    } catch (const vc_abort &) {
      stopped = true;
    }
    state.PauseTiming();
    vc_closebin(bin, 0);
    mfclose(mf);
    if (stopped) {
      state.SkipWithError(("the assembler stopped: " + printed).c_str());
      break;
    }
    state.ResumeTiming();
  }
  cleanup_assembler();
  symbols_reset();
  lists_reset();
  inpfname = nullptr;
  vc_outputhook = nullptr;
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_Assembler)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The memory file as the code generator and the assembler use it: many
// short lines appended, then read back line by line.
void BM_MemoryFile(benchmark::State &state) {
  const int lines = (int)state.range(0);
  char line[sASMLINEMAX + 2];
  for (auto _ : state) {
    MEMFILE *mf = mfcreate("bench.asm");
    for (int i = 0; i < lines; i++)
      mfputs(mf, "\tload.s.pri fffffff8\n");
    mfseek(mf, 0, SEEK_SET);
    int n = 0;
    while (mfgets(mf, line, sizeof line) != nullptr)
      n++;
    benchmark::DoNotOptimize(n);
    mfclose(mf);
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_MemoryFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
