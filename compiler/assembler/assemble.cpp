// The assembler: reads the assembler text of the writing pass once and
// writes the IXO object file.
//
// Reading the text defines the labels and turns every instruction into its
// cells (a label operand holds the label number until the label is known)
// and every "dump" line into data cells. The faults of the text come in the
// order of a label pass, a code pass and a data pass over it: a fault of the
// reading first, then a label used but never defined, the code size, a
// faulty "dump" line and the data size.
//
// With plain cells (the usual case) the prefix (header, the five tables,
// the name table and the padding) and the code go to the object file while
// the text is read, as soon as every label operand before them is known, so
// the code of a large program is never held whole; a fatal error leaves a
// partial file, which the compilation removes. With compact encoding the
// cells are held until the text is read: a compact encoding that does not
// pay off is then simply rebuilt plain. The debug block follows the data.
#include "compiler.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Thrown by the cell writer when compact encoding grew the output by more
// than COMPACT_SLACK bytes beyond the plain cells; caught in assemble.
struct compact_giveup {};

// How many bytes compact encoding may run ahead of the plain cells before the
// assembler gives it up.
constexpr long COMPACT_SLACK = 61;

// Code address of each label number; -1 until its label line is seen.
std::vector<cell> labeltab;
// Code address of the next instruction while the text is read.
cell codeaddr;
// The code cells in the order of the text (label operands hold label
// numbers until they are resolved). While streaming, the cells before
// codecells[windowstart] are written and those before codecells[0] are
// released: codecells[i] is code cell number cellbase + i.
std::vector<ucell> codecells;
size_t cellbase;
size_t windowstart;
// The data cells of the "dump" lines, and the runs of zero cells among
// them (records of the compact text): zerorun {at, n} stands for n zero
// cells before datacells[at], in the order of the text.
std::vector<ucell> datacells;
struct zerorun {
  size_t at;
  size_t count;
};
std::vector<zerorun> zeroruns;
size_t zerocells; // the cells of all the runs
// The index in codecells of every label operand, in the order of the text.
// The cell holds the label number until it is resolved.
std::vector<uint32_t> labelrefs;
// Label operands resolved so far (labelrefs[0 .. resolved - 1] hold
// addresses): a fall-back to plain cells does not resolve them again.
size_t resolved;
// A "dump" line that could not be read: its diagnostic text, and how many
// data cells were read before it. The data is written after the code, so
// the fault is reported only once the code has been written.
bool datafault;
std::string datafaulttext;
size_t datafaultat;
// Plain cells go to the object file as soon as every label operand before
// them is resolved, so that the code of a large program is never held
// whole (not with compact encoding, whose fall-back needs all the cells).
bool streaming;
// The object file streamed to, and whether every write to it succeeded.
void *streamfile;
bool streamok;
// The code cell numbers of the label operands not yet written whose label
// was not defined when they were read (streaming), in the order of the
// text; their cells hold the label numbers.
std::deque<size_t> pending;
// A label line came twice for one number (streaming): the cells written
// may hold the address of its first definition, so the text is assembled
// again in memory.
bool relabelled;
// Code cells the window may hold before it is written out.
constexpr size_t STREAM_CELLS = 4096;
// The code and data in compact encoding (plain cells go to the file from
// codecells and datacells).
std::vector<unsigned char> body;
// Write the cells in compact encoding.
bool compact;
// Bytes the cells would take plainly / bytes compact encoding produced.
long compact_in, compact_out;
// Function symbols by name, the first of each name in table order: an
// open-addressing index (linear probing, a power-of-two number of slots,
// at most half of them used; null marks a free slot).
std::vector<symbol *> functab;

// Hash of the name [name, end) for functab (FNV-1a).
inline size_t funchash(const char *name, const char *end) {
  uint64_t h = 14695981039346656037ull;
  for (; name < end; name++)
    h = (h ^ (unsigned char)*name) * 1099511628211ull;
  return (size_t)h;
}

// The function of name [name, end) in functab, or null.
symbol *findfunc(const char *name, const char *end) {
  if (functab.empty())
    return nullptr;
  const size_t length = (size_t)(end - name);
  const size_t mask = functab.size() - 1;
  for (size_t i = funchash(name, end) & mask; functab[i] != nullptr; i = (i + 1) & mask) {
    const char *candidate = functab[i]->name;
    if (strncmp(candidate, name, length) == 0 && candidate[length] == '\0')
      return functab[i];
  }
  return nullptr;
}

// A text for diagnostics: at most 63 characters of `s` up to white space.
std::string shorttext(const char *s) {
  std::string t;
  while (*s != '\0' && *s > ' ' && t.size() < 63)
    t.push_back(*s++);
  return t;
}

[[noreturn]] void invalid(const std::string &what) {
  diag(104, what.c_str());
  throw vc_abort{2}; // diag does not return for a fatal error
}

bool isblank_(char c) { return c == ' ' || c == '\t'; }
bool isspace_(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
const char *skipblanks(const char *s) {
  while (isblank_(*s))
    s++;
  return s;
}
const char *skipspace(const char *s) {
  while (*s != '\0' && isspace_(*s))
    s++;
  return s;
}

// Hexadecimal digit values; -1 for every other byte.
struct hexdigits {
  int8_t value[256];
  constexpr hexdigits() : value() {
    for (int c = 0; c < 256; c++)
      value[c] = (int8_t)(c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1);
  }
};
constexpr hexdigits hexdigit;

bool ishexdigit(char c) { return hexdigit.value[(unsigned char)c] >= 0; }

// The work of hex2cell (below), inline for the assembler's own use.
ucell scanhex(const char *s, const char **end) {
  while (*s == ' ' || *s == '\t')
    s++;
  bool negate = false;
  if (*s == '-') {
    negate = true;
    s++;
  }
  ucell v = 0;
  for (int d; (d = hexdigit.value[(unsigned char)*s]) >= 0; s++)
    v = (v << 4) | (ucell)d;
  if (end != nullptr)
    *end = s;
  return negate ? (ucell)0 - v : v;
}

// ---- operands ----

// Lower-case hexadecimal text of a number, for diagnostics.
std::string hexstr(ucell v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}

// The operand text must end here (white space may follow).
void expect_end(const char *s, const ixo_row &row, const char *params) {
  if (*skipspace(s) != '\0')
    invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
}

// A number that must be there: hexadecimal, or several joined by "+".
// False when it is missing.
bool scan_number(const char *params, const char **end, ucell *value) {
  const char *s = skipblanks(params);
  ucell sum = 0;
  for (;;) {
    const char *digits = s + (*s == '-' ? 1 : 0);
    if (!ishexdigit(*digits))
      return false;
    sum += scanhex(s, &s);
    if (*skipblanks(s) != '+')
      break;
    s = skipblanks(skipblanks(s) + 1);
  }
  *end = s;
  *value = sum;
  return true;
}

ucell number_operand(const char *params, const char **end, const ixo_row &row) {
  ucell v;
  if (!scan_number(params, end, &v))
    invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
  return v;
}

// A label number operand: hexadecimal digits.
ucell label_operand(const char *s, const char **end, const ixo_row &row, const char *params) {
  s = skipblanks(s);
  if (!ishexdigit(*s))
    invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
  return scanhex(s, end);
}

// Appends the cell of a label operand, which is resolved once all labels are
// known; a number out of range is fatal.
void putlabel(ucell number) {
  if (number >= (ucell)labeltab.size())
    invalid("l." + hexstr(number) + " (no such label)");
  // labelrefs holds 32-bit cell numbers: enough, as the text is shorter
  // than 2^31 bytes and every code cell takes at least a character of it.
  size_t at = cellbase + codecells.size();
  if (at >= UINT32_MAX)
    throw std::bad_alloc();
  if (!streaming) {
    labelrefs.push_back((uint32_t)at);
    codecells.push_back(number);
    return;
  }
  cell a = labeltab[(size_t)number];
  if (a >= 0) {
    codecells.push_back((ucell)a);
    return;
  }
  pending.push_back(at);
  codecells.push_back(number);
}

// ---- handlers: each appends the cells of its instruction to the code ----

typedef void (*handler_fn)(const char *params, const ixo_row &row);

void op_none(const char *, const ixo_row &row) { codecells.push_back(row.opcode); }

void op_number(const char *params, const ixo_row &row) {
  const char *s;
  ucell v = number_operand(params, &s, row);
  expect_end(s, row, params);
  codecells.push_back(row.opcode);
  codecells.push_back(v);
}

void op_label(const char *params, const ixo_row &row) {
  const char *s;
  ucell n = label_operand(params, &s, row, params);
  expect_end(s, row, params);
  codecells.push_back(row.opcode);
  putlabel(n);
}

void op_function(const char *params, const ixo_row &row) {
  const char *s = skipblanks(params);
  if ((s[0] == 'l' || s[0] == 'L') && s[1] == '.') {
    ucell n = label_operand(s + 2, &s, row, params);
    expect_end(s, row, params);
    codecells.push_back(row.opcode);
    putlabel(n);
    return;
  }
  const char *name = s;
  while (*s != '\0' && !isspace_(*s))
    s++;
  const char *nameend = s;
  expect_end(s, row, params);
  symbol *func = findfunc(name, nameend);
  if (func == nullptr)
    invalid(std::string(row.name) + " " + shorttext(std::string(name, nameend).c_str()) +
            " (not a function)");
  codecells.push_back(row.opcode);
  codecells.push_back((ucell)func->addr);
}

void op_case(const char *params, const ixo_row &row) {
  const char *s;
  ucell v = number_operand(params, &s, row);
  if (!isblank_(*s))
    invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
  ucell n = label_operand(s, &s, row, params);
  expect_end(s, row, params);
  codecells.push_back(v);
  putlabel(n);
}

// The cells of a "dump" line go to the data. Its faults are kept for later
// (see datafault); after the first one, no more data is read.
void op_dump(const char *params, const ixo_row &row) {
  if (datafault)
    return;
  const char *s = skipspace(params);
  while (*s != '\0') {
    ucell v;
    const char *from = s;
    if (!scan_number(from, &s, &v)) {
      datafaulttext = std::string(row.name) + " " + shorttext(skipspace(from));
      break;
    }
    if (*s != '\0' && !isspace_(*s)) {
      datafaulttext = std::string(row.name) + " " + shorttext(s);
      break;
    }
    datacells.push_back(v);
    s = skipspace(s);
  }
  if (!datafaulttext.empty()) {
    datafault = true;
    datafaultat = datacells.size() + zerocells;
  }
}

void op_directive(const char *, const ixo_row &) {}

// Data cells in all: the "dump" cells and the zero runs.
size_t datacount() { return datacells.size() + zerocells; }

// A run of zero data cells (a record of the compact text).
void putzeros(size_t count) {
  if (datafault || count == 0)
    return;
  if (!zeroruns.empty() && zeroruns.back().at == datacells.size())
    zeroruns.back().count += count;
  else
    zeroruns.push_back(zerorun{datacells.size(), count});
  zerocells += count;
}

// Calls cells(from, to) for each stretch of "dump" cells and zeros(n) for
// each run of zeros, in the order of the data, for the first `upto` cells.
template <class Cells, class Zeros> void walkdata(size_t upto, Cells cells, Zeros zeros) {
  size_t at = 0, done = 0; // index into datacells, cells walked
  for (const zerorun &run : zeroruns) {
    if (done >= upto)
      return;
    size_t n = std::min(run.at - at, upto - done);
    if (n > 0)
      cells(at, at + n);
    at += n;
    done += n;
    n = std::min(run.count, upto - done);
    if (n > 0)
      zeros(n);
    done += n;
  }
  if (done < upto)
    cells(at, at + (upto - done));
}

// ORDER KINDS: indexed by ixo_kind.
constexpr handler_fn handlers[] = {op_none, op_number, op_label, op_function,
                                   op_case, op_dump,   op_directive};
static_assert(sizeof handlers / sizeof handlers[0] == IXO_DIRECTIVE + 1, "one handler per kind");

// Bytes of code each operand kind takes.
constexpr cell kindsize[] = {CELLSIZE, 2 * CELLSIZE, 2 * CELLSIZE, 2 * CELLSIZE,
                             2 * CELLSIZE, 0, 0};
static_assert(sizeof kindsize / sizeof kindsize[0] == IXO_DIRECTIVE + 1, "one size per kind");

// ---- mnemonics ----

// Slots of the mnemonic index: a power of two, over four times the rows.
constexpr unsigned MNEMONIC_SLOTS = 1024;
static_assert(MNEMONIC_SLOTS > 4 * IXO_ROWS, "mnemonic index too small");

// Hash of a lower-case mnemonic of `length` characters (FNV-1a).
constexpr unsigned mnemonic_hash(const char *s, int length) {
  unsigned h = 2166136261u;
  for (int i = 0; i < length; ++i)
    h = (h ^ (unsigned char)s[i]) * 16777619u;
  return h;
}

// Bytes of a mnemonic as the index keeps it: zero-padded to whole words.
constexpr int MNEMONIC_BYTES = 32;
static_assert(MNEMONIC_BYTES % 8 == 0 && MNEMONIC_BYTES > IXO_MNEMONIC_MAX, "padded mnemonics");

// Open-addressing index of ixo_rows by name: each slot holds a row number,
// 0 for an empty slot; with the length and the zero-padded name of every
// row's mnemonic (compared a word at a time).
struct mnemonic_index {
  uint16_t slot[MNEMONIC_SLOTS] = {};
  uint8_t length[IXO_ROWS + 1] = {};
  char name[IXO_ROWS + 1][MNEMONIC_BYTES] = {};
  constexpr mnemonic_index() {
    for (int row = 1; row <= IXO_ROWS; ++row) {
      int len = 0;
      while (ixo_rows[row].name[len] != '\0') {
        name[row][len] = ixo_rows[row].name[len];
        ++len;
      }
      length[row] = (uint8_t)len;
      unsigned i = mnemonic_hash(ixo_rows[row].name, len) & (MNEMONIC_SLOTS - 1);
      while (slot[i] != 0)
        i = (i + 1) & (MNEMONIC_SLOTS - 1);
      slot[i] = (uint16_t)row;
    }
  }
};

// Built at compile time from the table, never changed.
constexpr mnemonic_index mnemonics;

// The row of the lower-case mnemonic `lower` of `length` characters (in a
// buffer of MNEMONIC_BYTES, zero-padded) with the hash `h`, 0 when there is
// none.
int probe_mnemonic(const char *lower, int length, unsigned h) {
  for (unsigned i = h & (MNEMONIC_SLOTS - 1);; i = (i + 1) & (MNEMONIC_SLOTS - 1)) {
    int row = mnemonics.slot[i];
    if (row == 0)
      return 0;
    if (mnemonics.length[row] != length)
      continue;
    bool same = true;
    for (int k = 0; k < length && same; k += 8) {
      uint64_t a, b;
      memcpy(&a, lower + k, 8);
      memcpy(&b, mnemonics.name[row] + k, 8);
      same = a == b;
    }
    if (same)
      return row;
  }
}

// The row of a mnemonic (any letter case), 0 when there is none.
int lookup_mnemonic(const char *mnemonic, int length) {
  if (length <= 0 || length > IXO_MNEMONIC_MAX)
    return 0;
  char lower[MNEMONIC_BYTES] = {};
  unsigned h = 2166136261u; // mnemonic_hash, computed while lowering
  for (int i = 0; i < length; ++i) {
    char c = mnemonic[i];
    c = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    lower[i] = c;
    h = (h ^ (unsigned char)c) * 16777619u;
  }
  return probe_mnemonic(lower, length, h);
}

// Each byte in lower case, and 0 for the bytes that end a mnemonic in the
// text (the zero byte and white space).
struct mnemonic_chars {
  char lower[256];
  constexpr mnemonic_chars() : lower() {
    for (int c = 0; c < 256; c++)
      lower[c] = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (char c : {'\0', ' ', '\t', '\n', '\r', '\v', '\f'})
      lower[(unsigned char)c] = 0;
  }
};
constexpr mnemonic_chars mnemonicchar;

// Reads the mnemonic at `s` (up to white space or the end of the text):
// stores in *end the first character after it and returns its row, 0 when
// it is none. What lookup_mnemonic does, in one walk over the text.
int scan_mnemonic(const char *s, const char **end) {
  char lower[MNEMONIC_BYTES] = {};
  unsigned h = 2166136261u; // mnemonic_hash
  int length = 0;
  for (char c; (c = mnemonicchar.lower[(unsigned char)s[length]]) != 0; length++) {
    if (length < IXO_MNEMONIC_MAX)
      lower[length] = c;
    h = (h ^ (unsigned char)c) * 16777619u;
  }
  *end = s + length;
  if (length > IXO_MNEMONIC_MAX)
    return 0;
  return probe_mnemonic(lower, length, h);
}

// ---- the compact text ----

// Classes of the bytes of a line for asm_compactline, in this order: any
// other byte, white space within a line, the start of a comment, and the
// bytes that end a line (its line end and the zero byte).
enum : unsigned char { TC_OTHER, TC_SPACE, TC_COMMENT, TC_END };
struct text_classes {
  unsigned char of[256];
  constexpr text_classes() : of() {
    for (char c : {' ', '\t', '\r', '\v', '\f'})
      of[(unsigned char)c] = TC_SPACE;
    of[(unsigned char)';'] = TC_COMMENT;
    of[(unsigned char)'\n'] = TC_END;
    of[0] = TC_END;
  }
};
constexpr text_classes textclass;

inline unsigned char classof(char c) { return textclass.of[(unsigned char)c]; }

// Mnemonics of at most 16 bytes (all of them but a few long ones) by their
// bytes as they stand, zero-padded to two words: the row found for them
// (-1 for an empty entry). A mnemonic's row never changes, so the entries
// stay right from one compilation to the next.
struct mnemonic_cache_entry {
  uint64_t low = 0, high = 0;
  int row = -1;
};
mnemonic_cache_entry mnemonic_cache[256];

// Nonzero when a byte of `word` is below n (n at most 128) or is `b`; the
// lowest flag set (bit 7 of a byte) is that of the first such byte in
// memory order on a little-endian machine.
inline uint64_t below_or_is(uint64_t word, unsigned n, unsigned char b) {
  const uint64_t ones = 0x0101010101010101ull, highs = ones << 7;
  const uint64_t v = word ^ (ones * b);
  return ((word - ones * n) & ~word & highs) | ((v - ones) & ~v & highs);
}

// The row of the mnemonic at `s` (its first byte is part of it) as
// scan_mnemonic finds it once the comment is cut off, and in *length its
// length. `limit` is the end of the bytes that may be read.
inline int mnemonic_row(const char *s, const char *limit, int *length) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (limit - s >= 16) {
    uint64_t low, high;
    memcpy(&low, s, 8);
    memcpy(&high, s + 8, 8);
    // the first byte that may end it: white space, a line end, a zero
    // byte, ";" or another control character (which does not end it)
    uint64_t hit = below_or_is(low, 0x21, ';');
    int n = -1;
    if (hit != 0)
      n = __builtin_ctzll(hit) / 8;
    else if ((hit = below_or_is(high, 0x21, ';')) != 0)
      n = 8 + __builtin_ctzll(hit) / 8;
    if (n > 0 && classof(s[n]) != TC_OTHER) {
      if (n < 8) {
        low &= (1ull << (8 * n)) - 1;
        high = 0;
      } else if (n < 16) {
        high &= n == 8 ? 0 : (1ull << (8 * (n - 8))) - 1;
      }
      *length = n;
      mnemonic_cache_entry &e =
          mnemonic_cache[((low * 0x9e3779b97f4a7c15ull) ^ (high * 0xc2b2ae3d27d4eb4full)) >> 56];
      if (e.row >= 0 && e.low == low && e.high == high)
        return e.row;
      e.low = low;
      e.high = high;
      e.row = lookup_mnemonic(s, n);
      return e.row;
    }
  }
#endif
  // The general way, a byte at a time.
  char lower[MNEMONIC_BYTES] = {};
  unsigned h = 2166136261u; // mnemonic_hash
  int n = 0;
  for (; classof(s[n]) == TC_OTHER; n++) {
    const char c = mnemonicchar.lower[(unsigned char)s[n]];
    if (n < IXO_MNEMONIC_MAX)
      lower[n] = c;
    h = (h ^ (unsigned char)c) * 16777619u;
  }
  *length = n;
  return n <= IXO_MNEMONIC_MAX ? probe_mnemonic(lower, n, h) : 0;
}

// Copies the text at `from` up to its comment or line end to `to`, without
// the white space at its end; returns the end of the copy.
inline char *copy_trimmed(const char *from, char *to) {
  char *last = to;
  for (unsigned char c; (c = classof(*from)) < TC_COMMENT; from++) {
    *to++ = *from;
    if (c == TC_OTHER)
      last = to;
  }
  return last;
}

// ---- streaming plain cells ----

// Writes cells as plain little-endian cells; false after a short write.
bool writeplain(void *fout, const ucell *cells, size_t count) {
  constexpr size_t CHUNK = 2048; // cells per write
  unsigned char buf[CHUNK * CELLSIZE];
  bool ok = true;
  for (size_t at = 0; at < count && ok; at += CHUNK) {
    size_t n = count - at < CHUNK ? count - at : CHUNK;
    for (size_t i = 0; i < n; i++) {
      ucell v = cells[at + i];
      for (int b = 0; b < CELLSIZE; b++)
        buf[i * CELLSIZE + (size_t)b] = (unsigned char)(v >> (8 * b));
    }
    ok = vc_writebin(fout, buf, (int)(n * CELLSIZE)) != 0;
  }
  return ok;
}

// Resolves the pending label operands whose labels are now defined, writes
// the code cells up to the first one still pending and releases them once
// they are the larger part of the window.
void stream_flush() {
  while (!pending.empty()) {
    ucell &operand = codecells[pending.front() - cellbase];
    cell a = labeltab[(size_t)operand];
    if (a < 0)
      break;
    operand = (ucell)a;
    pending.pop_front();
  }
  size_t upto = !pending.empty() ? pending.front() : cellbase + codecells.size();
  size_t from = cellbase + windowstart;
  if (upto > from) {
    streamok = writeplain(streamfile, codecells.data() + windowstart, upto - from) && streamok;
    windowstart += upto - from;
  }
  if (windowstart > codecells.size() / 2) {
    codecells.erase(codecells.begin(), codecells.begin() + (ptrdiff_t)windowstart);
    cellbase += windowstart;
    windowstart = 0;
  }
}

// ---- reading the text ----

// Reads the next line into `line` (sASMLINEMAX + 2 bytes); false at the end.
// A line longer than sASMLINEMAX characters is fatal error 104.
bool readline(void *fin, char *line) {
  if (vc_readasm(fin, line, sASMLINEMAX + 2) == nullptr)
    return false;
  size_t len = strlen(line);
  if (len == sASMLINEMAX + 1 && line[len - 1] != '\n') {
    char probe[2];
    if (vc_readasm(fin, probe, sizeof probe) != nullptr)
      invalid(shorttext(skipspace(line)) + "... (line too long)");
  }
  return true;
}

// Appends the cells of one instruction of row `r` with its operand text
// `params` (white space before it skipped) and writes out the window of
// cells once it is full.
inline void putinstruction(const ixo_row &r, const char *params) {
  handlers[r.kind](params, r);
  codeaddr += kindsize[r.kind];
  if (streaming && codecells.size() - windowstart >= STREAM_CELLS)
    stream_flush();
}

// Takes one line of the text, without its comment and the white space
// before it, and not empty: defines its label or adds its instruction.
void readline_text(const char *s) {
  if ((s[0] == 'l' || s[0] == 'L') && s[1] == '.') {
    if (!ishexdigit(s[2]))
      invalid(shorttext(s));
    ucell n = scanhex(s + 2, nullptr);
    if (n >= (ucell)labeltab.size())
      invalid(shorttext(s));
    if (streaming && labeltab[(size_t)n] >= 0)
      relabelled = true;
    labeltab[(size_t)n] = codeaddr;
    return;
  }
  const char *m = s;
  int row = scan_mnemonic(m, &s);
  if (row == 0)
    invalid(std::string(m, (size_t)(s - m) < 63 ? (size_t)(s - m) : 63));
  if (ixo_rows[row].segment == IXO_SEG_IGNORED)
    return;
  putinstruction(ixo_rows[row], skipspace(s));
}

// Lines of a compact text (see vc_asmcompact), read a block at a time and
// handed out where they stand in the block.
struct compact_reader {
  static constexpr size_t BLOCK = 8192; // bytes read at once
  // the bytes read, with room for the start of a line kept from the block
  // before and for a zero byte after the last line
  char buf[BLOCK + sASMLINEMAX + 8];
  size_t at = 0, end = 0; // the bytes not yet handed out: buf[at, end)
  bool eof = false;       // the text has been read to its end
};

// The next line of a compact text (what readline reads), its line end
// replaced by a zero byte; null at the end of the text. A line longer than
// sASMLINEMAX characters, line end included, is fatal error 104.
char *compact_nextline(void *fin, compact_reader &r) {
  for (;;) {
    char *from = r.buf + r.at;
    const size_t held = r.end - r.at;
    const char *linefeed = (const char *)memchr(from, '\n', held);
    const size_t length = linefeed != nullptr ? (size_t)(linefeed - from) : held;
    // readline takes sASMLINEMAX + 1 characters at most and refuses the
    // line when more follow
    if (length > sASMLINEMAX + 1 || (length == sASMLINEMAX + 1 && linefeed != nullptr)) {
      const std::string first(from, sASMLINEMAX + 1);
      invalid(shorttext(skipspace(first.c_str())) + "... (line too long)");
    }
    if (linefeed != nullptr) {
      from[length] = '\0';
      r.at += length + 1;
      return from;
    }
    if (r.eof) {
      if (held == 0)
        return nullptr;
      from[length] = '\0'; // the last line, without a line end
      r.at = r.end;
      return from;
    }
    memmove(r.buf, from, held);
    r.at = 0;
    r.end = held;
    const int n = vc_readasmbytes(fin, r.buf + r.end, (int)compact_reader::BLOCK);
    if (n <= 0)
      r.eof = true;
    else
      r.end += (size_t)n;
  }
}

// Reads a compact text (see readtext): its lines have neither comments
// nor white space before them, and most instructions come with their row.
void readcompact(void *fin) {
  std::unique_ptr<compact_reader> reader(new compact_reader);
  while (char *line = compact_nextline(fin, *reader)) {
    const unsigned char first = (unsigned char)line[0];
    if (first > ASM_ROWMARK) {
      putinstruction(ixo_rows[first - ASM_ROWMARK], line + 1);
      continue;
    }
    if (first == ASM_ZERORUN) {
      putzeros((size_t)scanhex(line + 1, nullptr));
      continue;
    }
    readline_text(first == ASM_ROWMARK ? line + 1 : line);
  }
}

// Reads the whole text once: defines the labels and puts the code and the
// data into plain cells (while streaming, the code goes to the object file
// as soon as its labels are known). Every fault of the text is fatal here,
// except that of a "dump" line (kept for writing the data) and a label that
// is used but never defined (reported once the whole text is read).
void readtext(void *fin) {
  vc_resetasm(fin);
  codeaddr = 0;
  if (vc_asmcompact(fin)) {
    readcompact(fin);
  } else {
    char line[sASMLINEMAX + 2];
    while (readline(fin, line)) {
      char *comment = strchr(line, ';');
      if (comment != nullptr) {
        comment[0] = '\n';
        comment[1] = '\0';
      }
      const char *s = skipspace(line);
      if (*s != '\0')
        readline_text(s);
    }
  }
  if (streaming)
    stream_flush();
}

// ---- writing the cells ----

// Appends cells [from, to) of `cells` to the body in compact encoding;
// throws compact_giveup once that runs too far ahead of the plain cells.
void encode(const std::vector<ucell> &cells, size_t from, size_t to) {
  for (size_t at = from; at < to; at++) {
    unsigned char buf[IXO_COMPACT_MAX];
    int n = ixo_compact_encode((uint64_t)cells[at], CELL_BITS, buf);
    body.insert(body.end(), buf, buf + n);
    compact_out += n;
    compact_in += CELLSIZE;
    if (compact_out > compact_in + COMPACT_SLACK)
      throw compact_giveup{};
  }
}

// Appends the first `upto` data cells to the body in compact encoding.
void encode_data(size_t upto) {
  walkdata(
      upto, [](size_t from, size_t to) { encode(datacells, from, to); },
      [](size_t n) {
        unsigned char buf[IXO_COMPACT_MAX];
        const int len = ixo_compact_encode(0, CELL_BITS, buf);
        for (size_t i = 0; i < n; i++)
          body.insert(body.end(), buf, buf + len);
        compact_out += (long)(n * (size_t)len);
        compact_in += (long)(n * CELLSIZE);
      });
}

// Writes the data cells as plain cells; false after a short write.
bool writedata(void *fout) {
  static const unsigned char zeros[65536] = {};
  bool ok = true;
  walkdata(
      datacount(),
      [&](size_t from, size_t to) {
        ok = writeplain(fout, datacells.data() + from, to - from) && ok;
      },
      [&](size_t n) {
        for (size_t bytes = n * CELLSIZE; bytes > 0 && ok;) {
          const size_t chunk = std::min(bytes, sizeof zeros);
          ok = vc_writebin(fout, zeros, (int)chunk) != 0;
          bytes -= chunk;
        }
      });
  return ok;
}

// Puts the label addresses into the code, in the order of the text, and
// (compact) encodes the code up to each label operand's instruction before
// its label is checked, so that the faults and the fall-back to plain cells
// come in the order in which the instructions are written.
void writecode() {
  size_t done = 0;
  for (size_t i = 0; i < labelrefs.size(); i++) {
    size_t at = labelrefs[i];
    size_t instruction = at - 1; // the label follows one cell
    if (compact)
      encode(codecells, done, instruction);
    done = instruction;
    if (i < resolved)
      continue;
    ucell number = codecells[at];
    cell a = labeltab[(size_t)number];
    if (a < 0)
      invalid("l." + hexstr(number) + " (label never defined)");
    codecells[at] = (ucell)a;
    resolved = i + 1;
  }
  if (compact)
    encode(codecells, done, codecells.size());
}

// ---- the prefix: header, tables, name table, padding ----

// A table under construction: its entries and their names.
struct table {
  std::vector<std::pair<ucell, std::string>> entries;
};

void put16(std::vector<unsigned char> &v, size_t at, uint32_t x) { ixo_put_u16(&v[at], x); }
void put32(std::vector<unsigned char> &v, size_t at, uint32_t x) { ixo_put_u32(&v[at], x); }

struct prefix_info {
  std::vector<unsigned char> bytes; // header, tables, name table, padding
  uint32_t cod = 0, dat = 0, hea = 0, stp = 0; // offsets of the header
};

prefix_info build_prefix() {
  table publics, natives, libraries, pubvars, tags;
  uint32_t cip = IXO_NO_ENTRY;
  std::vector<symbol *> used; // natives in use, in table order
  for (symbol *sym = glbtab.next; sym != nullptr; sym = sym->next) {
    if (sym->kind == KIND_FUNCTION) {
      if ((sym->usage & USE_NATIVE) != 0 && (sym->usage & USE_READ) != 0 && sym->addr >= 0)
        used.push_back(sym);
      if ((sym->usage & (USE_PUBLIC | USE_DEFINED)) == (USE_PUBLIC | USE_DEFINED))
        publics.entries.emplace_back((ucell)sym->addr, sym->name);
      // Only a main with a body is an entry point: a name that was merely
      // declared has an address that holds no code of its own.
      if (strcmp(sym->name, "main") == 0 && (sym->usage & (USE_NATIVE | USE_DEFINED)) == USE_DEFINED &&
          sym->parent == nullptr)
        cip = (uint32_t)sym->addr;
    } else if (sym->kind == KIND_VARIABLE) {
      if ((sym->usage & USE_PUBLIC) != 0 && (sym->usage & (USE_READ | USE_WRITTEN)) != 0)
        pubvars.entries.emplace_back((ucell)sym->addr, sym->name);
    }
  }
  // Entry n of the natives table must be native n: the indices of the n
  // natives in use are exactly 0 to n - 1.
  std::vector<symbol *> nativelist(used.size(), nullptr);
  for (symbol *sym : used) {
    ucell index = (ucell)sym->addr;
    if (index >= (ucell)nativelist.size() || nativelist[(size_t)index] != nullptr)
      invalid("sysreq.c " + hexstr(index) + " (" + sym->name + ": natives table with gaps)");
    nativelist[(size_t)index] = sym;
  }
  for (symbol *sym : nativelist) {
    char alias[sLINEMAX + 1] = {0};
    const char *name = sym->name;
    if (lookup_alias(alias, name)) {
      alias[sNAMEMAX] = '\0';
      name = alias;
    }
    natives.entries.emplace_back(0, name);
  }
  if (vc_addlibtable)
    for (constvalue *lib = libname_tab.next; lib != nullptr; lib = lib->next)
      if (lib->value > 0)
        libraries.entries.emplace_back(0, lib->name);
  // Tag numbers are 31-bit; bit 31 marks an exported tag.
  for (constvalue *tag = tagname_tab.next; tag != nullptr; tag = tag->next)
    if (((uint32_t)tag->value & PUBLICTAG) != 0)
      tags.entries.emplace_back((ucell)((uint32_t)tag->value & ~PUBLICTAG), tag->name);

  const table *order[] = {&publics, &natives, &libraries, &pubvars, &tags};
  const uint32_t entrysize = 2 * CELLSIZE;
  uint32_t offsets[5];
  uint32_t at = IXO_HEADER_SIZE;
  uint32_t namesize = 2;
  for (int t = 0; t < 5; t++) {
    offsets[t] = at;
    at += (uint32_t)order[t]->entries.size() * entrysize;
    for (const auto &e : order[t]->entries)
      namesize += (uint32_t)e.second.size() + 1;
  }
  const uint32_t nametable = at;
  const uint32_t align = sc_dataalign > 0 ? (uint32_t)sc_dataalign : 1;
  const uint32_t padding = (align - (IXO_HEADER_SIZE + namesize) % align) % align;

  // Every offset of the header is a 32-bit field that the machine reads as
  // a signed size: a program whose code, data and stack pass 2^31 - 1 bytes
  // cannot be described, so it is refused rather than written with wrapped
  // offsets.
  const int64_t limit = INT32_MAX;
  int64_t needed = (int64_t)nametable + namesize + padding;
  if ((int64_t)code_idx < 0 || (int64_t)code_idx > limit || glb_declared < 0 ||
      glb_declared > limit / CELLSIZE || (int64_t)sc_stksize < 0 ||
      (int64_t)sc_stksize > limit / CELLSIZE ||
      needed + (int64_t)code_idx + glb_declared * CELLSIZE + (int64_t)sc_stksize * CELLSIZE > limit)
    diag(106);
  prefix_info p;
  p.cod = nametable + namesize + padding;
  p.dat = p.cod + (uint32_t)code_idx;
  p.hea = p.dat + (uint32_t)glb_declared * (uint32_t)CELLSIZE;
  p.stp = p.hea + (uint32_t)sc_stksize * (uint32_t)CELLSIZE;
  p.bytes.assign(p.cod, 0);

  std::vector<unsigned char> &b = p.bytes;
  uint16_t flags = 0;
  if (sc_debug & 2)
    flags |= IXO_FLAG_DEBUG;
  if (sc_compress)
    flags |= IXO_FLAG_COMPACT;
  if (sc_debug == 0)
    flags |= IXO_FLAG_NOCHECKS;
  put32(b, IXO_H_SIZE, p.hea); // final value set once the body is known
  put16(b, IXO_H_MAGIC, IXO_MAGIC);
  b[IXO_H_FILEVER] = IXO_FILE_VERSION;
  b[IXO_H_MACHINEVER] = IXO_MACHINE_VERSION;
  put16(b, IXO_H_FLAGS, flags);
  put16(b, IXO_H_DEFSIZE, entrysize);
  put32(b, IXO_H_COD, p.cod);
  put32(b, IXO_H_DAT, p.dat);
  put32(b, IXO_H_HEA, p.hea);
  put32(b, IXO_H_STP, p.stp);
  put32(b, IXO_H_CIP, cip);
  const int fields[] = {IXO_H_PUBLICS, IXO_H_NATIVES, IXO_H_LIBRARIES, IXO_H_PUBVARS, IXO_H_TAGS};
  for (int t = 0; t < 5; t++)
    put32(b, fields[t], offsets[t]);
  put32(b, IXO_H_NAMETABLE, nametable);

  uint32_t nameat = nametable + 2;
  put16(b, nametable, IXO_NAME_MAX);
  for (int t = 0; t < 5; t++) {
    uint32_t entry = offsets[t];
    for (const auto &e : order[t]->entries) {
#if CELL_BITS == 64
      ixo_put_u64(&b[entry], (uint64_t)e.first);
      ixo_put_u64(&b[entry + 8], (uint64_t)(int64_t)(int32_t)nameat);
#else
      ixo_put_u32(&b[entry], (uint32_t)e.first);
      ixo_put_u32(&b[entry + 4], nameat);
#endif
      memcpy(&b[nameat], e.second.c_str(), e.second.size() + 1);
      nameat += (uint32_t)e.second.size() + 1;
      entry += entrysize;
    }
  }
  return p;
}

// Builds the function index used by the "call" operand.
void build_functab() {
  size_t count = 0;
  for (const symbol *sym = glbtab.next; sym != nullptr; sym = sym->next)
    if (sym->kind == KIND_FUNCTION && sym->parent == nullptr)
      count++;
  size_t slots = 16;
  while (slots < 2 * count)
    slots *= 2;
  functab.assign(slots, nullptr);
  const size_t mask = slots - 1;
  for (symbol *sym = glbtab.next; sym != nullptr; sym = sym->next) {
    if (sym->kind != KIND_FUNCTION || sym->parent != nullptr)
      continue;
    const char *end = sym->name + strlen(sym->name);
    size_t i = funchash(sym->name, end) & mask;
    while (functab[i] != nullptr && strcmp(functab[i]->name, sym->name) != 0)
      i = (i + 1) & mask;
    if (functab[i] == nullptr)
      functab[i] = sym; // keeps the first of each name
  }
}

// Writes `size` bytes; false after a short write.
bool writebytes(void *fout, const unsigned char *data, size_t size) {
  const size_t chunk = 1 << 20;
  bool ok = true;
  for (size_t at = 0; at < size && ok; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    ok = vc_writebin(fout, data + at, (int)n) != 0;
  }
  return ok;
}

// Releases the cells of the text.
void release_cells() {
  codecells = std::vector<ucell>();
  cellbase = windowstart = 0;
  streaming = false;
  streamfile = nullptr;
  streamok = true;
  pending = std::deque<size_t>();
  relabelled = false;
  datacells = std::vector<ucell>();
  zeroruns = std::vector<zerorun>();
  zerocells = 0;
  labelrefs = std::vector<uint32_t>();
  resolved = 0;
  datafault = false;
  datafaulttext = std::string();
  datafaultat = 0;
}

// The checks after the code: its size, then the data (a fault of a "dump"
// line, its size). With compact encoding the data is encoded on the way.
void check_code_and_data() {
  size_t codebytes = (cellbase + codecells.size()) * CELLSIZE;
  if (codebytes != (size_t)(ucell)code_idx)
    invalid("code (" + std::to_string((unsigned long long)codebytes) + " bytes assembled, " +
            std::to_string((unsigned long long)(ucell)code_idx) + " expected)");
  if (datafault) {
    // the cells before the fault are written first
    if (compact)
      encode_data(datafaultat);
    invalid(datafaulttext);
  }
  size_t databytes = datacount() * CELLSIZE;
  if (compact)
    encode_data(datacount());
  if (databytes != (size_t)(ucell)glb_declared * CELLSIZE)
    invalid("dump (" + std::to_string((unsigned long long)databytes) + " bytes assembled, " +
            std::to_string((unsigned long long)((ucell)glb_declared * (ucell)CELLSIZE)) +
            " expected)");
}

// Resolves the labels of the code held in memory and (compact) builds the
// body from the cells of the text with the current sc_compress, and
// completes the prefix `p`; throws compact_giveup when compact encoding
// does not pay off.
void writecells(prefix_info &p) {
  compact = sc_compress != 0;
  compact_in = compact_out = 0;
  body.clear();
  writecode();
  check_code_and_data();
  if (compact && compact_out > compact_in)
    throw compact_giveup{};
  if (compact)
    put32(p.bytes, IXO_H_SIZE, (uint32_t)(p.cod + body.size()));
}

// Assembles with plain cells, writing the prefix and the code while the
// text is read. False (nothing reported) when a label was defined twice:
// the text must then be assembled in memory. *ok is false after a short
// write.
bool assemble_streaming(void *fout, void *fin, const prefix_info &p, bool *ok) {
  compact = false;
  streaming = true;
  streamfile = fout;
  streamok = true;
  vc_resetbin(fout, 0);
  streamok = writebytes(fout, p.bytes.data(), p.bytes.size());
  readtext(fin);
  streaming = false;
  if (relabelled)
    return false;
  if (!pending.empty())
    invalid("l." + hexstr(codecells[pending.front() - cellbase]) + " (label never defined)");
  check_code_and_data();
  streamok = writedata(fout) && streamok;
  *ok = streamok;
  return true;
}

// Assembles with all the cells in memory (compact encoding, or a text that
// defines a label twice): resolves, encodes, falls back to plain cells when
// compact encoding does not pay off, and writes the image.
void assemble_in_memory(void *fout, void *fin, prefix_info &p, bool *ok) {
  release_cells();
  std::fill(labeltab.begin(), labeltab.end(), (cell)-1);
  // The plain size of the code is known: room for it at once spares the
  // growing vector its copies and its doubled peak (the data may be mostly
  // zero runs, which take no cells).
  try {
    codecells.reserve((size_t)(ucell)code_idx / CELLSIZE);
  } catch (const std::exception &) {
    // only a hint: the vectors grow as needed
  }
  readtext(fin);
  for (;;) {
    try {
      writecells(p);
      break;
    } catch (const compact_giveup &) {
      sc_compress = 0;
      diag(232);
      p = build_prefix();
    }
  }
  vc_resetbin(fout, 0);
  *ok = writebytes(fout, p.bytes.data(), p.bytes.size());
  if (compact) {
    *ok = writebytes(fout, body.data(), body.size()) && *ok;
  } else {
    *ok = writeplain(fout, codecells.data(), codecells.size()) && *ok;
    *ok = writedata(fout) && *ok;
  }
}

} // namespace

VC_API ucell hex2cell(const char *s, const char **end) { return scanhex(s, end); }

VC_API size_t asm_compactline(const char *line, const char *limit, char *out) {
  const char *s = line;
  while (classof(*s) == TC_SPACE)
    s++;
  if (classof(*s) >= TC_COMMENT)
    return 0; // empty, or a comment only
  char *o = out;
  if ((unsigned char)*s >= ASM_ROWMARK || (unsigned char)*s == ASM_ZERORUN) {
    // Text that is no row byte: no mnemonic starts so, and the assembler
    // refuses the line showing at most 63 characters of it, so a part of
    // it does (and keeps the line within the length the assembler reads).
    *o++ = (char)ASM_ROWMARK;
    char part[80];
    size_t n = 0;
    while (n < sizeof part - 1 && classof(s[n]) < TC_COMMENT)
      n++;
    memcpy(part, s, n);
    part[n] = '\n';
    o = copy_trimmed(part, o);
    *o++ = '\n';
    return (size_t)(o - out);
  } else if (!((s[0] == 'l' || s[0] == 'L') && s[1] == '.')) {
    int length;
    const int row = mnemonic_row(s, limit, &length);
    if (row != 0 && ixo_rows[row].segment == IXO_SEG_IGNORED)
      return 0; // a directive: the assembler passes over it
    if (row != 0 && row <= ASM_ROWS) {
      *o++ = (char)(ASM_ROWMARK + row);
      s += length;
      while (classof(*s) == TC_SPACE)
        s++;
    }
  }
  o = copy_trimmed(s, o);
  *o++ = '\n';
  return (size_t)(o - out);
}

// The same answer as ixo_find_mnemonic, through the hash index.
VC_API int findopcode(const char *mnemonic, int length) { return lookup_mnemonic(mnemonic, length); }

static int assemble_file(void *fout, void *fin);

VC_API int assemble(void *fout, void *fin) {
  try {
    return assemble_file(fout, fin);
  } catch (...) {
    // A compilation handles its own fatal errors; a host that calls this
    // on its own gets 0 (no code written) and never an exception.
    if (frame_compiling)
      throw;
    cleanup_assembler();
    return 0;
  }
}

// Assembles the staged text `fin` into the object file `fout`; returns the
// code offset. Fatal errors are raised through diag.
static int assemble_file(void *fout, void *fin) {
  prefix_info p;
  bool ok = true;
  try {
    labeltab.assign(sc_labnum > 0 ? (size_t)sc_labnum : 0, (cell)-1);
    build_functab();
    release_cells();
    p = build_prefix();
    if (sc_compress != 0 || !assemble_streaming(fout, fin, p, &ok))
      assemble_in_memory(fout, fin, p, &ok);
  } catch (const std::bad_alloc &) {
    cleanup_assembler();
    diag(103);
  } catch (...) {
    cleanup_assembler();
    throw;
  }
  labeltab = std::vector<cell>();
  functab = std::vector<symbol *>();
  body = std::vector<unsigned char>();
  release_cells();
  if (!ok)
    diag(101, "disk full");
  if (sc_debug & 2) {
    int written;
    try {
      written = append_dbginfo(fout);
    } catch (const std::bad_alloc &) {
      delete_dbgstringtable();
      diag(103);
      throw vc_abort{2};
    }
    if (!written)
      diag(101, "disk full");
  }
  vc_resetbin(fout, 0);
  // a write that failed only when buffered bytes were flushed counts too
  if (!writebytes(fout, p.bytes.data(), IXO_HEADER_SIZE) || !frame_binwritten(fout))
    diag(101, "disk full");
  return (int)p.cod;
}

VC_API void reset_assembler(void) { cleanup_assembler(); }

VC_API void cleanup_assembler(void) {
  labeltab = std::vector<cell>();
  body = std::vector<unsigned char>();
  functab = std::vector<symbol *>();
  compact = false;
  compact_in = compact_out = 0;
  codeaddr = 0;
  release_cells();
}
