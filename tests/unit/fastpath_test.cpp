// The shortcuts that keep compile time linear must give exactly the answers
// of the plain walks they replace: the memory file against a byte-string
// model, the mnemonic index against the sorted table, the lexer's spelling
// index and its pushed-back token against reading the text again, constant
// folding that writes no loads against the text of the folded value, and a
// large generated program compiled to the same object in one or two runs.
#include "source_fixture.h"
#include "testutil.h"

#include <chrono>
#include <random>
#include <cstdio>
#include <sys/resource.h>
#include <chrono>

namespace {

// ---- the memory file ----

// What a memory file must hold: its bytes and position, with the documented
// clamping of seeks and the line reading of mfgets.
struct ModelFile {
  std::string bytes;
  long pos = 0;

  unsigned write(const std::string &data) {
    if (data.empty())
      return 0;
    if ((size_t)pos + data.size() > bytes.size())
      bytes.resize((size_t)pos + data.size());
    bytes.replace((size_t)pos, data.size(), data);
    pos += (long)data.size();
    return (unsigned)data.size();
  }
  std::string read(unsigned size) {
    long left = (long)bytes.size() - pos;
    if (left <= 0)
      return "";
    size_t n = (long)size < left ? size : (size_t)left;
    std::string out = bytes.substr((size_t)pos, n);
    pos += (long)n;
    return out;
  }
  long seek(long offset, int whence) {
    if (bytes.empty())
      return 0;
    long length = (long)bytes.size();
    long base = whence == SEEK_CUR ? pos : whence == SEEK_END ? length : 0;
    long target = base + offset;
    pos = target < 0 ? 0 : target > length ? length : target;
    return pos;
  }
  // nullopt-like: false when nothing is left
  bool gets(unsigned size, std::string *line) {
    if (size < 2 || pos >= (long)bytes.size())
      return false;
    size_t limit = std::min((size_t)size - 1, bytes.size() - (size_t)pos);
    std::string chunk = bytes.substr((size_t)pos, limit);
    size_t nul = chunk.find('\0');
    size_t nl = chunk.find('\n');
    size_t take = limit;
    if (nl != std::string::npos && (nul == std::string::npos || nl < nul))
      take = nl + 1;
    pos += (long)take;
    std::string text = chunk.substr(0, take);
    *line = text.substr(0, text.find('\0'));
    return true;
  }
};

TEST(MemoryFile, RandomOperationsMatchTheModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++) {
    MEMFILE *mf = mfcreate("model.asm");
    ASSERT_NE(mf, nullptr);
    ModelFile model;
    for (int step = 0; step < 400; step++) {
      int op = (int)(rng() % 10);
      if (op < 4) {
        // lines and runs of odd sizes, some across block boundaries, some
        // with zero bytes
        size_t n = rng() % 3 == 0 ? rng() % (3 * MF_BLOCKSIZE) : rng() % 40;
        std::string data(n, 'x');
        for (char &c : data) {
          unsigned r = rng() % 40;
          c = r == 0 ? '\n' : r == 1 ? '\0' : (char)('a' + r % 26);
        }
        ASSERT_EQ(mfwrite(mf, (const unsigned char *)data.data(), (unsigned)n), model.write(data));
      } else if (op < 6) {
        unsigned size = 1 + rng() % (2 * MF_BLOCKSIZE);
        std::string got(size, '\0');
        unsigned n = mfread(mf, (unsigned char *)got.data(), size);
        got.resize(n);
        ASSERT_EQ(got, model.read(size));
      } else if (op < 8) {
        unsigned size = 1 + rng() % 700;
        std::vector<char> buf(size + 1, '#');
        std::string want;
        bool more = model.gets(size, &want);
        char *got = mfgets(mf, buf.data(), size);
        ASSERT_EQ(got != nullptr, more);
        if (more)
          ASSERT_EQ(std::string(got), want);
      } else {
        int whence = (int)(rng() % 3);
        long offset = (long)(rng() % 4000) - 2000;
        ASSERT_EQ(mfseek(mf, offset, whence), model.seek(offset, whence));
      }
      ASSERT_EQ(mflength(mf), (long)model.bytes.size());
      ASSERT_EQ(mfseek(mf, 0, SEEK_CUR), model.pos);
    }
    // the whole content, block by block
    std::string all;
    for (mfnode *n = mf->next; n != nullptr; n = n->next)
      all.append(n->data, (size_t)n->size);
    EXPECT_EQ(all, model.bytes);
    mfclose(mf);
  }
}

TEST(MemoryFile, LinesReadBackAcrossManyBlocks) {
  MEMFILE *mf = mfcreate("lines.asm");
  ASSERT_NE(mf, nullptr);
  std::string want;
  for (int i = 0; i < 20000; i++) {
    std::string line = "\tconst.pri " + std::to_string(i) + "\n";
    ASSERT_EQ(mfputs(mf, line.c_str()), 1);
    want += line;
  }
  EXPECT_EQ(mflength(mf), (long)want.size());
  for (int pass = 0; pass < 3; pass++) {
    mfseek(mf, 0, SEEK_SET);
    std::string got;
    char buf[514];
    while (mfgets(mf, buf, sizeof buf) != nullptr)
      got += buf;
    EXPECT_EQ(got, want) << "pass " << pass;
  }
  mfclose(mf);
}

// ---- the mnemonic index ----

TEST(Mnemonics, IndexAgreesWithTheSortedTable) {
  for (int row = 1; row <= IXO_ROWS; row++) {
    std::string name = ixo_rows[row].name;
    EXPECT_EQ(findopcode(name.c_str(), (int)name.size()), row) << name;
    std::string upper = name;
    for (char &c : upper)
      c = (char)toupper((unsigned char)c);
    EXPECT_EQ(findopcode(upper.c_str(), (int)upper.size()), row) << upper;
    // the name within a longer text: only `length` characters count
    std::string longer = name + "x y";
    EXPECT_EQ(findopcode(longer.c_str(), (int)name.size()), row) << name;
    EXPECT_EQ(findopcode(longer.c_str(), (int)name.size() + 1),
              ixo_find_mnemonic(longer.c_str(), (int)name.size() + 1));
    if (name.size() > 1)
      EXPECT_EQ(findopcode(name.c_str(), (int)name.size() - 1),
                ixo_find_mnemonic(name.c_str(), (int)name.size() - 1));
  }
  const char *none[] = {"load", "zzz", "pushc", "l.", "halt0", "", "load.s.pri.x"};
  for (const char *m : none)
    EXPECT_EQ(findopcode(m, (int)strlen(m)), ixo_find_mnemonic(m, (int)strlen(m))) << m;
  std::string huge(IXO_MNEMONIC_MAX + 5, 'a');
  EXPECT_EQ(findopcode(huge.c_str(), (int)huge.size()), 0);
  EXPECT_EQ(findopcode("add", 0), 0);
  EXPECT_EQ(findopcode("add", -1), 0);
}

// ---- the lexer ----

using Shortcuts = SourceFixture;

// Every operator and reserved word, alone and run together with the
// operators that share its first character, lexes to its own code.
TEST_F(Shortcuts, EverySpellingLexesToItsCode) {
  std::string text;
  std::vector<int> want;
  for (int code = TK_FIRST; code < TK_DIR_ASSERT; code++) {
    text += sc_tokens[code - TK_FIRST];
    text += " ";
    want.push_back(code);
  }
  // run together: the longest spelling that the table lists first wins
  text += "a<<=b>>>=c>>=d>>>e>=f<=g==h!=i&&j||k++l--m...n..o::p\n";
  const int I = TK_IDENTIFIER;
  const int runtogether[] = {I, TK_SHL_ASSIGN, I, TK_SHRU_ASSIGN, I, TK_SHR_ASSIGN, I,
                             TK_SHRU, I, TK_GE, I, TK_LE, I, TK_EQ, I, TK_NE, I,
                             TK_LOGAND, I, TK_LOGOR, I, TK_INC, I, TK_DEC, I,
                             TK_ELLIPSIS, I, TK_RANGE, I, TK_DBLCOLON, I};
  want.insert(want.end(), std::begin(runtogether), std::end(runtogether));
  // a reserved word that goes on is a name
  text += "whilex newer if_\n";
  for (int i = 0; i < 3; i++)
    want.push_back(TK_IDENTIFIER);
  source(text);
  EXPECT_EQ(codes(), want);
  EXPECT_TRUE(diags().empty());
}

// A pushed-back token that is not the one asked for stays pushed back with
// its value and text; the one asked for is taken.
TEST_F(Shortcuts, MatchtokenKeepsAPushedBackToken) {
  source("name 0x2a ;\n");
  cell val;
  char *str;
  ASSERT_EQ(lex(&val, &str), TK_IDENTIFIER);
  lexpush();
  EXPECT_EQ(matchtoken('('), 0);
  EXPECT_EQ(matchtoken(TK_INTEGER), 0);
  EXPECT_EQ(pushedback, 1);
  EXPECT_EQ(matchtoken(TK_IDENTIFIER), 1);
  EXPECT_EQ(lex(&val, &str), TK_INTEGER);
  EXPECT_EQ(val, 42);
  lexpush();
  EXPECT_EQ(matchtoken(TK_IDENTIFIER), 0);
  EXPECT_EQ(lex(&val, &str), TK_INTEGER);
  EXPECT_EQ(val, 42);
  // the end of a statement is still recognised after a push-back
  EXPECT_EQ(matchtoken(TK_STMTEND), 1);
}

// ---- constant folding ----

// The assembler text of a function that stores `expr` in a local and
// returns it, with the given declarations in front.
std::string foldedtext(const std::string &decls, const std::string &expr) {
  CompileResult r = compile_source(decls + "main() {\n  new y = " + expr + ";\n  return y;\n}\n",
                                   {"-a", "-d0"});
  EXPECT_LE(r.code, 1) << expr << "\n" << r.output;
  return r.asmtext;
}

// Two constants are folded without writing their loads: the text is exactly
// that of the value written directly. Tagged constants still reach a
// user-defined operator, whose call stays; a constant beside a variable is
// loaded as before.
TEST(ConstantFolding, LeavesTheTextOfTheValue) {
  const std::string decls = "const K = 5;\nenum E { ea = 2, eb[3], ec }\nnew arr[4];\n";
  const struct {
    const char *expr;
    const char *value;
  } cases[] = {
      {"1 + 2 * 3 - 4", "3"},
      {"K * 2 + ec - (1 << 3) | 1", "(K * 2 + ec - 8) | 1"},
      {"-K + !0 + ~1 + (7 % -2) + (-7 / 2)", "-11"},
      {"(1 < 2 < 3) + (3 > 2 > 1) + (2 > 3 < 4)", "2"},
      {"(0 || K) + (K && 0) + 1", "2"},
      {"sizeof arr + 3 * sizeof arr[]", "7"},
      {"_:K + _:1 + 0", "6"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(foldedtext(decls, c.expr), foldedtext(decls, c.value));
  }
  // a user-defined operator on two tagged constants is called
  const std::string ops = "Fix:operator+(Fix:a, Fix:b) return Fix:(_:a * 10 + _:b);\n";
  const std::string text = foldedtext(ops, "Fix:1 + Fix:2");
  EXPECT_NE(text.find("\tcall 40000002+40000002\t; operator+(Fix:,Fix:)\n"), std::string::npos)
      << text;
  // a variable beside constants keeps its code and the constants' loads
  EXPECT_EQ(foldedtext("new g = 1;\n", "g + (1 + 2)"), foldedtext("new g = 1;\n", "g + 3"));
  EXPECT_NE(foldedtext("new g = 1;\n", "(1 + 2) - g"), foldedtext("new g = 1;\n", "3"));
}

// A constant expression of millions of operators (the size a careless
// generator produces) compiles to its value, in time proportional to its
// length.
TEST(ConstantFolding, LongExpressionsTakeLinearTime) {
  auto program = [](int lines) {
    std::string line;
    for (int i = 0; i < 60; i++)
      line += "+1-2+2";
    std::string src = "main() {\n  new y = 0\n";
    for (int i = 0; i < lines; i++)
      src += line + "\n";
    return src + ";\n  return y;\n}\n";
  };
  double seconds[2];
  const int lines[2] = {3000, 12000}; // about 1 and 4 MB
  for (int k = 0; k < 2; k++) {
    const std::string src = program(lines[k]);
    auto start = std::chrono::steady_clock::now();
    CompileResult r = compile_source(src, {"-a", "-d0"});
    seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.code, 0) << r.output.substr(0, 2000);
    char value[32];
    snprintf(value, sizeof value, "\tpush.c %x\n", lines[k] * 60);
    EXPECT_NE(r.asmtext.find(value), std::string::npos) << r.asmtext.substr(0, 2000);
  }
  // four times the text: well under sixteen times the time
  EXPECT_LT(seconds[1], 8 * seconds[0] + 0.5) << seconds[0] << " s, then " << seconds[1] << " s";
}

// ---- whole programs ----

// A program far larger than any block, buffer or table step, with many
// functions, globals, definitions and strings: it compiles without a
// diagnostic, and twice in one process to the same object.
TEST(LargeProgram, CompilesCleanAndTheSameTwice) {
  std::string src = "#define SCALE(%1,%2) ((%1) * (%2) + 1)\n";
  for (int g = 0; g < 60; g++) {
    std::string n = std::to_string(g);
    src += "#define LIMIT" + n + " " + std::to_string(40 + g) + "\n";
    src += "new cnt" + n + ";\nnew tab" + n + "[4] = { 1, " + n + ", 3, 4 };\n";
    src += "new msg" + n + "[] = \"group " + n + ": some text here\";\n";
    for (int k = 0; k < 10; k++) {
      std::string f = "f" + n + "_" + std::to_string(k);
      std::string prev = k == 0 ? "" : "f" + n + "_" + std::to_string(k - 1);
      src += f + "(a)\n{\n    new sum = a, buf[4];\n"
                 "    for (new i = 0; i < 4; i++) {\n"
                 "        buf[i] = SCALE(i, a) + tab" + n + "[i];\n"
                 "        if (buf[i] > LIMIT" + n + ")\n"
                 "            sum += buf[i];\n"
                 "    }\n";
      if (!prev.empty())
        src += "    if (sum % 3 == 0 && a > 0)\n        sum = " + prev + "(a - 1);\n";
      src += "    cnt" + n + "++;\n    return sum + msg" + n + "[a & 7];\n}\n\n";
    }
  }
  src += "main()\n{\n    new t = 0;\n";
  for (int g = 0; g < 60; g++)
    src += "    t += f" + std::to_string(g) + "_9(" + std::to_string(g) + ");\n";
  src += "    return t;\n}\n";

  CompileResult first = compile_source(src);
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_TRUE(first.diagnostics.empty()) << first.output;
  ASSERT_FALSE(first.object.empty());
  CompileResult again = compile_source(src);
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.object, first.object);
  // the assembler text agrees with the object: same code through "-a"
  CompileResult text = compile_source(src, {"-a"});
  ASSERT_EQ(text.code, 0) << text.output;
  EXPECT_NE(text.asmtext.find("\tproc"), std::string::npos);
  EXPECT_GT(text.asmtext.size(), (size_t)100 * MF_BLOCKSIZE);
}

// A huge array costs the compiler no memory per cell: its zero fill is one
// record of the text, and the object file still holds every zero cell. A
// long initializer fills the literal queue, which grows geometrically (so
// that the sanitizer build, which copies on every growth, stays fast too).
TEST(LargeProgram, HugeArraysCostNoMemoryPerCell) {
#if defined(__SANITIZE_ADDRESS__)
  const double limit = 60.0;
  const bool checkmemory = false; // the sanitizer's own allocator decides
#else
  const double limit = 5.0;
  const bool checkmemory = true;
#endif
  constexpr long N = 10000000;
  struct Case {
    const char *name;
    std::string source;
    long cells; // data cells of the program
  } cases[] = {
      {"zeros", "new a[" + std::to_string(N) + "];\nmain() { a[" + std::to_string(N - 1) +
                    "] = 3; return a[7]; }\n", N},
      {"queue", "new q[2000000] = {1, 2, ...};\nmain() return q[1999999];\n", 2000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedChdir in(dir.path());
    write_file(dir.file("big.vsk"), c.source);
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    std::string output;
    int code = run_compiler({"-d0", "big.vsk"}, &output);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(code, 0) << output;
    EXPECT_LT(seconds, limit);
    if (checkmemory && c.cells == N) // kilobytes; the cells alone are 40 or 80 MB
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
    // the object file: header, code, then every data cell
    FILE *fp = fopen(dir.file("big.ixo").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    unsigned char header[IXO_HEADER_SIZE];
    ASSERT_EQ(fread(header, 1, sizeof header, fp), sizeof header);
    const long dat = (long)ixo_get_u32(header + IXO_H_DAT);
    const long hea = (long)ixo_get_u32(header + IXO_H_HEA);
    EXPECT_EQ(hea - dat, c.cells * CELLSIZE);
    fseek(fp, 0, SEEK_END);
    EXPECT_EQ(ftell(fp), hea); // no debug block with -d0
    // samples of the data: the first cells and the last ones
    std::vector<unsigned char> cells(16 * CELLSIZE);
    for (long at : {dat, hea - (long)cells.size()}) {
      fseek(fp, at, SEEK_SET);
      ASSERT_EQ(fread(cells.data(), 1, cells.size(), fp), cells.size());
      long nonzero = 0;
      for (unsigned char b : cells)
        nonzero += b != 0;
      if (c.cells == N)
        EXPECT_EQ(nonzero, 0) << at;
      else
        EXPECT_GT(nonzero, 0) << at;
    }
    fclose(fp);
  }
}

} // namespace
