// The build driver end to end: runs the built orlncc (from the build
// directory) in private temporary directories and checks its messages,
// exit status, the plugin container and the files it leaves behind.
//
// The tests that build a container need the whole compiler (parser,
// assembler); they fail until those subsystems are integrated.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <signal.h>
#include <thread>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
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

// Runs `program` with `args` in `dir`, standard input from /dev/null, or
// with `openinput` from a pipe that stays open (nothing ever arrives).
RunResult run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
              bool openinput = false) {
  int pipefd[2], inputfd[2];
  RunResult result;
  if (pipe(pipefd) != 0 || pipe(inputfd) != 0)
    return result;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    int null = open("/dev/null", O_RDONLY);
    dup2(openinput ? inputfd[0] : null, 0);
    if (openinput)
      alarm(30); // a driver that waits for a key is ended, not waited for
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
  close(inputfd[0]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    result.output.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(inputfd[1]);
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
  // The driver writes no object file and so removes none: a file of that
  // name is the user's.
  EXPECT_EQ(read_file(dir.file("bad.ixo")), "stale object from an earlier run");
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

// ---- the hand-off, both compilations at once, outputs and inputs ----

TEST(DriverTest, HelpAndUsageWaitForAKeyOnlyOnATerminal) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        std::vector<std::string>{"-?"},
                                        std::vector<std::string>{"--help"}}) {
    RunResult r = run(bindir + "/orlncc", args, dir.path, true);
    EXPECT_EQ(r.status, 0) << r.output; // 128 + SIGALRM when it waited
  }
}

// All files below `dir` whose names are not in `expected`.
std::vector<std::string> unexpected_files(const std::string &dir,
                                          const std::vector<std::string> &expected) {
  std::vector<std::string> extra;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory())
      continue;
    std::string name = fs::relative(entry.path(), dir).string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end())
      extra.push_back(name);
  }
  return extra;
}

TEST(DriverBuildTest, ResponseFilesNameTheOutputsForTheDriverToo) {
  struct Case {
    std::string response;
    std::string message;               // part of the output
    std::vector<std::string> outputs;  // files the run leaves
  } cases[] = {
      {"hello.vsk\n", "Done.\n", {"hello.orln"}},
      {"hello.vsk -otest\n", "Done.\n", {"test.orln"}},
      {"-osub/out hello.vsk\n", "Done.\n", {"sub/out.orln"}},
      {"hello.vsk -a\n", "Assembler output succeeded.\n", {"hello.asm"}},
      {"-l hello.vsk\n", "Listing output succeeded.\n", {"hello.lst"}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    fs::create_directory(dir.file("sub"));
    write_file(dir.file("hello.vsk"), hello);
    write_file(dir.file("r.txt"), c.response);
    RunResult r = orlncc({"@r.txt"}, dir.path);
    EXPECT_EQ(r.status, 0) << c.response << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.response << r.output;
    std::vector<std::string> expected = c.outputs;
    expected.push_back("hello.vsk");
    expected.push_back("r.txt");
    EXPECT_EQ(unexpected_files(dir.path, expected), std::vector<std::string>{}) << c.response;
    for (const std::string &out : c.outputs)
      EXPECT_TRUE(exists(dir.file(out))) << c.response << out;
  }
}

TEST(DriverBuildTest, AFailureOfThe64BitCompilationIsShownAfterThe32BitMessages) {
  struct Case {
    const char *source;
    const char *error; // part of the 64-bit compilation's message
  } cases[] = {
      {"#if cellbits == 64\n#error \"64-bit only\"\n#endif\nmain()\n{\n}\n",
       "p.vsk(2) : fatal error 111: user error: \"64-bit only\""},
      {"main()\n{\n  new a[300000000];\n  a[0] = 1;\n}\n", "p.vsk(3) : error 009"},
      {"#pragma dynamic 0xffffffffffff\nmain()\n{\n}\n", "fatal error 106"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    write_file(dir.file("p.vsk"), c.source);
    RunResult r = orlncc({"p.vsk"}, dir.path);
    EXPECT_EQ(r.status, 1) << r.output;
    size_t summary = r.output.find("Total requirements:");
    size_t mark = r.output.find("The 64-bit compilation reports:\n");
    size_t error = r.output.find(c.error);
    size_t last = r.output.find("Could not locate output file on second pass (compile failed).\n");
    EXPECT_NE(summary, std::string::npos) << r.output; // the 32-bit compilation succeeded
    EXPECT_NE(mark, std::string::npos) << r.output;
    EXPECT_NE(error, std::string::npos) << r.output;
    EXPECT_NE(last, std::string::npos) << r.output;
    EXPECT_TRUE(summary < mark && mark < error && error < last) << r.output;
    EXPECT_EQ(unexpected_files(dir.path, {"p.vsk"}), std::vector<std::string>{});
    // The same with an error file: the messages go there, in that order.
    r = orlncc({"p.vsk", "-ep.err"}, dir.path);
    EXPECT_EQ(r.status, 1) << r.output;
    std::string errors = read_file(dir.file("p.err"));
    mark = errors.find("The 64-bit compilation reports:\n");
    EXPECT_NE(mark, std::string::npos) << errors;
    EXPECT_NE(errors.find(c.error, mark), std::string::npos) << errors;
  }
}

TEST(DriverBuildTest, NoOutputReplacesOrRemovesAnInput) {
  struct Case {
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    int status;
    std::string refused; // the output refused, when status is 1
  } cases[] = {
      // An included file named like the object file: no object file is
      // written, so it stays; the plugin is built.
      {{{"m1.vsk", "#include \"inc.ixo\"\nmain()\n{\n}\n"}, {"inc.ixo", "const INC = 1;\n"}},
       {"m1.vsk", "-oinc"}, 0, ""},
      // The prefix file named like the object file.
      {{{"m.vsk", "main()\n{\n}\n"}, {"pre.ixo", "#include <default>\nconst PRE = 1;\n"}},
       {"m.vsk", "-ppre.ixo", "-opre"}, 0, ""},
      // An included file named like the plugin.
      {{{"m2.vsk", "#include \"inc2.orln\"\nmain()\n{\n}\n"}, {"inc2.orln", "const INC = 2;\n"}},
       {"m2.vsk", "-oinc2"}, 1, "inc2.orln"},
      // An included file named like the assembler text.
      {{{"m3.vsk", "#include \"m3.asm\"\nmain()\n{\n}\n"}, {"m3.asm", "const INC = 3;\n"}},
       {"-a", "m3.vsk"}, 1, "m3.asm"},
      // An included file named as the error file, with a message to write.
      {{{"m4.vsk", "#include \"m4.inc\"\nmain()\n{\n  new unused;\n}\n"}, {"m4.inc", "const INC = 4;\n"}},
       {"m4.vsk", "-em4.inc"}, 1, "m4.inc"},
      // An included file named as the report.
      {{{"m5.vsk", "#include \"m5.xml\"\nmain()\n{\n}\n"}, {"m5.xml", "const INC = 5;\n"}},
       {"m5.vsk", "-rm5.xml"}, 1, "m5.xml"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::vector<std::string> names;
    for (const auto &f : c.files) {
      write_file(dir.file(f.first), f.second);
      names.push_back(f.first);
    }
    RunResult r = orlncc(c.args, dir.path);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.output;
    for (const auto &f : c.files)
      EXPECT_EQ(read_file(dir.file(f.first)), f.second) << f.first;
    if (c.status == 1) {
      EXPECT_NE(r.output.find("fatal error 101: cannot write to file: \"" + c.refused + "\""),
                std::string::npos)
          << r.output;
      EXPECT_EQ(unexpected_files(dir.path, names), std::vector<std::string>{}) << c.refused;
    }
  }
}

// The report is left as the 64-bit compilation wrote it (last, in the
// order of the compilations); the error file holds the 32-bit messages.
TEST(DriverBuildTest, ReportAndErrorFileAsTheOrderOfTheCompilationsLeavesThem) {
  TempDir dir, reference;
  const char *source = "/** the largest cell */\nconst Big = cellmax;\n"
                       "/** entry */\nmain()\n{\n  return Big;\n}\n";
  write_file(dir.file("doc.vsk"), source);
  write_file(reference.file("doc.vsk"), source);
  RunResult r = orlncc({"doc.vsk", "-r"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.output;
  compile_with_library(64, reference.path, {"doc.vsk", "-r"}, "doc.ixo");
  std::string report64 = read_file(reference.file("doc.xml"));
  EXPECT_NE(report64.find("9223372036854775807"), std::string::npos) << report64;
  EXPECT_EQ(read_file(dir.file("doc.xml")), report64);
  EXPECT_TRUE(exists(dir.file("veskdoc.xsl")));

  write_file(dir.file("warn.vsk"), "main()\n{\n  new unused;\n}\n");
  r = orlncc({"warn.vsk", "-ewarn.err"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir.file("warn.err")),
            "warn.vsk(4) : warning 203: symbol is never used: \"unused\"\n");
}

// Each section of a plugin with an image of many compression pieces
// inflates (zlib's own uncompress) to exactly what that library writes,
// and the stream is hardly larger than zlib's at its default level.
TEST(DriverBuildTest, LargeImagesInflateToTheObjectFiles) {
  TempDir dir, reference;
  std::string source = "new const table[] = {";
  std::mt19937 random(17);
  for (int i = 0; i < 150000; i++)
    source += std::to_string(random() % 5000) + (i + 1 < 150000 ? (i % 20 == 19 ? ",\n" : ",") : "};\n");
  source += "main()\n{\n  return table[1];\n}\n";
  write_file(dir.file("big.vsk"), source);
  write_file(reference.file("big.vsk"), source);
  RunResult r = orlncc({"big.vsk"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<Section> s = read_container(dir.file("big.orln"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].data, compile_with_library(32, reference.path, {"big.vsk"}, "big.ixo"));
  EXPECT_EQ(s[1].data, compile_with_library(64, reference.path, {"big.vsk"}, "big.ixo"));
  for (const Section &section : s) {
    EXPECT_GT(section.data.size(), 2 * 256 * 1024u);
    uLongf length = compressBound(section.data.size());
    std::vector<unsigned char> packed(length);
    ASSERT_EQ(compress(packed.data(), &length, (const Bytef *)section.data.data(),
                       section.data.size()), Z_OK);
    EXPECT_LE(section.packed, length + length / 100) << "zlib: " << length;
  }
}

// Two builds at once in one folder: of two different sources with the same
// base name, and of the same source. Each run that ends well leaves a
// plugin whose two sections are one program's; nothing else is left.
TEST(DriverBuildTest, ConcurrentBuildsInOneFolderKeepTheirPluginsWhole) {
  TempDir dir, reference;
  fs::create_directory(dir.file("a"));
  fs::create_directory(dir.file("b"));
  std::string sourcea = "main()\n{\n  return 1;\n}\n";
  std::string sourceb = "f(x)\n{\n  return x * 2;\n}\nmain()\n{\n  return f(3);\n}\n";
  write_file(dir.file("a/x.vsk"), sourcea);
  write_file(dir.file("b/x.vsk"), sourceb);
  write_file(reference.file("a.vsk"), sourcea);
  write_file(reference.file("b.vsk"), sourceb);
  // The debug block names the source: compile the references under the
  // same names.
  fs::create_directory(reference.file("a"));
  fs::create_directory(reference.file("b"));
  write_file(reference.file("a/x.vsk"), sourcea);
  write_file(reference.file("b/x.vsk"), sourceb);
  std::string a32 = compile_with_library(32, reference.path, {"a/x.vsk"}, "x.ixo");
  std::string a64 = compile_with_library(64, reference.path, {"a/x.vsk"}, "x.ixo");
  std::string b32 = compile_with_library(32, reference.path, {"b/x.vsk"}, "x.ixo");
  std::string b64 = compile_with_library(64, reference.path, {"b/x.vsk"}, "x.ixo");
  for (bool same : {false, true}) {
    for (int pair = 0; pair < 8; pair++) {
      RunResult first, second;
      std::thread other([&] { second = orlncc({same ? "a/x.vsk" : "b/x.vsk"}, dir.path); });
      first = orlncc({"a/x.vsk"}, dir.path);
      other.join();
      EXPECT_EQ(first.status, 0) << first.output;
      EXPECT_EQ(second.status, 0) << second.output;
      std::vector<Section> s = read_container(dir.file("x.orln"));
      ASSERT_EQ(s.size(), 2u);
      bool isa = s[0].data == a32 && s[1].data == a64;
      bool isb = s[0].data == b32 && s[1].data == b64;
      EXPECT_TRUE(isa || (isb && !same)) << "pair " << pair;
      EXPECT_EQ(unexpected_files(dir.path, {"a/x.vsk", "b/x.vsk", "x.orln"}),
                std::vector<std::string>{});
    }
  }
}

// A run killed at any moment leaves the plugin as it was or as the run
// made it, and at most a temporary of its own, which the next run removes.
TEST(DriverBuildTest, AKilledBuildLeavesTheOldOrTheNewPlugin) {
  TempDir dir;
  std::string sources[2];
  for (int k = 0; k < 2; k++) {
    std::string text;
    for (int i = 0; i < 3000; i++)
      text += "f" + std::to_string(i) + "(x)\n{\n  return x + " + std::to_string(i + k) + ";\n}\n";
    text += "main()\n{\n  return f1(2);\n}\n";
    sources[k] = text;
  }
  std::string plugins[2];
  for (int k = 0; k < 2; k++) {
    write_file(dir.file("x.vsk"), sources[k]);
    ASSERT_EQ(orlncc({"x.vsk", "-v0"}, dir.path).status, 0);
    plugins[k] = read_file(dir.file("x.orln"));
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(orlncc({"x.vsk", "-v0"}, dir.path).status, 0);
  int span = (int)std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start).count();
  std::mt19937 random(5);
  int current = 1;
  for (int round = 0; round < 24; round++) {
    int next = round % 2;
    write_file(dir.file("x.vsk"), sources[next]);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(dir.path.c_str()) != 0)
        _exit(127);
      execl((bindir + "/orlncc").c_str(), "orlncc", "x.vsk", "-v0", (char *)nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (span + span / 4 + 1)));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    std::string plugin = read_file(dir.file("x.orln"));
    EXPECT_TRUE(plugin == plugins[current] || plugin == plugins[next]) << "round " << round;
    if (plugin == plugins[next])
      current = next;
    for (const std::string &name : unexpected_files(dir.path, {"x.vsk", "x.orln"}))
      EXPECT_EQ(name.rfind(".x.orln.part-", 0), 0u) << name;
  }
  // A temporary left by a killed run is old enough to be taken for stale
  // after two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(orlncc({"x.vsk", "-v0"}, dir.path).status, 0);
  EXPECT_EQ(unexpected_files(dir.path, {"x.vsk", "x.orln"}), std::vector<std::string>{});
}

} // namespace
