// The IXO instruction set: one row per mnemonic of the assembler text.
//
// This header is shared by the compiler (the assembler and the "#emit"
// directive) and by the abstract-machine interpreter, so it depends on
// nothing but <cstdint>: no cell type, no compiler headers.
//
// ORDER MNEMONICS: the rows are sorted by mnemonic in byte order (all
// mnemonics are lower case), because the assembler looks them up by binary
// search. The static_asserts below check the order, the count and the
// opcode numbering.
#ifndef VESK_ASSEMBLER_OPCODES_H
#define VESK_ASSEMBLER_OPCODES_H

#include <cstdint>

// Operand kinds: what follows the mnemonic in the text and what the row
// writes into the object file.
enum ixo_kind : uint8_t {
  IXO_NONE = 0,      // the opcode alone: 1 cell
  IXO_NUMBER = 1,    // opcode + hexadecimal number (or "+" sum): 2 cells
  IXO_LABEL = 2,     // opcode + code address of a label number: 2 cells
  IXO_FUNCTION = 3,  // opcode + address of a function name or "l." label: 2 cells
  IXO_CASE = 4,      // no opcode: case value + label address: 2 cells
  IXO_DUMP = 5,      // no opcode: any number of data cells
  IXO_DIRECTIVE = 6, // accepted and ignored: nothing
  IXO_INVALID = 255, // an opcode number that no instruction uses
};

// Segments of a row: which assembler pass handles it.
enum ixo_segment : uint8_t {
  IXO_SEG_IGNORED = 0, // directives
  IXO_SEG_CODE = 1,    // instructions and "case": label pass and code pass
  IXO_SEG_DATA = 2,    // "dump": data pass
};

// X(name, mnemonic, opcode number, operand kind); opcode 0 for the rows that
// write no opcode of their own.
#define IXO_OPCODES(X) \
  X(ADD,        "add",        78,  IXO_NONE     ) \
  X(ADD_C,      "add.c",      87,  IXO_NUMBER   ) \
  X(ADDR_ALT,   "addr.alt",   14,  IXO_NUMBER   ) \
  X(ADDR_PRI,   "addr.pri",   13,  IXO_NUMBER   ) \
  X(ALIGN_ALT,  "align.alt",  30,  IXO_NUMBER   ) \
  X(ALIGN_PRI,  "align.pri",  29,  IXO_NUMBER   ) \
  X(AND,        "and",        81,  IXO_NONE     ) \
  X(BOUNDS,     "bounds",     121, IXO_NUMBER   ) \
  X(BREAK,      "break",      137, IXO_NONE     ) \
  X(CALL,       "call",       49,  IXO_FUNCTION ) \
  X(CALL_PRI,   "call.pri",   50,  IXO_NONE     ) \
  X(CASE,       "case",       0,   IXO_CASE     ) \
  X(CASETBL,    "casetbl",    130, IXO_NONE     ) \
  X(CMPS,       "cmps",       118, IXO_NUMBER   ) \
  X(CODE,       "code",       0,   IXO_DIRECTIVE) \
  X(CONST_ALT,  "const.alt",  12,  IXO_NUMBER   ) \
  X(CONST_PRI,  "const.pri",  11,  IXO_NUMBER   ) \
  X(DATA,       "data",       0,   IXO_DIRECTIVE) \
  X(DEC,        "dec",        114, IXO_NUMBER   ) \
  X(DEC_ALT,    "dec.alt",    113, IXO_NONE     ) \
  X(DEC_I,      "dec.i",      116, IXO_NONE     ) \
  X(DEC_PRI,    "dec.pri",    112, IXO_NONE     ) \
  X(DEC_S,      "dec.s",      115, IXO_NUMBER   ) \
  X(DUMP,       "dump",       0,   IXO_DUMP     ) \
  X(EQ,         "eq",         95,  IXO_NONE     ) \
  X(EQ_C_ALT,   "eq.c.alt",   106, IXO_NUMBER   ) \
  X(EQ_C_PRI,   "eq.c.pri",   105, IXO_NUMBER   ) \
  X(FILL,       "fill",       119, IXO_NUMBER   ) \
  X(GEQ,        "geq",        100, IXO_NONE     ) \
  X(GRTR,       "grtr",       99,  IXO_NONE     ) \
  X(HALT,       "halt",       120, IXO_NUMBER   ) \
  X(HEAP,       "heap",       45,  IXO_NUMBER   ) \
  X(IDXADDR,    "idxaddr",    27,  IXO_NONE     ) \
  X(IDXADDR_B,  "idxaddr.b",  28,  IXO_NUMBER   ) \
  X(INC,        "inc",        109, IXO_NUMBER   ) \
  X(INC_ALT,    "inc.alt",    108, IXO_NONE     ) \
  X(INC_I,      "inc.i",      111, IXO_NONE     ) \
  X(INC_PRI,    "inc.pri",    107, IXO_NONE     ) \
  X(INC_S,      "inc.s",      110, IXO_NUMBER   ) \
  X(INVERT,     "invert",     86,  IXO_NONE     ) \
  X(JEQ,        "jeq",        55,  IXO_LABEL    ) \
  X(JGEQ,       "jgeq",       60,  IXO_LABEL    ) \
  X(JGRTR,      "jgrtr",      59,  IXO_LABEL    ) \
  X(JLEQ,       "jleq",       58,  IXO_LABEL    ) \
  X(JLESS,      "jless",      57,  IXO_LABEL    ) \
  X(JNEQ,       "jneq",       56,  IXO_LABEL    ) \
  X(JNZ,        "jnz",        54,  IXO_LABEL    ) \
  X(JREL,       "jrel",       52,  IXO_NUMBER   ) \
  X(JSGEQ,      "jsgeq",      64,  IXO_LABEL    ) \
  X(JSGRTR,     "jsgrtr",     63,  IXO_LABEL    ) \
  X(JSLEQ,      "jsleq",      62,  IXO_LABEL    ) \
  X(JSLESS,     "jsless",     61,  IXO_LABEL    ) \
  X(JUMP,       "jump",       51,  IXO_LABEL    ) \
  X(JUMP_PRI,   "jump.pri",   128, IXO_NONE     ) \
  X(JZER,       "jzer",       53,  IXO_LABEL    ) \
  X(LCTRL,      "lctrl",      31,  IXO_NUMBER   ) \
  X(LEQ,        "leq",        98,  IXO_NONE     ) \
  X(LESS,       "less",       97,  IXO_NONE     ) \
  X(LIDX,       "lidx",       25,  IXO_NONE     ) \
  X(LIDX_B,     "lidx.b",     26,  IXO_NUMBER   ) \
  X(LOAD_ALT,   "load.alt",   2,   IXO_NUMBER   ) \
  X(LOAD_I,     "load.i",     9,   IXO_NONE     ) \
  X(LOAD_PRI,   "load.pri",   1,   IXO_NUMBER   ) \
  X(LOAD_S_ALT, "load.s.alt", 4,   IXO_NUMBER   ) \
  X(LOAD_S_PRI, "load.s.pri", 3,   IXO_NUMBER   ) \
  X(LODB_I,     "lodb.i",     10,  IXO_NUMBER   ) \
  X(LREF_ALT,   "lref.alt",   6,   IXO_NUMBER   ) \
  X(LREF_PRI,   "lref.pri",   5,   IXO_NUMBER   ) \
  X(LREF_S_ALT, "lref.s.alt", 8,   IXO_NUMBER   ) \
  X(LREF_S_PRI, "lref.s.pri", 7,   IXO_NUMBER   ) \
  X(MOVE_ALT,   "move.alt",   34,  IXO_NONE     ) \
  X(MOVE_PRI,   "move.pri",   33,  IXO_NONE     ) \
  X(MOVS,       "movs",       117, IXO_NUMBER   ) \
  X(NEG,        "neg",        85,  IXO_NONE     ) \
  X(NEQ,        "neq",        96,  IXO_NONE     ) \
  X(NOP,        "nop",        134, IXO_NONE     ) \
  X(NOT,        "not",        84,  IXO_NONE     ) \
  X(OR,         "or",         82,  IXO_NONE     ) \
  X(POP_ALT,    "pop.alt",    43,  IXO_NONE     ) \
  X(POP_PRI,    "pop.pri",    42,  IXO_NONE     ) \
  X(PROC,       "proc",       46,  IXO_NONE     ) \
  X(PUSH,       "push",       40,  IXO_NUMBER   ) \
  X(PUSH_ALT,   "push.alt",   37,  IXO_NONE     ) \
  X(PUSH_C,     "push.c",     39,  IXO_NUMBER   ) \
  X(PUSH_PRI,   "push.pri",   36,  IXO_NONE     ) \
  X(PUSH_R,     "push.r",     38,  IXO_NUMBER   ) \
  X(PUSH_S,     "push.s",     41,  IXO_NUMBER   ) \
  X(PUSHADDR,   "pushaddr",   133, IXO_NUMBER   ) \
  X(RET,        "ret",        47,  IXO_NONE     ) \
  X(RETN,       "retn",       48,  IXO_NONE     ) \
  X(SCTRL,      "sctrl",      32,  IXO_NUMBER   ) \
  X(SDIV,       "sdiv",       73,  IXO_NONE     ) \
  X(SDIV_ALT,   "sdiv.alt",   74,  IXO_NONE     ) \
  X(SGEQ,       "sgeq",       104, IXO_NONE     ) \
  X(SGRTR,      "sgrtr",      103, IXO_NONE     ) \
  X(SHL,        "shl",        65,  IXO_NONE     ) \
  X(SHL_C_ALT,  "shl.c.alt",  69,  IXO_NUMBER   ) \
  X(SHL_C_PRI,  "shl.c.pri",  68,  IXO_NUMBER   ) \
  X(SHR,        "shr",        66,  IXO_NONE     ) \
  X(SHR_C_ALT,  "shr.c.alt",  71,  IXO_NUMBER   ) \
  X(SHR_C_PRI,  "shr.c.pri",  70,  IXO_NUMBER   ) \
  X(SIGN_ALT,   "sign.alt",   94,  IXO_NONE     ) \
  X(SIGN_PRI,   "sign.pri",   93,  IXO_NONE     ) \
  X(SLEQ,       "sleq",       102, IXO_NONE     ) \
  X(SLESS,      "sless",      101, IXO_NONE     ) \
  X(SMUL,       "smul",       72,  IXO_NONE     ) \
  X(SMUL_C,     "smul.c",     88,  IXO_NUMBER   ) \
  X(SREF_ALT,   "sref.alt",   20,  IXO_NUMBER   ) \
  X(SREF_PRI,   "sref.pri",   19,  IXO_NUMBER   ) \
  X(SREF_S_ALT, "sref.s.alt", 22,  IXO_NUMBER   ) \
  X(SREF_S_PRI, "sref.s.pri", 21,  IXO_NUMBER   ) \
  X(SSHR,       "sshr",       67,  IXO_NONE     ) \
  X(STACK,      "stack",      44,  IXO_NUMBER   ) \
  X(STKSIZE,    "stksize",    0,   IXO_DIRECTIVE) \
  X(STOR_ALT,   "stor.alt",   16,  IXO_NUMBER   ) \
  X(STOR_I,     "stor.i",     23,  IXO_NONE     ) \
  X(STOR_PRI,   "stor.pri",   15,  IXO_NUMBER   ) \
  X(STOR_S_ALT, "stor.s.alt", 18,  IXO_NUMBER   ) \
  X(STOR_S_PRI, "stor.s.pri", 17,  IXO_NUMBER   ) \
  X(STRB_I,     "strb.i",     24,  IXO_NUMBER   ) \
  X(SUB,        "sub",        79,  IXO_NONE     ) \
  X(SUB_ALT,    "sub.alt",    80,  IXO_NONE     ) \
  X(SWAP_ALT,   "swap.alt",   132, IXO_NONE     ) \
  X(SWAP_PRI,   "swap.pri",   131, IXO_NONE     ) \
  X(SWITCH,     "switch",     129, IXO_LABEL    ) \
  X(SYSREQ_C,   "sysreq.c",   123, IXO_NUMBER   ) \
  X(SYSREQ_D,   "sysreq.d",   135, IXO_NUMBER   ) \
  X(SYSREQ_PRI, "sysreq.pri", 122, IXO_NONE     ) \
  X(UDIV,       "udiv",       76,  IXO_NONE     ) \
  X(UDIV_ALT,   "udiv.alt",   77,  IXO_NONE     ) \
  X(UMUL,       "umul",       75,  IXO_NONE     ) \
  X(XCHG,       "xchg",       35,  IXO_NONE     ) \
  X(XOR,        "xor",        83,  IXO_NONE     ) \
  X(ZERO,       "zero",       91,  IXO_NUMBER   ) \
  X(ZERO_ALT,   "zero.alt",   90,  IXO_NONE     ) \
  X(ZERO_PRI,   "zero.pri",   89,  IXO_NONE     ) \
  X(ZERO_S,     "zero.s",     92,  IXO_NUMBER   )

// Opcode numbers (prefix OPC_; OP_ names the expression operators):
// OPC_LOAD_PRI == 1 ... OPC_BREAK == 137. The rows without an
// opcode (OPC_CASE, OPC_DUMP, OPC_CODE, OPC_DATA, OPC_STKSIZE) are 0.
enum ixo_op : uint8_t {
#define IXO_ENUM_ROW(name, mnem, num, kind) OPC_##name = num,
  IXO_OPCODES(IXO_ENUM_ROW)
#undef IXO_ENUM_ROW
};

// One row of the mnemonic table.
struct ixo_row {
  const char *name; // mnemonic, lower case; "" for the sentinel row 0
  uint8_t opcode;   // opcode number, 0 when the row writes none
  uint8_t kind;     // ixo_kind
  uint8_t segment;  // ixo_segment
};

// Segment of a row, from its operand kind.
constexpr uint8_t ixo_segment_of(uint8_t kind) {
  return kind == IXO_DIRECTIVE ? IXO_SEG_IGNORED
         : kind == IXO_DUMP    ? IXO_SEG_DATA
                               : IXO_SEG_CODE;
}

// The mnemonic table: row 0 is the "not found" sentinel, rows 1..IXO_ROWS the
// mnemonics in sorted order.
inline constexpr ixo_row ixo_rows[] = {
    {"", 0, IXO_NONE, IXO_SEG_IGNORED},
#define IXO_TABLE_ROW(name, mnem, num, kind) {mnem, num, kind, ixo_segment_of(kind)},
    IXO_OPCODES(IXO_TABLE_ROW)
#undef IXO_TABLE_ROW
};

// Number of real rows (the sentinel not counted).
inline constexpr int IXO_ROWS = (int)(sizeof ixo_rows / sizeof ixo_rows[0]) - 1;
// Highest opcode number.
inline constexpr int IXO_MAX_OPCODE = 137;
// Longest mnemonic that a lookup may succeed for.
inline constexpr int IXO_MNEMONIC_MAX = 29;

namespace ixo_detail {
constexpr int compare(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return (unsigned char)*a - (unsigned char)*b;
}
constexpr bool rows_sorted() {
  for (int i = 2; i <= IXO_ROWS; ++i)
    if (compare(ixo_rows[i - 1].name, ixo_rows[i].name) >= 0)
      return false;
  return true;
}
constexpr bool rows_lower_case() {
  for (int i = 1; i <= IXO_ROWS; ++i)
    for (const char *p = ixo_rows[i].name; *p != '\0'; ++p)
      if (*p >= 'A' && *p <= 'Z')
        return false;
  return true;
}
constexpr int instruction_count() {
  int n = 0;
  for (int i = 1; i <= IXO_ROWS; ++i)
    if (ixo_rows[i].opcode != 0)
      ++n;
  return n;
}
constexpr bool opcodes_unique() {
  for (int i = 1; i <= IXO_ROWS; ++i)
    for (int j = i + 1; j <= IXO_ROWS; ++j)
      if (ixo_rows[i].opcode != 0 && ixo_rows[i].opcode == ixo_rows[j].opcode)
        return false;
  return true;
}
constexpr bool rows_consistent() {
  for (int i = 1; i <= IXO_ROWS; ++i) {
    const ixo_row &r = ixo_rows[i];
    bool pseudo = r.kind == IXO_CASE || r.kind == IXO_DUMP || r.kind == IXO_DIRECTIVE;
    if (pseudo != (r.opcode == 0))
      return false;
    if (r.opcode > IXO_MAX_OPCODE || (r.opcode >= 124 && r.opcode <= 127) || r.opcode == 136)
      return false;
    int len = 0;
    while (r.name[len] != '\0')
      ++len;
    if (len == 0 || len > IXO_MNEMONIC_MAX)
      return false;
  }
  return true;
}

// Per-opcode information, indexed by opcode number.
struct opcode_table {
  const char *name[IXO_MAX_OPCODE + 1];
  uint8_t kind[IXO_MAX_OPCODE + 1];
};
constexpr opcode_table make_opcode_table() {
  opcode_table t{};
  for (int n = 0; n <= IXO_MAX_OPCODE; ++n) {
    t.name[n] = nullptr;
    t.kind[n] = IXO_INVALID;
  }
  for (int i = 1; i <= IXO_ROWS; ++i)
    if (ixo_rows[i].opcode != 0) {
      t.name[ixo_rows[i].opcode] = ixo_rows[i].name;
      t.kind[ixo_rows[i].opcode] = ixo_rows[i].kind;
    }
  return t;
}
inline constexpr opcode_table by_opcode = make_opcode_table();
} // namespace ixo_detail

static_assert(IXO_ROWS == 137, "the mnemonic table has 137 rows");
static_assert(ixo_detail::instruction_count() == 132, "132 rows have an opcode");
static_assert(ixo_detail::rows_sorted(), "ORDER MNEMONICS: rows must be sorted");
static_assert(ixo_detail::rows_lower_case(), "mnemonics are lower case");
static_assert(ixo_detail::opcodes_unique(), "opcode numbers are unique");
static_assert(ixo_detail::rows_consistent(), "opcode numbering or kinds out of range");
static_assert(OPC_LOAD_PRI == 1 && OPC_SYSREQ_C == 123 && OPC_JUMP_PRI == 128 &&
                  OPC_SYSREQ_D == 135 && OPC_BREAK == 137,
              "opcode numbers");

// Operand kind of an opcode number (IXO_INVALID for 0, the unused numbers
// and anything above IXO_MAX_OPCODE).
constexpr uint8_t ixo_opcode_kind(unsigned opcode) {
  return opcode <= (unsigned)IXO_MAX_OPCODE ? ixo_detail::by_opcode.kind[opcode]
                                            : (uint8_t)IXO_INVALID;
}

// Mnemonic of an opcode number, or nullptr when no instruction has it.
constexpr const char *ixo_opcode_name(unsigned opcode) {
  return opcode <= (unsigned)IXO_MAX_OPCODE ? ixo_detail::by_opcode.name[opcode] : nullptr;
}

// Cells an instruction of operand kind `kind` takes in the code: 1 for
// IXO_NONE, 2 for the kinds with an operand, 0 for the rows without an
// opcode ("case" and "dump" are sized by their operands, the directives
// write nothing) and for IXO_INVALID.
constexpr int ixo_kind_cells(uint8_t kind) {
  return kind == IXO_NONE ? 1 : (kind == IXO_NUMBER || kind == IXO_LABEL || kind == IXO_FUNCTION) ? 2 : 0;
}

// Cells an instruction takes in the code (opcode and operand); 0 for an
// invalid opcode.
constexpr int ixo_opcode_cells(unsigned opcode) { return ixo_kind_cells(ixo_opcode_kind(opcode)); }

static_assert(ixo_opcode_kind(OPC_CALL) == IXO_FUNCTION && ixo_opcode_kind(OPC_SWITCH) == IXO_LABEL &&
                  ixo_opcode_kind(0) == IXO_INVALID && ixo_opcode_kind(136) == IXO_INVALID &&
                  ixo_opcode_cells(OPC_HALT) == 2 && ixo_opcode_cells(OPC_CASETBL) == 1,
              "opcode lookups");

// Row of a mnemonic (any letter case), or 0 when it is not in the table.
// A mnemonic longer than IXO_MNEMONIC_MAX is never found.
constexpr int ixo_find_mnemonic(const char *mnemonic, int length) {
  if (length <= 0 || length > IXO_MNEMONIC_MAX)
    return 0;
  // compares mnemonic[0..length) lower-cased with a row's name
  auto cmp = [mnemonic, length](const char *name) {
    for (int i = 0; i < length; ++i) {
      char c = mnemonic[i];
      if (c >= 'A' && c <= 'Z')
        c = (char)(c - 'A' + 'a');
      if (name[i] == '\0')
        return 1;
      if (c != name[i])
        return (unsigned char)c - (unsigned char)name[i];
    }
    return name[length] == '\0' ? 0 : -1;
  };
  int low = 1, high = IXO_ROWS;
  while (low < high) {
    int mid = (low + high) / 2;
    if (cmp(ixo_rows[mid].name) <= 0)
      high = mid;
    else
      low = mid + 1;
  }
  return cmp(ixo_rows[low].name) == 0 ? low : 0;
}

static_assert(ixo_rows[ixo_find_mnemonic("Load.Pri", 8)].opcode == OPC_LOAD_PRI &&
                  ixo_find_mnemonic("add", 3) == 1 && ixo_find_mnemonic("zero.s", 6) == IXO_ROWS &&
                  ixo_find_mnemonic("load", 4) == 0 && ixo_find_mnemonic("zzz", 3) == 0,
              "mnemonic lookup");

#endif
