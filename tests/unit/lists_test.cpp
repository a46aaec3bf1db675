// The shared lists: constant-value lists, string lists, constants,
// string-pair lists with the substitution index, and debug records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "compiler.h"

namespace {

// Diagnostic numbers shown since the last clear.
std::vector<int> shown;
void capture(const char *text) {
  static const std::regex number("(error|warning) ([0-9]{3}):");
  std::cmatch m;
  // Text without such a number is ignored. The digits are read as decimal, so "error 021:" is kept
  // as 21.
  if (std::regex_search(text, m, number)) shown.push_back(std::stoi(m[2]));
}

// The lists, the symbol table and the settings are globals shared by the tests, so SetUp() and
// TearDown() both reset them; what one test leaves behind would otherwise show up in the next.
class ListsTest : public ::testing::Test {
protected:
  void SetUp() override {
    symbols_reset();
    lists_reset();
    reset_diagnostics();
    errorset(ERRSET_RESET);
    shown.clear();
    vc_outputhook = capture;
    sc_status = 1;
    sc_debug = 3;
    code_idx = 0;
    curfunc = nullptr;
  }
  void TearDown() override {
    vc_outputhook = nullptr;
    symbols_reset();
    lists_reset();
    sc_status = 0;
  }
};

std::vector<std::string> names(const constvalue &head) {
  std::vector<std::string> out;
  // The head is only an anchor without an entry of its own, so the walk starts at next.
  for (const constvalue *c = head.next; c != nullptr; c = c->next)
    out.push_back(c->name);
  return out;
}

using Strings = std::vector<std::string>;

TEST_F(ListsTest, ConstantValueLists) {
  constvalue head{};
  append_constval(&head, "a", 10, 3);
  append_constval(&head, nullptr, 20, 1);
  append_constval(&head, "b", 10, -1);
  EXPECT_EQ(names(head), (Strings{"a", "", "b"}));
  // indexes compare as 16-bit values
  ASSERT_NE(find_constval(&head, "a", 65536 + 3), nullptr);
  // 65539 and 3 have the same low 16 bits; in the same way 0xffff finds the index -1 below.
  EXPECT_EQ(find_constval(&head, "a", 65536 + 3)->value, 10);
  EXPECT_EQ(find_constval(&head, "a", 4), nullptr);
  EXPECT_EQ(find_constval(&head, "b", 0xffff)->value, 10);
  EXPECT_EQ(find_constval(&head, "", 1)->value, 20);
  // "a" and "b" both hold 10; the one nearer the head is returned.
  EXPECT_STREQ(constval_with_value(&head, 10)->name, "a");
  EXPECT_EQ(constval_with_value(&head, 99), nullptr);
  delete_consttable(&head);
  EXPECT_EQ(head.next, nullptr);
  append_constval(&head, "c", 1, 0); // a cleared list starts again
  EXPECT_EQ(names(head), (Strings{"c"}));
  delete_consttable(&head);

  // long lists append in constant time and keep their order
  const int n = 200000;
  auto start = std::chrono::steady_clock::now();
  // Walking to the tail for each append would take about n * n / 2, or 20 billion, steps and miss
  // the time limit below.
  for (int i = 0; i < n; i++) append_constval(&head, "x", i, 0);
  int i = 0;
  for (const constvalue *c = head.next; c != nullptr; c = c->next, i++)
    ASSERT_EQ(c->value, i);
  EXPECT_EQ(i, n);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                          start)
                .count(),
            5.0);
  delete_consttable(&head);
}

TEST_F(ListsTest, StringLists) {
  insert_path("/a/");
  insert_path("/b/");
  EXPECT_STREQ(get_path(0), "/a/");
  EXPECT_STREQ(get_path(1), "/b/");
  EXPECT_EQ(get_path(2), nullptr);
  EXPECT_EQ(get_path(-1), nullptr);
  delete_pathtable();
  EXPECT_EQ(get_path(0), nullptr);
  insert_path("/c/");
  EXPECT_STREQ(get_path(0), "/c/");

  insert_docstring("one");
  insert_docstring("two");
  insert_docstring("three");
  delete_docstring(3); // beyond the end: nothing happens
  EXPECT_STREQ(get_docstring(2), "three");
  // Later strings move up: "three" goes from index 2 to 1.
  delete_docstring(1);
  EXPECT_STREQ(get_docstring(0), "one");
  EXPECT_STREQ(get_docstring(1), "three");
  EXPECT_EQ(get_docstring(2), nullptr);
  delete_docstring(1); // the last one: appending goes on after the new tail
  insert_docstring("four");
  EXPECT_STREQ(get_docstring(1), "four");
  delete_docstringtable();
  EXPECT_EQ(get_docstring(0), nullptr);

  insert_sourcefile("main.vsk");
  EXPECT_STREQ(get_sourcefile(0), "main.vsk");
  insert_autolist("(");
  insert_autolist("a");
  EXPECT_STREQ(get_autolist(1), "a");

  stringlist root{};
  char *copy = duplicatestring("dup");
  EXPECT_STREQ(copy, "dup");
  free(copy);
  delete_stringtable(&root); // an empty list is fine
  EXPECT_EQ(root.next, nullptr);
}

TEST_F(ListsTest, AddConstant) {
  sc_status = 0; // before any pass: predefined
  symbol *pre = add_constant("pre", 5, SCOPE_GLOBAL, 0);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->usage, USE_DEFINED | USE_PREDEF);
  EXPECT_EQ(pre->kind, KIND_CONSTEXPR);
  sc_status = 2;
  symbol *k = add_constant("k", 7, SCOPE_GLOBAL, 3);
  EXPECT_EQ(k->usage, USE_DEFINED);
  EXPECT_EQ(k->tag, 3);
  // The same name and value again gives back the existing symbol without a diagnostic, though the
  // tag differs (0 against 3).
  EXPECT_EQ(add_constant("k", 7, SCOPE_GLOBAL, 0), k);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(add_constant("k", 8, SCOPE_GLOBAL, 0), k); // first value stays
  EXPECT_EQ(k->addr, 7);
  EXPECT_EQ(shown, (std::vector<int>{201}));
  // A variable already has the name, so no constant can be made: the result is null and error 21
  // is shown.
  addsym("var", 0, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  shown.clear();
  errorset(ERRSET_RESET);
  EXPECT_EQ(add_constant("var", 1, SCOPE_LOCAL, 0), nullptr);
  EXPECT_EQ(shown, (std::vector<int>{21}));
}

TEST_F(ListsTest, SubstitutionsAndAliases) {
  // The last argument is the length of the name in front of the parameters: 2 for "ab(%1)". The
  // keys come in out of order, as the list has to sort them.
  insert_subst("abc", "three", 3);
  insert_subst("ab(%1)", "two", 2);
  insert_subst("zz", "last", 2);
  insert_subst("ab(%1,%2)", "two too", 2); // sorts after ab(%1)
  ASSERT_NE(find_subst("abc", 3), nullptr);
  EXPECT_STREQ(find_subst("abc", 3)->text, "three");
  EXPECT_STREQ(find_subst("ab", 2)->text, "two");
  EXPECT_STREQ(find_subst("abxyz", 2)->text, "two"); // only the length counts
  // The length must match exactly: neither a shorter nor a longer name finds an entry.
  EXPECT_EQ(find_subst("a", 1), nullptr);
  EXPECT_EQ(find_subst("abcd", 4), nullptr);
  // outside "A" to "z": never found
  insert_subst("~x", "no", 2);
  EXPECT_EQ(find_subst("~x", 2), nullptr);
  // the list runs in key order (a name outside "A" to "z" is linked but
  // has no index entry)
  std::vector<std::string> keys;
  // "ab(%1)" has the smallest key, so a walk from it covers the whole list. '(' sorts before 'c',
  // and ')' (0x29) before ',' (0x2C).
  stringpair *first = find_subst("ab", 2);
  for (stringpair *p = first; p != nullptr; p = p->next) keys.push_back(p->key);
  EXPECT_EQ(keys, (Strings{"ab(%1)", "ab(%1,%2)", "abc", "zz", "~x"}));

  // Two entries share the name "ab". Each call removes the first, so the second becomes visible;
  // the third call finds nothing and returns 0.
  EXPECT_EQ(delete_subst("ab", 2), 1);
  EXPECT_STREQ(find_subst("ab", 2)->text, "two too");
  EXPECT_EQ(delete_subst("ab", 2), 1);
  EXPECT_EQ(find_subst("ab", 2), nullptr);
  EXPECT_EQ(delete_subst("ab", 2), 0);
  EXPECT_STREQ(find_subst("abc", 3)->text, "three");
  delete_substtable();
  EXPECT_EQ(find_subst("abc", 3), nullptr);

  insert_alias("print", "host_print");
  char target[sNAMEMAX + 1];
  EXPECT_EQ(lookup_alias(target, "print"), 1);
  EXPECT_STREQ(target, "host_print");
  // Aliases match on the whole name, so a cut or a longer one fails.
  EXPECT_EQ(lookup_alias(target, "prin"), 0);
  EXPECT_EQ(lookup_alias(target, "printx"), 0);
  insert_alias("long", std::string(60, 'q').c_str());
  EXPECT_EQ(lookup_alias(target, "long"), 1);
  EXPECT_EQ(strlen(target), (size_t)sNAMEMAX); // bounded copy
  delete_aliastable();
  EXPECT_EQ(lookup_alias(target, "print"), 0);
}

// 20,000 definitions starting with the same letter, looked up and removed.
TEST_F(ListsTest, TwentyThousandDefines) {
  const int n = 20000;
  auto start = std::chrono::steady_clock::now();
  char name[32];
  for (int i = 0; i < n; i++) {
    // 7919 shares no factor with 20000, so the products modulo n hit each number from 0 to 19999
    // once, in scattered order: i = 3 gives 23757 and so D03757.
    snprintf(name, sizeof name, "D%05d", (int)(((long long)i * 7919) % n));
    insert_subst(name, name, (int)strlen(name));
  }
  for (int i = 0; i < n; i++) {
    snprintf(name, sizeof name, "D%05d", i);
    stringpair *p = find_subst(name, (int)strlen(name));
    ASSERT_NE(p, nullptr);
    ASSERT_STREQ(p->text, name);
    if (i > 0) {
      // next is null for D19999 alone, as expected of the last key in a sorted list.
      ASSERT_NE(p->next == nullptr, i < n - 1);
    }
  }
  for (int i = 0; i < n; i += 2) {
    snprintf(name, sizeof name, "D%05d", i);
    ASSERT_EQ(delete_subst(name, (int)strlen(name)), 1);
  }
  EXPECT_EQ(find_subst("D00002", 6), nullptr);
  ASSERT_NE(find_subst("D00001", 6), nullptr);
  // D00002 is gone, and its neighbours are linked to each other.
  EXPECT_STREQ(find_subst("D00001", 6)->next->key, "D00003");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                          start)
                .count(),
            5.0);
}

TEST_F(ListsTest, DebugRecords) {
  sc_status = 1; // only the writing pass records
  EXPECT_EQ(insert_dbgline(5), nullptr);
  sc_status = 2;
  sc_debug = 1; // no symbolic information
  EXPECT_EQ(insert_dbgline(5), nullptr);
  sc_debug = 3;
  code_idx = 0x1c;
  insert_dbgfile("main.vsk");
  insert_dbgline(0);
  // Lines are stored one lower: 10 becomes 9, while 0 stays 0 and does not wrap.
  insert_dbgline(10);
  // These end up in the record as pairs of index tag and length: [ 0:3 5:4 ].
  int dims[2] = {3, 4}, idx[2] = {0, 5};
  symbol *arr = addvariable("arr", 8, KIND_ARRAY, SCOPE_GLOBAL, 2, dims, 2, idx);
  arr->codepos = 4;
  insert_dbgsymbol(arr);
  symbol *f = addsym("f", 0x10, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED);
  // For a function the address is the start of its range and codepos the end (0x10 to 0x40). For
  // the array and the local variable codepos is the start and code_idx the end (0x14 to 0x1c for
  // loc).
  f->codepos = 0x40;
  insert_dbgsymbol(f);
  symbol *loc = addsym("loc", -CELLSIZE, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  loc->codepos = 0x14;
  insert_dbgsymbol(loc);
  EXPECT_STREQ(get_dbgstring(0), "F:0000001c main.vsk");
  EXPECT_STREQ(get_dbgstring(1), "L:0000001c 0000");
  EXPECT_STREQ(get_dbgstring(2), "L:0000001c 0009");
#if CELL_BITS == 64
  EXPECT_STREQ(get_dbgstring(3), "S:00000008 2:arr 00000004 0000001c 3 0 [ 0:3 5:4 ]");
  EXPECT_STREQ(get_dbgstring(4), "S:00000010 0:f 00000010 00000040 9 0");
  EXPECT_STREQ(get_dbgstring(5), "S:fffffffffffffff8 0:loc 00000014 0000001c 1 1");
#else
  EXPECT_STREQ(get_dbgstring(3), "S:00000008 2:arr 00000004 0000001c 3 0 [ 0:3 5:4 ]");
  EXPECT_STREQ(get_dbgstring(4), "S:00000010 0:f 00000010 00000040 9 0");
  EXPECT_STREQ(get_dbgstring(5), "S:fffffffc 0:loc 00000014 0000001c 1 1");
#endif
  EXPECT_EQ(get_dbgstring(6), nullptr);
  // The kinds and the line numbers as the texts hold them, in any order.
  const char kinds[] = "FLLSSS";
  // Index 6 lies past the last record; it compares with the terminator of kinds, so 0 is expected.
  for (int i : {5, 0, 3, 1, 2, 4, 6})
    EXPECT_EQ(get_dbgkind(i), kinds[i]) << i;
  uint32_t offset = 0, line = 0;
  // Records of another kind give 0: index 0 is a file and index 3 a symbol.
  EXPECT_EQ(get_dbgline(0, &offset, &line), 0);
  EXPECT_EQ(get_dbgline(3, &offset, &line), 0);
  ASSERT_EQ(get_dbgline(2, &offset, &line), 1);
  EXPECT_EQ(offset, 0x1cu);
  EXPECT_EQ(line, 9u);
  ASSERT_EQ(get_dbgline(1, &offset, &line), 1);
  EXPECT_EQ(line, 0u);
  dbgsymbolinfo info;
  EXPECT_EQ(get_dbgsymbol(2, &info), 0);
  ASSERT_EQ(get_dbgsymbol(3, &info), 1); // "S:00000008 2:arr 00000004 0000001c 3 0 [ 0:3 5:4 ]"
  // The name comes with a length and is not read as a terminated string.
  EXPECT_EQ(std::string(info.name, info.namelength), "arr");
  EXPECT_EQ(info.addr, 8u);
  EXPECT_EQ(info.tag, 2u);
  EXPECT_EQ(info.start, 4u);
  EXPECT_EQ(info.end, 0x1cu);
  EXPECT_EQ(info.kind, 3u);
  EXPECT_EQ(info.scope, 0u);
  ASSERT_EQ(info.dims, 2);
  EXPECT_EQ(info.idxtag[0], 0u);
  EXPECT_EQ(info.length[0], 3u);
  EXPECT_EQ(info.idxtag[1], 5u);
  EXPECT_EQ(info.length[1], 4u);
  ASSERT_EQ(get_dbgsymbol(5, &info), 1);
  EXPECT_EQ(info.addr, (ucell)-CELLSIZE);
  EXPECT_EQ(info.dims, 0);
  delete_dbgstringtable();
  EXPECT_EQ(get_dbgstring(0), nullptr);
  EXPECT_EQ(get_dbgkind(0), 0);
}

} // namespace
