// Fuzz target: the line pipeline, directives, text substitution and the
// lexer alone, without the parser. One input is a main file and up to two
// include files ("a.inc", "b.inc"; see fuzzinput.h, without the option byte); the
// tokens are read to the end of the input or to a fatal error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler.h"
#include "fuzzutil.h"

namespace {

// Tokens read from one input at most (a defined bound on the work).
constexpr int TOKENS_MAX = 200000;

// Starts every subsystem that the line pipeline touches from its defaults.
void start(void) {
  initsettings();
  reset_diagnostics();
  symbols_reset();
  lists_reset();
  cp_reset();
  reset_source();
  insert_path("./");
  sc_status = 2; // diagnostics are shown (and formatted) as in the writing pass
  sc_allowtags = 1;
}

// Releases what the pipeline holds; the next input starts clean.
void finish(void) {
  cleanup_source();
  if (inpf_org != nullptr)
    vc_closesrc(inpf_org);
  inpf_org = inpf = nullptr;
  free(inpfname);
  inpfname = nullptr;
  delete_substtable();
  delete_pathtable();
  lists_reset();
  symbols_reset();
  cp_reset();
  frame_release_positions();
  sc_status = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024)
    return -1;
  fuzz::workdir();
  fuzz::silence_compiler();
  fuzz::reset_warnings();
  std::vector<std::string> files =
      fuzz::split_files(std::string((const char *)data, size), fuzz::FILE_COUNT);
  for (size_t i = 0; i < fuzz::FILE_COUNT; i++) {
    if (i < files.size())
      fuzz::put_file(fuzz::FILE_NAMES[i], files[i]);
    else
      fuzz::drop_file(fuzz::FILE_NAMES[i]);
  }

  start();
  inpfname = (char *)calloc(sPATHMAX + 1, 1);
  snprintf(inpfname, sPATHMAX + 1, "%s", "main.vsk");
  inpf_org = vc_opensrc(inpfname);
  if (inpf_org == nullptr) {
    finish();
    return 0;
  }
  try {
    lexinit();
    inpf = inpf_org;
    freading = 1;
    fline = 0;
    pline[0] = '\0';
    lptr = pline;
    cell value;
    char *text;
    for (int i = 0; i < TOKENS_MAX; i++) {
      errorset(0);
      if (lex(&value, &text) == 0)
        break;
    }
  } catch (const vc_abort &) {
    // a fatal error: the pipeline must still clean up below
  }
  finish();
  return 0;
}
