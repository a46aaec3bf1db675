// Tags and user-defined operators: tag compatibility and the search for, and
// call of, operator functions on tagged operands.
#include "compiler.h"

int matchtag(int formaltag, int actualtag, int allowcoerce) {
  // the export bit is bookkeeping of the tag table, not part of the tag
  unsigned formal = (unsigned)formaltag & ~PUBLICTAG;
  unsigned actual = (unsigned)actualtag & ~PUBLICTAG;
  if (formal == actual)
    return 1;
  return allowcoerce && formal == 0 && (actual & FIXEDTAG) == 0;
}

int checktag(const int *tags, int numtags, int actualtag) {
  for (int i = 0; i < numtags; i++)
    if (matchtag(tags[i], actualtag, 1))
      return 1;
  return 0;
}

namespace {
// What check_userop found for an operator and two tags.
struct useropinfo {
  symbol *sym;       // the operator function
  const char *name;  // operator text
  int keeppri;       // keep the right operand (comparisons)
  int keepalt;       // keep ALT (assignment to an array cell)
  int swapped;       // operands exchanged (commutative operator)
};
} // namespace

static int isunarymarker(opemitter oper) {
  return oper == lneg || oper == neg || oper == user_inc || oper == user_dec;
}

// Looks the operator function up without writing code; 0 when there is none.
static int find_userop(opemitter oper, int tag1, int tag2, int numparam,
                       const value *lval, useropinfo *info) {
  // the record is read only after a find
  if (tag1 == 0 && (numparam == 1 || tag2 == 0))
    return 0; // untagged operands never call user operators
  info->sym = nullptr;
  info->name = nullptr;
  info->keeppri = info->keepalt = info->swapped = 0;
  if (numparam != 2) {
    if (!isunarymarker(oper))
      return 0;
    for (int i = OP_LNEG; i <= OP_DEC; i++)
      if (op_table[i].emit == oper)
        info->name = op_table[i].name;
  } else if (oper != nullptr) {
    for (int i = 0; i < OP_LNEG; i++)
      if (op_table[i].emit == oper) {
        info->name = op_table[i].name;
        info->keeppri = op_table[i].keep;
      }
    if (info->name == nullptr || info->name[0] == '\0')
      return 0;
  } else {
    info->name = "=";
    info->keepalt = lval != nullptr &&
                    (lval->kind == KIND_ARRAYCELL || lval->kind == KIND_ARRAYCHAR);
  }
  if (info->name == nullptr)
    return 0;
  char symname[sOPNAMEMAX + 32];
  operator_symname(symname, info->name, tag1, tag2, numparam, tag2);
  symbol *sym = findglb(symname);
  if (sym == nullptr) {
    if (tag1 == tag2 || oper == nullptr || !iscommutative(oper))
      return 0;
    operator_symname(symname, info->name, tag2, tag1, numparam, tag1);
    sym = findglb(symname);
    if (sym == nullptr)
      return 0;
    info->swapped = 1;
  }
  if (sym->kind != KIND_FUNCTION)
    return 0;
  info->sym = sym;
  return 1;
}

int userop_exists(opemitter oper, int tag1, int tag2, int numparam, const value *lval) {
  useropinfo info;
  return find_userop(oper, tag1, tag2, numparam, lval, &info) && info.sym != curfunc;
}

int check_userop(opemitter oper, int tag1, int tag2, int numparam, value *lval,
                 int *resulttag) {
  if (tag1 == 0 && (numparam == 1 || tag2 == 0))
    return 0; // the common case, answered before any lookup
  useropinfo info;
  if (!find_userop(oper, tag1, tag2, numparam, lval, &info))
    return 0;
  symbol *sym = info.sym;
  if ((sym->usage & (USE_MISSING | USE_PROTOTYPED)) != USE_PROTOTYPED) {
    char dname[sDISPLAYMAX];
    funcdisplayname(dname, sym->name);
    if ((sym->usage & USE_MISSING) != 0)
      diag(4, dname);
    if ((sym->usage & USE_PROTOTYPED) == 0)
      diag(71, dname);
  }
  if (sym == curfunc)
    return 0; // inside an operator's own body the operator is the built-in one

  int incdec = oper == user_inc || oper == user_dec;
  int elemtarget = lval != nullptr &&
                   (lval->kind == KIND_ARRAYCELL || lval->kind == KIND_ARRAYCHAR);
  if (incdec && lval != nullptr) {
    if (elemtarget)
      pushreg(sPRI); // keep the element's address
    rvalue(lval);
  }
  if (info.keeppri)
    pushreg(sPRI);
  else if (info.keepalt)
    pushreg(sALT);
  if (oper == nullptr)
    numparam = 1; // the assignment operator takes the source value only
  if (numparam == 1) {
    pushreg(sPRI);
  } else if (info.swapped) {
    pushreg(sALT);
    pushreg(sPRI);
  } else {
    pushreg(sPRI);
    pushreg(sALT);
  }
  markexpr(sPARM, nullptr, 0);
  pushval((cell)numparam * CELLSIZE);
  ffcall(sym, nullptr, numparam);
  if (sc_status != 3) {
    markusage(sym, USE_READ);
    // skipped code calls nothing, so its libraries are not counted
    if ((sym->usage & USE_NATIVE) != 0 && sym->library != nullptr)
      sym->library->value++;
  }
  sideeffect = 1;
  if (resulttag != nullptr)
    *resulttag = sym->tag;
  if (info.keeppri || info.keepalt)
    popreg(sALT);
  if (incdec && lval != nullptr) {
    if (elemtarget)
      popreg(sALT);
    store(lval);
    moveto1();
  }
  return 1;
}
