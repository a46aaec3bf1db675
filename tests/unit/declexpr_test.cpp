// Declarations and expressions at their limits: sizes that would pass what a
// 32-bit header field holds, the stack size pragma, the argument-count
// limit of a declaration, array results with variable arguments, deeply
// nested initializers, and per-pass state that must not leak from one
// compilation into the next. Both cell sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

CompileResult build(const std::string &src, std::vector<std::string> opts = {}) {
  opts.insert(opts.begin(), "-a");
  return compile_source(src, opts);
}

uint32_t u32at(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
         (uint32_t)b[at + 3] << 24;
}

// The diagnostics without the unused-symbol warnings that follow errors.
std::vector<int> essential(std::vector<int> d) {
  d.erase(std::remove_if(d.begin(), d.end(), [](int n) { return n == 203 || n == 204; }),
          d.end());
  return d;
}

// Cells that make one array just over half of what a frame or the data
// segment may hold: one fits, two do not.
int64_t halfplus() { return (int64_t)INT32_MAX / CELLSIZE / 2 + 1; }

TEST(StackPragma, TooSmallIsWarnedAndIgnored) {
  CompileResult small = compile_source("#pragma dynamic 64\nmain() return 1;\n");
  EXPECT_EQ(small.code, 1) << small.output;
  EXPECT_EQ(small.diagnostics, std::vector<int>({207})) << small.output;
  ASSERT_TRUE(small.objectexists);
  CompileResult plain = compile_source("main() return 1;\n");
  ASSERT_TRUE(plain.objectexists);
  // the stack keeps its default size
  EXPECT_EQ(u32at(small.object, IXO_H_STP) - u32at(small.object, IXO_H_HEA),
            u32at(plain.object, IXO_H_STP) - u32at(plain.object, IXO_H_HEA));

  CompileResult ok = compile_source("#pragma dynamic 65\nmain() return 1;\n");
  EXPECT_EQ(ok.code, 0) << ok.output;
  ASSERT_TRUE(ok.objectexists);
  EXPECT_EQ(u32at(ok.object, IXO_H_STP) - u32at(ok.object, IXO_H_HEA), 65u * CELLSIZE);
}

TEST(SizeLimits, StackBeyondTheHeaderFieldIsFatal) {
  CompileResult r = compile_source("#pragma dynamic " + std::to_string(halfplus() * 2) +
                                   "\nmain() return 1;\n");
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_EQ(r.diagnostics, std::vector<int>({106})) << r.output;
  EXPECT_FALSE(r.objectexists);
}

TEST(SizeLimits, LocalsPastTheFrameLimitAreRefused) {
  std::string n = std::to_string(halfplus());
  CompileResult r = build("main() {\n  new a[" + n + "];\n  new b[" + n +
                          "];\n  a[0] = 1;\n  return a[0];\n}\n");
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_EQ(essential(r.diagnostics), std::vector<int>({9})) << r.output;
  EXPECT_NE(r.output.find("test.vsk(3)"), std::string::npos) << r.output;
  // the first one alone is a valid frame
  r = build("main() {\n  new a[" + n + "];\n  a[0] = 1;\n  return a[0];\n}\n");
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST(SizeLimits, DimensionProductsAreCheckedIn64Bits) {
  // each dimension is small, the product passes 2^31 - 1 bytes
  for (const char *decl : {"new a[70000][70000];", "new a[2000][2000][2000];",
                           "new a[65536][65536];"}) {
    CompileResult r = build(std::string(decl) + "\nmain() return a[0][0];\n");
    SCOPED_TRACE(decl);
    EXPECT_EQ(r.code, 2) << r.output;
    ASSERT_FALSE(r.diagnostics.empty());
    EXPECT_EQ(r.diagnostics.front(), 9) << r.output;
    EXPECT_LT(r.asmtext.size(), 4096u);
  }
}

TEST(Declarations, ArgumentLimitAndArrayResults) {
  std::string args;
  for (int i = 0; i < 128; i++)
    args += (i ? (i % 8 == 0 ? ",\n  a" : ", a") : "a") + std::to_string(i);
  CompileResult r = build("f(" + args + ") return a0;\nmain() return f(1);\n");
  EXPECT_EQ(r.code, 2);
  std::vector<int> d = essential(r.diagnostics);
  ASSERT_FALSE(d.empty()) << r.output;
  EXPECT_EQ(d.front(), 45) << r.output;

  // an array result would be addressed through a hidden argument that
  // variable arguments cannot leave room for
  r = build("f(...) {\n  new r[2];\n  return r;\n}\nmain() {\n  new x[2];\n  x = f();\n"
            "  return x[0];\n}\n");
  EXPECT_EQ(r.code, 2);
  d = essential(r.diagnostics);
  ASSERT_FALSE(d.empty()) << r.output;
  EXPECT_EQ(d.front(), 79) << r.output;
  EXPECT_NE(r.output.find("test.vsk(3)"), std::string::npos) << r.output;
}

TEST(Declarations, DeeplyNestedInitializerBracesEndWithADiagnostic) {
  for (const char *head : {"new a[] = ", "new a[][] = ", "new a[][][] = ", "new a = "}) {
    std::string src = head;
    for (int i = 0; i < 4000; i++)
      src += i % 64 == 63 ? "{\n" : "{";
    src += "1";
    for (int i = 0; i < 4000; i++)
      src += i % 64 == 63 ? "}\n" : "}";
    src += ";\nmain() return 0;\n";
    CompileResult r = build(src);
    SCOPED_TRACE(head);
    EXPECT_GE(r.code, 2) << r.output;
    EXPECT_FALSE(r.diagnostics.empty());
    EXPECT_FALSE(r.objectexists);
  }
}

// Faulty initializers and declarators: the diagnostics and their lines.
TEST(Declarations, InitializerDiagnostics) {
  struct Case {
    const char *source;
    std::vector<int> numbers;
    int line;
  };
  const Case cases[] = {
      {"enum E { a, b[2] }\nnew d[E] = {1, {2, 3, 4}};\nmain() return d[a];", {18}, 2},
      {"enum E { a, b[2] }\nnew d[E] = {1, {2, 3}, 5};\nmain() return d[a];", {227, 18}, 2},
      {"enum E { a, Float:b }\nnew d[E] = {1, 2};\nmain() return d[a];", {213}, 2},
      {"new Fixed:x = 5;\nmain() return _:x;", {213}, 1},
      {"const x = Fixed:1;\nmain() return x;", {213}, 1},
      {"new x = \"abc\";\nmain() return x;", {6}, 1},
      {"new 5;\nmain() return 0;", {20}, 1},
      {"new a[2][2] = {{1, 2}, {3, 4}, {5, 6}};\nmain() return a[0][0];", {18}, 1},
      {"new a[3][2] = {{1, 2}, {3, 4, 5}, {6}};\nmain() return a[0][0];", {18}, 1},
      {"main() {\n  new a[];\n  return 0;\n}", {9}, 2},
  };
  for (const Case &c : cases) {
    CompileResult r = build(c.source);
    SCOPED_TRACE(c.source);
    EXPECT_EQ(essential(r.diagnostics), c.numbers) << r.output;
    EXPECT_NE(r.output.find("test.vsk(" + std::to_string(c.line) + ")"), std::string::npos)
        << r.output;
  }
}

// A constant declared in a block belongs to that block: it is gone after
// the block, and another block may declare the name again with another
// value. A local may take the name of an argument in the function's
// outermost block, but not twice in one block.
TEST(Declarations, BlockScopedConstantsAndShadowedArguments) {
  CompileResult r = build("f(a) {\n  new a = 2;\n  { const k = 3; a += k; }\n"
                          "  { const k = 4; a += k; }\n  return a;\n}\nmain() return f(1);\n");
  EXPECT_LE(r.code, 1) << r.output;
  EXPECT_TRUE(essential(r.diagnostics).empty()) << r.output; // the shadowed argument is unused
  r = build("main() {\n  new a = 1;\n  { const k = 3; a += k; }\n  return a + k;\n}\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(essential(r.diagnostics), std::vector<int>({17})) << r.output;
  r = build("f(a) {\n  new b = 1;\n  new b = 2;\n  return a + b;\n}\nmain() return f(1);\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(essential(r.diagnostics), std::vector<int>({21})) << r.output;
}

// The counters of the evaluator and the block level start every
// compilation from zero, whatever an earlier one left behind.
TEST(PassState, CountersStartFromZero) {
  const char *src = "mk() {\n  new r[3] = {1, 2, 3};\n  return r;\n}\n"
                    "f(&x) return x;\n"
                    "main() {\n  new a[3];\n  a = mk();\n  { new k = f(a[1]); a[0] = k; }\n"
                    "  return a[0];\n}\n";
  // the stack estimate of the size summary is built from the counters
  auto estimate = [](const std::string &out) {
    size_t at = out.find("estimated max. usage=");
    return at == std::string::npos ? std::string("<none>") : out.substr(at, out.find('\n', at) - at);
  };
  CompileResult clean = build(src, {"-v2"});
  ASSERT_EQ(clean.code, 0) << clean.output;
  exprheapcells = 17;
  pendingcells = 9;
  blocklevel = 4;
  CompileResult again = build(src, {"-v2"});
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.asmtext, clean.asmtext);
  EXPECT_EQ(estimate(again.output), estimate(clean.output));
  EXPECT_NE(estimate(clean.output), "<none>") << clean.output;
  EXPECT_EQ(exprheapcells, 0);
  EXPECT_EQ(pendingcells, 0);
  EXPECT_EQ(blocklevel, 0);
}

} // namespace
