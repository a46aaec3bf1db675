// The tight-binding end of the evaluator: unary operators (with "defined",
// "sizeof", "tagof" and tag overrides), postfix operators, array indexing
// with bounds checks, the hand-off to calls, and the primary operands.
#include "compiler.h"

#include <cstdio>
#include <cstring>

char lastidentname[sNAMEMAX + 1] = "";

// The size of a sized enumeration field, 0 for any other symbol.
static cell fieldlength(const symbol *sym) {
  if (sym == nullptr || sym->kind != KIND_CONSTEXPR || (sym->usage & USE_ENUMROOT) != 0)
    return 0;
  return sym->length > 0 ? sym->length : 0;
}

// Reads `count` closing parentheses.
static void closeparens(int count) {
  while (count-- > 0)
    needtoken(')');
}

// Makes the record a constant and loads it.
static void setconstant(value *lval, cell val) {
  resetvalue(lval);
  lval->kind = KIND_CONSTEXPR;
  lval->constant = val;
  ldconst(val, sPRI);
}

cell arraycells(symbol *sym) {
  if (sym == nullptr)
    return 0;
  if (sym->dimsleft == 0)
    return sym->length;
  cell sub = arraycells(finddepend(sym));
  if (sub <= 0)
    return 0;
  return sym->length + sym->length * sub;
}

// After the name of an array in "sizeof"/"tagof": reads the "[" "]" pairs.
// Returns their number; *field is the constant named in the pair of the last
// dimension, if any.
static int readsubscripts(symbol *sym, symbol **field) {
  int level = 0;
  *field = nullptr;
  while (matchtoken('[') == 1) {
    if (level == sym->dimsleft) {
      cell val;
      char *st;
      if (lex(&val, &st) == TK_IDENTIFIER) {
        *field = findconst(st);
        if (*field == nullptr)
          diag(80, st);
      } else {
        lexpush();
      }
    }
    needtoken(']');
    level++;
  }
  return level;
}

// "sizeof" after its keyword.
static void sizeofop(value *lval) {
  int paren = 0;
  while (matchtoken('(') == 1)
    paren++;
  cell val;
  char *st;
  char text[sNAMEMAX + 1];
  int tok = lex(&val, &st);
  if (tok != TK_IDENTIFIER) {
    diag(20, src_tokentext(tok, st, text, sizeof text));
    setconstant(lval, 0);
    closeparens(paren);
    return;
  }
  src_strcopy(text, st, sizeof text);
  symbol *sym = findloc(text);
  if (sym == nullptr)
    sym = findglb(text);
  if (sym == nullptr) {
    diag(17, text);
    setconstant(lval, 0);
    closeparens(paren);
    return;
  }
  if (sym->kind == KIND_CONSTEXPR) {
    diag(39);
  } else if (sym->kind == KIND_FUNCTION) {
    diag(72);
  } else if ((sym->usage & USE_DEFINED) == 0) {
    diag(17, text);
    setconstant(lval, 0);
    closeparens(paren);
    return;
  }
  cell size = 1;
  if (isarraykind(sym->kind)) {
    symbol *field;
    int level = readsubscripts(sym, &field);
    if (level > sym->dimsleft + 1) {
      diag(28, sym->name);
    } else if (level == sym->dimsleft + 1) {
      size = fieldlength(field) > 0 ? fieldlength(field) : 1;
    } else {
      symbol *sub = sym;
      for (int i = 0; i < level && sub != nullptr; i++)
        sub = finddepend(sub);
      size = sub != nullptr ? sub->length : 0;
    }
    if (size == 0 && strchr(pline, EXPR_ENDMARK) == nullptr)
      diag(224, sym->name);
  }
  setconstant(lval, size);
  closeparens(paren);
}

// "tagof" after its keyword.
static void tagofop(value *lval) {
  int paren = 0;
  while (matchtoken('(') == 1)
    paren++;
  cell val;
  char *st;
  char text[sNAMEMAX + 1];
  int tok = lex(&val, &st);
  int tag = 0;
  if (tok == TK_LABEL) {
    constvalue *entry = find_constval(&tagname_tab, st, 0);
    tag = entry != nullptr ? (int)((ucell)entry->value & ~(ucell)PUBLICTAG) : 0;
  } else if (tok == TK_IDENTIFIER) {
    src_strcopy(text, st, sizeof text);
    symbol *sym = findloc(text);
    if (sym == nullptr)
      sym = findglb(text);
    if (sym == nullptr || (sym->usage & USE_DEFINED) == 0) {
      diag(17, text);
      setconstant(lval, 0);
      closeparens(paren);
      return;
    }
    tag = sym->tag;
    if (isarraykind(sym->kind)) {
      symbol *field;
      int level = readsubscripts(sym, &field);
      if (level > sym->dimsleft + 1)
        diag(28, sym->name);
      else if (level == sym->dimsleft + 1 && field != nullptr)
        tag = field->indextag;
    }
  } else {
    diag(20, src_tokentext(tok, st, text, sizeof text));
  }
  exporttag(tag);
  setconstant(lval, tag);
  closeparens(paren);
}

// "defined" after its keyword.
static void definedop(value *lval) {
  int paren = 0;
  while (matchtoken('(') == 1)
    paren++;
  cell val;
  char *st;
  char text[sNAMEMAX + 1];
  int tok = lex(&val, &st);
  int present = 0;
  if (tok != TK_IDENTIFIER) {
    diag(20, src_tokentext(tok, st, text, sizeof text));
  } else {
    src_strcopy(text, st, sizeof text);
    symbol *sym = findloc(text);
    if (sym == nullptr)
      sym = findglb(text);
    if (sym != nullptr)
      present = sym->kind == KIND_FUNCTION || (sym->usage & USE_DEFINED) != 0;
    else
      present = find_subst(text, (int)strlen(text)) != nullptr;
  }
  setconstant(lval, present);
  closeparens(paren);
}

// "++"/"--" after an operand (the record r describes).
static int postincdec(value *lval, int r, int increment) {
  if (!r || (lval->symbol != nullptr && (lval->symbol->usage & USE_CONST) != 0)) {
    diag(22);
    return 0;
  }
  int elem = lval->kind == KIND_ARRAYCELL || lval->kind == KIND_ARRAYCHAR;
  opemitter marker = increment ? user_inc : user_dec;
  if (elem)
    pushreg(sPRI); // the address
  rvalue(lval);    // the old value
  if (elem)
    swap1(); // old value to the stack, address back to PRI
  if (!elem && userop_exists(marker, lval->tag, 0, 1, lval)) {
    // the operator call leaves PRI undefined for a plain variable: keep the
    // old value on the stack around it
    pushreg(sPRI);
    check_userop(marker, lval->tag, 0, 1, lval, &lval->tag);
    popreg(sPRI);
  } else if (!check_userop(marker, lval->tag, 0, 1, lval, &lval->tag)) {
    if (increment)
      inc(lval);
    else
      dec(lval);
  }
  if (elem)
    popreg(sPRI); // the old value
  sideeffect = 1;
  return 0;
}

// exprunary = ("!" | "-" | "~" | "++" | "--") exprunary
//           | ("defined" | "sizeof" | "tagof") ["("...] name [")"...]
//           | tag ":" exprunary
//           | exprpostfix ["++" | "--" | "char"]
int exprunary(value *lval) {
  if (!expr_enter()) {
    resetvalue(lval);
    lval->kind = KIND_CONSTEXPR;
    return 0;
  }
  struct leave {
    ~leave() { expr_leave(); }
  } leaveguard;
  cell val;
  char *st;
  int r;
  int tok = lex(&val, &st);
  switch (tok) {
  case '!':
    if (exprunary(lval))
      rvalue(lval);
    if (check_userop(lneg, lval->tag, 0, 1, nullptr, &lval->tag)) {
      lval->kind = KIND_EXPRESSION;
      lval->constant = 0;
    } else {
      lneg();
      lval->constant = lval->constant == 0 ? 1 : 0;
      lval->tag = booltag();
    }
    return 0;
  case '-':
    if (exprunary(lval))
      rvalue(lval);
    if (lval->kind == KIND_CONSTEXPR && sc_rationaltag != 0 && lval->tag == sc_rationaltag) {
      if (rational_digits != 0)
        lval->constant = (cell)(0 - (ucell)lval->constant);
      else
        lval->constant = (cell)((ucell)lval->constant ^ ((ucell)1 << (CELLSIZE * 8 - 1)));
    } else if (check_userop(neg, lval->tag, 0, 1, nullptr, &lval->tag)) {
      lval->kind = KIND_EXPRESSION;
      lval->constant = 0;
    } else {
      neg();
      lval->constant = (cell)(0 - (ucell)lval->constant);
    }
    return 0;
  case '~':
    if (exprunary(lval))
      rvalue(lval);
    invert();
    lval->constant = (cell)~(ucell)lval->constant;
    return 0;
  case TK_INC:
  case TK_DEC:
    r = exprunary(lval);
    if (!r || (lval->symbol != nullptr && (lval->symbol->usage & USE_CONST) != 0)) {
      diag(22);
      return 0;
    }
    if (!check_userop(tok == TK_INC ? user_inc : user_dec, lval->tag, 0, 1, lval,
                      &lval->tag)) {
      if (tok == TK_INC)
        inc(lval);
      else
        dec(lval);
    }
    rvalue(lval);
    sideeffect = 1;
    return 0;
  case TK_DEFINED:
    definedop(lval);
    return 0;
  case TK_SIZEOF:
    sizeofop(lval);
    return 0;
  case TK_TAGOF:
    tagofop(lval);
    return 0;
  case TK_LABEL: {
    int tag = vc_addtag(st);
    r = exprunary(lval);
    lval->tag = tag;
    return r;
  }
  default:
    break;
  }
  lexpush();
  r = exprpostfix(lval);
  tok = peektoken();
  if (tok == ';' || tok == TK_EXPREND)
    return r;
  if (matchtoken(TK_STMTEND))
    return r; // an implied statement end: the token stays for the next statement
  // the token after the operand is still the pushed-back one
  if (tok != TK_INC && tok != TK_DEC && tok != TK_CHAR)
    return r;
  lex(&val, &st);
  if (tok == TK_INC || tok == TK_DEC)
    return postincdec(lval, r, tok == TK_INC);
  // "char"
  if (lval->kind == KIND_CONSTEXPR) {
    // computed unsigned, exactly as the run-time shift does
    lval->constant = (cell)(((ucell)lval->constant + (ucell)(CELLSIZE - 1)) >>
                            (CELLSIZE == 8 ? 3 : 2));
  } else {
    if (r)
      rvalue(lval);
    char2addr();
    addconst(CELLSIZE - 1);
    addr2cell();
  }
  return 0;
}

// Skips a refused index expression and its closing token.
static void skipindex(int close) {
  value dummy = {};
  if (exprassign(&dummy))
    rvalue(&dummy);
  needtoken(close);
}

// Skips the argument list of a refused call up to its ")".
static void skipargs(void) {
  if (matchtoken(')') == 1)
    return;
  do {
    value dummy = {};
    if (exprassign(&dummy))
      rvalue(&dummy);
  } while (matchtoken(',') == 1 && freading);
  needtoken(')');
}

// exprpostfix = exprprimary { "[" expr "]" | "{" expr "}" | "(" args ")" }
int exprpostfix(value *lval) {
  int r = exprprimary(lval);
  cell val;
  char *st;
  int lasttok = tokeninfo(&val, &st);
  symbol *sym = lval->symbol;
  symbol fieldcopy;     // array symbol seen through a sized field
  int usingcopy = 0;
  for (;;) {
    int tok = peektoken();
    if (tok != '[' && tok != '{' && tok != '(')
      break;
    lex(&val, &st);
    if (sym == nullptr && lasttok != TK_IDENTIFIER) {
      diag(29);
      lexpush();
      return 0;
    }
    if (tok == '(') {
      if (sym != nullptr) {
        if (sym->kind != KIND_FUNCTION) {
          diag(12);
          skipargs();
          resetvalue(lval);
          lval->kind = KIND_EXPRESSION;
          return 0;
        }
        if ((sym->usage & USE_MISSING) != 0) {
          char dname[sDISPLAYMAX];
          funcdisplayname(dname, sym->name);
          diag(4, dname);
        }
      } else if (sc_status == 1) {
        sym = fetchfunc(lastidentname, 0);
        if (sym == nullptr)
          diag(103);
        markusage(sym, USE_READ);
      } else {
        diag(12);
        skipargs();
        resetvalue(lval);
        lval->kind = KIND_EXPRESSION;
        return 0;
      }
      compilecall(sym, lval, 1);
      return 0;
    }
    int close = tok == '[' ? ']' : '}';
    if (sym == nullptr || !isarraykind(sym->kind)) {
      diag(28, sym == nullptr ? "<no variable>" : sym->name);
      skipindex(close);
      resetvalue(lval);
      lval->kind = KIND_EXPRESSION;
      return 0;
    }
    if (tok == '{' && sym->dimsleft > 0) {
      diag(51);
      skipindex(close);
      resetvalue(lval);
      lval->kind = KIND_EXPRESSION;
      return 0;
    }
    int index = 0;
    cell cidx = 0;
    stgget(&index, &cidx);
    pushreg(sPRI); // the array address
    value idx = {};
    if (exprassign(&idx))
      rvalue(&idx);
    if (isarraykind(idx.kind))
      diag(33, symname_or_unknown(idx.symbol));
    needtoken(close);
    if (!matchtag(sym->indextag, idx.tag, 1))
      diag(213);
    const symbol *field = nullptr;
    if (idx.kind == KIND_CONSTEXPR) {
      stgdel(index, cidx); // the push and the index code
      if (lval->indices != nullptr && sym->dimsleft >= 0 && sym->dimsleft < sDIMEN_MAX) {
        // inside a sized field the slot holds the field's offset already:
        // the cell is that offset plus this index
        cell &slot = lval->indices[sym->dimsleft];
        slot = usingcopy ? (cell)((ucell)slot + (ucell)idx.constant) : idx.constant;
      }
      cell limit = tok == '[' ? sym->length : sym->length * CELLSIZE;
      if (idx.constant < 0 || (sym->length != 0 && idx.constant >= limit))
        diag(32, sym->name);
      if (tok == '[') {
        if (idx.constant != 0) {
          ldconst((cell)((ucell)idx.constant * (ucell)CELLSIZE), sALT);
          ob_add();
        }
      } else {
        if (idx.constant != 0) {
          ldconst(idx.constant, sALT);
          ob_add();
        }
        charalign();
      }
      if (fieldlength(idx.symbol) > 0 && sym->dimsleft == 0) {
        field = idx.symbol;
        lval->tag = field->indextag;
        lval->constant = field->length;
      }
    } else {
      lval->indices = nullptr;
      if (tok == '[') {
        if (sym->length != 0)
          ffbounds(sym->length - 1);
        cell2addr();
      } else {
        if (sym->length != 0)
          ffbounds(sym->length * CELLSIZE - 1);
        char2addr();
      }
      popreg(sALT);
      ob_add();
      if (tok == '{')
        charalign();
    }
    if (sym->dimsleft > 0) {
      // PRI holds the address of the indirection cell; add its offset
      lval->kind = KIND_ARRAYCELL;
      pushreg(sPRI);
      rvalue(lval);
      popreg(sALT);
      ob_add();
      lval->kind = KIND_REFARRAY;
      symbol *sub = finddepend(sym);
      if (sub == nullptr)
        return 0; // an array record without its lower dimension: nothing to walk
      sym = sub;
      lval->symbol = sym;
      r = 0;
      continue;
    }
    lval->kind = tok == '[' ? KIND_ARRAYCELL : KIND_ARRAYCHAR;
    if (field != nullptr) {
      if (sym->indextag == idx.tag && field->length >= 2 && matchtoken('[') == 1) {
        lexpush();
        lval->kind = KIND_REFARRAY;
        fieldcopy = *sym;
        fieldcopy.indextag = field->sizetag;
        fieldcopy.length = field->length;
        fieldcopy.dimsleft = 0;
        sym = &fieldcopy;
        usingcopy = 1;
        r = 0;
        continue;
      }
      return 1;
    }
    if (!usingcopy)
      lval->tag = sym->tag;
    lval->constant = 0;
    return 1;
  }
  if (sym != nullptr && sym->kind == KIND_FUNCTION && lval->kind == KIND_FUNCTION) {
    if (sc_allowproccall) {
      compilecall(sym, lval, 0);
      return 0;
    }
    resetvalue(lval);
    lval->kind = KIND_EXPRESSION;
    diag(76);
    return 0;
  }
  return r;
}

// Tokens that a missing operand leaves in the stream: the statement end and
// the end of input, which the statement parser always consumes. (Any other
// token is consumed, so that a caller that loops always makes progress.)
static int isclosingtoken(int tok) {
  return tok == ';' || tok == TK_EXPREND || tok == 0;
}

// exprprimary = "(" exprassign { "," exprassign } ")" | literal | name
int exprprimary(value *lval) {
  if (matchtoken('(') == 1) {
    int saveintest = sc_intest;
    int savetags = sc_allowtags;
    sc_intest = 0;
    sc_allowtags = 1;
    sc_allowproccall = 0;
    int r;
    do {
      r = exprassign(lval);
    } while (matchtoken(',') == 1);
    needtoken(')');
    lexclr(0);
    sc_intest = saveintest;
    sc_allowtags = savetags;
    return r;
  }
  resetvalue(lval);
  cell val;
  char *st;
  int tok = lex(&val, &st);
  namelookup found{};
  if (tok == TK_IDENTIFIER) {
    src_strcopy(lastidentname, st, sizeof lastidentname);
    findname(lastidentname, &found); // the name hashed once for all three tables
  }
  if (tok != TK_IDENTIFIER || found.constant != nullptr) {
    lexpush();
    if (!literal(lval)) {
      diag(29);
      int bad = tokeninfo(&val, &st);
      if (isclosingtoken(bad))
        lexpush();
      ldconst(0, sPRI);
      resetvalue(lval);
      lval->kind = KIND_EXPRESSION;
    }
    return 0;
  }
  symbol *sym = found.local;
  if (sym != nullptr && sym->kind == KIND_LABEL) {
    diag(29);
    ldconst(0, sPRI);
    lval->kind = KIND_EXPRESSION;
    return 0;
  }
  if (sym == nullptr) {
    sym = found.global;
    if (sym == nullptr) {
      if (!sc_allowproccall) {
        diag(17, lastidentname);
        lval->kind = KIND_EXPRESSION;
        return 0;
      }
      sym = fetchfunc(lastidentname, 0);
      if (sym == nullptr) {
        diag(103);
        return 0;
      }
      lval->symbol = sym;
      lval->kind = sym->kind;
      lval->tag = sym->tag;
      return 0;
    }
    if (sym->kind == KIND_FUNCTION) {
      if ((sym->usage & USE_PROTOTYPED) == 0)
        diag(17, lastidentname);
      lval->symbol = sym;
      lval->kind = sym->kind;
      lval->tag = sym->tag;
      return 0;
    }
    if ((sym->usage & USE_DEFINED) == 0)
      diag(17, lastidentname);
  }
  lval->symbol = sym;
  lval->kind = sym->kind;
  lval->tag = sym->tag;
  if (isarraykind(sym->kind)) {
    address(sym, sPRI);
    return 0;
  }
  return 1;
}

// Loads a number or a named constant into PRI. While staging is on the load
// is not written: every level withdraws the code of an operand that turns
// out constant and loads the value again where it is used, so the text
// would be formatted only to be thrown away.
static void loadliteral(cell val) {
  if (!staging)
    ldconst(val, sPRI);
}

// literal = constname | integer | rational | string | "{" constexpr {"," constexpr} "}"
int literal(value *lval) {
  cell val;
  char *st;
  int tok = lex(&val, &st);
  switch (tok) {
  case TK_IDENTIFIER: {
    symbol *sym = findconst(st);
    if (sym == nullptr)
      return 0;
    lval->constant = sym->addr;
    loadliteral(lval->constant);
    lval->kind = KIND_CONSTEXPR;
    lval->tag = sym->tag;
    lval->symbol = sym;
    markusage(sym, USE_READ);
    return 1;
  }
  case TK_INTEGER:
  case TK_RATIONAL:
    lval->constant = val;
    loadliteral(val);
    lval->kind = KIND_CONSTEXPR;
    lval->tag = tok == TK_RATIONAL ? sc_rationaltag : 0;
    return 1;
  case TK_STRING: {
    cell start = val;
    ldconst((cell)((glb_declared + start) * CELLSIZE), sPRI);
    lval->kind = KIND_ARRAY;
    lval->constant = start - litidx;
    return 1;
  }
  case '{': {
    int start = litidx;
    int firsttag = 0;
    int first = 1;
    do {
      int index = 0;
      cell cidx = 0;
      cell elem = 0;
      int tag = 0;
      stgget(&index, &cidx);
      int kind = expression(&elem, &tag, nullptr, 0);
      stgdel(index, cidx);
      if (kind != KIND_CONSTEXPR) {
        diag(8);
        elem = 0;
      }
      if (first)
        firsttag = tag;
      else if (!matchtag(firsttag, tag, 0))
        diag(213);
      first = 0;
      litadd(elem);
    } while (matchtoken(',') == 1 && freading);
    needtoken('}');
    ldconst((cell)((glb_declared + start) * CELLSIZE), sPRI);
    lval->kind = KIND_ARRAY;
    lval->constant = litidx - start;
    return 1;
  }
  default:
    return 0;
  }
}
