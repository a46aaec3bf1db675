// Directives: conditional compilation, file inclusion, definitions,
// inline instructions, assertions, renaming and pragmas.
#include "compiler.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "source/srcpriv.h"

short condlevel;
short condskip;
unsigned char condstack[sCOND_MAX];

// The held directive line (DIR_TERM) has come back once; it is now handled
// even if an expression is still pending, so that it cannot be held forever.
static bool termheld;

void src_resetdirectives(void) {
  termheld = false;
}

// Marks the lexer as working on a directive line for one handler call.
namespace {
struct directivescope {
  int saved;
  directivescope() : saved(src_indirective) { src_indirective = 1; }
  ~directivescope() { src_indirective = saved; }
  directivescope(const directivescope &) = delete;
  directivescope &operator=(const directivescope &) = delete;
};
} // namespace

// Removes trailing characters of code 32 or below from text.
static void trimright(char *text) {
  size_t n = strlen(text);
  while (n > 0 && (unsigned char)text[n - 1] <= ' ')
    text[--n] = '\0';
}

// The text of a token for messages ("-end of line-" at the line's end).
static void tokenname(int tok, char *buf, size_t size) {
  if (tok == TK_IDENTIFIER || tok == TK_LABEL)
    src_strcopy(buf, tokstr, size);
  else if (tok >= TK_FIRST && tok <= TK_LAST)
    src_strcopy(buf, sc_tokens[tok - TK_FIRST], size);
  else if (tok == 0)
    src_strcopy(buf, "-end of line-", size);
  else
    snprintf(buf, size, "%c", (char)tok);
}

void requireblank(void) {
  lptr = src_skipblanks(lptr);
  if (*lptr != '\0')
    diag(38);
}

void readquoted(char *buffer, int size) {
  int n = 0;
  if (size > 0)
    buffer[0] = '\0';
  lptr = src_skipblanks(lptr);
  if (*lptr != '"') {
    diag(37);
    return;
  }
  lptr++;
  while (*lptr != '"' && *lptr != '\0') {
    if (n < size - 1)
      buffer[n++] = *lptr;
    lptr++;
  }
  if (size > 0)
    buffer[n] = '\0';
  if (*lptr != '"')
    diag(37);
  else
    lptr++;
}

void includefile(int silent) {
  char name[sPATHMAX + 8];
  char term = '\0';
  lptr = src_skipblanks(lptr);
  if (*lptr == '<')
    term = '>';
  else if (*lptr == '"')
    term = '"';
  if (term != '\0') {
    lptr++;
    lptr = src_skipblanks(lptr);
  }
  size_t n = 0;
  while (*lptr != '\0' && *lptr != term && n < sPATHMAX)
    name[n++] = *lptr++;
  name[n] = '\0';
  trimright(name);
  if (*lptr != term) {
    diag(37);
    return;
  }
  if (term != '\0') {
    lptr++;
    requireblank();
  }
  if (!plungefile(name, term != '>', 1) && !silent)
    diag(100, name);
}

void directiveexpr(cell *val) {
  int index;
  cell cidx;
  if (stgget(&index, &cidx)) {
    diag(57);
    stgdel(0, cidx);
    stgset(0);
  }
  // The rest of the line is macro-expanded (the directive word stays).
  size_t offset = (size_t)(lptr - pline);
  if (lptr < pline || offset > sLINEMAX)
    offset = strlen(pline);
  substline(pline + offset, sLINEMAX - (int)offset);
  size_t len = strlen(pline);
  // pline has room for one byte after a full line.
  pline[len] = (char)EXPR_ENDMARK;
  pline[len + 1] = '\0';
  lptr = pline + offset;
  cell value = 0;
  int tag = 0;
  if (!vconstexpr(&value, &tag, nullptr))
    value = 0;
  *val = value;
  // A token read ahead and pushed back is left on the line.
  if (pushedback && src_tokstart != nullptr && src_tokstart >= pline &&
      src_tokstart < pline + len)
    lptr = (char *)src_tokstart;
  pline[len] = '\0';
  if (lptr > pline + len || lptr < pline)
    lptr = pline + len;
  lexclr(0);
}

// Reads a token of the directive line.
static int dirlex(cell *val, char **str) {
  lptr = src_skipblanks(lptr);
  return lex(val, str);
}

// Copies a name of characters accepted by ok, at most sNAMEMAX of them;
// the whole run is consumed.
template <typename Pred>
static void readname(char *name, Pred ok) {
  size_t n = 0;
  while (*lptr != '\0' && ok(*lptr)) {
    if (n < sNAMEMAX)
      name[n++] = *lptr;
    lptr++;
  }
  name[n] = '\0';
}

// "#pragma rational" tag [ "(" digits ")" ]
static void pragma_rational(void) {
  char name[sNAMEMAX + 1];
  lptr = src_skipblanks(lptr);
  readname(name, [](char c) { return alphanum(c) != 0; });
  lptr = src_skipblanks(lptr);
  int digits = 0;
  if (*lptr == '(') {
    cell v = 0;
    directiveexpr(&v);
    if (v >= 1 && v <= 9) {
      digits = (int)v;
    } else {
      diag(68);
      digits = 0;
    }
    lptr = src_skipblanks(lptr);
    if (*lptr == ')')
      lptr++;
  }
  int tag = vc_addtag(name);
  exporttag(tag);
  if (sc_rationaltag == 0 ||
      (sc_rationaltag == tag && rational_digits == digits)) {
    sc_rationaltag = tag;
    rational_digits = digits;
  } else {
    diag(69);
  }
}

// "#pragma library" name | "-" | nothing
static void pragma_library(void) {
  char name[sNAMEMAX + 1];
  lptr = src_skipblanks(lptr);
  if (*lptr == '"')
    readquoted(name, sizeof name);
  else
    readname(name, [](char c) { return alphanum(c) != 0 || c == '-'; });
  if (name[0] == '\0') {
    curlibrary = nullptr;
  } else if (strcmp(name, "-") == 0) {
    vc_addlibtable = 0;
  } else {
    constvalue *lib = find_constval(&libname_tab, name, 0);
    if (lib == nullptr)
      lib = append_constval(&libname_tab, name, 0, 0);
    curlibrary = lib;
  }
}

// "#pragma unused" name { "," name }
static void pragma_unused(void) {
  cell val;
  char *str;
  for (;;) {
    int tok = dirlex(&val, &str);
    if (tok != TK_IDENTIFIER) {
      char found[sNAMEMAX + 16];
      tokenname(tok, found, sizeof found);
      diag(1, "-identifier-", found);
      break;
    }
    symbol *sym = findloc(str);
    if (sym == nullptr)
      sym = findglb(str);
    if (sym != nullptr) {
      sym->usage |= USE_READ;
      if (sym->kind == KIND_VARIABLE || sym->kind == KIND_REFERENCE ||
          sym->kind == KIND_ARRAY || sym->kind == KIND_REFARRAY)
        sym->usage |= USE_WRITTEN;
    } else {
      diag(17, str);
    }
    lptr = src_skipblanks(lptr);
    if (*lptr != ',')
      break;
    lptr++;
  }
}

// "#pragma" name arguments
static void dopragma(void) {
  cell val = 0;
  char *str;
  int tok = dirlex(&val, &str);
  if (tok != TK_IDENTIFIER) {
    char found[sNAMEMAX + 16];
    tokenname(tok, found, sizeof found);
    diag(207, found);
    lexclr(0);
    requireblank();
    return;
  }
  char name[sNAMEMAX + 1];
  src_strcopy(name, str, sizeof name);
  if (strcmp(name, "ixolimit") == 0) {
    directiveexpr(&val);
    sc_ixolimit = val;
  } else if (strcmp(name, "codepage") == 0) {
    char cp[sNAMEMAX + 1];
    lptr = src_skipblanks(lptr);
    if (*lptr == '"')
      readquoted(cp, sizeof cp);
    else
      readname(cp, [](char c) { return alphanum(c) != 0; });
    if (!cp_set(cp))
      diag(108, cp);
  } else if (strcmp(name, "compress") == 0) {
    directiveexpr(&val);
    sc_compress = (int)val;
  } else if (strcmp(name, "ctrlchar") == 0) {
    lptr = src_skipblanks(lptr);
    if (*lptr == '\0') {
      sc_ctrlchar = sc_ctrlchar_org;
    } else {
      tok = dirlex(&val, &str);
      int c = (int)(val & 0xff);
      if (tok != TK_INTEGER || c == 0 || c == '"' || c == '\'')
        diag(27);
      else
        sc_ctrlchar = (char)c;
    }
  } else if (strcmp(name, "dynamic") == 0) {
    directiveexpr(&val);
    if (val <= 64) {
      // a stack this small cannot run a program: the size stays as it was
      char text[sNAMEMAX + 32];
      snprintf(text, sizeof text, "%s %lld", name, (long long)val);
      diag(207, text);
    } else {
      sc_stksize = val;
    }
  } else if (strcmp(name, "library") == 0) {
    pragma_library();
  } else if (strcmp(name, "pack") == 0) {
    directiveexpr(&val);
    sc_packstr = (int)val;
  } else if (strcmp(name, "rational") == 0) {
    pragma_rational();
  } else if (strcmp(name, "semicolon") == 0) {
    directiveexpr(&val);
    sc_needsemicolon = (int)val;
  } else if (strcmp(name, "tabsize") == 0) {
    directiveexpr(&val);
    sc_tabsize = (int)val;
  } else if (strcmp(name, "align") == 0) {
    sc_alignnext = 1;
  } else if (strcmp(name, "unused") == 0) {
    pragma_unused();
  } else {
    diag(207, name);
    lexclr(0);
    lptr += strlen(lptr); // the arguments of an unknown pragma are not read
  }
  lexclr(0);
  requireblank();
}

// "#define" pattern [ text ]
static void dodefine(void) {
  char pattern[sLINEBUF];
  size_t n = 0;
  lptr = src_skipblanks(lptr);
  const char *p = lptr;
  while ((unsigned char)*p > ' ') {
    cell c = charvalue(&p, 0);
    if (n < sizeof pattern - 1)
      pattern[n++] = (char)c;
  }
  pattern[n] = '\0';
  lptr = (char *)p;
  if (n == 0 || !(isalpha((unsigned char)pattern[0]) || pattern[0] == '_')) {
    diag(74);
    return;
  }
  // Trailing parameters have no delimiter: they are dropped.
  while (n >= 2 && pattern[n - 2] == '%' && isdigit((unsigned char)pattern[n - 1])) {
    n -= 2;
    pattern[n] = '\0';
  }
  lptr = src_skipblanks(lptr);
  char text[sLINEBUF];
  src_strcopy(text, lptr, sizeof text);
  trimright(text);
  lptr += strlen(lptr);
  int prefixlen = 0;
  while (isalnum((unsigned char)pattern[prefixlen]) || pattern[prefixlen] == '_')
    prefixlen++;
  stringpair *def = find_subst(pattern, prefixlen);
  if (def != nullptr) {
    if (strcmp(def->key, pattern) != 0 || strcmp(def->text, text) != 0)
      diag(201, pattern);
    delete_subst(pattern, prefixlen);
  }
  insert_subst(pattern, text, prefixlen);
}

// "#emit" mnemonic [ operand ]
static void doemit(void) {
  char mnemonic[41];
  size_t n = 0;
  lptr = src_skipblanks(lptr);
  while (isalpha((unsigned char)*lptr) || *lptr == '.') {
    if (n < sizeof mnemonic - 1)
      mnemonic[n++] = (char)tolower((unsigned char)*lptr);
    lptr++;
  }
  mnemonic[n] = '\0';
  // The mnemonic is checked here, as the assembler would check it, so that
  // code_idx advances by the size of its instruction: one cell, two with an
  // operand. Rows that are not instructions are refused as well: an error
  // at this line, and nothing of the line is written (its operand is still
  // read, so that a name used only here counts as used).
  const int row = findopcode(mnemonic, (int)n);
  const int kind = row != 0 ? (int)ixo_rows[row].kind : (int)IXO_INVALID;
  const bool valid =
      kind == IXO_NONE || kind == IXO_NUMBER || kind == IXO_LABEL || kind == IXO_FUNCTION;
  if (valid) {
    stgwrite("\t");
    stgwrite(mnemonic);
    stgwrite(" ");
    code_idx += kind == IXO_NONE ? CELLSIZE : 2 * CELLSIZE;
  } else {
    char found[sizeof mnemonic + 2];
    if (n > 0)
      snprintf(found, sizeof found, "%s", mnemonic);
    else
      tokenname(*lptr == '\0' ? 0 : (unsigned char)*lptr, found, sizeof found);
    diag(1, "-instruction-", found);
  }
  lptr = src_skipblanks(lptr);
  if (*lptr != '\0') {
    cell val = 0;
    char *str;
    int tok = dirlex(&val, &str);
    if (tok == TK_INTEGER || tok == TK_RATIONAL) {
      if (valid)
        outval(val, 0);
    } else if (tok == TK_IDENTIFIER) {
      symbol *sym = findloc(str);
      if (sym == nullptr)
        sym = findglb(str);
      if (sym != nullptr &&
          (sym->kind == KIND_FUNCTION || (sym->usage & USE_DEFINED) != 0)) {
        // The assembler resolves a function operand ("call") by name, or
        // by the entry label of a static function.
        if (!valid) {
          // nothing is written for a refused instruction
        } else if (kind == IXO_FUNCTION && sym->kind == KIND_FUNCTION) {
          const int entry = funclabel(sym);
          if (entry >= 0) {
            stgwrite("l.");
            stgwrite(itoh((ucell)entry));
          } else {
            stgwrite(sym->name);
          }
        } else {
          outval(sym->addr, 0);
        }
        markusage(sym, USE_READ | USE_WRITTEN);
      } else {
        diag(17, str);
      }
    } else {
      char found[sNAMEMAX + 16];
      tokenname(tok, found, sizeof found);
      diag(1, "-identifier-", found);
    }
  }
  if (valid)
    stgwrite("\n");
  requireblank();
}

// True while the lines of the current region are skipped.
static bool skipping(void) {
  return condskip > 0 && (condstack[condskip - 1] & COND_SKIP) != 0;
}

// Handles the directive line at lptr ("#" there); skip tells whether the
// current region is skipped. Kept out of line: most lines are no directive.
static __attribute__((noinline)) int directiveline(bool skip);

int directive(void) {
  lptr = src_skipblanks(lptr);
  if (*lptr == '\0')
    return DIR_EMPTY;
  const bool skip = skipping();
  if (*lptr != '#')
    return skip ? DIR_FALSE : DIR_NONE;
  return directiveline(skip);
}

static int directiveline(bool skip) {
  indent_nowarn = 1;
  lexclr(0);
  int index;
  cell cidx;
  if (termheld) {
    termheld = false;
  } else if (!sc_needsemicolon && stgget(&index, &cidx)) {
    termheld = true;
    lptr = exprstop;
    return DIR_TERM;
  }

  directivescope scope;
  cell val = 0;
  char *str;
  int tok = dirlex(&val, &str);
  int ret = skip ? DIR_FALSE : DIR_OTHER;
  switch (tok) {
  case TK_DIR_IF:
    ret = DIR_IF;
    if (condlevel >= sCOND_MAX)
      diag(102, "Conditional compilation stack");
    condlevel++;
    if (skip) {
      condstack[condlevel - 1] = COND_TAKEN | COND_SKIP;
      break;
    }
    condskip = condlevel;
    directiveexpr(&val);
    condstack[condlevel - 1] = val != 0 ? COND_TAKEN : COND_SKIP;
    requireblank();
    break;
  case TK_DIR_ELSE:
  case TK_DIR_ELSEIF: {
    ret = DIR_IF;
    bool ignorerest = false;
    if (condlevel == 0) {
      diag(26);
      errorset(ERRSET_RESET);
    } else {
      unsigned char &entry = condstack[condlevel - 1];
      if ((entry & COND_ELSE) != 0) {
        diag(tok == TK_DIR_ELSEIF ? 61 : 60);
        errorset(ERRSET_RESET);
      } else if ((entry & COND_TAKEN) != 0) {
        entry |= COND_SKIP;
        ignorerest = (tok == TK_DIR_ELSEIF);
      } else if (tok == TK_DIR_ELSEIF) {
        directiveexpr(&val);
        entry = val != 0 ? COND_TAKEN : COND_SKIP;
      } else {
        entry &= (unsigned char)~COND_SKIP;
      }
      if (tok == TK_DIR_ELSE)
        entry |= COND_ELSE;
    }
    if (!ignorerest)
      requireblank();
    break;
  }
  case TK_DIR_ENDIF:
    ret = DIR_IF;
    if (condlevel == 0) {
      diag(26);
      errorset(ERRSET_RESET);
    } else {
      condlevel--;
      if (condskip > condlevel)
        condskip = condlevel;
    }
    requireblank();
    break;
  case TK_DIR_DEFINE:
    ret = DIR_DEFINE;
    if (!skip)
      dodefine();
    break;
  case TK_DIR_INCLUDE:
  case TK_DIR_TRYINCLUDE:
    ret = DIR_INCLUDE;
    if (!skip)
      includefile(tok == TK_DIR_TRYINCLUDE);
    break;
  default:
    if (tok < TK_DIR_ASSERT || tok > TK_DIR_UNDEF) {
      diag(31);
      return skip ? DIR_FALSE : DIR_NONE;
    }
    if (skip)
      break;
    switch (tok) {
    case TK_DIR_ASSERT:
      if ((sc_debug & 1) != 0) {
        lptr = src_skipblanks(lptr);
        size_t start = (size_t)(lptr - pline);
        directiveexpr(&val);
        if (val == 0) {
          char text[sLINEBUF];
          src_strcopy(text, pline + start, sizeof text);
          trimright(text);
          diag(110, text);
        }
        requireblank();
      } else {
        lptr += strlen(lptr);
      }
      break;
    case TK_DIR_EMIT:
      doemit();
      break;
    case TK_DIR_ENDINPUT:
    case TK_DIR_ENDSCRIPT:
      requireblank();
      if (inpf != nullptr && inpf != inpf_org)
        vc_closesrc(inpf);
      inpf = nullptr;
      break;
    case TK_DIR_ERROR: {
      lptr = src_skipblanks(lptr);
      char text[sLINEBUF];
      src_strcopy(text, lptr, sizeof text);
      trimright(text);
      diag(111, text);
      break;
    }
    case TK_DIR_FILE: {
      char name[sPATHMAX + 1];
      readquoted(name, sizeof name);
      if (name[0] != '\0')
        src_renamefile(name);
      requireblank();
      break;
    }
    case TK_DIR_LINE:
      tok = dirlex(&val, &str);
      if (tok != TK_INTEGER)
        diag(8);
      else
        fline = (int)val;
      lexclr(0);
      requireblank();
      break;
    case TK_DIR_PRAGMA:
      dopragma();
      break;
    case TK_DIR_UNDEF:
      tok = dirlex(&val, &str);
      if (tok != TK_IDENTIFIER) {
        char found[sNAMEMAX + 16];
        tokenname(tok, found, sizeof found);
        diag(20, found);
      } else if (!delete_subst(str, (int)strlen(str))) {
        diag(17, str);
      }
      lexclr(0);
      requireblank();
      break;
    }
    break;
  }
  lexclr(0);
  return ret;
}
