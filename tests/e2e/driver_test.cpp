// The build driver end to end: runs the built orlncc (from the build
// directory) in private temporary directories and checks its messages,
// exit status, the plugin container and the files it leaves behind.
//
// The tests that build a container need the whole compiler (parser,
// assembler); they fail until those subsystems are integrated.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

const std::string bindir = VESK_BINARY_DIR;

// A private directory removed on destruction.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "veskdriver.XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
      path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

struct RunResult {
  int status = -1;    // exit status
  std::string output; // standard output and error
};

// Runs `program` with `args` in `dir`, standard input from /dev/null.
RunResult run(const std::string &program, const std::vector<std::string> &args, const std::string &dir) {
  int pipefd[2];
  RunResult result;
  if (pipe(pipefd) != 0)
    return result;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    result.output.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A leak in the program only changes its exit status, which a test that
  // expects a failure would not notice: its report fails the test here.
  if (result.output.find("SUMMARY: AddressSanitizer") != std::string::npos ||
      result.output.find("SUMMARY: UndefinedBehaviorSanitizer") != std::string::npos ||
      result.output.find("SUMMARY: LeakSanitizer") != std::string::npos)
    ADD_FAILURE() << program << " printed a sanitizer report:\n" << result.output;
  return result;
}

RunResult orlncc(const std::vector<std::string> &args, const std::string &dir) {
  return run(bindir + "/orlncc", args, dir);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string &path) { return fs::exists(path); }

uint32_t u32(const std::string &s, size_t at) {
  return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 |
         (uint32_t)(uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

uint16_t u16(const std::string &s, size_t at) {
  return (uint16_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8);
}

const char *const hello = "main()\n{\n}\n";

// One section of a container, decompressed.
struct Section {
  int cellsize;
  uint32_t packed, image, memsize, offset;
  std::string data;
};

// Checks the container layout and returns its two sections.
std::vector<Section> read_container(const std::string &path) {
  std::string c = read_file(path);
  std::vector<Section> sections;
  EXPECT_GE(c.size(), 41u);
  if (c.size() < 41)
    return sections;
  EXPECT_EQ(c.substr(0, 7), std::string("\x4E\x4C\x52\x4F\x00\x03\x02", 7));
  size_t total = 41;
  for (int i = 0; i < 2; i++) {
    size_t at = 7 + 17 * (size_t)i;
    Section s;
    s.cellsize = (uint8_t)c[at];
    s.packed = u32(c, at + 1);
    s.image = u32(c, at + 5);
    s.memsize = u32(c, at + 9);
    s.offset = u32(c, at + 13);
    total += s.packed;
    if ((size_t)s.offset + s.packed <= c.size()) {
      std::vector<unsigned char> out(s.image + 16);
      uLongf length = out.size();
      EXPECT_EQ(uncompress(out.data(), &length, (const Bytef *)c.data() + s.offset, s.packed), Z_OK);
      s.data.assign((const char *)out.data(), length);
    }
    sections.push_back(s);
  }
  EXPECT_EQ(sections[0].cellsize, 4);
  EXPECT_EQ(sections[1].cellsize, 8);
  EXPECT_EQ(sections[0].offset, 41u);
  EXPECT_EQ(sections[1].offset, 41u + sections[0].packed);
  EXPECT_EQ(c.size(), total);
  return sections;
}

// Compiles in this process with one of the libraries (loaded by absolute
// path, local symbols) and returns the object file it wrote.
std::string compile_with_library(int bits, const std::string &dir,
                                 const std::vector<std::string> &args,
                                 const std::string &objname) {
  std::string lib = bindir + "/orlncomp" + std::to_string(bits) + ".so";
  void *handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  if (handle == nullptr)
    return "";
  typedef int (*compile_fn)(int, char **);
  auto compile = (compile_fn)dlsym(handle, bits == 32 ? "Compile32" : "Compile64");
  EXPECT_NE(compile, nullptr);
  std::vector<std::string> words{bindir + "/orlncc"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  int result = compile != nullptr ? compile((int)words.size(), argv.data()) : -1;
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, 0);
  std::string object = read_file(dir + "/" + objname);
  fs::remove(dir + "/" + objname);
  dlclose(handle);
  return object;
}

// ---- help and usage (need only the driver and the library frame) ----

TEST(DriverTest, NoArgumentShowsTheUsage) {
  TempDir dir;
  RunResult r = orlncc({}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Welcome to the Orlune 1.50-300 Compiler.\n"
                      "Copyright (c) 2026 The Vesk developers\n\n"
                      "Usage: <file.vsk> [options]\n"
                      "Use -? or --help to see full options\n\n");
}

TEST(DriverTest, HelpOnlyAsTheWholeFirstArgument) {
  TempDir dir;
  for (const char *help : {"-?", "--help"}) {
    RunResult r = orlncc({help}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Options:\n\t-A<num>  alignment"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\t-r[name] write cross reference report"), std::string::npos);
    EXPECT_NE(r.output.find("Press any key to continue.\n"), std::string::npos);
  }
  // Not a help request: the compiler runs (and shows its own usage).
  for (std::vector<std::string> args : {std::vector<std::string>{"--helpme"},
                                        std::vector<std::string>{"-d1", "--help"}}) {
    RunResult r = orlncc(args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Usage:   veskcc"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Press any key"), std::string::npos);
  }
}

TEST(DriverTest, NoObjectNameFails) {
  TempDir dir;
  write_file(dir.file("a.vsk"), hello);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"a.vsk", "-o"}, std::vector<std::string>{"-d1", "-v2"}}) {
    RunResult r = orlncc(args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Could not locate the output file.\n"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(exists(dir.file("a.orln")));
}

TEST(DriverTest, LibrariesComeFromTheDriversDirectoryNotTheCurrentOne) {
  TempDir dir;
  write_file(dir.file("orlncomp32.so"), "not a library");
  write_file(dir.file("orlncomp64.so"), "not a library");
  RunResult r = orlncc({}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Welcome to the Orlune"), std::string::npos) << r.output;
}

// Exported names are exactly the shared ones: the frame's private helpers
// stay hidden.
TEST(DriverTest, LibrariesExportTheSharedNamesOnly) {
  for (int bits : {32, 64}) {
    std::string lib = bindir + "/orlncomp" + std::to_string(bits) + ".so";
    void *handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char *name : {"vc_compile", "main", "vc_printf", "vc_error", "mfputs", "diag",
                             "errorset", "vc_enablewarning", "strexpand", "vc_addtag",
                             "vc_addconstant", "set_extension", "sc_debug", "errnum"})
      EXPECT_NE(dlsym(handle, name), nullptr) << bits << " " << name;
    EXPECT_NE(dlsym(handle, bits == 32 ? "Compile32" : "Compile64"), nullptr);
    EXPECT_EQ(dlsym(handle, bits == 32 ? "Compile64" : "Compile32"), nullptr);
    for (const char *name : {"frame_check_output", "frame_note_input", "frame_compiling"})
      EXPECT_EQ(dlsym(handle, name), nullptr) << bits << " " << name;
    dlclose(handle);
  }
}

// ---- full builds (need the whole compiler) ----

TEST(DriverBuildTest, BuildsTheContainerFromBothCompilations) {
  TempDir dir, reference;
  write_file(dir.file("hello.vsk"), hello);
  write_file(reference.file("hello.vsk"), hello);
  RunResult r = orlncc({"hello.vsk"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Done.\n"), std::string::npos) << r.output;
  EXPECT_FALSE(exists(dir.file("hello.ixo")));
  ASSERT_TRUE(exists(dir.file("hello.orln")));
  std::vector<Section> s = read_container(dir.file("hello.orln"));
  ASSERT_EQ(s.size(), 2u);
  // Each section is exactly what that library writes for the command line.
  std::string obj32 = compile_with_library(32, reference.path, {"hello.vsk"}, "hello.ixo");
  std::string obj64 = compile_with_library(64, reference.path, {"hello.vsk"}, "hello.ixo");
  EXPECT_EQ(s[0].data, obj32);
  EXPECT_EQ(s[1].data, obj64);
  ASSERT_GE(s[1].data.size(), 56u);
  EXPECT_EQ(s[0].data.size(), s[0].image);
  EXPECT_EQ(s[1].data.size(), s[1].image);
  EXPECT_EQ(u16(s[0].data, 10), 8);  // entry size, 32-bit cells
  EXPECT_EQ(u16(s[1].data, 10), 16); // entry size, 64-bit cells
  EXPECT_EQ(s[0].memsize, u32(s[0].data, 24));
  EXPECT_EQ(s[1].memsize, u32(s[1].data, 24));
  // 4096 cells of stack: the 64-bit image needs twice the bytes for it.
  EXPECT_GE(u32(s[1].data, 24) - u32(s[1].data, 20), 4096u * 8);
  EXPECT_EQ(u32(s[0].data, 24) - u32(s[0].data, 20), 4096u * 4);
}

TEST(DriverBuildTest, SmallestProgramSectionsFieldByField) {
  TempDir dir;
  write_file(dir.file("hello.vsk"), hello);
  RunResult r = orlncc({"hello.vsk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<Section> s = read_container(dir.file("hello.orln"));
  ASSERT_EQ(s.size(), 2u);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "32-bit section" : "64-bit section");
    const std::string &b = s[i].data;
    const uint32_t c = i == 0 ? 4 : 8;
    // No table has an entry: the name table holds only its length field,
    // and padding brings 56 + 2 up to the data alignment (one cell).
    const uint32_t cod = i == 0 ? 60 : 64;
    const uint32_t dat = cod + 6 * c; // halt 0, proc, break, zero.pri, retn
    ASSERT_GE(b.size(), (size_t)dat);
    EXPECT_EQ(u32(b, 0), dat); // the debug block follows the (empty) data
    EXPECT_EQ(u16(b, 4), 0xF1E0);
    EXPECT_EQ((uint8_t)b[6], 8);
    EXPECT_EQ((uint8_t)b[7], 8);
    EXPECT_EQ(u16(b, 8), 0x02); // debug block, run-time checks kept
    EXPECT_EQ(u16(b, 10), 2 * c);
    EXPECT_EQ(u32(b, 12), cod);
    EXPECT_EQ(u32(b, 16), dat);
    EXPECT_EQ(u32(b, 20), dat);
    EXPECT_EQ(u32(b, 24), dat + 4096 * c);
    EXPECT_EQ(u32(b, 28), 2 * c); // main follows the exit point
    for (size_t field = 32; field <= 52; field += 4)
      EXPECT_EQ(u32(b, field), 56u) << "table field " << field;
    EXPECT_EQ(u16(b, 56), 31); // longest name
    for (uint32_t at = 58; at < cod; at++)
      EXPECT_EQ(b[at], '\0') << "padding byte " << at;
    const uint64_t want[] = {120, 0, 46, 137, 89, 48};
    for (int k = 0; k < 6; k++) {
      uint64_t v = 0;
      for (uint32_t j = 0; j < c; j++)
        v |= (uint64_t)(uint8_t)b[cod + k * c + j] << (8 * j);
      EXPECT_EQ(v, want[k]) << "code cell " << k;
    }
    // The debug block: its size is what is left, one file record.
    const size_t d = dat;
    ASSERT_GE(b.size(), d + 22);
    EXPECT_EQ(u32(b, d), b.size() - d);
    EXPECT_EQ(u16(b, d + 4), 0xF1EF);
    EXPECT_EQ(u16(b, d + 8), 0);
    EXPECT_EQ(u16(b, d + 10), 1);
    EXPECT_EQ(b.substr(d + 22 + c, 10), std::string("hello.vsk\0", 10));
    EXPECT_EQ(s[i].image, b.size());
    EXPECT_EQ(s[i].memsize, dat + 4096 * c);
  }
}

TEST(DriverBuildTest, NamesFollowTheCompiler) {
  struct Case {
    std::vector<std::string> args;
    std::string container;
  } cases[] = {
      {{"-otest", "hello.vsk"}, "test.orln"},
      {{"hello.vsk", "-o=test"}, "test.orln"},
      {{"-o:first", "hello.vsk", "-osub/out.bin"}, "sub/out.orln"},
      {{"dir/a.b.vsk"}, "a.b.orln"},
      {{"plugin"}, "plugin.orln"},
      {{"x.asm.vsk"}, "x.asm.orln"},
      {{"hello.vsk", "second.vsk", "N=1"}, "hello.orln"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    fs::create_directory(dir.file("dir"));
    fs::create_directory(dir.file("sub"));
    for (const char *name : {"hello.vsk", "dir/a.b.vsk", "plugin.vk", "x.asm.vsk"})
      write_file(dir.file(name), hello);
    write_file(dir.file("second.vsk"), "f() {}\n");
    RunResult r = orlncc(c.args, dir.path);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.output;
    EXPECT_TRUE(exists(dir.file(c.container))) << c.container << "\n" << r.output;
    for (const auto &entry : fs::recursive_directory_iterator(dir.path)) {
      std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".ixo"), std::string::npos) << name;
      EXPECT_NE(name[0], '.') << name; // no temporary container left
    }
  }
}

TEST(DriverBuildTest, AssemblerAndListingOutput) {
  TempDir dir;
  write_file(dir.file("hello.vsk"), hello);
  RunResult r = orlncc({"-a", "hello.vsk"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Assembler output succeeded.\n"), std::string::npos);
  EXPECT_TRUE(exists(dir.file("hello.asm")));
  r = orlncc({"hello.vsk", "-l"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Listing output succeeded.\n"), std::string::npos);
  EXPECT_TRUE(exists(dir.file("hello.lst")));
  EXPECT_FALSE(exists(dir.file("hello.orln")));
  EXPECT_FALSE(exists(dir.file("hello.ixo")));
}

TEST(DriverBuildTest, ErrorsFailAndLeaveNothingBehind) {
  TempDir dir;
  write_file(dir.file("bad.vsk"), "main()\n{\n  undefined_name = 1;\n}\n");
  write_file(dir.file("bad.ixo"), "stale object from an earlier run");
  RunResult r = orlncc({"bad.vsk"}, dir.path);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("bad.vsk(3) : error 017: undefined symbol \"undefined_name\""),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Could not locate output file bad.ixo (compile failed).\n"),
            std::string::npos);
  EXPECT_FALSE(exists(dir.file("bad.ixo")));
  EXPECT_FALSE(exists(dir.file("bad.orln")));
  // An unwritable output directory.
  write_file(dir.file("good.vsk"), hello);
  r = orlncc({"good.vsk", "-o/nonexistent-dir/good"}, dir.path);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("fatal error 101"), std::string::npos) << r.output;
  // A missing source.
  r = orlncc({"missing.vsk"}, dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("fatal error 100"), std::string::npos) << r.output;
}

TEST(DriverBuildTest, ConfigurationFileBesideTheExecutableOnly) {
  TempDir install, work;
  for (const char *f : {"orlncc", "orlncomp32.so", "orlncomp64.so"})
    fs::copy_file(bindir + "/" + f, install.file(f));
  fs::copy(bindir + "/include", install.file("include"), fs::copy_options::recursive);
  write_file(install.file("vesk.cfg"), "CFGVALUE=3\n");
  write_file(work.file("vesk.cfg"), "-dx\n"); // would be a usage error if read
  write_file(work.file("p.vsk"), "#if CFGVALUE != 3\n#error configuration not read\n#endif\n"
                                 "main()\n{\n}\n");
  RunResult r = run(install.file("orlncc"), {"p.vsk"}, work.path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(exists(work.file("p.orln")));
}

} // namespace
