// States and automata: the automaton, state and state-list tables, the
// state lists after function headers, the implementations attached to
// a function, the "state" statement and the conflict check.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler.h"

namespace {

// One state list: the sorted state ids of one automaton.
struct statelistrec {
  std::vector<int> ids; // state ids, ascending
  int fsa;              // automaton id
  int listid;           // list id, 1 upward
};

// All state lists of this compilation, in creation order.
std::vector<statelistrec> statelists;
// Set once a "state" statement was compiled in this compilation; the
// program leader then lays out the automaton state cells.
int state_stmtseen = 0;

const statelistrec *findlist(int listid) {
  for (const statelistrec &r : statelists)
    if (r.listid == listid)
      return &r;
  return nullptr;
}

// Copies a name into a buffer of sNAMEMAX + 1 bytes, cut to sNAMEMAX.
void copyname(char *dest, const char *src) {
  size_t n = src != nullptr ? strnlen(src, sNAMEMAX) : 0;
  memcpy(dest, src != nullptr ? src : "", n);
  dest[n] = '\0';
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
  for (constvalue *c = sc_state_tab.next; c; c = c->next)
    if (c->index == fsa_id && strcmp(c->name, name) == 0)
      return c;
  return nullptr;
}

constvalue *state_findid(int id) {
  for (constvalue *c = sc_state_tab.next; c; c = c->next)
    if (c->value == id)
      return c;
  return nullptr;
}

constvalue *state_findid_fsa(int id, int fsa_id) {
  for (constvalue *c = sc_state_tab.next; c; c = c->next)
    if (c->value == id && c->index == fsa_id)
      return c;
  return nullptr;
}

constvalue *state_add(const char *name, int fsa_id) {
  constvalue *st = state_find(name, fsa_id);
  if (st)
    return st;
  cell last = 0;
  for (constvalue *c = sc_state_tab.next; c; c = c->next)
    if (c->index == fsa_id && c->value > last)
      last = c->value;
  return append_constval(&sc_state_tab, name, last + 1, fsa_id);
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
  int last = 0;
  for (const statelistrec &r : statelists) {
    if (r.fsa == fsa_id && (int)r.ids.size() == count &&
        std::equal(r.ids.begin(), r.ids.end(), list))
      return r.listid;
    if (r.listid > last)
      last = r.listid;
  }
  statelistrec r;
  r.ids.assign(list, list + count);
  r.fsa = fsa_id;
  r.listid = last + 1;
  statelists.push_back(std::move(r));
  return last + 1;
}

void state_deletetable(void) {
  statelists.clear();
  statelists.shrink_to_fit();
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
  if (!r)
    return 0;
  for (int id : r->ids)
    if (id == state_id)
      return 1;
  return 0;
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
    cell val;
    char *str;
    char fsaname[sNAMEMAX + 1] = "";
    char statename[sNAMEMAX + 1] = "";
    int named_fsa = 0;
    int tok = lex(&val, &str);
    if (tok == TK_LABEL) {
      copyname(fsaname, str);
      named_fsa = 1;
    } else if (tok == TK_IDENTIFIER) {
      copyname(statename, str);
      if (matchtoken(':')) {
        copyname(fsaname, statename);
        statename[0] = '\0';
        named_fsa = 1;
      }
    } else {
      lexpush();
      needtoken(TK_IDENTIFIER);
      break;
    }
    if (named_fsa) {
      if (lex(&val, &str) != TK_IDENTIFIER) {
        lexpush();
        needtoken(TK_IDENTIFIER);
        break;
      }
      copyname(statename, str);
    }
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
  constvalue *entry = nullptr;
  for (constvalue *c = sym->statelist->next; c; c = c->next)
    if (c->index == listid) {
      entry = c;
      break;
    }
  if (entry) {
    if (entry->value != 0)
      diag(84, sym->name);
    else
      entry->value = code_idx;
  } else {
    append_constval(sym->statelist, "", code_idx, listid);
  }
  if (listid == -1 && sc_status != 1) {
    int others = 0;
    for (constvalue *c = sym->statelist->next; c; c = c->next)
      if (c->index != -1)
        others = 1;
    if (!others)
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
  cell val;
  char *str;
  char fsaname[sNAMEMAX + 1] = "";
  char statename[sNAMEMAX + 1] = "";
  int named_fsa = 0;
  int ok = 1;
  int tok = lex(&val, &str);
  if (tok == TK_LABEL) {
    copyname(fsaname, str);
    named_fsa = 1;
  } else if (tok == TK_IDENTIFIER) {
    copyname(statename, str);
    if (matchtoken(':')) {
      copyname(fsaname, statename);
      statename[0] = '\0';
      named_fsa = 1;
    }
  } else {
    lexpush();
    needtoken(TK_IDENTIFIER);
    ok = 0;
  }
  if (ok && named_fsa) {
    if (lex(&val, &str) == TK_IDENTIFIER) {
      copyname(statename, str);
    } else {
      lexpush();
      needtoken(TK_IDENTIFIER);
      ok = 0;
    }
  }
  if (!ok) {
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
    constvalue *impl = nullptr;
    if (curfunc->statelist)
      for (constvalue *c = curfunc->statelist->next; c; c = c->next)
        impl = c;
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

void state_conflict(symbol *root) {
  for (symbol *sym = root->next; sym; sym = sym->next) {
    if (sym->kind != KIND_FUNCTION || !sym->statelist)
      continue;
    for (constvalue *a = sym->statelist->next; a; a = a->next) {
      if (a->index == -1)
        continue;
      for (constvalue *b = a->next; b; b = b->next) {
        if (b->index == -1 || b->index == a->index)
          continue;
        if (state_getfsa(a->index) != state_getfsa(b->index) &&
            strcmp(sym->name, "entry") != 0)
          diag(83, sym->name);
        int n = state_count(a->index);
        for (int i = 0; i < n; i++)
          if (state_inlist(b->index, state_listitem(a->index, i)))
            diag(84, sym->name);
      }
    }
  }
}
