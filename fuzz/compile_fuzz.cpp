// Fuzz target: one whole compilation in this process (vc_compile of the
// static compiler core, one cell size per executable) of an input made of
// up to three files and an option set.
//
// The input is read as fuzzinput.h describes. A compilation that succeeds
// must leave an object file that the interpreter's loader accepts, which is
// then run for a bounded number of steps; a compilation that fails must
// leave no object file.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assembler/ixofile.h"
#include "compiler.h"
#include "fuzzutil.h"
#include "ixo.h"

namespace {

void fail(const char *what, int code) {
  fprintf(stderr, "fuzz_compile: %s (result %d)\n", what, code);
  abort();
}

// Loads the object file a successful compilation left and runs "main" for
// a few thousand steps: the loader must accept what the compiler wrote.
void check_object(const std::vector<uint8_t> &bytes, int code) {
  ixo::Image image;
  std::string error;
  if (!ixo::load_object(bytes.data(), bytes.size(), image, error)) {
    fprintf(stderr, "loader: %s\n", error.c_str());
    fail("the object file of a successful compilation does not load", code);
  }
  if (image.cellsize != CELLSIZE)
    fail("object file of the wrong cell size", code);
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  ixo::Options options;
  options.step_limit = 20000;
  using C = std::conditional_t<CELLSIZE == 8, int64_t, int32_t>;
  ixo::Machine<C> machine(image, natives, options);
  if (!machine.ok())
    return; // a native the standard table lacks: nothing to run
  machine.set_output([](std::string_view) {});
  if (image.entry >= 0)
    (void)machine.run_main();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 64 * 1024)
    return -1;
  fuzz::workdir();
  fuzz::silence_compiler();
  fuzz::reset_warnings();
  const fuzz::OptionSet &set = fuzz::option_sets()[data[0] % fuzz::option_sets().size()];
  std::vector<std::string> files =
      fuzz::split_files(std::string((const char *)data + 1, size - 1), fuzz::FILE_COUNT);
  for (size_t i = 0; i < fuzz::FILE_COUNT; i++) {
    if (i < files.size())
      fuzz::put_file(fuzz::FILE_NAMES[i], files[i]);
    else
      fuzz::drop_file(fuzz::FILE_NAMES[i]);
  }
  for (const char *o : fuzz::OUTPUT_NAMES)
    fuzz::drop_file(o);

  std::vector<std::string> words = {"fuzz_compile"};
  words.insert(words.end(), set.args.begin(), set.args.end());
  words.push_back("main.vsk");
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  int code = vc_compile((int)words.size(), argv.data());
  if (code < 0 || code > 3)
    fail("result out of range", code);
  bool object = fuzz::has_file("main.ixo");
  if (code >= 2 && object)
    fail("a failed compilation left an object file", code);
  if (code <= 1 && set.object) {
    if (!object)
      fail("a successful compilation left no object file", code);
    // A program may need more memory than the interpreter gives one (a huge
    // array is valid Vesk): its loader refuses that by design, and the file
    // (hundreds of megabytes of zero cells) is not worth reading.
    std::vector<uint8_t> header = fuzz::get_file("main.ixo", IXO_HEADER_SIZE);
    auto field = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4 && at + i < header.size(); i++)
        v |= (uint32_t)header[at + i] << (8 * i);
      return v;
    };
    uint32_t dat = field(IXO_H_DAT), stp = field(IXO_H_STP);
    if (stp > dat && stp - dat > ixo::MAX_MEMORY)
      return 0;
    check_object(fuzz::get_file("main.ixo"), code);
  }
  return 0;
}
