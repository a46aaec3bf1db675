// The emitter operations: one function per machine-level idiom. Each writes
// the assembler text of its instructions through stgwrite and advances
// code_idx by the size those instructions take in the object file.
//
// Numbers are written by outval as lower-case hexadecimal without prefix
// (puthex); a negative value appears as its two's complement in cell width.
#include "compiler.h"

#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

VC_VAR cell code_idx = 0;
VC_VAR int curseg = 0;
VC_VAR int ntv_funcid = 0;

namespace {

// Advances the code offset by n cells.
void addcells(int n) {
  code_idx += (cell)n * CELLSIZE;
}

// Room for the digits of a cell in hexadecimal.
constexpr size_t HEXDIGITS = 2 * sizeof(ucell);

// Writes the digits of `val` (lower-case hexadecimal, no prefix, the same
// text as itoh) at `out`, without a terminator; returns the end of the digits.
char *puthex(char *out, ucell val) {
  static const char hexdigits[] = "0123456789abcdef";
  // the two digits of every byte value, so that a byte takes one step
  static constexpr std::array<char, 512> hexpairs = [] {
    std::array<char, 512> pairs{};
    for (int i = 0; i < 256; i++) {
      pairs[(size_t)(2 * i)] = "0123456789abcdef"[i >> 4];
      pairs[(size_t)(2 * i + 1)] = "0123456789abcdef"[i & 0xf];
    }
    return pairs;
  }();
  int bits = val != 0 ? (int)(8 * sizeof(ucell)) - std::countl_zero(val) : 1;
  char *end = out + (bits + 3) / 4;
  char *p = end;
  while (p - out >= 2) {
    p -= 2;
    memcpy(p, &hexpairs[(size_t)(val & 0xff) * 2], 2);
    val >>= 8;
  }
  if (p > out)
    *--p = hexdigits[val & 0xf];
  return end;
}

// Number of digits puthex writes for `val`.
size_t hexlen(ucell val) {
  int bits = val != 0 ? (int)(8 * sizeof(ucell)) - std::countl_zero(val) : 1;
  return (size_t)(bits + 3) / 4;
}

// Whether this pass writes nothing: every pass but the writing pass only
// counts code, so whole lines are measured (stgmeasure) rather than made.
// Outside staging they are dropped (only the staging buffer counts them);
// pieces of a line are still written there, so that an unfinished line
// joins them as in the writing pass.
bool measuring() {
  return sc_status != 2;
}

// Writes a string literal, whose length is known where it is written.
template <size_t N> void stgputs(const char (&text)[N]) {
  stgwriten(text, N - 1);
}

// The longest mnemonic that op1 and op0 put together in one line; a longer
// one is written piece by piece.
constexpr size_t MNEMONICMAX = 31;

// Copies the mnemonic after a tab into `line` (room for MNEMONICMAX + 2
// bytes at least); returns the end, or null when the mnemonic is longer.
char *putmnemonic(char *line, std::string_view mnemonic) {
  if (mnemonic.size() > MNEMONICMAX)
    return nullptr;
  line[0] = '\t';
  memcpy(line + 1, mnemonic.data(), mnemonic.size());
  return line + 1 + mnemonic.size();
}

// Writes one instruction with a single numeric operand: "\t" op " " val "\n".
void op1(std::string_view mnemonic, cell val) {
  if (measuring()) {
    stgmeasure(mnemonic.size() + hexlen((ucell)val) + 3);
  } else {
    char line[MNEMONICMAX + HEXDIGITS + 4];
    char *p = putmnemonic(line, mnemonic);
    if (p != nullptr) {
      *p++ = ' ';
      p = puthex(p, (ucell)val);
      *p++ = '\n';
      stgwriten(line, (size_t)(p - line));
    } else {
      stgputs("\t");
      stgwriten(mnemonic.data(), mnemonic.size());
      stgputs(" ");
      outval(val, 1);
    }
  }
  addcells(2);
}

// Writes one instruction without operand: "\t" op "\n".
void op0(std::string_view mnemonic) {
  if (measuring()) {
    stgmeasure(mnemonic.size() + 2);
  } else {
    char line[MNEMONICMAX + 3];
    char *p = putmnemonic(line, mnemonic);
    if (p != nullptr) {
      *p++ = '\n';
      stgwriten(line, (size_t)(p - line));
    } else {
      stgputs("\t");
      stgwriten(mnemonic.data(), mnemonic.size());
      stgputs("\n");
    }
  }
  addcells(1);
}

// Picks the register variant of a mnemonic.
std::string_view pick(int reg, std::string_view pri, std::string_view alt) {
  return reg == sPRI ? pri : alt;
}

// Picks the local (frame-relative) or the global variant of a mnemonic.
std::string_view pickscope(const symbol *sym, std::string_view local,
                           std::string_view global) {
  return sym->scope == SCOPE_LOCAL ? local : global;
}

bool islocal(const symbol *sym) {
  return sym->scope == SCOPE_LOCAL;
}

// Display name of a function for the assembler-text comments.
std::string displayname(const char *name) {
  char buffer[sDISPLAYMAX + 1];
  buffer[0] = '\0';
  funcdisplayname(buffer, name);
  buffer[sDISPLAYMAX] = '\0';
  return buffer;
}

// The address of an array into ALT, as copyarray and fillarray need it.
void arrayaddress_alt(symbol *sym) {
  if (sym->kind == KIND_REFARRAY)
    op1("load.s.alt", sym->addr);
  else if (islocal(sym))
    op1("addr.alt", sym->addr);
  else
    op1("const.alt", sym->addr);
  markusage(sym, USE_WRITTEN);
}

// The alignment of code and data ends, refusing values that would never
// be reached by whole-cell steps.
int dataalign() {
  if (sc_dataalign <= 0 || sc_dataalign % CELLSIZE != 0)
    return CELLSIZE;
  return sc_dataalign;
}

} // namespace

// ---- registers, constants and memory ----

VC_API void ldconst(cell val, int reg) {
  if (val == 0)
    op0(pick(reg, "zero.pri", "zero.alt"));
  else
    op1(pick(reg, "const.pri", "const.alt"), val);
}

VC_API void moveto1(void) {
  op0("move.pri");
}

VC_API void pushreg(int reg) {
  op0(pick(reg, "push.pri", "push.alt"));
}

VC_API void pushval(cell val) {
  op1("push.c", val);
}

VC_API void popreg(int reg) {
  op0(pick(reg, "pop.pri", "pop.alt"));
}

VC_API void swap1(void) {
  op0("swap.pri");
}

VC_API void address(symbol *sym, int reg) {
  if (sym->kind == KIND_REFERENCE || sym->kind == KIND_REFARRAY)
    op1(pick(reg, "load.s.pri", "load.s.alt"), sym->addr);
  else if (islocal(sym))
    op1(pick(reg, "addr.pri", "addr.alt"), sym->addr);
  else
    op1(pick(reg, "const.pri", "const.alt"), sym->addr);
  markusage(sym, USE_READ);
}

VC_API void rvalue(value *lval) {
  symbol *sym = lval->symbol;
  if (lval->kind == KIND_ARRAYCELL) {
    op0("load.i");
  } else if (lval->kind == KIND_ARRAYCHAR) {
    op1("lodb.i", 1);
  } else if (lval->kind == KIND_REFERENCE) {
    op1(pickscope(sym, "lref.s.pri", "lref.pri"), sym->addr);
    markusage(sym, USE_READ);
  } else {
    op1(pickscope(sym, "load.s.pri", "load.pri"), sym->addr);
    markusage(sym, USE_READ);
  }
}

VC_API void store(value *lval) {
  symbol *sym = lval->symbol;
  if (lval->kind == KIND_ARRAYCELL) {
    op0("stor.i");
  } else if (lval->kind == KIND_ARRAYCHAR) {
    op1("strb.i", 1);
  } else if (lval->kind == KIND_REFERENCE) {
    op1(pickscope(sym, "sref.s.pri", "sref.pri"), sym->addr);
  } else {
    markusage(sym, USE_WRITTEN);
    op1(pickscope(sym, "stor.s.pri", "stor.pri"), sym->addr);
  }
}

VC_API void storereg(cell address, int reg) {
  op1(pick(reg, "stor.pri", "stor.alt"), address);
}

VC_API void memcopy(cell size) {
  op1("movs", size);
}

VC_API void copyarray(symbol *sym, cell size) {
  arrayaddress_alt(sym);
  memcopy(size);
}

VC_API void fillarray(symbol *sym, cell size, cell val) {
  ldconst(val, sPRI);
  arrayaddress_alt(sym);
  op1("fill", size);
}

VC_API void addconst(cell val) {
  if (val != 0)
    op1("add.c", val);
}

VC_API void setheap_pri(void) {
  op1("heap", CELLSIZE);
  op0("stor.i");
  op0("move.pri");
}

VC_API void setheap(cell val) {
  op1("const.pri", val);
  setheap_pri();
}

VC_API void charalign(void) {
  op1("align.pri", 1);
}

// The shift that turns a cell index into a byte offset.
static const cell cellshift = CELLSIZE == 8 ? 3 : 2;

VC_API void cell2addr(void) {
  op1("shl.c.pri", cellshift);
}

VC_API void cell2addr_alt(void) {
  op1("shl.c.alt", cellshift);
}

VC_API void addr2cell(void) {
  op1("shr.c.pri", cellshift);
}

VC_API void char2addr(void) {
  // characters are one byte: a character index already is a byte offset
}

// ---- arithmetic and logic ----

VC_API void os_mult(void) { op0("smul"); }
VC_API void os_div(void) { op0("sdiv.alt"); }
VC_API void os_mod(void) { op0("sdiv.alt"); op0("move.pri"); }
VC_API void ob_add(void) { op0("add"); }
VC_API void ob_sub(void) { op0("sub.alt"); }
VC_API void ob_sal(void) { op0("xchg"); op0("shl"); }
VC_API void os_sar(void) { op0("xchg"); op0("sshr"); }
VC_API void ou_sar(void) { op0("xchg"); op0("shr"); }
VC_API void ob_or(void) { op0("or"); }
VC_API void ob_xor(void) { op0("xor"); }
VC_API void ob_and(void) { op0("and"); }
VC_API void ob_eq(void) { op0("eq"); }
VC_API void ob_ne(void) { op0("neq"); }
VC_API void os_lt(void) { op0("xchg"); op0("sless"); }
VC_API void os_le(void) { op0("xchg"); op0("sleq"); }
VC_API void os_gt(void) { op0("xchg"); op0("sgrtr"); }
VC_API void os_ge(void) { op0("xchg"); op0("sgeq"); }
VC_API void relop_prefix(void) { op0("push.pri"); op0("move.pri"); }
VC_API void relop_suffix(void) { op0("swap.alt"); op0("and"); op0("pop.alt"); }
VC_API void lneg(void) { op0("not"); }
VC_API void neg(void) { op0("neg"); }
VC_API void invert(void) { op0("invert"); }
VC_API void nooperation(void) { op0("nop"); }

// ---- increment and decrement ----

// inc and dec differ only in the word of their mnemonics ("inc"/"dec").
// PRI and ALT are preserved in every case.
static void incdec(value *lval, bool increment) {
  symbol *sym = lval->symbol;
  std::string_view onpri = increment ? "inc.pri" : "dec.pri";
  if (lval->kind == KIND_ARRAYCELL) {
    op0(increment ? "inc.i" : "dec.i");
  } else if (lval->kind == KIND_ARRAYCHAR) {
    op0("push.pri");
    op0("push.alt");
    op0("move.alt");
    op1("lodb.i", 1);
    op0(onpri);
    op1("strb.i", 1);
    op0("pop.alt");
    op0("pop.pri");
  } else if (lval->kind == KIND_REFERENCE) {
    op0("push.pri");
    op1(pickscope(sym, "lref.s.pri", "lref.pri"), sym->addr);
    op0(onpri);
    op1(pickscope(sym, "sref.s.pri", "sref.pri"), sym->addr);
    op0("pop.pri");
  } else if (increment) {
    op1(pickscope(sym, "inc.s", "inc"), sym->addr);
  } else {
    op1(pickscope(sym, "dec.s", "dec"), sym->addr);
  }
}

VC_API void inc(value *lval) {
  incdec(lval, true);
}

VC_API void dec(value *lval) {
  incdec(lval, false);
}

// ---- control flow, calls and stack ----

VC_API void jumplabel(int number) {
  op1("jump", (cell)number);
}

VC_API void jmp_ne0(int number) {
  op1("jnz", (cell)number);
}

VC_API void jmp_eq0(int number) {
  op1("jzer", (cell)number);
}

VC_API void setlabel(int number) {
  if (measuring()) {
    stgmeasure(hexlen((ucell)(cell)number) + 3); // staged: no code offset
    return;
  }
  char line[2 * HEXDIGITS + 8];
  char *p = line;
  *p++ = 'l';
  *p++ = '.';
  p = puthex(p, (ucell)(cell)number);
  if (!staging) {
    // the code offset is only known outside staging (text may still move)
    memcpy(p, "\t\t; ", 4);
    p = puthex(p + 4, (ucell)code_idx);
  }
  *p++ = '\n';
  stgwriten(line, (size_t)(p - line));
}

VC_API void ffswitch(int label) {
  op1("switch", (cell)label);
}

VC_API void ffcase(cell val, const char *labelname, int newtable) {
  if (newtable)
    op0("casetbl");
  stgputs("\tcase ");
  outval(val, 0);
  stgputs(" ");
  stgwrite(labelname);
  stgputs("\n");
  addcells(2);
}

VC_API int funclabel(symbol *sym) {
  if (sym == nullptr || sym->kind != KIND_FUNCTION || sym->fileno < 0 ||
      (sym->usage & USE_NATIVE) != 0 || sym->statelist != nullptr)
    return -1;
  if (sym->calllabel < 0)
    sym->calllabel = getlabel();
  return sym->calllabel;
}

VC_API void ffcall(symbol *sym, const char *label, int numargs) {
  char entrylabel[HEXDIGITS + 1];
  if (label == nullptr && funclabel(sym) >= 0) {
    *puthex(entrylabel, (ucell)sym->calllabel) = '\0';
    label = entrylabel;
  }
  std::string symname;
  if (sc_asmfile)
    symname = displayname(sym->name);
  // the text of the comment, when one is written: "\t; " and the name
  const size_t commentlen = sc_asmfile ? 3 + symname.size() : 0;
  if ((sym->usage & USE_NATIVE) != 0) {
    // natives are numbered in the order of their first call in the writing
    // pass; no id is taken while an unused function is skipped
    if (sc_status == 2 && (sym->usage & USE_READ) == 0 && sym->addr >= 0)
      sym->addr = ntv_funcid++;
    addcells(4);
    if (staging && measuring()) {
      stgmeasure(11 + hexlen((ucell)sym->addr) + commentlen);
      stgmeasure(8 + hexlen((ucell)((cell)(numargs + 1) * CELLSIZE)));
      return;
    }
    stgputs("\tsysreq.c ");
    outval(sym->addr, 0);
    if (sc_asmfile) {
      stgputs("\t; ");
      stgwriten(symname.data(), symname.size());
    }
    stgputs("\n");
    stgputs("\tstack ");
    outval((cell)(numargs + 1) * CELLSIZE, 1);
  } else {
    unsigned char first = (unsigned char)sym->name[0];
    bool comment = sc_asmfile && (label != nullptr || (!isalpha(first) && first != '_' &&
                                                       first != (unsigned char)sc_ctrlchar));
    addcells(2);
    if (staging && measuring()) {
      stgmeasure(7 + (label != nullptr ? 2 + strlen(label) : strlen(sym->name)) +
                 (comment ? commentlen : 0));
      return;
    }
    stgputs("\tcall ");
    if (label != nullptr) {
      stgputs("l.");
      stgwrite(label);
    } else {
      stgwrite(sym->name);
    }
    if (comment) {
      stgputs("\t; ");
      stgwriten(symname.data(), symname.size());
    }
    stgputs("\n");
  }
}

VC_API void ffret(void) {
  op0("retn");
}

VC_API void ffabort(int reason) {
  op1("halt", (cell)reason);
}

VC_API void ffbounds(cell size) {
  if ((sc_debug & 1) != 0)
    op1("bounds", size);
}

VC_API void modstk(int delta) {
  if (delta != 0)
    op1("stack", (cell)delta);
}

VC_API void setstk(cell val) {
  op1("lctrl", 5);
  if (val != 0)
    op1("add.c", val);
  op1("sctrl", 4);
}

VC_API void modheap(int delta) {
  if (delta != 0)
    op1("heap", (cell)delta);
}

VC_API void alignframe(int numbytes) {
  op1("lctrl", 4);
  op1("const.alt", -(cell)numbytes);
  op0("and");
  op1("sctrl", 4);
  // The frame pointer stays where the prologue put it, so arguments keep
  // their frame offsets; an aligned function's returns restore the stack
  // pointer from the frame before popping it.
}

// ---- functions, segments, markers and directives ----

VC_API void startfunc(const char *fname) {
  stgputs("\tproc");
  if (sc_asmfile) {
    stgputs("\t; ");
    std::string shown = displayname(fname);
    stgwriten(shown.data(), shown.size());
  }
  stgputs("\n");
  addcells(1);
}

VC_API void endfunc(void) {
  stgputs("\n");
}

VC_API void setline(int chkbounds) {
  if ((sc_debug & 2) != 0 || (chkbounds && (sc_debug & 1) != 0)) {
    // "\tbreak\t; " offset "\n" in one write
    static const char prefix[] = "\tbreak\t; ";
    if (measuring()) {
      stgmeasure(sizeof prefix + hexlen((ucell)code_idx));
    } else {
      char line[sizeof prefix + HEXDIGITS + 1];
      memcpy(line, prefix, sizeof prefix - 1);
      char *p = puthex(line + sizeof prefix - 1, (ucell)code_idx);
      *p++ = '\n';
      stgwriten(line, (size_t)(p - line));
    }
    addcells(1);
  }
}

VC_API void markexpr(int type, const char *name, cell offset) {
  switch (type) {
  case sEXPR:
    stgputs("\t;$exp\n");
    break;
  case sPARM:
    stgputs("\t;$par\n");
    break;
  case sLDECL: {
    // "\t;$lcl " name " " offset "\n", in one write when the name is short
    static const char prefix[] = "\t;$lcl ";
    constexpr size_t NAMEROOM = 63;
    const char *text = name != nullptr ? name : "";
    if (staging && measuring()) {
      stgmeasure(sizeof prefix + strlen(text) + hexlen((ucell)offset) + 1);
      break;
    }
    size_t len = strnlen(text, NAMEROOM + 1);
    if (len <= NAMEROOM) {
      char line[sizeof prefix + NAMEROOM + HEXDIGITS + 3];
      char *p = line;
      memcpy(p, prefix, sizeof prefix - 1);
      p += sizeof prefix - 1;
      memcpy(p, text, len);
      p += len;
      *p++ = ' ';
      p = puthex(p, (ucell)offset);
      *p++ = '\n';
      stgwriten(line, (size_t)(p - line));
    } else {
      stgputs(prefix);
      stgwrite(text);
      stgputs(" ");
      outval(offset, 1);
    }
    break;
  }
  default:
    break;
  }
}

VC_API void begcseg(void) {
  if (curseg != 1) {
    stgputs("\n");
    stgputs("CODE\t; ");
    outval(code_idx, 1);
    curseg = 1;
  }
}

VC_API void begdseg(void) {
  if (curseg != 2) {
    stgputs("\n");
    stgputs("DATA\t; ");
    outval((cell)(glb_declared - litidx), 1);
    curseg = 2;
  }
}

VC_API void defstorage(void) {
  stgputs("dump ");
}

VC_API void outval(cell val, int newline) {
  char text[HEXDIGITS + 2];
  char *p = puthex(text, (ucell)val);
  if (newline)
    *p++ = '\n';
  stgwriten(text, (size_t)(p - text));
}

void dumpzeros(int64_t count) {
  if (count <= 0 || sc_status != 2)
    return;
  // A text that only the assembler reads takes the run as one record.
  if (stgidle() && frame_writezeros(outf, count))
    return;
  // Lines of 16 zeros, many of them to a write; then the rest.
  constexpr int PERLINE = 16;
  static const std::string line = [] {
    std::string l = "dump 0";
    for (int k = 1; k < PERLINE; k++)
      l += " 0";
    return l + "\n";
  }();
  constexpr int64_t LINES = 256; // well within the staging buffer
  std::string block;
  for (int64_t i = 0; i < LINES; i++)
    block += line;
  int64_t full = count / PERLINE;
  for (; full >= LINES; full -= LINES)
    stgwriten(block.data(), block.size());
  if (full > 0)
    stgwriten(block.data(), (size_t)full * line.size());
  if (int rest = (int)(count % PERLINE); rest > 0) {
    stgwriten(line.data(), 4 + 2 * (size_t)rest); // "dump" and " 0" for each
    stgwriten("\n", 1);
  }
}

// Writes text straight to the listing, bypassing the staging buffer; a
// listing that cannot grow ends the compilation.
static void writelisting(const std::string &text) {
  if (!vc_writeasm(outf, text.c_str()))
    diag(103);
}

VC_API void setfiledirect(const char *name) {
  if (sc_status == 1 && sc_listing)
    writelisting(std::string("#file ") + (name != nullptr ? name : "") + "\n");
}

VC_API void setlinedirect(int line) {
  if (sc_status == 1 && sc_listing) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "#line %d\n", line);
    writelisting(buffer);
  }
}

// ---- program leader and trailer ----

namespace {

bool hasstates(const symbol *sym) {
  return sym->kind == KIND_FUNCTION && (sym->usage & USE_READ) != 0 &&
         sym->statelist != nullptr && sym->statelist->next != nullptr;
}

// Stores a label number as the hexadecimal name of a state-list entry.
void setentryname(constvalue *entry, const char *text) {
  snprintf(entry->name, sizeof entry->name, "%s", text);
}

// Writes the state-selection stub of one state function. `exitlabel` is
// the label of the wrong-state exit point.
void writeselector(symbol *sym, int exitlabel) {
  constvalue *first = sym->statelist->next;
  if (first->index == -1 && first->next != nullptr)
    first = first->next;
  if (first->index == -1) {
    // only the fallback: no labels, no stub, the function keeps its address
    setentryname(first, "0");
    return;
  }
  for (constvalue *entry = sym->statelist->next; entry != nullptr; entry = entry->next)
    setentryname(entry, itoh((ucell)getlabel()));
  if (strcmp(sym->name, "entry") == 0)
    return; // reached only through the "state" statement
  constvalue *fsa = automaton_findid(state_getfsa(first->index));
  if (fsa == nullptr)
    return;

  std::string exitname = itoh((ucell)exitlabel);
  std::string deflabel = exitname;
  bool hasfallback = false;
  for (constvalue *entry = sym->statelist->next; entry != nullptr; entry = entry->next) {
    if (entry->index == -1) {
      deflabel = entry->name;
      hasfallback = true;
    }
  }

  // Collect the cases first, so that the table's count is the number of
  // case lines that follow it.
  struct selcase {
    cell state;
    std::string label;
  };
  std::vector<selcase> cases;
  // the first implementation of each state, in the order of the statelist
  std::unordered_map<cell, const constvalue *> firstimpl;
  for (constvalue *entry = sym->statelist->next; entry != nullptr; entry = entry->next) {
    if (entry->index == -1)
      continue;
    for (int i = 0, n = state_count(entry->index); i < n; i++)
      firstimpl.emplace((cell)state_listitem(entry->index, i), entry);
  }
  for (constvalue *st = sc_state_tab.next; st != nullptr; st = st->next) {
    if (st->index != fsa->index)
      continue;
    auto found = firstimpl.find((cell)(int)st->value);
    const constvalue *impl = found != firstimpl.end() ? found->second : nullptr;
    if (impl != nullptr)
      cases.push_back({st->value, impl->name});
    else if (!hasfallback)
      diag(230, st->name, sym->name);
  }

  sym->addr = code_idx;
  stgwrite("\tload.pri ");
  outval(fsa->value, 0);
  stgwrite("\t; ");
  stgwrite(sym->name);
  stgwrite("\n");
  addcells(2);
  int tablelabel = getlabel();
  ffswitch(tablelabel);
  setlabel(tablelabel);
  ffcase((cell)cases.size(), deflabel.c_str(), 1);
  for (const selcase &c : cases)
    ffcase(c.state, c.label.c_str(), 0);
  stgwrite("\n");
}

} // namespace

VC_API void writeleader(symbol *root) {
  begcseg();
  stgwrite(";program exit point\n");
  stgwrite("\thalt 0\n");
  addcells(2);

  bool anystates = false;
  for (symbol *sym = root->next; sym != nullptr && !anystates; sym = sym->next)
    anystates = hasstates(sym);
  // A state statement needs its automaton's cell even when no used
  // function has state implementations.
  if (!anystates && !state_needcells())
    return;

  int exitlabel = -1;
  if (anystates) {
    stgwrite("\n");
    stgwrite(";exit point for functions called from the wrong state\n");
    exitlabel = getlabel();
    setlabel(exitlabel);
    ffabort(13);
  }

  begdseg();
  for (constvalue *fsa = sc_automaton_tab.next; fsa != nullptr; fsa = fsa->next) {
    defstorage();
    stgwrite("0\t; automaton ");
    stgwrite(fsa->name[0] != '\0' ? fsa->name : "(anonymous)");
    stgwrite("\n");
    fsa->value = (cell)(glb_declared * CELLSIZE);
    glb_declared++;
  }
  if (!anystates)
    return;

  begcseg();
  try {
    for (symbol *sym = root->next; sym != nullptr; sym = sym->next)
      if (hasstates(sym))
        writeselector(sym, exitlabel);
  } catch (const std::bad_alloc &) {
    diag(103);
  }
}

VC_API void writetrailer(void) {
  int align = dataalign();
  if (code_idx % align != 0) {
    begcseg();
    while (code_idx % align != 0)
      nooperation();
  }
  if ((glb_declared * CELLSIZE) % align != 0) {
    begdseg();
    defstorage();
    while ((glb_declared * CELLSIZE) % align != 0) {
      stgwrite("0 ");
      glb_declared++;
    }
  }
  stgwrite("\n");
  stgwrite("STKSIZE ");
  outval(sc_stksize - sc_stksize % align, 1);
}
