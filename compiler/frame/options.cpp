// Options, response files, the configuration file, the default directories,
// the predefined constants and tags, and the exported functions that add
// tags and constants.
#include "compiler.h"
#include "frame/optiontable.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

int frame_nocodepagedir = 0;
bool frame_showingusage = false;

namespace {

// Deepest nesting of response files naming response files.
constexpr int RESPFILE_DEPTH_MAX = 16;
// Words one response file may hold.
constexpr int RESPFILE_WORDS_MAX = 99;
// Bytes of the code-page name buffer.
constexpr int CODEPAGE_NAME_MAX = 12;

// Device and inode of every input read by this compilation.
std::vector<std::pair<dev_t, ino_t>> inputfiles;
// Current nesting depth of response files.
int respdepth = 0;

// Copies src into a buffer of `size` bytes; false (buffer untouched) when it
// does not fit.
bool copywhole(char *dest, const char *src, size_t size) {
  size_t length = strlen(src);
  if (length >= size)
    return false;
  memcpy(dest, src, length + 1);
  return true;
}

// The file name part of a path (after the last "/").
const char *basename_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Reads a decimal number as a long (text after the digits is ignored).
long readlong(const char *text) {
  return strtol(text, nullptr, 10);
}

// The same, limited to the range of an int.
int readint(const char *text) {
  long v = readlong(text);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return (int)v;
}

// "+" on, "-" off, nothing flips; another character is a usage error.
int readswitch(const char *value, int current) {
  switch (value[0]) {
  case '+':
    return 1;
  case '-':
    return 0;
  case '\0':
    return !current;
  default:
    showusage();
  }
}

// The directory of the running program's real path, with its final "/"
// (empty when it cannot be found).
std::string executable_dir() {
  char buffer[sPATHMAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0 || n >= (ssize_t)sizeof buffer - 1)
    return std::string();
  buffer[n] = '\0';
  char *slash = strrchr(buffer, '/');
  if (slash == nullptr)
    return std::string();
  slash[1] = '\0';
  return buffer;
}

} // namespace

namespace {

bool known_input(const struct stat &st) {
  for (const auto &input : inputfiles)
    if (input.first == st.st_dev && input.second == st.st_ino)
      return true;
  return false;
}

} // namespace

void frame_note_input(const char *filename) {
  struct stat st;
  if (filename == nullptr || stat(filename, &st) != 0 || known_input(st))
    return;
  inputfiles.emplace_back(st.st_dev, st.st_ino);
  if (frame_handoff != nullptr && frame_handoff->input != nullptr)
    frame_handoff->input(frame_handoff->context, filename);
}

bool frame_is_input(const char *filename) {
  struct stat st;
  return filename != nullptr && filename[0] != '\0' && stat(filename, &st) == 0 &&
         known_input(st);
}

void frame_check_output(const char *filename) {
  if (!frame_is_input(filename))
    return;
  std::string name(filename); // `filename` may be errfname itself
  if (name == errfname)
    errfname[0] = '\0'; // the message must not go into the input either
  diag(101, name.c_str());
}

void frame_reset_paths(void) {
  inputfiles.clear();
  inputfiles.shrink_to_fit();
  respdepth = 0;
  frame_nocodepagedir = 0;
  frame_showingusage = false;
}

// ---- option reading -----------------------------------------------------------

VC_API void readoptions(int argc, char **argv, char *oname, char *ename,
                        char *pname, char *rname, char *codepage) {
  delete_sourcefiletable();
  oname[0] = ename[0] = rname[0] = codepage[0] = '\0';
  snprintf(pname, sPATHMAX + 1, "%s", "default.inc");

  // The configuration file beside the running program (never the current
  // directory): read before the command line, so the command line wins.
  std::string dir = executable_dir();
  if (argc > 0 && argv[0] != nullptr && !dir.empty()) {
    std::string cfg = dir + "vesk.cfg";
    if (cfg.size() <= sPATHMAX && access(cfg.c_str(), R_OK) == 0)
      readrespfile(cfg.c_str(), oname, ename, pname, rname, codepage);
  }
  scanargs(argc, argv, oname, ename, pname, rname, codepage);
  if (get_sourcefile(0) == nullptr)
    showusage();
}

namespace {

// The name buffers that the options fill.
struct OptionNames {
  char *oname;    // base name of the outputs ("-o")
  char *ename;    // error file ("-e")
  char *pname;    // prefix file ("-p")
  char *rname;    // report file ("-r")
  char *codepage; // code-page name ("-c")
};

// One option as the command line gives it.
struct OptionValue {
  char letter;              // the letter after "-"
  const char *value;        // what follows it, without a leading ":" or "="
  const OptionNames &names; // where names go
};

void option_align(const OptionValue &o) {
  long align = readlong(o.value);
  if (align <= 0 || align % CELLSIZE != 0 || align > 0x10000)
    showusage();
  sc_dataalign = (int)align;
}

void option_codepage(const OptionValue &o) {
  if (strlen(o.value) > (size_t)CODEPAGE_NAME_MAX)
    showusage();
  snprintf(o.names.codepage, CODEPAGE_NAME_MAX + 1, "%s", o.value);
}

void option_debug(const OptionValue &o) {
  switch (o.value[0]) {
  case '0': sc_debug = 0; break;
  case '1': sc_debug = 1; break;
  case '2': sc_debug = 3; break;
  case '3': sc_debug = 7; break;
  default: showusage();
  }
}

void option_errorfile(const OptionValue &o) {
  if (!copywhole(o.names.ename, o.value, sPATHMAX + 1))
    showusage();
}

void option_include(const OptionValue &o) {
  if (o.value[0] == '\0')
    return;
  char path[sPATHMAX + 2];
  size_t length = strlen(o.value);
  if (length >= sPATHMAX)
    showusage();
  snprintf(path, sizeof path, "%s%s", o.value, o.value[length - 1] == '/' ? "" : "/");
  if (insert_path(path) == nullptr)
    diag(103);
}

void option_output(const OptionValue &o) {
  // An empty name would make the outputs nameless (".ixo").
  if (o.value[0] == '\0' || !copywhole(o.names.oname, o.value, sPATHMAX + 1))
    showusage();
}

void option_prefix(const OptionValue &o) {
  if (!copywhole(o.names.pname, o.value, sPATHMAX + 1))
    showusage();
}

void option_report(const OptionValue &o) {
  char *rname = o.names.rname;
  sc_makereport = 1;
  if (o.value[0] != '\0') {
    if (strlen(o.value) > sPATHMAX - 4)
      showusage();
    snprintf(rname, sPATHMAX + 1, "%s", o.value);
    set_extension(rname, ".xml", 0);
  } else if (const char *first = get_sourcefile(0)) {
    snprintf(rname, sPATHMAX + 1, "%s", basename_of(first));
    set_extension(rname, ".xml", 1);
  }
}

void option_stack(const OptionValue &o) {
  long size = readlong(o.value);
  if (size <= 64 || (ucell)size > (ucell)CELLMAX / 64)
    showusage();
  sc_stksize = (cell)size;
}

void option_skip(const OptionValue &o) {
  skipcount = readint(o.value);
  if (skipcount < 0)
    skipcount = 0;
}

void option_tabsize(const OptionValue &o) {
  sc_tabsize = readint(o.value);
}

void option_verbose(const OptionValue &o) {
  verboselevel = isdigit((unsigned char)o.value[0]) ? readint(o.value) : 2;
}

// "-w<num>-" off, "-w<num>+" on, "-w<num>" flips; a number out of range or
// another ending is ignored.
void option_warning(const OptionValue &o) {
  char *end;
  long number = strtol(o.value, &end, 10);
  if (number < INT_MIN || number > INT_MAX)
    return;
  if (*end == '-')
    vc_enablewarning((int)number, 0);
  else if (*end == '+')
    vc_enablewarning((int)number, 1);
  else if (*end == '\0')
    vc_enablewarning((int)number, 2);
}

void option_limit(const OptionValue &o) {
  long limit = readlong(o.value);
  if (limit <= 64)
    showusage();
  sc_ixolimit = (cell)limit;
}

// "-\\" and "-^": the letter is the escape character.
void option_escape(const OptionValue &o) {
  sc_ctrlchar = o.letter;
}

// "+": parentheses required; "-": not required; nothing flips.
void option_parens(const OptionValue &o) {
  allowparenless = !readswitch(o.value, !allowparenless);
}

// The values that the compiler's usage lines print.
int noshown() { return 0; }
int shown_compress() { return sc_compress ? '+' : '-'; }
int shown_stack() { return (int)sc_stksize; }
int shown_tabsize() { return sc_tabsize; }
int shown_verbose() { return verboselevel; }
int shown_semicolon() { return sc_needsemicolon ? '+' : '-'; }
int shown_parens() { return allowparenless ? '-' : '+'; }

enum class OptionKind { Flag, Switch, Value, Driver };

// One row of the option table as the compiler reads it.
struct Option {
  char letter;
  OptionKind kind;
  int *flag;                          // Flag and Switch: the setting
  void (*read)(const OptionValue &);  // Value: reads what follows the letter
  int (*shown)();                     // the value its usage line prints
  const char *usage;                  // its usage lines (nullptr: none)
};

#define OPTION_FLAG(letter, target, shown, usage) {letter, OptionKind::Flag, &target, nullptr, shown, usage},
#define OPTION_SWITCH(letter, target, shown, usage) {letter, OptionKind::Switch, &target, nullptr, shown, usage},
#define OPTION_VALUE(letter, target, shown, usage) {letter, OptionKind::Value, nullptr, target, shown, usage},
#define OPTION_DRIVER(letter, target, shown, usage) {letter, OptionKind::Driver, nullptr, nullptr, shown, usage},
#define OPTION_ROW(letter, kind, target, shown, usage, driverusage) OPTION_##kind(letter, target, shown, usage)
const Option options[] = {VESK_OPTIONS(OPTION_ROW)};
#undef OPTION_ROW
#undef OPTION_DRIVER
#undef OPTION_VALUE
#undef OPTION_SWITCH
#undef OPTION_FLAG

// Reads one "-" argument; an unknown letter or a bad value is a usage error.
void readoption(const char *arg, const OptionNames &names) {
  if (arg[1] == '\0')
    showusage();
  const char *value = arg + 2;
  if (*value == ':' || *value == '=')
    value++;
  for (const Option &option : options) {
    if (option.letter != arg[1])
      continue;
    switch (option.kind) {
    case OptionKind::Flag:
      if (arg[2] != '\0')
        showusage();
      *option.flag = 1;
      return;
    case OptionKind::Switch:
      *option.flag = readswitch(value, *option.flag);
      return;
    case OptionKind::Value:
      option.read(OptionValue{arg[1], value, names});
      return;
    case OptionKind::Driver:
      break;
    }
  }
  showusage();
}

} // namespace

VC_API void scanargs(int argc, char **argv, char *oname, char *ename,
                     char *pname, char *rname, char *codepage) {
  const OptionNames names{oname, ename, pname, rname, codepage};
  for (int arg = 1; arg < argc; arg++) {
    const char *ptr = argv[arg];
    if (ptr == nullptr)
      continue;
    if (ptr[0] == '-') {
      readoption(ptr, names);
    } else if (ptr[0] == '@') {
      readrespfile(ptr + 1, oname, ename, pname, rname, codepage);
    } else if (const char *eq = strchr(ptr, '=')) {
      char name[sNAMEMAX + 1];
      size_t length = (size_t)(eq - ptr);
      if (length > sNAMEMAX) {
        snprintf(name, sizeof name, "%.*s", (int)sNAMEMAX, ptr);
        diag(200, name, sNAMEMAX);
      } else {
        snprintf(name, sizeof name, "%.*s", (int)length, ptr);
      }
      cell value = (cell)strtoll(eq + 1, nullptr, 10);
      add_constant(name, value, SCOPE_GLOBAL, 0);
    } else {
      char name[sPATHMAX + 1];
      if (strlen(ptr) > sPATHMAX - 4)
        showusage();
      snprintf(name, sizeof name, "%s", ptr);
      set_extension(name, ".vk", 0);
      if (insert_sourcefile(name) == nullptr)
        diag(103);
      frame_note_input(name);
      if (oname[0] == '\0') {
        snprintf(oname, sPATHMAX + 1, "%s", basename_of(name));
        set_extension(oname, ".asm", 1);
      }
      if (sc_makereport && rname[0] == '\0') {
        snprintf(rname, sPATHMAX + 1, "%s", basename_of(name));
        set_extension(rname, ".xml", 1);
      }
    }
  }
}

VC_API void readrespfile(const char *name, char *oname, char *ename,
                         char *pname, char *rname, char *codepage) {
  if (respdepth >= RESPFILE_DEPTH_MAX)
    diag(102, "response file nesting");
  FILE *fp = fopen(name, "r");
  if (fp == nullptr)
    diag(100, name);
  frame_note_input(name);
  std::string text;
  char chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0)
    text.append(chunk, n);
  fclose(fp);

  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && strchr(" \t\r\n", text[pos]) != nullptr && text[pos] != '\0')
      pos++;
    if (pos >= text.size())
      break;
    size_t start = pos;
    while (pos < text.size() && strchr(" \t\r\n", text[pos]) == nullptr)
      pos++;
    if (words.size() >= (size_t)RESPFILE_WORDS_MAX)
      diag(102, "option table");
    words.emplace_back(text, start, pos - start);
  }

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(name));
  for (auto &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  respdepth++;
  try {
    scanargs((int)words.size() + 1, argv.data(), oname, ename, pname, rname, codepage);
  } catch (...) {
    respdepth--;
    throw;
  }
  respdepth--;
}

VC_API void showusage(void) {
  if (errfname[0] == '\0') {
    frame_showingusage = true;
    vc_printf("Usage:   veskcc <filename> [filename...] [options]\n\n");
    vc_printf("Options:\n");
    for (const Option &option : options) {
      if (option.usage == nullptr)
        continue;
      // Each line of the option, indented, printed with the current default.
      for_each_usage_line(option.usage, [&](std::string_view line) {
        std::string format = "         " + std::string(line) + "\n";
        vc_printf(format.c_str(), option.shown());
      });
    }
    vc_printf("         sym=val  define constant \"sym\" with value \"val\"\n");
    vc_printf("         sym=     define constant \"sym\" with value 0\n");
    vc_printf("\nOptions with a value may optionally separate the value from the option letter\n");
    vc_printf("with a colon (\":\") or an equal sign (\"=\"). That is, the options \"-d0\", \"-d=0\"\n");
    vc_printf("and \"-d:0\" are all equivalent.\n");
    frame_showingusage = false;
  }
  throw vc_abort{3};
}

// ---- directories --------------------------------------------------------------

VC_API void setpaths(void) {
  // The full path of the file that holds this code: the shared library, or
  // the program the static core is linked into.
  Dl_info info;
  char path[sPATHMAX + 1];
  path[0] = '\0';
  if (dladdr((void *)&setpaths, &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    char *real = realpath(info.dli_fname, nullptr);
    if (real != nullptr) {
      if (strlen(real) < sizeof path)
        snprintf(path, sizeof path, "%s", real);
      free(real);
    }
  }
  char *cut = strrchr(path, '/');
  if (path[0] == '\0' || cut == nullptr) {
    frame_nocodepagedir = 1; // no library path: no default directories
    return;
  }
  cut[1] = '\0';
  std::string base(path, (size_t)(cut - path)); // without the final "/"
  std::string include = base + "/include/";
  struct stat st;
  if (stat(include.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    size_t up = base.rfind('/');
    if (up != std::string::npos) {
      std::string upper = base.substr(0, up);
      std::string candidate = upper + "/include/";
      if (stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        base = upper;
        include = candidate;
      }
    }
  }
  if (include.size() <= sPATHMAX && insert_path(include.c_str()) == nullptr)
    diag(103);
  const char *root = base.empty() ? "/" : base.c_str();
  if (!cp_path(root, "codepage"))
    diag(109, root);
}

// ---- predefined constants and tags -------------------------------------------

VC_API void predefine(void) {
  append_constval(&tagname_tab, "_", 0, 0);
  append_constval(&tagname_tab, "bool", 1, 0);

  // ORDER PREDEFINED: every program sees these constants.
  struct predefined {
    const char *name;
    cell value;
    int tag;
  };
  const predefined constants[] = {
      {"true", 1, 1},
      {"false", 0, 1},
      {"EOS", 0, 0},
      {"cellbits", (cell)(CELLSIZE * 8), 0},
      {"cellmax", CELLMAX, 0},
      {"cellmin", CELLMIN, 0},
      {"charbits", 8, 0},
      {"charmin", 0, 0},
      {"charmax", 254, 0},
#if CELL_BITS == 32
      {"ucharmax", 0xFFFFFF, 0},
#else
      {"ucharmax", -1, 0},
#endif
      {"__Vesk", 0x300, 0},
      {"debug", (sc_debug & 3) == 3 ? 2 : (sc_debug & 1) ? 1 : 0, 0},
  };
  for (const predefined &c : constants)
    add_constant(c.name, c.value, SCOPE_GLOBAL, c.tag);

  // The unnamed default automaton.
  append_constval(&sc_automaton_tab, "", 0, 0);
}

// ---- exported additions -------------------------------------------------------

namespace {

int addtag(const char *name) {
  char label[sNAMEMAX + 1];
  if (name == nullptr) {
    cell val;
    char *str;
    if (lex(&val, &str) != TK_LABEL) {
      lexpush();
      return 0;
    }
    snprintf(label, sizeof label, "%s", str);
    name = label;
  }
  int last = 0;
  for (constvalue *entry = tagname_tab.next; entry != nullptr; entry = entry->next) {
    if (strcmp(entry->name, name) == 0)
      return (int)((ucell)entry->value & ~(ucell)PUBLICTAG);
    int number = (int)(entry->value & TAGMASK);
    if (number > last)
      last = number;
  }
  int tag = last + 1;
  if (isupper((unsigned char)name[0]))
    tag |= FIXEDTAG;
  append_constval(&tagname_tab, name, tag, 0);
  return tag;
}

} // namespace

VC_API int vc_addtag(const char *name) {
  if (frame_compiling)
    return addtag(name);
  try {
    return addtag(name);
  } catch (...) {
    return 0; // a fatal error or exhausted memory outside a compilation
  }
}

VC_API int vc_addconstant(const char *name, cell value, int tag) {
  try {
    errorset(ERRSET_FORCE);
    sc_status = 0;
    add_constant(name, value, SCOPE_GLOBAL, tag);
    return 1;
  } catch (...) {
    // inside a compilation vc_compile handles it; outside, nothing escapes
    if (frame_compiling)
      throw;
    return 0;
  }
}
