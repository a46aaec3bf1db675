// Source reading: the line pipeline (files, logical lines, comments,
// listing), directives and conditional compilation, text substitution and
// the lexer with its literal queue.
//
// The symbol table, the shared lists and the code pages live beside this in
// symbols.h.
#ifndef VESK_SOURCE_SOURCE_H
#define VESK_SOURCE_SOURCE_H

#include <stdint.h>

#include "common.h"

// Bytes of the line buffer: a full line, the end mark a directive expression
// appends after it, and the terminator.
#define sLINEBUF (sLINEMAX + 2)
// Byte that ends the expression of a directive line for the evaluator.
#define EXPR_ENDMARK 0x7f
// Byte that a joined line (backslash at its end) leaves at the join.
#define LINE_JOINMARK 7
// Deepest nesting of include files; one more is fatal error 102.
#define sINCLUDE_MAX 64
// Deepest nesting of #if levels; one more is fatal error 102.
#define sCOND_MAX 32

// ---- character classes ---------------------------------------------------

// Classes of a source byte in src_charclass. The classes are those of the
// "C" locale whatever the process locale is: bytes 0x80 and above are in
// none of them.
enum {
  CC_ALPHA = 1,  // "A".."Z", "a".."z"
  CC_DIGIT = 2,  // "0".."9"
  CC_UNDER = 4,  // "_"
  CC_AT = 8,     // "@"
  CC_BLANK = 16, // codes 1 to 32
  CC_QUOTE = 32, // '"', "'" and "!" (the characters that may open a literal
                 // besides the control character)
  CC_HEX = 64,   // "0".."9", "A".."F", "a".."f"
};

// The table of byte classes behind src_charclass.
struct src_classtable {
  unsigned char cls[256];
  constexpr src_classtable() : cls() {
    for (int c = 0; c < 256; c++) {
      unsigned char k = 0;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        k |= CC_ALPHA;
      if (c >= '0' && c <= '9')
        k |= CC_DIGIT | CC_HEX;
      if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        k |= CC_HEX;
      if (c == '_')
        k |= CC_UNDER;
      if (c == '@')
        k |= CC_AT;
      if (c >= 1 && c <= ' ')
        k |= CC_BLANK;
      if (c == '"' || c == '\'' || c == '!')
        k |= CC_QUOTE;
      cls[c] = k;
    }
  }
};
// Class bits (CC_ values) of every byte, fixed at compile time.
inline constexpr src_classtable src_charclass{};

// Nonzero when byte c is in one of the classes of mask.
static inline int src_isclass(char c, int mask) {
  return src_charclass.cls[(unsigned char)c] & mask;
}

// ---- lexer (lexer.cpp) -------------------------------------------------

// Flags of charvalue.
enum {
  CHAR_RAW = 1,  // escape sequences are not recognised
  CHAR_UTF8 = 2, // decode UTF-8 when the current file is UTF-8
};

// Spelling of the token codes TK_FIRST..TK_LAST (entry = code - 256).
VC_VAR extern const char *sc_tokens[TK_LAST - TK_FIRST + 1];

// The current (preprocessed) source line.
VC_VAR extern char pline[sLINEBUF];
// Scanning position inside pline (or at exprstop).
VC_VAR extern char *lptr;
// Empty text; lptr pointing here makes the next lex return TK_EXPREND.
VC_VAR extern char exprstop[1];
// Code of the last token returned by lex.
VC_VAR extern int tokcode;
// Value of the last token (integer, rational, character, string index).
VC_VAR extern cell tokval;
// Text of the last token: an identifier or label name, else empty.
VC_VAR extern char tokstr[sLINEMAX + 1];
// Nonzero while the last token is pushed back.
VC_VAR extern int pushedback;
// Nonzero when the last token is the first one of a newly read line.
VC_VAR extern int atnewline;
// Display column of the first token of the current line.
VC_VAR extern int stmtindent;
// Set on every directive line; the statement parser skips its indent check.
VC_VAR extern int indent_nowarn;

// Literal queue: cells of strings and initial values.
VC_VAR extern cell *litq;
// Cells in use in litq.
VC_VAR extern int litidx;
// Capacity of litq in cells.
VC_VAR extern int litmax;

// Characters of code 1 to 32 (blanks, tabs, newlines, join marks).
inline bool src_isblank(char c) {
  return (unsigned char)c <= ' ' && c != '\0';
}
// The first character at or after p that is not a blank (code 1 to 32).
inline const char *src_skipblanks(const char *p) {
  while (src_isblank(*p))
    p++;
  return p;
}
inline char *src_skipblanks(char *p) {
  return const_cast<char *>(src_skipblanks(static_cast<const char *>(p)));
}
// Copies at most size - 1 bytes of src (stopping at its terminator; a null
// src copies as empty) into dst and terminates it; size must be at least 1.
void src_strcopy(char *dst, const char *src, size_t size);
// Readable text of a token for a message, in buf: the name of an identifier
// or label (str), the spelling of a token code, the character itself,
// "-end of file-" for 0, "-unknown-" for anything else. Returns buf.
const char *src_tokentext(int tok, const char *str, char *buf, size_t size);

// Resets the lexer and the nesting state of the line pipeline for a pass.
VC_API void lexinit(void);
// Reads the next token; stores its value and a pointer to its text (tokstr).
VC_API int lex(cell *lexvalue, char **lexsym);
// Pushes the last token back (one token of push-back).
VC_API void lexpush(void);
// Drops a pushed-back token; nonzero clreol also skips the rest of the line.
VC_API void lexclr(int clreol);
// Reads a token: 1 when it is `token`, 2 for an implied statement end, else 0
// (the token is then pushed back).
VC_API int matchtoken(int token);
// As matchtoken, raising error 1 when the token is missing.
VC_API int needtoken(int token);
// Code, value and text of the last token, without reading.
VC_API int tokeninfo(cell *val, char **str);
// Code of the next token, left pushed back: a pushed-back token is returned
// as it is, else one token is read and pushed back. A following
// matchtoken(code) or lex then takes it without scanning the text again.
VC_API int peektoken(void);
// Appends a cell to the literal queue.
VC_API void litadd(cell value);
// Inserts a cell into the literal queue at index pos.
VC_API void litinsert(cell value, int pos);
// Letter, digit, "_" or "@".
VC_API int alphanum(char c);
// Hexadecimal digit.
VC_API int ishex(char c);
// Lower-case hexadecimal text of val in a static buffer.
VC_API const char *itoh(ucell val);
// Reads one possibly escaped character at *cursor and advances the cursor.
VC_API cell charvalue(const char **cursor, int flags);

// ---- value stack (lines.cpp) --------------------------------------------

// Pushes a pointer-sized item on the value stack used by the parsers.
VC_API void pushstk(intptr_t val);
// Pops the last item, or -1 when the stack is empty.
VC_API intptr_t popstk(void);
// Frees the value stack.
VC_API void clearstk(void);

// ---- line pipeline (lines.cpp) -------------------------------------------

// The file being read; null once it has ended.
VC_VAR extern void *inpf;
// The main source file, opened by the compilation run; never closed here.
VC_VAR extern void *inpf_org;
// Name of the file being read (diagnostics, debug records).
VC_VAR extern char *inpfname;
// Line number in the current file of the line last read.
VC_VAR extern int fline;
// Number of files opened so far in this pass.
VC_VAR extern short fnumber;
// Number of the current file (the fnumber it got when opened).
VC_VAR extern short fcurrent;
// Current library entry for native declarations.
VC_VAR extern constvalue *curlibrary;
// The current file is valid UTF-8.
VC_VAR extern short sc_is_utf8;
// 1 while input remains; cleared at the end of the input.
VC_VAR extern int freading;
// 0 outside comments, 1 in a block comment, 2 in a documentation comment.
VC_VAR extern short commentstate;
// Line number the listing is at; -1 forces a line mark.
VC_VAR extern int listpos;
// The previous line held a "///" documentation line.
VC_VAR extern int prevlinedoc;

// Opens name (trying the default extensions) and makes it the current
// file; name needs room for 5 more characters. 1 on success, else 0.
VC_API int plungequalifiedfile(char *name);
// Searches name in the current file's directory and/or the include
// directories and makes it the current file. 1 on success, else 0.
VC_API int plungefile(char *name, int try_currentpath, int try_includepaths);
// Prepares the next line in pline for the lexer.
VC_API void preprocess(void);

// ---- directives (preproc.cpp) --------------------------------------------

// Result codes of directive.
enum {
  DIR_NONE = 0,    // ordinary line
  DIR_TERM = 1,    // directive line held back to end a pending expression
  DIR_EMPTY = 2,   // empty or blank line
  DIR_FALSE = 3,   // skipped line or directive without effect
  DIR_INCLUDE = 4, // #include, #tryinclude
  DIR_DEFINE = 5,  // #define
  DIR_IF = 6,      // #if, #else, #elseif, #endif
  DIR_OTHER = 7,   // any other directive
};

// Bits of a condstack entry.
enum {
  COND_SKIP = 1,  // the level's current branch is skipped
  COND_TAKEN = 2, // a branch of the level has been compiled
  COND_ELSE = 4,  // the level's #else has been seen
};

// Number of open #if levels.
VC_VAR extern short condlevel;
// The level whose entry decides skipping; 0 when none.
VC_VAR extern short condskip;
// One entry per #if level (level n at index n - 1).
VC_VAR extern unsigned char condstack[sCOND_MAX];

// Handles the line in pline at lptr when it is a directive; DIR_ code.
VC_API int directive(void);
// Evaluates the constant expression at lptr on a directive line.
VC_API void directiveexpr(cell *val);
// Raises error 38 unless only blanks remain after lptr.
VC_API void requireblank(void);
// Reads a double-quoted text into buffer (size bytes).
VC_API void readquoted(char *buffer, int size);
// Carries out #include (silent = 0) or #tryinclude (silent = 1).
VC_API void includefile(int silent);

// ---- source reading in blocks (frame/hostio.cpp) -------------------------

// ---- text substitution (subst.cpp) ---------------------------------------

// Applies all #define definitions to line in place (at most limit chars).
VC_API void substline(char *line, int limit);

// ---- life cycle ----------------------------------------------------------

// Starts a compilation clean: empty stacks, literal queue allocated and
// empty, no open include files.
VC_API void reset_source(void);
// Releases everything this subsystem holds (include files still open, their
// names, the stacks, the literal queue); also after a fatal error. Leaves
// inpfname at the value the compilation run gave it.
VC_API void cleanup_source(void);

#endif
