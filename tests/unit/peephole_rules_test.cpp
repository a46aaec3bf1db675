// The peephole rule set, proven rule by rule: every find pattern and its
// replacement are filled with concrete operands, assembled and run in the
// interpreter from the same random register, stack and memory states, and
// must end in the same state (registers the rule declares dead excepted;
// memory between the heap and the stack pointer is free and not compared).
// The same instances also go through the optimizer, which must turn the
// one into the other and lower code_idx by the rule's saving. Finally every
// program of the end-to-end suite must assemble to exactly the code size
// the optimizer left in code_idx.
//
// Built once per cell size, so every rule is proven in both.
#include "compiler.h"
#include "codegen/peeprules.h"

#include "testutil.h"

// The interpreter (ixomachine) runs each rule's pattern and replacement.
#include "ixo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

const int C = CELLSIZE;
using mcell = std::conditional_t<CELLSIZE == 4, int32_t, int64_t>;

// ---- turning rules into assembler text ----

// Texts for the symbols %1..%4 of one instance.
using symtexts = std::vector<std::string>;

// Text of a cell as the generator writes it.
std::string hex(cell v) { return itoh((ucell)v); }

// The instruction lines of a find pattern or replacement, each without its
// leading tab and line end, with the symbols filled in. In a find pattern a
// "-" before hex digits is a negative number.
std::vector<std::string> instantiate(const char *text, const symtexts &syms, bool findpattern) {
  std::vector<std::string> lines(1);
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '!') {
      lines.emplace_back();
    } else if (*p == '%' && p[1] >= '1' && p[1] <= '4') {
      lines.back() += syms.at((size_t)(p[1] - '1'));
      p++;
    } else if (findpattern && *p == '-' && isxdigit((unsigned char)p[1])) {
      ucell h = 0;
      while (isxdigit((unsigned char)p[1])) {
        p++;
        h = h * 16 + (ucell)(isdigit((unsigned char)*p) ? *p - '0' : (*p | 0x20) - 'a' + 10);
      }
      lines.back() += itoh((ucell)0 - h);
    } else {
      lines.back() += *p;
    }
  }
  if (lines.back().empty())
    lines.pop_back();
  return lines;
}

// Assembler text of instruction lines ("\t" line "\n" each).
std::string astext(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines)
    s += "\t" + l + "\n";
  return s;
}

// Code cells of assembler text: an opcode cell per instruction and a cell
// per operand ("case" lines are operand pairs without an opcode); labels,
// comments, segment headers and data lines take none.
cell codecells(const std::string &text) {
  cell cells = 0;
  bool code = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("CODE", 0) == 0)
      code = true;
    else if (line.rfind("DATA", 0) == 0)
      code = false;
    if (!code || line.empty() || line[0] != '\t')
      continue;
    size_t semi = line.find(';');
    if (semi != std::string::npos)
      line.resize(semi);
    std::vector<std::string> words;
    size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && (line[p] == '\t' || line[p] == ' '))
        p++;
      size_t q = p;
      while (q < line.size() && line[q] != '\t' && line[q] != ' ')
        q++;
      if (q > p)
        words.push_back(line.substr(p, q - p));
      p = q;
    }
    if (words.empty())
      continue;
    cells += words[0] == "case" ? (cell)(words.size() - 1) : (cell)words.size();
  }
  return cells;
}

// ---- running one instance ----

// Start state of a run.
struct State {
  cell pri = 0, alt = 0;
  std::vector<cell> pushed; // pushed after the frame is made, in order
  std::vector<cell> data;   // the data segment
  std::vector<cell> args;   // arguments of the call
};

// Jump target of the "l" symbols.
const char *const kLabel = "1";

// End state of a run.
struct Outcome {
  std::string failure;      // assembling or loading went wrong
  ixo::Status status = ixo::Status::Halt;
  int64_t code = 0;         // halt code: 0 fell through, 1 took the jump
  cell pri = 0, alt = 0, frm = 0, stk = 0, hea = 0;
  std::vector<int64_t> memory; // every cell outside the free area
};

std::string captured;
void capture(const char *text) { captured += text; }
char testfilename[] = "rules.vsk";

// Assembles `text` (code_idx and glb_declared already set) into an image.
bool assemble_image(const TempDir &dir, const std::string &text, std::vector<uint8_t> &object,
                    std::string &failure) {
  std::string path = dir.file("rule.ixo");
  captured.clear();
  assembler_fresh_start(capture, testfilename, path);
  sc_stksize = 1024;
  sc_labnum = 2;
  MEMFILE *mf = mfcreate("rule.asm");
  void *bin = vc_openbin(path.c_str());
  bool ok = mf != nullptr && bin != nullptr && mfputs(mf, text.c_str()) == 1;
  if (ok) {
    try {
      assemble(bin, mf);
    } catch (const vc_abort &) {
      ok = false;
    }
  }
  if (bin != nullptr)
    vc_closebin(bin, 0);
  if (mf != nullptr)
    mfclose(mf);
  cleanup_assembler();
  vc_outputhook = nullptr;
  inpfname = nullptr;
  if (!ok) {
    failure = "assembler failed: " + captured + "\n" + text;
    return false;
  }
  object = read_bytes(path);
  remove(path.c_str());
  return true;
}

// Runs `snippet` from `state`: a function makes a frame, pushes the cells,
// loads PRI and ALT and runs the snippet, which ends in "halt 0" when it
// falls through and "halt 1" at label 1.
Outcome run(const TempDir &dir, const std::string &snippet, const State &state) {
  Outcome out;
  std::string code = "\nCODE\t; 0\n\thalt 0\n\tproc\n";
  for (cell v : state.pushed)
    code += "\tpush.c " + hex(v) + "\n";
  code += "\tconst.pri " + hex(state.pri) + "\n\tconst.alt " + hex(state.alt) + "\n";
  code += snippet;
  code += "\thalt 0\nl." + std::string(kLabel) + "\n\thalt 1\n";
  std::string data = "\nDATA\t; 0\ndump";
  for (cell v : state.data)
    data += " " + hex(v);
  data += "\n";
  code_idx = codecells(code) * C;
  glb_declared = (cell)state.data.size();
  std::vector<uint8_t> object;
  if (!assemble_image(dir, code + data + "\nSTKSIZE 400\n", object, out.failure))
    return out;
  ixo::Image image;
  std::string error;
  if (!ixo::load_object(object.data(), object.size(), image, error)) {
    out.failure = "load failed: " + error;
    return out;
  }
  ixo::NativeTable natives;
  ixo::Options options;
  options.step_limit = 10000;
  ixo::Machine<mcell> m(image, natives, options);
  if (!m.ok()) {
    out.failure = "machine: " + m.error();
    return out;
  }
  std::vector<int64_t> args(state.args.begin(), state.args.end());
  ixo::RunResult r = m.call(2 * C, args);
  out.status = r.status;
  out.code = r.code;
  auto regs = m.registers();
  out.pri = regs.pri;
  out.alt = regs.alt;
  out.frm = regs.frm;
  out.stk = regs.stk;
  out.hea = regs.hea;
  for (uint64_t a = 0; a + (uint64_t)C <= m.memory_size(); a += (uint64_t)C) {
    if ((cell)a >= out.hea && (cell)a < out.stk)
      continue;
    int64_t v = 0;
    m.read_cell((int64_t)a, v);
    out.memory.push_back(v);
  }
  return out;
}


// ---- operands and states ----

// Number of cells a run pushes before the snippet, of data cells, and of
// arguments.
const int kPushed = 4, kData = 6, kArgs = 3;

// A value for PRI, ALT or a memory cell: often a small index or a data
// address (so that indexing rules get valid addresses), sometimes anything.
cell anyvalue(std::mt19937_64 &rng) {
  static const cell special[] = {0, 1, -1, 2, -2, 3, (cell)C, -(cell)C,
                                 (cell)((ucell)1 << (8 * CELLSIZE - 1)),
                                 (cell)(((ucell)1 << (8 * CELLSIZE - 1)) - 1)};
  switch (rng() % 4) {
  case 0:
    return (cell)(rng() % kData);
  case 1:
    return (cell)(rng() % kData) * C;
  case 2:
    return special[rng() % (sizeof special / sizeof special[0])];
  default:
    return (cell)rng();
  }
}

State randomstate(std::mt19937_64 &rng) {
  State s;
  s.pri = anyvalue(rng);
  s.alt = rng() % 4 == 0 ? s.pri : anyvalue(rng);
  for (int i = 0; i < kPushed; i++)
    s.pushed.push_back(anyvalue(rng));
  for (int i = 0; i < kData; i++)
    s.data.push_back(anyvalue(rng));
  for (int i = 0; i < kArgs; i++)
    s.args.push_back(anyvalue(rng));
  return s;
}

// Frame offset of the local a declaration rule allocates: the cell just
// below the pushed ones.
cell newlocal() { return -(cell)(kPushed + 1) * C; }

// Text for a symbol of kind `kind` (see peephole_rule::symkinds).
std::string symbolfor(char kind, std::mt19937_64 &rng, bool localtop) {
  switch (kind) {
  case 'v':
    return hex(anyvalue(rng));
  case 'f': {
    // a pushed cell, an argument, or (for declarations) the new local
    int n = (int)(rng() % (kPushed + kArgs + (localtop ? 1 : 0)));
    if (n < kPushed)
      return hex(-(cell)(n + 1) * C);
    if (n < kPushed + kArgs)
      return hex((cell)(3 + n - kPushed) * C);
    return hex(newlocal());
  }
  case 'd':
    return hex((cell)(rng() % kData) * C);
  case 'h':
    return hex((cell)(1 + rng() % 3) * C);
  case 'l':
    return kLabel;
  case 'n':
    return rng() % 2 ? "x" : "count_1";
  case 'o':
    return hex(newlocal());
  }
  ADD_FAILURE() << "unknown symbol kind " << kind;
  return "0";
}

// The staged form of instruction lines, as the generator leaves them.
std::string staged(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) {
    s += "\t" + l + "\n";
    s.push_back('\0');
  }
  return s;
}

std::string describe(const peephole_rule &r) {
  return std::string("rule \"") + r.rule.find + "\" -> \"" + r.rule.replace + "\"";
}

// ---- the tests ----

class PeepholeRules : public ::testing::Test {
protected:
  void TearDown() override { phopt_cleanup(); }
};

TEST_F(PeepholeRules, TableIsWellFormed) {
  ASSERT_GT(peephole_rulecount, 0);
  for (int n = 0; n < peephole_rulecount; n++) {
    const peephole_rule &r = peephole_rules[n];
    SCOPED_TRACE(describe(r));
    // the optimizer's copy is the same rule
    EXPECT_STREQ(peephole_table[n].find, r.rule.find);
    EXPECT_STREQ(peephole_table[n].replace, r.rule.replace);
    EXPECT_EQ(peephole_table[n].cells, r.rule.cells);
    // one symbol kind per symbol the pattern uses
    int highest = 0;
    for (const char *p = r.rule.find; *p; p++)
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '4')
        highest = std::max(highest, p[1] - '0');
    EXPECT_EQ((int)strlen(r.symkinds), highest);
    // the replacement uses no symbol the pattern does not bind
    for (const char *p = r.rule.replace; *p; p++) {
      if (p[0] == '%') {
        EXPECT_TRUE(p[1] >= '1' && p[1] - '0' <= highest);
      }
    }
    // nothing a jump may land on, no segment, no function boundary
    for (const std::string &line : instantiate(r.rule.find, symtexts(4, "0"), true)) {
      EXPECT_NE(line.rfind("l.", 0), 0u) << line;
      EXPECT_EQ(line.find("CODE"), std::string::npos) << line;
      EXPECT_EQ(line.find("DATA"), std::string::npos) << line;
      EXPECT_NE(line, "proc");
      EXPECT_NE(line, "retn");
      EXPECT_NE(line.rfind("call", 0), 0u) << line;
    }
  }
  ASSERT_EQ(phopt_init(), 1);
}

TEST_F(PeepholeRules, EachRuleRewritesItsInstanceAndCountsTheSaving) {
  std::mt19937_64 rng(12345);
  for (int n = 0; n < peephole_rulecount; n++) {
    const peephole_rule &r = peephole_rules[n];
    SCOPED_TRACE(describe(r));
    ASSERT_EQ(phopt_loadrules(&peephole_table[n], 1), 1);
    for (int round = 0; round < 6; round++) {
      symtexts syms;
      for (const char *k = r.symkinds; *k; k++)
        syms.push_back(symbolfor(*k, rng, r.pre == sPRE_LOCALTOP));
      auto find = instantiate(r.rule.find, syms, true);
      auto repl = instantiate(r.rule.replace, syms, false);
      EXPECT_EQ(codecells(astext(find)) - codecells(astext(repl)), (cell)r.rule.cells);
      std::string text = staged(find);
      code_idx = 1000 * C;
      phopt_run(text);
      EXPECT_EQ(text, staged(repl));
      EXPECT_EQ(code_idx, (cell)(1000 - r.rule.cells) * C);
    }
  }
}

TEST_F(PeepholeRules, ReplacementsBehaveLikeTheirPatterns) {
  TempDir dir;
  std::mt19937_64 rng(C == 4 ? 2024 : 4048);
  for (int n = 0; n < peephole_rulecount; n++) {
    const peephole_rule &r = peephole_rules[n];
    SCOPED_TRACE(describe(r));
    int normal = 0, jumped = 0;
    for (int round = 0; round < 8; round++) {
      symtexts syms;
      for (const char *k = r.symkinds; *k; k++)
        syms.push_back(symbolfor(*k, rng, r.pre == sPRE_LOCALTOP));
      std::string find = astext(instantiate(r.rule.find, syms, true));
      std::string repl = astext(instantiate(r.rule.replace, syms, false));
      for (int s = 0; s < 8; s++) {
        State state = randomstate(rng);
        Outcome a = run(dir, find, state);
        Outcome b = run(dir, repl, state);
        ASSERT_EQ(a.failure, "");
        ASSERT_EQ(b.failure, "");
        SCOPED_TRACE("instance:\n" + find + "state: pri " + hex(state.pri) + " alt " +
                     hex(state.alt));
        ASSERT_EQ(a.status, b.status) << ixo::status_name(a.status) << " vs "
                                      << ixo::status_name(b.status);
        if (a.status != ixo::Status::Halt)
          continue; // both stopped with the same run-time error
        normal++;
        EXPECT_EQ(a.code, b.code);
        jumped += a.code == 1;
        if ((r.dead & sDEAD_PRI) == 0) {
          EXPECT_EQ(a.pri, b.pri);
        }
        if ((r.dead & sDEAD_ALT) == 0) {
          EXPECT_EQ(a.alt, b.alt);
        }
        EXPECT_EQ(a.frm, b.frm);
        EXPECT_EQ(a.stk, b.stk);
        EXPECT_EQ(a.hea, b.hea);
        EXPECT_EQ(a.memory, b.memory);
      }
    }
    // the proof must have exercised the rule, and both ways of a jump
    EXPECT_GT(normal, 0);
    if (strchr(r.symkinds, 'l') != nullptr) {
      EXPECT_GT(jumped, 0);
      EXPECT_LT(jumped, normal);
    }
  }
}

// Every rule shrinks the text, so the optimizer ends even on a run made
// of every pattern at once, and what it saved matches what it removed.
TEST_F(PeepholeRules, WholeTableEndsAndKeepsCodeSize) {
  ASSERT_EQ(phopt_init(), 1);
  std::mt19937_64 rng(99);
  std::string text;
  std::string plain;
  for (int n = 0; n < peephole_rulecount; n++) {
    const peephole_rule &r = peephole_rules[n];
    symtexts syms;
    for (const char *k = r.symkinds; *k; k++)
      syms.push_back(symbolfor(*k, rng, r.pre == sPRE_LOCALTOP));
    auto find = instantiate(r.rule.find, syms, true);
    text += staged(find);
    plain += astext(find);
  }
  cell before = codecells(plain);
  code_idx = before * C;
  phopt_run(text);
  std::string after = text;
  after.erase(std::remove(after.begin(), after.end(), '\0'), after.end());
  EXPECT_EQ(code_idx, codecells(after) * C);
  EXPECT_LT(code_idx, before * C);
}

// ---- the generator's markers and folded operands, end to end ----

// The assembler text of `source` compiled with `debug` ("-d2": with the
// optimizer, "-d3": without), from its first "proc" on.
std::string codetext(const std::string &source, const char *debug) {
  CompileResult r = compile_source(source, {"-a", debug});
  EXPECT_LE(r.code, 1) << r.output;
  size_t p = r.asmtext.find("\tproc");
  return p == std::string::npos ? r.asmtext : r.asmtext.substr(p);
}

// A "for" loop's increment ends with ";$dead": the optimizer drops the old
// value of "i++" (local and global, up and down), which nothing reads; the
// unoptimized text keeps it.
TEST(PeepholePrograms, LoopIncrementKeepsNoOldValue) {
  const std::string source = "new g;\n"
                             "main() {\n"
                             "  new s = 0;\n"
                             "  for (new i = 0; i < 4; i++)\n"
                             "    s += i;\n"
                             "  for (g = 3; g; g--)\n"
                             "    s += g;\n"
                             "  return s;\n"
                             "}\n";
  const std::string i = hex(-2 * C);
  const std::string local = "\tinc.s " + i + "\n\t;$exp\n\t;$dead\n";
  const std::string global = "\tdec 0\n\t;$exp\n\t;$dead\n";
  std::string opt = codetext(source, "-d2");
  EXPECT_NE(opt.find(local), std::string::npos) << opt;
  EXPECT_NE(opt.find(global), std::string::npos) << opt;
  EXPECT_EQ(opt.find("\tload.s.pri " + i + "\n" + local), std::string::npos) << opt;
  EXPECT_EQ(opt.find("\tload.pri 0\n" + global), std::string::npos) << opt;
  std::string off = codetext(source, "-d3");
  EXPECT_NE(off.find("\tload.s.pri " + i + "\n" + local), std::string::npos) << off;
  EXPECT_NE(off.find("\tload.pri 0\n" + global), std::string::npos) << off;
}

// Constant parts of an address end up in one "+" operand, which the
// assembler adds: a constant index into a local and a global array of
// arrays.
TEST(PeepholePrograms, ConstantIndexesFoldIntoOneOperand) {
  const std::string source = "new g[3][4];\n"
                             "main() {\n"
                             "  new a[3][4];\n"
                             "  a[2][1] = 5;\n"
                             "  g[1][2] = 7;\n"
                             "  return a[2][1] + g[1][2];\n"
                             "}\n";
  std::string opt = codetext(source, "-d2");
  // the row slot of a[2] and of g[1], read without a push; with 64-bit
  // cells the local's operand is so long that the two-load form would be
  // longer text than the match, which the optimizer never writes
  const std::string a = hex(-15 * C) + "+" + hex(2 * C);
  const std::string row = C == 4 ? "\taddr.alt " + a + "\n\tload.s.pri " + a + "\n\tadd\n"
                                 : "\taddr.pri " + a + "\n\tpush.pri\n\tload.i\n";
  EXPECT_NE(opt.find(row), std::string::npos) << opt;
  EXPECT_NE(opt.find("\tconst.alt " + hex(C) + "\n\tload.pri " + hex(C) + "\n\tadd\n"),
            std::string::npos)
      << opt;
}

// ---- the end-to-end programs ----

// The code size in an object file's header.
cell headercode(const std::vector<uint8_t> &obj) {
  if (obj.size() < 20)
    return -1;
  auto u32 = [&](size_t at) {
    return (cell)((uint32_t)obj[at] | (uint32_t)obj[at + 1] << 8 | (uint32_t)obj[at + 2] << 16 |
                  (uint32_t)obj[at + 3] << 24);
  };
  return u32(IXO_H_DAT) - u32(IXO_H_COD);
}

// Whether an end-to-end program expects an error ("// diagnostics:" with a
// number below 200): such a program leaves no object file.
bool expectsanerror(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("// diagnostics:");
    if (at == std::string::npos)
      continue;
    std::istringstream words(line.substr(at + 15));
    for (std::string w; words >> w;)
      if (w != "none" && std::stoi(w) < 200)
        return true;
  }
  return false;
}

TEST(PeepholePrograms, CodeSizeMatchesWhatTheAssemblerWrites) {
  namespace fs = std::filesystem;
  std::vector<fs::path> programs;
  for (const auto &e : fs::recursive_directory_iterator(VESK_SOURCE_DIR "/tests/e2e/programs"))
    if (e.is_regular_file() && e.path().extension() == ".vsk")
      programs.push_back(e.path());
  std::sort(programs.begin(), programs.end());
  ASSERT_FALSE(programs.empty());
  for (const auto &p : programs) {
    SCOPED_TRACE(p.string());
    // the program with the files beside it, which it may include
    std::map<std::string, std::string> files;
    for (const auto &f : fs::directory_iterator(p.parent_path()))
      if (f.is_regular_file())
        files[f.path().filename().string()] = read_file(f.path().string());
    const std::string name = p.filename().string();
    const std::string stem = p.stem().string();
    if (expectsanerror(files[name]))
      continue; // a program that must not compile
    cell sizes[2] = {0, 0};
    int which = 0;
    const std::string include = "-i" VESK_SOURCE_DIR "/include";
    for (const char *debug : {"-d2", "-d3"}) {
      // the assembler stops the compilation when code_idx and the code it
      // assembled disagree, so an object file proves they agree
      TempDir objdir, asmdir;
      CompileResult obj = compile_in(objdir, files, {include, debug, name}, stem + ".ixo");
      ASSERT_TRUE(obj.objectexists) << obj.output;
      EXPECT_LE(obj.code, 1) << obj.output;
      // and the listing holds exactly that much code
      CompileResult asmtext =
          compile_in(asmdir, files, {include, debug, "-a", name}, "", stem + ".asm");
      ASSERT_FALSE(asmtext.asmtext.empty()) << asmtext.output;
      cell size = headercode(obj.object);
      EXPECT_EQ(codecells(asmtext.asmtext) * C, size);
      sizes[which++] = size;
    }
    // "-d2" is the default with the optimizer, "-d3" the same without
    EXPECT_LE(sizes[0], sizes[1]);
  }
}

} // namespace
