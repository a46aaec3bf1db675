// Helpers shared by the units of the source-reading subsystem only (not
// exported from the library).
#ifndef VESK_SOURCE_SRCPRIV_H
#define VESK_SOURCE_SRCPRIV_H

#include <stddef.h>

// Nonzero while the directive handler works on a directive line: the lexer
// then never fetches a new line (it returns 0 at the end of the line) and
// strings and character constants stop at the expression end mark.
extern int src_indirective;

// Start in pline of the last token lex produced (for undoing a token read
// ahead on a directive line).
extern const char *src_tokstart;

// Closes every include file still open and empties the include stack,
// freeing the names of the files; inpf and inpfname are restored to the
// main file's values.
void src_closeincludes(void);

// Changes the current file's name (#file).
void src_renamefile(const char *name);

// Forgets a directive line held back for a pending expression.
void src_resetdirectives(void);

// Set by scan_utf8: the file it checked may hold zero bytes (it found one,
// or could not check the file in blocks), so that its lines are read in
// the way that finds them.
extern bool src_zerobytes;

// Starts a pass of the line pipeline (the main file is checked again).
void src_newpass(void);


#endif
