// Helpers shared by the compiler fuzz targets: a private working directory
// for the files of one input, file access, the compiler's console.
#ifndef VESK_FUZZ_FUZZUTIL_H
#define VESK_FUZZ_FUZZUTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzinput.h"

namespace fuzz {

// Makes a private directory (mkdtemp, mode 0700) the current directory for
// the rest of the process and arranges for its removal at exit. Aborts when
// that is impossible. Returns its path.
const std::string &workdir();

// Writes `text` to `name` in the working directory (replacing it).
void put_file(const std::string &name, const std::string &text);
// Removes `name` from the working directory when it is there.
void drop_file(const std::string &name);
// True when `name` exists in the working directory.
bool has_file(const std::string &name);
// Contents of `name`, at most `limit` bytes of it (empty when it is missing).
std::vector<uint8_t> get_file(const std::string &name, size_t limit = SIZE_MAX);

// Sends the compiler's console output nowhere (VESK_FUZZ_VERBOSE=1 in the
// environment prints it, for looking at one input).
void silence_compiler();

// Switches every warning on again: the switches outlive a compilation, and
// each input must behave the same whatever ran before it.
void reset_warnings();

} // namespace fuzz

#endif
