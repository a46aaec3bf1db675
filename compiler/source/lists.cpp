// The shared lists: constant-value lists, string lists (include paths,
// source files, documentation, automatic documentation, debug records) and
// the sorted string-pair lists (native aliases, text substitutions).
//
// Appending never walks a list: constant-value lists keep their last entry
// in a side index, string lists keep a tail and a vector of their nodes for
// get by position, and the pair lists keep an ordered map (for the sorted
// insertion point) and a hash of the compared key prefix (for lookups).
// The debug records, one or more per statement of the program, are packed
// into large blocks instead of a node and a heap copy each; an insert hands
// back one node that describes the record just added.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler.h"

VC_VAR constvalue tagname_tab;
VC_VAR constvalue libname_tab;
VC_VAR constvalue sc_automaton_tab;
VC_VAR constvalue sc_state_tab;
VC_VAR uint32_t subst_lengths[256];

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

// ---- debug records ----

// Bytes of one block of debug records.
constexpr size_t RECORD_BLOCK = 64 * 1024;

// Room for the text of the longest record: a file record with its path, or
// a symbol's display name, its fixed fields and at most RECORD_DIMS
// dimensions.
constexpr int RECORD_DIMS = DBG_DIMS_MAX;
constexpr size_t RECORD_TEXTMAX = std::max<size_t>(sPATHMAX + 32, sDISPLAYMAX + 128 + RECORD_DIMS * 28);

// A block of debug records: encoded records one after another.
struct RecordBlock {
  std::unique_ptr<unsigned char[]> data;
  size_t used = 0;
};

// The debug records, packed into blocks so that a record costs a few bytes
// and no allocation of its own (a large program has one per statement).
// A record is kept as its numbers, not as its text: its length, a kind
// byte and the fields (see record_text), the code offsets, addresses and
// line numbers at their full width, the other numbers in seven-bit groups;
// the text is made when the record is fetched (and when it is added, for
// the node handed back). Getting a record by position walks from the record fetched
// last: the assembler reads them in order.
struct RecordList {
  std::vector<RecordBlock> blocks;
  int count = 0;
  int at = -1;         // position of the record fetched last, -1 for none
  size_t atblock = 0;  // its block
  size_t atoffset = 0; // and its offset in the block
  stringlist node{};   // handed back by an insert: the record just added
  char text[RECORD_TEXTMAX]; // the text of the record made last
};

// Debug-information records.
RecordList dbgrecords;

// Kinds of record: a text kept as it stands ("F" records), a line record,
// a symbol record.
constexpr unsigned char REC_TEXT = 'T', REC_LINE = 'L', REC_SYMBOL = 'S';

// Appends v in seven-bit groups, the lowest first; returns the end.
unsigned char *putnum(unsigned char *p, unsigned long long v) {
  while (v >= 0x80) {
    *p++ = (unsigned char)(v | 0x80);
    v >>= 7;
  }
  *p++ = (unsigned char)v;
  return p;
}

// Reads a number written by putnum; returns the position after it.
inline __attribute__((always_inline)) const unsigned char *
getnum(const unsigned char *p, unsigned long long *v) {
  if (*p < 0x80) { // most fields are small
    *v = *p;
    return p + 1;
  }
  unsigned long long r = 0;
  int shift = 0;
  while ((*p & 0x80) != 0 && shift < 63) {
    r |= (unsigned long long)(*p++ & 0x7f) << shift;
    shift += 7;
  }
  r |= (unsigned long long)*p++ << shift;
  *v = r;
  return p;
}

// Appends a fixed-width field (a code offset, an address, a line number):
// read back with one load, where the number of bytes of a varying-width
// number would have to be found first.
template <typename T>
inline __attribute__((always_inline)) unsigned char *putfixed(unsigned char *p, T v) {
  memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
template <typename T>
inline __attribute__((always_inline)) const unsigned char *getfixed(const unsigned char *p,
                                                                    T *v) {
  memcpy(v, p, sizeof *v);
  return p + sizeof *v;
}

// The eight lower-case hexadecimal digits of v, the first digit first.
// Each of the eight bytes of a word receives one digit of v, which then
// becomes its character all at once.
inline __attribute__((always_inline)) void hex8(char *out, uint32_t v) {
  uint64_t x = v;
  x = ((x & 0xffff0000ull) << 16) | (x & 0xffffull);
  x = ((x & 0x0000ff000000ff00ull) << 8) | (x & 0x000000ff000000ffull);
  x = ((x & 0x00f000f000f000f0ull) << 4) | (x & 0x000f000f000f000full);
  // bytes of 10 and above get 'a' - 10 - '0' more than the others
  const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  // the most significant digit is in the highest byte: it goes first
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  memcpy(out, &x, 8);
}

// Writes `v` in lower-case hexadecimal, at least `digits` digits (zeros in
// front, digits at most 16), as printf's "%0*llx" does; returns the end.
char *puthex(char *p, unsigned long long v, int digits) {
  int n = (64 - __builtin_clzll(v | 1) + 3) / 4;
  if (n < digits)
    n = digits;
  if (n == 1) { // the common small fields (v is below 16)
    *p = "0123456789abcdef"[v];
    return p + 1;
  }
  if (n == 8) { // the code offsets
    hex8(p, (uint32_t)v);
    return p + 8;
  }
  char low[8];
  hex8(low, (uint32_t)v);
  if (n == 4) { // the line numbers
    memcpy(p, low + 4, 4);
  } else if (n < 8) {
    memcpy(p, low + (8 - n), (size_t)n);
  } else {
    char high[8];
    hex8(high, (uint32_t)(v >> 32));
    memcpy(p, high + (16 - n), (size_t)n - 8);
    memcpy(p + n - 8, low, 8);
  }
  return p + n;
}

// puthex for the fields of at least eight digits (code offsets, addresses).
inline __attribute__((always_inline)) char *puthex8(char *p, unsigned long long v) {
  if ((v >> 32) == 0) {
    hex8(p, (uint32_t)v);
    return p + 8;
  }
  return puthex(p, v, 8);
}

// puthex for the line numbers (at least four digits).
inline __attribute__((always_inline)) char *puthex4(char *p, unsigned long long v) {
  if (v < 0x10000) {
    char eight[8];
    hex8(eight, (uint32_t)v);
    memcpy(p, eight + 4, 4);
    return p + 4;
  }
  return puthex(p, v, 4);
}

// puthex for the fields without zeros in front (tags, kinds, sizes).
inline __attribute__((always_inline)) char *puthex1(char *p, unsigned long long v) {
  if (v < 16) {
    *p = "0123456789abcdef"[v];
    return p + 1;
  }
  return puthex(p, v, 1);
}

// Makes the text of the encoded record at rec (its kind byte) whose
// fields end at recend, into list.text; returns list.text.
char *record_text(RecordList &list, const unsigned char *rec,
                  const unsigned char *recend) {
  char *p = list.text;
  const unsigned char kind = *rec++;
  unsigned long long v;
  if (kind == REC_TEXT) {
    // "F:%08lx %s", bounded when it was added
    size_t n = (size_t)(recend - rec);
    memcpy(p, rec, n);
    p += n;
  } else if (kind == REC_LINE) {
    // "L:%08lx %04x"
    uint32_t offset, line;
    *p++ = 'L';
    *p++ = ':';
    rec = getfixed(rec, &offset);
    p = puthex8(p, offset);
    *p++ = ' ';
    getfixed(rec, &line);
    p = puthex4(p, line);
  } else {
    // "S:%08lx %x:%s %08lx %08lx %x %x" with the address and code offsets
    // as cells, then for arrays " [ " and "%x:%llx " per dimension and "]"
    unsigned long long dims, namelen;
    ucell field;
    *p++ = 'S';
    *p++ = ':';
    rec = getfixed(rec, &field);
    p = puthex8(p, field);
    *p++ = ' ';
    rec = getnum(rec, &v);
    p = puthex1(p, v);
    *p++ = ':';
    rec = getnum(rec, &namelen);
    memcpy(p, rec, (size_t)namelen);
    p += namelen;
    rec += namelen;
    for (int i = 0; i < 2; i++) { // start, end
      *p++ = ' ';
      rec = getfixed(rec, &field);
      p = puthex8(p, field);
    }
    for (int i = 0; i < 2; i++) { // kind, scope
      *p++ = ' ';
      rec = getnum(rec, &v);
      p = puthex1(p, v);
    }
    rec = getnum(rec, &dims); // dimensions + 1, or 0 for no array
    if (dims > 0) {
      memcpy(p, " [ ", 3);
      p += 3;
      for (unsigned long long d = 1; d < dims; d++) {
        rec = getnum(rec, &v);
        p = puthex1(p, v);
        *p++ = ':';
        rec = getnum(rec, &v);
        p = puthex1(p, v);
        *p++ = ' ';
      }
      *p++ = ']';
    }
  }
  *p = '\0';
  return list.text;
}

// Adds the encoded record rec[0..length) (its kind byte and fields).
stringlist *record_insert(RecordList &list, const unsigned char *rec, size_t length) {
  if (list.count == INT32_MAX) {
    diag(103);
    return nullptr;
  }
  unsigned char head[10];
  const size_t headlen = (size_t)(putnum(head, length) - head);
  const size_t size = headlen + length;
  try {
    if (list.blocks.empty() || RECORD_BLOCK - list.blocks.back().used < size) {
      RecordBlock block;
      block.data.reset(new unsigned char[size > RECORD_BLOCK ? size : RECORD_BLOCK]);
      list.blocks.push_back(std::move(block));
    }
  } catch (const std::bad_alloc &) {
    diag(103);
    return nullptr;
  }
  RecordBlock &block = list.blocks.back();
  unsigned char *copy = block.data.get() + block.used;
  memcpy(copy, head, headlen);
  memcpy(copy + headlen, rec, length);
  block.used += size;
  list.count++;
  list.node.next = nullptr;
  list.node.text = record_text(list, rec, rec + length);
  return &list.node;
}

// The encoded record number `index` (its kind byte), with in *length the
// length of its kind byte and fields; null when there is none.
const unsigned char *record_at(RecordList &list, int index, size_t *length) {
  if (index < 0 || index >= list.count) return nullptr;
  if (list.at < 0 || index < list.at) {
    list.at = 0;
    list.atblock = 0;
    list.atoffset = 0;
  }
  unsigned long long n;
  while (list.at < index) {
    const RecordBlock &block = list.blocks[list.atblock];
    const unsigned char *rec = block.data.get() + list.atoffset;
    list.atoffset = (size_t)(getnum(rec, &n) - block.data.get()) + n;
    if (list.atoffset >= block.used) {
      list.atblock++;
      list.atoffset = 0;
    }
    list.at++;
  }
  const unsigned char *rec = list.blocks[list.atblock].data.get() + list.atoffset;
  rec = getnum(rec, &n);
  *length = (size_t)n;
  return rec;
}

char *record_get(RecordList &list, int index) {
  size_t length;
  const unsigned char *rec = record_at(list, index, &length);
  if (rec == nullptr) return nullptr;
  return record_text(list, rec, rec + length);
}

void record_clear(RecordList &list) {
  list.blocks.clear();
  list.blocks.shrink_to_fit();
  list.count = 0;
  list.at = -1;
  list.atblock = list.atoffset = 0;
  list.node = stringlist{};
  list.text[0] = '\0';
}

// ---- string-pair lists ----

// Hashing and comparing of the prefix index: a key is looked up by a view,
// without a string made for it.
struct PrefixHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct PrefixEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct PairList {
  stringpair head{};  // head.next is the first pair, in key order
  // every pair by its full key; equal keys in list order
  std::multimap<std::string, stringpair *> order;
  // pairs by the compared prefix of their key (its length is the key
  // length), in list order
  std::unordered_map<std::string, std::vector<stringpair *>, PrefixHash, PrefixEqual> byprefix;
  // prefixes in byprefix by first character and length (modulo 32): most
  // names looked up are no key, and this tells so without hashing them
  uint32_t present[256][32] = {};
  // when set, bit (length modulo 32) of lengths[first character] tells
  // whether present counts any prefix there (for callers outside this unit)
  uint32_t *lengths = nullptr;

  explicit PairList(uint32_t *lengthbits = nullptr) : lengths(lengthbits) {}
};

uint32_t &prefix_count(PairList &list, const char *prefix, int length) {
  return list.present[(unsigned char)prefix[0]][length & 31];
}

// Counts one more prefix in the index (its first in the bucket).
void prefix_add(PairList &list, const char *prefix, int length) {
  if (prefix_count(list, prefix, length)++ == 0 && list.lengths != nullptr)
    list.lengths[(unsigned char)prefix[0]] |= (uint32_t)1 << (length & 31);
}

// Counts one prefix less (its bucket became empty).
void prefix_drop(PairList &list, const char *prefix, int length) {
  if (--prefix_count(list, prefix, length) == 0 && list.lengths != nullptr)
    list.lengths[(unsigned char)prefix[0]] &= ~((uint32_t)1 << (length & 31));
}

// Native aliases.
PairList aliases;
// Text substitutions of #define (their name lengths also in subst_lengths).
PairList substs(subst_lengths);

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
    if (bucket.empty()) prefix_add(list, k, keylength);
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
      if (bucket.empty()) {
        list.byprefix.erase(list.byprefix.find(std::string_view(k, (size_t)keylength)));
        prefix_drop(list, k, keylength);
      }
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
  if (prefix_count(list, name, length) == 0) return nullptr;
  if (strnlen(name, (size_t)length) < (size_t)length) return nullptr;
  auto it = list.byprefix.find(std::string_view(name, (size_t)length));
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
  auto b = list.byprefix.find(std::string_view(node->key, (size_t)node->keylength));
  if (b != list.byprefix.end()) {
    std::vector<stringpair *> &bucket = b->second;
    for (size_t i = 0; i < bucket.size(); i++)
      if (bucket[i] == node) {
        bucket.erase(bucket.begin() + (ptrdiff_t)i);
        break;
      }
    if (bucket.empty()) {
      list.byprefix.erase(b);
      prefix_drop(list, node->key, node->keylength);
    }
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
  memset(list.present, 0, sizeof list.present);
  if (list.lengths != nullptr) memset(list.lengths, 0, 256 * sizeof *list.lengths);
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
  state_forgetlist(table);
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
  unsigned char record[sPATHMAX + 32];
  record[0] = REC_TEXT;
  char *text = (char *)record + 1;
  const size_t room = sizeof record - 1;
  int n = snprintf(text, room, "F:%08lx %s", dbg_offset32(code_idx),
                   filename != nullptr ? filename : "");
  if (n < 0) n = 0;
  if ((size_t)n >= room) n = (int)room - 1;
  return record_insert(dbgrecords, record, (size_t)n + 1);
}

VC_API stringlist *insert_dbgline(int linenr) {
  if (!dbg_recording()) return nullptr;
  if (linenr > 0) linenr--;
  unsigned char record[24];
  unsigned char *p = record;
  *p++ = REC_LINE;
  p = putfixed(p, (uint32_t)dbg_offset32(code_idx));
  p = putfixed(p, (uint32_t)linenr);
  return record_insert(dbgrecords, record, (size_t)(p - record));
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
  // The fields in the order of the text (see record_text); the dimensions
  // are at most a few: never loop on bad links.
  unsigned char record[sDISPLAYMAX + 96 + RECORD_DIMS * 20];
  unsigned char *p = record;
  *p++ = REC_SYMBOL;
  p = putfixed(p, (ucell)sym->addr);
  p = putnum(p, (unsigned)sym->tag);
  size_t dlen = strlen(display);
  p = putnum(p, dlen);
  memcpy(p, display, dlen);
  p += dlen;
  p = putfixed(p, (ucell)start);
  p = putfixed(p, (ucell)end);
  p = putnum(p, (unsigned)sym->kind);
  p = putnum(p, (unsigned)sym->scope);
  if (sym->kind == KIND_ARRAY || sym->kind == KIND_REFARRAY) {
    unsigned char *count = p++; // dimensions + 1 (at most RECORD_DIMS + 1)
    int dims = 0;
    for (const symbol *dim = sym; dim != nullptr && dims < RECORD_DIMS;
         dim = finddepend(dim), dims++) {
      p = putnum(p, (unsigned)dim->indextag);
      p = putnum(p, (unsigned long long)(ucell)dim->length);
    }
    *count = (unsigned char)(dims + 1);
  } else {
    *p++ = 0;
  }
  return record_insert(dbgrecords, record, (size_t)(p - record));
}

VC_API char *get_dbgstring(int index) { return record_get(dbgrecords, index); }

VC_API int get_dbgkind(int index) {
  size_t length;
  const unsigned char *rec = record_at(dbgrecords, index, &length);
  if (rec == nullptr) return 0;
  if (rec[0] == REC_TEXT) return length > 1 && rec[1] != 0 ? rec[1] : 1; // the text's first character
  return rec[0] == REC_LINE ? 'L' : 'S';
}

VC_API int get_dbgsymbol(int index, dbgsymbolinfo *info) {
  size_t length;
  const unsigned char *rec = record_at(dbgrecords, index, &length);
  if (rec == nullptr || rec[0] != REC_SYMBOL) return 0;
  // the fields in the order of insert_dbgsymbol (see record_text)
  unsigned long long v, dims;
  rec = getfixed(rec + 1, &info->addr);
  rec = getnum(rec, &v);
  info->tag = (uint32_t)v;
  rec = getnum(rec, &v);
  info->name = (const char *)rec;
  info->namelength = (size_t)v;
  rec += v;
  rec = getfixed(rec, &info->start);
  rec = getfixed(rec, &info->end);
  rec = getnum(rec, &v);
  info->kind = (uint32_t)v;
  rec = getnum(rec, &v);
  info->scope = (uint32_t)v;
  rec = getnum(rec, &dims); // dimensions + 1, or 0 for no array
  info->dims = 0;
  for (unsigned long long d = 1; d < dims && info->dims < DBG_DIMS_MAX; d++) {
    rec = getnum(rec, &v);
    info->idxtag[info->dims] = (uint32_t)v;
    rec = getnum(rec, &v);
    info->length[info->dims] = (ucell)v;
    info->dims++;
  }
  return 1;
}

VC_API int get_dbgline(int index, uint32_t *offset, uint32_t *line) {
  size_t length;
  const unsigned char *rec = record_at(dbgrecords, index, &length);
  if (rec == nullptr || rec[0] != REC_LINE) return 0;
  rec = getfixed(rec + 1, offset);
  getfixed(rec, line);
  return 1;
}
VC_API void delete_dbgstringtable(void) { record_clear(dbgrecords); }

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
  record_clear(dbgrecords);
  pair_clear(aliases);
  pair_clear(substs);
}
