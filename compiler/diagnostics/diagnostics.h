// Diagnostics: numbered errors (1-87), fatal errors (100-111) and warnings
// (200-233; 233 is the debug-block truncation warning), their filtering,
// formatting and counting, and the expansion of packed texts.
#ifndef VESK_DIAGNOSTICS_DIAGNOSTICS_H
#define VESK_DIAGNOSTICS_DIAGNOSTICS_H

#include <string>

#include "common.h"

// Ranges of the three diagnostic classes.
#define FIRST_ERROR 1
#define LAST_ERROR 87
#define FIRST_FATAL 100
#define LAST_FATAL 111
#define FIRST_WARNING 200
#define LAST_WARNING 233

// Thrown by diag to end a compilation early (fatal error, too many errors,
// stop asked by the host) and by showusage; caught only by vc_compile and
// the exported host entry points. code: 2 error abort, 3 stop/usage.
struct vc_abort {
  int code;
};

// Number of errors (fatal ones included) reported in this compilation.
VC_VAR extern int errnum;
// Number of warnings reported in this compilation.
VC_VAR extern int warnnum;

// Reports diagnostic `number` with the arguments its message takes.
// Returns 0; throws vc_abort for a fatal error, the 26th error, three
// errors on one line, or when the host asks to stop.
VC_API int diag(int number, ...);
// The codes of errorset.
enum errorset_code {
  ERRSET_RESET = 0,       // clear the statement flag (a statement starts)
  ERRSET_FORCE = 1,       // set it: only fatal errors are shown
  ERRSET_MARKEXPR = 2,    // an expression starts at the current line
  ERRSET_RELEASEEXPR = 3, // release the expression mark
};
// Acts on the diagnostics' statement and expression state by one of the
// errorset codes (other codes do nothing). Returns 0.
VC_API int errorset(int code);
// Switches warning `number` off (0), on (1) or toggles it (2). Returns 1
// for a warning number, else 0.
VC_API int vc_enablewarning(int number, int enable);
// Byte-pair decoder: expands `source` into `dest` (maxlen bytes, always
// terminated) using the flat pair table (two bytes per code 128 + i).
// Returns the full expanded length plus 1.
VC_API int strexpand(char *dest, const unsigned char *source, int maxlen,
                     const unsigned char *pairtable);

// Message text of a diagnostic number, or null for a number outside the
// three ranges (for tests and hosts).
VC_API const char *diag_message(int number);
// What a diagnostic names instead of a file when no source is open: the
// options, the configuration or response files, the outputs.
#define DIAG_COMMANDLINE "<command line>"
// The text in front of a diagnostic's message: "file(line) : class NNN: ",
// "file(first -- last) : ..." for a range (firstline > 0 and not lastline),
// "file : ..." without a line (lastline <= 0), "<command line> : ..."
// without a file (null or empty).
std::string diag_prefix(int number, const char *filename, int firstline, int lastline);
// Resets the per-compilation diagnostic state (statement flag, expression
// mark, same-line count, counters); called by vc_compile.
VC_API void reset_diagnostics(void);

#endif
