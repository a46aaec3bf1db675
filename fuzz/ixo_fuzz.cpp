// Fuzz target: the interpreter's loader and executor on arbitrary object
// files and plugin containers.
//
// Input: byte 0 chooses how the rest is read: bit 0 set, as a plugin
// container (bit 1 picks the 64-bit section, else the 32-bit one); clear,
// as a bare object file. Bit 2 keeps the file's own stack size when it is
// small; otherwise the machine gets a small fixed stack. A loaded image is
// run from "main" and from its first public functions, each for a bounded
// number of steps, with a resume after every sleep.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ixo.h"

namespace {

// Instructions one run may execute.
constexpr uint64_t STEPS = 50000;
// Public functions called per image at most.
constexpr size_t PUBLICS_MAX = 4;
// Resumes after sleep per run at most.
constexpr int RESUMES_MAX = 4;

template <typename C> void run(const ixo::Image &image, bool ownstack) {
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  ixo::Options options;
  options.step_limit = STEPS;
  options.stack_cells = (ownstack && image.stp <= (1u << 20)) ? -1 : 1024;
  ixo::Machine<C> machine(image, natives, options);
  if (!machine.ok())
    return;
  machine.set_output([](std::string_view) {});
  auto finish = [&](ixo::RunResult r) {
    for (int i = 0; i < RESUMES_MAX && r.status == ixo::Status::Halt && r.code == ixo::HALT_SLEEP;
         i++)
      r = machine.resume();
    (void)r.describe();
  };
  if (image.entry >= 0)
    finish(machine.run_main());
  for (size_t i = 0; i < image.publics.size() && i < PUBLICS_MAX; i++) {
    machine.reset();
    finish(machine.call_public(image.publics[i].name, {1, 2, 3}));
  }
  if (!image.publics.empty())
    (void)image.where(image.publics[0].address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return -1;
  uint8_t mode = data[0];
  ixo::Image image;
  std::string error;
  bool loaded = (mode & 1) != 0
                    ? ixo::load_container(data + 1, size - 1, (mode & 2) ? 8 : 4, image, error)
                    : ixo::load_object(data + 1, size - 1, image, error);
  if (!loaded)
    return 0;
  if (image.cellsize == 4)
    run<int32_t>(image, (mode & 4) != 0);
  else if (image.cellsize == 8)
    run<int64_t>(image, (mode & 4) != 0);
  else
    __builtin_trap(); // the loader accepted a cell size it does not know
  return 0;
}
