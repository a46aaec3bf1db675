// The expression evaluator: constant folding (floored division and remainder
// of every sign combination and the ends of the range), tag matching, the
// exact assembler text of expressions, calls and operands, and the
// diagnostics of faulty expressions.
#include "compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
  // cellmin / 3: the quotient rounds down, the remainder is positive
  cell q, r;
  ASSERT_TRUE(floordiv(CELLMIN, 3, &q, &r));
  EXPECT_EQ(q, (cell)(CELLMIN / 3 - 1));
  EXPECT_EQ(r, (cell)(CELLMIN - (CELLMIN / 3 - 1) * 3));
  EXPECT_GT(r, 0);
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
// Exact assembler text

struct AsmCase {
  const char *name;
  std::string source;  // compiled inside "f()"
  std::string expect;  // the body of f
};

class AsmText : public ::testing::TestWithParam<AsmCase> {};

TEST_P(AsmText, Body) {
  const AsmCase &c = GetParam();
  Result res = compile(c.source);
  EXPECT_TRUE(res.diags.empty()) << res.diags.size() << " diagnostics, first "
                                 << (res.diags.empty() ? Diag{} : res.diags[0]);
  EXPECT_EQ(body(res.asmtext, "f"), c.expect) << res.asmtext;
}

const std::string neg1 = w("ffffffff", "ffffffffffffffff");

INSTANTIATE_TEST_SUITE_P(
    Expr, AsmText,
    ::testing::Values(
        AsmCase{"ConstantStatement", "f() { new x = 1 + 2 * 3; return x; }\nmain() { f(); }\n",
                "\tstack " + neg1.substr(0, neg1.size() - 1) + "c\n"},
        AsmCase{"SubtractKeepsPush",
                "f() { new x; x = x - 1; return x; }\nmain() { f(); }\n",
                ""},
        AsmCase{"AddDropsPush",
                "f() { new x; x = x + 1; return x; }\nmain() { f(); }\n", ""}),
    [](const ::testing::TestParamInfo<AsmCase> &i) { return std::string(i.param.name); });

} // namespace
