// One check of a program: a compilation by the 32-bit compiler on the
// editor's text, run in a child process so that a compilation that hangs
// or fails in any way is abandoned without harm to the server.
#ifndef VESK_LSP_CHECK_H
#define VESK_LSP_CHECK_H

#include <map>
#include <string>
#include <vector>

namespace orlnls {

// One diagnostic as the compiler reported it.
struct CompilerMessage {
  std::string file;  // as the compiler named it
  int firstline = -1; // first line of a multi-line expression, else -1
  int line = 0;      // 1-based
  int number = 0;
  std::string text;
};

struct CheckSetup {
  std::string mainfile;               // absolute path of the main source
  std::string workdir;                // current directory of the compilation
  std::vector<std::string> includes;  // include directories ("-i")
  std::vector<std::string> options;   // further compiler options
  std::map<std::string, std::string> buffers; // unsaved texts by path
  std::string outdir;                 // private folder for the object file
  int timeout_ms = 5000;
};

struct CheckResult {
  std::vector<CompilerMessage> messages;
  int status = 0;          // what vc_compile returned
  bool abandoned = false;  // ran past the time bound
  int crashsignal = 0;     // the compilation died with this signal
  double milliseconds = 0; // wall time of the check
};

// Compiles setup.mainfile; never throws.
CheckResult run_check(const CheckSetup &setup);

// Whether an option is one the check must not pass on: it would write
// outputs beside the sources or send the messages elsewhere.
bool is_dropped_option(const std::string &option);

} // namespace orlnls

#endif
