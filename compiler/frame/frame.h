// The compilation frame: entry points, the compilation run, options and
// configuration, predefined constants, and the host interface through which
// every console and file access of the compiler goes (with the memory file
// that holds the assembler text).
#ifndef VESK_FRAME_FRAME_H
#define VESK_FRAME_FRAME_H

#include <cstdarg>
#include <cstdio>

#include "common.h"
#include "frame/handoff.h"

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// One complete compilation over the library's state; argv[0] is the calling
// program's path, options and source names follow. Returns 0 (clean),
// 1 (warnings), 2 (errors) or 3 (stopped: usage shown, or host stop).
VC_API int vc_compile(int argc, char **argv);
#if CELL_BITS == 32
// Entry point of orlncomp32: vc_compile with the driver's command line.
VC_API int Compile32(int argc, char **argv);
#else
// Entry point of orlncomp64: vc_compile with the driver's command line.
VC_API int Compile64(int argc, char **argv);
#endif
// The private entry of the build driver: vc_compile over the same command
// line, with the object image handed back in memory (frame/handoff.h).
VC_API int vc_compilehandoff(int argc, char **argv, struct vc_handoff *handoff);

// ---------------------------------------------------------------------------
// Compilation state owned by the frame
// ---------------------------------------------------------------------------

// 0 idle, 1 first pass(es), 2 writing pass, 3 writing pass skipping an
// unused function or variable.
VC_VAR extern int sc_status;
// The assembler text / listing memory file of this compilation.
VC_VAR extern void *outf;
// Name of the assembler or listing file (base name of the outputs).
VC_VAR extern char outfname[sPATHMAX + 1];
// Name of the object file.
VC_VAR extern char binfname[sPATHMAX + 1];
// Name of the error file; empty when messages go to the console.
VC_VAR extern char errfname[sPATHMAX + 1];
// Set by the parser when the first pass must run again.
VC_VAR extern int parseagain;
// Number of first-pass runs completed so far in this compilation.
VC_VAR extern int passnum;
// Lines to skip at the start of the main file (option "-s").
VC_VAR extern int skipcount;
// 0 quiet, 1 normal, 2 verbose (option "-v").
VC_VAR extern int verboselevel;

// ---------------------------------------------------------------------------
// Settings (reset by initsettings at the start of every compilation)
// ---------------------------------------------------------------------------

// Bit set: 1 run-time checks, 2 symbolic information, 4 no optimization.
VC_VAR extern int sc_debug;
// Compact encoding of the object file.
VC_VAR extern int sc_compress;
// Every statement must end with ";".
VC_VAR extern int sc_needsemicolon;
// Alignment in bytes of the data segment and the stack.
VC_VAR extern int sc_dataalign;
// Stack and heap size in cells.
VC_VAR extern cell sc_stksize;
// Size limit of the whole program in bytes (0: no limit).
VC_VAR extern cell sc_ixolimit;
// Tab width in character positions.
VC_VAR extern int sc_tabsize;
// Escape character of strings and character constants.
VC_VAR extern char sc_ctrlchar;
// The escape character as the options left it (restored at every pass).
VC_VAR extern char sc_ctrlchar_org;
// Write the assembler text instead of an object file ("-a").
VC_VAR extern int sc_asmfile;
// Write a listing (preprocessed source) instead of compiling ("-l").
VC_VAR extern int sc_listing;
// Write the documentation report ("-r").
VC_VAR extern int sc_makereport;
// Strings are packed by default (pragma "pack").
VC_VAR extern int sc_packstr;
// A function may be called as a statement without parentheses ("-(").
VC_VAR extern int allowparenless;
// Align the next declared variable (pragma "align"); cleared every pass.
VC_VAR extern int sc_alignnext;
// Write the library table into the object file (pragma "library -").
VC_VAR extern int vc_addlibtable;
// Set while the lexer records token texts for the state statement's
// documentation (automatic documentation list).
VC_VAR extern int vc_docexpr;

// ---------------------------------------------------------------------------
// Compilation run, options and configuration
// ---------------------------------------------------------------------------

// All settings to their defaults, counters and heads cleared, resetpass.
VC_API void initsettings(void);
// The per-pass reset of the pass-scoped globals.
VC_API void resetpass(void);
// Releases everything a compilation holds in every subsystem (tables,
// buffers, open files, the joined temporary file). vc_compile calls it at
// its end, also after a fatal error; harmless to call twice.
VC_API void cleanup_compilation(void);
// The whole option reading of a compilation. Each name buffer holds
// sPATHMAX + 1 bytes, except codepage (13 bytes).
VC_API void readoptions(int argc, char **argv, char *oname, char *ename,
                        char *pname, char *rname, char *codepage);
// Interprets arguments 1 to argc - 1 of one vector.
VC_API void scanargs(int argc, char **argv, char *oname, char *ename,
                     char *pname, char *rname, char *codepage);
// Reads a response or configuration file and scans its words.
VC_API void readrespfile(const char *name, char *oname, char *ename,
                         char *pname, char *rname, char *codepage);
// Prints the usage text (unless an error file is set) and ends the
// compilation with code 3. Does not return.
VC_API __attribute__((noreturn)) void showusage(void);
// Sets the default include directory and the code-page directory.
VC_API void setpaths(void);
// Enters the predefined tags, constants and the default automaton.
VC_API void predefine(void);
// Returns the number of the tag name (creating it); with a null name, reads
// an optional tag label from the source (0 when none follows).
VC_API int vc_addtag(const char *name);
// Enters a global constant; returns 1 (0 when it failed fatally).
VC_API int vc_addconstant(const char *name, cell value, int tag);
// Sets (force) or supplies (no force) the extension of a file name held in
// a buffer of at least sPATHMAX + 1 bytes; extension includes its dot.
VC_API void set_extension(char *filename, const char *extension, int force);

// ---------------------------------------------------------------------------
// Host interface: console
// ---------------------------------------------------------------------------

// When set, receives every text vc_printf/vc_error would print (test hook;
// set by hosts that capture the compiler's output). Null: standard output.
VC_VAR extern void (*vc_outputhook)(const char *text);
// Formats to standard output (silent in orlncomp64); returns chars printed.
VC_API int vc_printf(const char *message, ...)
    __attribute__((format(printf, 1, 2)));
// Prints one diagnostic: prefix (file, lines, class word, number, in the
// forms of diag_prefix) when number != 0, then the message formatted with argptr. Non-zero asks the
// compiler to stop.
VC_API int vc_error(int number, const char *message, const char *filename,
                    int firstline, int lastline, va_list argptr);

// ---------------------------------------------------------------------------
// Host interface: source files (text streams)
// ---------------------------------------------------------------------------

// Opens a source file for reading (prints its name in orlncomp32).
VC_API void *vc_opensrc(const char *filename);
// Creates a text file for writing.
VC_API void *vc_createsrc(const char *filename);
// Closes a source file.
VC_API void vc_closesrc(void *handle);
// Reads one line (at most maxchars - 1 characters, newline kept).
VC_API char *vc_readsrc(void *handle, char *target, int maxchars);
// Reads up to size bytes of a vc_opensrc handle as they stand (no line
// ends looked for); the count read, 0 at the end of the file or on error.
VC_API size_t vc_readsrcblock(void *handle, char *target, size_t size);
// Writes a text; 1 on success.
VC_API int vc_writesrc(void *handle, const char *source);
// Saves the current position; valid until the compilation ends.
VC_API void *vc_getpossrc(void *handle);
// Moves back to a saved position.
VC_API void vc_resetsrc(void *handle, void *position);
// Non-zero once a read has hit the end of the file.
VC_API int vc_eofsrc(void *handle);

// ---------------------------------------------------------------------------
// Host interface extensions: sources in memory, diagnostics as records
// ---------------------------------------------------------------------------

// Makes vc_opensrc read `length` bytes of `text` (copied) instead of the
// file `filename` (a relative name is taken from the current directory;
// names of one file meet however they are spelled); a null text removes
// the buffer. 0 while a compilation runs or when memory ran out.
VC_API int vc_setsourcebuffer(const char *filename, const char *text, size_t length);
// Removes every source buffer (not while a compilation runs).
VC_API void vc_clearsourcebuffers(void);
// Receives one diagnostic: the file, the first line of a multi-line
// expression (-1 for a single line), the line, the number and the message
// without its line end. Non-zero asks the compiler to stop.
typedef int (*vc_diaghook)(void *user, const char *filename, int firstline,
                           int lastline, int number, const char *text);
// While a hook is set vc_error hands every diagnostic to it and prints
// nothing; null restores printing.
VC_API void vc_setdiaghook(vc_diaghook hook, void *user);

// ---------------------------------------------------------------------------
// Host interface: assembler text (memory file)
// ---------------------------------------------------------------------------

VC_API void *vc_openasm(const char *filename);
// Unless deletefile, writes the memory file to disk; then closes it.
VC_API void vc_closeasm(void *handle, int deletefile);
VC_API void vc_resetasm(void *handle);
VC_API int vc_writeasm(void *handle, const char *str);
VC_API char *vc_readasm(void *handle, char *target, int maxchars);
// Non-zero when the text of `handle` is kept compact: it is the assembler
// text of a compilation that writes an object file (vc_openasm without "-a"
// or "-l"), which only the assembler reads. Each line that the assembler
// can read whole (sASMLINEMAX characters) is stored in the compact form of
// asm_compactline; a longer line is stored as written.
VC_API int vc_asmcompact(void *handle);
// Reads up to `size` bytes of the text as they stand (no line ends looked
// for); the count read, 0 at the end of the text.
VC_API int vc_readasmbytes(void *handle, char *target, int size);

// ---------------------------------------------------------------------------
// Host interface: object file
// ---------------------------------------------------------------------------

VC_API void *vc_openbin(const char *filename);
// Closes it; with deletefile, deletes the file named by binfname.
VC_API void vc_closebin(void *handle, int deletefile);
VC_API void vc_resetbin(void *handle, long offset);
VC_API int vc_writebin(void *handle, const void *buffer, int size);
VC_API long vc_lengthbin(void *handle);

// ---------------------------------------------------------------------------
// Memory files: a growable in-memory byte file with a name
// ---------------------------------------------------------------------------

// Bytes in one memory-file block: large enough that the chain's own
// bookkeeping stays a small part of a long assembler text.
#define MF_BLOCKSIZE 8192

// One node of a memory file: the head holds the name and the position,
// every following node one block.
struct mfnode {
  mfnode *next;  // head: first block; block: next block
  char *data;    // head: the file name (owned); block: its MF_BLOCKSIZE-byte buffer
  int32_t size;  // head: current position; block: bytes used
  // Head only (unused in blocks): the last block, the file length, and a
  // cursor (a block and its number) so that reading and writing near the
  // previous position never walk the chain from the start.
  mfnode *last;
  mfnode *cursor;
  long cursorblock;
  long length;
};
typedef mfnode MEMFILE;

VC_API MEMFILE *mfcreate(const char *filename);
VC_API void mfclose(MEMFILE *mf);
VC_API int mfdump(MEMFILE *mf);
VC_API long mflength(const MEMFILE *mf);
VC_API long mfseek(MEMFILE *mf, long offset, int whence);
VC_API unsigned int mfwrite(MEMFILE *mf, const unsigned char *buffer, unsigned int size);
VC_API unsigned int mfread(MEMFILE *mf, unsigned char *buffer, unsigned int size);
VC_API char *mfgets(MEMFILE *mf, char *string, unsigned int size);
VC_API int mfputs(MEMFILE *mf, const char *string);

// ---------------------------------------------------------------------------
// Shared between the units of the frame only (not exported)
// ---------------------------------------------------------------------------

// Forgets the positions handed out by vc_getpossrc (end of a compilation).
void frame_release_positions(void);
// Remembers an input file (source, include, prefix, response,
// configuration or code-page file) so that no output of the compilation is
// ever created over it, and tells the driver's hand-off about it.
void frame_note_input(const char *filename);
// Fatal error 101 with the name when `filename` is one of the inputs read
// so far.
void frame_check_output(const char *filename);
// True when `filename` names one of the inputs read so far.
bool frame_is_input(const char *filename);
// The driver's hand-off of the running compilation; null for any other
// host (the object file is then written by name).
extern vc_handoff *frame_handoff;
// True while the running compilation is the driver's silent companion.
inline bool frame_companion(void) {
  return frame_handoff != nullptr && frame_handoff->companion != 0;
}
// True while showusage prints: the usage is shown even when quiet.
extern bool frame_showingusage;
// True while the running compilation is the driver's quiet main one and
// prints only its diagnostics.
inline bool frame_quiet(void) {
  return frame_handoff != nullptr && frame_handoff->quiet != 0 && !frame_showingusage;
}
// Sends a text of the companion compilation to the driver (number: the
// diagnostic number, 0 for other text).
void frame_companion_message(int number, const char *text);
// The error file ("-e") for one more diagnostic: the first call of a
// compilation checks that it is no input and starts it afresh, later calls
// append. Null when it cannot be opened.
FILE *frame_open_errfile(void);
// Ends the compilation (result 3, no message) when the driver asked it to
// stop; called for every line read.
void frame_poll_cancel(void);
// An object image kept in memory for the hand-off: a handle that the
// object-file functions (vc_writebin and the others) accept like a file.
void *frame_openimage(void);
// Hands the image to the driver's hand-off and releases it.
void frame_handimage(void *handle);
// Releases the image without handing it over.
void frame_dropimage(void *handle);
// Forgets the remembered inputs and the library path (start and end of a
// compilation).
void frame_reset_paths(void);
// True while vc_compile runs (exported entry points then let a fatal error
// reach vc_compile instead of catching it themselves).
extern int frame_compiling;
// The code-page directory could not be set (no library path was found).
extern int frame_nocodepagedir;
// The source buffer registered for `filename` opened as a stream, or null
// when there is none (vc_opensrc then opens the file).
FILE *frame_openbuffer(const char *filename);
// Hands a diagnostic to the hook of vc_setdiaghook; false when none is set
// (vc_error then prints it), else *result is the hook's answer.
bool frame_diagtohook(int number, const char *message, const char *filename,
                      int firstline, int lastline, va_list argptr, int *result);
// Flushes an object file opened by vc_openbin; false when any write to it
// failed, also one that only the flush of buffered bytes revealed (used by
// the assembler after its last write).
bool frame_binwritten(void *handle);
// Puts `count` zero data cells into the assembler text `handle` as one
// record (ASM_ZERORUN), when it is a compact text at the start of a line;
// false when it is not (the caller writes the "dump" lines instead). A
// text that cannot take the record is fatal error 103.
bool frame_writezeros(void *handle, int64_t count);

#endif
