// The lexer: tokens from the current preprocessed line, the literal queue
// that receives string literals, and the single-character reader.
#include "compiler.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source/srcpriv.h"

// ORDER TOKENS: one spelling per code TK_FIRST..TK_LAST.
const char *sc_tokens[TK_LAST - TK_FIRST + 1] = {
    // operators (256..280), longest first where they share a start
    "*=", "/=", "%=", "+=", "-=", "<<=", ">>>=", ">>=", "&=", "^=", "|=",
    "||", "&&", "==", "!=", "<=", ">=", "<<", ">>>", ">>", "++", "--",
    "...", "..", "::",
    // reserved words (281..309)
    "assert", "break", "case", "char", "const", "continue", "default",
    "defined", "do", "else", "enum", "exit", "for", "forward", "goto", "if",
    "native", "new", "operator", "public", "return", "sizeof", "sleep",
    "state", "static", "stock", "switch", "tagof", "while",
    // directive words (310..325)
    "#assert", "#define", "#else", "#elseif", "#emit", "#endif", "#endinput",
    "#endscript", "#error", "#file", "#if", "#include", "#line", "#pragma",
    "#tryinclude", "#undef",
    // token classes (326..332)
    ";", ";", "-integer value-", "-rational value-", "-identifier-",
    "-label-", "-string-"};
static_assert(sizeof sc_tokens / sizeof sc_tokens[0] == 77,
              "one spelling per token code 256..332");
static_assert(TK_LAST == 332, "token classes out of order");

char pline[sLINEBUF];
char *lptr = pline;
char exprstop[1];
int tokcode;
cell tokval;
char tokstr[sLINEMAX + 1];
int pushedback;
int atnewline;
int stmtindent;
int indent_nowarn;

cell *litq;
int litidx;
int litmax = 500;

int src_indirective;
const char *src_tokstart;

// Lengths of the spellings in sc_tokens, filled on first use.
static unsigned char toklen[TK_DIR_UNDEF - TK_FIRST + 1];
// The operators by first character: opbyfirst[opfirst[c] .. opfirst[c + 1])
// are the operator codes whose spelling starts with c, in table order.
// Filled with toklen, once.
static short opfirst[257];
static short opbyfirst[TK_ASSERT - TK_FIRST];
// Per first character: bit (d & 63) of opsecond[c][d >> 6] is set when an
// operator starts with c and d (every second character is below 128).
// Filled with toklen, once.
static uint64_t opsecond[256][2];
// Per first character: bit n is set when a word (reserved or directive) of
// n characters starts with it. Filled with toklen, once.
static uint32_t wordlens[256];
// Slots of wordslot: a power of two, well above the number of words, so
// that a probe always ends at an empty slot.
#define WORDSLOTS 128
static_assert(WORDSLOTS > 2 * (TK_DIR_UNDEF - TK_ASSERT + 1),
              "the word table needs empty slots");
// The reserved and directive words hashed by wordhash with linear probing;
// 0 marks an empty slot. Filled with toklen, once.
static short wordslot[WORDSLOTS];

void src_strcopy(char *dst, const char *src, size_t size) {
  size_t i = 0;
  if (size == 0)
    return;
  while (src != nullptr && i + 1 < size && src[i] != '\0') {
    dst[i] = src[i];
    i++;
  }
  dst[i] = '\0';
}

// Letters, digits, "_" and "@": the characters of a name.
static inline bool isnamechar(char c) {
  return src_isclass(c, CC_ALPHA | CC_DIGIT | CC_UNDER | CC_AT) != 0;
}

int alphanum(char c) {
  return isnamechar(c);
}

int ishex(char c) {
  return src_isclass(c, CC_HEX) != 0;
}

// Two lower-case hexadecimal digits for every byte value.
struct hexpairtable {
  char text[512];
  constexpr hexpairtable() : text() {
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; b++) {
      text[2 * b] = digits[b >> 4];
      text[2 * b + 1] = digits[b & 0xf];
    }
  }
};
// The digit pairs of itoh, fixed at compile time.
static constexpr hexpairtable hexpairs{};

const char *itoh(ucell val) {
  // Room for 16 digits and the terminator.
  static char itohbuf[2 * sizeof(ucell) + 1];
  // One digit per four bits in use (at least one digit, for zero).
  const int bits = 64 - __builtin_clzll((unsigned long long)val | 1u);
  int n = (bits + 3) / 4;
  char *p = itohbuf + n;
  *p = '\0';
  for (; n >= 2; n -= 2) {
    p -= 2;
    memcpy(p, hexpairs.text + 2 * (val & 0xff), 2);
    val >>= 8;
  }
  if (n > 0)
    *--p = hexpairs.text[2 * (val & 0xf) + 1];
  return itohbuf;
}

// ---- literal queue ------------------------------------------------------

// Makes room for one more cell in the literal queue.
// Makes room for one more cell; the queue grows by half of its size each
// time, so that filling it with n cells costs time in proportion to n.
static void litgrow(void) {
  if (litq != nullptr && litidx < litmax)
    return;
  int newmax = litmax;
  if (litq == nullptr)
    newmax = litmax > 0 ? litmax : 500;
  else if (litmax >= INT_MAX - 500)
    diag(102, "literal table"); // fatal: does not return
  else
    newmax = litmax + std::max(500, std::min(litmax / 2, INT_MAX - 500 - litmax));
  cell *p = (cell *)realloc(litq, (size_t)newmax * sizeof(cell));
  if (p == nullptr)
    diag(102, "literal table"); // fatal: does not return
  litq = p;
  litmax = newmax;
}

void litadd(cell value) {
  litgrow();
  litq[litidx++] = value;
}

void litinsert(cell value, int pos) {
  litgrow();
  if (pos < 0)
    pos = 0;
  if (pos > litidx)
    pos = litidx;
  memmove(litq + pos + 1, litq + pos, (size_t)(litidx - pos) * sizeof(cell));
  litq[pos] = value;
  litidx++;
}

// ---- characters ---------------------------------------------------------

// Translates one source character at *cursor through the code page,
// never consuming the terminator of the text.
static cell translate(const char **cursor) {
  const unsigned char *start = (const unsigned char *)*cursor;
  const unsigned char *end = start + 1;
  cell value;
  if (start[1] == '\0') {
    // A lead byte at the end of the text has no second byte to use.
    value = cp_translate(start, nullptr);
    if (value == 0xfffe)
      value = start[0];
  } else {
    value = cp_translate(start, &end);
    if (end <= start)
      end = start + 1;
  }
  *cursor = (const char *)end;
  return value;
}

cell charvalue(const char **cursor, int flags) {
  const char *p = *cursor;
  if (*p == '\0')
    return 0; // never step over the terminator
  if ((flags & CHAR_RAW) != 0 || *p != sc_ctrlchar) {
    if (sc_is_utf8 && (flags & CHAR_UTF8) != 0) {
      const unsigned char *end = (const unsigned char *)p;
      cell value = get_utf8_char((const unsigned char *)p, &end);
      if (value >= 0 && end > (const unsigned char *)p) {
        *cursor = (const char *)end;
        return value;
      }
      // A sequence cut by the end of the line: one byte, taken as it is.
      *cursor = p + 1;
      return (unsigned char)*p;
    }
    return translate(cursor);
  }
  p++; // the control character
  cell c = 0;
  char e = *p;
  if (e == sc_ctrlchar) {
    c = (unsigned char)sc_ctrlchar;
    p++;
  } else {
    switch (e) {
    case '"': case '\'': case '%':
      c = (unsigned char)e;
      p++;
      break;
    case 'a': c = 7; p++; break;
    case 'b': c = 8; p++; break;
    case 'e': c = 27; p++; break;
    case 'f': c = 12; p++; break;
    case 'n': c = 10; p++; break;
    case 'r': c = 13; p++; break;
    case 't': c = 9; p++; break;
    case 'v': c = 11; p++; break;
    case 'x': {
      ucell v = 0;
      p++;
      while (src_isclass(*p, CC_HEX)) {
        int d = (*p <= '9') ? *p - '0' : (*p | 0x20) - 'a' + 10;
        v = (v << 4) + (ucell)d;
        p++;
      }
      if (*p == ';')
        p++;
      c = (cell)v;
      break;
    }
    default:
      if (e >= '0' && e <= '9') {
        ucell v = 0;
        while (*p >= '0' && *p <= '9') {
          v = v * 10 + (ucell)(*p - '0');
          p++;
        }
        if (*p == ';')
          p++;
        c = (cell)v;
      } else {
        diag(27); // unknown escape; the character stays unread
        c = 0;
      }
    }
  }
  *cursor = p;
  return c;
}

// ---- numbers ------------------------------------------------------------

// Binary, hexadecimal or decimal integer at lptr; advances lptr on success.
static bool scaninteger(cell *val) {
  const char *p = lptr;
  ucell v = 0;
  if (p[0] == '0' && p[1] == 'b') {
    p += 2;
    while (*p == '0' || *p == '1' || *p == '_') {
      if (*p != '_')
        v = (v << 1) | (ucell)(*p - '0');
      p++;
    }
    if (isnamechar(*p))
      return false;
  } else if (p[0] == '0' && p[1] == 'x') {
    p += 2;
    while (src_isclass(*p, CC_HEX) || *p == '_') {
      if (*p != '_') {
        int d = (*p <= '9') ? *p - '0' : (*p | 0x20) - 'a' + 10;
        v = (v << 4) + (ucell)d;
      }
      p++;
    }
    if (isnamechar(*p))
      return false;
  } else if (*p >= '0' && *p <= '9') {
    while ((*p >= '0' && *p <= '9') || *p == '_') {
      if (*p != '_')
        v = v * 10 + (ucell)(*p - '0');
      p++;
    }
    if (isnamechar(*p))
      return false;
    if (p[0] == '.' && p[1] >= '0' && p[1] <= '9')
      return false; // a rational
  } else {
    return false;
  }
  *val = (cell)v;
  lptr = (char *)p;
  return true;
}

// Largest exponent magnitude kept; beyond it every nonzero value is out of
// range for both formats.
#define EXPONENT_MAX 9999

// The encoded value of a floating-point literal, saturated to the largest
// finite value of the cell's format.
static cell encodefloat(long double v) {
#if CELL_BITS == 64
  double d;
  if (v > DBL_MAX)
    d = DBL_MAX;
  else if (v < -DBL_MAX)
    d = -DBL_MAX;
  else
    d = (double)v;
  cell c;
  memcpy(&c, &d, sizeof c);
  return c;
#else
  float f;
  if (v > FLT_MAX)
    f = FLT_MAX;
  else if (v < -FLT_MAX)
    f = -FLT_MAX;
  else
    f = (float)v;
  cell c;
  memcpy(&c, &f, sizeof c);
  return c;
#endif
}

// Rational literal at lptr; advances lptr on success.
static bool parserational(cell *val) {
  const char *p = lptr;
  if (!(*p >= '0' && *p <= '9'))
    return false;
  uint32_t scale = 1;
  for (int i = 0; i < rational_digits && i < 9; i++)
    scale *= 10;
  long double fnum = 0;
  uint32_t fixed = 0;
  while ((*p >= '0' && *p <= '9') || *p == '_') {
    if (*p != '_') {
      fnum = fnum * 10 + (*p - '0');
      fixed = fixed * 10 + (uint32_t)(*p - '0') * scale;
    }
    p++;
  }
  if (*p != '.' || !(p[1] >= '0' && p[1] <= '9'))
    return false;
  p++;
  long double frac = 0, mult = 1;
  bool warned = false;
  while ((*p >= '0' && *p <= '9') || *p == '_') {
    if (*p != '_') {
      scale /= 10;
      fixed += (uint32_t)(*p - '0') * scale;
      if (scale == 0 && !warned && sc_rationaltag != 0 && rational_digits > 0) {
        diag(222);
        warned = true;
      }
      frac = frac * 10 + (*p - '0');
      mult /= 10;
    }
    p++;
  }
  fnum += frac * mult;
  if (*p == 'e') {
    const char *q = p + 1;
    int sign = 1;
    if (*q == '-') {
      sign = -1;
      q++;
    }
    if (!(*q >= '0' && *q <= '9'))
      return false;
    int exp = 0;
    while (*q >= '0' && *q <= '9') {
      if (exp < EXPONENT_MAX)
        exp = exp * 10 + (*q - '0');
      q++;
    }
    if (exp > EXPONENT_MAX)
      exp = EXPONENT_MAX;
    exp *= sign;
    p = q;
    long double factor = powl(10.0L, (long double)exp);
    if (fnum != 0)
      fnum *= factor;
    if (fixed != 0) {
      long double fx = (long double)fixed * factor + 0.5L;
      if (!(fx < 4294967296.0L))
        fixed = UINT32_MAX; // saturates
      else
        fixed = (uint32_t)fx;
    }
  }
  lptr = (char *)p;
  if (sc_rationaltag == 0) {
    diag(70);
    *val = 0;
  } else if (rational_digits == 0) {
    *val = encodefloat(fnum);
  } else {
    *val = (cell)(ucell)fixed;
  }
  return true;
}

// ---- strings ------------------------------------------------------------

// True at the end of the text that string scanning may read.
static bool atstringend(const char *p) {
  return *p == '\0' ||
         (src_indirective && (unsigned char)*p == EXPR_ENDMARK);
}

// Reads a string body one character per cell, up to the closing quote.
static void storeunpacked(int flags) {
  const char *p = lptr;
  while (*p != '"' && !atstringend(p)) {
    if (*p == LINE_JOINMARK) {
      p++;
      continue;
    }
    litadd(charvalue(&p, flags | CHAR_UTF8));
  }
  litadd(0);
  lptr = (char *)p;
}

// Reads a string body packed several characters per cell, the first
// character in the most significant byte.
static void storepacked(int flags) {
  const char *p = lptr;
  const int topshift = (CELLSIZE - 1) * 8;
  ucell c = 0;
  int shift = topshift;
  while (*p != '"' && !atstringend(p)) {
    if (*p == LINE_JOINMARK) {
      p++;
      continue;
    }
    cell ch = charvalue(&p, flags);
    if (ch < 0 || ch > 255)
      diag(43);
    c |= ((ucell)ch & 0xff) << shift;
    shift -= 8;
    if (shift < 0) {
      litadd((cell)c);
      c = 0;
      shift = topshift;
    }
  }
  litadd((cell)c); // a partial cell, or a whole zero cell after a full one
  lptr = (char *)p;
}

// ---- tokens -------------------------------------------------------------

void lexinit(void) {
  src_closeincludes();
  condlevel = 0;
  condskip = 0;
  commentstate = 0;
  pushedback = 0;
  atnewline = 0;
  src_indirective = 0;
  prevlinedoc = 0;
  listpos = -1;
  src_newpass();
  src_resetdirectives();
}

void lexpush(void) {
  pushedback = 1;
}

void lexclr(int clreol) {
  pushedback = 0;
  if (clreol && lptr != exprstop) {
    lptr += strlen(lptr);
  }
}

int tokeninfo(cell *val, char **str) {
  if (val != nullptr)
    *val = tokval;
  if (str != nullptr)
    *str = tokstr;
  return tokcode;
}

// Appends the text of the token that started at start to the automatic
// documentation.
static void recordtoken(int code, const char *start) {
  if (code >= TK_FIRST && code <= TK_DIR_UNDEF) {
    insert_autolist(sc_tokens[code - TK_FIRST]);
    return;
  }
  char buf[sLINEBUF];
  size_t n = (size_t)(lptr - start);
  if (lptr < start || n >= sizeof buf)
    n = 0;
  memcpy(buf, start, n);
  buf[n] = '\0';
  insert_autolist(buf);
}

// Sets the display column of the first token of a fresh line.
static void setindent(void) {
  // Only blanks precede lptr (lexscan stepped over them from the start of
  // the line); without a tab the column is their number.
  const size_t n = (size_t)(lptr - pline);
  if (memchr(pline, '\t', n) == nullptr) {
    stmtindent = (int)n;
    return;
  }
  long long col = 0;
  const long long tab = sc_tabsize;
  for (const char *p = pline; p < lptr && *p != '\0'; p++) {
    if (*p == '\t' && tab > 0)
      col = col + tab - (col + tab) % tab;
    else
      col++;
    if (col > INT_MAX)
      col = INT_MAX;
  }
  stmtindent = (int)col;
}

// Slot in wordslot where the search for the word of len characters at s
// starts.
static inline unsigned wordhash(const char *s, size_t len) {
  return ((unsigned char)s[0] * 33u + (unsigned char)s[len - 1] * 5u +
          (unsigned)len * 17u) &
         (WORDSLOTS - 1);
}

// Fills toklen, opfirst, opbyfirst, opsecond, wordlens and wordslot from
// sc_tokens (once).
static void indexspellings(void) {
  int count[256] = {};
  for (int i = 0; i <= TK_DIR_UNDEF - TK_FIRST; i++) {
    const char *s = sc_tokens[i];
    toklen[i] = (unsigned char)strlen(s);
    const unsigned char first = (unsigned char)s[0];
    if (TK_FIRST + i >= TK_ASSERT) {
      wordlens[first] |= (uint32_t)1 << toklen[i];
      unsigned h = wordhash(s, toklen[i]);
      while (wordslot[h] != 0)
        h = (h + 1) & (WORDSLOTS - 1);
      wordslot[h] = (short)(TK_FIRST + i);
    } else {
      count[first]++;
      const unsigned char second = (unsigned char)s[1];
      opsecond[first][second >> 6 & 1] |= (uint64_t)1 << (second & 63);
    }
  }
  int at = 0;
  for (int c = 0; c < 256; c++) {
    opfirst[c] = (short)at;
    at += count[c];
  }
  opfirst[256] = (short)at;
  int fill[256];
  for (int c = 0; c < 256; c++)
    fill[c] = opfirst[c];
  for (int i = 0; i < TK_ASSERT - TK_FIRST; i++)
    opbyfirst[fill[(unsigned char)sc_tokens[i][0]]++] = (short)(TK_FIRST + i);
}

// Whether a word (reserved or directive) of len characters starts with the
// character at s: only then is matchword worth calling.
static inline bool mayword(const char *s, size_t len) {
  return len < 32 && (wordlens[(unsigned char)*s] >> len & 1) != 0;
}

// The reserved or directive word that is the whole name of len characters
// at s (or "#" and that name); lptr is then set after it. 0 when there is
// none. The tables are filled (lexscan fills them).
static int matchword(const char *s, size_t len) {
  for (unsigned h = wordhash(s, len);; h = (h + 1) & (WORDSLOTS - 1)) {
    const int code = wordslot[h];
    if (code == 0)
      return 0;
    if (toklen[code - TK_FIRST] == len &&
        memcmp(s, sc_tokens[code - TK_FIRST], len) == 0) {
      lptr = (char *)s + len;
      errorset(ERRSET_RESET);
      return code;
    }
  }
}

// Whether an operator may start at s: one starts with its first two
// characters. Only then is matchoperator worth calling.
static inline bool mayoperator(const char *s) {
  const unsigned char first = (unsigned char)s[0];
  const unsigned char second = (unsigned char)s[1];
  return second < 128 && (opsecond[first][second >> 6] >> (second & 63) & 1) != 0;
}

// The first operator in table order whose spelling is at s; lptr is then
// set after it. 0 when there is none. The tables are filled (lexscan fills
// them).
static int matchoperator(const char *s) {
  const unsigned char first = (unsigned char)*s;
  for (int k = opfirst[first]; k < opfirst[first + 1]; k++) {
    const int code = opbyfirst[k];
    const char *spell = sc_tokens[code - TK_FIRST];
    const size_t len = toklen[code - TK_FIRST];
    // the first character is already known to match
    size_t i = 1;
    while (i < len && s[i] == spell[i])
      i++;
    if (i == len) {
      lptr = (char *)s + len;
      return code;
    }
  }
  return 0;
}

// Identifier, label or the lone characters "@" and "_"; len is the length
// of the name at lptr.
static int scanidentifier(size_t len) {
  const char *start = lptr;
  const char *p = lptr + len;
  size_t keep = len > sNAMEMAX ? sNAMEMAX : len;
  memcpy(tokstr, start, keep);
  tokstr[keep] = '\0';
  lptr = (char *)p;
  if (len > sNAMEMAX)
    diag(200, tokstr, sNAMEMAX);
  int code = TK_IDENTIFIER;
  if (len == 1 && (start[0] == '@' || start[0] == '_'))
    code = (unsigned char)start[0];
  if (lptr[0] == ':' && lptr[1] != ':' && code != '@') {
    if (sc_allowtags) {
      lptr++;
      code = TK_LABEL;
    } else if (find_constval(&tagname_tab, tokstr, 0) != nullptr) {
      diag(220, tokstr);
    }
  }
  if (code != TK_IDENTIFIER && code != TK_LABEL)
    tokstr[0] = '\0';
  return code;
}

// Length of the run of name characters at p.
static size_t namelength(const char *p) {
  const char *q = p;
  while (isnamechar(*q))
    q++;
  return (size_t)(q - p);
}

// Reads a fresh token (none is pushed back); the work of lex, kept apart so
// that returning a pushed-back token stays cheap.
static __attribute__((noinline)) int lexscan(cell *lexvalue);

// The value of a token that ends lexscan early: 0 into *lexvalue (when
// given); the result is 0.
static inline int lexnone(cell *lexvalue) {
  if (lexvalue != nullptr)
    *lexvalue = 0;
  return 0;
}

int lex(cell *lexvalue, char **lexsym) {
  if (lexsym != nullptr)
    *lexsym = tokstr;
  if (pushedback) {
    pushedback = 0;
    if (lexvalue != nullptr)
      *lexvalue = tokval;
    return tokcode;
  }
  return lexscan(lexvalue);
}

static int lexscan(cell *lexvalue) {
  tokcode = 0;
  tokval = 0;
  tokstr[0] = '\0';
  atnewline = 0;
  // *lexvalue is set on every return (0 on the early ones)
  if (!freading)
    return lexnone(lexvalue);

  bool fresh = (lptr == pline);
  for (;;) {
    char *p = lptr; // a local cursor: lptr is stored once, not per blank
    while (src_isblank(*p))
      p++;
    lptr = p;
    if (*lptr != '\0')
      break;
    if (src_indirective)
      return lexnone(lexvalue); // the end of a directive line ends its tokens
    preprocess();
    if (!freading)
      return lexnone(lexvalue);
    if (lptr == exprstop) {
      tokcode = TK_EXPREND;
      lexnone(lexvalue);
      return tokcode;
    }
    atnewline = 1;
    fresh = true;
  }
  if (fresh)
    setindent();

  const char *start = lptr;
  src_tokstart = start;
  if (toklen[0] == 0)
    indexspellings();
  // No operator or word starts with a digit, "_" or "@"; a word is a letter
  // or "#" followed by letters, and no operator starts with a letter or "#".
  const int cls = src_isclass(*start, CC_ALPHA | CC_DIGIT | CC_UNDER | CC_AT);
  int code = 0;
  size_t namelen = 0;
  if ((cls & CC_ALPHA) != 0) {
    namelen = namelength(start);
    if (mayword(start, namelen))
      code = matchword(start, namelen);
  } else if (cls == 0) {
    if (*start == '#') {
      const size_t wordlen = namelength(start + 1) + 1;
      if (mayword(start, wordlen))
        code = matchword(start, wordlen);
    } else if (mayoperator(start)) {
      code = matchoperator(start);
    }
  }
  if (code == 0) {
    cell v = 0;
    if ((cls & CC_DIGIT) != 0 && scaninteger(&v)) {
      code = TK_INTEGER;
      tokval = v;
    } else if ((cls & CC_DIGIT) != 0 && parserational(&v)) {
      code = TK_RATIONAL;
      tokval = v;
    } else if ((cls & (CC_ALPHA | CC_UNDER | CC_AT)) != 0) {
      code = scanidentifier(namelen != 0 ? namelen : namelength(lptr));
    } else {
      // String literals in their four forms.
      const char ctrl = sc_ctrlchar;
      const char c = start[0];
      int skip = 0, raw = 0, flip = 0;
      if (c == '"') {
        skip = 1;
      } else if (c == ctrl || c == '!') {
        if (c == ctrl && start[1] == '"') {
          skip = 2, raw = 1;
        } else if (c == '!' && start[1] == '"') {
          skip = 2, flip = 1;
        } else if ((c == '!' && start[1] == ctrl && start[2] == '"') ||
                   (c == ctrl && start[1] == '!' && start[2] == '"')) {
          skip = 3, raw = 1, flip = 1;
        }
      }
      if (skip > 0) {
        lptr += skip;
        tokval = litidx;
        int flags = raw ? CHAR_RAW : 0;
        bool packed = (sc_packstr != 0) != (flip != 0);
        if (packed)
          storepacked(flags);
        else
          storeunpacked(flags);
        if (*lptr == '"')
          lptr++;
        else
          diag(37);
        code = TK_STRING;
      } else if (c == '\'') {
        lptr++;
        const char *p = lptr;
        if (!atstringend(p))
          tokval = charvalue(&p, CHAR_UTF8);
        lptr = (char *)p;
        if (*lptr == '\'')
          lptr++;
        else
          diag(27);
        code = TK_INTEGER;
      } else if (c == ';') {
        lptr++;
        errorset(ERRSET_RESET);
        code = ';';
      } else {
        code = (unsigned char)c;
        lptr++;
      }
    }
  }
  tokcode = code;
  if (lexvalue != nullptr)
    *lexvalue = tokval;
  if (vc_docexpr && !src_indirective)
    recordtoken(code, start);
  return code;
}

// The outcome of matchtoken for the token just read or pushed back, which
// is pushed back now: a match takes it.
static inline int matchpushed(int token) {
  const int tok = tokcode;
  if (tok == token ||
      (token == TK_STMTEND && (tok == ';' || tok == TK_EXPREND))) {
    pushedback = 0;
    return 1;
  }
  if (token == TK_STMTEND && !sc_needsemicolon && (atnewline || !freading))
    return 2;
  return 0;
}

// matchtoken when no token is pushed back; kept out of line so that
// answering from a pushed-back token stays cheap.
static __attribute__((noinline)) int matchfresh(int token) {
  lexscan(nullptr);
  pushedback = 1;
  return matchpushed(token);
}

int matchtoken(int token) {
  // A pushed-back token is answered without reading it again; one that does
  // not match stays pushed back.
  if (!pushedback)
    return matchfresh(token);
  return matchpushed(token);
}

// peektoken when no token is pushed back (out of line, as matchfresh).
static __attribute__((noinline)) int peekfresh(void) {
  lexscan(nullptr);
  pushedback = 1;
  return tokcode;
}

int peektoken(void) {
  if (!pushedback)
    return peekfresh();
  return tokcode;
}

const char *src_tokentext(int tok, const char *str, char *buf, size_t size) {
  if (str != nullptr && str[0] != '\0')
    src_strcopy(buf, str, size);
  else if (tok >= TK_FIRST && tok <= TK_LAST)
    src_strcopy(buf, sc_tokens[tok - TK_FIRST], size);
  else if (tok > 0 && tok < TK_FIRST)
    snprintf(buf, size, "%c", (char)tok);
  else if (tok == 0)
    src_strcopy(buf, "-end of file-", size);
  else
    src_strcopy(buf, "-unknown-", size);
  return buf;
}

int needtoken(int token) {
  int result = matchtoken(token);
  if (result != 0)
    return result;
  char expected[40], found[40];
  src_tokentext(token, nullptr, expected, sizeof expected);
  if (!freading)
    src_strcopy(found, "-end of file-", sizeof found);
  else if (tokcode == 0)
    src_strcopy(found, "-unknown-", sizeof found);
  else
    src_tokentext(tokcode, nullptr, found, sizeof found);
  diag(1, expected, found);
  return 0;
}
