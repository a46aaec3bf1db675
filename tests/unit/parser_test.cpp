// The parser end to end: small sources compiled in this process with "-a",
// checked on their data, their function bodies and their diagnostics, in
// both cell sizes.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

// The assembler text without statement markers, expression markers and
// offset comments: what is left is the instructions, labels and data.
std::string normalize(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("\tbreak", 0) == 0 || line.rfind("\t;", 0) == 0)
      continue;
    size_t c = line.find("\t;");
    if (c == std::string::npos)
      c = line.find(";");
    if (c != std::string::npos)
      line.erase(c);
    while (!line.empty() && (line.back() == '\t' || line.back() == ' '))
      line.pop_back();
    if (line.empty())
      continue;
    out += line;
    out += '\n';
  }
  return out;
}

// The normalized text of one function, from its "proc" to its end.
std::string body(const std::string &text, const std::string &name) {
  std::string key = "\tproc\t; " + name + "\n";
  size_t p = text.find(key);
  if (p == std::string::npos)
    return "<no " + name + ">";
  size_t e = text.find("\n\n", p);
  return normalize(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
}

// All data lines.
std::string dumps(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("dump ", 0) == 0) {
      size_t c = line.find("\t;");
      if (c != std::string::npos)
        line.erase(c);
      out += line + "\n";
    }
  return out;
}

CompileResult build(const std::string &src, std::vector<std::string> opts = {}) {
  opts.insert(opts.begin(), "-a");
  opts.insert(opts.begin(), "-d3");
  return compile_source(src, opts);
}

} // namespace



// ---- data layout of global variables ----

struct DataCase {
  const char *source;   // declarations; main reads every one of them
  const char *dump32;   // the data lines in orlncomp32
  const char *dump64;   // and in orlncomp64 (null: same)
};

TEST(ParserData, Layout) {
  // Queued values each end in a blank; the zero fill of an array beyond
  // its queued values comes as "dump" lines of its own, 16 zeros to a line,
  // the last one of a line followed directly by the line end.
  const DataCase cases[] = {
      {"new a[] = {1,2,3};\nmain() return a[0];", "dump 1 2 3 \n", nullptr},
      {"new a[5] = {1,2,...};\nmain() return a[0];", "dump 1 2 3 4 5 \n", nullptr},
      {"new a[4] = {7,...};\nmain() return a[0];", "dump 7 7 7 7 \n", nullptr},
      {"new a[6] = {10,7,...};\nmain() return a[0];", "dump a 7 4 1 fffffffe fffffffb \n",
       "dump a 7 4 1 fffffffffffffffe fffffffffffffffb \n"},
      {"new a[4] = {1};\nmain() return a[0];", "dump 1 \ndump 0 0 0\n", nullptr},
      {"new x = 'a';\nmain() return x;", "dump 61 \n", nullptr},
      // two levels: entries hold the byte distance to their row; the rows
      // are the zero fill
      {"new a[3][2];\nmain() return a[0][0];", "dump c 10 14 \ndump 0 0 0 0 0 0\n",
       "dump 18 20 28 \ndump 0 0 0 0 0 0\n"},
      {"new a[2][] = {\"ab\", \"cde\"};\nmain() return a[0][0];",
       "dump 8 10 61 62 0 63 64 65 0 \n", "dump 10 20 61 62 0 63 64 65 0 \n"},
      // rows padded while the initializer is read are queued values
      {"new a[2][3] = {{1,2,3},{4}};\nmain() return a[0][0];",
       "dump 8 10 1 2 3 4 0 0 \n", "dump 10 20 1 2 3 4 0 0 \n"},
      // three levels with the first one open: the second-level vectors get
      // their room as well
      {"new a[][2][2] = {{{1,2},{3,4}},{{5,6},{7,8}}};\nmain() return a[0][0][0];",
       "dump 8 c 10 14 18 1c 1 2 3 4 5 6 7 8 \n",
       "dump 10 18 20 28 30 38 1 2 3 4 5 6 7 8 \n"},
      {"new a[2][2][2];\nmain() return a[0][0][0];",
       "dump 8 c 10 14 18 1c \ndump 0 0 0 0 0 0 0 0\n",
       "dump 10 18 20 28 30 38 \ndump 0 0 0 0 0 0 0 0\n"},
      // enumeration-indexed: field by field, strings padded to the field
      {"enum Data { id, name[4], score }\nnew d[Data] = {1, \"ab\", 2};\nmain() return d[id];",
       "dump 1 61 62 0 0 2 \n", nullptr},
      {"enum Data { id, pos[3] }\nnew d[Data] = {1, {5, 6, ...}};\nmain() return d[id];",
       "dump 1 5 6 7 \n", nullptr},
      // an unused global takes no data and no address
      {"stock unused = 9;\nnew a = 4;\nmain() return a;", "dump 4 \n", nullptr},
      // 17 values: a line holds 16
      {"new a[17] = {1,...};\nmain() return a[0];",
       "dump 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 \ndump 1 \n", nullptr},
      // zero fills: an array without values, and 19 zeros after one value
      {"new a[3];\nnew b[20] = {5};\nmain() return a[0] + b[0];",
       "dump 0 0 0\ndump 5 \ndump 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\ndump 0 0 0\n", nullptr},
      // the data written after a function: a static local (padded in the
      // queue) and the values a local array is copied from
      {"main() { static s[3] = {9}; new t[3] = {1,2,3}; return s[0] + t[0]; }",
       "dump 9 0 0 1 2 3 \n", nullptr},
  };
  for (const DataCase &c : cases) {
    CompileResult r = build(c.source);
    SCOPED_TRACE(c.source);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(dumps(r.asmtext), CELLSIZE == 8 && c.dump64 ? c.dump64 : c.dump32);
  }
}

TEST(ParserData, AddressesFollowTheDeclarations) {
  CompileResult r = build("new a[3];\nnew b = 2;\nnew c[2][2];\n"
                          "main() return b + c[1][0] + a[2];");
  ASSERT_EQ(r.code, 0) << r.output;
  // b is at 3 cells, c at 4 cells, a[2] at 2 cells
  std::string expect = CELLSIZE == 4 ? "\tproc\n\tload.pri c\n" : "\tproc\n\tload.pri 18\n";
  EXPECT_EQ(body(r.asmtext, "main").substr(0, expect.size()), expect);
}

TEST(ParserData, HugeArrayIsRefusedWithoutLayingItOut) {
  CompileResult r = build("new a[1000000000];\nmain() return a[0];");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.diagnostics.front(), 9) << r.output;
  EXPECT_LT(r.asmtext.size(), 4096u);
  r = build("new a[300000][300000];\nmain() return a[0][0];");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.diagnostics.front(), 9) << r.output;
  EXPECT_LT(r.asmtext.size(), 4096u);
}

// ---- statements: the instructions of main, the same in both builds ----

struct BodyCase {
  const char *source;
  const char *body; // normalized text of main
};

TEST(ParserStatements, Bodies) {
  const BodyCase cases[] = {
      {"new g;\nmain() {\n  if (g) g = 1; else g = 2;\n}",
       "\tproc\n\tload.pri 0\n\tjzer 0\n\tconst.pri 1\n\tstor.pri 0\n\tjump 1\nl.0\n"
       "\tconst.pri 2\n\tstor.pri 0\nl.1\n\tzero.pri\n\tretn\n"},
      // no jump over the else branch after a return
      {"new g;\nmain() {\n  if (g) return 1; else return 2;\n  return 0;\n}",
       "\tproc\n\tload.pri 0\n\tjzer 0\n\tconst.pri 1\n\tretn\nl.0\n\tconst.pri 2\n"
       "\tretn\nl.1\n\tzero.pri\n\tretn\n"},
      // while (1): no test; while (0): jump over the body
      {"new g;\nmain() {\n  while (1) g++;\n}",
       "\tproc\nl.0\n\tload.pri 0\n\tinc 0\n\tjump 0\nl.1\n\tzero.pri\n\tretn\n"},
      {"new g;\nmain() {\n  while (0) g++;\n}",
       "\tproc\nl.0\n\tjump 1\n\tload.pri 0\n\tinc 0\n\tjump 0\nl.1\n\tzero.pri\n\tretn\n"},
      {"new g;\nmain() {\n  do g--; while (g);\n}",
       "\tproc\nl.2\n\tload.pri 0\n\tdec 0\nl.0\n\tload.pri 0\n\tjzer 1\n\tjump 2\nl.1\n"
       "\tzero.pri\n\tretn\n"},
      // for: the increment stands between the continue label and the test
      {"new g;\nmain() {\n  for (g = 0; g < 3; g++) {}\n}",
       "\tproc\n\tzero.pri\n\tstor.pri 0\n\tjump 2\nl.0\n\tload.pri 0\n\tinc 0\nl.2\n"
       "\tload.pri 0\n\tpush.pri\n\tconst.pri 3\n\tpop.alt\n\txchg\n\tsless\n\tjzer 1\n"
       "\tjump 0\nl.1\n\tzero.pri\n\tretn\n"},
      {"new g;\nmain() {\n  for (;;) {\n    if (g) continue;\n    break;\n  }\n}",
       "\tproc\n\tjump 2\nl.0\nl.2\n\tload.pri 0\n\tjzer 3\n\tjump 0\nl.3\n\tjump 1\n"
       "\tjump 0\nl.1\n\tzero.pri\n\tretn\n"},
      // the case table is sorted and counts every value of a range
      {"new g;\nmain() {\n  switch (g) {\n  case 5, 1..3: g = 0;\n  default: g = 1;\n  }\n}",
       "\tproc\n\tload.pri 0\n\tswitch 0\nl.2\n\tzero.pri\n\tstor.pri 0\n\tjump 1\nl.3\n"
       "\tconst.pri 1\n\tstor.pri 0\n\tjump 1\nl.0\n\tcasetbl\n\tcase 4 3\n\tcase 1 2\n"
       "\tcase 2 2\n\tcase 3 2\n\tcase 5 2\nl.1\n\tzero.pri\n\tretn\n"},
      // without a default the exit label is the table's default
      {"new g;\nmain() {\n  switch (g) {\n  case 1: g = 0;\n  }\n}",
       "\tproc\n\tload.pri 0\n\tswitch 0\nl.2\n\tzero.pri\n\tstor.pri 0\n\tjump 1\nl.0\n"
       "\tcasetbl\n\tcase 1 1\n\tcase 1 2\nl.1\n\tzero.pri\n\tretn\n"},
      {"new g;\nmain() {\n  assert g;\n  exit 5;\n}",
       "\tproc\n\tload.pri 0\n\tjnz 0\n\thalt 2\nl.0\n\tconst.pri 5\n\tzero.alt\n"
       "\thalt 1\n\tzero.pri\n\tretn\n"},
      {"new g;\nmain() {\n  sleep g;\n}",
       "\tproc\n\tload.pri 0\n\tzero.alt\n\thalt c\n\tzero.pri\n\tretn\n"},
      {"new g;\nmain() {\n  assert 1;\n}",
       "\tproc\n\tjump 0\n\thalt 2\nl.0\n\tzero.pri\n\tretn\n"},
  };
  for (const BodyCase &c : cases) {
    CompileResult r = build(c.source);
    SCOPED_TRACE(c.source);
    EXPECT_LE(r.code, 1) << r.output;
    EXPECT_EQ(body(r.asmtext, "main"), c.body);
  }
}

TEST(ParserStatements, AssertWithoutRuntimeChecksLeavesNoCode) {
  CompileResult r = compile_source("new g;\nf() return g;\nmain() {\n  assert f();\n}",
                                   {"-a", "-d0"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(body(r.asmtext, "main"), "\tproc\n\tzero.pri\n\tretn\n");
}

TEST(ParserStatements, LocalsAndTheirRelease) {
  // a goto out of a block arrives with the label block's stack
  CompileResult r = build("new g;\nmain() {\n  goto skip;\n  {\n    new x = 1;\n"
                          "    g = x;\n  skip:\n    g = 2;\n  }\n}");
  ASSERT_LE(r.code, 1) << r.output;
  std::string c = CELLSIZE == 4 ? "fffffffc" : "fffffffffffffff8";
  std::string n = CELLSIZE == 4 ? "4" : "8";
  EXPECT_EQ(body(r.asmtext, "main"),
            "\tproc\n\tjump 0\n\tstack " + c + "\n\tconst.pri 1\n\tstor.s.pri " + c +
                "\n\tload.s.pri " + c + "\n\tstor.pri 0\nl.0\n\tlctrl 5\n\tadd.c " + c +
                "\n\tsctrl 4\n\tconst.pri 2\n\tstor.pri 0\n\tstack " + n +
                "\n\tzero.pri\n\tretn\n");
}

// ---- functions and operators ----

TEST(ParserFunctions, OperatorNamesAndDisplayNames) {
  CompileResult r = build(
      "stock Fixed:operator+(Fixed:a, Fixed:b) return Fixed:(_:a + _:b);\n"
      "stock bool:operator<(Fixed:a, Fixed:b) return _:a < _:b;\n"
      "stock Fixed:operator=(x) return Fixed:x;\n"
      "stock Fixed:operator-(Fixed:a) return a;\n"
      "main() {\n  new Fixed:a = 3;\n  new Fixed:b = a + a;\n  return _:(a < b) + _:-b;\n}");
  ASSERT_EQ(r.code, 0) << r.output;
  // Fixed is the first user tag: 0x40000002 (strong)
  EXPECT_NE(r.asmtext.find("\tproc\t; operator+(Fixed:,Fixed:)\n"), std::string::npos);
  EXPECT_NE(r.asmtext.find("\tproc\t; operator<(Fixed:,Fixed:)\n"), std::string::npos);
  EXPECT_NE(r.asmtext.find("\tproc\t; Fixed:operator=(_:)\n"), std::string::npos);
  EXPECT_NE(r.asmtext.find("\tproc\t; operator-(Fixed:)\n"), std::string::npos);
  std::string m = body(r.asmtext, "main");
  EXPECT_NE(m.find("\tcall 40000002=0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\tcall 40000002+40000002\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\tcall 40000002<40000002\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\tcall -40000002\n"), std::string::npos) << m;

  char name[sOPNAMEMAX], disp[sDISPLAYMAX];
  EXPECT_STREQ(operator_symname(name, "+", 0xa, 0x40000003, 2, 0), "0a+40000003");
  EXPECT_STREQ(operator_symname(name, "~", 5, 0, 1, 0), "~5");
  EXPECT_STREQ(operator_symname(name, "=", 7, 0, 1, 8), "8=7");
  EXPECT_STREQ(funcdisplayname(disp, "main"), "main");
  EXPECT_STREQ(funcdisplayname(disp, "@pub"), "@pub");
  EXPECT_STREQ(funcdisplayname(disp, ""), "");
}

TEST(ParserFunctions, DestructorsAtScopeEnd) {
  CompileResult r = build("stock operator~(Fixed:a[], n) { return; }\n"
                          "main() {\n  new Fixed:c[3][4];\n  c[0][0] = Fixed:1;\n}");
  ASSERT_LE(r.code, 1) << r.output;
  std::string m = body(r.asmtext, "main");
  // 12 elements, after 3 cells of indirection vectors
  std::string off = CELLSIZE == 4 ? "c" : "18";
  std::string two = CELLSIZE == 4 ? "8" : "10";
  EXPECT_NE(m.find("\tpush.pri\n\tpush.c c\n\taddr.pri "), std::string::npos) << m;
  EXPECT_NE(m.find("\tadd.c " + off + "\n\tpush.pri\n\tpush.c " + two + "\n\tcall ~40000002\n"
                   "\tpop.pri\n"),
            std::string::npos)
      << m;
}

TEST(ParserFunctions, NativesStubsAndDefaults) {
  CompileResult r = build("native print(const s[], n = 7) = host_print;\n"
                          "stock sum(a, b = 3) return a + b;\n"
                          "main() {\n  print(\"x\");\n  return sum(1);\n}");
  ASSERT_EQ(r.code, 0) << r.output;
  std::string m = body(r.asmtext, "main");
  EXPECT_NE(m.find("\tconst.pri 7\n\tpush.pri\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\tsysreq.c 0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\tconst.pri 3\n\tpush.pri\n\tconst.pri 1\n\tpush.pri\n"), std::string::npos)
      << m;
}

TEST(ParserFunctions, UnusedFunctionsLeaveNoCode) {
  CompileResult r = build("stock helper() return 1;\nstock other() return helper();\n"
                          "main() return 2;");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.asmtext.find("helper"), std::string::npos);
  EXPECT_EQ(r.asmtext.find("other"), std::string::npos);
  EXPECT_EQ(body(r.asmtext, "main"), "\tproc\n\tconst.pri 2\n\tretn\n");
}

// A library goes into the libraries table only when the written code calls
// one of its natives: calls (plain and through an operator) in a function
// that the writing pass skips count for nothing.
TEST(ParserFunctions, LibrariesOfSkippedCallsAreNotWritten) {
  CompileResult r = compile_source("#pragma library Unused\n"
                                   "native hidden();\n"
                                   "native Money:operator+(Money:a, Money:b) = money_add;\n"
                                   "#pragma library Called\n"
                                   "native shown();\n"
                                   "helper() { hidden(); return _:(Money:1 + Money:2); }\n"
                                   "main() shown();\n");
  ASSERT_EQ(r.code, 1) << r.output; // warning 203 for helper
  ASSERT_GE(r.object.size(), 56u);
  auto u32 = [&](size_t at) {
    return (uint32_t)r.object[at] | (uint32_t)r.object[at + 1] << 8 |
           (uint32_t)r.object[at + 2] << 16 | (uint32_t)r.object[at + 3] << 24;
  };
  uint32_t entry = (uint32_t)r.object[10] | (uint32_t)r.object[11] << 8;
  EXPECT_EQ((u32(44) - u32(40)) / entry, 1u); // libraries table: one entry
  std::string bytes(r.object.begin(), r.object.end());
  EXPECT_NE(bytes.find("Called"), std::string::npos);
  EXPECT_EQ(bytes.find("Unused"), std::string::npos);
}

TEST(ParserFunctions, TaggedFunctionUsedBeforeItsDefinition) {
  CompileResult r = build("main() {\n  new Float:x = f();\n  return _:x;\n}\n"
                          "Float:f() return Float:1;");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(r.diagnostics, std::vector<int>({208}));
}

// ---- states ----

TEST(ParserStates, SelectorAndStateStatement) {
  CompileResult r = build("new g;\n"
                          "f() <idle> return 1;\n"
                          "f() <busy> return 2;\n"
                          "f() <> return 3;\n"
                          "main() {\n  state busy;\n  g = f();\n}");
  ASSERT_LE(r.code, 1) << r.output;
  std::string n = normalize(r.asmtext);
  std::string cell1 = CELLSIZE == 4 ? "4" : "8";
  // the anonymous automaton's state cell is data cell 0; g follows it
  EXPECT_NE(n.find("\tload.pri 0\n\tswitch 4\nl.4\n\tcasetbl\n\tcase 2 3\n\tcase 1 1\n"
                   "\tcase 2 2\n"),
            std::string::npos)
      << n;
  EXPECT_NE(n.find("l.1\n\tproc\n\tconst.pri 1\n\tretn\nl.2\n\tproc\n\tconst.pri 2\n\tretn\n"
                   "l.3\n\tproc\n\tconst.pri 3\n\tretn\n"),
            std::string::npos)
      << n;
  EXPECT_NE(body(r.asmtext, "main").find("\tconst.pri 2\n\tstor.pri 0\n\tpush.c 0\n\tcall f\n"
                                         "\tstor.pri " + cell1 + "\n"),
            std::string::npos)
      << body(r.asmtext, "main");
}

TEST(ParserStates, EntryImplementationIsCalledWithItsArgumentCell) {
  CompileResult r = build("new g;\n"
                          "entry() <fsm:running> { g = 1; }\n"
                          "main() {\n  state fsm:running;\n}");
  ASSERT_LE(r.code, 1) << r.output;
  std::string m = body(r.asmtext, "main");
  std::string fsmcell = CELLSIZE == 4 ? "4" : "8";
  // fsm's state cell follows the anonymous automaton's; running is id 2
  EXPECT_EQ(m, "\tproc\n\tconst.pri 2\n\tstor.pri " + fsmcell +
                   "\n\tpush.c 0\n\tcall l.1\n\tzero.pri\n\tretn\n");
}

TEST(ParserStates, StateStatementAloneStillGetsItsCell) {
  // the only state function is never called: the automaton cell must be
  // laid out all the same, or the store would overwrite g
  CompileResult r = build("new g = 5;\nstock f() <idle> return 1;\n"
                          "main() {\n  state idle;\n  return g;\n}");
  ASSERT_LE(r.code, 1) << r.output;
  std::string cell1 = CELLSIZE == 4 ? "4" : "8";
  EXPECT_EQ(dumps(r.asmtext), "dump 0\ndump 5 \n");
  EXPECT_EQ(body(r.asmtext, "main"),
            "\tproc\n\tconst.pri 1\n\tstor.pri 0\n\tload.pri " + cell1 + "\n\tretn\n");
}

// Ten thousand implementations of one function, each in a state of its
// own: compiled in well under a second (every pair of implementations is
// not compared with a lookup inside), with one case per state in the
// selector; a conflict or a second automaton at the very end of the list
// is still found.
TEST(ParserStates, TenThousandImplementations) {
#if defined(__SANITIZE_ADDRESS__)
  const double limit = 30.0;
#else
  const double limit = 5.0;
#endif
  constexpr int N = 10000;
  std::string many;
  for (int i = 0; i < N; i++)
    many += "f() <s" + std::to_string(i) + "> return " + std::to_string(i) + ";\n";
  const std::string main = "main() {\n  state s7;\n  return f();\n}\n";
  struct Case {
    std::string tail;         // after the implementations
    std::vector<int> numbers; // diagnostics shown
  } cases[] = {
      {"f() <> return -1;\n", {}},
      {"f() <s3, x> return -1;\n", {84}},
      {"f() <m:t> return -1;\n", {83}},
  };
  for (const Case &c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    CompileResult r = build(many + c.tail + main);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, limit) << c.tail;
    EXPECT_EQ(r.diagnostics, c.numbers) << c.tail << r.output.substr(0, 2000);
    if (c.numbers.empty()) {
      EXPECT_EQ(r.code, 0) << r.output.substr(0, 2000);
      // the case table: its count, then one case per state, in state order
      std::string n = normalize(r.asmtext);
      EXPECT_NE(n.find("\tcasetbl\n\tcase " + std::string(itoh(N)) + " "), std::string::npos);
      size_t first = n.find("\tcase 1 "), last = n.find("\tcase " + std::string(itoh(N)) + " ",
                                                        n.find("\tcasetbl\n") + 10);
      EXPECT_TRUE(first != std::string::npos && last != std::string::npos && first < last);
    }
  }
}

// ---- diagnostics ----

struct DiagCase {
  const char *source;
  std::vector<int> numbers; // diagnostics shown, in order
  int line;                 // line of the first one
};

TEST(ParserDiagnostics, Table) {
  const DiagCase cases[] = {
      {"main(x) {}", {5}, 1},
      {"forward f(a);\nf(a, b) return a + b;\nmain() return f(1);", {25}, 2},
      {"operator<(Fixed:a, Fixed:b) return 1;\nmain() {}", {63}, 1},
      {"stock operator~(Fixed:a, n) {}\nmain() {}", {73}, 1},
      {"stock operator+(a, b) return 1;\nmain() {}", {64}, 1},
      {"stock Fixed:operator*(Fixed:a) return a;\nmain() {}", {62}, 1},
      {"public static x;\nmain() {}", {42}, 1},
      {"static static x;\nmain() {}", {42}, 1},
      {"new x[];\nmain() return x[0];", {9}, 1},
      {"new x[-1];\nmain() return x[0];", {9, 9}, 1},
      {"new a[3] = {1,2,3,...};\nmain() return a[0];", {18}, 1},
      {"new a[] = {1,...};\nmain() return a[0];", {41}, 1},
      {"new a[2][2] = {{1,2}};\nmain() return a[0][0];", {52}, 1},
      {"new a[1][1][1][1];\nmain() {}", {53}, 1},
      {"new @a[2];\nmain() return @a[0];", {56}, 1},
      {"x;\nmain() {}", {10}, 1},
      {"main() {}\n{", {55}, 2},
      {"main() {}\n}", {54}, 2},
      {"const x = 5;\nconst x = 6;\nmain() return x;", {201}, 2},
      {"main() {\n  case 1: return;\n}", {14}, 2},
      {"main() {\n  break;\n}", {24}, 2},
      {"main() {\n  new x;\n  new x;\n  x = 1;\n}", {21}, 3},
      {"main() {\n  goto nowhere;\n}", {19}, 3},
      // the first pass left "main" marked as returning a value: 209 first
      {"main() {\n  return;\n  return 1;\n}", {209, 225, 78}, 2},
      {"main() {\n  new g = 1;\n  switch (g) {\n  case 2..2: g = 0;\n  }\n}", {50}, 4},
      {"main() {\n  new g = 1;\n  switch (g) {\n  case 0..70000: g = 0;\n  }\n}", {50}, 4},
      {"main() {\n  new g = 1;\n  switch (g) {\n  case 5, 5: g = 0;\n  }\n}", {40}, 4},
      {"main() {\n  new g = 1;\n  switch (g) {\n  default: g = 0;\n  case 1: g = 2;\n  }\n}",
       {15}, 5},
      {"main() {\n  if (1)\n    new x = 1;\n}", {206, 3}, 2},
      {"native f() <a>;\nmain() {}", {82}, 1},
      {"forward f() <a>;\nmain() {}", {231}, 1},
      {"f() <a, b> return 1;\nf() <b> return 2;\nmain() return f();", {84}, 3},
      {"f() <fsm:a> return 1;\nf() <b> return 2;\nmain() return f();", {83}, 3},
      {"main() {\n  state nowhere:x;\n}", {86}, 2},
      {"main() {\n  state x;\n}", {87}, 2},
      {"f() <> return 1;\nmain() return f();", {85}, 1},
      {"main() {\n  new x = 1;\n  x;\n}", {215}, 3},
      {"f() {\n  if (1) return 1;\n}\nmain() return f();", {206, 209}, 2},
  };
  for (const DiagCase &c : cases) {
    CompileResult r = build(c.source);
    SCOPED_TRACE(c.source);
    std::vector<int> got = r.diagnostics;
    // the warnings of unused symbols that follow an error do not matter here
    got.erase(std::remove_if(got.begin(), got.end(), [](int n) { return n == 203 || n == 204; }),
              got.end());
    EXPECT_EQ(got, c.numbers) << r.output;
    std::string at = "test.vsk(" + std::to_string(c.line) + ")";
    EXPECT_NE(r.output.find(at), std::string::npos) << r.output;
  }
}

// ---- limits ----

TEST(ParserLimits, DeepNestingEndsWithADiagnostic) {
  std::string src = "main() {\n";
  for (int i = 0; i < 5000; i++)
    src += "{";
  src += "\n";
  for (int i = 0; i < 5000; i++)
    src += "}";
  src += "\n}\n";
  CompileResult r = build(src);
  EXPECT_EQ(r.code, 2);
  ASSERT_FALSE(r.diagnostics.empty());
  EXPECT_EQ(r.diagnostics.back(), 102) << r.output;
  EXPECT_FALSE(r.objectexists);
}

// A host may compile on a thread with a small stack: deep nesting still
// ends with the diagnostic instead of overflowing it.
TEST(ParserLimits, DeepNestingOnASmallStackEndsWithADiagnostic) {
  struct Job {
    std::string source;
    CompileResult result;
  } job;
  job.source = "main() {\n" + std::string(3000, '{') + "\n" + std::string(3000, '}') + "\n}\n";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, (size_t)1 << 20), 0);
  pthread_t thread;
  auto run = [](void *p) -> void * {
    Job *j = (Job *)p;
    j->result = build(j->source);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result.code, 2);
  ASSERT_FALSE(job.result.diagnostics.empty());
  EXPECT_EQ(job.result.diagnostics.back(), 102) << job.result.output;
}

TEST(ParserLimits, NestingWithinTheLimitCompiles) {
  std::string src = "new g;\nmain() {\n";
  for (int i = 0; i < 1500; i++)
    src += "if (g) {\n";
  src += "g++;\n";
  for (int i = 0; i < 1500; i++)
    src += "}\n";
  src += "}\n";
  CompileResult r = build(src);
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST(ParserLimits, ThousandsOfCases) {
  std::string src = "new g;\nmain() {\n  switch (g) {\n";
  for (int i = 4000; i > 0; i--)
    src += "  case " + std::to_string(i * 3) + ": g = " + std::to_string(i) + ";\n";
  src += "  case -20000..-5000: g = 0;\n  }\n}\n";
  CompileResult r = build(src);
  ASSERT_EQ(r.code, 0) << r.output;
  std::string m = body(r.asmtext, "main");
  // 4000 single values and the 15001 of the range
  EXPECT_NE(m.find("\tcasetbl\n\tcase 4a39 "), std::string::npos);
  // ascending: the range first, then 3, 6, 9, ...
  size_t a = m.find("\tcase 3 "), b = m.find("\tcase 6 "), c = m.find("\tcase bb80 ");
  EXPECT_TRUE(a < b && b < c);
}

TEST(ParserLimits, RangesAtTheEndOfTheCellRange) {
  std::string max = CELLSIZE == 4 ? "2147483647" : "9223372036854775807";
  CompileResult r = build("new g;\nmain() {\n  switch (g) {\n  case " + max + " - 2.." + max +
                          ": g = 0;\n  }\n}\n");
  ASSERT_EQ(r.code, 0) << r.output;
  std::string top = CELLSIZE == 4 ? "7fffffff" : "7fffffffffffffff";
  EXPECT_NE(body(r.asmtext, "main").find("\tcase " + top + " 2\nl.1\n"), std::string::npos)
      << body(r.asmtext, "main");
}

TEST(ParserLimits, TooManyNestedLoops) {
  std::string src = "new g;\nmain() {\n";
  for (int i = 0; i < 24; i++)
    src += "while (g)\n";
  src += "g++;\n}\n";
  CompileResult r = build(src);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.diagnostics, std::vector<int>({102})) << r.output;
}

TEST(ParserConstants, EnumerationRules) {
  CompileResult r = build(
      "enum Color { Red, Green = 5, Blue }\n"
      "enum (<<= 1) { A = 1, B, C }\n"
      "enum (*= 3) { M = 1, N };\n"
      "enum (<<= 100) { Z = 1, Y }\n"
      "enum Data { id, name[32], score }\n"
      "main() return _:Red + _:Green * 0x10 + _:Blue * 0x100 + _:Color * 0x1000 +\n"
      "  A * 0x10000 + B * 0x100000 + C * 0x1000000 + N * 0x10000000 + Y + _:Data + _:score;");
  ASSERT_EQ(r.code, 0) << r.output;
  // 0 + 5*16 + 6*256 + 7*4096 + 1*65536 + 2*2^20 + 4*2^24 + 3*2^28 + 0 + 34 + 33
  long long v = 0 + 5 * 16 + 6 * 256 + 7 * 4096 + 65536LL + 2 * 1048576LL + 4 * 16777216LL +
                3 * 268435456LL + 0 + 34 + 33;
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", v);
  EXPECT_EQ(body(r.asmtext, "main"), std::string("\tproc\n\tconst.pri ") + hex + "\n\tretn\n");
}

// A function after "#pragma align" keeps its frame: the stack pointer is
// rounded down, but the frame pointer (through which the arguments are
// addressed and which the return pops) stays where the call put it.
TEST(ParserFunctions, AlignedFrameKeepsArgumentsAndReturn) {
  CompileResult r = build("#pragma align\nf(a, b) {\n  new x = a - b;\n  return x;\n}\n"
                          "main() return f(5, 3);",
                          {"-A16"});
  ASSERT_EQ(r.code, 0) << r.output;
  std::string f = body(r.asmtext, "f");
  EXPECT_EQ(f.find("\tproc\n\tlctrl 4\n\tconst.alt "), 0u) << f;
  EXPECT_NE(f.find("\tand\n\tsctrl 4\n"), std::string::npos) << f;
  EXPECT_EQ(f.find("sctrl 5"), std::string::npos) << f;
  // the padding is unknown: the return takes the stack pointer back from
  // the frame pointer, keeping the result
  EXPECT_NE(f.find("\tpush.pri\n\tpop.alt\n\tlctrl 5\n\tsctrl 4\n\tmove.pri\n\tretn\n"),
            std::string::npos)
      << f;
}

TEST(ParserDocumentation, TransitionRecordsNameTheirSourceStates) {
  // fsm's state "a" has the id 2, which is the id of "y" in the anonymous
  // automaton: the record must name fsm's state
  TempDir dir;
  CompileResult r = compile_in(dir,
                               {{"test.vsk", "g() <x> {}\ng() <y> {}\n"
                                             "f() <fsm:a> {\n  state (1 == 1) fsm:b;\n}\n"
                                             "f() <fsm:b> {}\nmain() { f(); g(); }\n"}},
                               {"-r", "test.vsk"});
  ASSERT_LE(r.code, 1) << r.output;
  std::string xml = read_file(dir.file("test.xml"));
  EXPECT_NE(xml.find("<transition target=\"b\" source=\"a\" condition=\"1==1\"/>"),
            std::string::npos)
      << xml;
}
