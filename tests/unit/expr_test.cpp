// The expression evaluator: constant folding (floored division and remainder
// of every sign combination and the ends of the range), tag matching, the
// exact assembler text of expressions, calls and operands, and the
// diagnostics of faulty expressions.
#include "compiler.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Text for 32-bit and 64-bit builds.
std::string w(const std::string &t32, const std::string &t64) {
  return CELLSIZE == 4 ? t32 : t64;
}

// One diagnostic as the error file reports it.
struct Diag {
  int line;
  int number;
  bool operator==(const Diag &o) const { return line == o.line && number == o.number; }
};
std::ostream &operator<<(std::ostream &os, const Diag &d) {
  return os << d.line << ":" << d.number;
}

// The outcome of one compilation.
struct Result {
  int rc = -1;
  std::string asmtext;
  std::vector<Diag> diags;
};

// Compiles `source` with "-a" in a private temporary directory.
Result compile(const std::string &source, const std::vector<std::string> &opts = {}) {
  char tmpl[] = "/tmp/vexprtestXXXXXX";
  const char *dir = mkdtemp(tmpl);
  Result res;
  if (dir == nullptr)
    return res;
  std::string d = dir;
  std::ofstream(d + "/t.vsk") << source;
  std::ofstream(d + "/prefix.inc") << "";
  std::vector<std::string> args = {"veskcc", d + "/t.vsk", "-a", "-p" + d + "/prefix.inc",
                                   "-o" + d + "/t", "-e" + d + "/err.txt", "-d0"};
  for (const std::string &o : opts)
    args.push_back(o);
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  res.rc = vc_compile((int)args.size(), argv.data());
  std::ifstream as(d + "/t.asm");
  std::stringstream ss;
  ss << as.rdbuf();
  res.asmtext = ss.str();
  std::ifstream ef(d + "/err.txt");
  std::string line;
  static const std::regex diagline(R"(\((\d+)(?: -- (\d+))?\) : (?:fatal error|error|warning) (\d+):)");
  while (std::getline(ef, line)) {
    std::smatch m;
    if (std::regex_search(line, m, diagline))
      res.diags.push_back({std::stoi(m[2].matched ? m[2].str() : m[1].str()), std::stoi(m[3].str())});
  }
  std::filesystem::remove_all(d);
  return res;
}

// The instruction lines of function `name` after its "proc" line, without
// the closing return, line breaks and markers.
std::string body(const std::string &text, const std::string &name) {
  std::istringstream in(text);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      if (line.rfind("\tproc", 0) == 0 && line.find(name) != std::string::npos)
        inside = true;
      continue;
    }
    if (line.rfind("\tproc", 0) == 0 || line.rfind("\tretn", 0) == 0)
      break;
    if (line.rfind("\tbreak", 0) == 0 || line.rfind("\t;$", 0) == 0 || line.empty())
      continue;
    out += line + "\n";
  }
  return out;
}

// The cells of the data segment, in order.
std::vector<cell> datacells(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  std::vector<cell> cells;
  while (std::getline(in, line)) {
    if (line.rfind("dump ", 0) != 0)
      continue;
    std::istringstream nums(line.substr(5));
    std::string tok;
    while (nums >> tok) {
      if (tok[0] == ';')
        break;
      cells.push_back((cell)std::stoull(tok, nullptr, 16));
    }
  }
  return cells;
}

// ---------------------------------------------------------------------------
// Folding arithmetic

struct DivCase {
  cell a, b, quot, rem;
};

TEST(Fold, FlooredDivisionMatchesTheMachine) {
  const DivCase cases[] = {
      {7, 2, 3, 1},      {-7, 2, -4, 1},     {7, -2, -4, -1},   {-7, -2, 3, -1},
      {6, 3, 2, 0},      {-6, 3, -2, 0},     {0, -5, 0, 0},     {1, 3, 0, 1},
      {-1, 3, -1, 2},    {CELLMAX, 1, CELLMAX, 0},              {CELLMIN, 1, CELLMIN, 0},
      {CELLMIN, -1, CELLMIN, 0},              {CELLMAX, -1, -CELLMAX, 0},
      {CELLMIN, 2, CELLMIN / 2, 0},           {CELLMIN, CELLMIN, 1, 0},
      {CELLMAX, CELLMIN, -1, -1},             {CELLMIN, CELLMAX, -2, CELLMAX - 1},
      {-1, CELLMIN, 0, -1},                   {1, CELLMIN, -1, CELLMIN + 1},
  };
  for (const DivCase &c : cases) {
    cell q = 99, r = 99;
    ASSERT_TRUE(floordiv(c.a, c.b, &q, &r)) << (long long)c.a << "/" << (long long)c.b;
    EXPECT_EQ(q, c.quot) << (long long)c.a << " / " << (long long)c.b;
    EXPECT_EQ(r, c.rem) << (long long)c.a << " % " << (long long)c.b;
  }
  // cellmin / 3: the quotient rounds down (-715827883 with 32-bit cells)
  cell q, r;
  ASSERT_TRUE(floordiv(CELLMIN, 3, &q, &r));
  EXPECT_EQ(q, (cell)(CELLMIN / 3 - 1));
  EXPECT_EQ(r, 1); // cellmin = 3 * q + 1 in both cell sizes
  // a zero divisor is refused and gives 0
  EXPECT_FALSE(floordiv(5, 0, &q, &r));
  EXPECT_EQ(q, 0);
  EXPECT_EQ(r, 0);
}

TEST(Fold, EveryOperatorOfTheTable) {
  struct Case {
    cell a;
    opemitter op;
    cell b;
    cell result;
  };
  const int bits = CELLSIZE * 8;
  const Case cases[] = {
      {6, ob_or, 3, 7},        {6, ob_xor, 3, 5},       {6, ob_and, 3, 2},
      {4, ob_eq, 4, 1},        {4, ob_ne, 4, 0},        {1, ob_sal, bits + 1, 2},
      {-8, os_sar, 1, -4},     {-1, ou_sar, bits - 1, 1}, {CELLMAX, ob_add, 1, CELLMIN},
      {CELLMIN, ob_sub, 1, CELLMAX}, {CELLMAX, os_mult, 2, -2}, {-7, os_div, 2, -4},
      {-7, os_mod, 2, 1},      {7, os_mod, -2, -1},     {3, os_lt, 9, 9},
  };
  for (const Case &c : cases) {
    char truth = 1;
    EXPECT_EQ(foldconst(c.a, c.op, c.b, &truth), c.result) << (long long)c.a << " " << (long long)c.b;
  }
  char truth = 1;
  EXPECT_EQ(foldconst(3, os_gt, 9, &truth), 9);
  EXPECT_EQ(truth, 0); // the comparison failed
  truth = 1;
  foldconst(3, os_le, 3, &truth);
  EXPECT_EQ(truth, 1);
}

TEST(Tags, MatchRules) {
  const int weak = 5, strong = FIXEDTAG | 6;
  EXPECT_TRUE(matchtag(weak, weak, 0));
  EXPECT_FALSE(matchtag(0, weak, 0));
  EXPECT_TRUE(matchtag(0, weak, 1));
  EXPECT_FALSE(matchtag(0, strong, 1));
  EXPECT_FALSE(matchtag(weak, 0, 1)); // a tagged formal never takes an untagged value
  EXPECT_TRUE(matchtag(strong, strong, 1));
  const int list[] = {strong, 0};
  EXPECT_TRUE(checktag(list, 2, weak));
  EXPECT_FALSE(checktag(list, 1, weak));
}

// Comparisons, "!" and chained conditions give "bool" results; the tag
// number is looked up once a pass, so a second compilation in the same
// process must see exactly what the first one saw.
TEST(Tags, BoolResultsInEveryCompilation) {
  const std::string src = "main() {\n"
                          "  new a = 1, b = 2;\n"
                          "  new bool:ok = a < b;\n"
                          "  new Fixed:f = a < b;\n"
                          "  new bool:n = !a && 1 < a <= b;\n"
                          "  new Fixed:g = !ok;\n"
                          "  if (f)\n"
                          "    return n;\n"
                          "  return _:g;\n"
                          "}\n";
  Result first = compile(src);
  EXPECT_EQ(first.diags, (std::vector<Diag>{{4, 213}, {6, 213}}));
  Result second = compile(src);
  EXPECT_EQ(second.diags, first.diags);
  EXPECT_EQ(second.asmtext, first.asmtext);
  EXPECT_FALSE(first.asmtext.empty());
}

// ---------------------------------------------------------------------------
// Folding through the compiler: each global is initialized with one constant
// expression, whose value lands in the data segment.

TEST(Fold, ConstantExpressionsInBothBuilds) {
  struct Case {
    const char *expr;
    cell value;
  };
  const Case cases[] = {
      {"1 + 2 * 3", 7},
      {"-7 / 2", -4},
      {"-7 % 2", 1},
      {"7 / -2", -4},
      {"7 % -2", -1},
      {"-8 / -3", 2},
      {"-8 % -3", -2},
      {"cellmin / 3", CELLMIN / 3 - 1}, // floored, computed without overflow
      {"cellmin % 3", 1},
      {"cellmin / -1", CELLMIN},        // wraps, with no diagnostic
      {"cellmin % -1", 0},
      {"cellmax / -2", -(CELLMAX / 2) - 1},
      {"cellmax % cellmin", -1},
      {CELLSIZE == 4 ? "1 << 33" : "1 << 65", 2},
      {"-16 >> 2", -4},
      {"-1 >>> 1", CELLMAX},
      {"~0", -1},
      {"!5", 0},
      {"-5", -5},
      {"1 < 2 < 3", 1},
      {"3 > 2 > 1", 1},
      {"2 > 3 < 4", 0},
      {"1 < 3 < 2", 0},
      {"2 == 2", 1},
      {"1 && 0", 0},
      {"0 || 3", 1},
      {"5 & 3 | 8", 9},
      {"6 ^ 3", 5},
      {"(1, 2)", 2},
      {"10 char", CELLSIZE == 4 ? 3 : 2},
      {"(-1) char", 0}, // wraps exactly as the run-time unsigned addition does
      {"-1 char", -1},  // the minus applies to "1 char"
  };
  std::string src;
  for (const Case &c : cases)
    src += std::string("new g") + std::to_string(&c - cases) + " = " + c.expr + ";\n";
  src += "main() {\n  new s = 0;\n";
  for (const Case &c : cases)
    src += std::string("  s += g") + std::to_string(&c - cases) + ";\n";
  src += "  return s;\n}\n";
  Result res = compile(src);
  ASSERT_TRUE(res.diags.empty()) << res.diags.size() << " diagnostics, first " << res.diags[0];
  std::vector<cell> cells = datacells(res.asmtext);
  ASSERT_GE(cells.size(), sizeof cases / sizeof cases[0]) << res.asmtext;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    EXPECT_EQ(cells[i], cases[i].value) << cases[i].expr;
  }
}

TEST(Fold, DivisionByZeroIsAnErrorNotACrash) {
  Result res = compile("new a = 5 / 0;\nnew b = 5 % 0;\nmain() { return a + b; }\n");
  EXPECT_EQ(res.rc, 2);
  EXPECT_EQ(res.diags, (std::vector<Diag>{{1, 29}, {2, 29}}));
}

// ---------------------------------------------------------------------------
// Exact assembler text. Each case is one statement compiled inside
//   f(x, i) { <statement> return x; }
// with the globals y, a[3], s[2] and m[3][5] (in this order) and helper
// functions g(p, q = 5), h(&r) and v(...). Templates name what differs
// between the builds: $X and $I are the frame offsets of x and i, $A, $S, $M
// the addresses of a, s and m, $LIT that of the first literal, $C the cell
// size ($C3, $C8 three and two cells), $SH its shift, $MC minus one cell,
// $CB the highest character index of s.

std::string expand(std::string t) {
  // longest keys first, so that "$S" does not eat "$SH"
  const std::pair<const char *, const char *> keys[] = {
      {"$LIT", CELLSIZE == 4 ? "60" : "c0"},
      {"$SH", CELLSIZE == 4 ? "2" : "3"},   {"$MC", CELLSIZE == 4 ? "fffffffc" : "fffffffffffffff8"},
      {"$CB", CELLSIZE == 4 ? "7" : "f"},   {"$C8", CELLSIZE == 4 ? "8" : "10"},
      {"$C3", CELLSIZE == 4 ? "c" : "18"},  {"$X", CELLSIZE == 4 ? "c" : "18"},
      {"$I", CELLSIZE == 4 ? "10" : "20"},  {"$A", CELLSIZE == 4 ? "4" : "8"},
      {"$S", CELLSIZE == 4 ? "10" : "20"},  {"$M", CELLSIZE == 4 ? "18" : "30"},
      {"$C", CELLSIZE == 4 ? "4" : "8"},
  };
  for (const auto &k : keys) {
    size_t at;
    while ((at = t.find(k.first)) != std::string::npos)
      t.replace(at, strlen(k.first), k.second);
  }
  return t;
}

const char *const prelude = "new y;\nnew a[3];\nnew s[2];\nnew m[3][5];\n"
                            "g(p, q = 5) { return p + q; }\nh(&r) { r = 1; }\n"
                            "v(...) { return 0; }\n";
const char *const epilogue = "main() { y = f(1, 2) + g(1) + v() + a[0] + s[0] + m[0][0]; h(y); }\n";

struct AsmCase {
  const char *name;
  const char *stmt;   // statement inside f
  const char *expect; // template of the body of f before "return x"
};

class AsmText : public ::testing::TestWithParam<AsmCase> {};

TEST_P(AsmText, Body) {
  const AsmCase &c = GetParam();
  std::string src = std::string(prelude) + "f(x, i) {\n  " + c.stmt + "\n  return x;\n}\n" + epilogue;
  Result res = compile(src, {"-d3", "-w203-"});
  std::vector<Diag> none;
  EXPECT_EQ(res.diags, none);
  EXPECT_EQ(body(res.asmtext, "f"), expand(c.expect) + expand("\tload.s.pri $X\n")) << res.asmtext;
}

INSTANTIATE_TEST_SUITE_P(
    Expr, AsmText,
    ::testing::Values(
        AsmCase{"FoldedToOneConstant", "x = 1 + 2 * 3;", "\tconst.pri 7\n\tstor.s.pri $X\n"},
        AsmCase{"SubtractKeepsThePush", "x = x - 1;",
                "\tload.s.pri $X\n\tpush.pri\n\tconst.pri 1\n\tpop.alt\n\tsub.alt\n\tstor.s.pri $X\n"},
        AsmCase{"CommutativeConstantDropsThePush", "x = x + 1;",
                "\tload.s.pri $X\n\tconst.alt 1\n\tadd\n\tstor.s.pri $X\n"},
        AsmCase{"ConstantLeftOperand", "x = 3 < x;",
                "\tload.s.pri $X\n\tconst.alt 3\n\txchg\n\tsless\n\tstor.s.pri $X\n"},
        AsmCase{"Modulo", "x = i % 3;",
                "\tload.s.pri $I\n\tpush.pri\n\tconst.pri 3\n\tpop.alt\n\tsdiv.alt\n\tmove.pri\n\tstor.s.pri $X\n"},
        AsmCase{"ShiftsUseTheirOwnEmitters", "x = i >>> 1 << 2 >> 3;",
                "\tload.s.pri $I\n\tpush.pri\n\tconst.pri 1\n\tpop.alt\n\txchg\n\tshr\n"
                "\tpush.pri\n\tconst.pri 2\n\tpop.alt\n\txchg\n\tshl\n"
                "\tpush.pri\n\tconst.pri 3\n\tpop.alt\n\txchg\n\tsshr\n\tstor.s.pri $X\n"},
        AsmCase{"ComparisonChain", "x = i < x < 3;",
                "\tload.s.pri $I\n\tpush.pri\n\tload.s.pri $X\n\tpop.alt\n\txchg\n\tsless\n"
                "\tpush.pri\n\tmove.pri\n"
                "\tpush.pri\n\tconst.pri 3\n\tpop.alt\n\txchg\n\tsless\n"
                "\tswap.alt\n\tand\n\tpop.alt\n\tstor.s.pri $X\n"},
        // a folded, true first comparison contributes nothing
        AsmCase{"ChainFoldedTrueThenRuntime", "x = 1 < 2 < i;",
                "\tload.s.pri $I\n\tconst.alt 2\n\txchg\n\tsless\n\tstor.s.pri $X\n"},
        // a folded, false first comparison still evaluates the rest, then gives 0
        AsmCase{"ChainFoldedFalseThenRuntime", "x = 2 < 1 < i;",
                "\tload.s.pri $I\n\tconst.alt 1\n\txchg\n\tsless\n\tzero.pri\n\tstor.s.pri $X\n"},
        // a folded comparison after a run-time one is ANDed in as its truth value
        AsmCase{"ChainRuntimeThenFolded", "x = i < 1 < 2;",
                "\tload.s.pri $I\n\tpush.pri\n\tconst.pri 1\n\tpop.alt\n\txchg\n\tsless\n"
                "\tpush.pri\n\tmove.pri\n\tconst.pri 1\n\tswap.alt\n\tand\n\tpop.alt\n\tstor.s.pri $X\n"},
        AsmCase{"AndChainWithAConstantStaysRuntime", "x = i && 0;",
                "\tload.s.pri $I\n\tjzer 0\n\tzero.pri\n\tjzer 0\n\tconst.pri 1\n\tjump 1\nl.0\n"
                "\tzero.pri\nl.1\n\tstor.s.pri $X\n"},
        AsmCase{"Conditional", "x = i ? x : 4;",
                "\tload.s.pri $I\n\tjzer 0\n\tload.s.pri $X\n\tjump 1\nl.0\n\tconst.pri 4\nl.1\n\tstor.s.pri $X\n"},
        AsmCase{"ChainedAssignment", "x = y = 3;", "\tconst.pri 3\n\tstor.pri 0\n\tstor.s.pri $X\n"},
        AsmCase{"CompoundAdd", "x += 2;", "\tload.s.pri $X\n\tconst.alt 2\n\tadd\n\tstor.s.pri $X\n"},
        AsmCase{"CompoundSubtract", "x -= 2;",
                "\tload.s.pri $X\n\tpush.pri\n\tconst.pri 2\n\tpop.alt\n\tsub.alt\n\tstor.s.pri $X\n"},
        AsmCase{"PostIncrementKeepsOldValue", "x = i++;",
                "\tload.s.pri $I\n\tinc.s $I\n\tstor.s.pri $X\n"},
        AsmCase{"PreIncrementLoadsNewValue", "x = ++i;",
                "\tinc.s $I\n\tload.s.pri $I\n\tstor.s.pri $X\n"},
        AsmCase{"PostIncrementOfACell", "a[i]++;",
                "\tconst.pri $A\n\tpush.pri\n\tload.s.pri $I\n\tbounds 2\n\tshl.c.pri $SH\n\tpop.alt\n\tadd\n"
                "\tpush.pri\n\tload.i\n\tswap.pri\n\tinc.i\n\tpop.pri\n"},
        AsmCase{"CompoundOnACell", "a[i] += 2;",
                "\tconst.pri $A\n\tpush.pri\n\tload.s.pri $I\n\tbounds 2\n\tshl.c.pri $SH\n\tpop.alt\n\tadd\n"
                "\tpush.pri\n\tload.i\n\tconst.alt 2\n\tadd\n\tpop.alt\n\tstor.i\n"},
        AsmCase{"ConstantIndex", "x = a[2];",
                "\tconst.pri $A\n\tconst.alt $C8\n\tadd\n\tload.i\n\tstor.s.pri $X\n"},
        AsmCase{"TwoDimensions", "x = m[1][i];",
                "\tconst.pri $M\n\tconst.alt $C\n\tadd\n\tpush.pri\n\tload.i\n\tpop.alt\n\tadd\n"
                "\tpush.pri\n\tload.s.pri $I\n\tbounds 4\n\tshl.c.pri $SH\n\tpop.alt\n\tadd\n\tload.i\n"
                "\tstor.s.pri $X\n"},
        AsmCase{"CharacterIndex", "x = s{i};",
                "\tconst.pri $S\n\tpush.pri\n\tload.s.pri $I\n\tbounds $CB\n\tpop.alt\n\tadd\n"
                "\talign.pri 1\n\tlodb.i 1\n\tstor.s.pri $X\n"},
        AsmCase{"ConstantCharacterIndex", "x = s{5};",
                "\tconst.pri $S\n\tconst.alt 5\n\tadd\n\talign.pri 1\n\tlodb.i 1\n\tstor.s.pri $X\n"},
        AsmCase{"SizeofLowerDimension", "x = sizeof m[];", "\tconst.pri 5\n\tstor.s.pri $X\n"},
        AsmCase{"CharOfAVariable", "x = i char;",
                CELLSIZE == 4 ? "\tload.s.pri $I\n\tadd.c 3\n\tshr.c.pri 2\n\tstor.s.pri $X\n"
                              : "\tload.s.pri $I\n\tadd.c 7\n\tshr.c.pri 3\n\tstor.s.pri $X\n"},
        AsmCase{"UnaryOperators", "x = -~!i;",
                "\tload.s.pri $I\n\tnot\n\tinvert\n\tneg\n\tstor.s.pri $X\n"},
        AsmCase{"CommaOperator", "x = (i, 4);", "\tconst.pri 4\n\tstor.s.pri $X\n"},
        AsmCase{"StringIntoALongerArray", "a = \"ab\";",
                "\tconst.pri $A\n\tpush.pri\n\tconst.pri $LIT\n\tpop.alt\n\tmovs $C3\n"},
        AsmCase{"ArgumentsLastFirst", "x = g(1, 2);",
                "\tconst.pri 2\n\tpush.pri\n\tconst.pri 1\n\tpush.pri\n\tpush.c $C8\n\tcall g\n\tstor.s.pri $X\n"},
        AsmCase{"NamedArguments", "x = g(.q = 2, .p = 1);",
                "\tconst.pri 2\n\tpush.pri\n\tconst.pri 1\n\tpush.pri\n\tpush.c $C8\n\tcall g\n\tstor.s.pri $X\n"},
        AsmCase{"DefaultArgument", "x = g(1);",
                "\tconst.pri 5\n\tpush.pri\n\tconst.pri 1\n\tpush.pri\n\tpush.c $C8\n\tcall g\n\tstor.s.pri $X\n"},
        AsmCase{"Placeholder", "x = g(1, _);",
                "\tconst.pri 5\n\tpush.pri\n\tconst.pri 1\n\tpush.pri\n\tpush.c $C8\n\tcall g\n\tstor.s.pri $X\n"},
        AsmCase{"ReferenceArgument", "h(i);", "\taddr.pri $I\n\tpush.pri\n\tpush.c $C\n\tcall h\n"},
        AsmCase{"VariableArguments", "v(1, x, a);",
                "\tconst.pri $A\n\tpush.pri\n\taddr.pri $X\n\tpush.pri\n"
                "\tconst.pri 1\n\theap $C\n\tstor.i\n\tmove.pri\n\tpush.pri\n"
                "\tpush.c $C3\n\tcall v\n\theap $MC\n"}),
    [](const ::testing::TestParamInfo<AsmCase> &i) { return std::string(i.param.name); });

// User-defined operators on a strong tag: a binary operator, the swapped form
// of a commutative one, a non-commutative one that falls back to the built-in
// operation, a comparison in a chain and the postfix increment.
TEST(UserOperators, CallsAndFallbacks) {
  const char *src =
      "native Fix:operator+(Fix:a, Fix:b) = fadd;\n"
      "native Fix:operator+(Fix:a, b) = faddi;\n"
      "native bool:operator<(Fix:a, Fix:b) = flt;\n"
      "Fix:operator++(Fix:a) return a + Fix:1;\n"
      "f(Fix:p, Fix:q) {\n"
      "  new Fix:r;\n"
      "  r = p + q;\n"   // 7
      "  r = 2 + p;\n"   // 8: swapped: faddi(p, 2)
      "  r = p - 2;\n"   // 9: built-in, tag mismatch
      "  new bool:b = p < q < r;\n"
      "  r++;\n"         // 11: old value stays in PRI
      "  return _:r + _:b;\n"
      "}\n"
      "main() { return f(Fix:1, Fix:2); }\n";
  Result res = compile(src, {"-d3"});
  EXPECT_EQ(res.diags, (std::vector<Diag>{{9, 213}}));
  std::string b = body(res.asmtext, "f");
  const std::string fr = CELLSIZE == 4 ? "fffffffc" : "fffffffffffffff8";
  const std::string p = CELLSIZE == 4 ? "c" : "18", q = CELLSIZE == 4 ? "10" : "20";
  const std::string two = CELLSIZE == 4 ? "8" : "10", three = CELLSIZE == 4 ? "c" : "18";
  const std::string one = CELLSIZE == 4 ? "4" : "8";
  // p + q
  EXPECT_NE(b.find("\tload.s.pri " + p + "\n\tpush.pri\n\tload.s.pri " + q + "\n\tpop.alt\n"
                   "\tpush.pri\n\tpush.alt\n\tpush.c " + two + "\n\tsysreq.c 0\t; operator+(Fix:,Fix:)\n"
                   "\tstack " + three + "\n\tstor.s.pri " + fr + "\n"),
            std::string::npos) << b;
  // 2 + p: the right operand (p) is the first argument
  EXPECT_NE(b.find("\tload.s.pri " + p + "\n\tconst.alt 2\n\tpush.alt\n\tpush.pri\n\tpush.c " + two +
                   "\n\tsysreq.c 1\t; operator+(Fix:,_:)\n"),
            std::string::npos) << b;
  // p - 2: built-in
  EXPECT_NE(b.find("\tload.s.pri " + p + "\n\tpush.pri\n\tconst.pri 2\n\tpop.alt\n\tsub.alt\n"),
            std::string::npos) << b;
  // the comparison keeps its right operand for the next one
  EXPECT_NE(b.find("\tpush.pri\n\tpush.pri\n\tpush.alt\n\tpush.c " + two +
                   "\n\tsysreq.c 2\t; operator<(Fix:,Fix:)\n\tstack " + three +
                   "\n\tpop.alt\n\tpush.pri\n\tmove.pri\n"),
            std::string::npos) << b;
  // r++ through the operator: the old value is kept on the stack around the call
  EXPECT_NE(b.find("\tload.s.pri " + fr + "\n\tpush.pri\n\tload.s.pri " + fr + "\n\tpush.pri\n\tpush.c " +
                   one + "\n\tcall ++40000"),
            std::string::npos) << b;
  EXPECT_NE(b.find("\tstor.s.pri " + fr + "\n\tmove.pri\n\tpop.pri\n"), std::string::npos) << b;
}

// ---------------------------------------------------------------------------
// Diagnostics: each source compiled alone; the numbers and lines reported.

struct DiagCase {
  const char *name;
  const char *body; // lines 3.. inside "f(x, i) {" (line 2)
  std::vector<Diag> expect;
};

class Diagnostics : public ::testing::TestWithParam<DiagCase> {};

TEST_P(Diagnostics, NumbersAndLines) {
  const DiagCase &c = GetParam();
  std::string src = std::string("new a[3], b[2][2];\nf(x, &i) {\n") + c.body +
                    "  return x + a[0] + b[0][0] + i;\n}\n"
                    "g(p, q) return p + q;\n"
                    "h(&r) return r;\n"
                    "main() { new k; f(1, k); g(1, 2); h(k); }\n";
  Result res = compile(src, {"-w203-", "-w215-"});
  EXPECT_EQ(res.diags, c.expect) << src;
}

INSTANTIATE_TEST_SUITE_P(
    Expr, Diagnostics,
    ::testing::Values(
        DiagCase{"SelfAssignment", "  x = x;\n", {{3, 226}}},
        DiagCase{"SelfAssignedCell", "  a[1] = a[1];\n  a[x] = a[x];\n", {{3, 226}}},
        DiagCase{"CompoundOnArray", "  a += 1;\n", {{3, 23}}},
        DiagCase{"ArrayLiteralOfOtherLength", "  a = {1, 2};\n", {{3, 47}}},
        DiagCase{"StringTooLong", "  b[0] = \"abcdefghijkl\";\n", {{3, 47}}},
        DiagCase{"ArrayDimensionsDiffer", "  a = b;\n", {{3, 48}}},
        DiagCase{"ArrayToCell", "  x = a;\n", {{3, 6}}},
        DiagCase{"NotAnLvalue", "  5 = x;\n  x + 1 = 2;\n", {{3, 22}, {4, 22}}},
        DiagCase{"ConstantIndexOutOfBounds", "  x = a[3];\n  x = a[-1];\n", {{3, 32}, {4, 32}}},
        DiagCase{"IndexingAVariable", "  x = x[1];\n", {{3, 28}}},
        DiagCase{"ArrayAsOperand", "  x = a + 1;\n  x = x ? a : 1;\n", {{3, 33}, {4, 33}}},
        DiagCase{"UndefinedName", "  x = nothing;\n", {{3, 17}}},
        DiagCase{"FoldedDivisionByZero", "  x = 1 / 0;\n  x = 1 % 0;\n", {{3, 29}, {4, 29}}},
        DiagCase{"MissingOperand", "  x = ;\n  x = 1 +;\n", {{3, 29}, {4, 29}}},
        DiagCase{"ConstantConditions", "  x = 1 ? 2 : 3;\n  x = 0 ? 2 : 3;\n", {{3, 206}, {4, 205}}},
        DiagCase{"AssignmentInTest", "  if (x = 1) x++;\n", {{3, 211}}},
        DiagCase{"BitwiseThenChain", "  x = x & 1 == 1 == true;\n  x = (x & 1) == 1 == true;\n", {{3, 212}}},
        DiagCase{"SizeofOfAConstant", "  x = sizeof true;\n", {{3, 39}}},
        DiagCase{"SizeofTooManySubscripts", "  x = sizeof a[][];\n", {{3, 28}}},
        DiagCase{"NamedArgumentUnknown", "  g(.z = 1);\n", {{3, 17}}},
        DiagCase{"PositionalAfterNamed", "  g(.p = 1, 2);\n", {{3, 44}}},
        DiagCase{"SameArgumentTwice", "  g(1, .p = 2);\n", {{3, 58}}},
        DiagCase{"PlaceholderWithoutDefault", "  g(_, 2);\n", {{3, 34}}},
        DiagCase{"TooManyArguments", "  g(1, 2, 3);\n", {{3, 202}}},
        DiagCase{"TooFewArguments", "  g(1);\n", {{3, 202}}},
        DiagCase{"ValueToReference", "  h(7);\n  h(x + 1);\n", {{3, 35}, {4, 35}}},
        DiagCase{"ArrayByValue", "  g(a, 1);\n", {{3, 35}}},
        DiagCase{"FunctionWithoutParentheses", "  x = g;\n", {{3, 76}}},
        DiagCase{"CallOfAVariable", "  x = x(1);\n", {{3, 12}}},
        DiagCase{"IncrementOfAConstant", "  x = ++5;\n", {{3, 22}}},
        DiagCase{"ManyErrorsOneRun", "  x = a;\n  x = a[5];\n  g(_, 2);\n",
                 {{3, 6}, {4, 32}, {5, 34}}}),
    [](const ::testing::TestParamInfo<DiagCase> &i) { return std::string(i.param.name); });

// Calls of a function that returns an array: the result is reserved on the
// heap before the arguments and its address passed above them; the block is
// released when the enclosing expression ends, a nested one when the outer
// call is done. Defaults: a "sizeof" default takes the size of the array
// actually passed, a non-const default array is copied to the heap.
TEST(Calls, ResultArraysAndDefaults) {
  const char *src =
      "mk(v) { new r[5]; r[0] = v; return r; }\n"
      "sum(const arr[], n = sizeof arr) { return arr[0] + n; }\n"
      "dflt(arr[] = {1, 2, 3}) { return arr[0]; }\n"
      "main() {\n"
      "  new a[5];\n"
      "  a = mk(3);\n"
      "  a[0] = sum(mk(4));\n"
      "  a[1] = dflt();\n"
      "  return a[0];\n"
      "}\n";
  // "-d0" leaves out the line markers; the optimizer is on, so constants
  // pushed as arguments appear as push.c.
  Result res = compile(src, {"-d0"});
  EXPECT_TRUE(res.diags.empty());
  std::string b = body(res.asmtext, "main");
  auto t = [](const char *templ) { return expand(templ); };
  const std::string fr = CELLSIZE == 4 ? "ffffffec" : "ffffffffffffffd8";
  const std::string five = CELLSIZE == 4 ? "14" : "28";
  const std::string minus5 = CELLSIZE == 4 ? "ffffffec" : "ffffffffffffffd8";
  EXPECT_NE(b.find("\taddr.pri " + fr + "\n\tpush.pri\n\theap " + five + "\n\tpush.alt\n\tpush.c 3\n"
                   + t("\tpush.c $C\n") + "\tcall mk\n\tpop.pri\n\tpop.alt\n\tmovs " + five +
                   "\n\theap " + minus5 + "\n"),
            std::string::npos) << b;
  EXPECT_NE(b.find("\tpush.c 5\n\theap " + five + "\n\tpush.alt\n\tpush.c 4\n" +
                   t("\tpush.c $C\n") + "\tcall mk\n\tpop.pri\n\tpush.pri\n" + t("\tpush.c $C8\n") +
                   "\tcall sum\n\theap " + minus5 + "\n"),
            std::string::npos) << b;
  const std::string minus3 = CELLSIZE == 4 ? "fffffff4" : "ffffffffffffffe8";
  EXPECT_NE(b.find(t("\tzero.pri\n\theap $C3\n\tmovs $C3\n\tpush.alt\n\tpush.c $C\n"
                     "\tcall dflt\n\theap ") + minus3 + "\n"),
            std::string::npos) << b;
  // the default array's data is written once, in the writing pass
  std::vector<cell> cells = datacells(res.asmtext);
  EXPECT_EQ(cells, (std::vector<cell>{1, 2, 3}));
}

TEST(Calls, ArgumentLimitsAndHiddenResult) {
  std::string args;
  for (int i = 0; i < 130; i++)
    args += i == 0 ? "1" : ",1";
  std::string src = "v(...) return 0;\n"
                    "mk(p) { new r[2]; r[0] = p; return r; }\n"
                    "main() {\n"
                    "  v(" + args + ");\n"
                    "  new a[2];\n"
                    "  a = mk(1, 2);\n"
                    "  return a[0];\n"
                    "}\n";
  Result res = compile(src);
  EXPECT_EQ(res.diags, (std::vector<Diag>{{4, 45}, {6, 45}}));
}

// Inside a sized enumeration field a constant index is counted from the
// field's offset: the same cell reached twice is assigned to itself, another
// cell or a variable index is not.
TEST(SelfAssignment, CellsOfSizedFields) {
  Result res = compile("enum rec { r_a, r_b[4], r_c }\n"
                       "new gx[rec] = {1, {2, 3, 4, 5}, 6};\n"
                       "main() {\n"
                       "  new i = 1;\n"
                       "  gx[r_b][1] = gx[r_b][1];\n" // 5
                       "  gx[r_b][0] = gx[r_b];\n"    // 6: the field's first cell
                       "  gx[r_b][0] = gx[r_a];\n"
                       "  gx[r_b][1] = gx[r_b][i & 3];\n"
                       "  gx[r_b][i] = gx[r_b][1];\n"
                       "  gx[r_b] = gx[r_b][i & 1];\n"
                       "  return gx[r_c];\n"
                       "}\n");
  EXPECT_EQ(res.diags, (std::vector<Diag>{{5, 226}, {6, 226}}));
}

// A diagnostic about one argument of a call names it by its number in the
// declaration, counted from 1, whether it was written by position or by name.
TEST(Calls, ArgumentDiagnosticsNameTheArgument) {
  struct Case {
    const char *call;
    const char *message;
  } cases[] = {
      {"h(7)", "error 035: argument type mismatch (argument 1)"},
      {"g(1, a)", "error 035: argument type mismatch (argument 2)"},
      {"g(.q = a, .p = 1)", "error 035: argument type mismatch (argument 2)"},
      {"r(1, 2, 3)", "error 035: argument type mismatch (argument 3)"},
      {"r(1, 2, s)", "error 035: argument type mismatch (argument 3)"},
      {"g(_, 2)", "error 034: argument does not have a default value (argument 1)"},
  };
  for (const Case &c : cases) {
    std::string src = std::string("new a[3];\nconst s[] = {1, 2};\n"
                                  "g(p, q) return p + q;\nh(&v) return v;\n"
                                  "r(x, y, arr[]) return x + y + arr[0];\n"
                                  "main() {\n  ") +
                      c.call + ";\n  return a[0];\n}\n";
    CompileResult res = compile_source(src);
    SCOPED_TRACE(c.call);
    EXPECT_EQ(res.code, 2) << res.output;
    EXPECT_NE(res.output.find("test.vsk(7) : " + std::string(c.message) + "\n"),
              std::string::npos)
        << res.output;
  }
}

// Thousands of nested parentheses or unary operators end with a diagnostic,
// not with the compiler's own stack.
TEST(Limits, DeepNestingIsAFatalError) {
  for (const char *open : {"(", "-", "a["}) {
    std::string expr;
    std::string close = std::string(open) == "(" ? ")" : std::string(open) == "a[" ? "]" : "";
    for (int i = 0; i < 5000; i++) {
      expr += open;
      if (i % 50 == 49)
        expr += "\n";
    }
    expr += "1";
    for (int i = 0; i < 5000 && !close.empty(); i++) {
      expr += close;
      if (i % 50 == 49)
        expr += "\n";
    }
    Result res = compile("new a[3];\nmain() {\n  new x = " + expr + ";\n  return x + a[0];\n}\n");
    EXPECT_EQ(res.rc, 2) << open;
    ASSERT_FALSE(res.diags.empty()) << open;
    EXPECT_EQ(res.diags.back().number, 102) << open;
  }
  // well within the limit: compiles
  std::string expr;
  for (int i = 0; i < 150; i++)
    expr += "(";
  expr += "\n1\n";
  for (int i = 0; i < 150; i++)
    expr += ")";
  Result res = compile("main() {\n  new x = " + expr + ";\n  return x;\n}\n");
  EXPECT_EQ(res.rc, 0);
}

} // namespace
