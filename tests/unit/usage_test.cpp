// Usage analysis (referrer reduction, unused symbols, stack estimate) and
// the documentation report, over symbol tables built by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

// Diagnostic numbers in the order they were printed. The vector is shared by the whole fixture, so
// a test that runs several cases has to clear it between them.
std::vector<int> shown;
// Takes the number out of a printed "error nnn:" or "warning nnn:" and ignores other text. The
// leading zero is lost in the conversion, so "error 019:" is stored as 19, the form the expected
// lists use. At most one number is taken per call.
void capture(const char *text) {
  static const std::regex number("(error|warning) ([0-9]{3}):");
  std::cmatch m;
  if (std::regex_search(text, m, number)) shown.push_back(std::stoi(m[2]));
}

// The functions under test work on global compiler state, so the tables, documentation,
// diagnostics and output hook are reset before each test. TearDown cleans up again because the
// end-to-end tests run in the same process without this fixture.
class UsageTest : public ::testing::Test {
protected:
  void SetUp() override {
    symbols_reset();
    lists_reset();
    delete_documentation();
    reset_diagnostics();
    errorset(ERRSET_RESET);
    shown.clear();
    vc_outputhook = capture;
    sc_status = 1;
    sc_debug = 1;
    curfunc = nullptr;
    code_idx = 0;
  }
  void TearDown() override {
    vc_outputhook = nullptr;
    curfunc = nullptr;
    symbols_reset();
    lists_reset();
    delete_documentation();
    sc_status = 0;
    sc_makereport = 0;
  }
  // Adds a global function with an empty argument list. The single zeroed arginfo is the entry
  // that ends the list, so a test that wants arguments has to free it and allocate one entry more
  // than it fills.
  static symbol *func(const char *name, int usage, int stackneed = 1) {
    symbol *f = addsym(name, 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, usage);
    f->stackneed = stackneed;
    f->args = (arginfo *)calloc(1, sizeof(arginfo));
    return f;
  }
  static symbol *var(const char *name, int usage) {
    return addsym(name, 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, usage);
  }
  // `caller` calls or uses `callee`
  static void uses(symbol *caller, symbol *callee, int how = USE_READ) {
    // markusage takes no caller argument: it reads the caller from curfunc. The pointer is set
    // just for this call and cleared again, so that later calls don't record a stale referrer.
    curfunc = caller;
    markusage(callee, how);
    curfunc = nullptr;
  }
};

constexpr int D = USE_DEFINED, R = USE_READ, W = USE_WRITTEN;

// Only main and public functions count as callers in their own right. Nothing refers to c, so what
// it uses loses that referrer. This empties d's list, and then what d uses loses d in turn, which
// is how e and v end up unused. The outcome has to be the same as if c and d had never been
// compiled.
TEST_F(UsageTest, ReferrerReduction) {
  symbol *mainf = func("main", D);
  symbol *a = func("a", D);
  symbol *b = func("b", D);
  symbol *c = func("c", D); // called by nothing
  symbol *d = func("d", D); // called only by c
  symbol *e = func("e", D); // called only by d
  symbol *pub = func("pub", D | USE_PUBLIC);
  symbol *p2 = func("p2", D);
  symbol *nat = func("nat", USE_NATIVE);
  symbol *x = func("x", D); // x and y call each other, nothing calls them
  symbol *y = func("y", D);
  symbol *v = var("v", D); // used only by d
  symbol *w = var("w", D); // used by b and d
  symbol *pv = var("pv", D | USE_PUBLIC);
  uses(mainf, a);
  uses(a, b);
  uses(c, d);
  uses(d, e);
  uses(d, nat);
  uses(d, v, W);
  uses(d, w);
  uses(b, w, R | W);
  uses(pub, p2);
  uses(x, y);
  uses(y, x);
  reducereferrers(&glbtab);
  // x and y stay marked as read because each is still in the other's referrer list: the reduction
  // removes functions without referrers and doesn't look for unreachable cycles. nat keeps its
  // flag too, although its only caller is dropped.
  for (symbol *s : {a, b, p2, x, y, nat}) EXPECT_TRUE(s->usage & R) << s->name;
  for (symbol *s : {c, d, e}) EXPECT_FALSE(s->usage & (R | W)) << s->name;
  EXPECT_FALSE(v->usage & (R | W));
  // Both flags remain because b reads and writes w and is itself reached from main through a.
  EXPECT_EQ(w->usage & (R | W), R | W);
  EXPECT_EQ(pv->usage & (R | W), 0); // public: untouched, nothing to clear
  // Removing a referrer clears its slot without moving the others up. d was recorded first, in
  // slot 0, so b is still found in slot 1 afterwards, and code that walks the list has to expect
  // null entries in the middle.
  EXPECT_EQ(w->referrers[0], nullptr); // d's entry went away
  EXPECT_EQ(w->referrers[1], b);
  EXPECT_EQ(nat->referrers[0], nullptr);
  // the entry points keep theirs
  EXPECT_EQ(a->referrers[0], mainf);
  EXPECT_EQ(p2->referrers[0], pub);
}

// Each case puts one symbol in an empty table and compares the exact list of diagnostics, so an
// extra message fails as well as a missing one. Usage flags alone decide the outcome here; no
// referrers are recorded.
TEST_F(UsageTest, UnusedSymbols) {
  struct Case {
    const char *what;
    int kind;
    int usage;
    int scope;
    std::vector<int> diagnostics;
  } cases[] = {
      {"unused function", KIND_FUNCTION, D, SCOPE_GLOBAL, {203}},
      {"called function", KIND_FUNCTION, D | R, SCOPE_GLOBAL, {}},
      {"unused stock", KIND_FUNCTION, D | USE_STOCK, SCOPE_GLOBAL, {}},
      {"native", KIND_FUNCTION, D | USE_NATIVE, SCOPE_GLOBAL, {}},
      {"unused variable", KIND_VARIABLE, D, SCOPE_GLOBAL, {203}},
      {"read variable", KIND_VARIABLE, D | R, SCOPE_GLOBAL, {}},
      {"written only", KIND_ARRAY, D | W, SCOPE_GLOBAL, {204}},
      {"written public", KIND_VARIABLE, D | W | USE_PUBLIC, SCOPE_GLOBAL, {}},
      {"stock variable", KIND_VARIABLE, D | USE_STOCK, SCOPE_GLOBAL, {}},
      {"undefined label", KIND_LABEL, R, SCOPE_LOCAL, {19}},
      {"unused label", KIND_LABEL, D, SCOPE_LOCAL, {203}},
      {"used label", KIND_LABEL, D | R, SCOPE_LOCAL, {}},
      {"unused constant", KIND_CONSTEXPR, D, SCOPE_LOCAL, {203}},
      {"used constant", KIND_CONSTEXPR, D | R, SCOPE_LOCAL, {}},
  };
  // The fixture starts with sc_status at 1; these checks run with it at 2.
  sc_status = 2;
  for (const Case &c : cases) {
    symbols_reset();
    shown.clear();
    errorset(ERRSET_RESET);
    symbol *s = addsym("s", 0, c.kind, c.scope, 0, c.usage);
    // Kind and scope vary per case, so func() can't be used and a function symbol gets its empty
    // argument list here.
    if (c.kind == KIND_FUNCTION) s->args = (arginfo *)calloc(1, sizeof(arginfo));
    // addsym chooses the table from the scope, so the root passed to checkunused has to follow the
    // same rule or the walk would see an empty table.
    symbol *root = c.scope == SCOPE_GLOBAL ? &glbtab : &loctab;
    // The result tells whether an entry point was found. No case has one: the public symbol in the
    // table is a variable, and only functions can be entered.
    EXPECT_EQ(checkunused(root, 0, 1, 1), 0) << c.what;
    EXPECT_EQ(shown, c.diagnostics) << c.what;
  }
  // labels and constants are only checked when asked for
  symbols_reset();
  shown.clear();
  addsym("lab", 0, KIND_LABEL, SCOPE_LOCAL, 0, R);
  addsym("k", 0, KIND_CONSTEXPR, SCOPE_LOCAL, 0, D);
  // With the last two arguments at 0 neither symbol is reported. With both at 1, as in the loop
  // above, the undefined label would give 19 and the unused constant 203.
  checkunused(&loctab, 0, 0, 0);
  EXPECT_TRUE(shown.empty());
  // only the symbols of the closed blocks
  symbols_reset();
  symbol *inner = addsym("inner", 0, KIND_VARIABLE, SCOPE_LOCAL, 0, D);
  // The nesting level is set by hand because no blocks are parsed here. inner is unused and
  // belongs to level 2, but it was added before outer, so the walk meets outer first and never
  // gets to it.
  inner->nesting = 2;
  symbol *outer = addsym("outer", 0, KIND_VARIABLE, SCOPE_LOCAL, 0, D);
  outer->nesting = 1;
  // newest first: "outer" (level 1) stops the walk of level 2
  checkunused(&loctab, 2, 0, 1);
  EXPECT_TRUE(shown.empty());
  // entry points
  symbols_reset();
  // Being called doesn't make a function an entry point, so the result is 0 until main is added to
  // the same table.
  func("helper", D | R);
  EXPECT_EQ(checkunused(&glbtab, 0, 1, 0), 0);
  func("main", D);
  EXPECT_EQ(checkunused(&glbtab, 0, 1, 0), 1);
  // a main that was only named ("n()main") has no code to enter
  symbols_reset();
  func("main", R);
  EXPECT_EQ(checkunused(&glbtab, 0, 1, 0), 0);
  symbols_reset();
  // A public function is enough as an entry point, even without a main.
  func("cb", D | USE_PUBLIC);
  EXPECT_EQ(checkunused(&glbtab, 0, 1, 0), 1);
}

// The estimate is the most expensive call chain plus the largest public argument count plus 2
// fixed cells. Costs come from stackneed, and the chains follow the referrer lists filled by
// uses().
TEST_F(UsageTest, StackEstimate) {
  // a diamond: main calls a and b, both call c
  symbol *mainf = func("main", D, 2);
  symbol *a = func("a", D, 3);
  symbol *b = func("b", D, 5);
  symbol *c = func("c", D, 1);
  func("nat", USE_NATIVE, 100); // natives are not counted
  uses(mainf, a);
  uses(mainf, b);
  uses(a, c);
  uses(b, c);
  // The chain main, b, c costs 2 + 5 + 1 = 8 cells and beats main, a, c with 2 + 3 + 1 = 6. No
  // public function exists yet, so just the 2 fixed cells are added, giving 10.
  EXPECT_EQ(stackestimate(&glbtab), 1 + 5 + 2 + 2);
  // the largest argument count of a public function is added
  symbol *pub = func("pub", D | USE_PUBLIC, 1);
  free(pub->args);
  // Four zeroed entries with three filled in make a list of three arguments, as the last one ends
  // it.
  pub->args = (arginfo *)calloc(4, sizeof(arginfo));
  for (int i = 0; i < 3; i++) pub->args[i].kind = KIND_VARIABLE;
  // pub has a chain of its own of only 1 cell, so the maximum stays 8; its three arguments and the
  // fixed 2 bring the total to 13.
  EXPECT_EQ(stackestimate(&glbtab), 8 + 3 + 2);
  // The estimate has to leave nesting at 0 in every global symbol, since checkunused compares that
  // field with the block level it is given.
  for (symbol *s = glbtab.next; s != nullptr; s = s->next)
    EXPECT_EQ(s->nesting, 0);
  // recursion through another function
  uses(c, b);
  // b already calls c, so the new call closes the cycle b, c, b. A negative result stands for
  // recursion, where no finite estimate exists. The loop below checks that nesting is 0 on this
  // path too.
  EXPECT_LT(stackestimate(&glbtab), 0);
  for (symbol *s = glbtab.next; s != nullptr; s = s->next)
    EXPECT_EQ(s->nesting, 0);
  // direct recursion
  symbols_reset();
  // A function that calls itself is its own referrer, the shortest possible cycle.
  symbol *r = func("r", D, 1);
  uses(r, r);
  EXPECT_LT(stackestimate(&glbtab), 0);
}

// Layers of functions where every function calls both of the next layer:
// 2^60 caller chains, and a chain of 100,000 calls.
TEST_F(UsageTest, StackEstimateScales) {
  // The clock covers both halves of the test. Following each of the 2^60 chains separately could
  // not finish within the ten seconds allowed at the end, so the estimate has to visit shared
  // callers without repeating their work.
  auto start = std::chrono::steady_clock::now();
  const int layers = 60;
  std::vector<symbol *> prev;
  char name[32];
  for (int l = 0; l < layers; l++) {
    std::vector<symbol *> layer;
    for (int k = 0; k < 2; k++) {
      snprintf(name, sizeof name, "f%02d_%d", l, k);
      // The second function of each layer needs 2 cells and the first needs 1, so the deepest
      // chain takes the second one in every layer: 60 * 2 + 2 = 122.
      symbol *f = func(name, D, 1 + k);
      for (symbol *caller : prev) uses(caller, f);
      layer.push_back(f);
    }
    // The finished layer becomes the callers of the next one. In the first round prev is empty, so
    // the top layer has no referrers.
    prev = layer;
  }
  EXPECT_EQ(stackestimate(&glbtab), 2 * layers + 2);

  symbols_reset();
  // The layers test breadth and this chain tests depth: a walk that recursed once per call would
  // nest 100,000 levels here. Every function needs 1 cell, so the expected total is 100,002.
  const int n = 100000;
  symbol *caller = nullptr;
  for (int i = 0; i < n; i++) {
    snprintf(name, sizeof name, "c%06d", i);
    symbol *f = func(name, D, 1);
    if (caller != nullptr) uses(caller, f);
    caller = f;
  }
  EXPECT_EQ(stackestimate(&glbtab), n + 2);
  // The last function now calls the first, which turns the longest chain into a cycle. The name is
  // padded to six digits to match the format used in the loop.
  uses(caller, findglb("c000000")); // close the ring
  EXPECT_LT(stackestimate(&glbtab), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                          start)
                .count(),
            10.0);
}

// ---- documentation report ----

TEST(Xml, EscapeAndFindTag) {
  char buf[64];
  EXPECT_STREQ(xmlescape(buf, "a<b>&\"c'", sizeof buf), "a&lt;b&gt;&amp;\"c'");
  // Two entities take 8 characters and the terminator makes 9, which fits in 10. A third would
  // need 13, so the output stops before it instead of ending in a broken entity.
  EXPECT_STREQ(xmlescape(buf, "<<<<", 10), "&lt;&lt;"); // whole entities only
  // A size of 1 leaves room for the terminator alone, so the result is an empty string.
  EXPECT_STREQ(xmlescape(buf, "abc", 1), "");

  // The cases vary blanks, quote style and missing quotes, which are accepted, and check that tag
  // and attribute value match as a whole: "params" is not "param" and "ab" is not "a". An element
  // without a closing tag is not found. The last two fields are compared only if a match is
  // expected.
  struct Case {
    const char *text;
    const char *arg;
    int found;
    const char *content; // the content found
    const char *element; // the whole element found
  } cases[] = {
      {"<param name=\"a\">first value</param> Sums.", "a", 1, "first value",
       "<param name=\"a\">first value</param>"},
      {"< param  name = 'b' >  x </ param > rest", "b", 1, "x ",
       "< param  name = 'b' >  x </ param >"},
      {"<param name=a>v</param>", "a", 1, "v", "<param name=a>v</param>"},
      {"<param name=\"ab\">v</param>", "a", 0, "", ""},
      {"<params name=\"a\">v</params>", "a", 0, "", ""},
      {"<param name=\"a\">no closing tag", "a", 0, "", ""},
      {"<param name=\"b\">x</param><param name=\"a\">y</param>", "a", 1, "y",
       "<param name=\"a\">y</param>"},
      {"<param name=\"a\"", "a", 0, "", ""},
      {"<", "a", 0, "", ""},
  };
  for (const Case &c : cases) {
    // The results are pointers into the searched text with separate lengths, not terminated
    // strings, so they are compared through strings built from both. In the second case the blanks
    // before the content are skipped and the one after it is kept, giving "x " with length 2.
    const char *start = nullptr, *content = nullptr;
    int length = -1, contentlength = -1;
    int found = findxmltag(c.text, "param", "name", c.arg, &start, &length,
                           &content, &contentlength);
    EXPECT_EQ(found, c.found) << c.text;
    if (found) {
      EXPECT_EQ(std::string(content, (size_t)contentlength), c.content);
      EXPECT_EQ(std::string(start, (size_t)length), c.element);
    }
  }
}

TEST_F(UsageTest, AttachingDocumentation) {
  sc_makereport = 1;
  sc_status = 1;
  // Documentation is collected only while passnum is 0. The fixture doesn't set it, so the test
  // does, and puts it back after trying 1.
  passnum = 0;
  symbol *x = var("x", D);
  insert_docstring("first");
  insert_docstring("second");
  // The "\1" string separates comment groups: attaching stops at it, so text behind it waits for a
  // later symbol.
  insert_docstring("\1");
  insert_docstring("later");
  // Takes the strings up to the separator and joins them with a blank. The symbol gets "first
  // second", and "later" moves to the front of the queue.
  sc_attachdocumentation(x);
  EXPECT_STREQ(x->doc, "first second");
  EXPECT_STREQ(get_docstring(0), "later"); // the separator went too
  // A symbol that already has documentation keeps it, and the new text is appended after a
  // paragraph mark.
  sc_attachdocumentation(x);
  EXPECT_STREQ(x->doc, "first second<p/> later");
  EXPECT_EQ(get_docstring(0), nullptr);
  // a separator with nothing before it is dropped, nothing else changes
  insert_docstring("\1");
  insert_docstring("general");
  sc_attachdocumentation(x);
  EXPECT_STREQ(x->doc, "first second<p/> later");
  EXPECT_STREQ(get_docstring(0), "general");
  // Without a symbol the pending text goes to the general documentation of the report.
  sc_attachdocumentation(nullptr);
  EXPECT_STREQ(sc_documentation, "general");
  // a repeated first pass collects nothing
  passnum = 1;
  insert_docstring("again");
  sc_attachdocumentation(x);
  EXPECT_STREQ(x->doc, "first second<p/> later");
  EXPECT_EQ(get_docstring(0), nullptr);
  passnum = 0;
  sc_makereport = 0; // no report: pending documentation is discarded
  insert_docstring("dropped");
  sc_attachdocumentation(x);
  EXPECT_EQ(get_docstring(0), nullptr);
  EXPECT_STREQ(x->doc, "first second<p/> later");
}

// A file of the expected reports beside this test.
std::string fixture(const std::string &name) {
  return std::string(VESK_SOURCE_DIR) + "/tests/unit/reports/" + name;
}

// Returns the whole file unchanged, or an empty string if it can't be opened. Callers that must
// tell a missing file from an empty one have to check that themselves.
std::string readfile(const std::string &path) {
  std::string text;
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  return text;
}

// Builds one argument entry with a heap-allocated list holding a single tag. The struct is
// returned by value, so the tag pointer travels with the copy into the argument list. A dimension
// of 0 stands for an open one: "c[][4]" is passed as 0 and 4.
arginfo arg(const char *name, int kind, int tag = 0, int numdim = 0,
            int dim0 = 0, int dim1 = 0) {
  arginfo a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  a.kind = (signed char)kind;
  a.tags = (int *)calloc(1, sizeof(int));
  a.tags[0] = tag;
  a.numtags = 1;
  a.numdim = numdim;
  a.dim[0] = dim0;
  a.dim[1] = dim1;
  return a;
}

// Builds by hand the symbol table a small program would leave, with an enumeration, a constant, a
// public variable, natives, a public function and an operator, then compares the written report
// with a stored one byte for byte.
TEST_F(UsageTest, ReportOfASmallProgram) {
  const cell fixed = 0x40000001;
  append_constval(&tagname_tab, "_", 0, 0);
  append_constval(&tagname_tab, "Fixed", fixed, 0);
  // enum Colour { red, green[2] }
  symbol *colour = addsym("Colour", 3, KIND_CONSTEXPR, SCOPE_GLOBAL, 0,
                          D | R | USE_ENUMROOT);
  // The root's member list starts with a zeroed head, and the fields are appended behind it. The
  // values have to agree with the field symbols: red is at 0 with length 1, green at 1 with length
  // 2, so the root's value is 3.
  colour->members = (constvalue *)calloc(1, sizeof(constvalue));
  append_constval(colour->members, "red", 0, 0);
  append_constval(colour->members, "green", 1, 0);
  symbol *red = addsym("red", 0, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, D | R | USE_ENUMFIELD);
  red->parent = colour;
  red->length = 1;
  symbol *green = addsym("green", 1, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, D | R | USE_ENUMFIELD);
  green->parent = colour;
  green->length = 2;
  green->indextag = (int)fixed;
  symbol *limit = addsym("limit", 10, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, D | R);
  limit->doc = duplicatestring("The limit.");
  symbol *count = addsym("count", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, D | R | USE_PUBLIC);
  symbol *nat = func("print", D | R | USE_NATIVE);
  func("unused_native", D | USE_NATIVE);
  symbol *sum = func("sum", D | R | USE_PUBLIC, 4);
  free(sum->args);
  // Five entries for four arguments; the zeroed last one ends the list. The one-entry list made by
  // func() is freed first because it is replaced.
  sum->args = (arginfo *)calloc(5, sizeof(arginfo));
  sum->args[0] = arg("a", KIND_REFERENCE);
  sum->args[1] = arg("b", KIND_REFARRAY, 0, 1, 0);
  sum->args[2] = arg("c", KIND_REFARRAY, (int)fixed, 2, 0, 4);
  sum->args[3] = arg("", KIND_VARARGS);
  sum->doc = duplicatestring("<param name=\"a\">first value</param> Sums.");
  // The name carries both operand tags in hexadecimal around the operator, and 40000001 is the
  // value of `fixed` above.
  symbol *op = func("40000001+40000001", D | R, 2);
  op->tag = (int)fixed;
  // These calls fill the referrer lists that link sum with the symbols it uses.
  uses(sum, nat);
  uses(sum, count, R | W);
  uses(sum, op);
  uses(sum, limit);
  sc_documentation = duplicatestring("All about it.");

  TempDir dir;
  std::string path = dir.file("out.xml");
  void *fp = vc_createsrc(path.c_str());
  ASSERT_NE(fp, nullptr);
  // The '&' in the source name makes the comparison cover a name with a character that has to be
  // escaped in XML.
  writereport(&glbtab, fp, "dir/a&b.vsk");
  vc_closesrc(fp);
  std::string xml = readfile(path);

  EXPECT_EQ(xml, readfile(fixture("small_program.xml")));
}

// A documented program compiled for real: the report names every kind of
// member with its attributes, referrers, dependencies and parameters.
TEST(ReportEndToEnd, DocumentedProgram) {
  const char *source =
      "/** Report sample. */\n"
      "\n"
      "/** Colours. */\n"
      "enum Colour { red, Fixed:green[2] };\n"
      "\n"
      "/** The limit. */\n"
      "const limit = 10;\n"
      "\n"
      "/// A counter.\n"
      "public count;\n"
      "\n"
      "/** Prints a text. */\n"
      "native print(const s[]);\n"
      "\n"
      "/** <param name=\"a\">first value</param> Sums. */\n"
      "public sum(&a, b[], Colour:c[][4], ...)\n"
      "{\n"
      "  count = a + b[0] + _:c[0][0] + limit + _:green;\n"
      "  print(\"x\");\n"
      "  return count;\n"
      "}\n"
      "\n"
      "/** Adds. */\n"
      "Fixed:operator+(Fixed:x, Fixed:y)\n"
      "  return Fixed:(_:x + _:y);\n"
      "\n"
      "main()\n"
      "{\n"
      "  new Fixed:f = Fixed:1 + Fixed:2;\n"
      "  new a = 1, b[1], Colour:c[1][4];\n"
      "  sum(a, b, c);\n"
      "  return _:f + _:Colour;\n"
      "}\n";
  const std::string expected = readfile(fixture("documented_program.xml"));
  // readfile returns an empty string for a missing file, so this stops the test with a clear cause
  // before the report is compared.
  ASSERT_FALSE(expected.empty());
  TempDir tmp;
  std::string dir = tmp.path();
  std::string src = dir + "/rep.vsk", xmlname = dir + "/rep.xml";
  FILE *fp = fopen(src.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs(source, fp);
  fclose(fp);
  // argv holds pointers into these strings, so they have to stay alive and unchanged until
  // vc_compile returns.
  std::string ropt = "-r" + xmlname, oopt = "-o" + dir + "/rep";
  char *argv[] = {(char *)"vtest", (char *)ropt.c_str(), (char *)oopt.c_str(),
                  (char *)src.c_str(), nullptr};
  vc_outputhook = [](const char *) {};
  // The count leaves out the null pointer that ends argv.
  int result = vc_compile(4, argv);
  vc_outputhook = nullptr;
  std::string xml = readfile(xmlname);
  EXPECT_EQ(result, 0);
  // the source name is the one given on the command line
  std::string head = "<doc source=\"" + src + "\">\n";
  // The temporary directory differs on each run, so the header with the full path is located and
  // replaced by a fixed name before the comparison.
  size_t at = xml.find(head);
  ASSERT_NE(at, std::string::npos) << xml;
  xml.replace(at, head.size(), "<doc source=\"rep.vsk\">\n");
  EXPECT_EQ(xml, expected);
}

// An enumeration without its optional ';' keeps its own comment: looking
// for the ';' reads the next declaration's comment, which stays with that
// declaration.
TEST(ReportEndToEnd, EnumerationWithoutSemicolonKeepsItsComment) {
  TempDir dir;
  CompileResult r = compile_in(dir,
                               {{"doc.vsk", "/** Modes. */\n"
                                            "enum Mode { off, on }\n"
                                            "/** The limit. */\n"
                                            "const limit = 3;\n"
                                            "main() return limit + _:on + _:Mode;\n"}},
                               {"-rdoc.xml", "doc.vsk"}, "doc.ixo");
  ASSERT_EQ(r.code, 0) << r.output;
  std::string xml = readfile(dir.file("doc.xml"));
  auto member = [&](const std::string &name) {
    size_t at = xml.find("<member name=\"" + name + "\"");
    if (at == std::string::npos) return std::string("<none>");
    size_t end = xml.find("\n\t\t</member>", at);
    return xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  std::string mode = member("T:Mode"), limit = member("C:limit");
  EXPECT_NE(mode.find("Modes."), std::string::npos) << xml;
  EXPECT_EQ(mode.find("The limit."), std::string::npos) << xml;
  EXPECT_NE(limit.find("The limit."), std::string::npos) << xml;
}

// The report declares the encoding of the documentation text it copies from
// the sources: UTF-8 when they were decoded as UTF-8, ISO-8859-1 when read
// through the code page (or when nothing beyond ASCII tells).
TEST(ReportEndToEnd, DeclaresTheEncodingTheSourcesWereReadIn) {
  const std::string program = "main()\n{\n}\n";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
  struct Case {
    const char *what;
    std::map<std::string, std::string> files;
    std::string want; // the first line of the report
  };
  // UTF-8 text in one file is enough when the other is plain ASCII, but one file read through the
  // code page makes the whole report ISO-8859-1. A byte-order mark counts as UTF-8 even if the
  // text is plain ASCII.
  const std::vector<Case> cases = {
      {"UTF-8 text", {{"doc.vsk", "/** Gr\xc3\xbc\xc3\x9f dich. */\n" + program}}, utf8},
      {"a byte-order mark", {{"doc.vsk", "\xef\xbb\xbf/** Hello. */\n" + program}}, utf8},
      {"UTF-8 in an include file",
       {{"doc.vsk", "#include \"part.inc\"\n" + program},
        {"part.inc", "/** \xe2\x82\xac */\nconst euro = 1;\n"}},
       utf8},
      {"single bytes", {{"doc.vsk", "/** Gr\xfc\xdf dich. */\n" + program}}, latin1},
      {"plain ASCII", {{"doc.vsk", "/** Hello. */\n" + program}}, latin1},
      {"UTF-8 beside single bytes",
       {{"doc.vsk", "#include \"part.inc\"\n/** \xc3\xbc */\n" + program},
        {"part.inc", "/** \xfc */\nconst u = 1;\n"}},
       latin1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CompileResult r = compile_in(dir, c.files, {"-rdoc.xml", "doc.vsk"}, "doc.ixo");
    // Warnings give 1 and are accepted, as some of these programs declare constants they never
    // use; errors give a higher code.
    EXPECT_LE(r.code, 1) << r.output;
    std::string xml = readfile(dir.file("doc.xml"));
    // If the report has no line end, find returns npos and adding 1 wraps to 0, so the empty
    // string is compared and the case fails.
    EXPECT_EQ(xml.substr(0, xml.find('\n') + 1), c.want);
  }
}

// ---- end to end: whole programs compiled in this process ----

struct Compiled {
  // Stays -1 if the directory or the source file can't be created, a value no test expects.
  int result = -1;
  std::string output;  // everything the compiler printed
  std::string asmtext; // the assembler text ("-a")
};
// The output hook is a plain function pointer, so the lambda in compile() can't capture a local
// string and collects the text here.
std::string printed;

// Compiles one source text in a directory of its own and returns the result code, the printed text
// and the assembler text. The hook is installed only around the compilation and reset afterwards.
Compiled compile(const char *source, bool assembler) {
  Compiled c;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dirtmpl[] = "/tmp/vesk-usage-XXXXXX";
  if (mkdtemp(dirtmpl) == nullptr) return c;
  std::string dir = dirtmpl, src = dir + "/prog.vsk";
  FILE *fp = fopen(src.c_str(), "w");
  if (fp == nullptr) return c;
  fputs(source, fp);
  fclose(fp);
  std::string oopt = "-o" + dir + "/prog";
  std::vector<char *> argv = {(char *)"vtest", (char *)"-v2", (char *)oopt.c_str()};
  if (assembler) argv.push_back((char *)"-a");
  argv.push_back((char *)src.c_str());
  argv.push_back(nullptr);
  printed.clear();
  vc_outputhook = [](const char *text) { printed += text; };
  c.result = vc_compile((int)argv.size() - 1, argv.data());
  vc_outputhook = nullptr;
  c.output = printed;
  // Has to come before the clean-up below, which removes the file. If there is no assembler file
  // the text is empty.
  c.asmtext = readfile(dir + "/prog.asm");
  // rmdir removes only an empty directory, so the files go first. Not every compilation leaves all
  // three, and a failed remove is ignored.
  for (const char *ext : {".asm", ".ixo", ".vsk"})
    remove((dir + "/prog" + ext).c_str());
  rmdir(dirtmpl);
  return c;
}

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    n++;
  return n;
}

// Checks the same estimate as the hand-built tests, now with stack needs computed by the compiler
// and read from its printed line. In the second case the chain costs 21 + 6 + 4 + 3 = 34, and the
// 4 arguments of cb and the fixed 2 make 40.
TEST(UsageEndToEnd, StackEstimate) {
  struct Case {
    const char *what;
    const char *source;
    long cells; // -1: recursion
  } cases[] = {
      {"diamond", // c + b + main: 6 + 13 + 3, plus 2
       "c() { new x[5]; return x[0]; }\n"
       "a() { new y; y = c(); return y; }\n"
       "b() { new z[10]; z[0] = c(); return z[0]; }\n"
       "main() { return a() + b(); }\n",
       24},
      {"chain and a public function with four arguments", // 21+6+4+3 + 4 + 2
       "f3(a, b, c) { new t[20]; t[0] = a + b + c; return t[0]; }\n"
       "f2(a) { return f3(a, a, a); }\n"
       "f1() { return f2(1); }\n"
       "main() { return f1(); }\n"
       "public cb(a, b, c, d) { return a + b + c + d; }\n",
       40},
      {"recursion through another function",
       "forward odd(n);\n"
       "even(n) { if (n == 0) return 1; return odd(n - 1); }\n"
       "odd(n) { if (n == 0) return 0; return even(n - 1); }\n"
       "main() { return even(10); }\n",
       -1},
      {"direct recursion",
       "f(n) { return n > 0 ? f(n - 1) : 0; }\n"
       "main() { return f(3); }\n",
       -1},
  };
  for (const Case &c : cases) {
    Compiled out = compile(c.source, false);
    EXPECT_EQ(out.result, 0) << c.what << "\n" << out.output;
    std::string expect;
    // Recursion prints a different sentence, not a number. It is no warning, so the result code is
    // expected to be 0 there too.
    if (c.cells < 0) {
      expect = "max. usage is unknown, due to recursion\n";
    } else {
      char buf[128];
      snprintf(buf, sizeof buf, "estimated max. usage=%ld cells (%ld bytes)\n",
               c.cells, c.cells * CELLSIZE);
      expect = buf;
    }
    EXPECT_NE(out.output.find(expect), std::string::npos)
        << c.what << "\n" << out.output;
  }
}

// Shows the referrer reduction at work: helper is called, but only by unused, which nothing calls,
// so both are reported and left out. only_helper goes with them, as helper was its only reader.
TEST(UsageEndToEnd, UnusedCodeIsDropped) {
  Compiled out = compile("new only_helper;\n"
                         "new written;\n"
                         "helper()\n  return only_helper;\n"
                         "unused()\n  return helper();\n"
                         "stock quiet()\n  return 1;\n"
                         "main()\n{\n  written = 3;\n  return 0;\n}\n",
                         true);
  EXPECT_EQ(out.result, 1) << out.output; // warnings only
  // one function and one data cell: helper, unused, quiet and only_helper
  // produce nothing
  EXPECT_EQ(count(out.asmtext, "\tproc"), 1u) << out.asmtext;
  // Together with the single "proc" counted above, this shows that the one function generated is
  // main.
  EXPECT_EQ(count(out.asmtext, "\n\tproc\t; main\n"), 1u) << out.asmtext;
  // The one data cell is for written: a variable that is assigned but never read gets warning 204
  // and still keeps its storage.
  EXPECT_EQ(count(out.asmtext, "dump "), 1u) << out.asmtext;
  EXPECT_NE(out.output.find("warning 203: symbol is never used: \"helper\""),
            std::string::npos) << out.output;
  EXPECT_NE(out.output.find("warning 203: symbol is never used: \"unused\""),
            std::string::npos) << out.output;
  EXPECT_NE(out.output.find("warning 204: symbol is assigned a value that is "
                            "never used: \"written\""),
            std::string::npos) << out.output;
  // quiet is dropped as well, but a stock function may go unused without a message.
  EXPECT_EQ(out.output.find("\"quiet\""), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("\"main\""), std::string::npos) << out.output;
  // without an entry point
  out = compile("f() { return 1; }\n", false);
  // Neither main nor a public function exists, so the compilation ends with an error, which gives
  // 2, not the 1 of warnings.
  EXPECT_EQ(out.result, 2);
  EXPECT_NE(out.output.find("error 013"), std::string::npos) << out.output;
}

} // namespace
