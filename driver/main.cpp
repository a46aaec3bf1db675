// orlncc: compiles one Vesk plugin source with both compiler builds (32-bit
// and 64-bit cells) at once and packs the two object images into one
// ".orln" plugin container. Exit status 0 on success (or when help was
// shown), 1 on any failure.
//
// Both compilations run through the libraries' private hand-off
// (frame/handoff.h): each hands its object image back in memory, so no
// object file is ever written, and the names come from the compilation
// itself (options, response files and vesk.cfg mean the same everywhere).
// The 32-bit compilation runs on the main thread and prints every message;
// the 64-bit one runs beside it on a thread of its own as the silent
// companion, whose messages the driver shows only when it fails.
#include "driver.h"
#include "htmlpage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "assembler/ixofile.h"
#include "frame/handoff.h"
#include "frame/optiontable.h"

namespace {

typedef int (*printf_fn)(const char *, ...);

// The version of the compiler, shown in the banner.
const char *const COMPILER_VERSION = "1.50-300";

// The extension of the plugin container.
const char *const PLUGIN_EXTENSION = ".orln";

// The driver's list of the compilers' options, shown for "-?" and "--help":
// the driver's column of the option table, "" standing for the compiler's
// text.
struct HelpLine {
  const char *usage;       // the compiler's lines
  const char *driverusage; // the driver's (see above); nullptr: not listed
};
#define HELP_LINE(letter, kind, target, shown, usage, driverusage) {usage, driverusage},
const HelpLine helplines[] = {VESK_OPTIONS(HELP_LINE)};
#undef HELP_LINE

// Prints the driver's options list, each line indented by a tab.
void printhelplines() {
  printf("Options:\n");
  for (const HelpLine &help : helplines) {
    if (help.driverusage == nullptr)
      continue;
    const char *text = help.driverusage[0] != '\0' ? help.driverusage : help.usage;
    for_each_usage_line(text, [](std::string_view line) {
      printf("\t%.*s\n", (int)line.size(), line.data());
    });
  }
}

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

// Waits for a key only when someone can press one: a build script or an
// editor that runs the driver without a terminal never hangs on it.
void waitforkey() {
  if (isatty(STDIN_FILENO))
    getchar();
}

// What the driver reads of the command line itself.
struct DriverOptions {
  bool help = false;     // "-?", "-h" or "--help" as the first argument
  bool version = false;  // "--version": print the version, nothing else
  bool quiet = false;    // "--quiet": only the diagnostics and a failure
  bool html = false;     // "--html": the report also as a page
  std::string depsfile;  // "--deps FILE": the dependency file to write
};

// The options that only the driver reads: spelled with two dashes, taken out
// of the vector wherever they stand. A value follows as the next argument
// or after "=".
struct DriverOption {
  const char *name;
  bool takesvalue;
  void (*apply)(DriverOptions &options, const char *value);
  const char *help; // the line of the options list
};

const DriverOption driveroptions[] = {
    {"--deps", true, [](DriverOptions &o, const char *v) { o.depsfile = v; },
     "\t--deps FILE  write a make dependency file of the plugin and every file read"},
    {"--html", false, [](DriverOptions &o, const char *) { o.html = true; },
     "\t--html       also write the report (-r) as a self-contained HTML page"},
    {"--quiet", false, [](DriverOptions &o, const char *) { o.quiet = true; },
     "\t--quiet      print only the diagnostics (and one line on failure)"},
    {"--version", false, [](DriverOptions &o, const char *) { o.version = true; },
     "\t--version    print the version and stop"},
};

// The command line split into what the driver reads itself and the vector
// that both compilations get: every argument that is not one of the
// driver's options reaches the compilations unchanged and in order.
struct CommandLine {
  DriverOptions options;
  std::string error;            // why the driver's options are wrong; empty: fine
  std::vector<char *> compiler; // argv[0] first, null-terminated
};

CommandLine splitcommandline(int argc, char **argv) {
  CommandLine line;
  line.compiler.push_back(argv[0]);
  for (int i = 1; i < argc; i++) {
    const DriverOption *found = nullptr;
    const char *value = nullptr;
    for (const DriverOption &option : driveroptions) {
      size_t length = strlen(option.name);
      if (strncmp(argv[i], option.name, length) != 0)
        continue;
      if (argv[i][length] == '\0') {
        found = &option;
      } else if (argv[i][length] == '=' && option.takesvalue) {
        found = &option;
        value = argv[i] + length + 1;
      }
      if (found != nullptr)
        break;
    }
    if (found == nullptr) {
      line.compiler.push_back(argv[i]);
      continue;
    }
    if (found->takesvalue && value == nullptr) {
      if (i + 1 < argc)
        value = argv[++i];
    }
    if (found->takesvalue && (value == nullptr || value[0] == '\0')) {
      if (line.error.empty())
        line.error = std::string("Option ") + found->name + " needs a file name.";
      continue;
    }
    found->apply(line.options, value);
  }
  // "-?", "-h" or "--help" exactly and in first place only.
  const char *first = line.compiler.size() > 1 ? line.compiler[1] : "";
  line.options.help =
      strcmp(first, "-?") == 0 || strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0;
  // The page is made from the report: "--html" asks for one when no "-r"
  // does (unless nothing else is on the line, which shows the usage).
  static char report_option[] = "-r";
  if (line.options.html && line.compiler.size() > 1 &&
      std::none_of(line.compiler.begin() + 1, line.compiler.end(),
                   [](const char *arg) { return arg[0] == '-' && arg[1] == 'r'; }))
    line.compiler.push_back(report_option);
  line.compiler.push_back(nullptr);
  return line;
}

// After a successful compilation with "--html": the report as a page
// beside it. Returns the exit status (1 when the page cannot be made).
int make_page(const CommandLine &line, const std::string &dir, printf_fn say) {
  std::string report = report_name((int)line.compiler.size() - 1, line.compiler.data());
  std::string error;
  if (report.empty())
    error = "no report file to make the page from (the report went to standard output)";
  else if (write_report_page(report, page_stylesheet(report, dir), page_name(report), error))
    return 0;
  say("Error writing the HTML page: %s\n", error.c_str());
  return 1;
}

// What one compilation handed back.
struct Compilation {
  vc_handoff handoff{};
  ObjectImage image;
  bool gotimage = false;
  bool badimage = false;
  int zresult = Z_OK;
  std::vector<std::string> inputs;
  // The companion's messages (diagnostic number, text) and its report.
  std::vector<std::pair<int, std::string>> messages;
  bool gotreport = false;
  std::string reportname, report;

  Compilation(int cellsize, bool companion) {
    image.cellsize = (uint8_t)cellsize;
    handoff.version = VC_HANDOFF_VERSION;
    handoff.companion = companion ? 1 : 0;
    handoff.context = this;
    handoff.input = oninput;
    handoff.image = onimage;
    handoff.message = onmessage;
    handoff.report = onreport;
    handoff.pluginext = PLUGIN_EXTENSION;
    handoff.result = 3;
  }
  Compilation(const Compilation &) = delete;
  Compilation &operator=(const Compilation &) = delete;

  bool succeeded() const { return handoff.result <= 1 && gotimage && !badimage; }

private:
  static Compilation &of(void *context) { return *static_cast<Compilation *>(context); }

  static void oninput(void *context, const char *filename) {
    try {
      of(context).inputs.emplace_back(filename);
    } catch (const std::bad_alloc &) {
    }
  }

  // Checks the header of the image and compresses it while the library
  // still holds it (no copy of the raw image is ever made).
  static void onimage(void *context, const vc_imagepart *parts, size_t count, size_t size) {
    Compilation &c = of(context);
    c.gotimage = true;
    const unsigned entrysize = c.image.cellsize == 4 ? 8 : 16;
    if (count == 0 || parts[0].size < (size_t)IXO_HEADER_SIZE || size > (size_t)INT32_MAX ||
        ixo_get_u16(parts[0].bytes + IXO_H_MAGIC) != IXO_MAGIC ||
        ixo_get_u16(parts[0].bytes + IXO_H_DEFSIZE) != entrysize) {
      c.badimage = true;
      return;
    }
    c.image.imagesize = (int32_t)size;
    c.image.memsize = (int32_t)ixo_get_u32(parts[0].bytes + IXO_H_STP);
    try {
      std::vector<ImagePart> list;
      for (size_t i = 0; i < count; i++)
        list.push_back({parts[i].bytes, parts[i].size});
      c.zresult = packimage(c.image, list);
    } catch (const std::bad_alloc &) {
      c.zresult = Z_MEM_ERROR;
    }
  }

  static void onmessage(void *context, int number, const char *text) {
    try {
      of(context).messages.emplace_back(number, text);
    } catch (const std::bad_alloc &) {
    }
  }

  static void onreport(void *context, const char *filename, const unsigned char *bytes,
                       size_t size) {
    Compilation &c = of(context);
    try {
      c.reportname = filename;
      c.report.assign((const char *)bytes, size);
      c.gotreport = true;
    } catch (const std::bad_alloc &) {
      c.gotreport = false;
    }
  }
};

// The 64-bit compilation on a thread of its own, with a stack as deep as
// the main thread's at least (the compiler descends recursively). The
// library is loaded on that thread too. Joined at the latest when it goes
// out of scope.
class Companion {
public:
  Companion(const std::string &path, std::vector<char *> &argv)
      : path_(path), argv_(argv), compilation_(8, true) {}
  ~Companion() { wait(); }
  Companion(const Companion &) = delete;
  Companion &operator=(const Companion &) = delete;

  // Starts it; when no thread can be had it runs at wait() instead.
  void start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
      return;
    pthread_attr_setstacksize(&attr, stacksize());
    started_ = pthread_create(&thread_, &attr, &Companion::entry, this) == 0;
    pthread_attr_destroy(&attr);
  }

  // Asks it to stop early: its result is not needed.
  void cancel() { __atomic_store_n(&cancelflag_, 1, __ATOMIC_RELAXED); }

  // Waits for it to end (runs it here when it never started).
  Compilation &wait() {
    if (started_) {
      pthread_join(thread_, nullptr);
      started_ = false;
    } else if (!ran_) {
      run();
    }
    return compilation_;
  }

  bool loaded() const { return loaded_; }
  const std::string &linkerror() const { return linkerror_; }
  bool linked() const { return linkerror_.empty(); }

private:
  static size_t stacksize() {
    size_t size = 64u << 20;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > size && limit.rlim_cur <= (rlim_t)1 << 30)
      size = (size_t)limit.rlim_cur;
    return size;
  }

  static void *entry(void *self) {
    static_cast<Companion *>(self)->run();
    return nullptr;
  }

  void run() {
    ran_ = true;
    compilation_.handoff.cancel = &cancelflag_;
    void *lib = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
      return;
    loaded_ = true;
    auto compile = (vc_compilehandoff_fn)dlsym(lib, "vc_compilehandoff");
    if (compile == nullptr) {
      const char *why = dlerror();
      linkerror_ = why != nullptr ? why : "vc_compilehandoff";
    } else {
      compile((int)argv_.size() - 1, argv_.data(), &compilation_.handoff);
    }
    dlclose(lib);
  }

  std::string path_;
  std::vector<char *> &argv_;
  Compilation compilation_;
  pthread_t thread_{};
  bool started_ = false, ran_ = false, loaded_ = false;
  std::string linkerror_;
  int cancelflag_ = 0;
};

// True when `name` is one of the files either compilation read.
bool is_input(const std::string &name, const Compilation &a, const Compilation &b) {
  struct stat out;
  if (stat(name.c_str(), &out) != 0)
    return false;
  for (const Compilation *c : {&a, &b})
    for (const std::string &input : c->inputs) {
      struct stat in;
      if (stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return true;
    }
  return false;
}

// True when the names `a` and `b` lead to one file, whether it exists yet
// or not.
bool samefile(const std::string &a, const std::string &b) {
  namespace fs = std::filesystem;
  std::error_code ec1, ec2;
  fs::path pa = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  fs::path pb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  return a == b || (!ec1 && !ec2 && pa == pb);
}

// Every file either compilation read, once, in the order they were read
// (the 64-bit one can read files that the 32-bit one skips).
std::vector<std::string> allinputs(const Compilation &a, const Compilation &b) {
  std::vector<std::string> names;
  for (const Compilation *c : {&a, &b})
    for (const std::string &input : c->inputs)
      if (std::find(names.begin(), names.end(), input) == names.end())
        names.push_back(input);
  return names;
}

// With "--deps": checks the dependency file's name against the inputs and
// the output `target`, and writes the rule for `target` to a temporary
// that takes the name at deps->commit(). False, after a message, when it
// cannot be written: then nothing is written.
bool stagedepfile(const DriverOptions &options, const std::string &target, const Compilation &a,
                  const Compilation &b, std::unique_ptr<StagedFile> &deps, printf_fn vc_printf) {
  const std::string &name = options.depsfile;
  if (name.empty())
    return true;
  if (is_input(name, a, b) || samefile(name, target)) {
    vc_printf("The dependency file %s would replace %s; choose another name with --deps.\n",
              name.c_str(),
              samefile(name, target) ? target.c_str() : "a file that the compilation reads");
    return false;
  }
  std::string text, bad;
  if (!depfiletext(target, allinputs(a, b), text, bad)) {
    vc_printf("The dependency file %s cannot name the file \"%s\": a tab, a line end or a "
              "final backslash in a name cannot be read back by make.\n",
              name.c_str(), bad.c_str());
    return false;
  }
  removestale(name);
  deps = std::make_unique<StagedFile>(name);
  if (!deps->write(text)) {
    vc_printf("Error trying to write file %s.\n", name.c_str());
    deps.reset();
    return false;
  }
  return true;
}

// The same for an output that is already written (the assembler text or
// the listing): the dependency file is written at once.
bool writedepfile(const DriverOptions &options, const std::string &target, const Compilation &a,
                  const Compilation &b, printf_fn vc_printf) {
  std::unique_ptr<StagedFile> deps;
  if (!stagedepfile(options, target, a, b, deps, vc_printf))
    return false;
  if (deps != nullptr && !deps->commit()) {
    vc_printf("Error trying to write file %s.\n", options.depsfile.c_str());
    return false;
  }
  return true;
}

// The report as the sequential order left it: the 64-bit compilation wrote
// it last, over the 32-bit one's. Rewritten only when it differs.
void replacereport(const Compilation &main, const Compilation &companion) {
  if (!companion.gotreport || companion.reportname.empty() ||
      is_input(companion.reportname, main, companion))
    return;
  std::ifstream in(companion.reportname, std::ios::binary);
  std::string ondisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.is_open() && !in.bad() && ondisk == companion.report)
    return;
  in.close();
  FILE *fp = fopen(companion.reportname.c_str(), "wb");
  if (fp == nullptr)
    return;
  fwrite(companion.report.data(), 1, companion.report.size(), fp);
  fclose(fp);
}

// Shows why the 64-bit compilation failed, after everything the 32-bit one
// printed: its errors and fatal errors (or, when it stopped without one,
// everything it printed), under a line that says where they come from;
// into the error file when one is in use.
void showcompanionfailure(const Compilation &companion, printf_fn vc_printf) {
  std::string text;
  for (const auto &m : companion.messages)
    if (m.first > 0 && m.first < 200)
      text += m.second;
  if (text.empty())
    for (const auto &m : companion.messages)
      if (m.first == 0)
        text += m.second;
  if (text.empty())
    return;
  if (text.back() != '\n')
    text += '\n';
  text = "The 64-bit compilation reports:\n" + text;
  const char *errorfile = companion.handoff.errorname;
  if (errorfile[0] != '\0') {
    FILE *fp = fopen(errorfile, "a");
    if (fp != nullptr) {
      fputs(text.c_str(), fp);
      fclose(fp);
      return;
    }
  }
  vc_printf("%s", text.c_str());
}

} // namespace

int main(int argc, char **argv) {
  CommandLine line = splitcommandline(argc, argv);
  const DriverOptions &options = line.options;
  if (options.version) {
    printf("orlncc %s (Orlune compiler %s)\n", VESK_VERSION, COMPILER_VERSION);
    return 0;
  }

  std::string dir = executable_dir();
  std::string path32 = dir + "orlncomp32.so";
  void *lib32 = dir.empty() ? nullptr : dlopen(path32.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib32 == nullptr) {
    const char *why = dlerror();
    printf("32bit compiler failed to instantiate: %s\n", why != nullptr ? why : path32.c_str());
    return 1;
  }
  auto compile32 = (vc_compilehandoff_fn)dlsym(lib32, "vc_compilehandoff");
  printf_fn vc_printf = (printf_fn)dlsym(lib32, "vc_printf");
  if (compile32 == nullptr || vc_printf == nullptr) {
    printf("32bit compiler failed to link: %p.\n", (void *)compile32);
    dlclose(lib32);
    return 1;
  }

  if (!options.quiet) {
    vc_printf("Welcome to the Orlune %s Compiler.\n", COMPILER_VERSION);
    vc_printf("Copyright (c) 2026 The Vesk developers\n\n");
  }
  if (!line.error.empty()) {
    vc_printf("%s\n", line.error.c_str());
    dlclose(lib32);
    return 1;
  }

  if (line.compiler.size() < 3) { // argv[0] and the terminator only
    vc_printf("Usage: <file.vsk> [options]\n");
    vc_printf("Use -? or --help to see full options\n\n");
    waitforkey();
    dlclose(lib32);
    return 0;
  }
  if (options.help) {
    printhelplines();
    for (const DriverOption &option : driveroptions)
      printf("%s\n", option.help);
    fflush(stdout);
    vc_printf("Press any key to continue.\n");
    waitforkey();
    dlclose(lib32);
    return 0;
  }

  int status = 1;
  {
    // Each compilation gets its own copy of the vector (a library may keep
    // pointers into it while it runs).
    std::vector<char *> argv64 = line.compiler;
    Companion companion(dir + "orlncomp64.so", argv64);
    companion.start();
    Compilation first(4, false);
    first.handoff.quiet = options.quiet ? 1 : 0;
    compile32((int)line.compiler.size() - 1, line.compiler.data(), &first.handoff);

    if (first.handoff.stopped != 0) {
      companion.cancel();
      companion.wait();
      if (first.handoff.result == 0 || first.handoff.result == 1) {
        std::string text = first.handoff.objectname;
        text = text.substr(0, text.rfind('.')) + (first.handoff.stopped == 2 ? ".lst" : ".asm");
        if (writedepfile(options, text, first, companion.wait(), vc_printf)) {
          if (!options.quiet)
            vc_printf(first.handoff.stopped == 2 ? "Listing output succeeded.\n"
                                                 : "Assembler output succeeded.\n");
          status = options.html ? make_page(line, dir, vc_printf) : 0;
        }
      } else if (options.quiet) {
        // The counts that end a failed compilation are left out when quiet.
        vc_printf(first.handoff.stopped == 2 ? "Listing output failed.\n"
                                             : "Assembler output failed.\n");
      }
    } else if (!first.succeeded()) {
      companion.cancel();
      companion.wait();
      if (first.handoff.objectname[0] == '\0')
        vc_printf("Could not locate the output file.\n");
      else
        vc_printf("Could not locate output file %s (compile failed).\n",
                  first.handoff.objectname);
    } else {
      Compilation &second = companion.wait();
      if (!companion.loaded()) {
        vc_printf("64bit compiler failed to instantiate.\n");
      } else if (!companion.linked()) {
        vc_printf("64bit compiler failed to link: %s.\n", companion.linkerror().c_str());
      } else {
        replacereport(first, second);
        std::string objname = first.handoff.objectname;
        std::string container = objname.substr(0, objname.rfind('.')) + PLUGIN_EXTENSION;
        if (!second.succeeded()) {
          showcompanionfailure(second, vc_printf);
          vc_printf("Could not locate output file on second pass (compile failed).\n");
        } else if (first.zresult != Z_OK || second.zresult != Z_OK) {
          vc_printf("internal error - compression failed on first pass: %d\n",
                    first.zresult != Z_OK ? first.zresult : second.zresult);
        } else if (is_input(container, first, second)) {
          vc_printf("The plugin %s would replace a file that the compilation reads; "
                    "choose another name with -o.\n",
                    container.c_str());
        } else {
          // The dependency file is written in full first and takes its
          // name only after the plugin did.
          std::unique_ptr<StagedFile> deps;
          if (stagedepfile(options, container, first, second, deps, vc_printf)) {
            removestale(container);
            int written = writecontainer(container, first.image, second.image);
            if (written == 1) {
              vc_printf("Error trying to write file %s.\n", container.c_str());
            } else if (written == 2) {
              vc_printf("Error, failed to write binary\n");
            } else if (deps != nullptr && !deps->commit()) {
              vc_printf("Error trying to write file %s.\n", deps->name().c_str());
            } else {
              if (!options.quiet)
                vc_printf("Done.\n");
              status = options.html ? make_page(line, dir, vc_printf) : 0;
            }
          }
        }
      }
    }
  }
  dlclose(lib32);
  return status;
}
