// orlnrun: runs a compiled Vesk plugin (.orln container or .ixo object file)
// off the host: "main" or one public function with integer arguments.
//
// Exit status: 0 for a normal end (halt 0), 1 for any other halt (exit,
// failed assert, sleep, missing state implementation), 2 for a run-time
// error or the step limit, 3 when the file cannot be loaded or the command
// line is wrong.
#include "ixo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The usage text, also in the README.
const char USAGE[] =
    "usage: orlnrun [options] plugin [function [argument ...]]\n"
    "  plugin          an .orln container or an .ixo object file\n"
    "  function        a public function to call (default: main)\n"
    "  argument        integer arguments of the function (decimal, 0x hex)\n"
    "options:\n"
    "  --cell 32|64    run the section with 32-bit or 64-bit cells (default 32)\n"
    "  --steps N       stop the run after N instructions (default: no limit)\n"
    "  --stack N       stack and heap size in cells (default: as compiled)\n"
    "  -q, --quiet     report the end of the run only when it is not normal\n"
    "  -h, --help      show this text\n"
    "exit status: 0 normal end, 1 other halt, 2 run-time error, 3 load or usage error\n";

// Parses a whole integer argument, decimal or "0x" hexadecimal (a leading
// zero does not make it octal); false on junk or overflow.
bool parse_int(const char *s, long long &v) {
  const char *digits = s;
  if (*digits == '-' || *digits == '+')
    ++digits;
  int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
  if (*digits == '\0' || (base == 16 && digits[2] == '\0'))
    return false;
  errno = 0;
  char *end = nullptr;
  v = strtoll(s, &end, base);
  return errno == 0 && end != nullptr && *end == '\0';
}

int usage_error(const char *msg, const char *arg) {
  fprintf(stderr, "orlnrun: %s%s%s\n%s", msg, arg != nullptr ? " " : "", arg != nullptr ? arg : "",
          USAGE);
  return 3;
}

template <typename C>
int run(const ixo::Image &image, const ixo::Options &opt, const std::string &function,
        const std::vector<int64_t> &args, bool quiet) {
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  ixo::Machine<C> m(image, natives, opt);
  if (!m.ok()) {
    fprintf(stderr, "orlnrun: %s\n", m.error().c_str());
    return 3;
  }
  ixo::RunResult r;
  if (function.empty() || (function == "main" && image.find_public("main") < 0))
    r = m.run_main();
  else
    r = m.call_public(function, args);
  fflush(stdout);
  int status = r.normal() ? 0 : r.status == ixo::Status::Halt ? 1 : r.status == ixo::Status::NotFound ? 3 : 2;
  if (!quiet || status != 0)
    fprintf(stderr, "orlnrun: %s (%llu instructions)\n", r.describe().c_str(),
            (unsigned long long)r.steps);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  int cell = 32;
  ixo::Options opt;
  bool quiet = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    std::string a = argv[i];
    long long v;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "-h" || a == "--help") {
      fputs(USAGE, stdout);
      return 0;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a == "--cell" || a == "--steps" || a == "--stack") {
      if (i + 1 >= argc)
        return usage_error("missing value after", argv[i]);
      if (!parse_int(argv[++i], v) || v < 0)
        return usage_error("bad value", argv[i]);
      if (a == "--cell") {
        if (v != 32 && v != 64)
          return usage_error("--cell must be 32 or 64, not", argv[i]);
        cell = (int)v;
      } else if (a == "--steps") {
        opt.step_limit = (uint64_t)v;
      } else {
        opt.stack_cells = v;
      }
    } else {
      return usage_error("unknown option", argv[i]);
    }
  }
  if (i >= argc)
    return usage_error("no plugin file given", nullptr);
  std::string path = argv[i++];
  std::string function;
  if (i < argc)
    function = argv[i++];
  std::vector<int64_t> args;
  for (; i < argc; ++i) {
    long long v;
    if (!parse_int(argv[i], v))
      return usage_error("not an integer argument:", argv[i]);
    args.push_back(v);
  }
  if (function == "main" && !args.empty())
    return usage_error("main takes no arguments", nullptr);
  // a 32-bit cell holds a signed value or, written as a bit pattern, an
  // unsigned one; anything wider would be cut silently
  if (cell == 32)
    for (int64_t a : args)
      if (a < INT32_MIN || a > (int64_t)UINT32_MAX)
        return usage_error("argument does not fit a 32-bit cell:", std::to_string(a).c_str());

  ixo::Image image;
  std::string error;
  if (!ixo::load_file(path, cell / 8, image, error)) {
    fprintf(stderr, "orlnrun: %s: %s\n", path.c_str(), error.c_str());
    return 3;
  }
  return cell == 32 ? run<int32_t>(image, opt, function, args, quiet)
                    : run<int64_t>(image, opt, function, args, quiet);
}
