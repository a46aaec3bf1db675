// Helpers of the end-to-end tests: a private scratch directory, running a
// program without a shell, reading files.
#ifndef VESK_TESTS_E2E_SUPPORT_H
#define VESK_TESTS_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// A directory of our own (mkdtemp: unguessable name, mode 0700), removed
// with everything in it at the end.
class ScratchDir {
public:
  ScratchDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/vesk-e2e-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
      path_ = buf.data();
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_; // empty when mkdtemp failed
};

// True when `text` holds the summary line that AddressSanitizer, its leak
// checker or UndefinedBehaviorSanitizer prints at the end of a report.
inline bool has_sanitizer_report(const std::string &text) {
  for (const char *summary : {"SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer",
                              "SUMMARY: UndefinedBehaviorSanitizer"})
    if (text.find(summary) != std::string::npos)
      return true;
  return false;
}

// Fails the running test when a program it ran printed a sanitizer report
// (a leak, say, which only changes the exit status, and which a test that
// expects a failing status would not notice otherwise).
inline void expect_no_sanitizer_report(const std::string &program, const std::string &output) {
  if (has_sanitizer_report(output))
    ADD_FAILURE() << program << " printed a sanitizer report:\n" << output;
}

inline std::string read_text(const std::string &path);

// Runs argv[0] with the arguments given (no shell), in directory `cwd`, with
// standard output and error going to the file `log`. Returns the exit
// status, or -1 when the program could not be run or was killed. A
// sanitizer report in what the program printed fails the running test.
inline int run_program(const std::vector<std::string> &argv, const std::string &cwd,
                       const std::string &log) {
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (fd < 0 || in < 0 || chdir(cwd.c_str()) != 0)
      _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    dup2(in, 0);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  pid_t ended = waitpid(pid, &status, 0);
  // The log was opened before the child changed directory.
  expect_no_sanitizer_report(argv.empty() ? std::string() : argv[0], read_text(log));
  if (ended != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

inline std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
  std::string s = read_text(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

} // namespace e2e

#endif
