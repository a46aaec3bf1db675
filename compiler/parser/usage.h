// Usage analysis over the symbol tables (referrer reduction, unused-symbol
// check, stack estimate) and the XML documentation report.
#ifndef VESK_PARSER_USAGE_H
#define VESK_PARSER_USAGE_H

#include "common.h"

// ---------------------------------------------------------------------------
// Usage analysis and stack estimate
// ---------------------------------------------------------------------------

// Clears USE_READ/USE_WRITTEN of functions and global variables that are
// reachable only from unused code (run after every first pass).
VC_API void reducereferrers(symbol *root);
// Reports unused symbols of `root` down to the first whose nesting is below
// `level` (warnings 203/204, error 19), registers used ones for the debug
// information; returns 1 when a public function or "main" was met.
VC_API int checkunused(symbol *root, int level, int testlabs, int testconst);
// Largest stack use in cells over all caller chains, plus the largest
// argument count of a public function, plus 2; negative on recursion.
VC_API long stackestimate(symbol *root);

// ---------------------------------------------------------------------------
// Documentation report
// ---------------------------------------------------------------------------

// The general documentation of the program (owned; null when none).
VC_VAR extern char *sc_documentation;

// Attaches the pending documentation strings (up to the first separator) to
// `sym`, or to the general documentation when `sym` is null.
VC_API void sc_attachdocumentation(symbol *sym);
// Writes the XML report over the global table `root` to `file` (a handle
// written with vc_writesrc), naming `sourcename`.
VC_API void writereport(symbol *root, void *file, const char *sourcename);
// Copies `text` into dest (size bytes, always terminated), replacing "&",
// "<" and ">" by entities; returns dest.
VC_API char *xmlescape(char *dest, const char *text, size_t size);
// Finds the element <tag attribute="value"> ... </tag> in `text`; 1 when
// found, with the element's start/length and its content's start/length.
VC_API int findxmltag(const char *text, const char *tag, const char *attribute,
                      const char *value, const char **start, int *length,
                      const char **content, int *contentlength);
// Frees the general documentation text.
VC_API void delete_documentation(void);

#endif
