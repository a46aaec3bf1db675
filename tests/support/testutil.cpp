/*
 * Runs the compiler inside the test process and gathers what it produced. compile_source creates a
 * temporary directory and passes it to compile_in, which writes the sources, enters the directory,
 * calls run_compiler and reads the output files back. Console text arrives through capture and
 * vc_outputhook; these and the working directory are process-wide, so compilations must not
 * overlap. assembler_fresh_start instead sets up the shared assembler state directly, without
 * calling vc_compile.
 */
#include "testutil.h"

#include "compiler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "compiler.h"

namespace {

// Text captured from the compiler's console functions.
std::string *capture = nullptr;

void capture_hook(const char *text) {
  if (capture != nullptr)
    capture->append(text);
}

// A nonzero result from remove makes nftw stop, so the first failed deletion ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// Base name of a file name with its extension replaced.
std::string output_name(const std::string &source, const char *extension) {
  std::string base = source.substr(source.rfind('/') == std::string::npos ? 0 : source.rfind('/') + 1);
  size_t dot = base.rfind('.');
  // A leading dot is not an extension: "src/a.b.p" gives "a.b" plus the extension, while ".p"
  // stays whole.
  if (dot != std::string::npos && dot != 0)
    base.erase(dot);
  return base + extension;
}

} // namespace

TempDir::TempDir() {
  // A relative TMPDIR is ignored, because path_ must stay valid after ScopedChdir changes
  // directory.
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/vesktest.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps links from being followed out of the tree.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

ScopedChdir::ScopedChdir(const std::string &dir) {
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr)
    previous_ = buf;
  if (chdir(dir.c_str()) != 0)
    throw std::runtime_error("chdir failed: " + dir);
}

ScopedChdir::~ScopedChdir() {
  // Reports failure without throwing, since this may run while an exception unwinds.
  if (!previous_.empty() && chdir(previous_.c_str()) != 0)
    perror("chdir");
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::string text = read_file(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<int> diagnostic_numbers(const std::string &output) {
  // Captures just the three digits: " : error 017:" yields 17, as stoi reads decimal despite the
  // leading zero.
  static const std::regex pattern(R"( : (?:fatal error|error|warning) (\d{3}):)");
  std::vector<int> numbers;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern);
       it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stoi((*it)[1].str()));
  return numbers;
}

int run_compiler(const std::vector<std::string> &args, std::string *output) {
  std::vector<std::string> words;
  words.push_back(VESK_BINARY_DIR "/vesk-unit-test");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers refer into words, which must not grow or go away until vc_compile returns.
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string local;
  capture = output != nullptr ? output : &local;
  vc_outputhook = capture_hook;
  int code = vc_compile((int)words.size(), argv.data());
  vc_outputhook = nullptr;
  capture = nullptr;
  return code;
}

CompileResult compile_in(const TempDir &dir, const std::map<std::string, std::string> &files,
                         const std::vector<std::string> &args, const std::string &objectname,
                         const std::string &asmname) {
  for (const auto &f : files)
    write_file(dir.file(f.first), f.second);
  CompileResult result;
  {
    // The scope restores the old directory even if run_compiler throws.
    ScopedChdir cd(dir.path());
    result.code = run_compiler(args, &result.output);
  }
  result.diagnostics = diagnostic_numbers(result.output);
  if (!objectname.empty() && file_exists(dir.file(objectname))) {
    result.objectexists = true;
    result.object = read_bytes(dir.file(objectname));
  }
  if (!asmname.empty() && file_exists(dir.file(asmname)))
    result.asmtext = read_file(dir.file(asmname));
  return result;
}

CompileResult compile_source(const std::string &source, const std::vector<std::string> &options,
                             const std::string &name) {
  // Deleted on return, so the result carries file contents, not paths.
  TempDir dir;
  std::vector<std::string> args = options;
  args.push_back(name);
  bool listing = false;
  for (const auto &o : options)
    listing = listing || o == "-l";
  return compile_in(dir, {{name, source}}, args, output_name(name, ".ixo"),
                    output_name(name, listing ? ".lst" : ".asm"));
}

void assembler_fresh_start(void (*hook)(const char *), char *srcname, const std::string &objpath) {
  cleanup_assembler();
  symbols_reset();
  lists_reset();
  reset_assembler();
  reset_diagnostics();
  // Stays installed after return, unlike the hook in run_compiler.
  vc_outputhook = hook;
  inpfname = srcname;
  errfname[0] = '\0';
  snprintf(binfname, sizeof binfname, "%s", objpath.c_str());
  sc_status = 2;
  sc_debug = 1;
  sc_compress = 0;
  sc_dataalign = CELLSIZE;
  vc_addlibtable = 1;
}
