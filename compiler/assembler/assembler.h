// The assembler: turns the assembler text of the writing pass into an IXO
// object file (header, tables, name table, code, data and debug block).
//
// The instruction set lives in opcodes.h and the file layout in ixofile.h;
// both are free of compiler types so that the interpreter can share them.
#ifndef VESK_ASSEMBLER_ASSEMBLER_H
#define VESK_ASSEMBLER_ASSEMBLER_H

#include "common.h"
#include "assembler/ixofile.h"
#include "assembler/opcodes.h"

// Longest assembler-text line the assembler reads, line end included. A
// line that does not fit is fatal error 104.
#define sASMLINEMAX 512

// Assembles the text in the memory file `fin` (an assembler handle) into the
// object file `fout` (an object-file handle). Returns the code offset, which
// is also the header size reported in the size summary. Fatal errors: 101
// ("disk full") on a short write, 103 out of memory, 104 for text it cannot
// resolve (unknown mnemonic, label number out of range, name that is not a
// function, table of natives with gaps, a line too long). The object file
// must be seekable; after a fatal error it may hold part of the image.
// Called outside a compilation, a fatal error is shown and 0 is returned
// (never an exception).
VC_API int assemble(void *fout, void *fin);

// Appends the debug block built from the debug strings, the tag list, the
// automaton list and the state list to `fout` at its current position,
// then releases the debug strings. The block header is written last, so the
// file is left positioned behind that header. Returns 1 when every write
// succeeded, 0 after a short write.
// Each list holds at most 65535 records (its count is 16-bit); when one had
// to be cut, warning 233 (argument: that limit, an int) is reported once.
VC_API int append_dbginfo(void *fout);

// Parses a hexadecimal number of the assembler text: skips blanks and tabs,
// takes an optional "-" and the hex digits, and stores in *end (when not
// null) the first character after them.
VC_API ucell hex2cell(const char *s, const char **end);

// Row of `mnemonic` (the first `length` characters, any letter case) in the
// mnemonic table, or 0 when it is not an accepted mnemonic.
VC_API int findopcode(const char *mnemonic, int length);

// The compact form of the assembler text (vc_asmcompact), line by line:
// without the comment (from the first ";"), without white space at either
// end, and with a line end; a line that starts with the byte
// ASM_ROWMARK + n (n from 1 to ASM_ROWS) is mnemonic row n (ixo_rows)
// followed by its operands, one that starts with ASM_ROWMARK alone is the
// text after that byte (text that starts with ASM_ROWMARK or above, or with
// ASM_ZERORUN), any other line is the text as it stands. An empty line, a comment alone and
// a directive are left out. The assembler reads each line of it as it
// reads the line it came from.
#define ASM_ROWMARK 0x80
#define ASM_ROWS 127
// A line of the compact text that starts with ASM_ZERORUN is a run of zero
// data cells, its length in hexadecimal after that byte; the generator
// writes it in place of the "dump" lines of a zero fill. Text that starts
// with that byte is kept behind ASM_ROWMARK like text at or above it.
#define ASM_ZERORUN 0x01
// Writes into `out` the compact form of the line at `line`, which ends in
// a line end or a zero byte, and returns its length (0: the line is left
// out). Bytes up to `limit` (at least the line and its end) may be read.
// `out` needs room for the line's length plus two bytes.
VC_API size_t asm_compactline(const char *line, const char *limit, char *out);

// Resets the assembler's state at the start of a compilation.
VC_API void reset_assembler(void);
// Releases everything the assembler holds (also after a fatal error).
VC_API void cleanup_assembler(void);

#endif
