// Helpers shared by the unit tests: in-process compilation of small sources
// in a private temporary directory, with everything the compiler printed
// captured, and small file helpers.
#ifndef VESK_TESTS_TESTUTIL_H
#define VESK_TESTS_TESTUTIL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A private directory (mkdtemp) removed with everything in it on
// destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Absolute path of a file inside the directory.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Brings every table and setting the assembler reads to a clean start, for
// assembling a text by hand outside a compilation: the writing pass with
// debug level 1, no compaction, cell-aligned data, the library table on,
// diagnostics to `hook`, messages naming `srcname`, the object file at
// `objpath`. Stack size, label count, code_idx and glb_declared are the
// caller's to set.
void assembler_fresh_start(void (*hook)(const char *), char *srcname, const std::string &objpath);

// What one compilation left behind.
struct CompileResult {
  int code = -1;                 // result of vc_compile (0, 1, 2, 3)
  std::string output;            // everything vc_printf / vc_error printed
  std::string asmtext;           // the .asm (with "-a") or .lst (with "-l")
  std::vector<uint8_t> object;   // the object file; empty when none was left
  bool objectexists = false;     // an object file was left on disk
  std::vector<int> diagnostics;  // numbers of the diagnostics printed, in order
};

// Compiles `source` (written as `name` into a fresh temporary directory,
// which is the current directory during the compilation) with the given
// options, through vc_compile in this process. The argument vector is
// argv[0] = the test program, the options, then the source name.
CompileResult compile_source(const std::string &source,
                             const std::vector<std::string> &options = {},
                             const std::string &name = "test.vsk");

// The same with several files written first (name -> text) and an explicit
// argument list (without argv[0]); runs in `dir`.
CompileResult compile_in(const TempDir &dir, const std::map<std::string, std::string> &files,
                         const std::vector<std::string> &args,
                         const std::string &objectname = "", const std::string &asmname = "");

// Runs vc_compile with argv[0] and `args` in the current directory and
// captures what it printed.
int run_compiler(const std::vector<std::string> &args, std::string *output = nullptr);

// Diagnostic numbers in compiler output ("file(12) : error 017: ...", also
// "file : ..." and "<command line> : ...").
std::vector<int> diagnostic_numbers(const std::string &output);

// Whole-file helpers.
std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);

// Changes the current directory for the lifetime of the object.
class ScopedChdir {
public:
  explicit ScopedChdir(const std::string &dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir &) = delete;
  ScopedChdir &operator=(const ScopedChdir &) = delete;

private:
  std::string previous_;
};

#endif
