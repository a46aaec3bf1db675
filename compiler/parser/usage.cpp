// Usage analysis over the symbol tables: referrer reduction between the
// passes, the unused-symbol check at the end of blocks, functions and the
// program, and the stack estimate over the caller chains.
//
// The referrers of a symbol are the functions that use it, so the
// referrers of a function are its callers. Both whole-table analyses work
// on that graph in time linear in its size: the reduction with a work list
// of functions whose last caller went away, the estimate with one
// depth-first walk that keeps each function's result.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "compiler.h"

namespace {

bool isentryname(const char *name) {
  return strcmp(name, "main") == 0 || strcmp(name, "entry") == 0;
}

// A function whose marks the reduction may take away.
bool reducible_function(const symbol *sym) {
  return sym->kind == KIND_FUNCTION &&
         (sym->usage & (USE_NATIVE | USE_PUBLIC)) == 0 &&
         !isentryname(sym->name);
}

// A variable whose marks the reduction may take away.
bool reducible_variable(const symbol *sym) {
  return (sym->kind == KIND_VARIABLE || sym->kind == KIND_ARRAY) &&
         (sym->usage & USE_PUBLIC) == 0;
}

int argcount(const symbol *sym) {
  int n = 0;
  if (sym->args != nullptr)
    while (sym->args[n].kind != 0) n++;
  return n;
}

} // namespace

VC_API void reducereferrers(symbol *root) {
  struct Slot {
    symbol *holder; // the symbol whose referrers hold the function
    int index;      // at this slot
  };
  std::unordered_map<symbol *, int> live;               // referrers in use
  std::unordered_map<symbol *, std::vector<Slot>> held; // by referrer
  std::vector<symbol *> symbols;
  for (symbol *sym = root->next; sym != nullptr; sym = sym->next) {
    if (sym->parent != nullptr) continue;
    symbols.push_back(sym);
    int count = 0;
    for (int i = 0; i < sym->referrercount; i++) {
      symbol *by = sym->referrers[i];
      if (by == nullptr) continue;
      count++;
      held[by].push_back(Slot{sym, i});
    }
    live[sym] = count;
  }
  std::vector<symbol *> work;
  std::unordered_map<symbol *, bool> queued;
  for (symbol *sym : symbols)
    if (reducible_function(sym) && live[sym] == 0) {
      work.push_back(sym);
      queued[sym] = true;
    }
  while (!work.empty()) {
    symbol *func = work.back();
    work.pop_back();
    func->usage &= (unsigned char)~(USE_READ | USE_WRITTEN);
    auto it = held.find(func);
    if (it == held.end()) continue;
    for (const Slot &slot : it->second) {
      symbol *holder = slot.holder;
      if (holder == func || holder->referrers[slot.index] != func) continue;
      unrefer_slot(holder, slot.index);
      if (--live[holder] == 0 && reducible_function(holder) &&
          !queued[holder]) {
        work.push_back(holder);
        queued[holder] = true;
      }
    }
  }
  for (symbol *sym : symbols)
    if (reducible_variable(sym) && live[sym] == 0)
      sym->usage &= (unsigned char)~(USE_READ | USE_WRITTEN);
}

VC_API int checkunused(symbol *root, int level, int testlabs, int testconst) {
  int entry = 0;
  char display[sDISPLAYMAX + 1];
  for (symbol *sym = root->next; sym != nullptr && sym->nesting >= level;
       sym = sym->next) {
    switch (sym->kind) {
    case KIND_LABEL:
      if (!testlabs) break;
      if ((sym->usage & USE_DEFINED) == 0)
        diag(19, sym->name);
      else if ((sym->usage & USE_READ) == 0)
        diag(203, sym->name);
      break;
    case KIND_CONSTEXPR:
      if (testconst && (sym->usage & USE_READ) == 0) diag(203, sym->name);
      break;
    case KIND_FUNCTION:
      if ((sym->usage & (USE_DEFINED | USE_READ | USE_NATIVE | USE_STOCK)) ==
          USE_DEFINED) {
        display[0] = '\0';
        funcdisplayname(display, sym->name);
        display[sDISPLAYMAX] = '\0';
        if (display[0] != '\0') diag(203, display);
      }
      // a "main" that was only named, never defined, is no entry point
      if ((sym->usage & USE_PUBLIC) != 0 ||
          (strcmp(sym->name, "main") == 0 && (sym->usage & USE_DEFINED) != 0))
        entry = 1;
      if ((sym->usage & (USE_READ | USE_NATIVE)) == USE_READ)
        insert_dbgsymbol(sym);
      break;
    default:
      if (sym->parent != nullptr) break;
      if ((sym->usage & (USE_READ | USE_WRITTEN | USE_STOCK)) == 0)
        diag(203, sym->name);
      else if ((sym->usage & (USE_WRITTEN | USE_READ | USE_PUBLIC |
                              USE_STOCK)) == USE_WRITTEN)
        diag(204, sym->name);
      if ((sym->usage & (USE_READ | USE_WRITTEN)) != 0) insert_dbgsymbol(sym);
      break;
    }
  }
  return entry;
}

VC_API long stackestimate(symbol *root) {
  // up[f]: the largest sum of stack needs from f up through its callers
  enum : char { UNSEEN = 0, ONCHAIN = 1, DONE = 2 };
  struct Mark {
    char state = UNSEEN;
    long up = 0;
  };
  struct Frame {
    symbol *func; // the function being summed
    int next;     // its next referrer slot to look at
    long size;    // its total so far
  };
  std::unordered_map<const symbol *, Mark> marks;
  std::vector<Frame> chain;
  long best = 0, maxargs = 0;
  for (symbol *start = root->next; start != nullptr; start = start->next) {
    if (start->kind != KIND_FUNCTION || (start->usage & USE_NATIVE) != 0)
      continue;
    if (marks[start].state == DONE) {
      best = std::max(best, marks[start].up);
      continue;
    }
    marks[start].state = ONCHAIN;
    chain.push_back(Frame{start, 0, start->stackneed});
    while (!chain.empty()) {
      Frame &top = chain.back();
      symbol *func = top.func;
      if (top.next < func->referrercount) {
        symbol *caller = func->referrers[top.next++];
        if (caller == nullptr) continue;
        Mark &m = marks[caller];
        if (m.state == ONCHAIN) return -1; // recursion
        if (m.state == DONE) {
          top.size = std::max(top.size, m.up + func->stackneed);
          continue;
        }
        m.state = ONCHAIN;
        chain.push_back(Frame{caller, 0, caller->stackneed});
        continue;
      }
      if ((func->usage & USE_PUBLIC) != 0)
        maxargs = std::max(maxargs, (long)argcount(func));
      Mark &m = marks[func];
      m.state = DONE;
      m.up = top.size;
      long up = top.size;
      chain.pop_back();
      if (!chain.empty()) {
        Frame &below = chain.back();
        below.size = std::max(below.size, up + below.func->stackneed);
      }
    }
    best = std::max(best, marks[start].up);
  }
  return best + maxargs + 2;
}
