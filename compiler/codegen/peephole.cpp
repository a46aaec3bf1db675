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
  STEP_WORDBLANKS, // STEP_WORD, then STEP_BLANKS
  STEP_WORDEOL,    // STEP_WORD, then STEP_EOL
};

struct patternstep {
  steptype type;
  unsigned char symbol; // STEP_SYMBOL: 0..3
  bool last;            // STEP_EOL, STEP_WORDEOL: the pattern ends here
  std::string text;     // STEP_TEXT and the STEP_WORD kinds
};

// One piece of a compiled replacement: literal text, then (unless
// `symbol` is -1) the text a symbol bound.
struct replacepiece {
  std::string text;
  int symbol;
  std::vector<uint32_t> lineends; // offsets in `text` just past each NUL
};

// One expanded rule.
struct peeprule {
  std::string find;                // find pattern
  std::string replace;             // replacement
  int savesize;                    // code bytes saved
  std::vector<patternstep> steps;  // `find`, compiled by compilepattern
  std::vector<replacepiece> pieces; // `replace`, compiled by compilereplacement
  size_t replacefixed;             // bytes of literal text in `pieces`
  long replacestrings;             // NULs the replacement writes (its line ends)
  std::vector<uint16_t> linewords; // number of each line's word, or ANYWORD
  // Number of the word of each line the replacement ends, or WORDATRUN
  // when a symbol makes up (part of) that word.
  std::vector<uint16_t> replacewords;
};

// The rule table, built by phopt_init.
std::vector<peeprule> rules;

// Every instruction line of a pattern that starts with a literal word (a
// mnemonic, or a marker such as ";$exp") names that word by a number: its
// index in `words` plus one. A line of the run whose word no pattern names
// gets number 0, a pattern line that starts otherwise the wildcard ANYWORD.
constexpr uint16_t ANYWORD = 0xffff;
// A replacement line whose word only the bound symbols tell.
constexpr uint16_t WORDATRUN = 0xfffe;
std::vector<std::string> words;
// Words shorter than this are found by their key (below); longer ones
// (up to sWORDMAX) by comparing them one by one.
constexpr size_t sKEYLEN = 16;
// A word of fewer than sKEYLEN characters, lower-cased and zero-padded to
// sKEYLEN bytes, read as two 64-bit halves: equal keys are equal words.
struct wordkey {
  uint64_t lo, hi;
};
// The key of each word of `words` (zero for the long ones).
std::vector<wordkey> wordkeys;
// Numbers of the words of sKEYLEN characters or more.
std::vector<uint16_t> longwords;
// Word numbers by the hash of their key (open addressing, linear probing;
// 0 = free slot). Far more slots than there are words, so a probe is short.
constexpr size_t sWORDSLOTS = 1024;
constexpr unsigned sWORDSLOTBITS = 10;
static_assert(sWORDSLOTS == (size_t)1 << sWORDSLOTBITS, "slots by hash bits");
std::array<uint16_t, sWORDSLOTS> wordslots{};

// The rules worth trying at a line, by the numbers of its word and of the
// next line's word: the entries of pair (first, second) are
// rulesbywords[rulesbywordsat[first * (words.size() + 1) + second]] up to
// the start of the next pair's, in table order.
struct candidate {
  uint16_t rule;  // index in `rules`
  uint16_t lines; // the rule's number of pattern lines
  uint16_t third; // the number of the word of its third line, or ANYWORD
};
std::vector<candidate> rulesbywords;
std::vector<uint32_t> rulesbywordsat;
// For each pair of rulesbywords, which third-line words its rules accept,
// one bit per thirdclass: a line whose third word is not among them
// starts none of them.
std::vector<uint64_t> thirdsbywords;

// The bit of thirdsbywords that stands for word number `word` (all numbers
// from 63 on, and a line past the end of the run, share the last one).
inline unsigned thirdclass(uint16_t word) {
  return word < 63 ? word : 63;
}
// The most instruction lines (strings of the run) that one find pattern
// reads, counting a line it reads only in part.
size_t maxwindow = 1;

inline char lower(char c) {
  return (unsigned char)(c - 'A') < 26u ? (char)(c - 'A' + 'a') : c;
}

// The slot where the word of key (lo, hi) is looked for first: from its
// first 8 characters, which tell the words of the table apart.
inline size_t keyslot(uint64_t lo, uint64_t) {
  return (size_t)((lo * 0x9e3779b97f4a7c15u) >> (64 - sWORDSLOTBITS));
}

// The number of the word whose key is (lo, hi), or 0.
inline uint16_t keynumber(uint64_t lo, uint64_t hi) {
  for (size_t slot = keyslot(lo, hi);; slot = (slot + 1) % sWORDSLOTS) {
    const uint16_t number = wordslots[slot];
    if (number == 0)
      return 0;
    const wordkey &key = wordkeys[number - 1u];
    if (key.lo == lo && key.hi == hi)
      return number;
  }
}

// The key of the n (< sKEYLEN) characters at `word`.
wordkey makekey(const char *word, size_t n) {
  char bytes[sKEYLEN] = {};
  for (size_t k = 0; k < n; k++)
    bytes[k] = lower(word[k]);
  wordkey key;
  memcpy(&key.lo, bytes, 8);
  memcpy(&key.hi, bytes + 8, 8);
  return key;
}

// The number of the word of n characters at `word` (compared without
// letter case), or 0 when no pattern line starts with it.
uint16_t wordnumber(const char *word, size_t n) {
  if (n < sKEYLEN) {
    const wordkey key = makekey(word, n);
    return keynumber(key.lo, key.hi);
  }
  for (uint16_t number : longwords) {
    const std::string &w = words[number - 1u];
    size_t k = 0;
    while (k < n && k < w.size() && lower(word[k]) == w[k])
      k++;
    if (k == n && k == w.size())
      return number;
  }
  return 0;
}

// The number a line's leading word of n characters gets.
uint16_t leadingword(const char *word, size_t n) {
  if (n == 0 || n > sWORDMAX)
    return 0;
  return wordnumber(word, n);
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

// Matches the compiled pattern of `rule` against the text of the run
// (`end` bytes at `text`, a NUL after them) at p; on success stores the
// length matched (leading blanks included). The NUL after the run stops
// every scan: no blank, line feed or symbol character is a NUL.
bool stgmatch(const char *text, size_t end, size_t p, const peeprule &rule, symbols &syms,
              size_t &length) {
  syms.bound = {};
  const char *const stop = text + end;
  const char *t = text + p;
  while (isblank_(*t))
    t++;
  for (const patternstep &step : rule.steps) {
    switch (step.type) {
    case STEP_TEXT: {
      const size_t n = step.text.size();
      if (n > (size_t)(stop - t))
        return false;
      const char *want = step.text.data();
      for (size_t k = 0; k < n; k++)
        if (lower(t[k]) != want[k])
          return false;
      t += n;
      break;
    }
    case STEP_WORD:
      // the word numbers of the run's lines showed that it is there
      if (step.text.size() > (size_t)(stop - t))
        return false;
      t += step.text.size();
      break;
    case STEP_WORDBLANKS:
      if (step.text.size() > (size_t)(stop - t))
        return false;
      t += step.text.size();
      [[fallthrough]];
    case STEP_BLANKS:
      if (!isblank_(*t))
        return false;
      do
        t++;
      while (isblank_(*t));
      break;
    case STEP_WORDEOL:
      if (step.text.size() > (size_t)(stop - t))
        return false;
      t += step.text.size();
      [[fallthrough]];
    case STEP_EOL:
      while (isblank_(*t))
        t++;
      if (stop - t < 2 || t[0] != '\n' || t[1] != '\0')
        return false;
      t += 2;
      if (!step.last)
        while (isblank_(*t))
          t++;
      break;
    case STEP_SYMBOL: {
      const char *first = t;
      while (symchars[(unsigned char)*t])
        t++;
      const size_t len = (size_t)(t - first);
      if (len == 0 || len > sSYMLEN)
        return false;
      std::string_view sym(first, len);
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
  length = (size_t)(t - (text + p));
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
      pieces.push_back({std::move(text), pattern[i + 1] - '1', {}});
      text.clear();
      i++;
    } else {
      text.push_back(c);
    }
  }
  if (!text.empty())
    pieces.push_back({std::move(text), -1, {}});
  for (replacepiece &piece : pieces)
    for (size_t k = 0; k < piece.text.size(); k++)
      if (piece.text[k] == '\0')
        piece.lineends.push_back((uint32_t)(k + 1));
  return pieces;
}

// The length of the replacement text of a rule with the bound symbols.
size_t replacelength(const peeprule &rule, const symbols &syms) {
  size_t n = rule.replacefixed;
  for (const replacepiece &piece : rule.pieces)
    if (piece.symbol >= 0)
      n += syms.text[(size_t)piece.symbol].size();
  return n;
}

// Builds the replacement text of a rule with the bound symbols into `out`
// (resized to replacelength beforehand) and stores where each line it
// writes ends in `ends`.
void stgreplace(const peeprule &rule, const symbols &syms, std::string &out,
                std::vector<uint32_t> &ends) {
  char *o = out.data();
  size_t at = 0;
  ends.clear();
  for (const replacepiece &piece : rule.pieces) {
    memcpy(o + at, piece.text.data(), piece.text.size());
    for (uint32_t e : piece.lineends)
      ends.push_back((uint32_t)at + e);
    at += piece.text.size();
    if (piece.symbol >= 0) {
      const std::string_view &sym = syms.text[(size_t)piece.symbol];
      memcpy(o + at, sym.data(), sym.size());
      at += sym.size();
    }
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

// Whether every symbol the replacement of `rule` writes is one its find
// pattern binds (a match binds all of those).
bool bindsreplacement(const peeprule &rule) {
  for (const replacepiece &piece : rule.pieces) {
    if (piece.symbol < 0)
      continue;
    bool bound = false;
    for (const patternstep &step : rule.steps)
      bound = bound || (step.type == STEP_SYMBOL && step.symbol == piece.symbol);
    if (!bound)
      return false;
  }
  return true;
}

// Fills replacewords: for each line the replacement ends, the number of
// its word when the literal text holds the whole word, else WORDATRUN.
// Lines start at the start of the text and after each NUL.
void numberreplacement(peeprule &rule) {
  rule.replacewords.clear();
  for (size_t i = 0; i < rule.pieces.size(); i++) {
    const replacepiece &piece = rule.pieces[i];
    const std::string &t = piece.text;
    const size_t count = piece.lineends.size() + (i == 0 ? 1 : 0);
    for (size_t n = 0; n < count; n++) {
      size_t w = i == 0 ? (n == 0 ? 0 : piece.lineends[n - 1]) : piece.lineends[n];
      while (w < t.size() && isblank_(t[w]))
        w++;
      size_t e = w;
      while (e < t.size() && !wordends[(unsigned char)t[e]])
        e++;
      // a word running into a symbol (or past the text) is known only then
      rule.replacewords.push_back(e < t.size() ? leadingword(t.data() + w, e - w) : WORDATRUN);
    }
  }
  // the start after the last NUL begins no line that the replacement ends
  rule.replacewords.resize((size_t)rule.replacestrings);
}

// A line can start a rule only when its word number minus one, in 16
// bits, is below this (the numbers of the words patterns start with come
// first; with a pattern starting otherwise, every line can).
uint32_t startlimit = 0;

// Whether a line with word number `word` can start a rule.
inline bool startsrule(uint16_t word) {
  return (uint16_t)(word - 1u) < startlimit;
}

// The number of `word` (a pattern line's), numbering it when it is new.
uint16_t addword(const std::string &word) {
  uint16_t number = wordnumber(word.data(), word.size());
  if (number != 0)
    return number;
  // more words than a probe can cope with: refuse the table
  if (words.size() >= sWORDSLOTS / 2)
    throw std::bad_alloc();
  words.push_back(word);
  number = (uint16_t)words.size();
  if (word.size() < sKEYLEN) {
    const wordkey key = makekey(word.data(), word.size());
    wordkeys.push_back(key);
    size_t slot = keyslot(key.lo, key.hi);
    while (wordslots[slot] != 0)
      slot = (slot + 1) % sWORDSLOTS;
    wordslots[slot] = number;
  } else {
    wordkeys.push_back({0, 0});
    longwords.push_back(number);
  }
  return number;
}

// Numbers the words that pattern lines start with, fills each rule's
// linewords and builds rulesbywords.
void indexrules() {
  words.clear();
  wordkeys.clear();
  longwords.clear();
  wordslots.fill(0);
  maxwindow = 1;
  // the words that patterns start with come first: a line whose number
  // is above startwords starts no rule
  bool anystart = false;
  for (const peeprule &r : rules) {
    const std::string word = patternword(r.find, 0);
    if (word.empty())
      anystart = true;
    else
      addword(word);
  }
  startlimit = anystart ? 0x10000u : (uint32_t)words.size();
  for (peeprule &r : rules) {
    r.linewords.clear();
    size_t at = 0;
    for (;;) {
      const std::string word = patternword(r.find, at);
      r.linewords.push_back(word.empty() ? ANYWORD : addword(word));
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
    // a known word and the blanks or the line end after it: one step
    std::vector<patternstep> fused;
    for (patternstep &step : r.steps) {
      if (!fused.empty() && fused.back().type == STEP_WORD &&
          (step.type == STEP_BLANKS || step.type == STEP_EOL)) {
        fused.back().type = step.type == STEP_BLANKS ? STEP_WORDBLANKS : STEP_WORDEOL;
        fused.back().last = step.last;
      } else {
        fused.push_back(std::move(step));
      }
    }
    r.steps = std::move(fused);
  }
  // every word is known now: number the lines of the replacements
  for (peeprule &r : rules)
    numberreplacement(r);
  const size_t n = words.size() + 1;
  // rules in table order, each into every entry whose words it accepts
  std::vector<std::vector<candidate>> lists(n * n);
  for (size_t k = 0; k < rules.size(); k++) {
    const std::vector<uint16_t> &lw = rules[k].linewords;
    const bool anyfirst = lw[0] == ANYWORD;
    const bool anysecond = lw.size() < 2 || lw[1] == ANYWORD;
    const candidate c{(uint16_t)k, (uint16_t)lw.size(), lw.size() > 2 ? lw[2] : ANYWORD};
    for (size_t first = anyfirst ? 0 : lw[0]; first < (anyfirst ? n : lw[0] + 1u); first++)
      for (size_t second = anysecond ? 0 : lw[1]; second < (anysecond ? n : lw[1] + 1u); second++)
        lists[first * n + second].push_back(c);
  }
  rulesbywords.clear();
  rulesbywordsat.clear();
  thirdsbywords.clear();
  for (const std::vector<candidate> &list : lists) {
    rulesbywordsat.push_back((uint32_t)rulesbywords.size());
    rulesbywords.insert(rulesbywords.end(), list.begin(), list.end());
    uint64_t thirds = 0;
    for (const candidate &c : list)
      thirds |= c.third == ANYWORD ? ~(uint64_t)0 : (uint64_t)1 << thirdclass(c.third);
    thirdsbywords.push_back(thirds);
  }
  rulesbywordsat.push_back((uint32_t)rulesbywords.size());
}

// What phopt_run keeps of each string of the run.
struct lineinfo {
  uint16_t word;   // number of its leading word (linenumber)
  uint32_t length; // bytes up to the next string (its NUL included)
};

#if defined(__SSE2__)
// 16 bytes of 0xff, then 16 of zero: the 16 bytes from (16 - n) on keep
// the first n bytes of a 16-byte load.
alignas(16) const unsigned char firstbytes[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
#endif

// The word number and length of the string at q of `text` (`size` bytes,
// a NUL after them): the number of the word it starts with (blanks
// skipped), 0 when no pattern names it, and the bytes up to the next
// string (or the end).
uint16_t lookupword(const char *text, size_t size, size_t q, uint32_t &length);

inline lineinfo linenumber(const char *text, size_t size, size_t q) {
#if defined(__SSE2__)
  // Most strings are an instruction line: no blank or one tab, then a
  // short word. When the word ends in the 16 readable bytes from q (the
  // NUL after the last byte counts), one load finds the word (and often
  // the string's end), and the word, masked, is its key.
  if (size - q >= 15) {
    const char *s = text + q;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const unsigned nul = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
    const unsigned tab = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    const unsigned blanks =
        tab | (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    const unsigned ends =
        blanks | nul | (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    // the word starts at byte 0 (no blank) or 1 (a tab and no other blank)
    const unsigned lead = blanks & 3u;
    const unsigned after = (ends >> lead) & 0x7fffu; // ends from the word's start on
    if ((lead == 0 || lead == 1) && after != 0) {
      size_t next;
      if (nul != 0) {
        next = q + (size_t)__builtin_ctz(nul) + 1;
      } else if (size - q >= 31) {
        const unsigned nul2 = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16)), _mm_setzero_si128()));
        next = nul2 != 0 ? q + 16 + (size_t)__builtin_ctz(nul2) + 1 : q + 32 + strlen(s + 32) + 1;
      } else {
        next = q + 16 + strlen(s + 16) + 1;
      }
      const uint32_t length = (uint32_t)(std::min(next, size) - q);
      const unsigned n = (unsigned)__builtin_ctz(after);
      if (n == 0)
        return {0, length};
      const __m128i at = lead != 0 ? _mm_srli_si128(v, 1) : v;
      const __m128i word = _mm_and_si128(
          at, _mm_loadu_si128(reinterpret_cast<const __m128i *>(firstbytes + 16 - n)));
      const uint64_t lo = (uint64_t)_mm_cvtsi128_si64(word);
      const uint64_t hi = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(word, word));
      // pattern words are lower case, and so is the generator's text
      const uint16_t number = keynumber(lo, hi);
      if (number != 0)
        return {number, length};
      // bytes from 0x80 on compare as negative: never capitals
      const __m128i capital =
          _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(word, _mm_set1_epi8('A' - 1)),
                                      _mm_cmpgt_epi8(_mm_set1_epi8('Z' + 1), word)),
                        _mm_set1_epi8(0x20));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(capital, _mm_setzero_si128())) == 0xffff)
        return {0, length};
      const __m128i lowered = _mm_or_si128(word, capital);
      return {keynumber((uint64_t)_mm_cvtsi128_si64(lowered),
                        (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(lowered, lowered))),
              length};
    }
  }
#endif
  uint32_t length = 0;
  const uint16_t number = lookupword(text, size, q, length);
  return {number, length};
}

// linenumber for every other string: blanks skipped one by one, and
// the word looked up by wordnumber.
uint16_t lookupword(const char *text, size_t size, size_t q, uint32_t &length) {
  // every scan below stops at the NUL after the last byte at the latest
  const char *s = text + q;
  while (isblank_(*s))
    s++;
  const char *start = s;
  while (!wordends[(unsigned char)*s])
    s++;
  const size_t n = (size_t)(s - start);
  while (*s != '\0')
    s++;
  length = (uint32_t)(std::min((size_t)(s - text) + 1, size) - q);
  return leadingword(start, n);
}

// Appends the word numbers and lengths of the strings from `from` to `to`
// (string offsets, `to` excluded) to `out`.
void numberlines(const std::string &run, size_t from, size_t to, std::vector<lineinfo> &out) {
  const char *text = run.c_str();
  const size_t size = run.size();
  while (from < to) {
    const lineinfo info = linenumber(text, size, from);
    out.push_back(info);
    from += info.length;
  }
}

// Whether the words of the lines of `rule` beyond the three that its
// candidate entry tells agree with the run's from `line` on (the run has
// a string for each of them).
bool wordsagree(const peeprule &rule, const lineinfo *numbers, size_t line) {
  const std::vector<uint16_t> &lw = rule.linewords;
  for (size_t k = 3; k < lw.size(); k++)
    if (lw[k] != ANYWORD && lw[k] != numbers[line + k].word)
      return false;
  return true;
}

// Work areas of phopt_run, kept from one run to the next so that a run
// allocates nothing once they have grown; released by phopt_cleanup.
struct workspace {
  std::string repl;                       // replacement text of a rule
  std::vector<uint32_t> ends;             // where its lines end
  std::vector<char> visit, nextvisit;     // strings to visit in this pass and the next
  std::vector<lineinfo> numbers, fresh;   // the run's strings
  symbols syms;                           // what a match bound
};
workspace work;

} // namespace

int phopt_loadrules(const phopt_rule *table, int count) {
  rules.clear();
  fillsymchars();
  try {
    rules.reserve((size_t)count);
    // a candidate names its rule in 16 bits
    if (count > 0xffff)
      throw std::bad_alloc();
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
      // a symbol that the match does not bind has no text to write
      if (!bindsreplacement(r))
        throw std::bad_alloc();
      r.replacefixed = 0;
      r.replacestrings = 0;
      for (const replacepiece &piece : r.pieces) {
        r.replacefixed += piece.text.size();
        r.replacestrings += (long)piece.lineends.size();
      }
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
  std::vector<wordkey>().swap(wordkeys);
  std::vector<uint16_t>().swap(longwords);
  wordslots.fill(0);
  startlimit = 0;
  std::vector<candidate>().swap(rulesbywords);
  std::vector<uint32_t>().swap(rulesbywordsat);
  std::vector<uint64_t>().swap(thirdsbywords);
  work = workspace();
}

namespace {

// A word number no line has: the word of a line past the end of the run.
constexpr uint16_t NOWORD = 0xfffd;

// The first of the candidates from c to `last` whose replacement applies
// to the run at p (the string `line` of the `count` strings in `nums`):
// its pattern matches there, and its replacement (built into work.repl,
// its line ends into work.ends) is not longer and changes the text. Sets
// `length` to the length matched; nullptr when none applies.
[[gnu::noinline]] const peeprule *firstmatch(const std::string &run, size_t p, const lineinfo *nums, size_t count,
                           size_t line, const candidate *c, const candidate *last,
                           int &samelength, size_t &length) {
  const uint16_t third = line + 2 < count ? nums[line + 2].word : NOWORD;
  symbols &syms = work.syms;
  for (; c != last; c++) {
    if (c->third != ANYWORD && c->third != third)
      continue;
    if (line + c->lines > count)
      continue;
    const peeprule &rule = rules[c->rule];
    if (c->lines > 3 && !wordsagree(rule, nums, line))
      continue;
    if (!stgmatch(run.data(), run.size(), p, rule, syms, length))
      continue;
    const size_t need = replacelength(rule, syms);
    if (need > length)
      continue;
    try {
      work.repl.resize(need);
      stgreplace(rule, syms, work.repl, work.ends);
    } catch (const std::bad_alloc &) {
      diag(103);
    }
    if (need == length && memcmp(run.data() + p, work.repl.data(), need) == 0)
      continue;
    if (need == length && ++samelength > sSAMELENGTH_MAX)
      continue;
    return &rule;
  }
  return nullptr;
}

// Puts the replacement that firstmatch built for `rule` in place of the
// `length` bytes matched at p (string `line`) and brings the word numbers
// and lengths up to date. Sets `removed` to the strings the match covered
// whole; returns how many strings it renumbered (new text all of them:
// the replacement's and what is left of a string matched in part).
[[gnu::noinline]] size_t applyrule(std::string &run, size_t p, size_t line, const peeprule &rule, size_t length,
                 long &removed) {
  const std::string &repl = work.repl;
  const std::vector<uint32_t> &ends = work.ends;
  std::vector<lineinfo> &numbers = work.numbers, &fresh = work.fresh;
  const size_t count = numbers.size();
  // every string of the run ends with its NUL, and a symbol holds none:
  // the strings the match covers whole are the NULs it removes
  removed = 0;
  for (size_t k = line, covered = 0; k < count && covered + numbers[k].length <= length; k++) {
    covered += numbers[k].length;
    removed++;
  }
  const bool partial = length == 0 || run[p + length - 1] != '\0';
  const size_t need = repl.size();
  // the replacement is never longer: it goes over the start of the match
  // and the rest of the run moves up
  char *text = run.data();
  memcpy(text + p, repl.data(), need);
  if (need < length) {
    memmove(text + p + need, text + p + length, run.size() - p - length);
    run.resize(run.size() - (length - need));
  }
  fresh.clear();
  if (!partial) {
    // the replacement's lines, numbered from its rule where the literal
    // text holds their words
    size_t from = 0;
    for (size_t k = 0; k < ends.size(); k++) {
      uint16_t word = rule.replacewords[k];
      if (word == WORDATRUN)
        word = linenumber(repl.c_str(), repl.size(), from).word;
      fresh.push_back({word, ends[k] - (uint32_t)from});
      from = ends[k];
    }
  } else {
    // renumber the strings the replacement wrote and the one after them,
    // what is left of the string matched in part
    const size_t q = p + need;
    size_t upto = q;
    if (q < run.size()) {
      const size_t z = run.find('\0', q);
      upto = z == std::string::npos ? run.size() : z + 1;
    }
    numberlines(run, p, upto, fresh);
  }
  const size_t stale = std::min(count, line + (size_t)removed + (partial ? 1 : 0));
  const size_t oldcount = stale - line;
  if (fresh.size() < oldcount)
    numbers.erase(numbers.begin() + (long)(line + fresh.size()), numbers.begin() + (long)stale);
  else if (fresh.size() > oldcount)
    numbers.insert(numbers.begin() + (long)stale, fresh.size() - oldcount, lineinfo{});
  std::copy(fresh.begin(), fresh.end(), numbers.begin() + (long)line);
  code_idx -= rule.savesize;
  return fresh.size();
}

} // namespace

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
  // Strings to visit in this pass and in the next one, by index as the
  // text stands at the start of the pass that reads them.
  std::vector<char> &visit = work.visit, &nextvisit = work.nextvisit;
  visit.clear();
  bool everything = true;
  // The word number and length of every string of the run, kept up to date.
  std::vector<lineinfo> &numbers = work.numbers;
  numbers.clear();
  numberlines(run, 0, run.size(), numbers);
  const size_t wordcount = words.size() + 1;
  const candidate *const candidates = rulesbywords.data();
  const uint32_t *const pairstart = rulesbywordsat.data();
  do {
    matches = 0;
    nextvisit.clear();
    size_t p = 0;          // offset of the string at `line`
    size_t line = 0;       // index of the string at p
    long shift = 0;        // strings added by this pass's replacements so far
    size_t written = 0;    // strings before this index come from a replacement
    // `numbers` as it stands (a replacement changes it)
    const lineinfo *nums = numbers.data();
    size_t count = numbers.size();
    while (line < count) {
      if (everything) {
        // on to the next string where a rule can start
        while (line < count && !startsrule(nums[line].word)) {
          p += nums[line].length;
          line++;
        }
        if (line >= count)
          break;
      } else if (line >= written) {
        // on to the next marked string; no replacement comes before it
        size_t old = (size_t)((long)line - shift);
        const size_t marked = visit.size();
        while (old < marked && visit[old] == 0 && line < count) {
          p += nums[line].length;
          line++;
          old++;
        }
        if (old >= marked || line >= count)
          break; // no later string is marked, none comes from a replacement
      }
      // apply the first rule that matches here until none does
      while (startsrule(nums[line].word)) {
        const uint16_t second = line + 1 < count ? nums[line + 1].word : 0;
        const size_t pair = nums[line].word * wordcount + second;
        const uint16_t third = line + 2 < count ? nums[line + 2].word : NOWORD;
        if (((thirdsbywords[pair] >> thirdclass(third)) & 1) == 0)
          break; // no rule starts with these words
        const candidate *const c = candidates + pairstart[pair];
        const candidate *const last = candidates + pairstart[pair + 1];
        size_t length = 0;
        const peeprule *r = firstmatch(run, p, nums, count, line, c, last, samelength, length);
        if (r == nullptr)
          break;
        long removed = 0;
        const size_t renumbered = applyrule(run, p, line, *r, length, removed);
        nums = numbers.data();
        count = numbers.size();
        matches++;
        shift += r->replacestrings - removed;
        // every string renumbered here is new text (the one matched in
        // part too): all are visited in this pass
        written = std::max(written, line + renumbered);
        // the strings before this one whose window reaches it
        const size_t from = line + 1 > maxwindow ? line + 1 - maxwindow : 0;
        if (nextvisit.size() < line)
          nextvisit.resize(line, 0);
        for (size_t k = from; k < line; k++)
          nextvisit[k] = 1;
        if (line >= count)
          break;
      }
      if (line >= count)
        break;
      p += nums[line].length;
      line++;
    }
    visit.swap(nextvisit);
    everything = false;
  } while (matches > 0);
}
