// Layout of an IXO object file and of its debug block.
//
// Shared by the compiler's assembler, the build driver and the interpreter's
// loader, so it depends on nothing but <cstdint>. All multi-byte values in
// the file are little-endian; the helpers below read and write them so.
#ifndef VESK_ASSEMBLER_IXOFILE_H
#define VESK_ASSEMBLER_IXOFILE_H

#include <cstdint>

// ---- the file header (56 bytes, the same widths in both cell sizes) ----
inline constexpr uint16_t IXO_MAGIC = 0xF1E0;       // magic in both builds
inline constexpr uint8_t IXO_FILE_VERSION = 8;      // file format version
inline constexpr uint8_t IXO_MACHINE_VERSION = 8;   // required machine version
inline constexpr int IXO_HEADER_SIZE = 56;          // bytes of the header
inline constexpr int IXO_NAME_MAX = 31;             // stored in the name table

// Field offsets in the header.
enum ixo_header_field : int {
  IXO_H_SIZE = 0,       // u32: end of the data in the file (debug block starts here)
  IXO_H_MAGIC = 4,      // u16: IXO_MAGIC
  IXO_H_FILEVER = 6,    // u8: IXO_FILE_VERSION
  IXO_H_MACHINEVER = 7, // u8: IXO_MACHINE_VERSION
  IXO_H_FLAGS = 8,      // u16: IXO_FLAG_* bits
  IXO_H_DEFSIZE = 10,   // u16: bytes of one table entry (8 or 16)
  IXO_H_COD = 12,       // u32: code offset (also the header size reported)
  IXO_H_DAT = 16,       // u32: data offset = code offset + code size
  IXO_H_HEA = 20,       // u32: heap offset = data offset + data size
  IXO_H_STP = 24,       // u32: stack top = heap offset + stack/heap size
  IXO_H_CIP = 28,       // u32: entry point ("main"), 0xFFFFFFFF when none
  IXO_H_PUBLICS = 32,   // u32: public functions table (always 56)
  IXO_H_NATIVES = 36,   // u32: natives table
  IXO_H_LIBRARIES = 40, // u32: libraries table
  IXO_H_PUBVARS = 44,   // u32: public variables table
  IXO_H_TAGS = 48,      // u32: tags table
  IXO_H_NAMETABLE = 52, // u32: name table
};

// Header flags.
enum ixo_flag : uint16_t {
  IXO_FLAG_DEBUG = 0x02,   // a debug block follows the data
  IXO_FLAG_COMPACT = 0x04, // code and data are stored in compact encoding
  IXO_FLAG_NOCHECKS = 0x10,// compiled without run-time checks
};

// Bytes of one table entry: address and name offset, each 32-bit (32-bit
// cells) or 64-bit (64-bit cells).
inline constexpr uint16_t IXO_ENTRY_SIZE32 = 8;
inline constexpr uint16_t IXO_ENTRY_SIZE64 = 16;
// No entry point.
inline constexpr uint32_t IXO_NO_ENTRY = 0xFFFFFFFFu;

// ---- the debug block (follows the data when IXO_FLAG_DEBUG is set) ----
inline constexpr uint16_t IXO_DEBUG_MAGIC = 0xF1EF; // magic of the debug block
inline constexpr int IXO_DEBUG_HEADER_SIZE = 22;    // bytes of its header
// Most records a debug list may hold (its count is 16-bit).
inline constexpr int IXO_DEBUG_LIST_MAX = 0xFFFF;

// Field offsets in the debug header.
enum ixo_debug_field : int {
  IXO_D_SIZE = 0,       // u32: total size of the block, this header included
  IXO_D_MAGIC = 4,      // u16: IXO_DEBUG_MAGIC
  IXO_D_FILEVER = 6,    // u8: IXO_FILE_VERSION
  IXO_D_MACHINEVER = 7, // u8: IXO_MACHINE_VERSION
  IXO_D_FLAGS = 8,      // u16: 0
  IXO_D_FILES = 10,     // u16: file records
  IXO_D_LINES = 12,     // u16: line records
  IXO_D_SYMBOLS = 14,   // u16: symbol records
  IXO_D_TAGS = 16,      // u16: tag records
  IXO_D_AUTOMATONS = 18,// u16: automaton records
  IXO_D_STATES = 20,    // u16: state records
};

// ---- little-endian access ----
inline uint32_t ixo_get_u16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
inline uint32_t ixo_get_u32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t ixo_get_u64(const uint8_t *p) {
  return (uint64_t)ixo_get_u32(p) | (uint64_t)ixo_get_u32(p + 4) << 32;
}
inline void ixo_put_u16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void ixo_put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = (uint8_t)(v >> (8 * i));
}
inline void ixo_put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = (uint8_t)(v >> (8 * i));
}

// ---- compact encoding of one cell ----
// Most bytes one encoded cell takes (a 64-bit cell).
inline constexpr int IXO_COMPACT_MAX = 10;

// Encodes the low `cellbits` (32 or 64) bits of `v` into out[]; returns the
// number of bytes (1 to 5, or 1 to 10). Groups of 7 bits, most significant
// first, bit 0x80 on every byte but the last; bit 0x40 of the first byte is
// the sign.
inline int ixo_compact_encode(uint64_t v, int cellbits, uint8_t out[IXO_COMPACT_MAX]) {
  const int groups = cellbits == 64 ? 10 : 5;
  const uint8_t topsign = cellbits == 64 ? 0x01 : 0x0F; // all-ones top group
  if (cellbits != 64)
    v &= 0xFFFFFFFFu;
  uint8_t g[IXO_COMPACT_MAX];
  for (int i = 0; i < groups; ++i)
    g[i] = (uint8_t)((v >> (7 * i)) & 0x7F);
  int n = groups; // groups left, g[n-1] is the most significant
  while (n > 1 && g[n - 1] == 0 && (g[n - 2] & 0x40) == 0)
    --n;
  if (n == groups && g[n - 1] == topsign && (g[n - 2] & 0x40) != 0)
    --n;
  while (n > 1 && g[n - 1] == 0x7F && (g[n - 2] & 0x40) != 0)
    --n;
  for (int i = 0; i < n; ++i)
    out[i] = (uint8_t)(g[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return n;
}

// Decodes one compact cell from [*p, end): stores it (sign-extended to 64
// bits) in *v and advances *p. Returns false when the input ends inside the
// cell or the cell runs longer than a cell of `cellbits` can be.
inline bool ixo_compact_decode(const uint8_t **p, const uint8_t *end, int cellbits, uint64_t *v) {
  const int groups = cellbits == 64 ? 10 : 5;
  const uint8_t *q = *p;
  if (q >= end)
    return false;
  uint64_t r = (q[0] & 0x40) ? ~(uint64_t)0 : 0;
  for (int i = 0;; ++i) {
    if (q >= end || i >= groups)
      return false;
    uint8_t b = *q++;
    r = (r << 7) | (b & 0x7F);
    if ((b & 0x80) == 0)
      break;
  }
  if (cellbits != 64)
    r = (uint64_t)(int64_t)(int32_t)(uint32_t)r;
  *v = r;
  *p = q;
  return true;
}

#endif
