// The symbol table: the global and local lists of symbol records with
// hashed indexes beside them, lookups, usage marks, referrers and the
// deletion rules between blocks, functions and passes.
//
// The lists stay the authority on order (others walk `glbtab.next` and
// `loctab.next`); the indexes only spare the walks:
// - every name has a group: the records of that name, kept in list order,
//   stored last-in-list first (so the first record in the list is back());
// - global groups sit in an ordered map, so the sorted insertion point and
//   the predecessor of any global record are found without a walk;
// - (record, referrer) pairs remember their slot, so refer_symbol does not
//   scan the referrer array.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler.h"

VC_VAR symbol glbtab;
VC_VAR symbol loctab;
VC_VAR int sc_labnum = 0;

namespace {

// Records of one name, the last one in list order first.
using Group = std::vector<symbol *>;

// Hash of a symbol name (FNV-1a): names are short, and a simple inline loop
// beats the general string hash on them.
inline uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A name with its hash, both taken in one pass over the text.
struct NameKey {
  std::string_view text;
  uint64_t hash;
  explicit NameKey(const char *name) {
    uint64_t h = 14695981039346656037ull;
    const char *p = name;
    for (; *p != '\0'; p++) {
      h ^= (unsigned char)*p;
      h *= 1099511628211ull;
    }
    text = std::string_view(name, (size_t)(p - name));
    hash = h;
  }
};

// The hash of the local group map.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return (size_t)fnv1a(s); }
};
using GlobalGroups = std::map<std::string, Group, std::less<>>;

// Whether two names are equal; a plain loop, since names are short and an
// out-of-line memcmp would cost more than the compare.
inline bool samename(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i])
      return false;
  return true;
}

// An open-addressing index (linear probing, a power-of-two number of
// slots, at most half of them used) from a name to a value. The keys are
// views of names owned by the group maps, which keep a name in place for
// as long as its entry is indexed. Removal shifts the following entries
// back, so no slot is ever marked deleted.
template <class Value> class NameIndex {
public:
  // The value stored for a name, or null.
  Value *find(std::string_view key, uint64_t hash) {
    if (slots.empty())
      return nullptr;
    for (size_t i = (size_t)(uint32_t)hash & mask;; i = (i + 1) & mask) {
      Slot &s = slots[i];
      if (s.text == nullptr)
        return nullptr;
      if (s.hash == (uint32_t)hash && samename(s.key(), key))
        return &s.value;
    }
  }
  // Records a name that is not in the index yet.
  void insert(std::string_view key, uint64_t hash, Value value) {
    if ((count + 1) * 2 > slots.size())
      grow();
    size_t i = (size_t)(uint32_t)hash & mask;
    while (slots[i].text != nullptr)
      i = (i + 1) & mask;
    slots[i] = makeslot(key, hash, value);
    count++;
  }
  // Forgets a name (nothing happens when it is not indexed).
  void erase(std::string_view key, uint64_t hash) {
    if (slots.empty())
      return;
    size_t i = (size_t)(uint32_t)hash & mask;
    for (;; i = (i + 1) & mask) {
      if (slots[i].text == nullptr)
        return;
      if (slots[i].hash == (uint32_t)hash && samename(slots[i].key(), key))
        break;
    }
    // Moves back every later entry of the run that may sit at the hole.
    size_t hole = i;
    for (size_t j = (i + 1) & mask; slots[j].text != nullptr;
         j = (j + 1) & mask) {
      const size_t home = (size_t)slots[j].hash & mask;
      // the entry at j may fill the hole when its home is not in (hole, j]
      const bool between = hole <= j ? (home > hole && home <= j)
                                     : (home > hole || home <= j);
      if (!between) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole] = Slot{};
    count--;
  }
  void clear() {
    slots.clear();
    slots.shrink_to_fit();
    mask = 0;
    count = 0;
  }

private:
  // One entry: 24 bytes (names are at most sNAMEMAX characters, and the
  // low half of the hash chooses the slot and filters the compares).
  struct Slot {
    const char *text = nullptr; // the key's characters; null marks a free slot
    uint32_t length = 0;        // and their number
    uint32_t hash = 0;          // the low 32 bits of the key's hash
    Value value{};
    std::string_view key() const { return std::string_view(text, length); }
  };
  static Slot makeslot(std::string_view key, uint64_t hash, Value value) {
    return Slot{key.data(), (uint32_t)key.size(), (uint32_t)hash, value};
  }
  // Doubles the slots; when memory runs out (bad_alloc) the index stays
  // as it was.
  void grow() {
    const size_t size = slots.empty() ? 64 : slots.size() * 2;
    std::vector<Slot> fresh(size);
    const size_t newmask = size - 1;
    for (const Slot &s : slots) {
      if (s.text == nullptr)
        continue;
      size_t i = (size_t)s.hash & newmask;
      while (fresh[i].text != nullptr)
        i = (i + 1) & newmask;
      fresh[i] = s;
    }
    slots.swap(fresh);
    mask = newmask;
  }
  std::vector<Slot> slots;
  size_t mask = 0;
  size_t count = 0;
};

// Name groups of the global table, in name order (the list order).
GlobalGroups glb_groups;
// Hashed access to the global groups (the keys live in glb_groups).
NameIndex<GlobalGroups::iterator> glb_index;
// Name groups of the local table; a group may be empty (a name whose
// locals are all deleted). Groups are never removed before symbols_reset.
std::unordered_map<std::string, Group, NameHash, std::equal_to<>> loc_groups;
// Hashed access to the local groups (the keys live in loc_groups).
NameIndex<Group *> loc_index;

GlobalGroups::iterator glb_find(std::string_view name, uint64_t hash) {
  GlobalGroups::iterator *it = glb_index.find(name, hash);
  return it != nullptr ? *it : glb_groups.end();
}

GlobalGroups::iterator glb_find(std::string_view name) {
  return glb_find(name, fnv1a(name));
}

// The local group of a name, or null.
Group *loc_find(std::string_view name, uint64_t hash) {
  Group **g = loc_index.find(name, hash);
  return g != nullptr ? *g : nullptr;
}

Group *loc_find(std::string_view name) {
  return loc_find(name, fnv1a(name));
}

void glb_erase(GlobalGroups::iterator it) {
  std::string_view key(it->first);
  glb_index.erase(key, fnv1a(key));
  glb_groups.erase(it);
}

struct RefKey {
  const symbol *entry; // the symbol that is referred to
  const symbol *by;    // the referring function
  bool operator==(const RefKey &o) const {
    return entry == o.entry && by == o.by;
  }
};
struct RefKeyHash {
  size_t operator()(const RefKey &k) const {
    return std::hash<const void *>()(k.entry) * 31u ^
           std::hash<const void *>()(k.by);
  }
};
// Referrer arrays of at most this many slots (most of them: a symbol is
// used by a few functions) are searched directly; only the pairs of larger
// arrays are indexed (ref_slots, ref_fill), which spares the index an
// entry for every use of every global.
constexpr int REF_SCAN = 16;
// Slot of each recorded (symbol, referrer) pair in the symbol's array, for
// arrays of more than REF_SCAN slots.
std::unordered_map<RefKey, int, RefKeyHash> ref_slots;
// Per symbol with more than REF_SCAN referrer slots: every referrer slot
// below this index is known to be in use.
std::unordered_map<const symbol *, int> ref_fill;
// Set when the pair index could not record a pair (out of memory).
bool ref_slots_lost = false;

// The table a head belongs to.
bool isglobal(const symbol *root) { return root == &glbtab; }

void group_remove(Group &g, const symbol *sym) {
  for (size_t i = g.size(); i-- > 0;) {
    if (g[i] == sym) {
      g.erase(g.begin() + (ptrdiff_t)i);
      return;
    }
  }
}

// Takes a record out of the name index of its table.
void unindex(symbol *root, symbol *sym) {
  if (isglobal(root)) {
    auto it = glb_find(sym->name);
    if (it == glb_groups.end()) return;
    group_remove(it->second, sym);
    if (it->second.empty()) glb_erase(it);
  } else {
    Group *g = loc_find(sym->name);
    if (g == nullptr) return;
    // An emptied group stays (until symbols_reset): the same local names
    // come back in every function, and then need no new allocation.
    group_remove(*g, sym);
  }
}

// The record before `sym` in its list (the head when it is first).
symbol *predecessor(symbol *root, symbol *sym) {
  if (isglobal(root)) {
    auto it = glb_find(sym->name);
    if (it != glb_groups.end()) {
      Group &g = it->second;
      for (size_t i = 0; i < g.size(); i++) {
        if (g[i] != sym) continue;
        if (i + 1 < g.size()) return g[i + 1]; // same name, earlier in list
        if (it == glb_groups.begin()) return root;
        return std::prev(it)->second.front(); // last of the previous name
      }
    }
  }
  // Local table (or a record the index does not know): walk.
  symbol *prev = root;
  while (prev->next != nullptr && prev->next != sym) prev = prev->next;
  return prev->next == sym ? prev : nullptr;
}

// Inserts a filled record into its table.
void linksymbol(symbol *sym) {
  if (sym->scope == SCOPE_GLOBAL) {
    // before the first entry whose name compares >= the new name
    auto it = glb_groups.lower_bound(sym->name);
    symbol *prev;
    if (it == glb_groups.begin())
      prev = &glbtab;
    else
      prev = std::prev(it)->second.front();
    if (it != glb_groups.end() && it->first == sym->name) {
      it->second.push_back(sym);
    } else {
      auto added = glb_groups.emplace_hint(it, sym->name, Group{sym});
      try {
        std::string_view key(added->first);
        glb_index.insert(key, fnv1a(key), added);
      } catch (...) {
        glb_groups.erase(added);
        throw;
      }
    }
    sym->next = prev->next;
    prev->next = sym;
  } else {
    const std::string_view name(sym->name);
    const uint64_t hash = fnv1a(name);
    Group *g = loc_find(name, hash);
    if (g == nullptr) {
      // (the group may exist unindexed when indexing it ran out of memory)
      auto it = loc_groups.try_emplace(sym->name).first;
      g = &it->second;
      loc_index.insert(std::string_view(it->first), hash, g);
    }
    g->push_back(sym);
    sym->next = loctab.next;
    loctab.next = sym;
  }
}

void free_arglist(arginfo *args) {
  if (args == nullptr) return;
  for (arginfo *a = args; a->kind != 0; a++) {
    if (a->kind == KIND_REFARRAY && (a->hasdefault & 1) != 0)
      free(a->defvalue.array.data);
    else if (a->kind == KIND_VARIABLE && (a->hasdefault & 0xc0) != 0)
      free(a->defvalue.symname);
    free(a->tags);
  }
  free(args);
}

void free_constlist(constvalue *head) {
  if (head == nullptr) return;
  delete_consttable(head);
  free(head);
}

// Releases a record (already unlinked and unindexed) and what it owns.
void releasesymbol(symbol *sym) {
  if (sym->kind == KIND_FUNCTION) {
    free_arglist(sym->args);
    free_constlist(sym->statelist);
  } else if (sym->kind == KIND_CONSTEXPR && (sym->usage & USE_ENUMROOT) != 0) {
    free_constlist(sym->members);
  }
  if (sym->referrercount > REF_SCAN) {
    for (int i = 0; i < sym->referrercount; i++)
      if (sym->referrers[i] != nullptr)
        ref_slots.erase(RefKey{sym, sym->referrers[i]});
    ref_fill.erase(sym);
  }
  free(sym->referrers);
  free(sym->doc);
  free(sym);
}

// The group of a name in the global table, or null.
const Group *glb_group(const NameKey &key) {
  auto it = glb_find(key.text, key.hash);
  return it != glb_groups.end() ? &it->second : nullptr;
}

// The first record of a name group (in list order) that is a top-level
// record (or any, with `children`) and visible from file `fnum`.
symbol *pickrecord(const Group *g, int fnum, bool children) {
  if (g == nullptr) return nullptr;
  for (size_t i = g->size(); i-- > 0;) {
    symbol *sym = (*g)[i];
    if (sym->parent != nullptr && !children) continue;
    if (sym->fileno >= 0 && sym->fileno != fnum) continue;
    return sym;
  }
  return nullptr;
}

// The first record of a table with this name that is a top-level record
// (or any, with `children`) and visible from file `fnum`.
symbol *lookupsymbol(symbol *root, const char *name, int fnum, bool children) {
  if (name == nullptr) return nullptr;
  const NameKey key(name);
  const Group *g = isglobal(root) ? glb_group(key) : loc_find(key.text, key.hash);
  return pickrecord(g, fnum, children);
}

// First record of a name group (in list order) whose parent is `parent`.
symbol *child_in_group(const Group *g, const symbol *parent) {
  if (g == nullptr) return nullptr;
  for (size_t i = g->size(); i-- > 0;)
    if ((*g)[i]->parent == parent) return (*g)[i];
  return nullptr;
}

bool parent_chain_has_function(const symbol *sym) {
  for (const symbol *p = sym->parent; p != nullptr; p = p->parent)
    if (p->kind == KIND_FUNCTION) return true;
  return false;
}

// Whether the record is (a dimension of) a native's result array. Natives
// are deleted between passes, so their result arrays must go with them:
// the records are newer than the native and so come before it in the
// list, which lets the walk below still read the parent chain.
bool parent_chain_has_native(const symbol *sym) {
  for (const symbol *p = sym->parent; p != nullptr; p = p->parent)
    if (p->kind == KIND_FUNCTION) return (p->usage & USE_NATIVE) != 0;
  return false;
}

bool isoperatorname(const char *name) {
  unsigned char c = (unsigned char)name[0];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '@');
}

} // namespace

void copyname(char *dest, const char *src) {
  src_strcopy(dest, src, sNAMEMAX + 1);
}

VC_API uint32_t namehash(const char *name) {
  size_t len = strlen(name);
  if (len == 0) return 0;
  const unsigned char *s = (const unsigned char *)name;
  return ((uint32_t)len << 24) + ((uint32_t)s[0] << 16) +
         ((uint32_t)s[len - 1] << 8) + (uint32_t)s[len / 2];
}

VC_API symbol *addsym(const char *name, cell addr, int kind, int scope,
                      int tag, int usage) {
  symbol **refer = (symbol **)calloc(1, sizeof(symbol *));
  if (refer == nullptr) {
    diag(103);
    return nullptr;
  }
  symbol *sym = (symbol *)calloc(1, sizeof(symbol));
  if (sym == nullptr) {
    free(refer);
    diag(103);
    return nullptr;
  }
  copyname(sym->name, name);
  sym->hash = namehash(sym->name);
  sym->addr = addr;
  sym->codepos = code_idx;
  sym->scope = (signed char)scope;
  sym->kind = (signed char)kind;
  sym->tag = tag;
  sym->usage = (unsigned char)usage;
  sym->fileno = -1;
  sym->calllabel = -1;
  sym->referrers = refer;
  sym->referrercount = 1;
  try {
    linksymbol(sym);
  } catch (const std::bad_alloc &) {
    free(refer);
    free(sym);
    diag(103);
    return nullptr;
  }
  return sym;
}

VC_API symbol *addvariable(const char *name, cell addr, int kind, int scope,
                           int tag, const int dim[], int numdim,
                           const int idxtag[]) {
  if (kind != KIND_ARRAY && kind != KIND_REFARRAY)
    return addsym(name, addr, kind, scope, tag, USE_DEFINED);
  symbol *top = nullptr, *parent = nullptr;
  for (int level = 0; level < numdim; level++) {
    symbol *sym = addsym(name, addr, kind, scope, tag, USE_DEFINED);
    if (sym == nullptr) return nullptr;
    sym->length = dim[level];
    sym->dimsleft = (short)(numdim - 1 - level);
    sym->indextag = idxtag != nullptr ? idxtag[level] : 0;
    sym->parent = parent;
    if (top == nullptr) top = sym;
    parent = sym;
  }
  return top;
}

VC_API symbol *findglb(const char *name) {
  return lookupsymbol(&glbtab, name, fcurrent, false);
}

VC_API symbol *findloc(const char *name) {
  return lookupsymbol(&loctab, name, -1, false);
}

VC_API symbol *findconst(const char *name) {
  if (name == nullptr) return nullptr;
  const NameKey key(name); // hashed once for both tables
  symbol *sym = pickrecord(loc_find(key.text, key.hash), -1, true);
  if (sym == nullptr) sym = pickrecord(glb_group(key), fcurrent, true);
  if (sym == nullptr || sym->kind != KIND_CONSTEXPR) return nullptr;
  return sym;
}

VC_API void findname(const char *name, namelookup *found) {
  found->constant = found->local = found->global = nullptr;
  if (name == nullptr) return;
  const NameKey key(name);
  const Group *lg = loc_find(key.text, key.hash);
  const Group *gg = glb_group(key);
  symbol *c = pickrecord(lg, -1, true);
  if (c == nullptr) c = pickrecord(gg, fcurrent, true);
  if (c != nullptr && c->kind == KIND_CONSTEXPR) found->constant = c;
  found->local = pickrecord(lg, -1, false);
  found->global = pickrecord(gg, fcurrent, false);
}

VC_API symbol *finddepend(const symbol *parent) {
  if (parent == nullptr) return nullptr;
  if (parent->kind == KIND_CONSTEXPR && (parent->usage & USE_ENUMROOT) != 0) {
    // the fields of an enumeration carry names of their own
    for (symbol *sym = loctab.next; sym != nullptr; sym = sym->next)
      if (sym->parent == parent) return sym;
    for (symbol *sym = glbtab.next; sym != nullptr; sym = sym->next)
      if (sym->parent == parent) return sym;
    return nullptr;
  }
  // every other child (the next dimension of an array, the result array of
  // a function) has the name of its parent
  symbol *sym = child_in_group(loc_find(parent->name), parent);
  if (sym != nullptr) return sym;
  auto git = glb_find(parent->name);
  return child_in_group(git != glb_groups.end() ? &git->second : nullptr,
                        parent);
}

VC_API void markusage(symbol *sym, int usage) {
  if (sym == nullptr) return;
  sym->usage |= (unsigned char)usage;
  if ((usage & (USE_READ | USE_WRITTEN)) != 0 &&
      sym->scope == SCOPE_GLOBAL && curfunc != nullptr)
    refer_symbol(sym, curfunc);
}

VC_API int refer_symbol(symbol *entry, symbol *bywhom) {
  if (entry == nullptr || bywhom == nullptr) return 0;
  int slot;
  if (entry->referrercount <= REF_SCAN) {
    // a small array: the pair or the first free slot in one walk
    slot = -1;
    for (int i = 0; i < entry->referrercount; i++) {
      const symbol *by = entry->referrers[i];
      if (by == bywhom) return 1;
      if (by == nullptr && slot < 0) slot = i;
    }
    if (slot < 0) slot = entry->referrercount;
  } else {
    auto found = ref_slots.find(RefKey{entry, bywhom});
    if (found != ref_slots.end()) {
      int at = found->second;
      if (at < entry->referrercount && entry->referrers[at] == bywhom)
        return 1;
      ref_slots.erase(found); // stale
    } else if (ref_slots_lost) {
      for (int i = 0; i < entry->referrercount; i++)
        if (entry->referrers[i] == bywhom) return 1;
    }
    auto fit = ref_fill.find(entry);
    slot = fit != ref_fill.end() ? fit->second : 0;
    while (slot < entry->referrercount && entry->referrers[slot] != nullptr)
      slot++;
  }
  if (slot >= entry->referrercount) {
    const int oldcount = entry->referrercount;
    int newcount = oldcount > 0 ? oldcount * 2 : 1;
    symbol **grown = (symbol **)realloc(entry->referrers,
                                        (size_t)newcount * sizeof(symbol *));
    if (grown == nullptr) return 0;
    for (int i = oldcount; i < newcount; i++) grown[i] = nullptr;
    slot = oldcount;
    entry->referrers = grown;
    entry->referrercount = newcount;
    if (oldcount <= REF_SCAN && newcount > REF_SCAN) {
      // The array outgrows the direct search: its pairs (all slots are
      // in use) go into the index.
      try {
        for (int i = 0; i < oldcount; i++)
          ref_slots[RefKey{entry, grown[i]}] = i;
      } catch (const std::bad_alloc &) {
        ref_slots_lost = true; // from now on, also look in the arrays
      }
    }
  }
  entry->referrers[slot] = bywhom;
  if (entry->referrercount > REF_SCAN) {
    try {
      ref_fill[entry] = slot + 1;
      ref_slots[RefKey{entry, bywhom}] = slot;
    } catch (const std::bad_alloc &) {
      ref_slots_lost = true; // from now on, also look in the arrays
    }
  }
  return 1;
}

// Called when a referrer slot is emptied outside refer_symbol.
VC_API void unrefer_slot(symbol *entry, int slot) {
  if (entry == nullptr || slot < 0 || slot >= entry->referrercount) return;
  symbol *by = entry->referrers[slot];
  if (by == nullptr) return;
  entry->referrers[slot] = nullptr;
  if (entry->referrercount <= REF_SCAN) return;
  ref_slots.erase(RefKey{entry, by});
  auto it = ref_fill.find(entry);
  if (it != ref_fill.end() && it->second > slot) it->second = slot;
}

namespace {

// Empties every referrer slot of the global table that holds one of the
// functions in `gone`, which are about to be released: a function used as
// a referrer may be deleted (a function that a later declaration turned
// into a native goes between the passes), and no referrer list may keep
// its address.
void forget_referrers(const std::vector<symbol *> &gone) {
  std::unordered_set<const symbol *> doomed;
  for (const symbol *sym : gone)
    if (sym->kind == KIND_FUNCTION) doomed.insert(sym);
  if (doomed.empty()) return;
  for (symbol *sym = glbtab.next; sym != nullptr; sym = sym->next)
    for (int i = 0; i < sym->referrercount; i++)
      if (sym->referrers[i] != nullptr && doomed.count(sym->referrers[i]) != 0)
        unrefer_slot(sym, i);
}

} // namespace

VC_API void delete_symbol(symbol *root, symbol *sym) {
  if (root == nullptr || sym == nullptr) return;
  symbol *prev = predecessor(root, sym);
  if (prev == nullptr) return; // not in this table
  prev->next = sym->next;
  unindex(root, sym);
  if (isglobal(root)) forget_referrers({sym});
  releasesymbol(sym);
}

VC_API void delete_symbols(symbol *root, int level, int delete_labels,
                           int delete_functions) {
  symbol *prev = root;
  symbol *sym;
  // the deleted records, released once the walk is done (see
  // forget_referrers)
  std::vector<symbol *> gone;
  while ((sym = prev->next) != nullptr && sym->nesting >= level) {
    bool mustdelete;
    switch (sym->kind) {
    case KIND_LABEL:
      mustdelete = delete_labels != 0;
      break;
    case KIND_VARIABLE:
      mustdelete = delete_functions != 0;
      break;
    case KIND_ARRAY:
      mustdelete = delete_functions != 0 || parent_chain_has_native(sym);
      break;
    case KIND_REFERENCE:
      mustdelete = true;
      break;
    case KIND_REFARRAY:
      mustdelete = delete_functions != 0 || !parent_chain_has_function(sym) ||
                   parent_chain_has_native(sym);
      break;
    case KIND_CONSTEXPR:
      mustdelete = delete_functions != 0 || (sym->usage & USE_PREDEF) == 0;
      break;
    case KIND_FUNCTION:
      mustdelete = delete_functions != 0 || (sym->usage & USE_NATIVE) != 0;
      break;
    default:
      mustdelete = delete_functions != 0;
      break;
    }
    if (mustdelete) {
      prev->next = sym->next;
      unindex(root, sym);
      gone.push_back(sym);
      continue;
    }
    // kept: reset it for the next pass
    if (sym->kind == KIND_FUNCTION && (sym->usage & USE_DEFINED) == 0)
      sym->usage |= USE_MISSING;
    if (sym->kind == KIND_FUNCTION || sym->kind == KIND_VARIABLE ||
        sym->kind == KIND_ARRAY)
      sym->usage &= (unsigned char)~USE_DEFINED;
    if (sym->kind == KIND_FUNCTION && sym->statelist != nullptr)
      for (constvalue *s = sym->statelist->next; s != nullptr; s = s->next)
        s->value = 0;
    if (sym->kind == KIND_FUNCTION && isoperatorname(sym->name))
      sym->usage &= (unsigned char)~USE_PROTOTYPED;
    sym->calllabel = -1; // label numbers start again in every pass
    prev = sym;
  }
  if (isglobal(root) && !delete_functions) forget_referrers(gone);
  for (symbol *dead : gone) releasesymbol(dead);
}

VC_API int getlabel(void) { return sc_labnum++; }

VC_API void symbols_reset(void) {
  delete_symbols(&loctab, 0, 1, 1);
  delete_symbols(&glbtab, 0, 1, 1);
  // records with a negative nesting stop delete_symbols: release the rest
  for (symbol *root : {&loctab, &glbtab}) {
    symbol *sym = root->next;
    while (sym != nullptr) {
      symbol *next = sym->next;
      releasesymbol(sym);
      sym = next;
    }
    root->next = nullptr;
  }
  glb_index.clear();
  glb_groups.clear();
  loc_index.clear();
  loc_groups.clear();
  ref_slots.clear();
  ref_fill.clear();
  ref_slots_lost = false;
  sc_labnum = 0;
}
