// Expression evaluator: the precedence levels from the assignment down to the
// multiplicative operators, constant folding, comparison chains, the logical
// and conditional operators and assignment.
//
// Every level function takes a `value` record and returns nonzero when the
// result is an lvalue whose value has not been loaded yet; zero means the
// value is in PRI, or the record is an unloaded constant (KIND_CONSTEXPR), or
// an array whose address is in PRI.
#include "compiler.h"

#include <utility>

int sideeffect = 0;
int sc_intest = 0;
int sc_allowtags = 1;
int sc_allowproccall = 0;
int bitwiseops = 0;
int exprheapcells = 0;
int sc_rationaltag = 0;
int rational_digits = 0;

// Current recursion depth of the evaluator (see expr_enter).
static int exprdepth = 0;
// The tag number of "bool" in this pass, -1 until booltag looks it up.
static int booltagnumber = -1;

void user_inc(void) {}
void user_dec(void) {}

// ORDER OPERATORS
const struct opdesc op_table[OP_COUNT] = {
    {os_mult, "*", 0},  {os_div, "/", 0},   {os_mod, "%", 0},
    {ob_add, "+", 0},   {ob_sub, "-", 0},   {ob_sal, "", 0},
    {os_sar, "", 0},    {ou_sar, "", 0},    {ob_and, "", 0},
    {ob_xor, "", 0},    {ob_or, "", 0},     {os_le, "<=", 1},
    {os_ge, ">=", 1},   {os_lt, "<", 1},    {os_gt, ">", 1},
    {ob_eq, "==", 0},   {ob_ne, "!=", 0},   {lneg, "!", 0},
    {neg, "-", 0},      {user_inc, "++", 0}, {user_dec, "--", 0},
};
static_assert(sizeof op_table / sizeof op_table[0] == OP_COUNT,
              "operator table out of step with OP_*");

// A level function of the evaluator.
typedef int (*levelfunc)(value *lval);

static int exprcond(value *lval);
static int exprrel(value *lval);

void expr_reset(void) {
  sideeffect = 0;
  sc_intest = 0;
  sc_allowtags = 1;
  sc_allowproccall = 0;
  bitwiseops = 0;
  exprheapcells = 0;
  pendingcells = 0;
  exprdepth = 0;
  booltagnumber = -1;
  lastidentname[0] = '\0';
}

void expr_cleanup(void) {
  expr_reset();
  sc_rationaltag = 0;
  rational_digits = 0;
}

// One level deeper in the evaluator; a nesting beyond the limit is fatal.
static inline int enterlevel(void) {
  if (exprdepth >= sEXPRDEPTH_MAX) {
    diag(102, "expression nesting"); // fatal: does not return
    return 0;
  }
  exprdepth++;
  return 1;
}

static inline void leavelevel(void) {
  if (exprdepth > 0)
    exprdepth--;
}

int expr_enter(void) {
  return enterlevel();
}

void expr_leave(void) {
  leavelevel();
}

namespace {
// Keeps the depth counter balanced on every way out of a level (inline:
// the exported expr_enter and expr_leave cost a call per level).
struct depthguard {
  int ok;
  depthguard() : ok(enterlevel()) {}
  ~depthguard() {
    if (ok)
      leavelevel();
  }
  depthguard(const depthguard &) = delete;
  depthguard &operator=(const depthguard &) = delete;
};
} // namespace

void resetvalue(value *lval) {
  lval->symbol = nullptr;
  lval->constant = 0;
  lval->tag = 0;
  lval->kind = 0;
  lval->chaintruth = 0;
}

int booltag(void) {
  if (booltagnumber < 0)
    booltagnumber = vc_addtag("bool");
  return booltagnumber;
}

int iscommutative(opemitter oper) {
  return oper == ob_add || oper == os_mult || oper == ob_eq || oper == ob_ne ||
         oper == ob_and || oper == ob_xor || oper == ob_or;
}

int floordiv(cell a, cell b, cell *quot, cell *rem) {
  if (b == 0) {
    *quot = 0;
    *rem = 0;
    return 0;
  }
  if (a == CELLMIN && b == -1) {
    // the quotient wraps to cellmin, the remainder is 0
    *quot = CELLMIN;
    *rem = 0;
    return 1;
  }
  cell q = a / b;
  cell r = a % b;
  // truncating division rounds toward zero; the floored form rounds down, so
  // a remainder whose sign differs from the divisor's needs one step
  if (r != 0 && ((r < 0) != (b < 0))) {
    q -= 1; // cannot overflow: |b| >= 2 here, so |q| < |cellmin|
    r += b; // opposite signs: cannot overflow
  }
  *quot = q;
  *rem = r;
  return 1;
}

cell foldconst(cell a, opemitter oper, cell b, char *truth) {
  const unsigned shiftmask = CELLSIZE * 8 - 1;
  ucell ua = (ucell)a, ub = (ucell)b;
  if (oper == ob_or)
    return (cell)(ua | ub);
  if (oper == ob_xor)
    return (cell)(ua ^ ub);
  if (oper == ob_and)
    return (cell)(ua & ub);
  if (oper == ob_eq)
    return a == b;
  if (oper == ob_ne)
    return a != b;
  if (oper == os_le || oper == os_ge || oper == os_lt || oper == os_gt) {
    int holds = oper == os_le   ? a <= b
                : oper == os_ge ? a >= b
                : oper == os_lt ? a < b
                                : a > b;
    if (!holds && truth != nullptr)
      *truth = 0;
    return b;
  }
  if (oper == ob_sal)
    return (cell)(ua << (ub & shiftmask));
  if (oper == os_sar)
    return a >> (ub & shiftmask); // arithmetic shift of a signed cell
  if (oper == ou_sar)
    return (cell)(ua >> (ub & shiftmask));
  if (oper == ob_add)
    return (cell)(ua + ub);
  if (oper == ob_sub)
    return (cell)(ua - ub);
  if (oper == os_mult)
    return (cell)(ua * ub);
  if (oper == os_div || oper == os_mod) {
    cell q, r;
    if (!floordiv(a, b, &q, &r)) {
      diag(29);
      return 0;
    }
    return oper == os_div ? q : r;
  }
  diag(29);
  return 0;
}

void checkretval(symbol *sym) {
  if (sym == nullptr || sym->kind != KIND_FUNCTION)
    return;
  if ((sym->usage & USE_DEFINED) != 0) {
    if (sym != curfunc && (sym->usage & USE_RETVALUE) == 0) {
      char dname[sDISPLAYMAX];
      funcdisplayname(dname, sym->name);
      diag(209, dname);
    }
  } else {
    sym->usage |= USE_RETVALUE;
  }
}

// Evaluates one operand at `level` and withdraws its code when the result is
// a constant.
static int operand(levelfunc level, value *lval) {
  int index = 0;
  cell cidx = 0;
  stgget(&index, &cidx);
  int r = level(lval);
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  return r;
}

// Folds two constant operands into lval1 (no code is left for them).
static void foldconstants(opemitter oper, value *lval1, const value *lval2) {
  if (!matchtag(lval1->tag, lval2->tag, 0))
    diag(213);
  lval1->constant = foldconst(lval1->constant, oper, lval2->constant, &lval1->chaintruth);
}

// A cell selected by a sized enumeration field: as the source of an array
// copy it stands for the field's cells, so its address is what counts.
static int issizedfield(const value *lval) {
  return lval->kind == KIND_ARRAYCELL && lval->constant > 0;
}

// Evaluates the right operand of `oper` into lval2 and applies the operator
// to lval1 and lval2 (result in lval1). Without an operator it only brings
// the right operand into PRI and the left one into ALT; with `arraysource`
// (the source of an array copy) a sized field's cell keeps its address in
// PRI instead of being loaded.
static void binop(opemitter oper, levelfunc level, value *lval1, value *lval2,
                  int arraysource = 0) {
  int index = 0;
  cell cidx = 0;
  stgget(&index, &cidx);
  if (lval1->kind == KIND_CONSTEXPR) {
    if (operand(level, lval2)) {
      rvalue(lval2);
    } else if (lval2->kind == KIND_CONSTEXPR && oper != nullptr && staging &&
               lval1->tag == 0 && lval2->tag == 0) {
      // two untagged constants call no operator function and are folded
      // below, which would withdraw their loads: they are not written
      foldconstants(oper, lval1, lval2);
      return;
    } else if (lval2->kind == KIND_CONSTEXPR) {
      ldconst(lval2->constant, sPRI);
    }
    ldconst(lval1->constant, sALT);
  } else {
    pushreg(sPRI);
    if (operand(level, lval2) && !(arraysource && issizedfield(lval2)))
      rvalue(lval2);
    if (lval2->kind != KIND_CONSTEXPR) {
      popreg(sALT);
    } else if (oper != nullptr && iscommutative(oper)) {
      stgdel(index, cidx); // the push
      ldconst(lval2->constant, sALT);
      std::swap(*lval1, *lval2);
    } else {
      ldconst(lval2->constant, sPRI);
      popreg(sALT);
    }
  }
  if (oper == nullptr)
    return;
  checkretval(lval1->symbol);
  checkretval(lval2->symbol);
  if (isarraykind(lval1->kind))
    diag(33, symname_or_unknown(lval1->symbol));
  else if (isarraykind(lval2->kind))
    diag(33, symname_or_unknown(lval2->symbol));
  if (check_userop(oper, lval1->tag, lval2->tag, 2, nullptr, &lval1->tag)) {
    lval1->kind = KIND_EXPRESSION;
    lval1->constant = 0;
  } else if (lval1->kind == KIND_CONSTEXPR && lval2->kind == KIND_CONSTEXPR) {
    stgdel(index, cidx);
    foldconstants(oper, lval1, lval2);
  } else {
    if (!matchtag(lval1->tag, lval2->tag, 0))
      diag(213);
    oper();
    lval1->kind = KIND_EXPRESSION;
  }
}

// Takes the pushed-back token that peektoken returned.
static void taketoken(void) {
  cell val;
  char *str;
  lex(&val, &str);
}

// Reads one of the `count` operator tokens of a level; returns its position
// plus 1, or 0 when none follows (the token stays in the stream).
static int nextop(const int *tokens, int count) {
  int tok = peektoken();
  for (int i = 0; i < count; i++)
    if (tokens[i] == tok) {
      taketoken();
      return i + 1;
    }
  return 0;
}

// A left-associative level after its first operand (`r` as that operand's
// level returned it): `tokens` are its operators, `base` the table index of
// the first one, `next` the next tighter level.
static int binlevel(const int *tokens, int count, int base, levelfunc next,
                    value *lval, int equality, int r) {
  int op = nextop(tokens, count);
  if (op == 0)
    return r;
  sc_allowproccall = 0;
  if (r)
    rvalue(lval);
  int chained = 0;
  do {
    if (equality && chained && bitwiseops != 0)
      diag(212);
    opemitter oper = op_table[base + op - 1].emit;
    value lval2 = {};
    binop(oper, next, lval, &lval2);
    if (oper == ob_and || oper == ob_or)
      bitwiseops++;
    if (equality)
      lval->tag = booltag();
    chained = 1;
    op = nextop(tokens, count);
    if (op != 0)
      sc_allowproccall = 0;
  } while (op != 0);
  return 0;
}

// The arithmetic and bitwise levels, tightest first:
//   exprmul   = exprunary { ("*" | "/" | "%") exprunary }
//   expradd   = exprmul { ("+" | "-") exprmul }
//   exprshift = expradd { ("<<" | ">>" | ">>>") expradd }
//   exprband  = exprshift { "&" exprshift }
//   exprxor   = exprband { "^" exprband }
//   exprbor   = exprxor { "|" exprxor }
enum { LV_MUL = 1, LV_ADD, LV_SHIFT, LV_BAND, LV_XOR, LV_BOR };

static int exprmul(value *lval);
static int expradd(value *lval);
static int exprshift(value *lval);
static int exprband(value *lval);
static int exprxor(value *lval);

namespace {
// One arithmetic level for binlevel.
struct arithdesc {
  const int *tokens; // its operators
  int count;         // their number
  int base;          // op_table index of the first
  levelfunc next;    // the next tighter level
};
} // namespace

static const int multokens[] = {'*', '/', '%'};
static const int addtokens[] = {'+', '-'};
static const int shifttokens[] = {TK_SHL, TK_SHR, TK_SHRU};
static const int bandtokens[] = {'&'};
static const int xortokens[] = {'^'};
static const int bortokens[] = {'|'};

// The arithmetic levels by LV_* - 1.
static const arithdesc arithlevels[LV_BOR] = {
    {multokens, 3, OP_MULT, exprunary}, {addtokens, 2, OP_ADD, exprmul},
    {shifttokens, 3, OP_SAL, expradd},  {bandtokens, 1, OP_AND, exprshift},
    {xortokens, 1, OP_XOR, exprband},   {bortokens, 1, OP_OR, exprxor},
};

// The LV_* level of an arithmetic or bitwise operator token; 0 for any
// other token.
static int arithop(int tok) {
  switch (tok) {
  case '*': case '/': case '%':
    return LV_MUL;
  case '+': case '-':
    return LV_ADD;
  case TK_SHL: case TK_SHR: case TK_SHRU:
    return LV_SHIFT;
  case '&':
    return LV_BAND;
  case '^':
    return LV_XOR;
  case '|':
    return LV_BOR;
  default:
    return 0;
  }
}

// The levels LV_MUL up to `top` over one operand of exprunary. This does what
// the levels nested one in another do, without passing through each: all of
// them start at the same place of the staging buffer, so the code of a
// constant is withdrawn there once per finished level, and a level whose
// operators do not follow returns its operand untouched. After a level's
// operators only those of looser levels can follow.
static int arithlevel(int top, value *lval) {
  int index = 0;
  cell cidx = 0;
  stgget(&index, &cidx);
  int r = exprunary(lval);
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  int done = 0; // the tightest level that may no longer take operators
  int level;
  while ((level = arithop(peektoken())) > done && level <= top) {
    const arithdesc &d = arithlevels[level - 1];
    r = binlevel(d.tokens, d.count, d.base, d.next, lval, 0, r);
    if (lval->kind == KIND_CONSTEXPR)
      stgdel(index, cidx);
    done = level;
  }
  return r;
}

static int exprmul(value *lval) { return arithlevel(LV_MUL, lval); }
static int expradd(value *lval) { return arithlevel(LV_ADD, lval); }
static int exprshift(value *lval) { return arithlevel(LV_SHIFT, lval); }
static int exprband(value *lval) { return arithlevel(LV_BAND, lval); }
static int exprxor(value *lval) { return arithlevel(LV_XOR, lval); }
static int exprbor(value *lval) { return arithlevel(LV_BOR, lval); }

// exprrel = exprbor { ("<=" | ">=" | "<" | ">") exprbor }   (chained),
// after its first operand (`r` as exprbor returned it).
//
// The truth of the comparisons so far is kept in `acc` while all of them
// folded; once one is compiled to code, it lives in PRI and, while the next
// comparison runs, on the stack (relop_prefix / relop_suffix).
static int relrest(value *lval, int r) {
  static const int tokens[] = {TK_LE, TK_GE, '<', '>'};
  int op = nextop(tokens, 4);
  if (op == 0)
    return r;
  sc_allowproccall = 0;
  if (r)
    rvalue(lval);
  int accconst = 1; // truth still a compile-time constant
  char acc = 1;     // that constant
  int count = 0;
  value lval2 = {};
  do {
    if (count > 0) {
      if (bitwiseops != 0)
        diag(212);
      if (!accconst)
        relop_prefix();
      *lval = lval2; // the previous right operand is the next left operand
    }
    lval2 = value{};
    lval->chaintruth = 1;
    binop(op_table[OP_LE + op - 1].emit, exprbor, lval, &lval2);
    if (lval->kind == KIND_CONSTEXPR) {
      // folded: lval->constant is the right operand, chaintruth the result
      if (accconst) {
        acc = (char)(acc && lval->chaintruth);
      } else {
        ldconst(lval->chaintruth, sPRI);
        relop_suffix();
      }
    } else {
      // PRI holds this comparison's truth, ALT its right operand
      if (count > 0 && !accconst) {
        relop_suffix();
      } else if (accconst && !acc) {
        ldconst(0, sPRI); // an earlier folded comparison failed
      }
      accconst = 0;
    }
    count++;
    op = nextop(tokens, 4);
    if (op != 0)
      sc_allowproccall = 0;
  } while (op != 0);
  lval->tag = booltag();
  if (accconst) {
    lval->kind = KIND_CONSTEXPR;
    lval->constant = acc;
  } else {
    lval->kind = KIND_EXPRESSION;
    lval->constant = 0;
  }
  return 0;
}

// expreq = exprrel { ("==" | "!=") exprrel }, after its first operand.
static int eqrest(value *lval, int r) {
  static const int tokens[] = {TK_EQ, TK_NE};
  return binlevel(tokens, 2, OP_EQ, exprrel, lval, 1, r);
}

// A short-circuit chain of "||" (jmp_ne0) or "&&" (jmp_eq0) after its first
// operand (`r` as that operand's level returned it); the chain started at
// `index`/`cidx` of the staging buffer.
static int logchain(int optoken, void (*jumpop)(int), int dropval, int endval,
                    levelfunc next, value *lval, int r, int index, cell cidx) {
  int allconst = 1;
  int droplab = -1;
  int count = 0;
  cell acc = 0;
  for (;;) {
    if (count > 0) {
      resetvalue(lval);
      r = operand(next, lval);
    }
    if (lval->kind != KIND_CONSTEXPR)
      allconst = 0;
    if (allconst) {
      if (count > 0) {
        int a = acc != 0, b = lval->constant != 0;
        lval->constant = optoken == TK_LOGOR ? (a || b) : (a && b);
      }
      acc = lval->constant;
    }
    if (matchtoken(optoken) != 1)
      break;
    sc_allowproccall = 0;
    if (droplab < 0)
      droplab = getlabel();
    if (r)
      rvalue(lval);
    else if (lval->kind == KIND_CONSTEXPR)
      ldconst(lval->constant, sPRI);
    jumpop(droplab);
    count++;
  }
  if (count == 0)
    return r;
  if (r)
    rvalue(lval);
  else if (lval->kind == KIND_CONSTEXPR)
    ldconst(lval->constant, sPRI);
  jumpop(droplab);
  ldconst(endval, sPRI);
  int endlab = getlabel();
  jumplabel(endlab);
  setlabel(droplab);
  ldconst(dropval, sPRI);
  setlabel(endlab);
  lval->symbol = nullptr;
  lval->tag = booltag();
  if (allconst) {
    lval->kind = KIND_CONSTEXPR;
    lval->constant = acc;
    stgdel(index, cidx);
  } else {
    lval->kind = KIND_EXPRESSION;
    lval->constant = 0;
  }
  return 0;
}

static int expreq(value *lval);
static int exprland(value *lval);

// Loads a branch of a conditional into PRI.
static void loadbranch(value *lval, int r) {
  if (r)
    rvalue(lval);
  else if (lval->kind == KIND_CONSTEXPR)
    ldconst(lval->constant, sPRI);
}

// exprcond = exprlor [ "?" exprcond ":" exprcond ], after its first operand.
static int condrest(value *lval, int r) {
  if (matchtoken('?') != 1)
    return r;
  int flab = getlabel();
  int endlab = getlabel();
  value lval2 = {};
  if (r) {
    rvalue(lval);
  } else if (lval->kind == KIND_CONSTEXPR) {
    ldconst(lval->constant, sPRI);
    diag(lval->constant != 0 ? 206 : 205);
  }
  jmp_eq0(flab);
  int savetags = sc_allowtags;
  sc_allowtags = 0;
  resetvalue(lval);
  r = exprcond(lval);
  loadbranch(lval, r);
  sc_allowtags = savetags;
  jumplabel(endlab);
  setlabel(flab);
  needtoken(':');
  int r2 = exprcond(&lval2);
  loadbranch(&lval2, r2);
  if (isarraykind(lval->kind) != isarraykind(lval2.kind)) {
    const symbol *sym = isarraykind(lval->kind) ? lval->symbol : lval2.symbol;
    diag(33, symname_or_unknown(sym));
  }
  if (!matchtag(lval->tag, lval2.tag, 0))
    diag(213);
  setlabel(endlab);
  if (lval->kind == KIND_ARRAY)
    lval->kind = KIND_REFARRAY;
  else if (lval->kind != KIND_REFARRAY)
    lval->kind = KIND_EXPRESSION;
  return 0;
}

// The levels above the bitwise "|", loosest last.
enum { LV_REL = LV_BOR + 1, LV_EQ, LV_LAND, LV_LOR, LV_COND };

// Nonzero for a token that one of the levels LV_REL..LV_COND takes.
static int isupperop(int tok) {
  switch (tok) {
  case TK_LE: case TK_GE: case '<': case '>':
  case TK_EQ: case TK_NE:
  case TK_LOGAND: case TK_LOGOR:
  case '?':
    return 1;
  default:
    return 0;
  }
}

// The levels LV_REL up to `top` over one operand of exprbor, in the manner
// of arithlevel: each level goes on from the operand that the tighter levels
// left, all of them from the same place of the staging buffer, and when the
// next token is no operator of any of them, the operand is the result.
//   exprrel  = exprbor { ("<=" | ">=" | "<" | ">") exprbor }
//   expreq   = exprrel { ("==" | "!=") exprrel }
//   exprland = expreq { "&&" expreq }
//   exprlor  = exprland { "||" exprland }
//   exprcond = exprlor [ "?" exprcond ":" exprcond ]
static int upperlevel(int top, value *lval) {
  int index = 0;
  cell cidx = 0;
  stgget(&index, &cidx);
  int r = exprbor(lval);
  if (!isupperop(peektoken()))
    return r;
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  r = relrest(lval, r);
  if (top == LV_REL)
    return r;
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  r = eqrest(lval, r);
  if (top == LV_EQ)
    return r;
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  r = logchain(TK_LOGAND, jmp_eq0, 0, 1, expreq, lval, r, index, cidx);
  if (top == LV_LAND)
    return r;
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  r = logchain(TK_LOGOR, jmp_ne0, 1, 0, exprland, lval, r, index, cidx);
  if (top == LV_LOR)
    return r;
  if (lval->kind == KIND_CONSTEXPR)
    stgdel(index, cidx);
  return condrest(lval, r);
}

static int exprrel(value *lval) { return upperlevel(LV_REL, lval); }
static int expreq(value *lval) { return upperlevel(LV_EQ, lval); }
static int exprland(value *lval) { return upperlevel(LV_LAND, lval); }
static int exprcond(value *lval) { return upperlevel(LV_COND, lval); }

// Slot value of an index list that no constant index set.
static const cell IDX_UNSET = CELLMIN;

// The assignment operators with their emitters (none for "=").
namespace {
struct assignop {
  int token;
  int opindex; // -1 for "="
};
} // namespace
static const assignop assignops[] = {
    {'=', -1},           {TK_MUL_ASSIGN, OP_MULT}, {TK_DIV_ASSIGN, OP_DIV},
    {TK_MOD_ASSIGN, OP_MOD}, {TK_ADD_ASSIGN, OP_ADD}, {TK_SUB_ASSIGN, OP_SUB},
    {TK_SHL_ASSIGN, OP_SAL}, {TK_SHRU_ASSIGN, OP_USAR}, {TK_SHR_ASSIGN, OP_SAR},
    {TK_AND_ASSIGN, OP_AND}, {TK_XOR_ASSIGN, OP_XOR}, {TK_OR_ASSIGN, OP_OR},
};

static_assert(TK_OR_ASSIGN - TK_MUL_ASSIGN + 2 == sizeof assignops / sizeof assignops[0],
              "the compound assignment tokens are one range");

// The assignment operator of a token, null for any other token.
static const assignop *findassignop(int tok) {
  if (tok != '=' && (tok < TK_MUL_ASSIGN || tok > TK_OR_ASSIGN))
    return nullptr; // the common case: no assignment follows
  for (const assignop &a : assignops)
    if (a.token == tok)
      return &a;
  return nullptr;
}

// Compiles (and discards) the right-hand side of a refused assignment so
// that parsing goes on after it.
static void skipsource(void) {
  value dummy = {};
  if (exprassign(&dummy))
    rvalue(&dummy);
}

// The array form of an assignment; PRI holds the source address, ALT the
// target's. Returns 0 when the assignment was refused.
static int arrayassign(const value *target, const value *source) {
  symbol *tsym = target->symbol;
  int sizedtarget = target->kind == KIND_ARRAYCELL || target->kind == KIND_ARRAYCHAR;
  cell destlen = sizedtarget ? target->constant : tsym->length;
  int exact = 1;
  cell srclen;
  int levels = 0, idxtag = 0;
  symbol *ssym = source->symbol;
  if (!isarraykind(source->kind) && (ssym == nullptr || source->constant <= 0)) {
    diag(33, tsym->name);
    return 0;
  }
  if (ssym != nullptr) {
    if (source->constant != 0) {
      if (ssym->dimsleft != 0) {
        diag(28, ssym->name);
        return 0;
      }
      srclen = source->constant;
    } else {
      srclen = ssym->length;
      levels = ssym->dimsleft;
      idxtag = ssym->indextag;
      if (levels == 0 && idxtag == 0 && tsym->indextag == 0)
        exact = 0;
    }
  } else if (source->constant < 0) {
    srclen = -source->constant;
    if (tsym->indextag == 0)
      exact = 0;
  } else {
    srclen = source->constant;
  }
  if (tsym->dimsleft != levels) {
    diag(48);
    return 0;
  }
  if (srclen == 0 || destlen < srclen || (exact && destlen != srclen)) {
    diag(47);
    return 0;
  }
  if (target->kind != KIND_ARRAYCELL && !matchtag(tsym->indextag, idxtag, 1))
    diag(229, ssym != nullptr ? ssym->name : tsym->name);
  cell size = srclen;
  if (levels > 0) {
    symbol *t = tsym, *s = ssym;
    for (int i = 0; i < levels; i++) {
      t = finddepend(t);
      s = finddepend(s);
      if (t == nullptr || s == nullptr)
        break;
      if (t->length != s->length)
        diag(47);
      else if (!matchtag(t->indextag, s->indextag, 1))
        diag(229, s->name);
    }
    size = arraycells(tsym);
  }
  memcopy(size * CELLSIZE);
  return 1;
}

// exprassign = exprcond [ assignop exprassign ]
int exprassign(value *lval) {
  depthguard guard;
  if (!guard.ok) {
    resetvalue(lval);
    lval->kind = KIND_CONSTEXPR;
    return 0;
  }
  int bwsave = bitwiseops;
  bitwiseops = 0;
  cell tgtidx[sDIMEN_MAX] = {IDX_UNSET, IDX_UNSET, IDX_UNSET};
  cell srcidx[sDIMEN_MAX] = {IDX_UNSET, IDX_UNSET, IDX_UNSET};
  cell *calleridx = lval->indices;
  if (calleridx == nullptr)
    lval->indices = tgtidx;
  int r = operand(exprcond, lval);
  if (lval->kind != KIND_ARRAYCELL && lval->kind != KIND_ARRAYCHAR)
    lval->indices = nullptr;
  if (lval->kind == KIND_CONSTEXPR)
    ldconst(lval->constant, sPRI);

  cell val;
  char *st;
  int tok = lex(&val, &st);
  const assignop *aop = findassignop(tok);
  if (aop == nullptr) {
    lexpush();
    // a variable index dropped the list: the caller must not see the
    // constant indices set before it
    if (lval->indices != nullptr)
      lval->indices = calleridx;
    bitwiseops = bwsave;
    return r;
  }
  opemitter oper = aop->opindex >= 0 ? op_table[aop->opindex].emit : nullptr;
  if (oper == nullptr && sc_intest)
    diag(211);

  // target checks
  int refused = 0;
  if (isarraykind(lval->kind)) {
    if (oper != nullptr) {
      diag(23);
      refused = 1;
    } else if (lval->symbol == nullptr) {
      diag(22); // a literal is no place to store into
      refused = 1;
    } else if (arraycells(lval->symbol) == 0) {
      diag(46, lval->symbol->name);
      refused = 1;
    }
  } else if (!r) {
    diag(22);
    refused = 1;
  }
  if (!refused && lval->symbol != nullptr && (lval->symbol->usage & USE_CONST) != 0) {
    diag(22);
    refused = 1;
  }
  if (refused) {
    skipsource();
    lval->indices = calleridx;
    bitwiseops = bwsave;
    resetvalue(lval);
    lval->kind = KIND_EXPRESSION;
    return 0;
  }

  value target = *lval;
  sc_allowproccall = 0;
  lval->indices = calleridx;
  value lval2 = {};
  int kind = target.kind;
  if (isarraykind(kind) || kind == KIND_ARRAYCELL || kind == KIND_ARRAYCHAR) {
    if (oper != nullptr) {
      pushreg(sPRI);
      rvalue(lval);
    }
    lval2.indices = srcidx;
    binop(oper, exprassign, lval, &lval2, oper == nullptr && isarraykind(kind));
    if (lval2.kind != KIND_ARRAYCELL && lval2.kind != KIND_ARRAYCHAR)
      lval2.indices = nullptr;
    if (oper != nullptr) {
      popreg(sALT);
    } else if (target.indices != nullptr && lval2.indices != nullptr &&
               target.kind == lval2.kind && target.symbol == lval2.symbol) {
      int same = 1;
      for (int i = 0; i < sDIMEN_MAX; i++)
        if (target.indices[i] != lval2.indices[i])
          same = 0;
      if (same)
        diag(226, symname_or_unknown(target.symbol));
    }
  } else if (oper != nullptr) {
    rvalue(lval);
    binop(oper, exprassign, lval, &lval2);
  } else {
    int r2 = exprassign(&lval2);
    if (r2)
      rvalue(&lval2);
    else if (lval2.kind == KIND_VARIABLE)
      lval2.kind = KIND_EXPRESSION;
    checkretval(lval2.symbol);
    if (lval2.kind == KIND_VARIABLE && target.kind == KIND_VARIABLE &&
        lval2.symbol == target.symbol)
      diag(226, symname_or_unknown(target.symbol));
  }

  int isarrayform =
      isarraykind(kind) ||
      ((kind == KIND_ARRAYCELL || kind == KIND_ARRAYCHAR) && target.constant >= 2 &&
       target.symbol != nullptr && target.symbol->dimsleft == 0 && oper == nullptr &&
       isarraykind(lval2.kind));
  if (isarrayform) {
    if (!arrayassign(&target, &lval2)) {
      bitwiseops = bwsave;
      lval->kind = KIND_EXPRESSION;
      return 0;
    }
  } else {
    if (isarraykind(lval2.kind))
      diag(6);
    check_userop(nullptr, lval2.tag, target.tag, 2, &target, &lval2.tag);
    store(&target);
  }
  if (oper == nullptr && !matchtag(target.tag, lval2.tag, 1))
    diag(213);
  if (target.symbol != nullptr)
    markusage(target.symbol, USE_WRITTEN);
  bitwiseops = bwsave;
  sideeffect = 1;
  lval->kind = KIND_EXPRESSION;
  return 0;
}

int expression(cell *val, int *tag, symbol **symptr, int chkfuncresult) {
  int saved = exprheapcells;
  value lval = {};
  if (exprassign(&lval))
    rvalue(&lval);
  if (saved != exprheapcells)
    modheap((saved - exprheapcells) * CELLSIZE);
  exprheapcells = saved;
  if (lval.kind == KIND_CONSTEXPR && val != nullptr)
    *val = lval.constant;
  if (tag != nullptr)
    *tag = lval.tag;
  if (symptr != nullptr)
    *symptr = lval.symbol;
  if (chkfuncresult)
    checkretval(lval.symbol);
  return lval.kind;
}

int vconstexpr(cell *val, int *tag, symbol **symptr) {
  int index = 0;
  cell cidx = 0;
  cell v = 0;
  int t = 0;
  symbol *s = nullptr;
  stgset(1);
  stgget(&index, &cidx);
  errorset(ERRSET_MARKEXPR);
  int kind = expression(&v, &t, &s, 0);
  stgdel(index, cidx);
  stgset(0);
  int isconst = kind == KIND_CONSTEXPR;
  if (!isconst) {
    diag(8);
    v = 0;
    t = 0;
    s = nullptr;
  }
  if (val != nullptr)
    *val = v;
  if (tag != nullptr)
    *tag = t;
  if (symptr != nullptr)
    *symptr = s;
  errorset(ERRSET_RELEASEEXPR);
  return isconst;
}
