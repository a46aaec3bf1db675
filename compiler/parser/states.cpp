// States and automata: the automaton, state and state-list tables, the
// state lists after function headers, the implementations attached to
// a function, the "state" statement and the conflict check.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler.h"

namespace {

// One state list: the sorted state ids of one automaton.
struct statelistrec {
  std::vector<int> ids; // state ids, ascending
  int fsa;              // automaton id
  int listid;           // list id, 1 upward
};

// All state lists of this compilation, in creation order: list n has the
// id n + 1 (ids count up from 1 and are never reused).
std::vector<statelistrec> statelists;
// The id of every list by its automaton and its states.
std::map<std::pair<int, std::vector<int>>, int> listids;
// Set once a "state" statement was compiled in this compilation; the
// program leader then lays out the automaton state cells.
int state_stmtseen = 0;

const statelistrec *findlist(int listid) {
  if (listid < 1 || (size_t)listid > statelists.size())
    return nullptr;
  const statelistrec &r = statelists[(size_t)listid - 1];
  return r.listid == listid ? &r : nullptr;
}

// Lookup indexes over constant-value lists that only grow until they are
// deleted (delete_consttable tells state_forgetlist): each index takes in
// the entries appended since its last use, so that it is right however the
// entries were appended.
struct grownindex {
  const constvalue *tail = nullptr; // the last entry taken in; null: none
};

// Takes the entries of `head` after idx.tail into the index with `add`.
template <class Add> void catchup(const constvalue *head, grownindex &idx, Add add) {
  for (const constvalue *c = idx.tail != nullptr ? idx.tail->next : head->next; c != nullptr;
       c = c->next) {
    add(c);
    idx.tail = c;
  }
}

// The state table by name and automaton, by id and automaton and by id
// (the first entry of each, in table order), and the largest id of each
// automaton.
struct stateindex : grownindex {
  std::map<std::pair<short, std::string>, constvalue *> byname;
  std::map<std::pair<short, cell>, constvalue *> byid;
  std::unordered_map<cell, constvalue *> anyfsa;
  std::unordered_map<short, cell> largest;
};
stateindex states;

stateindex &stateidx() {
  catchup(&sc_state_tab, states, [](const constvalue *c) {
    constvalue *e = const_cast<constvalue *>(c);
    states.byname.emplace(std::make_pair(c->index, std::string(c->name)), e);
    states.byid.emplace(std::make_pair(c->index, c->value), e);
    states.anyfsa.emplace(c->value, e);
    cell &largest = states.largest[c->index];
    largest = std::max(largest, c->value);
  });
  return states;
}

// An automaton number or list id as the entries keep it (16 bits), or
// false when it does not fit, so that no entry has it.
bool asindex(int value, short *index) {
  *index = (short)value;
  return *index == value;
}

// The implementations of one function (its statelist) by list id, the
// first of each.
struct implindex : grownindex {
  std::unordered_map<short, constvalue *> bylist;
};
std::unordered_map<const constvalue *, implindex> impls;

implindex &implidx(constvalue *statelist) {
  implindex &idx = impls[statelist];
  catchup(statelist, idx, [&idx](const constvalue *c) {
    idx.bylist.emplace(c->index, const_cast<constvalue *>(c));
  });
  return idx;
}


} // namespace

// ---- tables ----

constvalue *automaton_find(const char *name) {
  for (constvalue *c = sc_automaton_tab.next; c; c = c->next)
    if (strcmp(c->name, name) == 0)
      return c;
  return nullptr;
}

constvalue *automaton_findid(int id) {
  for (constvalue *c = sc_automaton_tab.next; c; c = c->next)
    if (c->index == id)
      return c;
  return nullptr;
}

constvalue *automaton_add(const char *name) {
  constvalue *fsa = automaton_find(name);
  if (fsa)
    return fsa;
  int last = -1;
  for (constvalue *c = sc_automaton_tab.next; c; c = c->next)
    if (c->index > last)
      last = c->index;
  fsa = append_constval(&sc_automaton_tab, name, 0, last + 1);
  state_add("", fsa->index);
  return fsa;
}

constvalue *state_find(const char *name, int fsa_id) {
  short fsa;
  if (!asindex(fsa_id, &fsa))
    return nullptr;
  stateindex &idx = stateidx();
  auto it = idx.byname.find(std::make_pair(fsa, std::string(name)));
  return it != idx.byname.end() ? it->second : nullptr;
}

constvalue *state_findid(int id) {
  stateindex &idx = stateidx();
  auto it = idx.anyfsa.find((cell)id);
  return it != idx.anyfsa.end() ? it->second : nullptr;
}

constvalue *state_findid_fsa(int id, int fsa_id) {
  short fsa;
  if (!asindex(fsa_id, &fsa))
    return nullptr;
  stateindex &idx = stateidx();
  auto it = idx.byid.find(std::make_pair(fsa, (cell)id));
  return it != idx.byid.end() ? it->second : nullptr;
}

constvalue *state_add(const char *name, int fsa_id) {
  constvalue *st = state_find(name, fsa_id);
  if (st)
    return st;
  short fsa;
  cell last = 0;
  if (asindex(fsa_id, &fsa)) {
    stateindex &idx = stateidx();
    auto it = idx.largest.find(fsa);
    if (it != idx.largest.end())
      last = it->second;
  }
  return append_constval(&sc_state_tab, name, last + 1, fsa_id);
}

constvalue *state_impl(constvalue *statelist, int listid) {
  if (statelist == nullptr)
    return nullptr;
  short index;
  if (!asindex(listid, &index))
    return nullptr;
  implindex &idx = implidx(statelist);
  auto it = idx.bylist.find(index);
  return it != idx.bylist.end() ? it->second : nullptr;
}

constvalue *state_lastimpl(constvalue *statelist) {
  if (statelist == nullptr)
    return nullptr;
  return const_cast<constvalue *>(implidx(statelist).tail);
}

void state_forgetlist(const constvalue *head) {
  if (head == &sc_state_tab)
    states = stateindex();
  else if (!impls.empty())
    impls.erase(head);
}

void state_buildlist(int **list, int *listsize, int *count, int id) {
  if (*count >= *listsize) {
    int *grown = (int *)realloc(*list, sizeof(int) * (size_t)(*listsize + 4));
    if (!grown)
      diag(103);
    *list = grown;
    *listsize += 4;
  }
  int pos = 0;
  while (pos < *count && (*list)[pos] < id)
    pos++;
  memmove(*list + pos + 1, *list + pos, sizeof(int) * (size_t)(*count - pos));
  (*list)[pos] = id;
  (*count)++;
}

int state_addlist(const int *list, int count, int fsa_id) {
  std::pair<int, std::vector<int>> key(fsa_id, std::vector<int>(list, list + count));
  auto found = listids.find(key);
  if (found != listids.end())
    return found->second;
  statelistrec r;
  r.ids = key.second;
  r.fsa = fsa_id;
  r.listid = (int)statelists.size() + 1;
  statelists.push_back(std::move(r));
  listids.emplace(std::move(key), (int)statelists.size());
  return (int)statelists.size();
}

void state_deletetable(void) {
  statelists.clear();
  statelists.shrink_to_fit();
  listids.clear();
}

int state_getfsa(int listid) {
  const statelistrec *r = findlist(listid);
  return r ? r->fsa : -1;
}

int state_count(int listid) {
  const statelistrec *r = findlist(listid);
  return r ? (int)r->ids.size() : 0;
}

int state_inlist(int listid, int state_id) {
  const statelistrec *r = findlist(listid);
  return r != nullptr && std::binary_search(r->ids.begin(), r->ids.end(), state_id);
}

int state_listitem(int listid, int index) {
  const statelistrec *r = findlist(listid);
  if (!r || index < 0 || index >= (int)r->ids.size())
    return 0;
  return r->ids[(size_t)index];
}

int state_needcells(void) {
  return state_stmtseen || sc_state_tab.next != nullptr;
}

void states_cleanup(void) {
  state_deletetable();
  state_stmtseen = 0;
}

// ---- state list ----

namespace {

// stateref = [ automaton ":" ] state
// The automaton's name goes into fsaname (left empty for the default one,
// `named_fsa` then 0), the state's into statename (both sNAMEMAX + 1
// bytes). A missing name is error 1 (the token pushed back) and false.
bool readstatename(char *fsaname, char *statename, int *named_fsa) {
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok == TK_LABEL) {
    copyname(fsaname, str);
    *named_fsa = 1;
  } else if (tok == TK_IDENTIFIER) {
    copyname(statename, str);
    if (matchtoken(':')) {
      copyname(fsaname, statename);
      statename[0] = '\0';
      *named_fsa = 1;
    }
  } else {
    lexpush();
    needtoken(TK_IDENTIFIER);
    return false;
  }
  if (*named_fsa) {
    if (lex(&val, &str) != TK_IDENTIFIER) {
      lexpush();
      needtoken(TK_IDENTIFIER);
      return false;
    }
    copyname(statename, str);
  }
  return true;
}

} // namespace

// states = "<" [ ">" | item { "," item } ">" ]
// item   = [ automaton ":" ] state
int readstates(const char *funcname) {
  if (!matchtoken('<'))
    return 0;
  if (matchtoken('>'))
    return -1;
  int fsa = -1;
  int *list = nullptr;
  int listsize = 0, count = 0;
  // Frees the list on every way out, a fatal error included.
  struct listguard {
    int **list;
    ~listguard() { free(*list); }
  } guard{&list};
  for (;;) {
    char fsaname[sNAMEMAX + 1] = "";
    char statename[sNAMEMAX + 1] = "";
    int named_fsa = 0;
    if (!readstatename(fsaname, statename, &named_fsa))
      break;
    if (fsa < 0 || named_fsa) {
      constvalue *a = automaton_add(named_fsa ? fsaname : "");
      if (fsa >= 0 && a->index != fsa)
        diag(83, funcname);
      if (fsa < 0)
        fsa = a->index;
    }
    constvalue *st = state_add(statename, fsa);
    state_buildlist(&list, &listsize, &count, (int)st->value);
    if (!matchtoken(','))
      break;
  }
  needtoken('>');
  int listid = 0;
  if (count > 0)
    listid = state_addlist(list, count, fsa);
  return listid;
}

void attachstates(symbol *sym, int listid) {
  if (sym->usage & USE_DEFINED) {
    if (!sym->statelist || listid == 0)
      diag(21, sym->name);
    if (listid == 0)
      return;
  } else if (listid == 0) {
    return;
  }
  if (!sym->statelist) {
    sym->statelist = (constvalue *)calloc(1, sizeof(constvalue));
    if (!sym->statelist)
      diag(103);
  }
  constvalue *entry = state_impl(sym->statelist, listid);
  if (entry) {
    if (entry->value != 0)
      diag(84, sym->name);
    else
      entry->value = code_idx;
  } else {
    append_constval(sym->statelist, "", code_idx, listid);
  }
  if (listid == -1 && sc_status != 1) {
    // the fallback is an entry itself: any other one is a state implementation
    size_t entries = implidx(sym->statelist).bylist.size();
    if (entries < 2)
      diag(85, sym->name);
  }
}

// ---- the "state" statement ----

// statestmt = "state" [ "(" condition ")" ] [ automaton ":" ] state ";"
void compilestate(void) {
  int label = -1;
  state_stmtseen = 1;
  if (matchtoken('(')) {
    label = getlabel();
    delete_autolisttable();
    vc_docexpr = 1;
    condjump(label, 0, 0);
    vc_docexpr = 0;
    needtoken(')');
  }
  char fsaname[sNAMEMAX + 1] = "";
  char statename[sNAMEMAX + 1] = "";
  int named_fsa = 0;
  if (!readstatename(fsaname, statename, &named_fsa)) {
    matchtoken(TK_STMTEND);
    delete_autolisttable();
    if (label >= 0)
      setlabel(label);
    return;
  }
  constvalue *fsa = automaton_find(fsaname);
  if (!fsa && named_fsa)
    diag(86, fsaname);
  constvalue *st = nullptr;
  if (fsa) {
    st = state_find(statename, fsa->index);
    if (!st) {
      diag(87, statename, fsaname[0] ? fsaname : "<main>");
    } else {
      ldconst(st->value, sPRI);
      storereg(fsa->value, sPRI);
      if (sc_status == 2 || sc_status == 3) {
        symbol *entry = findglb("entry");
        if (entry && entry->kind == KIND_FUNCTION && entry->statelist) {
          for (constvalue *c = entry->statelist->next; c; c = c->next) {
            if (c->index == -1 || state_getfsa(c->index) != fsa->index)
              continue;
            if (!state_inlist(c->index, (int)st->value))
              continue;
            if (c->name[0] != '\0') {
              // the implementation ends with "retn", which drops the
              // argument-size cell: push it like every call does
              pushval(0);
              ffcall(entry, c->name, 0);
            }
            break;
          }
        }
      }
    }
  }
  needtoken(TK_STMTEND);
  if (label >= 0)
    setlabel(label);

  if (sc_status == 1 && curfunc) {
    // the transition record for the documentation
    std::string cond;
    for (int i = 0; get_autolist(i); i++)
      cond += get_autolist(i);
    if (!cond.empty() && cond.back() == ')') {
      // a final lone ")" belongs to the statement, not to the condition
      char *last = nullptr;
      for (int i = 0; get_autolist(i); i++)
        last = get_autolist(i);
      if (last && strcmp(last, ")") == 0)
        cond.pop_back();
    }
    constvalue *impl = state_lastimpl(curfunc->statelist);
    auto record = [&](const char *source) {
      std::string r = "<transition target=\"";
      r += statename;
      r += "\"";
      if (source) {
        r += " source=\"";
        r += source;
        r += "\"";
      }
      if (label >= 0) {
        r += " condition=\"";
        r += cond;
        r += "\"";
      }
      r += "/>\n";
      insert_docstring(r.c_str());
    };
    if (!impl || impl->index == -1) {
      record(nullptr);
    } else {
      int listfsa = state_getfsa(impl->index);
      int n = state_count(impl->index);
      for (int i = 0; i < n; i++) {
        constvalue *src =
            state_findid_fsa(state_listitem(impl->index, i), listfsa);
        record(src ? src->name : "");
      }
    }
  }
  delete_autolisttable();
}

// ---- conflict check ----

// Every pair of state implementations of a function, in list order, with
// lists of different automata (error 83, except for "entry") or sharing
// states (error 84 for each state of the first list that the second also
// holds). Only the pairs that give a message are visited: those sharing a
// state through an index of the implementations by state, and those of
// another automaton by skipping each run of implementations of the same
// automaton at once.
void state_conflict(symbol *root) {
  static const std::vector<int> nostates;
  auto idsof = [](const constvalue *impl) -> const std::vector<int> & {
    const statelistrec *r = findlist(impl->index);
    return r != nullptr ? r->ids : nostates;
  };
  for (symbol *sym = root->next; sym; sym = sym->next) {
    if (sym->kind != KIND_FUNCTION || !sym->statelist)
      continue;
    std::vector<const constvalue *> impl;
    for (const constvalue *a = sym->statelist->next; a; a = a->next)
      if (a->index != -1)
        impl.push_back(a);
    const size_t k = impl.size();
    if (k < 2)
      continue;
    const bool checkfsa = strcmp(sym->name, "entry") != 0;
    std::vector<int> fsa(k);
    for (size_t i = 0; i < k; i++)
      fsa[i] = state_getfsa(impl[i]->index);
    // runend[i]: the first position after i whose automaton differs
    std::vector<size_t> runend(k);
    for (size_t i = k; i-- > 0;)
      runend[i] = i + 1 < k && fsa[i + 1] == fsa[i] ? runend[i + 1] : i + 1;
    // the positions of the implementations that hold each state
    std::unordered_map<int, std::vector<size_t>> holders;
    for (size_t i = 0; i < k; i++)
      for (int id : idsof(impl[i]))
        holders[id].push_back(i);
    std::vector<size_t> partners;
    for (size_t i = 0; i < k; i++) {
      const std::vector<int> &mine = idsof(impl[i]);
      partners.clear();
      for (int id : mine) {
        const std::vector<size_t> &h = holders[id];
        partners.insert(partners.end(), std::upper_bound(h.begin(), h.end(), i), h.end());
      }
      std::sort(partners.begin(), partners.end());
      partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
      size_t p = 0;                 // next sharing partner
      size_t other = i + 1;         // next candidate of another automaton
      for (;;) {
        if (checkfsa && other < k && fsa[other] == fsa[i])
          other = runend[other];
        size_t j = p < partners.size() ? partners[p] : k;
        if (checkfsa && other < j)
          j = other;
        if (j >= k)
          break;
        if (p < partners.size() && partners[p] == j)
          p++;
        if (checkfsa && other == j)
          other++;
        if (impl[j]->index == impl[i]->index)
          continue;
        if (fsa[i] != fsa[j] && checkfsa)
          diag(83, sym->name);
        const std::vector<int> &theirs = idsof(impl[j]);
        for (int id : mine)
          if (std::binary_search(theirs.begin(), theirs.end(), id))
            diag(84, sym->name);
      }
    }
  }
}
