// Statements of a function body: blocks, if/else, loops, switch, goto and
// labels, break/continue, return, exit, sleep, assert, local declarations
// and expression statements, with the destructor calls at scope ends.
#include <cstdlib>
#include <cstring>
#include <map>
#include <pthread.h>

#include "compiler.h"

namespace {

// One loop: [0] locals to keep on break, [1] on continue, [2] continue
// label, [3] exit label.
int loopstack[sLOOPMAX][4];
// Entries in use on the loop stack.
int looptop = 0;
// Current depth of nested statements.
int stmtdepth = 0;

// Where the outermost statement of the function started on the machine
// stack, and how many bytes below it the nesting may use.
char *stmtstackbase = nullptr;
size_t stmtstackbudget = 0;

// The lowest address and the size of the running thread's stack; low is
// null when the thread cannot tell.
struct threadstack {
  char *low = nullptr;
  size_t size = 0;
  threadstack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *base = nullptr;
      size_t length = 0;
      if (pthread_attr_getstack(&attr, &base, &length) == 0 && base != nullptr) {
        low = (char *)base;
        size = length;
      }
      pthread_attr_destroy(&attr);
    }
  }
};

// The machine stack that the running thread has left below `here`, less a
// reserve for what the innermost statement still calls (half of it, at
// most 1 MB); 1 MB when the thread's stack cannot be asked for.
// The stack of the thread that runs the compilation, asked for at the
// start of every pass (asking costs a read of the process's memory map).
threadstack stack;

size_t stackleft(char *here) {
  size_t left = (size_t)1 << 20;
  if (stack.low != nullptr && here > stack.low && (size_t)(here - stack.low) <= stack.size) {
    size_t room = (size_t)(here - stack.low);
    size_t reserve = room / 2 < ((size_t)1 << 20) ? room / 2 : (size_t)1 << 20;
    left = room - reserve;
  }
  return left;
}

// Bounds the recursion of nested statements: by depth, and by the machine
// stack it takes (frames are much larger in instrumented builds, and a
// host may compile on a thread with a small stack).
struct nestguard {
  nestguard() {
    char *here = (char *)__builtin_frame_address(0);
    if (stmtdepth == 0) {
      stmtstackbase = here;
      stmtstackbudget = stackleft(here);
    }
    if (stmtdepth >= sNESTMAX ||
        (here < stmtstackbase && (size_t)(stmtstackbase - here) > stmtstackbudget))
      diag(102, "statement nesting");
    stmtdepth++;
  }
  ~nestguard() { stmtdepth--; }
  nestguard(const nestguard &) = delete;
  nestguard &operator=(const nestguard &) = delete;
};

// ifstmt = "if" "(" condition ")" statement [ "else" statement ]
void doif() {
  int indent = stmtindent;
  int l1 = getlabel();
  condjump(l1, 1, 0);
  compilestmt(nullptr, 0);
  if (matchtoken(TK_ELSE)) {
    if (stmtindent < indent && sc_tabsize > 0)
      diag(217);
    int l2 = getlabel();
    if (prevstmt != TK_RETURN && prevstmt != TK_GOTO)
      jumplabel(l2);
    setlabel(l1);
    compilestmt(nullptr, 0);
    setlabel(l2);
  } else {
    setlabel(l1);
  }
}

// whilestmt = "while" "(" condition ")" statement
void dowhile() {
  int entry[4] = {(int)declared, (int)declared, getlabel(), getlabel()};
  pushloop(entry);
  setlabel(entry[2]);
  setline(1);
  condjump(entry[3], 1, 0);
  compilestmt(nullptr, 0);
  jumplabel(entry[2]);
  setlabel(entry[3]);
  poploop();
}

// dostmt = "do" statement "while" "(" condition ")" ";"
void dodo() {
  int entry[4] = {(int)declared, (int)declared, getlabel(), getlabel()};
  pushloop(entry);
  int top = getlabel();
  setlabel(top);
  compilestmt(nullptr, 0);
  needtoken(TK_WHILE);
  setlabel(entry[2]);
  setline(1);
  condjump(entry[3], 1, 0);
  jumplabel(top);
  setlabel(entry[3]);
  poploop();
  needtoken(TK_STMTEND);
}

// forstmt = "for" "(" [ "new" locals | exprs ] ";" [ condition ] ";"
//           [ exprs ] ")" statement
void dofor() {
  int64_t save_declared = declared;
  int save_level = blocklevel;
  int entry[4] = {(int)declared, (int)declared, getlabel(), getlabel()};
  pushloop(entry);
  int cond = getlabel();
  needtoken('(');
  if (!matchtoken(';')) {
    if (matchtoken(TK_NEW)) {
      blocklevel++;
      decllocal(0);
    } else {
      evalexprs(1, 1, 1, 1, nullptr, nullptr, 0);
      needtoken(';');
    }
  }
  int *top = toploop();
  if (top)
    top[0] = top[1] = (int)declared;
  jumplabel(cond);
  setlabel(entry[2]);
  setline(1);
  int wasstaging = staging;
  if (!staging)
    stgset(1);
  int start = stgidx;
  stgmark(sSTARTREORDER);
  stgmark((char)(sEXPRSTART + 0));
  setlabel(cond);
  if (!matchtoken(';')) {
    condjump(entry[3], 0, 0);
    needtoken(';');
  }
  stgmark((char)(sEXPRSTART + 1));
  if (!matchtoken(')')) {
    evalexprs(1, 1, 1, 1, nullptr, nullptr, 0);
    // The increment's value is discarded: the condition (or the body) that
    // follows sets PRI and ALT before it reads them. The comment line tells
    // the peephole optimizer so.
    stgwrite("\t;$dead\n");
    needtoken(')');
  }
  stgmark(sENDREORDER);
  stgout(start);
  if (!wasstaging)
    stgset(0);
  compilestmt(nullptr, 0);
  jumplabel(entry[2]);
  setlabel(entry[3]);
  poploop();
  if (blocklevel > save_level) {
    calldestructors(&loctab, blocklevel);
    modstk((int)((declared - save_declared) * CELLSIZE));
    checkunused(&loctab, blocklevel, 0, 1);
    declared = save_declared;
    delete_symbols(&loctab, blocklevel, 0, 1);
    blocklevel = save_level;
  }
}

// switchstmt = "switch" "(" exprs ")" "{" { casepart } [ defaultpart ] "}"
// casepart   = "case" value { "," value } ":" statement
// value      = constant [ ".." constant ]
void doswitch() {
  needtoken('(');
  evalexprs(1, 0, 0, 0, nullptr, nullptr, 1);
  needtoken(')');
  int tablelabel = getlabel();
  ffswitch(tablelabel);
  needtoken('{');
  int exitlabel = getlabel();
  int deflabel = -1;
  int casecount = 0;
  std::multimap<cell, int> cases;
  auto addcase = [&](cell v, int label) {
    if (cases.count(v))
      diag(40, v);
    cases.emplace_hint(cases.lower_bound(v), v, label);
    casecount++;
  };
  for (;;) {
    cell val;
    char *str;
    int tok = lex(&val, &str);
    if (tok == '}')
      break;
    if (tok == TK_CASE) {
      if (deflabel >= 0)
        diag(15);
      int caselabel = getlabel();
      pushstk(sc_allowtags);
      sc_allowtags = 0;
      do {
        cell v = 0;
        vconstexpr(&v, nullptr, nullptr);
        addcase(v, caselabel);
        if (matchtoken(TK_RANGE)) {
          cell e = 0;
          vconstexpr(&e, nullptr, nullptr);
          if (e <= v || (ucell)e - (ucell)v >= 65536) {
            diag(50);
          } else {
            for (cell x = v; x < e;) {
              x++;
              addcase(x, caselabel);
            }
          }
        }
      } while (matchtoken(','));
      needtoken(':');
      sc_allowtags = (int)popstk();
      setlabel(caselabel);
      compilestmt(nullptr, 0);
      jumplabel(exitlabel);
    } else if (tok == TK_DEFAULT) {
      if (deflabel >= 0)
        diag(16);
      deflabel = getlabel();
      setlabel(deflabel);
      needtoken(':');
      compilestmt(nullptr, 0);
      jumplabel(exitlabel);
    } else {
      diag(2);
      indent_nowarn = 1;
      if (tok != 0)
        lexpush();
      break;
    }
  }
  setlabel(tablelabel);
  char labeltext[2 * sizeof(cell) + 1];
  snprintf(labeltext, sizeof labeltext, "%s",
           itoh((ucell)(deflabel >= 0 ? deflabel : exitlabel)));
  ffcase(casecount, labeltext, 1);
  for (const auto &c : cases) {
    snprintf(labeltext, sizeof labeltext, "%s", itoh((ucell)c.second));
    ffcase(c.first, labeltext, 0);
  }
  setlabel(exitlabel);
}

// gotostmt = "goto" label ";"
void dogoto() {
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok == TK_IDENTIFIER) {
    symbol *sym = getlabelsym(str);
    if (sym && sym->kind == KIND_LABEL) {
      jumplabel((int)sym->addr);
      sym->usage |= USE_READ;
    }
  } else {
    char buf[sLINEMAX + 1];
    diag(20, src_tokentext(tok, str, buf, sizeof buf));
  }
  needtoken(TK_STMTEND);
}

// labelstmt = label ":"
void dolabel(const char *name) {
  if (find_constval(&tagname_tab, name, 0))
    diag(221, name);
  symbol *sym = getlabelsym(name);
  if (!sym || sym->kind != KIND_LABEL)
    return;
  if (sym->usage & USE_DEFINED) {
    diag(21, name);
    return;
  }
  setlabel((int)sym->addr);
  setstk((cell)(-declared * CELLSIZE));
  sym->usage |= USE_DEFINED;
}

// breakstmt = "break" ";"   continuestmt = "continue" ";"
void dobreakcontinue(int isbreak) {
  int *entry = toploop();
  needtoken(TK_STMTEND);
  if (!entry)
    return;
  calldestructors(&loctab, blocklevel);
  modstk((int)((declared - entry[isbreak ? 0 : 1]) * CELLSIZE));
  jumplabel(entry[isbreak ? 3 : 2]);
}

// Dimensions of an array symbol (its own record and those below it).
int symdims(symbol *sym, int dims[], int idxtag[]) {
  int n = 0;
  for (symbol *s = sym; s && n < sDIMEN_MAX; s = finddepend(s)) {
    dims[n] = (int)s->length;
    idxtag[n] = s->indextag;
    n++;
    if (s->dimsleft <= 0)
      break;
  }
  return n;
}

// returnstmt = "return" [ exprs ] ";"
void doreturn() {
  char disp[sDISPLAYMAX];
  if (matchtoken(TK_STMTEND)) {
    ldconst(0, sPRI);
    if ((retstate & RETSTAT_VALUE) && curfunc)
      diag(209, funcdisplayname(disp, curfunc->name));
    retstate |= RETSTAT_NOVALUE;
  } else {
    if (retstate & RETSTAT_NOVALUE)
      diag(78);
    int tag = 0;
    symbol *sym = nullptr;
    int ident = evalexprs(1, 0, 1, 1, &tag, &sym, 1);
    needtoken(TK_STMTEND);
    symbol *sub = curfunc ? finddepend(curfunc) : nullptr;
    if ((retstate & RETSTAT_VALUE) && ((sub != nullptr) != (isarraykind(ident) != 0)))
      diag(79);
    retstate |= RETSTAT_VALUE;
    if (curfunc && !matchtag(curfunc->tag, tag, 1))
      diag(213);
    if (isarraykind(ident) && curfunc) {
      int dims[sDIMEN_MAX] = {0, 0, 0}, idxtag[sDIMEN_MAX] = {0, 0, 0};
      int numdim = sym ? symdims(sym, dims, idxtag) : 0;
      int ok = 1;
      int nargs = 0;
      int varargs = 0;
      for (arginfo *a = curfunc->args; a && a->kind != 0; a++) {
        if (a->kind == KIND_VARARGS)
          varargs = 1;
        nargs++;
      }
      if (varargs) {
        // the hidden result address would collide with the variable
        // arguments
        diag(79);
        ok = 0;
      } else if (!sym || numdim == 0) {
        diag(46, sym ? sym->name : "-unknown-");
        ok = 0;
      } else if (sub) {
        int sdims[sDIMEN_MAX], sidx[sDIMEN_MAX];
        int sn = symdims(sub, sdims, sidx);
        if (sn != numdim) {
          diag(48);
          ok = 0;
        } else {
          for (int i = 0; i < numdim; i++)
            if (sdims[i] != dims[i]) {
              diag(47);
              ok = 0;
              break;
            }
        }
      } else {
        for (int i = 0; i < numdim; i++)
          if (dims[i] == 0) {
            diag(46, sym->name);
            ok = 0;
            break;
          }
        if (ok) {
          sub = addvariable(curfunc->name, (cell)((3 + nargs) * CELLSIZE),
                            KIND_REFARRAY, SCOPE_GLOBAL, curfunc->tag, dims,
                            numdim, idxtag);
          if (sub)
            sub->parent = curfunc;
          else
            ok = 0;
        }
      }
      if (ok && sub) {
        address(sub, sALT);
        int64_t cells = arraysize(dims, numdim, 0);
        if (cells > 0)
          memcopy((cell)(cells * CELLSIZE));
      }
    }
  }
  calldestructors(&loctab, 0);
  funcreturn();
}

// exitstmt = "exit" [ exprs ] ";"   sleepstmt = "sleep" [ exprs ] ";"
void doexitsleep(int isexit) {
  int tag = 0;
  if (matchtoken(TK_STMTEND)) {
    ldconst(0, sPRI);
  } else {
    evalexprs(1, 0, 0, 1, &tag, nullptr, 1);
    needtoken(TK_STMTEND);
  }
  ldconst(tag, sALT);
  exporttag(tag);
  if (isexit) {
    calldestructors(&loctab, 0);
    ffabort(1);
  } else {
    ffabort(12);
  }
}

// assertstmt = "assert" exprs ";"
void doassert() {
  if (sc_debug & 1) {
    int label = getlabel();
    condjump(label, 0, 1);
    insert_dbgline(fline);
    ffabort(2);
    setlabel(label);
  } else {
    int wasstaging = staging;
    if (!staging)
      stgset(1);
    do {
      int idx = 0;
      cell cidx = 0;
      stgget(&idx, &cidx);
      expression(nullptr, nullptr, nullptr, 0);
      stgdel(idx, cidx);
    } while (matchtoken(','));
    if (!wasstaging)
      stgset(0);
  }
  needtoken(TK_STMTEND);
}

void doexprstmt() {
  sc_allowproccall = allowparenless;
  lexpush();
  evalexprs(1, 1, 1, 1, nullptr, nullptr, 0);
  needtoken(TK_STMTEND);
  sc_allowproccall = 0;
}

} // namespace

// ---- returns ----

VC_VAR int alignedframe = 0;

void funcreturn(void) {
  if (alignedframe) {
    // the padding below the frame is not known here: the stack pointer
    // comes back from the frame pointer, with PRI kept in ALT meanwhile
    pushreg(sPRI);
    popreg(sALT);
    setstk(0);
    moveto1();
  } else {
    modstk((int)(declared * CELLSIZE));
  }
  ffret();
}

// ---- loop stack ----

void pushloop(const int *entry) {
  if (looptop >= sLOOPMAX)
    diag(102, "loop table");
  memcpy(loopstack[looptop], entry, sizeof loopstack[0]);
  looptop++;
}

void poploop(void) {
  if (looptop > 0)
    looptop--;
}

int *toploop(void) {
  if (looptop == 0) {
    diag(24);
    return nullptr;
  }
  return loopstack[looptop - 1];
}

void statements_resetpass(void) {
  looptop = 0;
  stmtdepth = 0;
  stack = threadstack();
  alignedframe = 0;
}

// ---- labels, destructors, tags ----

symbol *getlabelsym(const char *name) {
  symbol *sym = findloc(name);
  if (sym) {
    if (sym->kind != KIND_LABEL)
      diag(19, name);
    return sym;
  }
  sym = addsym(name, getlabel(), KIND_LABEL, SCOPE_LOCAL, 0, 0);
  if (sym) {
    sym->nesting = blocklevel;
    sym->localcount = (int)declared;
  }
  return sym;
}

void calldestructors(symbol *root, int level) {
  int saved = 0;
  for (symbol *s = root->next; s && s->nesting >= level; s = s->next) {
    if (s->parent || s->scope != SCOPE_LOCAL)
      continue;
    if (s->kind != KIND_VARIABLE && s->kind != KIND_ARRAY)
      continue;
    char opname[sOPNAMEMAX];
    operator_symname(opname, "~", s->tag, 0, 1, 0);
    symbol *op = findglb(opname);
    if (!op)
      continue;
    int64_t count = 1, offset = 0;
    if (s->kind == KIND_ARRAY) {
      int dims[sDIMEN_MAX] = {0, 0, 0}, idxtag[sDIMEN_MAX];
      int n = symdims(s, dims, idxtag);
      count = 1;
      for (int i = 0; i < n; i++)
        count *= dims[i];
      // bytes of the indirection vectors in front of the data
      int64_t below = 0;
      for (int i = n - 2; i >= 0; i--)
        below = dims[i] * (below + CELLSIZE);
      offset = below;
    }
    if (count == 0) {
      diag(46, s->name);
      continue;
    }
    if (!saved) {
      pushreg(sPRI);
      saved = 1;
    }
    pushval((cell)count);
    address(s, sPRI);
    addconst((cell)offset);
    pushreg(sPRI);
    pushval(2 * CELLSIZE);
    ffcall(op, nullptr, 2);
    if (sc_status != 3) {
      markusage(op, USE_READ);
      if ((op->usage & USE_NATIVE) && op->library)
        op->library->value++;
    }
  }
  if (saved)
    popreg(sPRI);
}

void exporttag(int tag) {
  if (tag <= 0)
    return;
  for (constvalue *c = tagname_tab.next; c; c = c->next)
    if (((ucell)c->value & ~(ucell)PUBLICTAG) == (ucell)(unsigned)tag) {
      c->value = (cell)((ucell)c->value | PUBLICTAG);
      break;
    }
}

// ---- expressions and conditions ----

int evalexprs(int comma, int chkeffect, int allowarray, int markend, int *tag,
              symbol **symptr, int chkfuncresult) {
  int wasstaging = staging;
  if (!staging)
    stgset(1);
  int start = stgidx;
  errorset(ERRSET_MARKEXPR);
  int ident = KIND_EXPRESSION;
  do {
    if (stgidx > start)
      markexpr(sEXPR, nullptr, 0);
    sideeffect = 0;
    ident = expression(nullptr, tag, symptr, chkfuncresult);
    if (!allowarray && isarraykind(ident))
      diag(33, "-unknown-");
    if (chkeffect && !sideeffect)
      diag(215);
    sc_allowproccall = 0;
  } while (comma && matchtoken(','));
  if (markend)
    markexpr(sEXPR, nullptr, 0);
  errorset(ERRSET_RELEASEEXPR);
  if (!wasstaging) {
    stgout(start);
    stgset(0);
  }
  return ident;
}

void condjump(int label, int parens, int invert) {
  int wasstaging = staging;
  if (!staging)
    stgset(1);
  int start = stgidx;
  pushstk(sc_intest);
  sc_intest = 1;
  if (parens)
    needtoken('(');
  int ident, tag = 0;
  symbol *sym = nullptr;
  cell val = 0;
  int idx = stgidx;
  cell cidx = code_idx;
  errorset(ERRSET_MARKEXPR);
  for (;;) {
    stgget(&idx, &cidx);
    ident = expression(&val, &tag, &sym, 1);
    if (!matchtoken(','))
      break;
    markexpr(sEXPR, nullptr, 0);
  }
  errorset(ERRSET_RELEASEEXPR);
  if (parens)
    needtoken(')');
  if (isarraykind(ident))
    diag(33, sym ? sym->name : "-unknown-");
  if (ident == KIND_CONSTEXPR) {
    sc_intest = (int)popstk();
    stgdel(idx, cidx);
    diag(val ? 206 : 205);
    if ((val != 0) == (invert != 0))
      jumplabel(label);
  } else {
    if (tag != 0 && tag != booltag())
      if (check_userop(lneg, tag, 0, 1, nullptr, &tag))
        invert = !invert;
    if (invert)
      jmp_ne0(label);
    else
      jmp_eq0(label);
    markexpr(sEXPR, nullptr, 0);
    sc_intest = (int)popstk();
  }
  if (!wasstaging) {
    stgout(start);
    stgset(0);
  }
}

// ---- statements ----

void compilestmt(int *lastindent, int allowdecl) {
  if (!freading) {
    diag(36);
    return;
  }
  nestguard guard;
  errorset(ERRSET_RESET);
  cell val;
  char *str;
  int tok = lex(&val, &str);
  if (tok != '{') {
    insert_dbgline(fline);
    setline(1);
  }
  if (lastindent && tok != TK_LABEL) {
    if (*lastindent >= 0 && *lastindent != stmtindent && !indent_nowarn &&
        sc_tabsize > 0)
      diag(217);
    *lastindent = stmtindent;
    indent_nowarn = 0;
  }
  switch (tok) {
  case 0:
    break;
  case ';':
    diag(36);
    break;
  case '{': {
    int line = fline;
    if (!matchtoken('}'))
      compileblock(fline == line);
    break;
  }
  case TK_ASSERT:
    doassert();
    prevstmt = tok;
    break;
  case TK_BREAK:
  case TK_CONTINUE:
    dobreakcontinue(tok == TK_BREAK);
    prevstmt = tok;
    break;
  case TK_CASE:
  case TK_DEFAULT:
    diag(14);
    // skip the case values up to the colon; the statement after it is
    // compiled as the next one
    for (;;) {
      int t = lex(&val, &str);
      if (t == ':' || t == TK_LABEL)
        break;
      if (t == ';' || t == '}' || t == '{' || t == 0) {
        lexpush();
        break;
      }
    }
    break;
  case TK_CONST:
    declconst(SCOPE_LOCAL);
    break;
  case TK_DO:
    dodo();
    prevstmt = tok;
    break;
  case TK_ENUM:
    declenum(SCOPE_LOCAL);
    break;
  case TK_EXIT:
  case TK_SLEEP:
    doexitsleep(tok == TK_EXIT);
    prevstmt = tok;
    break;
  case TK_FOR:
    dofor();
    prevstmt = tok;
    break;
  case TK_GOTO:
    dogoto();
    prevstmt = tok;
    break;
  case TK_IF:
    doif();
    prevstmt = tok;
    break;
  case TK_NEW:
  case TK_STATIC:
    // declared anyway after the error, so that what follows still parses
    if (!allowdecl)
      diag(3);
    decllocal(tok == TK_STATIC);
    prevstmt = TK_NEW;
    break;
  case TK_RETURN:
    doreturn();
    prevstmt = tok;
    break;
  case TK_STATE:
    compilestate();
    prevstmt = tok;
    break;
  case TK_SWITCH:
    doswitch();
    prevstmt = tok;
    break;
  case TK_WHILE:
    dowhile();
    prevstmt = tok;
    break;
  case TK_LABEL: {
    char name[sNAMEMAX + 1];
    snprintf(name, sizeof name, "%s", str);
    dolabel(name);
    prevstmt = TK_LABEL;
    break;
  }
  default:
    doexprstmt();
    prevstmt = TK_EXPRSTMT;
    break;
  }
}

// block = "{" { statement } "}"
void compileblock(int sameline) {
  int64_t save_declared = declared;
  int indent = -1;
  if (sameline && lptr >= pline && lptr < pline + sizeof pline) {
    const char *p = lptr;
    while (p > pline && *p != '{')
      p--;
    if (*p == '{') {
      p++;
      while (*p > 0 && *p <= ' ')
        p++;
      int col = 0;
      for (const char *q = pline; q < p; q++)
        col = (*q == '\t' && sc_tabsize > 0) ? col + sc_tabsize - col % sc_tabsize
                                             : col + 1;
      stmtindent = col;
    }
  }
  blocklevel++;
  int count = 0;
  while (!matchtoken('}')) {
    if (!freading) {
      needtoken('}');
      break;
    }
    if (count > 0 &&
        (prevstmt == TK_RETURN || prevstmt == TK_BREAK || prevstmt == TK_CONTINUE))
      diag(225);
    compilestmt(&indent, 1);
    count++;
  }
  if (prevstmt != TK_RETURN) {
    calldestructors(&loctab, blocklevel);
    if (prevstmt != TK_GOTO)
      modstk((int)((declared - save_declared) * CELLSIZE));
  }
  checkunused(&loctab, blocklevel, 0, 1);
  declared = save_declared;
  delete_symbols(&loctab, blocklevel, 0, 1);
  blocklevel--;
}
