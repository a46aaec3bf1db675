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

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Longest leading word (mnemonic) used to pick the rules to try.
constexpr size_t sWORDMAX = 24;

// One step of a compiled find pattern.
enum steptype : unsigned char {
  STEP_TEXT,   // these characters (compared with the text lower-cased)
  STEP_BLANKS, // one or more blanks
  STEP_EOL,    // optional blanks and the end of a line
  STEP_SYMBOL, // symbol `symbol`
  STEP_WORD,   // the word a line starts with, already known to be there
};

struct patternstep {
  steptype type;
  unsigned char symbol; // STEP_SYMBOL: 0..3
  bool last;            // STEP_EOL: the pattern ends here
  std::string text;     // STEP_TEXT, STEP_WORD
};

// One piece of a compiled replacement: literal text, then (unless
// `symbol` is -1) the text a symbol bound.
struct replacepiece {
  std::string text;
  int symbol;
};

// One expanded rule.
struct peeprule {
  std::string find;                // find pattern
  std::string replace;             // replacement
  int savesize;                    // code bytes saved
  std::vector<patternstep> steps;  // `find`, compiled by compilepattern
  std::vector<replacepiece> pieces; // `replace`, compiled by compilereplacement
  long replacestrings;             // NULs the replacement writes (its line ends)
  std::vector<uint16_t> linewords; // number of each line's word, or ANYWORD
};

// The rule table, built by phopt_init.
std::vector<peeprule> rules;

// Every instruction line of a pattern that starts with a literal word (a
// mnemonic, or a marker such as ";$exp") names that word by a number: its
// index in `words` plus one. A line of the run whose word no pattern names
// gets number 0, a pattern line that starts otherwise the wildcard ANYWORD.
constexpr uint16_t ANYWORD = 0xffff;
std::vector<std::string> words;
// Word numbers by hash (open addressing, linear probing; 0 = free slot).
// Far more slots than there are words, so a probe is short.
constexpr size_t sWORDSLOTS = 1024;
std::array<uint16_t, sWORDSLOTS> wordslots{};
// Each word of `words` zero-padded to 16 bytes (words of 16 characters or
// more keep zeros): linenumber compares 16 bytes of the text at once.
std::vector<std::array<char, 16>> wordkeys;

// The rules worth trying at a line, by the numbers of its word and of the
// next line's word (row-major, (words.size() + 1) squared entries): indexes
// in table order.
std::vector<std::vector<int>> rulesbywords;
// The most instruction lines (strings of the run) that one find pattern
// reads, counting a line it reads only in part.
size_t maxwindow = 1;

inline char lower(char c) {
  return (unsigned char)(c - 'A') < 26u ? (char)(c - 'A' + 'a') : c;
}

// Where a word's number is looked for first: from its length and its
// first and last characters, lower-cased (cheap, and enough to tell the
// few words of the table apart).
size_t wordhash(const char *word, size_t n) {
  return ((size_t)(unsigned char)lower(word[0]) * 31u + n) * 31u +
         (size_t)(unsigned char)lower(word[n - 1]);
}

// The number of the word of n characters at `word` (compared without
// letter case), or 0 when no pattern line starts with it.
uint16_t wordnumber(const char *word, size_t n) {
  for (size_t slot = wordhash(word, n) % sWORDSLOTS;; slot = (slot + 1) % sWORDSLOTS) {
    uint16_t number = wordslots[slot];
    if (number == 0)
      return 0;
    const std::string &w = words[number - 1u];
    if (w.size() == n) {
      // the generator writes lower case: compare bytes first
      if (memcmp(word, w.data(), n) == 0)
        return number;
      size_t k = 0;
      while (k < n && lower(word[k]) == w[k])
        k++;
      if (k == n)
        return number;
    }
  }
}

bool isblank_(char c) {
  return c == ' ' || c == '\t';
}

bool issymchar(char c) {
  return alphanum(c) || c == '-' || c == '+';
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// The literal word that starts `find` at `at` when a blank or a line end
// closes it; "" when the text there does not start with such a word.
std::string patternword(const std::string &find, size_t at) {
  size_t i = at;
  std::string word;
  while (i < find.size() && find[i] != ' ' && find[i] != '!') {
    char c = find[i];
    if (c == '%' || c == '-' || isblank_(c) || c == '\n' || c == '\0')
      return "";
    word.push_back(lower(c));
    i++;
  }
  if (i == find.size() || word.empty() || word.size() > sWORDMAX)
    return "";
  return word;
}

// Bound symbols of one match attempt; they point into the run text.
struct symbols {
  std::array<std::string_view, 4> text;
  std::array<bool, 4> bound{};
};

// Which characters a symbol consists of, filled from alphanum by
// phopt_loadrules.
std::array<bool, 256> symchars{};

// The characters that end a line's leading word: blanks, the line feed
// and the string terminator.
std::array<bool, 256> wordends{};

void fillsymchars() {
  for (int c = 0; c < 256; c++) {
    symchars[(size_t)c] = issymchar((char)c);
    wordends[(size_t)c] = isblank_((char)c) || c == '\n' || c == '\0';
  }
}

// Compiles a find pattern into steps. Runs of literal characters become one
// text step; "-" and hex digits become the text itoh writes for minus that
// number, compared as it stands.
std::vector<patternstep> compilepattern(const std::string &pattern) {
  std::vector<patternstep> steps;
  auto text = [&steps]() -> std::string & {
    if (steps.empty() || steps.back().type != STEP_TEXT)
      steps.push_back({STEP_TEXT, 0, false, {}});
    return steps.back().text;
  };
  size_t i = 0;
  const size_t plen = pattern.size();
  while (i < plen) {
    char pc = pattern[i];
    if (pc == ' ') {
      steps.push_back({STEP_BLANKS, 0, false, {}});
      i++;
    } else if (pc == '!') {
      i++;
      steps.push_back({STEP_EOL, 0, i == plen, {}});
    } else if (pc == '%' && i + 1 < plen && pattern[i + 1] >= '1' && pattern[i + 1] <= '4') {
      steps.push_back({STEP_SYMBOL, (unsigned char)(pattern[i + 1] - '1'), false, {}});
      i += 2;
    } else if (pc == '-' && i + 1 < plen && hexdigit(pattern[i + 1]) >= 0) {
      ucell h = 0;
      i++;
      while (i < plen && hexdigit(pattern[i]) >= 0)
        h = (h << 4) | (ucell)hexdigit(pattern[i++]);
      text() += itoh((ucell)0 - h);
    } else {
      text().push_back(lower(pc));
      i++;
    }
  }
  return steps;
}

// Matches the compiled pattern of `rule` against the text of `run` at p; on
// success stores the length matched (leading blanks included).
bool stgmatch(const std::string &run, size_t p, const peeprule &rule, symbols &syms,
              size_t &length) {
  syms.bound = {};
  const char *text = run.data();
  const size_t end = run.size();
  size_t pos = p;
  while (pos < end && isblank_(text[pos]))
    pos++;
  for (const patternstep &step : rule.steps) {
    if (pos >= end)
      return false;
    switch (step.type) {
    case STEP_TEXT: {
      const size_t n = step.text.size();
      if (n > end - pos)
        return false;
      const char *want = step.text.data();
      for (size_t k = 0; k < n; k++)
        if (lower(text[pos + k]) != want[k])
          return false;
      pos += n;
      break;
    }
    case STEP_WORD:
      // the word numbers of the run's lines showed that it is there
      if (step.text.size() > end - pos)
        return false;
      pos += step.text.size();
      break;
    case STEP_BLANKS:
      if (!isblank_(text[pos]))
        return false;
      while (pos < end && isblank_(text[pos]))
        pos++;
      break;
    case STEP_EOL:
      while (pos < end && isblank_(text[pos]))
        pos++;
      if (pos + 1 >= end || text[pos] != '\n' || text[pos + 1] != '\0')
        return false;
      pos += 2;
      if (!step.last)
        while (pos < end && isblank_(text[pos]))
          pos++;
      break;
    case STEP_SYMBOL: {
      size_t first = pos;
      while (pos < end && symchars[(unsigned char)text[pos]])
        pos++;
      size_t len = pos - first;
      if (len == 0 || len > sSYMLEN)
        return false;
      std::string_view sym(text + first, len);
      if (syms.bound[step.symbol]) {
        if (syms.text[step.symbol] != sym)
          return false;
      } else {
        syms.text[step.symbol] = sym;
        syms.bound[step.symbol] = true;
      }
      break;
    }
    }
  }
  length = pos - p;
  return true;
}

// Compiles a replacement into the literal text between its symbols: the
// text starts with a tab, "!" ends a line (a tab starts the next one when
// more follows) and "%d" is symbol d.
std::vector<replacepiece> compilereplacement(const std::string &pattern) {
  std::vector<replacepiece> pieces;
  if (pattern.empty())
    return pieces;
  std::string text = "\t";
  for (size_t i = 0; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '!') {
      text.push_back('\n');
      text.push_back('\0');
      if (i + 1 < pattern.size())
        text.push_back('\t');
    } else if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
               pattern[i + 1] <= '4') {
      pieces.push_back({std::move(text), pattern[i + 1] - '1'});
      text.clear();
      i++;
    } else {
      text.push_back(c);
    }
  }
  if (!text.empty())
    pieces.push_back({std::move(text), -1});
  return pieces;
}

// Builds the replacement text of a rule with the bound symbols.
void stgreplace(const peeprule &rule, const symbols &syms, std::string &out) {
  out.clear();
  for (const replacepiece &piece : rule.pieces) {
    out += piece.text;
    if (piece.symbol >= 0)
      out += syms.text[(size_t)piece.symbol];
  }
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

// Numbers the words that pattern lines start with, fills each rule's
// linewords and builds rulesbywords.
void indexrules() {
  words.clear();
  wordkeys.clear();
  wordslots.fill(0);
  maxwindow = 1;
  for (peeprule &r : rules) {
    r.linewords.clear();
    size_t at = 0;
    for (;;) {
      std::string word = patternword(r.find, at);
      uint16_t number = ANYWORD;
      if (!word.empty()) {
        number = wordnumber(word.data(), word.size());
        if (number == 0) {
          // more words than a probe can cope with: refuse the table
          if (words.size() >= sWORDSLOTS / 2)
            throw std::bad_alloc();
          words.push_back(word);
          std::array<char, 16> key{};
          if (word.size() < key.size())
            memcpy(key.data(), word.data(), word.size());
          wordkeys.push_back(key);
          number = (uint16_t)words.size();
          size_t slot = wordhash(word.data(), word.size()) % sWORDSLOTS;
          while (wordslots[slot] != 0)
            slot = (slot + 1) % sWORDSLOTS;
          wordslots[slot] = number;
        }
      }
      r.linewords.push_back(number);
      size_t bang = r.find.find('!', at);
      if (bang == std::string::npos || bang + 1 >= r.find.size())
        break;
      at = bang + 1;
    }
    maxwindow = std::max(maxwindow, r.linewords.size());
    // a rule is tried only where its lines start with its words, so the
    // text steps that are just those words need no comparing
    size_t line = 0;
    bool linestart = true;
    for (patternstep &step : r.steps) {
      if (linestart && step.type == STEP_TEXT && line < r.linewords.size() &&
          r.linewords[line] != ANYWORD && step.text == words[r.linewords[line] - 1u])
        step.type = STEP_WORD;
      linestart = step.type == STEP_EOL;
      if (linestart)
        line++;
    }
  }
  const size_t n = words.size() + 1;
  rulesbywords.assign(n * n, {});
  // rules in table order, each into every entry whose words it accepts
  for (size_t k = 0; k < rules.size(); k++) {
    const std::vector<uint16_t> &lw = rules[k].linewords;
    const bool anyfirst = lw[0] == ANYWORD;
    const bool anysecond = lw.size() < 2 || lw[1] == ANYWORD;
    for (size_t first = anyfirst ? 0 : lw[0]; first < (anyfirst ? n : lw[0] + 1u); first++)
      for (size_t second = anysecond ? 0 : lw[1]; second < (anysecond ? n : lw[1] + 1u); second++)
        rulesbywords[first * n + second].push_back((int)k);
  }
}

// The number of the word that the string at q starts with (blanks
// skipped); 0 when no pattern names it. `next` is set to where the string
// ends.
uint16_t linenumber(const std::string &run, size_t q, size_t &next) {
  // the string object keeps a NUL after its last byte: every scan below
  // stops there at the latest
  const char *text = run.c_str();
  const char *s = text + q;
  while (isblank_(*s))
    s++;
#if defined(__SSE2__)
  // Most words are short: when a word ends in the next 16 readable bytes
  // (the NUL after the last byte counts), one load finds its end (and
  // often the string's), and one compare tells whether a word without
  // capitals is the one its hash slot names.
  const size_t at = (size_t)(s - text);
  if (run.size() - at >= 15) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const unsigned nul = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
    const unsigned ends =
        nul | (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))) |
        (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))) |
        (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    if (ends != 0) {
      const size_t n = (size_t)__builtin_ctz(ends);
      if (nul != 0) {
        next = std::min(at + (size_t)__builtin_ctz(nul) + 1, run.size());
      } else {
        const char *z = s + 16;
        while (*z != '\0')
          z++;
        next = std::min((size_t)(z - text) + 1, run.size());
      }
      if (n == 0)
        return 0;
      const __m128i inword = _mm_cmpgt_epi8(_mm_set1_epi8((char)n),
                                            _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                          12, 13, 14, 15));
      const __m128i capital = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                            _mm_cmpgt_epi8(_mm_set1_epi8('Z' + 1), v));
      if (_mm_movemask_epi8(_mm_and_si128(capital, inword)) != 0)
        return wordnumber(s, n);
      const __m128i word = _mm_and_si128(v, inword);
      for (size_t slot = wordhash(s, n) % sWORDSLOTS;; slot = (slot + 1) % sWORDSLOTS) {
        const uint16_t number = wordslots[slot];
        if (number == 0)
          return 0;
        const __m128i key =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(wordkeys[number - 1u].data()));
        if (words[number - 1u].size() == n &&
            _mm_movemask_epi8(_mm_cmpeq_epi8(word, key)) == 0xffff)
          return number;
      }
    }
  }
#endif
  const char *start = s;
  while (!wordends[(unsigned char)*s])
    s++;
  const size_t n = (size_t)(s - start);
  while (*s != '\0')
    s++;
  next = std::min((size_t)(s - text) + 1, run.size());
  if (n == 0 || n > sWORDMAX)
    return 0;
  return wordnumber(start, n);
}

// What phopt_run keeps of each string of the run.
struct lineinfo {
  uint16_t word;   // number of its leading word (linenumber)
  uint32_t length; // bytes up to the next string (its NUL included)
};

// Appends the word numbers and lengths of the strings from `from` to `to`
// (string offsets, `to` excluded) to `out`.
void numberlines(const std::string &run, size_t from, size_t to, std::vector<lineinfo> &out) {
  while (from < to) {
    size_t next = 0;
    uint16_t word = linenumber(run, from, next);
    out.push_back({word, (uint32_t)(next - from)});
    from = next;
  }
}

// Whether the run has a string for every line of `rule` from `line` on and
// the words of the lines beyond the two that rulesbywords looked at agree.
bool wordsagree(const peeprule &rule, const std::vector<lineinfo> &numbers, size_t line) {
  const std::vector<uint16_t> &lw = rule.linewords;
  if (line + lw.size() > numbers.size())
    return false;
  for (size_t k = 2; k < lw.size(); k++)
    if (lw[k] != ANYWORD && lw[k] != numbers[line + k].word)
      return false;
  return true;
}

// Work areas of phopt_run, kept from one run to the next so that a run
// allocates nothing once they have grown; released by phopt_cleanup.
struct workspace {
  std::string repl;                       // replacement text of a rule
  std::vector<char> visit, nextvisit;     // strings to visit in this pass and the next
  std::vector<lineinfo> numbers, fresh;   // the run's strings
};
workspace work;

} // namespace

int phopt_loadrules(const phopt_rule *table, int count) {
  rules.clear();
  fillsymchars();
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
      r.steps = compilepattern(r.find);
      r.pieces = compilereplacement(r.replace);
      r.replacestrings = 0;
      for (const replacepiece &piece : r.pieces)
        r.replacestrings += (long)std::count(piece.text.begin(), piece.text.end(), '\0');
      rules.push_back(std::move(r));
    }
    indexrules();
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
  std::vector<std::string>().swap(words);
  std::vector<std::array<char, 16>>().swap(wordkeys);
  wordslots.fill(0);
  std::vector<std::vector<int>>().swap(rulesbywords);
  work = workspace();
}

// Applies the rules to a run until none applies. A pass goes through the
// strings of the run in order and, at each one, applies the first rule that
// matches there, again and again until none does. A later pass can only
// find something new at a string whose pattern window (the next maxwindow
// strings) changed after the string was visited, so it visits just those
// and the strings that replacements wrote; the rules applied, and their
// order, are the same as visiting every string in every pass.
void phopt_run(std::string &run) {
  if (rulesbywords.empty())
    return; // no rules loaded
  int samelength = 0;
  int matches;
  std::string &repl = work.repl;
  symbols syms;
  // Strings to visit in this pass and in the next one, by index as the
  // text stands at the start of the pass that reads them.
  std::vector<char> &visit = work.visit, &nextvisit = work.nextvisit;
  visit.clear();
  bool everything = true;
  // The word number and length of every string of the run, kept up to date.
  std::vector<lineinfo> &numbers = work.numbers, &fresh = work.fresh;
  numbers.clear();
  numberlines(run, 0, run.size(), numbers);
  const size_t wordcount = words.size() + 1;
  do {
    matches = 0;
    nextvisit.clear();
    size_t p = 0;
    size_t line = 0;       // index of the string at p
    long shift = 0;        // strings added by this pass's replacements so far
    size_t written = 0;    // strings before this index come from a replacement
    while (p < run.size()) {
      size_t old = (size_t)((long)line - shift);
      bool check = everything || line < written || (old < visit.size() && visit[old] != 0);
      bool again = check;
      while (again) {
        again = false;
        const uint16_t first = line < numbers.size() ? numbers[line].word : 0;
        const uint16_t second = line + 1 < numbers.size() ? numbers[line + 1].word : 0;
        for (int index : rulesbywords[first * wordcount + second]) {
          const peeprule &r = rules[(size_t)index];
          size_t length = 0;
          if (!wordsagree(r, numbers, line) || !stgmatch(run, p, r, syms, length))
            continue;
          try {
            stgreplace(r, syms, repl);
          } catch (const std::bad_alloc &) {
            diag(103);
          }
          if (repl.size() > length || run.compare(p, length, repl) == 0)
            continue;
          if (repl.size() == length && ++samelength > sSAMELENGTH_MAX)
            continue;
          // every string of the run ends with its NUL, and a symbol holds
          // none: the strings the match covers whole are the NULs it removes
          long removed = 0;
          for (size_t k = line, covered = 0;
               k < numbers.size() && covered + numbers[k].length <= length; k++) {
            covered += numbers[k].length;
            removed++;
          }
          const long added = r.replacestrings;
          const bool partial = length == 0 || run[p + length - 1] != '\0';
          run.replace(p, length, repl);
          // renumber the strings the replacement wrote, and the one after
          // them when it is what is left of a string matched in part
          size_t q = p + repl.size();
          size_t upto = q;
          if (partial && q < run.size()) {
            size_t z = run.find('\0', q);
            upto = z == std::string::npos ? run.size() : z + 1;
          }
          fresh.clear();
          numberlines(run, p, upto, fresh);
          size_t stale = std::min(numbers.size(), line + (size_t)removed + (partial ? 1 : 0));
          numbers.erase(numbers.begin() + (long)line, numbers.begin() + (long)stale);
          numbers.insert(numbers.begin() + (long)line, fresh.begin(), fresh.end());
          code_idx -= r.savesize;
          matches++;
          shift += added - removed;
          written = std::max(written, line + (size_t)added);
          // the strings before this one whose window reaches it
          size_t from = line + 1 > maxwindow ? line + 1 - maxwindow : 0;
          if (nextvisit.size() < line)
            nextvisit.resize(line, 0);
          for (size_t k = from; k < line; k++)
            nextvisit[k] = 1;
          again = true;
          break;
        }
      }
      p += line < numbers.size() ? numbers[line].length : run.size() - p;
      line++;
    }
    visit.swap(nextvisit);
    everything = false;
  } while (matches > 0);
}
