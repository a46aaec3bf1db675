// How a compiler fuzz input is read: byte 0 selects an option set, the rest
// is the main source "main.vsk", optionally followed by the include files
// "a.inc" and "b.inc", each introduced by the line "//--file--". Shared by
// the fuzz targets and by the test that replays the kept inputs, so that
// both compile an input the same way.
#ifndef VESK_FUZZ_FUZZINPUT_H
#define VESK_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Marks the start of the next file inside one input.
inline constexpr const char FILE_SEPARATOR[] = "\n//--file--\n";

// Names of the files of one input, in input order.
inline constexpr const char *FILE_NAMES[] = {"main.vsk", "a.inc", "b.inc"};
inline constexpr size_t FILE_COUNT = sizeof FILE_NAMES / sizeof FILE_NAMES[0];

// Everything a compilation of main.vsk may write.
inline constexpr const char *OUTPUT_NAMES[] = {"main.ixo", "main.asm", "main.lst", "main.xml",
                                               "err.txt"};

// One option set.
struct OptionSet {
  std::vector<std::string> args; // options before the source name
  bool object;                   // a successful compilation writes main.ixo
};

// The option sets, selected by byte 0 modulo their number. The output-only
// modes ("-a", "-l") leave no object file.
inline const std::vector<OptionSet> &option_sets() {
  static const std::vector<OptionSet> sets = {
      {{}, true},
      {{"-a"}, false},
      {{"-l"}, false},
      {{"-d0"}, true},
      {{"-d2", "-C+"}, true},
      {{"-r"}, true},
      {{"-;+", "-(+"}, true},
      {{"-S100", "-X4000"}, true},
      {{"-d1", "-A16"}, true},
      {{"-pa.inc"}, true},
      {{"-i.", "-v2"}, true},
      {{"-c1252"}, true},
      {{"-eerr.txt"}, true},
      {{"DEBUGX=1", "-s1"}, true},
      {{"-\\", "-C+"}, true},
      {{"-t4", "-w213-", "-w204-"}, true},
  };
  return sets;
}

// Splits `text` at FILE_SEPARATOR into at most `maxparts` parts; the last
// part keeps any further separators.
inline std::vector<std::string> split_files(const std::string &text, size_t maxparts) {
  std::vector<std::string> parts;
  const std::string sep = FILE_SEPARATOR;
  size_t start = 0;
  while (parts.size() + 1 < maxparts) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos)
      break;
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

} // namespace fuzz

#endif
