// Helpers of the tests that check what plugin authors get: the examples,
// the guide, the installed tree. Built on e2e_support.h.
#ifndef VESK_TESTS_E2E_AUTHOR_SUPPORT_H
#define VESK_TESTS_E2E_AUTHOR_SUPPORT_H

#include "e2e_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace author {

namespace fs = std::filesystem;

inline const std::string source_dir = VESK_SOURCE_DIR;
inline const std::string binary_dir = VESK_BINARY_DIR;

// The full path of a program found on PATH, or "" when there is none.
inline std::string find_program(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return "";
}

// The result of running a program: exit status and everything it printed.
struct Outcome {
  int status;
  std::string output;
};

// Runs a program (argv[0] a full path) in `cwd`; the output is collected
// through a log file inside `logdir`.
inline Outcome run(const std::vector<std::string> &argv, const std::string &cwd,
               const std::string &logdir) {
  static int serial = 0;
  std::string log = logdir + "/run" + std::to_string(++serial) + ".log";
  Outcome r;
  r.status = e2e::run_program(argv, cwd, log);
  r.output = e2e::read_text(log);
  std::error_code ec;
  fs::remove(log, ec);
  return r;
}

// The diagnostics of a compiler log: lines such as
// "file.vsk(3) : warning 203: ..." (or "file.vsk : ...", "<command line> :
// ..."), as (class, number) pairs.
struct Diagnostic {
  std::string kind; // "error", "fatal error" or "warning"
  int number;
  std::string line; // the whole line
};

inline std::vector<Diagnostic> diagnostics(const std::string &log) {
  static const std::regex pattern(R"( : (error|fatal error|warning) (\d{3}):)");
  std::vector<Diagnostic> found;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, pattern))
      found.push_back({m[1].str(), std::stoi(m[2].str()), line});
  }
  return found;
}

inline bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace author

#endif
