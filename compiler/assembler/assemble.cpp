// The assembler: reads the assembler text of the writing pass three times
// (labels, code, data) and writes the IXO object file.
//
// The file is put together in memory: first the prefix (header, the five
// tables, the name table and the padding), then the code and data as they
// will be stored (plain cells or compact encoding). Only when everything is
// resolved is it written to the object file, followed by the debug block.
// So a compact encoding that does not pay off is simply rebuilt plain, and a
// fatal error never leaves a half-written image behind.
#include "compiler.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Thrown by the cell writer when compact encoding grew the output by more
// than COMPACT_SLACK bytes beyond the plain cells; caught in assemble.
struct compact_giveup {};

// How many bytes compact encoding may run ahead of the plain cells before the
// assembler gives it up.
constexpr long COMPACT_SLACK = 61;

// Passes over the text.
enum { PASS_LABELS = 0, PASS_CODE = 1, PASS_DATA = 2 };

// Code address of each label number; -1 until its label line is seen.
std::vector<cell> labeltab;
// Code address of the next instruction in the label pass.
cell codeaddr;
// The code and data bytes as they go to the file.
std::vector<unsigned char> body;
// Write the cells in compact encoding.
bool compact;
// Bytes the cells would take plainly / bytes compact encoding produced.
long compact_in, compact_out;
// Bytes of plain cells written by the current pass (checked against the
// code and data sizes of the header).
ucell passbytes;
// Function symbols by name, the first of each name in table order.
std::unordered_map<std::string, symbol *> functab;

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
bool ishexdigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ---- the cell writer ----

void writecell(ucell v) {
  passbytes += CELLSIZE;
  if (!compact) {
    unsigned char bytes[CELLSIZE];
    for (int i = 0; i < CELLSIZE; i++)
      bytes[i] = (unsigned char)(v >> (8 * i));
    body.insert(body.end(), bytes, bytes + CELLSIZE);
    return;
  }
  unsigned char buf[IXO_COMPACT_MAX];
  int n = ixo_compact_encode((uint64_t)v, CELL_BITS, buf);
  body.insert(body.end(), buf, buf + n);
  compact_out += n;
  compact_in += CELLSIZE;
  if (compact_out > compact_in + COMPACT_SLACK)
    throw compact_giveup{};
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
ucell number_operand(const char *params, const char **end, const ixo_row &row) {
  const char *s = skipblanks(params);
  ucell sum = 0;
  for (;;) {
    const char *digits = s + (*s == '-' ? 1 : 0);
    if (!ishexdigit(*digits))
      invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
    sum += hex2cell(s, &s);
    if (*skipblanks(s) != '+')
      break;
    s = skipblanks(skipblanks(s) + 1);
  }
  if (end != nullptr)
    *end = s;
  return sum;
}

// The code address of a label number; out of range is fatal. In the code
// pass the label must also have been defined.
cell label_address(ucell number, bool write) {
  if (number >= (ucell)labeltab.size())
    invalid("l." + hexstr(number) + " (no such label)");
  cell a = labeltab[(size_t)number];
  if (write && a < 0)
    invalid("l." + hexstr(number) + " (label never defined)");
  return a;
}

// A label number operand: hexadecimal digits.
ucell label_operand(const char *s, const char **end, const ixo_row &row, const char *params) {
  s = skipblanks(s);
  if (!ishexdigit(*s))
    invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
  return hex2cell(s, end);
}

// ---- handlers: each returns the bytes of its instruction ----

typedef cell (*handler_fn)(bool write, const char *params, const ixo_row &row);

cell op_none(bool write, const char *, const ixo_row &row) {
  if (write)
    writecell(row.opcode);
  return CELLSIZE;
}

cell op_number(bool write, const char *params, const ixo_row &row) {
  const char *s;
  ucell v = number_operand(params, &s, row);
  expect_end(s, row, params);
  if (write) {
    writecell(row.opcode);
    writecell(v);
  }
  return 2 * CELLSIZE;
}

cell op_label(bool write, const char *params, const ixo_row &row) {
  const char *s;
  ucell n = label_operand(params, &s, row, params);
  expect_end(s, row, params);
  cell a = label_address(n, write);
  if (write) {
    writecell(row.opcode);
    writecell((ucell)a);
  }
  return 2 * CELLSIZE;
}

cell op_function(bool write, const char *params, const ixo_row &row) {
  const char *s = skipblanks(params);
  cell a;
  if ((s[0] == 'l' || s[0] == 'L') && s[1] == '.') {
    ucell n = label_operand(s + 2, &s, row, params);
    expect_end(s, row, params);
    a = label_address(n, write);
  } else {
    std::string name;
    while (*s != '\0' && !isspace_(*s))
      name.push_back(*s++);
    expect_end(s, row, params);
    auto it = functab.find(name);
    if (it == functab.end())
      invalid(std::string(row.name) + " " + shorttext(name.c_str()) + " (not a function)");
    a = it->second->addr;
  }
  if (write) {
    writecell(row.opcode);
    writecell((ucell)a);
  }
  return 2 * CELLSIZE;
}

cell op_case(bool write, const char *params, const ixo_row &row) {
  const char *s;
  ucell v = number_operand(params, &s, row);
  if (!isblank_(*s))
    invalid(std::string(row.name) + " " + shorttext(skipspace(params)));
  ucell n = label_operand(s, &s, row, params);
  expect_end(s, row, params);
  cell a = label_address(n, write);
  if (write) {
    writecell(v);
    writecell((ucell)a);
  }
  return 2 * CELLSIZE;
}

cell op_dump(bool write, const char *params, const ixo_row &row) {
  cell size = 0;
  const char *s = skipspace(params);
  while (*s != '\0') {
    ucell v = number_operand(s, &s, row);
    if (*s != '\0' && !isspace_(*s))
      invalid(std::string(row.name) + " " + shorttext(s));
    if (write)
      writecell(v);
    size += CELLSIZE;
    s = skipspace(s);
  }
  return size;
}

cell op_directive(bool, const char *, const ixo_row &) { return 0; }

// ORDER KINDS: indexed by ixo_kind.
constexpr handler_fn handlers[] = {op_none, op_number, op_label, op_function,
                                   op_case, op_dump,   op_directive};
static_assert(sizeof handlers / sizeof handlers[0] == IXO_DIRECTIVE + 1, "one handler per kind");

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

// One pass over the whole text.
void runpass(void *fin, int pass) {
  char line[sASMLINEMAX + 2];
  vc_resetasm(fin);
  codeaddr = 0;
  passbytes = 0;
  while (readline(fin, line)) {
    char *comment = strchr(line, ';');
    if (comment != nullptr) {
      comment[0] = '\n';
      comment[1] = '\0';
    }
    const char *s = skipspace(line);
    if (*s == '\0')
      continue;
    if ((s[0] == 'l' || s[0] == 'L') && s[1] == '.') {
      if (!ishexdigit(s[2]))
        invalid(shorttext(s));
      ucell n = hex2cell(s + 2, nullptr);
      if (n >= (ucell)labeltab.size())
        invalid(shorttext(s));
      if (pass == PASS_LABELS)
        labeltab[(size_t)n] = codeaddr;
      continue;
    }
    const char *m = s;
    while (*s != '\0' && !isspace_(*s))
      s++;
    int row = findopcode(m, (int)(s - m));
    if (row == 0)
      invalid(std::string(m, (size_t)(s - m) < 63 ? (size_t)(s - m) : 63));
    const ixo_row &r = ixo_rows[row];
    int segment = pass == PASS_DATA ? IXO_SEG_DATA : IXO_SEG_CODE;
    if (r.segment != segment)
      continue;
    cell size = handlers[r.kind](pass != PASS_LABELS, skipspace(s), r);
    codeaddr += size;
  }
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
  uint32_t cod, dat, hea, stp;      // offsets of the header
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
  b[IXO_H_AMXVER] = IXO_MACHINE_VERSION;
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
  functab.clear();
  for (symbol *sym = glbtab.next; sym != nullptr; sym = sym->next)
    if (sym->kind == KIND_FUNCTION && sym->parent == nullptr)
      functab.emplace(sym->name, sym); // keeps the first of each name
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

// Assembles once with the current sc_compress; throws compact_giveup when
// compact encoding does not pay off.
prefix_info assemble_once(void *fin) {
  prefix_info p = build_prefix();
  compact = sc_compress != 0;
  compact_in = compact_out = 0;
  body.clear();
  // The plain size of code and data is known: room for it at once spares
  // the growing vector its copies and its doubled peak.
  try {
    body.reserve((size_t)(ucell)code_idx + (size_t)glb_declared * CELLSIZE);
  } catch (const std::exception &) {
    // only a hint: the vector grows as needed
  }
  runpass(fin, PASS_LABELS);
  runpass(fin, PASS_CODE);
  if (passbytes != (ucell)code_idx)
    invalid("code (" + std::to_string((unsigned long long)passbytes) + " bytes assembled, " +
            std::to_string((unsigned long long)(ucell)code_idx) + " expected)");
  runpass(fin, PASS_DATA);
  if (passbytes != (ucell)glb_declared * (ucell)CELLSIZE)
    invalid("dump (" + std::to_string((unsigned long long)passbytes) + " bytes assembled, " +
            std::to_string((unsigned long long)((ucell)glb_declared * (ucell)CELLSIZE)) +
            " expected)");
  if (compact && compact_out > compact_in)
    throw compact_giveup{};
  if (compact)
    put32(p.bytes, IXO_H_SIZE, (uint32_t)(p.cod + body.size()));
  return p;
}

} // namespace

VC_API ucell hex2cell(const char *s, const char **end) {
  while (*s == ' ' || *s == '\t')
    s++;
  bool negate = false;
  if (*s == '-') {
    negate = true;
    s++;
  }
  ucell v = 0;
  for (;; s++) {
    char c = *s;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | (ucell)d;
  }
  if (end != nullptr)
    *end = s;
  return negate ? (ucell)0 - v : v;
}

namespace {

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

// Open-addressing index of ixo_rows by name: each slot holds a row number,
// 0 for an empty slot.
struct mnemonic_index {
  uint16_t slot[MNEMONIC_SLOTS] = {};
  constexpr mnemonic_index() {
    for (int row = 1; row <= IXO_ROWS; ++row) {
      int len = 0;
      while (ixo_rows[row].name[len] != '\0')
        ++len;
      unsigned i = mnemonic_hash(ixo_rows[row].name, len) & (MNEMONIC_SLOTS - 1);
      while (slot[i] != 0)
        i = (i + 1) & (MNEMONIC_SLOTS - 1);
      slot[i] = (uint16_t)row;
    }
  }
};

// Built at compile time from the table, never changed.
constexpr mnemonic_index mnemonics;

} // namespace

// The same answer as ixo_find_mnemonic, through the hash index.
VC_API int findopcode(const char *mnemonic, int length) {
  if (length <= 0 || length > IXO_MNEMONIC_MAX)
    return 0;
  char lower[IXO_MNEMONIC_MAX + 1];
  for (int i = 0; i < length; ++i) {
    char c = mnemonic[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  for (unsigned i = mnemonic_hash(lower, length) & (MNEMONIC_SLOTS - 1);;
       i = (i + 1) & (MNEMONIC_SLOTS - 1)) {
    int row = mnemonics.slot[i];
    if (row == 0)
      return 0;
    const char *name = ixo_rows[row].name;
    // strncmp stops at the end of a shorter name (memcmp would read past it)
    if (strncmp(name, lower, (size_t)length) == 0 && name[length] == '\0')
      return row;
  }
}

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
  try {
    labeltab.assign(sc_labnum > 0 ? (size_t)sc_labnum : 0, (cell)-1);
    build_functab();
    for (;;) {
      try {
        p = assemble_once(fin);
        break;
      } catch (const compact_giveup &) {
        sc_compress = 0;
        diag(232);
      }
    }
  } catch (const std::bad_alloc &) {
    cleanup_assembler();
    diag(103);
  } catch (...) {
    cleanup_assembler();
    throw;
  }
  labeltab = std::vector<cell>();
  functab.clear();

  vc_resetbin(fout, 0);
  bool ok = writebytes(fout, p.bytes.data(), p.bytes.size());
  ok = writebytes(fout, body.data(), body.size()) && ok;
  body = std::vector<unsigned char>();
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
  functab = std::unordered_map<std::string, symbol *>();
  compact = false;
  compact_in = compact_out = 0;
  codeaddr = 0;
  passbytes = 0;
}
