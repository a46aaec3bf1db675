// Function calls: the hidden result array, positional, named and skipped
// arguments checked against the argument descriptions, default values, the
// call itself and the counters of the stack estimate.
//
// Arguments are compiled in source order, each in its own numbered block of
// the staging buffer, and come out in reverse position order so that the
// first argument lies nearest to the callee's frame.
#include "compiler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int pendingcells = 0;

// Positions of a call that have an argument state (0..sMAXARGS-1).
static const int sMAXPOS = sMAXARGS;

// Argument states of one call.
enum {
  ARG_NONE = 0,    // not given
  ARG_SKIPPED = 1, // "_" placeholder
  ARG_GIVEN = 2,   // given or supplied
};

// Bits of arginfo.hasdefault.
enum {
  DEF_VALUE = 0x01,
  DEF_TAGOF = 0x40,
  DEF_SIZEOF = 0x80,
};

static int endsnamed(const arginfo *arg) {
  return arg->kind == 0 || arg->kind == KIND_VARARGS;
}

int namedargindex(const arginfo *args, const char *name) {
  if (args == nullptr || name == nullptr)
    return -1;
  for (int i = 0; !endsnamed(&args[i]); i++)
    if (strcmp(args[i].name, name) == 0)
      return i;
  return -1;
}

// Warning 213 unless one of the argument's tags accepts `tag`.
static void argtagcheck(const arginfo *arg, int tag) {
  if (arg->tags == nullptr || arg->numtags <= 0 || !checktag(arg->tags, arg->numtags, tag))
    diag(213);
}

static int firsttag(const arginfo *arg) {
  return arg->tags != nullptr && arg->numtags > 0 ? arg->tags[0] : 0;
}

// One cell of the heap holds a value passed by reference.
static void heapcopy(int *heaptemps) {
  setheap_pri();
  (*heaptemps)++;
  pendingcells++;
}

// Compiles an argument expression that is thrown away (after an error).
static void discardarg(void) {
  value dummy = {};
  if (exprassign(&dummy))
    rvalue(&dummy);
}

// Checks and loads one written argument against its description (the
// argnum-th, counted from 1, as messages name it); PRI holds the value or
// address to push afterwards. Returns 1 when the description index should
// advance.
static int passarg(const arginfo *arg, int argnum, value *lval2, int r, int *heaptemps,
                   constvalue *arraysizes, int retarray) {
  switch (arg->kind) {
  case 0: // more arguments than declared
    if (retarray)
      diag(45); // the hidden result address would be read from this argument
    else
      diag(202);
    if (r)
      rvalue(lval2);
    return 0;
  case KIND_VARIABLE:
    if (lval2->kind == KIND_LABEL || lval2->kind == KIND_ARRAY ||
        lval2->kind == KIND_REFARRAY || lval2->kind == KIND_FUNCTION)
      diag(35, argnum);
    if (r)
      rvalue(lval2);
    check_userop(nullptr, lval2->tag, firsttag(arg), 2, nullptr, &lval2->tag);
    argtagcheck(arg, lval2->tag);
    return 1;
  case KIND_REFERENCE:
    if (!r || lval2->kind == KIND_ARRAYCHAR)
      diag(35, argnum);
    else if (lval2->symbol != nullptr && (lval2->symbol->usage & USE_CONST) != 0 &&
             (arg->usage & USE_CONST) == 0)
      diag(35, argnum);
    if (lval2->kind == KIND_VARIABLE || lval2->kind == KIND_REFERENCE) {
      if (r && lval2->symbol != nullptr)
        address(lval2->symbol, sPRI);
      else
        heapcopy(heaptemps);
    }
    argtagcheck(arg, lval2->tag);
    if (lval2->symbol != nullptr)
      markusage(lval2->symbol, USE_WRITTEN);
    return 1;
  case KIND_REFARRAY: {
    if (lval2->kind != KIND_ARRAY && lval2->kind != KIND_REFARRAY &&
        lval2->kind != KIND_ARRAYCELL) {
      diag(35, argnum);
      return 0;
    }
    if (lval2->symbol != nullptr && (lval2->symbol->usage & USE_CONST) != 0 &&
        (arg->usage & USE_CONST) == 0)
      diag(35, argnum);
    if (lval2->symbol != nullptr && lval2->kind != KIND_ARRAYCELL) {
      symbol *sym = lval2->symbol;
      if (sym->dimsleft + 1 != arg->numdim) {
        diag(48);
      } else {
        for (int level = 0; level < arg->numdim && level < sDIMEN_MAX && sym != nullptr;
             level++) {
          if (arg->dim[level] != 0 && arg->dim[level] != sym->length)
            diag(47);
          else if (!matchtag(arg->idxtag[level], sym->indextag, 1))
            diag(229, sym->name);
          append_constval(arraysizes, arg->name, sym->length, level);
          sym = finddepend(sym);
        }
      }
    } else {
      if (arg->numdim != 1) {
        diag(48);
      } else if (arg->dim[0] != 0) {
        cell d = arg->dim[0];
        if (lval2->kind == KIND_ARRAYCELL)
          diag(47);
        else if (lval2->constant > 0 && lval2->constant != d)
          diag(47);
        else if (lval2->constant < 0 && -lval2->constant > d)
          diag(47);
      }
      if (lval2->kind != KIND_ARRAYCELL) {
        cell len = lval2->constant < 0 ? -lval2->constant : lval2->constant;
        append_constval(arraysizes, arg->name, len, 0);
      }
    }
    argtagcheck(arg, lval2->tag);
    return 1;
  }
  case KIND_VARARGS:
    if (retarray)
      diag(45);
    if ((lval2->kind == KIND_VARIABLE || lval2->kind == KIND_REFERENCE) &&
        lval2->symbol != nullptr && (lval2->symbol->usage & USE_CONST) != 0 &&
        (arg->usage & USE_CONST) == 0) {
      if (r)
        rvalue(lval2);
      heapcopy(heaptemps); // a copy is passed
    } else if (lval2->kind == KIND_VARIABLE || lval2->kind == KIND_REFERENCE) {
      if (r && lval2->symbol != nullptr)
        address(lval2->symbol, sPRI);
      else
        heapcopy(heaptemps);
    } else if (lval2->kind == KIND_ARRAYCHAR) {
      if (r)
        rvalue(lval2);
      heapcopy(heaptemps);
    } else if (lval2->kind == KIND_EXPRESSION || lval2->kind == KIND_CONSTEXPR) {
      heapcopy(heaptemps);
    }
    if (lval2->symbol != nullptr)
      markusage(lval2->symbol, USE_WRITTEN);
    argtagcheck(arg, lval2->tag);
    return 0;
  default:
    diag(35, argnum);
    if (r)
      rvalue(lval2);
    return 0;
  }
}

// Pushes a supplied default value and marks its position as given.
static void pushdefault(unsigned char *argstate, int pos, int *argcount) {
  pushreg(sPRI);
  markexpr(sPARM, nullptr, 0);
  pendingcells++;
  if (argstate[pos] == ARG_NONE)
    (*argcount)++;
  argstate[pos] = ARG_GIVEN;
}

// Supplies the plain, reference and array defaults of the positions not
// given.
static void firstdefaults(arginfo *args, unsigned char *argstate, int *argcount,
                          int *heaptemps, constvalue *arraysizes) {
  for (int pos = 0; pos < sMAXPOS && !endsnamed(&args[pos]); pos++) {
    arginfo *arg = &args[pos];
    if (argstate[pos] == ARG_GIVEN || (arg->hasdefault & (DEF_SIZEOF | DEF_TAGOF)) != 0)
      continue;
    stgmark((char)(sEXPRSTART + pos));
    if (arg->hasdefault == 0) {
      diag(202, pos + 1);
      continue; // nothing is pushed
    }
    if (arg->kind == KIND_REFARRAY) {
      if (sc_status == 2 && arg->defvalue.array.addr < 0) {
        arg->defvalue.array.addr = (cell)((glb_declared + litidx) * CELLSIZE);
        for (int i = 0; i < arg->defvalue.array.size; i++)
          litadd(arg->defvalue.array.data[i]);
      }
      cell addr = arg->defvalue.array.addr;
      int reserve = arg->defvalue.array.arraysize;
      ldconst(addr, sPRI);
      if ((arg->usage & USE_CONST) == 0) {
        modheap(reserve * CELLSIZE);
        memcopy((cell)arg->defvalue.array.size * CELLSIZE);
        moveto1();
        *heaptemps += reserve;
        pendingcells += reserve;
      }
      if (arg->numdim <= 1) {
        append_constval(arraysizes, arg->name, reserve, 0);
      } else {
        for (int level = 0; level < arg->numdim && level < sDIMEN_MAX; level++)
          append_constval(arraysizes, arg->name, arg->dim[level], level);
      }
    } else if (arg->kind == KIND_REFERENCE) {
      setheap(arg->defvalue.val);
      (*heaptemps)++;
      pendingcells++;
    } else {
      int tag = arg->defvalue_tag;
      ldconst(arg->defvalue.val, sPRI);
      check_userop(nullptr, arg->defvalue_tag, firsttag(arg), 2, nullptr, &tag);
    }
    pushdefault(argstate, pos, argcount);
  }
}

// Supplies the "sizeof" and "tagof" defaults (they may refer to arrays whose
// sizes the first walk recorded).
static void seconddefaults(arginfo *args, unsigned char *argstate, int *argcount,
                           constvalue *arraysizes) {
  for (int pos = 0; pos < sMAXPOS && !endsnamed(&args[pos]); pos++) {
    arginfo *arg = &args[pos];
    if (argstate[pos] == ARG_GIVEN || (arg->hasdefault & (DEF_SIZEOF | DEF_TAGOF)) == 0)
      continue;
    stgmark((char)(sEXPRSTART + pos));
    const char *refname = arg->defvalue.symname != nullptr ? arg->defvalue.symname : "";
    cell val = 0;
    if ((arg->hasdefault & DEF_SIZEOF) != 0) {
      constvalue *entry = find_constval(arraysizes, refname, arg->defvalue.level);
      val = entry != nullptr ? entry->value : 1;
      if (entry != nullptr && entry->value == 0)
        diag(224, refname);
    } else {
      symbol *sym = findloc(refname);
      if (sym == nullptr)
        sym = findglb(refname);
      val = sym != nullptr ? sym->tag : 0;
      exporttag((int)val);
    }
    ldconst(val, sPRI);
    pushdefault(argstate, pos, argcount);
  }
}

// The end of an argument list without parentheses: the statement end, which
// stays in the stream for the statement parser.
static void needstmtend(void) {
  if (needtoken(TK_STMTEND) == 1) {
    cell val;
    char *st;
    int tok = tokeninfo(&val, &st);
    if (tok == ';' || tok == TK_EXPREND)
      lexpush();
  }
}

// Nonzero when the next token is the forced end of an expression.
static int atexprend(void) {
  cell val;
  char *st;
  int tok = lex(&val, &st);
  lexpush();
  return tok == TK_EXPREND || tok == 0;
}

// args = "(" [ arg { "," arg } ] ")"  |  arg { "," arg } stmtend
// arg  = [ "." name "=" ] ( "_" | exprassign )
void compilecall(symbol *sym, value *lval, int matchparanthesis) {
  static arginfo noargs[1]; // stands in for a function without descriptions
  arginfo *args = sym->args != nullptr ? sym->args : noargs;
  unsigned char argstate[sMAXPOS];
  memset(argstate, 0, sizeof argstate);
  int argcount = 0;  // cells pushed as arguments (or counted for "_")
  int argidx = 0;    // description of the next positional argument
  int named = 0;     // a named argument was seen
  int heaptemps = 0; // heap cells for references and default arrays
  constvalue arraysizes = {};
  // Releases the array sizes also when a fatal error leaves the call.
  struct sizesguard {
    constvalue *table;
    ~sizesguard() { delete_consttable(table); }
  } releasesizes{&arraysizes};

  lval->kind = KIND_EXPRESSION;
  lval->constant = 0;
  lval->tag = sym->tag;
  symbol *retdesc = finddepend(sym);
  if (retdesc != nullptr) {
    cell size = arraycells(retdesc);
    modheap((int)(size * CELLSIZE));
    pushreg(sALT);
    exprheapcells += (int)size;
    lval->kind = KIND_REFARRAY;
    lval->symbol = retdesc;
  }
  int startheap = exprheapcells;
  stgmark((char)sSTARTREORDER);

  int close;
  if (matchparanthesis) {
    close = matchtoken(')') == 1;
  } else {
    int m = matchtoken(TK_STMTEND);
    close = m != 0;
    cell val;
    char *st;
    int tok = tokeninfo(&val, &st);
    if (m == 1 && (tok == ';' || tok == TK_EXPREND))
      lexpush(); // the statement end belongs to the statement parser
    else if (m == 2 && tok == '.')
      close = 0; // a named argument on the next line
  }
  while (!close) {
    int pos;
    int skipvalue = 0;
    if (matchtoken('.') == 1) {
      named = 1;
      char name[sNAMEMAX + 1] = "";
      if (needtoken(TK_IDENTIFIER)) {
        cell val;
        char *st;
        tokeninfo(&val, &st);
        snprintf(name, sizeof name, "%s", st);
      }
      needtoken('=');
      int index = namedargindex(args, name);
      if (index < 0) {
        diag(17, name);
        skipvalue = 1;
        pos = -1;
      } else {
        argidx = index;
        pos = index;
      }
    } else {
      if (named)
        diag(44);
      pos = argcount;
    }
    int haspos = 0;
    if (skipvalue) {
      discardarg();
    } else if (endsnamed(&args[argidx]) && matchtoken('_') == 1) {
      // a placeholder beyond the declared arguments (or for "...") stands
      // for nothing: it is neither pushed nor counted
      diag(202);
    } else {
      if (pos >= sMAXPOS) {
        diag(45);
      } else {
        haspos = 1;
        stgmark((char)(sEXPRSTART + pos));
        if (argstate[pos] != ARG_NONE)
          diag(58);
      }
      const arginfo *arg = &args[argidx];
      if (matchtoken('_') == 1) {
        if (haspos)
          argstate[pos] = ARG_SKIPPED;
        if (arg->hasdefault == 0)
          diag(34, argcount + 1);
        argidx++;
        argcount++;
      } else {
        if (haspos)
          argstate[pos] = ARG_GIVEN;
        value lval2 = {};
        int r = exprassign(&lval2);
        if (passarg(arg, argidx + 1, &lval2, r, &heaptemps, &arraysizes, retdesc != nullptr))
          argidx++;
        pushreg(sPRI);
        markexpr(sPARM, nullptr, 0);
        pendingcells++;
        argcount++;
      }
    }
    if (matchparanthesis) {
      if (matchtoken(')') == 1)
        close = 1;
      else if (!needtoken(','))
        close = 1;
      else if (atexprend())
        close = 1;
    } else if (matchtoken(',') != 1) {
      needstmtend();
      close = 1;
    }
    if (!freading)
      close = 1;
  }

  if (!endsnamed(&args[0])) {
    firstdefaults(args, argstate, &argcount, &heaptemps, &arraysizes);
    seconddefaults(args, argstate, &argcount, &arraysizes);
  }
  stgmark((char)sENDREORDER);
  pushval((cell)argcount * CELLSIZE);
  pendingcells++;
  ffcall(sym, nullptr, argcount);
  if (sc_status != 3) {
    markusage(sym, USE_READ);
    // skipped code calls nothing, so its libraries are not counted
    if ((sym->usage & USE_NATIVE) != 0 && sym->library != nullptr)
      sym->library->value++;
  }
  modheap(-heaptemps * CELLSIZE);
  if (retdesc != nullptr)
    popreg(sPRI);
  delete_consttable(&arraysizes);
  sideeffect = 1;
  sc_allowproccall = 0;

  int64_t need = declared + exprheapcells + pendingcells + 1;
  if (retdesc != nullptr)
    need++;
  if ((sym->usage & USE_NATIVE) == 0)
    need++;
  if (curfunc != nullptr && need > curfunc->stackneed)
    curfunc->stackneed = need > INT32_MAX ? INT32_MAX : (int)need;
  pendingcells -= heaptemps + argcount + 1;
  if (pendingcells < 0)
    pendingcells = 0;

  if (startheap != exprheapcells)
    modheap((startheap - exprheapcells) * CELLSIZE);
  exprheapcells = startheap;
}
