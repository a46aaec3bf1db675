// orlncc: compiles one Vesk plugin source with both compiler builds (32-bit
// and 64-bit cells) and packs the two object files into one ".orln" plugin
// container. Exit status 0 on success (or when help was shown), 1 on any
// failure.
#include "driver.h"

#include <cstring>
#include <dlfcn.h>
#include <new>
#include <system_error>
#include <thread>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compresses one image on a thread of its own, so that the first image is
// packed while the second compilation runs; the result is the same as
// calling packobject in place. Joined at the latest when it goes out of
// scope, on every path out of the driver.
class Packer {
public:
  explicit Packer(ObjectImage &image) : image_(image) {
    try {
      thread_ = std::thread([this] { result_ = pack(image_); });
    } catch (const std::system_error &) {
      result_ = pack(image_); // no thread to be had: pack it here
    }
  }
  ~Packer() { wait(); }
  Packer(const Packer &) = delete;
  Packer &operator=(const Packer &) = delete;

  // Waits for the packing to end; returns packobject's result.
  int wait() {
    if (thread_.joinable())
      thread_.join();
    return result_;
  }

private:
  static int pack(ObjectImage &image) {
    try {
      return packobject(image);
    } catch (const std::bad_alloc &) {
      return Z_MEM_ERROR;
    }
  }

  ObjectImage &image_;
  std::thread thread_;
  int result_ = Z_OK;
};

typedef int (*compile_fn)(int, char **);
typedef int (*printf_fn)(const char *, ...);

// The driver's options list, shown for "-?" and "--help".
const char *const helplines[] = {
    "Options:",
    "\t-A<num>  alignment in bytes of the data segment and the stack",
    "\t-a       output assembler code",
    "\t-C[+/-]  compact encoding for output file (default=-)",
    "\t-c<name> codepage name or number; e.g. 1252 for Windows Latin-1",
    "\t-Dpath   active directory path",
    "\t-d0      no symbolic information, no run-time checks",
    "\t-d1      [default] run-time checks, no symbolic information",
    "\t-d2      full debug information and dynamic checking",
    "\t-d3      full debug information, dynamic checking, no optimization",
    "\t-e<name> set name of error file (quiet compile)",
    "\t-H<hwnd> window handle to send a notification message on finish",
    "\t-i<name> path for include files",
    "\t-l       create list file (preprocess only)",
    "\t-o<name> set base name of output file",
    "\t-p<name> set name of \"prefix\" file",
    "\t-r[name] write cross reference report to console or to specified file",
};

// Directory of the running executable (resolved through the process's own
// executable path), with its final "/"; empty when it cannot be found.
std::string executable_dir() {
  std::vector<char> buffer(4096 + 1);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0 || (size_t)n >= buffer.size() - 1)
    return std::string();
  std::string path(buffer.data(), (size_t)n);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True when `name` is the same file as one of the inputs named on the
// command line (a source or a response file).
bool is_input(const std::string &name, int argc, char **argv) {
  struct stat out;
  if (stat(name.c_str(), &out) != 0)
    return false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg == nullptr || arg[0] == '-')
      continue;
    if (arg[0] == '@')
      arg++;
    struct stat in;
    if (stat(arg, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      return true;
  }
  return false;
}

// Removes an object file left over from an earlier run (never an input).
void remove_stale(const std::string &name, int argc, char **argv) {
  if (!is_input(name, argc, argv))
    unlink(name.c_str());
}

// Whether an option of the command line asks for assembler output ("-a")
// or a listing ("-l"), recognised as the compiler does.
void outputmode(int argc, char **argv, bool &assembler, bool &listing) {
  assembler = listing = false;
  for (int i = 1; i < argc; i++) {
    if (argv[i] != nullptr && strcmp(argv[i], "-a") == 0)
      assembler = true;
    if (argv[i] != nullptr && strcmp(argv[i], "-l") == 0)
      listing = true;
  }
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = executable_dir();
  std::string path32 = dir + "orlncomp32.so";
  void *lib32 = dir.empty() ? nullptr : dlopen(path32.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib32 == nullptr) {
    const char *why = dlerror();
    printf("32bit compiler failed to instantiate: %s\n", why != nullptr ? why : path32.c_str());
    return 1;
  }
  compile_fn compile32 = (compile_fn)dlsym(lib32, "Compile32");
  printf_fn vc_printf = (printf_fn)dlsym(lib32, "vc_printf");
  if (compile32 == nullptr || vc_printf == nullptr) {
    printf("32bit compiler failed to link: %p.\n", (void *)compile32);
    dlclose(lib32);
    return 1;
  }

  vc_printf("Welcome to the Orlune %s Compiler.\n", "1.50-300");
  vc_printf("Copyright (c) 2026 The Vesk developers\n\n");

  if (argc < 2) {
    vc_printf("Usage: <file.vsk> [options]\n");
    vc_printf("Use -? or --help to see full options\n\n");
    getchar();
    dlclose(lib32);
    return 0;
  }
  if (strcmp(argv[1], "-?") == 0 || strcmp(argv[1], "--help") == 0) {
    for (const char *line : helplines)
      printf("%s\n", line);
    fflush(stdout);
    vc_printf("Press any key to continue.\n");
    getchar();
    dlclose(lib32);
    return 0;
  }

  std::string objname;
  bool named = objectname(argc, argv, objname);
  bool assembler, listing;
  outputmode(argc, argv, assembler, listing);
  if (named && !assembler && !listing)
    remove_stale(objname, argc, argv);

  int status = 1;
  int result = compile32(argc, argv);
  if (assembler || listing) {
    if (result == 0 || result == 1) {
      vc_printf(listing ? "Listing output succeeded.\n" : "Assembler output succeeded.\n");
      status = 0;
    }
    dlclose(lib32);
    return status;
  }
  if (!named) {
    vc_printf("Could not locate the output file.\n");
    dlclose(lib32);
    return 1;
  }

  ObjectImage first, second;
  FILE *fp = result <= 1 ? fopen(objname.c_str(), "rb") : nullptr;
  bool okay = fp != nullptr && readobject(first, fp, 8);
  if (fp != nullptr)
    fclose(fp);
  if (!okay) {
    vc_printf("Could not locate output file %s (compile failed).\n", objname.c_str());
    if (fp != nullptr)
      unlink(objname.c_str());
    dlclose(lib32);
    return 1;
  }
  first.cellsize = 4;
  unlink(objname.c_str());
  Packer firstpack(first);

  std::string path64 = dir + "orlncomp64.so";
  void *lib64 = dlopen(path64.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib64 == nullptr) {
    vc_printf("64bit compiler failed to instantiate.\n");
    dlclose(lib32);
    return 1;
  }
  compile_fn compile64 = (compile_fn)dlsym(lib64, "Compile64");
  if (compile64 == nullptr) {
    const char *why = dlerror();
    vc_printf("64bit compiler failed to link: %s.\n", why != nullptr ? why : "Compile64");
    dlclose(lib64);
    dlclose(lib32);
    return 1;
  }
  remove_stale(objname, argc, argv);
  result = compile64(argc, argv);
  dlclose(lib64);

  fp = result <= 1 ? fopen(objname.c_str(), "rb") : nullptr;
  okay = fp != nullptr && readobject(second, fp, 16);
  if (fp != nullptr)
    fclose(fp);
  if (!okay) {
    vc_printf("Could not locate output file on second pass (compile failed).\n");
    if (fp != nullptr)
      unlink(objname.c_str());
    dlclose(lib32);
    return 1;
  }
  second.cellsize = 8;

  int zresult = firstpack.wait();
  if (zresult == 0)
    zresult = packobject(second);
  if (zresult != 0) {
    vc_printf("internal error - compression failed on first pass: %d\n", zresult);
    unlink(objname.c_str());
    dlclose(lib32);
    return 1;
  }

  std::string container = objname.substr(0, objname.size() - 4) + ".orln";
  int written = is_input(container, argc, argv) ? 1 : writecontainer(container, first, second);
  unlink(objname.c_str());
  if (written == 1)
    vc_printf("Error trying to write file %s.\n", container.c_str());
  else if (written == 2)
    vc_printf("Error, failed to write binary\n");
  else
    vc_printf("Done.\n");
  dlclose(lib32);
  return written == 0 ? 0 : 1;
}
