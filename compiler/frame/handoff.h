// The private hand-off between the build driver orlncc and a compiler
// library: one compilation over the driver's unchanged command line whose
// object image comes back in memory (no object file is written), together
// with the names the compilation settled on and every file it read.
//
// The driver runs the 32-bit-cell compilation as the main one (it prints
// every message and writes every file of its own: error file, report,
// stylesheet, assembler text or listing) and the 64-bit-cell one beside it
// as the companion, which writes no file at all and hands its messages and
// its report to the driver instead.
//
// Included by the compiler frame and by the driver; plain C types only.
#ifndef VESK_FRAME_HANDOFF_H
#define VESK_FRAME_HANDOFF_H

#include <stddef.h>

// The layout below; a library refuses (result 3) a hand-off of another.
#define VC_HANDOFF_VERSION 2
// Bytes of the object-name buffer (a path and its terminator).
#define VC_HANDOFF_NAMESIZE 4096

// One piece of the object image, in order; valid during the call only.
struct vc_imagepart {
  const unsigned char *bytes;
  size_t size;
};

struct vc_handoff {
  // ---- set by the caller ----
  int version;   // VC_HANDOFF_VERSION
  int companion; // non-zero: the silent companion compilation (see above)
  void *context; // handed to every callback
  // Each file the compilation reads (sources, include files, the prefix
  // file, response files, the configuration file, a code-page file), once,
  // as it opens it for the first time, by the name it opened it with.
  void (*input)(void *context, const char *filename);
  // The object image, once, at the end of a compilation without errors that
  // assembled one (neither "-a" nor "-l"); `size` is the sum of the parts.
  void (*image)(void *context, const struct vc_imagepart *parts, size_t count, size_t size);
  // Companion only: every text the compilation would have printed or
  // written to its error file, one diagnostic a call; `number` is the
  // diagnostic number, 0 for any other text.
  void (*message)(void *context, int number, const char *text);
  // Companion only: the report ("-r") as it would have been written, and
  // the name it would have been written under.
  void (*report)(void *context, const char *filename, const unsigned char *bytes, size_t size);
  // When not null and non-zero (read atomically), the compilation stops at
  // the next line it reads, with result 3 and no message.
  const int *cancel;
  // When not null: the extension (with its dot) of the file the driver
  // makes from the image under the object file's name ("sub/out.ixo" with
  // ".orln": "sub/out.orln"); the compilation refuses it like its own
  // outputs when it is one of the files it reads.
  const char *pluginext;
  // Non-zero: the main compilation prints its diagnostics and nothing else
  // (no "filename:" lines, sizes, counts or closing words); its usage, the
  // answer to a wrong command line, is still shown.
  int quiet;

  // ---- filled by the library ----
  int result;   // as vc_compile returns it
  int stopped;  // 1 with "-a", 2 with "-l": nothing was assembled
  char objectname[VC_HANDOFF_NAMESIZE]; // the object file's name, as settled
  char errorname[VC_HANDOFF_NAMESIZE];  // the error file ("-e"); empty: none
};

#ifdef __cplusplus
extern "C" {
#endif
// A compilation as vc_compile runs it, through the hand-off; returns the
// same result (also stored in handoff->result).
typedef int (*vc_compilehandoff_fn)(int argc, char **argv, struct vc_handoff *handoff);
#ifdef __cplusplus
}
#endif

#endif
