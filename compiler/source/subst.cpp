// Text substitution: applies the #define definitions to a line in place.
#include "compiler.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "source/srcpriv.h"

// Letters, digits and "_" ("@" is not a name character here).
static inline bool isnamechar(char c) {
  return src_isclass(c, CC_ALPHA | CC_DIGIT | CC_UNDER) != 0;
}

// A letter or "_".
static inline bool isnamestart(char c) {
  return src_isclass(c, CC_ALPHA | CC_UNDER) != 0;
}

// Does a string or character literal start at p?
static bool atstring(const char *p) {
  const char ctrl = sc_ctrlchar;
  if (p[0] == '"' || p[0] == '\'')
    return true;
  if (p[0] == '!' && (p[1] == '"' || p[1] == '\''))
    return true;
  if (p[0] == '!' && p[1] == ctrl && (p[2] == '"' || p[2] == '\''))
    return true;
  if (p[0] == ctrl && (p[1] == '"' || p[1] == '\''))
    return true;
  if (p[0] == ctrl && p[1] == '!' && (p[2] == '"' || p[2] == '\''))
    return true;
  return false;
}

// Steps over the literal at p (atstring is true there); the result is the
// position of its closing quote or of the end of the line. Escapes are
// stepped over without being decoded, so nothing is reported here (the
// lexer reports a bad escape when it reads the literal).
static char *passstring(char *p) {
  const char ctrl = sc_ctrlchar;
  bool raw = false;
  while (*p == '!' || *p == ctrl) {
    if (*p == ctrl)
      raw = true;
    p++;
  }
  const char quote = *p;
  if (quote == '\0')
    return p;
  p++;
  while (*p != '\0' && *p != quote) {
    if (!raw && *p == ctrl && p[1] != '\0')
      p++;
    p++;
  }
  return p;
}

// Steps over the bracketed group that opens at p; the result is the
// position of its matching closer or of the end of the line.
static char *skipbracketed(char *p) {
  const char open = *p;
  const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
  int nest = 0;
  while (*p != '\0') {
    if (atstring(p)) {
      p = passstring(p);
      if (*p == '\0')
        break;
    } else if (*p == open) {
      nest++;
    } else if (*p == close) {
      if (--nest == 0)
        break;
    }
    p++;
  }
  return p;
}

// Tries the definition (pattern, text) at line position start, whose room
// (characters up to the line limit) is room. On a match the line is changed
// and the result is 1; when the result would not fit, error 75 and 0.
static int substmatch(char *start, int room, const char *pattern,
                      const char *text) {
  // The captured arguments: texts of the line itself, which stays as it is
  // until the replacement is complete.
  struct argtext {
    const char *text;
    size_t len;
  };
  argtext args[10];
  bool captured[10] = {};
  int prefixlen = 0;
  while (isnamechar(pattern[prefixlen]))
    prefixlen++;
  char *s = start + prefixlen;
  const char *p = pattern + prefixlen;
  bool match = true;
  while (match && *s != '\0' && *p != '\0') {
    if (*p == '%') {
      p++;
      if (!isdigit((unsigned char)*p)) {
        match = false;
        break;
      }
      const int arg = *p - '0';
      p++;
      const char delim = *p; // '\0' when the parameter ends the pattern
      char *e = s;
      while (*e != '\0' && *e != '\n' && (delim == '\0' || *e != delim)) {
        if (atstring(e)) {
          e = passstring(e);
          if (*e != '\0')
            e++;
        } else if (*e == '(' || *e == '[' || *e == '{') {
          e = skipbracketed(e);
          if (*e != '\0')
            e++;
        } else {
          e++;
        }
      }
      args[arg] = {s, (size_t)(e - s)};
      captured[arg] = true;
      if (delim == '\0') {
        s = e; // captured to the end of the line; both texts end here
      } else if (*e == delim) {
        s = e + 1;
        p++;
      } else if (*e == '\n' && delim == ';' && p[1] == '\0' &&
                 !sc_needsemicolon) {
        s = e;
        p++;
      } else {
        match = false;
      }
    } else if (*p == ';' && p[1] == '\0' && !sc_needsemicolon) {
      while (src_isblank(*s))
        s++;
      if (*s != ';' && *s != '\0')
        match = false;
      p++;
    } else {
      if (!alphanum(*p) && p > pattern && *p != p[-1]) {
        while (src_isblank(*s))
          s++;
      }
      const char *q = p;
      cell ch = charvalue(&q, 0);
      p = q;
      if (ch != (unsigned char)*s)
        match = false;
      else
        s++;
    }
  }
  // An optional final ";" also matches at the very end of the line.
  if (match && *s == '\0' && p[0] == ';' && p[1] == '\0' && !sc_needsemicolon)
    p++;
  if (match && *p != '\0')
    match = false;
  const size_t patlen = strlen(pattern);
  if (match && patlen > 0 && alphanum(pattern[patlen - 1]) && alphanum(*s))
    match = false;
  if (!match)
    return 0;

  size_t replen = 0;
  for (const char *t = text; *t != '\0'; t++) {
    if (t[0] == '%' && isdigit((unsigned char)t[1]) && captured[t[1] - '0']) {
      replen += args[t[1] - '0'].len;
      t++;
    } else {
      replen++;
    }
  }
  const size_t restlen = strlen(s);
  if (restlen + replen > (size_t)room) {
    diag(75);
    return 0;
  }
  // replen <= room, and room never exceeds a line
  char repl[sLINEBUF];
  size_t n = 0;
  for (const char *t = text; *t != '\0' && n < sizeof repl; t++) {
    if (t[0] == '%' && isdigit((unsigned char)t[1])) {
      if (captured[t[1] - '0']) {
        const argtext &a = args[t[1] - '0'];
        const size_t take = a.len < sizeof repl - n ? a.len : sizeof repl - n;
        memcpy(repl + n, a.text, take);
        n += take;
      }
      t++;
    } else {
      repl[n++] = *t;
    }
  }
  memmove(start + n, s, restlen + 1);
  memcpy(start, repl, n);
  return 1;
}

// Substitutions at one position after which the line states are checked
// for repetition (an endless re-substitution).
#define SUBST_TRACK 16
// Substitutions at one position that always stop re-substitution.
#define SUBST_HARDMAX 1000000

// Hash of a text (FNV-1a, 64 bits).
static uint64_t texthash(const char *s) {
  uint64_t h = 14695981039346656037ull;
  for (; *s != '\0'; s++) {
    h ^= (unsigned char)*s;
    h *= 1099511628211ull;
  }
  return h;
}

// Per byte: nonzero for the bytes at which substline must look (the
// terminator, the start of a name, a quote, "!" and the control character
// the table was made for, in substctrl).
static unsigned char subststop[256];
// The control character subststop was made for; -1 before the first use.
static int substctrl = -1;

// Makes subststop fit the current control character.
static void makesubststop(void) {
  for (int c = 0; c < 256; c++)
    subststop[c] = c == 0 || isnamestart((char)c) ||
                   src_isclass((char)c, CC_QUOTE) != 0;
  subststop[(unsigned char)sc_ctrlchar] = 1;
  substctrl = (unsigned char)sc_ctrlchar;
}

void substline(char *line, int limit) {
  if (substctrl != (unsigned char)sc_ctrlchar)
    makesubststop();
  char *p = line;
  char *lastpos = nullptr; // position of the last substitution
  long repeats = 0;        // substitutions in a row at lastpos
  // States of the text at lastpos, made once a position repeats often.
  std::unique_ptr<std::unordered_set<uint64_t>> seen;
  while (*p != '\0') {
    if (!isnamestart(*p)) {
      if (subststop[(unsigned char)*p] == 0) {
        // Only a quote, "!" or the control character can open a literal.
        do
          p++;
        while (subststop[(unsigned char)*p] == 0);
        continue;
      }
      if (atstring(p)) {
        p = passstring(p);
        if (*p == '\0')
          break;
      }
      p++;
      continue;
    }
    int len = 0;
    while (isnamechar(p[len]))
      len++;
    if (len == 7 && memcmp(p, "defined", 7) == 0 &&
        (unsigned char)p[7] <= ' ') {
      p += 7;
      while (src_isblank(*p) || *p == '(')
        p++;
      while (isnamechar(*p))
        p++;
      continue;
    }
    if ((subst_lengths[(unsigned char)*p] >> (len & 31) & 1) == 0) {
      p += len; // no definition has a name of this start and length
      continue;
    }
    stringpair *def = find_subst(p, len);
    if (def != nullptr && p - line < limit &&
        substmatch(p, limit - (int)(p - line), def->key, def->text)) {
      // The replacement is scanned again from its start.
      if (p != lastpos) {
        lastpos = p;
        repeats = 0;
        if (seen != nullptr)
          seen->clear();
      }
      repeats++;
      bool endless = repeats >= SUBST_HARDMAX;
      if (!endless && repeats >= SUBST_TRACK) {
        // The result at this position depends only on the text from here
        // on: a text seen before repeats for ever.
        try {
          if (seen == nullptr)
            seen = std::make_unique<std::unordered_set<uint64_t>>();
          endless = !seen->insert(texthash(p)).second;
        } catch (const std::bad_alloc &) {
          diag(103);
        }
      }
      if (endless) {
        diag(75);
        lastpos = nullptr;
        while (isnamechar(*p))
          p++;
      }
      continue;
    }
    p += len;
  }
}
