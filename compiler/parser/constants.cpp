// Named constants and enumerations, at top level and inside functions.
#include <cstdlib>
#include <cstring>

#include "compiler.h"

namespace {

// A constant declared inside a function takes the level of its block, so
// that the block's clean-up removes it with the block's variables.
void setlocallevel(symbol *sym, int scope, int isnew) {
  if (sym && isnew && scope == SCOPE_LOCAL)
    sym->nesting = blocklevel;
}

// Whether add_constant would find a record of this name rather than add
// one: it looks among the globals first and then among the locals, while
// findconst looks at the locals first and passes over what is no constant
// (a local variable may hide a global constant from findconst).
bool constant_exists(const char *name) {
  return findglb(name) != nullptr || findloc(name) != nullptr;
}

} // namespace

// constdecl = "const" [ tag ":" ] name "=" constant ";"
void declconst(int scope) {
  insert_docstring("\1");
  int tag = vc_addtag(nullptr);
  char name[sNAMEMAX + 1];
  if (!needidentifier(name)) {
    lexclr(1);
    return;
  }
  int line = fline;
  needtoken('=');
  cell value = 0;
  int exprtag = 0;
  vconstexpr(&value, &exprtag, nullptr);
  needtoken(TK_STMTEND);
  if (!matchtag(tag, exprtag, 0)) {
    int save = fline;
    fline = line;
    diag(213);
    fline = save;
  }
  int isnew = !constant_exists(name);
  symbol *sym = add_constant(name, value, scope, tag);
  setlocallevel(sym, scope, isnew);
  if (sym)
    sc_attachdocumentation(sym);
}

// enumdecl = "enum" [ tag ":" ] [ name ] [ "(" rule constant ")" ]
//            "{" [ field { "," field } [ "," ] ] "}" [ ";" ]
// field    = [ tag ":" ] name [ "[" constant "]" ] [ "=" constant ]
void declenum(int scope) {
  cell val;
  char *str;
  int tag = 0, explicittag = 0;
  int tok = lex(&val, &str);
  lexpush();
  if (tok == TK_LABEL) {
    tag = vc_addtag(nullptr);
    explicittag = 1;
  }
  char enumname[sNAMEMAX + 1] = "";
  if (lex(&val, &str) == TK_IDENTIFIER) {
    snprintf(enumname, sizeof enumname, "%s", str);
    if (!explicittag)
      tag = vc_addtag(enumname);
  } else {
    lexpush();
  }

  int multiply = 0;
  cell increment = 1;  // additive step, and the default field size
  cell multiplier = 1; // multiplicative step
  if (matchtoken('(')) {
    if (matchtoken(TK_ADD_ASSIGN)) {
      vconstexpr(&increment, nullptr, nullptr);
    } else if (matchtoken(TK_MUL_ASSIGN)) {
      multiply = 1;
      vconstexpr(&multiplier, nullptr, nullptr);
    } else if (matchtoken(TK_SHL_ASSIGN)) {
      cell n = 0;
      vconstexpr(&n, nullptr, nullptr);
      multiply = 1;
      if (n <= 0)
        multiplier = 1;
      else if (n >= CELL_BITS)
        multiplier = 0;
      else
        multiplier = (cell)((ucell)1 << n);
    }
    needtoken(')');
  }

  symbol *root = nullptr;
  constvalue *members = nullptr;
  // Frees the field list unless it was given to the root, also when a
  // fatal error ends the compilation while the fields are read.
  struct membersguard {
    constvalue **members;
    ~membersguard() {
      if (*members != nullptr) {
        delete_consttable(*members);
        free(*members);
      }
    }
  } guard{&members};
  int rootold = 0;
  if (enumname[0] != '\0') {
    int isnew = !constant_exists(enumname);
    rootold = !isnew;
    root = add_constant(enumname, 0, scope, tag);
    if (root && !isnew && !(root->usage & USE_ENUMROOT))
      root = nullptr; // an ordinary constant of that name: keep it intact
    setlocallevel(root, scope, isnew);
    if (root) {
      members = (constvalue *)calloc(1, sizeof(constvalue));
      if (!members)
        diag(103);
    }
  }

  needtoken('{');
  cell value = 0;
  do {
    if (matchtoken('}')) {
      lexpush();
      break;
    }
    int fieldtag = vc_addtag(nullptr);
    char fname[sNAMEMAX + 1];
    if (!needidentifier(fname)) {
      lexpush();
      break;
    }
    cell size = increment;
    int sizetag = 0;
    if (matchtoken('[')) {
      vconstexpr(&size, &sizetag, nullptr);
      needtoken(']');
    }
    if (matchtoken('='))
      vconstexpr(&value, nullptr, nullptr);
    int isnew = !constant_exists(fname);
    symbol *sym = add_constant(fname, value, scope, tag);
    if (!sym)
      continue;
    if (isnew) {
      setlocallevel(sym, scope, 1);
      sym->indextag = fieldtag;
      sym->sizetag = sizetag;
      sym->length = size;
      sym->dimsleft = 0;
      sym->parent = root;
      if (root) {
        sym->usage |= USE_ENUMFIELD;
        append_constval(members, fname, value, 0);
      }
    }
    if (multiply)
      value = (cell)((ucell)value * (ucell)multiplier * (ucell)size);
    else
      value = (cell)((ucell)value + (ucell)size);
  } while (matchtoken(','));
  needtoken('}');
  // the documentation read so far is the enumeration's; looking for the
  // optional ';' may read the comment of the next declaration
  if (root)
    sc_attachdocumentation(root);
  matchtoken(';');

  if (root) {
    if (rootold && root->members && root->members != members) {
      delete_consttable(root->members);
      free(root->members);
    }
    root->usage |= USE_ENUMROOT;
    root->members = members;
    members = nullptr; // the root owns it now
    root->addr = value;
  }
}
