// Code generation: the emitter operations that write assembler text, the
// staging buffer that holds, reorders and withdraws that text, and the
// peephole optimizer that shortens it on release.
//
// Every emitter writes its text through stgwrite and advances code_idx by
// the size (cells times CELLSIZE) the instructions take in the object file.
#ifndef VESK_CODEGEN_CODEGEN_H
#define VESK_CODEGEN_CODEGEN_H

#include "common.h"

#include <string>

// ---- globals ----

// Byte offset of the next instruction in the code segment.
VC_VAR extern cell code_idx;
// Segment last opened in the assembler text: 0 none, 1 code, 2 data.
VC_VAR extern int curseg;
// Next native-function id to hand out in the writing pass.
VC_VAR extern int ntv_funcid;
// Nonzero while the staging buffer collects text instead of writing it.
VC_VAR extern int staging;
// Fill index of the staging buffer: bytes staged while staging is on.
VC_VAR extern int stgidx;
// Pair table for packed peephole rule texts (the rules are stored plain).
VC_VAR extern const unsigned char sequences_table[254];

// Marks stored in the staging buffer between strings.
enum {
  sSTARTREORDER = 0x01, // reorder start
  sENDREORDER = 0x02,   // reorder end
  sEXPRSTART = 0x80,    // + n (0..126): start of block n in a reorder region
};

// Register selectors of the emitters.
enum {
  sPRI = 0, // primary register
  sALT = 1, // alternate register
};

// Types of markexpr.
enum {
  sEXPR = 0,  // start of an expression statement
  sPARM = 1,  // start of a call argument
  sLDECL = 2, // a local variable and its frame offset
};

// ---- subsystem life cycle ----

// Start of a compilation: release anything a previous one left, zero globals.
VC_API void codegen_reset(void);
// End of a compilation (also after a fatal error): release buffer and rules.
VC_API void codegen_cleanup(void);

// ---- staging buffer ----

// Appends text: staged while staging is on, else written line by line.
VC_API void stgwrite(const char *st);
// stgwrite for the first `length` bytes at st (no NUL among them), when the
// caller knows the length.
VC_API void stgwriten(const char *st, size_t length);
// In a pass that writes nothing: stands for one whole line of `length`
// bytes (its line feed included) while staging is on, so that the buffer
// counts it without the text being made.
void stgmeasure(size_t length);
// Appends a mark byte while staging is on.
VC_API void stgmark(char mark);
// Remembers the staging index and code offset; 0 when staging is off.
VC_API int stgget(int *index, cell *code_index);
// Withdraws everything staged since stgget gave index and code_index.
VC_API void stgdel(int index, cell code_index);
// Switches staging on (restarting the buffer) or off.
VC_API void stgset(int onoff);
// True when staging is off and no partial line waits in the buffer: what
// is written next starts a line of the output.
bool stgidle(void);
// Releases (reorders, optimizes, writes) staged text from index to the end.
VC_API void stgout(int index);
// Frees the staging buffer.
VC_API void stgbuffer_cleanup(void);
// Builds the peephole rule table; 0 when memory ran out.
VC_API int phopt_init(void);
// Frees the peephole rule table.
VC_API void phopt_cleanup(void);

// ---- inside code generation (not exported) ----

// One peephole rule in source form: find pattern, replacement, and the
// instruction cells the replacement saves.
struct phopt_rule {
  const char *find;
  const char *replace;
  int cells;
};
// Replaces the rule table by `count` rules; 0 when a rule is malformed or
// memory ran out (the table is then empty). phopt_init loads the built-in
// rules with it; tests load their own.
int phopt_loadrules(const phopt_rule *rules, int count);
// Optimizes a run of NUL-terminated instruction strings in place and lowers
// code_idx by what the replacements save.
void phopt_run(std::string &run);

// ---- registers, constants and memory ----
VC_API void ldconst(cell val, int reg);
VC_API void moveto1(void);
VC_API void pushreg(int reg);
VC_API void pushval(cell val);
VC_API void popreg(int reg);
VC_API void swap1(void);
VC_API void address(symbol *sym, int reg);
VC_API void rvalue(value *lval);
VC_API void store(value *lval);
VC_API void storereg(cell address, int reg);
VC_API void memcopy(cell size);
VC_API void copyarray(symbol *sym, cell size);
VC_API void fillarray(symbol *sym, cell size, cell val);
VC_API void addconst(cell val);
VC_API void setheap_pri(void);
VC_API void setheap(cell val);
VC_API void charalign(void);
VC_API void cell2addr(void);
VC_API void cell2addr_alt(void);
VC_API void addr2cell(void);
VC_API void char2addr(void);

// ---- arithmetic and logic (left operand in ALT, right in PRI) ----
VC_API void os_mult(void);
VC_API void os_div(void);
VC_API void os_mod(void);
VC_API void ob_add(void);
VC_API void ob_sub(void);
VC_API void ob_sal(void);
VC_API void os_sar(void);
VC_API void ou_sar(void);
VC_API void ob_or(void);
VC_API void ob_xor(void);
VC_API void ob_and(void);
VC_API void ob_eq(void);
VC_API void ob_ne(void);
VC_API void os_lt(void);
VC_API void os_le(void);
VC_API void os_gt(void);
VC_API void os_ge(void);
VC_API void relop_prefix(void);
VC_API void relop_suffix(void);
VC_API void lneg(void);
VC_API void neg(void);
VC_API void invert(void);
VC_API void nooperation(void);

// ---- increment and decrement ----
VC_API void inc(value *lval);
VC_API void dec(value *lval);

// ---- control flow, calls and stack ----
VC_API void jumplabel(int number);
VC_API void jmp_ne0(int number);
VC_API void jmp_eq0(int number);
VC_API void setlabel(int number);
VC_API void ffswitch(int label);
// labelname: a label number already written in hexadecimal.
VC_API void ffcase(cell val, const char *labelname, int newtable);
// label: null to call by the function's name, else a hexadecimal label text.
// A static function (not a state function) is always called by its entry
// label (funclabel), so that two static functions of one name in different
// files are told apart.
VC_API void ffcall(symbol *sym, const char *label, int numargs);
// Entry label of a static function without states, taken on first use in a
// pass (the definition places it in front of the function); -1 for every
// other function, which is called by name.
VC_API int funclabel(symbol *sym);
VC_API void ffret(void);
VC_API void ffabort(int reason);
VC_API void ffbounds(cell size);
VC_API void modstk(int delta);
VC_API void setstk(cell val);
VC_API void modheap(int delta);
VC_API void alignframe(int numbytes);

// ---- functions, segments, markers and directives ----
VC_API void startfunc(const char *fname);
VC_API void endfunc(void);
VC_API void setline(int chkbounds);
VC_API void markexpr(int type, const char *name, cell offset);
VC_API void begcseg(void);
VC_API void begdseg(void);
VC_API void defstorage(void);
VC_API void outval(cell val, int newline);
// Writes `count` zero cells of data: "dump" lines of up to 16 zeros, each
// zero followed by a blank but the last of its line; in a text that only
// the assembler reads, one record that stands for them all.
void dumpzeros(int64_t count);
VC_API void setfiledirect(const char *name);
VC_API void setlinedirect(int line);
// root: the head of the global symbol table (&glbtab).
VC_API void writeleader(symbol *root);
VC_API void writetrailer(void);

#endif
