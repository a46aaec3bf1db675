// The peephole optimizer: a table of rules, each a find pattern, a
// replacement and the code cells the replacement saves, applied repeatedly
// to each run of released staging text.
//
// Pattern language (matching ignores letter case):
//   " "      one or more tabs or spaces
//   "!"      optional blanks, then the end of an instruction line (line feed
//            and string terminator); when the pattern goes on, the blanks at
//            the start of the next line are skipped too
//   "%1".."%4"  a symbol: the longest run of alphanumerics, "-" and "+";
//            the first occurrence binds it, later ones must be equal
//   "-" hex  the text itoh writes for minus that number (two's complement)
//   other    that character
// Replacement language: "!" ends a line (and a tab starts the next one when
// more follows), "%d" inserts symbol d, anything else is copied; the text
// starts with a tab. An empty replacement removes the match.
#include "compiler.h"
#include "codegen/peeprules.h"

#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// No rule text is packed, so no byte of them refers to this pair table.
const unsigned char sequences_table[254] = {};

namespace {

// Work area for expanding a rule text.
constexpr int sRULETEXT = 160;
// Longest text a symbol may bind.
constexpr size_t sSYMLEN = 32;
// Replacements that do not shrink the text may be applied this often per
// run; a pair of rules undoing each other then cannot loop forever.
constexpr int sSAMELENGTH_MAX = 256;

// One expanded rule.
struct peeprule {
  std::string find;    // find pattern
  std::string replace; // replacement
  int savesize;        // code bytes saved
  // The lower-cased first character of `find` when it is a plain literal
  // (the text at a position must start with it), else -1 (no shortcut).
  int first = -1;
};

// First literal character of a pattern, as stored in peeprule::first.
int patternfirst(const std::string &find) {
  if (find.empty())
    return -1;
  unsigned char c = (unsigned char)find[0];
  if (c == ' ' || c == '!' || c == '%' || c == '-')
    return -1;
  return tolower(c);
}

// The rule table, built by phopt_init.
std::vector<peeprule> rules;

bool isblank_(char c) {
  return c == ' ' || c == '\t';
}

bool issymchar(char c) {
  return alphanum(c) || c == '-' || c == '+';
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = (char)tolower((unsigned char)c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Bound symbols of one match attempt.
struct symbols {
  std::array<std::string, 4> text;
  std::array<bool, 4> bound{};
};

// Matches `pattern` against the text of `run` at p; on success stores the
// length matched (leading blanks included).
bool stgmatch(const std::string &run, size_t p, const std::string &pattern,
              symbols &syms, size_t &length) {
  syms = symbols{};
  size_t end = run.size();
  size_t pos = p;
  while (pos < end && isblank_(run[pos]))
    pos++;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pos >= end)
      return false;
    char pc = pattern[i];
    if (pc == ' ') {
      if (!isblank_(run[pos]))
        return false;
      while (pos < end && isblank_(run[pos]))
        pos++;
      i++;
    } else if (pc == '!') {
      while (pos < end && isblank_(run[pos]))
        pos++;
      if (pos + 1 >= end || run[pos] != '\n' || run[pos + 1] != '\0')
        return false;
      pos += 2;
      i++;
      if (i < pattern.size())
        while (pos < end && isblank_(run[pos]))
          pos++;
    } else if (pc == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
               pattern[i + 1] <= '4') {
      int d = pattern[i + 1] - '1';
      size_t first = pos;
      while (pos < end && issymchar(run[pos]))
        pos++;
      size_t len = pos - first;
      if (len == 0 || len > sSYMLEN)
        return false;
      std::string s = run.substr(first, len);
      if (syms.bound[(size_t)d]) {
        if (syms.text[(size_t)d] != s)
          return false;
      } else {
        syms.text[(size_t)d] = s;
        syms.bound[(size_t)d] = true;
      }
      i += 2;
    } else if (pc == '-' && i + 1 < pattern.size() && hexdigit(pattern[i + 1]) >= 0) {
      ucell h = 0;
      i++;
      while (i < pattern.size() && hexdigit(pattern[i]) >= 0)
        h = (h << 4) | (ucell)hexdigit(pattern[i++]);
      std::string want = itoh((ucell)0 - h);
      for (char w : want) {
        if (pos >= end || tolower((unsigned char)run[pos]) != (unsigned char)w)
          return false;
        pos++;
      }
    } else {
      if (tolower((unsigned char)run[pos]) != tolower((unsigned char)pc))
        return false;
      pos++;
      i++;
    }
  }
  length = pos - p;
  return true;
}

// Builds the replacement text of a rule with the bound symbols.
std::string stgreplace(const std::string &pattern, const symbols &syms) {
  std::string out;
  if (pattern.empty())
    return out;
  out.push_back('\t');
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '!') {
      out.push_back('\n');
      out.push_back('\0');
      if (i + 1 < pattern.size())
        out.push_back('\t');
    } else if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
               pattern[i + 1] <= '4') {
      out += syms.text[(size_t)(pattern[i + 1] - '1')];
      i++;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Expands one packed rule text into `target`; false when it does not fit.
bool expandrule(std::string &target, const char *packed) {
  char work[sRULETEXT];
  int len = strexpand(work, (const unsigned char *)packed, sRULETEXT, sequences_table);
  if (len > sRULETEXT)
    return false;
  target = work;
  return true;
}

bool endsline(const std::string &s) {
  return !s.empty() && s.back() == '!';
}

} // namespace

int phopt_loadrules(const phopt_rule *table, int count) {
  rules.clear();
  try {
    rules.reserve((size_t)count);
    for (int n = 0; n < count; n++) {
      peeprule r;
      if (table[n].find == nullptr || table[n].replace == nullptr ||
          !expandrule(r.find, table[n].find) || !expandrule(r.replace, table[n].replace) ||
          r.find.empty() || table[n].cells < 0)
        throw std::bad_alloc();
      // a replacement must end its last line where the match ends one
      if (!r.replace.empty() && endsline(r.find) != endsline(r.replace))
        throw std::bad_alloc();
      r.savesize = table[n].cells * CELLSIZE;
      r.first = patternfirst(r.find);
      rules.push_back(std::move(r));
    }
  } catch (const std::bad_alloc &) {
    phopt_cleanup();
    return 0;
  }
  return 1;
}

VC_API int phopt_init(void) {
  return phopt_loadrules(peephole_table, peephole_rulecount);
}

VC_API void phopt_cleanup(void) {
  std::vector<peeprule>().swap(rules);
}

void phopt_run(std::string &run) {
  int samelength = 0;
  int matches;
  do {
    matches = 0;
    size_t p = 0;
    while (p < run.size()) {
      bool again = true;
      while (again) {
        again = false;
        // the first character a literal pattern must meet here
        size_t q = p;
        while (q < run.size() && isblank_(run[q]))
          q++;
        const int first = q < run.size() ? tolower((unsigned char)run[q]) : -2;
        for (const peeprule &r : rules) {
          if (r.first >= 0 && r.first != first)
            continue;
          symbols syms;
          size_t length = 0;
          if (!stgmatch(run, p, r.find, syms, length))
            continue;
          std::string repl;
          try {
            repl = stgreplace(r.replace, syms);
          } catch (const std::bad_alloc &) {
            diag(103);
          }
          if (repl.size() > length || run.compare(p, length, repl) == 0)
            continue;
          if (repl.size() == length && ++samelength > sSAMELENGTH_MAX)
            continue;
          run.replace(p, length, repl);
          code_idx -= r.savesize;
          matches++;
          again = true;
          break;
        }
      }
      size_t z = run.find('\0', p);
      p = z == std::string::npos ? run.size() : z + 1;
    }
  } while (matches > 0);
}
