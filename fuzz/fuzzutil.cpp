/*
 * Gives a fuzz target its own directory, plain file access in it, and control of the compiler's
 * global output hook and warning switches. The file helpers pass names on unchanged, so relative
 * names resolve against the current directory and workdir() has to run first. Its path is kept for
 * the whole process, so later calls return it at once.
 */
#include "fuzzutil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "compiler.h"

namespace fuzz {

namespace {

// Path of the private directory, empty until workdir() made it.
std::string privatedir;

// Steps out of the directory before deleting it. Errors go to ec because an exception leaving an
// exit handler would terminate the process.
void remove_workdir() {
  if (!privatedir.empty()) {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(privatedir, ec);
  }
}

void print_hook(const char *text) { fputs(text, stderr); }
void quiet_hook(const char *) {}

} // namespace

const std::string &workdir() {
  if (privatedir.empty()) {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty())
      base = "/tmp";
    std::string tmpl = base + "/vesk-fuzz-XXXXXX";
    // mkdtemp() writes the generated name over the X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr || chdir(buf.data()) != 0) {
      perror("fuzz working directory");
      abort();
    }
    privatedir = buf.data();
    atexit(remove_workdir);
  }
  return privatedir;
}

void put_file(const std::string &name, const std::string &text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(text.data(), (std::streamsize)text.size());
}

void drop_file(const std::string &name) { unlink(name.c_str()); }

bool has_file(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

std::vector<uint8_t> get_file(const std::string &name, size_t limit) {
  // Read in one block: an object file of a huge array holds hundreds of
  // megabytes of zero cells.
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes;
  if (!in)
    return bytes;
  // Opening at the end makes this position the file's size.
  std::streamoff size = in.tellg();
  if (size <= 0)
    return bytes;
  if ((uint64_t)size > limit)
    size = (std::streamoff)limit;
  bytes.resize((size_t)size);
  in.seekg(0);
  in.read((char *)bytes.data(), size);
  // Keeps only the bytes really read, should the read come up short.
  bytes.resize((size_t)in.gcount());
  return bytes;
}

void silence_compiler() {
  const char *v = getenv("VESK_FUZZ_VERBOSE");
  vc_outputhook = (v != nullptr && v[0] == '1') ? print_hook : quiet_hook;
}

void reset_warnings() {
  for (int n = FIRST_WARNING; n <= LAST_WARNING; n++)
    vc_enablewarning(n, 1);
}

} // namespace fuzz
