// Symbol table: the hash, the orders of both tables, lookups with children
// and file scope, the deletion rules, referrers, and its scale.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler.h"

namespace {

class SymtabTest : public ::testing::Test {
protected:
  void SetUp() override {
    symbols_reset();
    lists_reset();
    curfunc = nullptr;
    fcurrent = 0;
    code_idx = 0;
    sc_status = 1;
  }
  void TearDown() override {
    curfunc = nullptr;
    symbols_reset();
    lists_reset();
    sc_status = 0;
  }
};

// The records of a table as "name:addr" in list order.
std::vector<std::string> listing(const symbol &root) {
  std::vector<std::string> out;
  for (const symbol *s = root.next; s != nullptr; s = s->next)
    out.push_back(std::string(s->name) + ":" + std::to_string((long)s->addr));
  return out;
}

using Names = std::vector<std::string>;

// Names of one length with the same first, middle and last characters
// share a name hash: lookups must still tell them apart.
TEST_F(SymtabTest, NamesThatShareANameHashAreToldApart) {
  const char *names[] = {"aXmYz", "aYmXz", "a_m0z", "a0m_z", "a\xe9" "m\xe9" "z"};
  for (const char *name : names)
    EXPECT_EQ(namehash(name), namehash("aXmYz")) << name;
  EXPECT_EQ(namehash(""), 0u);
  cell addr = 1;
  for (const char *name : names) {
    addsym(name, addr, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
    addsym(name, addr + 100, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
    addr++;
  }
  addr = 1;
  for (const char *name : names) {
    symbol *global = findglb(name);
    symbol *local = findloc(name);
    ASSERT_NE(global, nullptr) << name;
    ASSERT_NE(local, nullptr) << name;
    EXPECT_STREQ(global->name, name);
    EXPECT_EQ(global->addr, addr);
    EXPECT_EQ(local->addr, addr + 100);
    addr++;
  }
  EXPECT_EQ(findglb("aZmZz"), nullptr);
  EXPECT_EQ(findloc("aZmZz"), nullptr);
}

TEST_F(SymtabTest, GlobalsSortedNewestFirstAndDeletion) {
  addsym("b", 1, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *a1 = addsym("a", 2, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  addsym("c", 3, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *a2 = addsym("a", 4, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  EXPECT_EQ(listing(glbtab), (Names{"a:4", "a:2", "b:1", "c:3"}));
  EXPECT_EQ(findglb("a"), a2);
  EXPECT_EQ(a2->hash, namehash("a"));
  EXPECT_EQ(a2->fileno, -1);
  EXPECT_EQ(a2->referrercount, 1);

  delete_symbol(&glbtab, a2);
  EXPECT_EQ(findglb("a"), a1);
  // the insertion point is still found after a deletion
  addsym("aa", 5, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  addsym("d", 6, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  addsym("0", 7, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  EXPECT_EQ(listing(glbtab),
            (Names{"0:7", "a:2", "aa:5", "b:1", "c:3", "d:6"}));
  delete_symbol(&glbtab, findglb("0"));
  delete_symbol(&glbtab, findglb("d"));
  delete_symbol(&glbtab, findglb("b"));
  EXPECT_EQ(listing(glbtab), (Names{"a:2", "aa:5", "c:3"}));

  // locals: newest first, whatever the names
  addsym("y", 1, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  addsym("x", 2, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  addsym("y", 3, KIND_VARIABLE, SCOPE_STATIC, 0, USE_DEFINED);
  EXPECT_EQ(listing(loctab), (Names{"y:3", "x:2", "y:1"}));
  EXPECT_EQ(findloc("y")->addr, 3);
  EXPECT_EQ(findglb("y"), nullptr);
  delete_symbol(&loctab, findloc("x"));
  EXPECT_EQ(listing(loctab), (Names{"y:3", "y:1"}));
  // a record is only deleted from the table it is in
  delete_symbol(&glbtab, findloc("y"));
  EXPECT_EQ(listing(loctab), (Names{"y:3", "y:1"}));
}

TEST_F(SymtabTest, NamesAreCutTo31Characters) {
  std::string longname(40, 'n');
  symbol *sym = addsym(longname.c_str(), 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, 0);
  EXPECT_EQ(strlen(sym->name), (size_t)sNAMEMAX);
  EXPECT_EQ(findglb(std::string(31, 'n').c_str()), sym);
}

TEST_F(SymtabTest, ChildrenFilesAndConstants) {
  int dims[2] = {3, 4}, idx[2] = {7, 9};
  symbol *arr = addvariable("arr", 16, KIND_ARRAY, SCOPE_GLOBAL, 0, dims, 2, idx);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(findglb("arr"), arr);
  EXPECT_EQ(arr->length, 3);
  EXPECT_EQ(arr->dimsleft, 1);
  EXPECT_EQ(arr->indextag, 7);
  symbol *sub = finddepend(arr);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->parent, arr);
  EXPECT_EQ(sub->length, 4);
  EXPECT_EQ(sub->dimsleft, 0);
  EXPECT_EQ(sub->indextag, 9);
  EXPECT_EQ(sub->usage, USE_DEFINED);
  EXPECT_EQ(finddepend(sub), nullptr);
  EXPECT_EQ(addvariable("none", 0, KIND_ARRAY, SCOPE_GLOBAL, 0, dims, 0, idx),
            nullptr);

  // a function's result array has the function's name and parent
  symbol *f = addsym("f", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, 0);
  symbol *res = addvariable("f", 0, KIND_ARRAY, SCOPE_GLOBAL, 0, dims, 1, idx);
  res->parent = f;
  EXPECT_EQ(findglb("f"), f);
  EXPECT_EQ(finddepend(f), res);

  // an enumeration field: a constant that is a child of its root
  symbol *root = addsym("E", 2, KIND_CONSTEXPR, SCOPE_GLOBAL, 0,
                        USE_DEFINED | USE_ENUMROOT);
  symbol *field = addsym("efield", 1, KIND_CONSTEXPR, SCOPE_GLOBAL, 0,
                         USE_DEFINED | USE_ENUMFIELD);
  field->parent = root;
  EXPECT_EQ(findglb("efield"), nullptr);
  EXPECT_EQ(findconst("efield"), field);
  EXPECT_EQ(finddepend(root), field);
  EXPECT_EQ(findconst("arr"), nullptr); // not a constant

  // a local constant shadows a global one for findconst
  symbol *gk = addsym("k", 1, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, USE_DEFINED);
  EXPECT_EQ(findconst("k"), gk);
  symbol *lk = addsym("k", 2, KIND_CONSTEXPR, SCOPE_LOCAL, 0, USE_DEFINED);
  EXPECT_EQ(findconst("k"), lk);

  // a file-scoped global is visible only from its file
  symbol *st = addsym("st", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  st->fileno = 2;
  fcurrent = 1;
  EXPECT_EQ(findglb("st"), nullptr);
  fcurrent = 2;
  EXPECT_EQ(findglb("st"), st);
  // an older record of the same name that is visible everywhere is found
  // from the other files
  symbol *shadowed = nullptr;
  delete_symbol(&glbtab, st);
  shadowed = addsym("st", 1, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  st = addsym("st", 2, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  st->fileno = 2;
  fcurrent = 1;
  EXPECT_EQ(findglb("st"), shadowed);
  fcurrent = 2;
  EXPECT_EQ(findglb("st"), st);
}

TEST_F(SymtabTest, LocalDeletionByBlockLevel) {
  auto local = [](const char *name, int kind, int level) {
    symbol *s = addsym(name, 0, kind, SCOPE_LOCAL, 0, USE_DEFINED);
    s->nesting = level;
    return s;
  };
  local("arg", KIND_VARIABLE, 0);
  local("x", KIND_VARIABLE, 1);
  local("lab", KIND_LABEL, 2);
  local("y", KIND_VARIABLE, 2);
  local("ref", KIND_REFERENCE, 3);
  local("z", KIND_ARRAY, 3);
  delete_symbols(&loctab, 2, 0, 1); // end of block 2: keep labels
  EXPECT_EQ(listing(loctab), (Names{"lab:0", "x:0", "arg:0"}));
  EXPECT_EQ(findloc("y"), nullptr);
  EXPECT_NE(findloc("lab"), nullptr);
  delete_symbols(&loctab, 0, 1, 1); // end of the function
  EXPECT_EQ(loctab.next, nullptr);
  EXPECT_EQ(findloc("x"), nullptr);
}

TEST_F(SymtabTest, BetweenPassesKeepsFunctionsVariablesAndPredefined) {
  symbol *nat = addsym("nat", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0,
                       USE_NATIVE | USE_DEFINED);
  // a native's two-dimensional result array goes with the native
  int natdims[2] = {2, 3}, natidx[2] = {0, 0};
  symbol *natres = addvariable("nat", 0, KIND_ARRAY, SCOPE_GLOBAL, 0, natdims, 2, natidx);
  natres->parent = nat;
  symbol *f = addsym("f", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0,
                     USE_DEFINED | USE_PROTOTYPED | USE_READ);
  f->statelist = (constvalue *)calloc(1, sizeof(constvalue));
  append_constval(f->statelist, "", 40, 1);
  append_constval(f->statelist, "", 80, -1);
  f->args = (arginfo *)calloc(2, sizeof(arginfo));
  f->args[0].kind = KIND_REFARRAY;
  f->args[0].tags = (int *)calloc(1, sizeof(int));
  f->args[0].numtags = 1;
  f->args[0].hasdefault = 1;
  f->args[0].defvalue.array.data = (cell *)calloc(4, sizeof(cell));
  f->doc = duplicatestring("text");
  symbol *g = addsym("g", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_PROTOTYPED);
  symbol *op = addsym("40000001+40000001", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0,
                      USE_DEFINED | USE_PROTOTYPED);
  int dims[1] = {4}, idx[1] = {0};
  symbol *v = addvariable("v", 0, KIND_ARRAY, SCOPE_GLOBAL, 0, dims, 1, idx);
  symbol *res = addvariable("f", 12, KIND_REFARRAY, SCOPE_GLOBAL, 0, dims, 1, idx);
  res->parent = f;
  addvariable("loose", 12, KIND_REFARRAY, SCOPE_GLOBAL, 0, dims, 1, idx);
  addsym("c", 1, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *p = addsym("p", 1, KIND_CONSTEXPR, SCOPE_GLOBAL, 0,
                     USE_DEFINED | USE_PREDEF);
  symbol *e = addsym("E", 0, KIND_CONSTEXPR, SCOPE_GLOBAL, 0,
                     USE_DEFINED | USE_ENUMROOT);
  e->members = (constvalue *)calloc(1, sizeof(constvalue));
  append_constval(e->members, "m", 0, 0);

  delete_symbols(&glbtab, 0, 1, 0);
  EXPECT_EQ(findglb("nat"), nullptr);
  EXPECT_EQ(findglb("c"), nullptr);
  EXPECT_EQ(findglb("E"), nullptr);
  EXPECT_EQ(findglb("loose"), nullptr);
  EXPECT_EQ(findglb("p"), p);
  EXPECT_EQ(findglb("f"), f);
  EXPECT_EQ(finddepend(f), res);
  EXPECT_EQ(f->usage, USE_PROTOTYPED | USE_READ);
  EXPECT_EQ(f->statelist->next->value, 0);
  EXPECT_EQ(f->statelist->next->next->value, 0);
  EXPECT_EQ(g->usage, USE_PROTOTYPED | USE_MISSING);
  EXPECT_EQ(op->usage, 0);
  EXPECT_EQ(findglb("v"), v);
  EXPECT_EQ(v->usage, 0);
  EXPECT_EQ(listing(glbtab),
            (Names{"40000001+40000001:0", "f:12", "f:0", "g:0", "p:1", "v:0"}));
  // the end of the compilation deletes everything (the owned parts are
  // checked by the leak checker of sanitized builds)
  delete_symbols(&glbtab, 0, 1, 1);
  EXPECT_EQ(glbtab.next, nullptr);
  EXPECT_EQ(findglb("f"), nullptr);
}

TEST_F(SymtabTest, ReferrersAndUsageMarks) {
  symbol *v = addsym("v", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *f1 = addsym("f1", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, 0);
  symbol *f2 = addsym("f2", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, 0);
  symbol *f3 = addsym("f3", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, 0);
  EXPECT_EQ(refer_symbol(v, f1), 1);
  EXPECT_EQ(v->referrercount, 1);
  EXPECT_EQ(refer_symbol(v, f1), 1); // already there
  EXPECT_EQ(v->referrercount, 1);
  EXPECT_EQ(refer_symbol(v, f2), 1); // full list of 1 grows to 2
  EXPECT_EQ(v->referrercount, 2);
  EXPECT_EQ(v->referrers[1], f2);
  EXPECT_EQ(refer_symbol(v, f3), 1);
  EXPECT_EQ(v->referrercount, 4);
  EXPECT_EQ(v->referrers[3], nullptr);
  unrefer_slot(v, 0); // a gap is reused first
  EXPECT_EQ(v->referrers[0], nullptr);
  EXPECT_EQ(refer_symbol(v, f3), 1);
  EXPECT_EQ(v->referrers[0], nullptr);
  EXPECT_EQ(refer_symbol(v, f1), 1);
  EXPECT_EQ(v->referrers[0], f1);
  EXPECT_EQ(v->referrercount, 4);

  // markusage records the function being compiled for global symbols only
  symbol *w = addsym("w", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *loc = addsym("loc", 0, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  markusage(w, USE_READ); // outside functions
  EXPECT_EQ(w->referrers[0], nullptr);
  curfunc = f2;
  markusage(w, USE_CONST); // neither read nor written
  EXPECT_EQ(w->referrers[0], nullptr);
  markusage(w, USE_WRITTEN);
  EXPECT_EQ(w->referrers[0], f2);
  EXPECT_EQ(w->usage, USE_DEFINED | USE_READ | USE_CONST | USE_WRITTEN);
  markusage(loc, USE_READ);
  EXPECT_EQ(loc->referrers[0], nullptr);
  EXPECT_EQ(loc->usage, USE_DEFINED | USE_READ);
}

// A function that calls others and is then declared native goes between
// the passes like every native: the referrer lists of the functions it
// called (and of a variable it used, past the small-list size) must not
// keep its address.
TEST_F(SymtabTest, DeletedFunctionLeavesNoReferrer) {
  symbol *g = addsym("g", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED | USE_READ);
  symbol *v = addsym("v", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *f = addsym("f", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED);
  std::vector<symbol *> others;
  for (int i = 0; i < 20; i++) {
    symbol *h = addsym(("h" + std::to_string(i)).c_str(), 0, KIND_FUNCTION, SCOPE_GLOBAL, 0,
                       USE_DEFINED);
    others.push_back(h);
    refer_symbol(v, h);
  }
  refer_symbol(g, f);
  refer_symbol(v, f);
  f->usage |= USE_NATIVE; // "native f();" after its definition
  delete_symbols(&glbtab, 0, 1, 0);
  ASSERT_EQ(findglb("f"), nullptr);
  for (int i = 0; i < g->referrercount; i++)
    EXPECT_EQ(g->referrers[i], nullptr) << i;
  int kept = 0;
  for (int i = 0; i < v->referrercount; i++)
    kept += v->referrers[i] != nullptr;
  EXPECT_EQ(kept, 20);
  // a new symbol, perhaps at the freed address, is a referrer once only
  symbol *f2 = addsym("f", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED);
  EXPECT_EQ(refer_symbol(v, f2), 1);
  int found = 0;
  for (int i = 0; i < v->referrercount; i++)
    found += v->referrers[i] == f2;
  EXPECT_EQ(found, 1);
}

TEST_F(SymtabTest, Labels) {
  sc_labnum = 0;
  EXPECT_EQ(getlabel(), 0);
  EXPECT_EQ(getlabel(), 1);
  EXPECT_EQ(sc_labnum, 2);
}

// 50,000 globals in scrambled order, each looked up, then the between-pass
// deletion: linear-time walks would make this quadratic.
TEST_F(SymtabTest, FiftyThousandGlobals) {
  const int n = 50000;
  auto start = std::chrono::steady_clock::now();
  char name[32];
  for (int i = 0; i < n; i++) {
    int k = (int)(((long long)i * 7919) % n);
    snprintf(name, sizeof name, "g%05d", k);
    addsym(name, k, k % 2 ? KIND_FUNCTION : KIND_CONSTEXPR, SCOPE_GLOBAL, 0,
           USE_DEFINED);
    snprintf(name, sizeof name, "g%05d", (k * 13) % n);
    findglb(name);
  }
  for (int i = 0; i < n; i++) {
    snprintf(name, sizeof name, "g%05d", i);
    symbol *s = findglb(name);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->addr, i);
  }
  const symbol *prev = nullptr;
  int count = 0;
  for (const symbol *s = glbtab.next; s != nullptr; s = s->next, count++) {
    if (prev != nullptr) ASSERT_LT(strcmp(prev->name, s->name), 0);
    prev = s;
  }
  EXPECT_EQ(count, n);
  delete_symbols(&glbtab, 0, 1, 0); // constants go, functions stay
  count = 0;
  for (const symbol *s = glbtab.next; s != nullptr; s = s->next) count++;
  EXPECT_EQ(count, n / 2);
  EXPECT_EQ(findglb("g00002"), nullptr);
  EXPECT_NE(findglb("g00003"), nullptr);
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  EXPECT_LT(seconds, 5.0);
}

} // namespace
