// The shared lists: constant-value lists, string lists (include paths,
// source files, documentation, automatic documentation, debug records) and
// the sorted string-pair lists (native aliases, text substitutions).
//
// Appending never walks a list: constant-value lists keep their last entry
// in a side index, string lists keep a tail and a vector of their nodes for
// get by position, and the pair lists keep an ordered map (for the sorted
// insertion point) and a hash of the compared key prefix (for lookups).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler.h"

VC_VAR constvalue tagname_tab;
VC_VAR constvalue libname_tab;
VC_VAR constvalue sc_automaton_tab;
VC_VAR constvalue sc_state_tab;

namespace {

// ---- constant-value lists ----

// Last entry of each constant-value list appended to (by head).
std::unordered_map<const constvalue *, constvalue *> const_tails;

// ---- string lists ----

struct StringList {
  stringlist head{};              // head.next is the first node
  stringlist *tail = &head;       // last node (the head when empty)
  std::vector<stringlist *> nodes;// the nodes in order
};

// Include directories.
StringList pathlist;
// Source files named for the compilation.
StringList sourcefiles;
// Pending documentation strings.
StringList docstrings;
// Automatic documentation (token texts).
StringList autolist;
// Debug-information records.
StringList dbgstrings;

stringlist *list_insert(StringList &list, const char *text) {
  stringlist *node = (stringlist *)malloc(sizeof(stringlist));
  char *copy = duplicatestring(text != nullptr ? text : "");
  if (node == nullptr || copy == nullptr) {
    free(node);
    free(copy);
    diag(103);
    return nullptr;
  }
  node->next = nullptr;
  node->text = copy;
  try {
    list.nodes.push_back(node);
  } catch (const std::bad_alloc &) {
    free(node);
    free(copy);
    diag(103);
    return nullptr;
  }
  list.tail->next = node;
  list.tail = node;
  return node;
}

char *list_get(const StringList &list, int index) {
  if (index < 0 || (size_t)index >= list.nodes.size()) return nullptr;
  return list.nodes[(size_t)index]->text;
}

void list_clear(StringList &list) {
  delete_stringtable(&list.head);
  list.tail = &list.head;
  list.nodes.clear();
}

// ---- string-pair lists ----

struct PairList {
  stringpair head{};  // head.next is the first pair, in key order
  // every pair by its full key; equal keys in list order
  std::multimap<std::string, stringpair *> order;
  // pairs by the compared prefix of their key (its length is the key
  // length), in list order
  std::unordered_map<std::string, std::vector<stringpair *>> byprefix;
};

// Native aliases.
PairList aliases;
// Text substitutions of #define.
PairList substs;

void pair_free(stringpair *node) {
  free(node->key);
  free(node->text);
  free(node);
}

stringpair *pair_insert(PairList &list, const char *key, const char *text,
                        int keylength) {
  stringpair *node = (stringpair *)malloc(sizeof(stringpair));
  char *k = duplicatestring(key);
  char *t = duplicatestring(text != nullptr ? text : "");
  if (node == nullptr || k == nullptr || t == nullptr) {
    free(node);
    free(k);
    free(t);
    diag(103);
    return nullptr;
  }
  size_t klen = strlen(k);
  if (keylength < 0) keylength = 0;
  if ((size_t)keylength > klen) keylength = (int)klen;
  node->key = k;
  node->text = t;
  node->keylength = keylength;
  try {
    std::vector<stringpair *> &bucket =
        list.byprefix[std::string(k, (size_t)keylength)];
    size_t at = 0;
    while (at < bucket.size() && strcmp(bucket[at]->key, k) < 0) at++;
    bucket.insert(bucket.begin() + (ptrdiff_t)at, node);
    try {
      // before the first pair whose key compares >= the new key
      auto it = list.order.lower_bound(k);
      auto pos = list.order.emplace_hint(it, std::string(k), node);
      stringpair *prev = pos == list.order.begin() ? &list.head
                                                   : std::prev(pos)->second;
      node->next = prev->next;
      prev->next = node;
    } catch (const std::bad_alloc &) {
      bucket.erase(bucket.begin() + (ptrdiff_t)at);
      throw;
    }
  } catch (const std::bad_alloc &) {
    pair_free(node);
    diag(103);
    return nullptr;
  }
  return node;
}

stringpair *pair_find(PairList &list, const char *name, int length) {
  if (name == nullptr || length <= 0) return nullptr;
  if (strnlen(name, (size_t)length) < (size_t)length) return nullptr;
  auto it = list.byprefix.find(std::string(name, (size_t)length));
  if (it == list.byprefix.end() || it->second.empty()) return nullptr;
  return it->second.front();
}

void pair_remove(PairList &list, stringpair *node) {
  auto range = list.order.equal_range(node->key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != node) continue;
    stringpair *prev =
        it == list.order.begin() ? &list.head : std::prev(it)->second;
    prev->next = node->next;
    list.order.erase(it);
    break;
  }
  auto b = list.byprefix.find(std::string(node->key, (size_t)node->keylength));
  if (b != list.byprefix.end()) {
    std::vector<stringpair *> &bucket = b->second;
    for (size_t i = 0; i < bucket.size(); i++)
      if (bucket[i] == node) {
        bucket.erase(bucket.begin() + (ptrdiff_t)i);
        break;
      }
    if (bucket.empty()) list.byprefix.erase(b);
  }
  pair_free(node);
}

void pair_clear(PairList &list) {
  stringpair *node = list.head.next;
  while (node != nullptr) {
    stringpair *next = node->next;
    pair_free(node);
    node = next;
  }
  list.head.next = nullptr;
  list.order.clear();
  list.byprefix.clear();
}

// Substitution names start with a character from "A" to "z".
bool subst_indexed(const char *name) {
  return name != nullptr && name[0] >= 'A' && name[0] <= 'z';
}

} // namespace

// ---------------------------------------------------------------------------
// Constant-value lists
// ---------------------------------------------------------------------------

VC_API constvalue *append_constval(constvalue *table, const char *name,
                                   cell val, int index) {
  constvalue *entry = (constvalue *)calloc(1, sizeof(constvalue));
  if (entry == nullptr) {
    diag(103);
    return nullptr;
  }
  if (name != nullptr) {
    size_t len = strnlen(name, sNAMEMAX);
    memcpy(entry->name, name, len);
    entry->name[len] = '\0';
  }
  entry->value = val;
  entry->index = (short)index;
  constvalue *last = table;
  if (table->next != nullptr) {
    auto it = const_tails.find(table);
    if (it != const_tails.end()) last = it->second;
  }
  while (last->next != nullptr) last = last->next;
  last->next = entry;
  try {
    const_tails[table] = entry;
  } catch (const std::bad_alloc &) {
    const_tails.erase(table); // the next append walks instead
  }
  return entry;
}

VC_API constvalue *find_constval(constvalue *table, const char *name,
                                 int index) {
  if (table == nullptr || name == nullptr) return nullptr;
  short idx = (short)index;
  for (constvalue *ptr = table->next; ptr != nullptr; ptr = ptr->next)
    if (ptr->index == idx && strcmp(name, ptr->name) == 0) return ptr;
  return nullptr;
}

VC_API constvalue *constval_with_value(constvalue *table, cell val) {
  if (table == nullptr) return nullptr;
  for (constvalue *ptr = table->next; ptr != nullptr; ptr = ptr->next)
    if (ptr->value == val) return ptr;
  return nullptr;
}

VC_API void delete_consttable(constvalue *table) {
  if (table == nullptr) return;
  constvalue *ptr = table->next;
  while (ptr != nullptr) {
    constvalue *next = ptr->next;
    free(ptr);
    ptr = next;
  }
  table->next = nullptr;
  const_tails.erase(table);
}

VC_API symbol *add_constant(const char *name, cell val, int vclass, int tag) {
  symbol *sym = findglb(name);
  if (sym == nullptr) sym = findloc(name);
  if (sym == nullptr) {
    int usage = USE_DEFINED;
    if (sc_status == 0) usage |= USE_PREDEF;
    return addsym(name, val, KIND_CONSTEXPR, vclass, tag, usage);
  }
  if (sym->kind != KIND_CONSTEXPR) {
    diag(21, name);
    return nullptr;
  }
  if (sym->addr != val) diag(201, name);
  return sym;
}

// ---------------------------------------------------------------------------
// String lists
// ---------------------------------------------------------------------------

VC_API char *duplicatestring(const char *sourcestring) {
  if (sourcestring == nullptr) return nullptr;
  size_t len = strlen(sourcestring);
  char *copy = (char *)malloc(len + 1);
  if (copy != nullptr) memcpy(copy, sourcestring, len + 1);
  return copy;
}

VC_API void delete_stringtable(stringlist *root) {
  if (root == nullptr) return;
  stringlist *node = root->next;
  while (node != nullptr) {
    stringlist *next = node->next;
    free(node->text);
    free(node);
    node = next;
  }
  root->next = nullptr;
}

VC_API stringlist *insert_path(const char *path) {
  return list_insert(pathlist, path);
}
VC_API char *get_path(int index) { return list_get(pathlist, index); }
VC_API void delete_pathtable(void) { list_clear(pathlist); }

VC_API stringlist *insert_sourcefile(const char *string) {
  return list_insert(sourcefiles, string);
}
VC_API char *get_sourcefile(int index) { return list_get(sourcefiles, index); }
VC_API void delete_sourcefiletable(void) { list_clear(sourcefiles); }

VC_API stringlist *insert_docstring(const char *string) {
  return list_insert(docstrings, string);
}
VC_API char *get_docstring(int index) { return list_get(docstrings, index); }
VC_API void delete_docstring(int index) {
  if (index < 0 || (size_t)index >= docstrings.nodes.size()) return;
  stringlist *node = docstrings.nodes[(size_t)index];
  stringlist *prev =
      index == 0 ? &docstrings.head : docstrings.nodes[(size_t)index - 1];
  prev->next = node->next;
  if (docstrings.tail == node) docstrings.tail = prev;
  docstrings.nodes.erase(docstrings.nodes.begin() + index);
  free(node->text);
  free(node);
}
VC_API void delete_docstringtable(void) { list_clear(docstrings); }

VC_API stringlist *insert_autolist(const char *string) {
  return list_insert(autolist, string);
}
VC_API char *get_autolist(int index) { return list_get(autolist, index); }
VC_API void delete_autolisttable(void) { list_clear(autolist); }

// ---- debug records ----

static bool dbg_recording(void) {
  return sc_status == 2 && (sc_debug & 2) != 0;
}

// A code offset as the "F" and "L" records print it (low 32 bits).
static unsigned long dbg_offset32(cell offset) {
  return (unsigned long)(uint32_t)offset;
}

VC_API stringlist *insert_dbgfile(const char *filename) {
  if (!dbg_recording()) return nullptr;
  char record[sPATHMAX + 32];
  snprintf(record, sizeof record, "F:%08lx %s", dbg_offset32(code_idx),
           filename != nullptr ? filename : "");
  return list_insert(dbgstrings, record);
}

VC_API stringlist *insert_dbgline(int linenr) {
  if (!dbg_recording()) return nullptr;
  char record[64];
  if (linenr > 0) linenr--;
  snprintf(record, sizeof record, "L:%08lx %04x", dbg_offset32(code_idx),
           (unsigned)linenr);
  return list_insert(dbgstrings, record);
}

VC_API stringlist *insert_dbgsymbol(symbol *sym) {
  if (!dbg_recording() || sym == nullptr) return nullptr;
  char display[sDISPLAYMAX + 1];
  display[0] = '\0';
  funcdisplayname(display, sym->name);
  display[sDISPLAYMAX] = '\0';
  cell start, end;
  if (sym->kind == KIND_FUNCTION) {
    start = sym->addr;
    end = sym->codepos;
  } else {
    start = sym->codepos;
    end = code_idx;
  }
  std::string record;
  char buf[sDISPLAYMAX + 128];
#if CELL_BITS == 64
  snprintf(buf, sizeof buf, "S:%08llx %x:%s %08llx %08llx %x %x",
           (unsigned long long)sym->addr, (unsigned)sym->tag, display,
           (unsigned long long)start, (unsigned long long)end,
           (unsigned)sym->kind, (unsigned)sym->scope);
#else
  snprintf(buf, sizeof buf, "S:%08lx %x:%s %08lx %08lx %x %x",
           (unsigned long)(ucell)sym->addr, (unsigned)sym->tag, display,
           (unsigned long)(ucell)start, (unsigned long)(ucell)end,
           (unsigned)sym->kind, (unsigned)sym->scope);
#endif
  record = buf;
  if (sym->kind == KIND_ARRAY || sym->kind == KIND_REFARRAY) {
    record += " [ ";
    int guard = 0; // dimensions are at most a few; never loop on bad links
    for (const symbol *dim = sym; dim != nullptr && guard < 64;
         dim = finddepend(dim), guard++) {
      snprintf(buf, sizeof buf, "%x:%llx ", (unsigned)dim->indextag,
               (unsigned long long)(ucell)dim->length);
      record += buf;
    }
    record += "]";
  }
  return list_insert(dbgstrings, record.c_str());
}

VC_API char *get_dbgstring(int index) { return list_get(dbgstrings, index); }
VC_API void delete_dbgstringtable(void) { list_clear(dbgstrings); }

// ---------------------------------------------------------------------------
// String-pair lists
// ---------------------------------------------------------------------------

VC_API stringpair *insert_alias(const char *name, const char *alias) {
  if (name == nullptr || alias == nullptr) return nullptr;
  return pair_insert(aliases, name, alias, (int)strlen(name));
}

VC_API int lookup_alias(char *target, const char *name) {
  if (target == nullptr || name == nullptr) return 0;
  stringpair *node = pair_find(aliases, name, (int)strlen(name));
  if (node == nullptr) return 0;
  size_t len = strnlen(node->text, sNAMEMAX);
  memcpy(target, node->text, len);
  target[len] = '\0';
  return 1;
}

VC_API void delete_aliastable(void) { pair_clear(aliases); }

VC_API stringpair *insert_subst(const char *pattern, const char *substitution,
                                int prefixlen) {
  if (pattern == nullptr) return nullptr;
  return pair_insert(substs, pattern, substitution, prefixlen);
}

VC_API stringpair *find_subst(const char *name, int length) {
  if (!subst_indexed(name)) return nullptr;
  return pair_find(substs, name, length);
}

VC_API int delete_subst(const char *name, int length) {
  stringpair *node = find_subst(name, length);
  if (node == nullptr) return 0;
  pair_remove(substs, node);
  return 1;
}

VC_API void delete_substtable(void) { pair_clear(substs); }

VC_API void lists_reset(void) {
  delete_consttable(&tagname_tab);
  delete_consttable(&libname_tab);
  delete_consttable(&sc_automaton_tab);
  delete_consttable(&sc_state_tab);
  const_tails.clear();
  list_clear(pathlist);
  list_clear(sourcefiles);
  list_clear(docstrings);
  list_clear(autolist);
  list_clear(dbgstrings);
  pair_clear(aliases);
  pair_clear(substs);
}
