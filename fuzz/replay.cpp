// Replays kept fuzz inputs through a fuzz target without the fuzzing
// engine: the target's own source is linked with this main instead of
// libFuzzer, with any compiler, so that the normal and the sanitizer test
// suites run every kept input through exactly the checks the target makes.
//
//   fuzzreplay_<target> file-or-directory...
//
// Each input is read whole and passed once to LLVMFuzzerTestOneInput; a
// directory stands for every regular file in it, in name order. A failed
// check in the target aborts the process. Under AddressSanitizer the leak
// checker runs after every input, so that a leak is reported with the
// input that caused it; the replay stops there with exit status 1 (a leak
// found once would be found again after every later input). An input
// that runs longer than INPUT_SECONDS ends the replay with status 3. An
// argument that names nothing, or a directory without inputs, is an error
// (status 2): a misspelt path must not pass as "nothing failed".

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "sanitizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

// Seconds one input may take: far above what any input needs, even in the
// sanitizer build, so that only a hang or a runaway cost trips it.
constexpr unsigned INPUT_SECONDS = 60;

// The input being run, for the message of the alarm.
std::string current;

void on_alarm(int) {
  static const char head[] = "input takes longer than the limit: ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, current.data(), current.size());
  (void)!write(2, "\n", 1);
  _exit(3);
}

} // namespace

int main(int argc, char **argv) {
  // Absolute paths first: the compiler targets change the current
  // directory on their first input.
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    std::error_code ec;
    fs::path p = fs::absolute(argv[i], ec).lexically_normal();
    if (!ec && fs::is_directory(p, ec)) {
      std::vector<fs::path> files;
      for (const auto &e : fs::directory_iterator(p, ec))
        if (e.is_regular_file())
          files.push_back(e.path());
      if (files.empty()) {
        fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
        return 2;
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (!ec && fs::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      fprintf(stderr, "%s: no such input: %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "usage: %s file-or-directory...\n", argv[0]);
    return 2;
  }

  for (const fs::path &p : inputs) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      fprintf(stderr, "%s: cannot read %s\n", argv[0], p.c_str());
      return 2;
    }
    fprintf(stderr, "input %s (%zu bytes)\n", p.c_str(), data.size());
    // A copy of exactly the input's size, so that a read past its end is
    // caught as it would be under the fuzzing engine.
    uint8_t *copy = new uint8_t[data.size() + (data.empty() ? 1 : 0)];
    std::copy(data.begin(), data.end(), copy);
    current = p.string();
    signal(SIGALRM, on_alarm);
    alarm(INPUT_SECONDS);
    (void)LLVMFuzzerTestOneInput(copy, data.size());
    alarm(0);
    delete[] copy;
#ifdef VESK_ASAN
    if (__lsan_do_recoverable_leak_check() != 0) {
      fprintf(stderr, "input %s leaked memory (report above)\n", p.c_str());
      return 1;
    }
#endif
  }
  fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
