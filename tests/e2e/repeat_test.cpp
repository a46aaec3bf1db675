// Repeated compilation in one host process: both compiler libraries are
// loaded side by side (RTLD_NOW | RTLD_LOCAL, as a host would) and compile
// the end-to-end programs and a set of faulty sources (errors, fatal errors,
// too many errors, limits) over and over, alternating between the two.
//
// Every compilation of a case must give the same result code, the same
// printed text, the same object file (or none) and the same assembler text
// as its first one; the heap in use and the open file descriptors must not
// grow from one round to the next; a failed compilation leaves no object
// file behind.
//
// The inputs kept from fuzzing (fuzz/regressions/) are replayed here too,
// through both libraries and the loader, so that every build of the tests
// runs them, with or without the fuzzing tools.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../fuzz/fuzzinput.h"
#include "e2e_support.h"
#include "ixo.h"

#include "../../fuzz/sanitizer.h"

namespace fs = std::filesystem;

namespace {

// Rounds over all cases; each round compiles every case with both libraries.
constexpr int ROUNDS = 6;
// Heap growth tolerated between the second round and the last (bytes): room
// for the test framework's own bookkeeping, far below one leaked table.
constexpr long HEAP_SLACK = 16 * 1024;

// Bytes of heap in use right now.
long heap_in_use() {
#ifdef VESK_ASAN
  return (long)__sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return (long)mi.uordblks + (long)mi.hblkhd;
#endif
}

// Number of open file descriptors of this process.
int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr)
      n++;
    closedir(d);
  }
  return n;
}

// One loaded compiler library.
struct Library {
  void *handle = nullptr;
  int (*compile)(int, char **) = nullptr;   // vc_compile
  void (**outputhook)(const char *) = nullptr; // vc_outputhook
  std::string error;

  explicit Library(const std::string &path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char *e = dlerror();
      error = e != nullptr ? e : "dlopen failed";
      return;
    }
    compile = reinterpret_cast<int (*)(int, char **)>(dlsym(handle, "vc_compile"));
    outputhook = reinterpret_cast<void (**)(const char *)>(dlsym(handle, "vc_outputhook"));
    if (compile == nullptr || outputhook == nullptr)
      error = "vc_compile or vc_outputhook missing in " + path;
  }
  ~Library() {
    if (handle != nullptr)
      dlclose(handle);
  }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
};

// Text printed by the library being run.
std::string *printed = nullptr;
void capture(const char *text) {
  if (printed != nullptr)
    printed->append(text);
}

// One compilation to repeat: a source (a file of the repository, or a text
// written into the scratch directory) and the options before it.
struct Case {
  std::string name;                 // label in failure messages
  std::string path;                 // absolute source path (repository programs)
  std::string text;                 // else: the source text, written as <name>.vsk
  std::vector<std::string> options; // options before the source
  int minresult;                    // lowest result code expected (0 clean .. 3);
                                    // -1: any (programs checked by their own suite)
};

// What one compilation gave.
struct Outcome {
  int result = -1;
  std::string output;
  bool hasobject = false;
  std::vector<uint8_t> object;
  std::string asmtext;
  bool operator==(const Outcome &o) const {
    return result == o.result && output == o.output && hasobject == o.hasobject &&
           object == o.object && asmtext == o.asmtext;
  }
};

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++)
    r += s;
  return r;
}

// The faulty sources: errors, fatal errors of several kinds and limits, so
// that compilations end early from both passes and from deep recursion.
std::vector<Case> faulty_cases() {
  std::string manyerrors = "main()\n{\n";
  for (int i = 0; i < 30; i++)
    manyerrors += "    undefined" + std::to_string(i) + " = 1;\n";
  manyerrors += "}\n";
  std::string deep = "main()\n{\n    return " + repeat("(", 2000) + "1" + repeat(")", 2000) + ";\n}\n";
  std::string blocks = "main()\n{\n" + repeat("{\n", 4100) + repeat("}\n", 4100) + "}\n";
  return {
      {"syntax", "", "main()\n{\n    new a = ;\n    return a +;\n}\n", {}, 2},
      {"undefined", "", "main()\n{\n    x = 1;\n    new y;\n}\n", {}, 2},
      {"warnings", "", "f(a) { new b; return 1; }\nmain() { return 2; }\n", {}, 1},
      {"noinclude", "", "#include \"no such file\"\nmain() {}\n", {}, 2},
      {"threeonaline", "", "main() { a1; a2; a3; a4; a5; }\n", {}, 2},
      {"manyerrors", "", manyerrors, {}, 2},
      {"usererror", "", "#error stopped here\nmain() {}\n", {}, 2},
      {"unterminated", "", "main()\n{\n    if (1) {\n        new s[] = \"abc", {}, 2},
      {"deepexpr", "", deep, {}, 2},
      {"deepblocks", "", blocks, {}, 2},
      {"selfinclude", "", "#include \"selfinclude.vsk\"\nmain() {}\n", {}, 2},
      {"sizelimit", "", "main() { return 1; }\n", {"-X100"}, 2},
      {"noentry", "", "f() { return 1; }\n", {}, 2},
      {"longline", "", "main() { return 1" + repeat(" + 1", 100) + "; }\n", {}, 0},
  };
}

class RepeatTest : public ::testing::Test {
protected:
  e2e::ScratchDir scratch;
  std::string previous; // working directory before the test

  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    previous = buf;
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(previous.c_str()), 0); }

  // Compiles one case with one library in the scratch directory.
  Outcome run(Library &lib, const Case &c) {
    std::string source = c.path.empty() ? scratch.path() + "/" + c.name + ".vsk" : c.path;
    std::string base = fs::path(source).stem().string();
    std::vector<std::string> words = {"orlncc"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    words.push_back(source);
    std::vector<char *> argv;
    for (std::string &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);

    Outcome o;
    printed = &o.output;
    *lib.outputhook = capture;
    o.result = lib.compile((int)words.size(), argv.data());
    *lib.outputhook = nullptr;
    printed = nullptr;

    std::string object = scratch.path() + "/" + base + ".ixo";
    std::string asmfile = scratch.path() + "/" + base + ".asm";
    o.hasobject = fs::exists(object);
    if (o.hasobject)
      o.object = e2e::read_bytes(object);
    if (fs::exists(asmfile))
      o.asmtext = e2e::read_text(asmfile);
    std::error_code ec;
    fs::remove(object, ec);
    fs::remove(asmfile, ec);
    return o;
  }
};

TEST_F(RepeatTest, BothLibrariesCompileTheSameWayEveryTime) {
  Library lib32(VESK_BINARY_DIR "/orlncomp32.so");
  Library lib64(VESK_BINARY_DIR "/orlncomp64.so");
  ASSERT_TRUE(lib32.error.empty()) << lib32.error;
  ASSERT_TRUE(lib64.error.empty()) << lib64.error;

  std::vector<Case> cases;
  std::vector<fs::path> programs;
  for (const auto &e : fs::recursive_directory_iterator(VESK_SOURCE_DIR "/tests/e2e/programs"))
    if (e.path().extension() == ".vsk")
      programs.push_back(e.path());
  std::sort(programs.begin(), programs.end());
  ASSERT_FALSE(programs.empty());
  for (const fs::path &p : programs)
    cases.push_back({p.stem().string(), p.string(), "", {}, -1});
  // Two programs through the other output modes as well.
  cases.push_back({"asm", programs.front().string(), "", {"-a"}, -1});
  cases.push_back({"d0C", programs.back().string(), "", {"-d0", "-C+"}, -1});
  for (Case &c : faulty_cases()) {
    e2e::write_bytes(scratch.path() + "/" + c.name + ".vsk",
                     std::vector<uint8_t>(c.text.begin(), c.text.end()));
    cases.push_back(std::move(c));
  }

  std::vector<Outcome> first[2];
  long heap_after_warmup = 0;
  int fds_before = open_descriptors();
  int compilations = 0;
  for (int round = 0; round < ROUNDS; round++) {
    for (size_t i = 0; i < cases.size(); i++) {
      for (int lib = 0; lib < 2; lib++) {
        Outcome o = run(lib == 0 ? lib32 : lib64, cases[i]);
        compilations++;
        const std::string label = cases[i].name + (lib == 0 ? " (32-bit)" : " (64-bit)") +
                                  ", round " + std::to_string(round + 1);
        if (round == 0) {
          EXPECT_GE(o.result, cases[i].minresult) << label << "\n" << o.output;
          if (cases[i].minresult == 0)
            EXPECT_LE(o.result, 1) << label << "\n" << o.output;
          if (o.result >= 2)
            EXPECT_FALSE(o.hasobject) << label << ": a failed compilation left an object file";
          first[lib].push_back(std::move(o));
        } else {
          const Outcome &f = first[lib][i];
          EXPECT_EQ(o.result, f.result) << label;
          EXPECT_EQ(o.output, f.output) << label;
          EXPECT_EQ(o.hasobject, f.hasobject) << label;
          EXPECT_TRUE(o.object == f.object) << label << ": the object file differs";
          EXPECT_EQ(o.asmtext, f.asmtext) << label;
        }
      }
    }
    if (round == 1)
      heap_after_warmup = heap_in_use();
    if (round >= 1)
      EXPECT_EQ(open_descriptors(), fds_before) << "file descriptors after round " << round + 1;
  }
  long growth = heap_in_use() - heap_after_warmup;
  EXPECT_LE(growth, HEAP_SLACK) << "heap grew by " << growth << " bytes over "
                                << ROUNDS - 2 << " rounds";
  EXPECT_GE(compilations, 300);

  // Nothing else was left in the scratch directory: only the sources.
  for (const auto &e : fs::directory_iterator(scratch.path()))
    EXPECT_EQ(e.path().extension(), ".vsk") << "left behind: " << e.path();
}

// The end-to-end programs in a fixed order.
std::vector<fs::path> e2e_programs() {
  std::vector<fs::path> programs;
  for (const auto &e : fs::recursive_directory_iterator(VESK_SOURCE_DIR "/tests/e2e/programs"))
    if (e.path().extension() == ".vsk")
      programs.push_back(e.path());
  std::sort(programs.begin(), programs.end());
  return programs;
}

// An outcome kept in files <stem>.{rc,out,ixo,asm}, so that a child process
// can hand it back.
void store(const Outcome &o, const std::string &stem) {
  std::string rc = std::to_string(o.result);
  e2e::write_bytes(stem + ".rc", std::vector<uint8_t>(rc.begin(), rc.end()));
  e2e::write_bytes(stem + ".out", std::vector<uint8_t>(o.output.begin(), o.output.end()));
  if (o.hasobject)
    e2e::write_bytes(stem + ".ixo", o.object);
  e2e::write_bytes(stem + ".asm", std::vector<uint8_t>(o.asmtext.begin(), o.asmtext.end()));
}

Outcome load(const std::string &stem) {
  Outcome o;
  std::string rc = e2e::read_text(stem + ".rc");
  o.result = rc.empty() ? -1 : std::stoi(rc);
  o.output = e2e::read_text(stem + ".out");
  o.hasobject = fs::exists(stem + ".ixo");
  if (o.hasobject)
    o.object = e2e::read_bytes(stem + ".ixo");
  o.asmtext = e2e::read_text(stem + ".asm");
  return o;
}

// Runs `body` in a child process and waits for it; true when it ended with
// status 0. The child loads the libraries itself, so it starts from
// whatever a freshly loaded library holds.
bool in_child(const std::function<void()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whatever one compilation leaves behind in a library must not reach the
// next one: every program compiled right after a different one gives what
// it gives in a process of its own, with both libraries, as an object file
// and as assembler text.
TEST_F(RepeatTest, AProgramCompiledAfterAnotherGivesWhatAFreshProcessGives) {
  const std::vector<fs::path> programs = e2e_programs();
  ASSERT_GE(programs.size(), 2u);
  const char *const libraries[] = {VESK_BINARY_DIR "/orlncomp32.so",
                                   VESK_BINARY_DIR "/orlncomp64.so"};
  const std::vector<std::string> modes[] = {{}, {"-a"}};
  const std::string results = scratch.path() + "/results";
  fs::create_directories(results);
  auto stem = [&](const char *kind, int lib, int mode, size_t i) {
    return results + "/" + kind + std::to_string(lib) + "-" + std::to_string(mode) + "-" +
           std::to_string(i);
  };
  for (int lib = 0; lib < 2; lib++) {
    for (int mode = 0; mode < 2; mode++) {
      // Each program alone in a fresh process.
      for (size_t i = 0; i < programs.size(); i++) {
        ASSERT_TRUE(in_child([&] {
          Library library(libraries[lib]);
          if (!library.error.empty())
            _exit(1);
          store(run(library, {"fresh", programs[i].string(), "", modes[mode], -1}),
                stem("fresh", lib, mode, i));
        })) << programs[i];
      }
      // All of them one after the other in one process, each after the
      // program before it; the first one after the last.
      ASSERT_TRUE(in_child([&] {
        Library library(libraries[lib]);
        if (!library.error.empty())
          _exit(1);
        run(library, {"last", programs.back().string(), "", modes[mode], -1});
        for (size_t i = 0; i < programs.size(); i++)
          store(run(library, {"after", programs[i].string(), "", modes[mode], -1}),
                stem("after", lib, mode, i));
      }));
      int texts = 0; // objects (plain) or assembler texts (-a) compared
      for (size_t i = 0; i < programs.size(); i++) {
        const std::string label = programs[i].string() + (lib == 0 ? " (32-bit" : " (64-bit") +
                                  (mode == 0 ? ")" : ", -a)");
        Outcome fresh = load(stem("fresh", lib, mode, i));
        Outcome after = load(stem("after", lib, mode, i));
        ASSERT_GE(fresh.result, 0) << label;
        EXPECT_EQ(after.result, fresh.result) << label;
        EXPECT_EQ(after.output, fresh.output) << label;
        EXPECT_EQ(after.hasobject, fresh.hasobject) << label;
        EXPECT_TRUE(after.object == fresh.object) << label << ": the object file differs";
        EXPECT_EQ(after.asmtext, fresh.asmtext) << label;
        texts += (mode == 0 ? !fresh.object.empty() : !fresh.asmtext.empty()) ? 1 : 0;
      }
      EXPECT_GE(texts, (int)programs.size() / 2) << "too few programs compiled";
    }
  }
  fs::remove_all(results);
}

// Constants declared in a function while a local variable hides a global
// constant of the same name from the constant lookup: the global one is
// found and reused (warning 201). Its field list must be released once,
// never overwritten (a leak) nor taken for a field's length (a bad free).
TEST_F(RepeatTest, ConstantsBehindLocalVariablesLeaveNoHeap) {
  Library lib32(VESK_BINARY_DIR "/orlncomp32.so");
  Library lib64(VESK_BINARY_DIR "/orlncomp64.so");
  ASSERT_TRUE(lib32.error.empty()) << lib32.error;
  ASSERT_TRUE(lib64.error.empty()) << lib64.error;
  const std::vector<Case> cases = {
      {"enumroot", "", "enum E { a }\nmain() { new E = 1; enum E { b }; return E + a; }\n", {}, 1},
      {"enumfield", "", "enum R { x }\nmain() { new R = 1; enum { R }; return R + x; }\n", {}, 1},
      {"constant", "", "enum R { x }\nmain() { new R = 1; const R = 2; return R + x; }\n", {}, 1},
  };
  for (const Case &c : cases)
    e2e::write_bytes(scratch.path() + "/" + c.name + ".vsk",
                     std::vector<uint8_t>(c.text.begin(), c.text.end()));
  constexpr int TIMES = 100; // each leaked list would take far more than the slack
  long heap_after_warmup = 0;
  for (int round = 0; round <= TIMES; round++) {
    for (const Case &c : cases)
      for (int lib = 0; lib < 2; lib++) {
        Outcome o = run(lib == 0 ? lib32 : lib64, c);
        EXPECT_EQ(o.result, c.minresult) << c.name << "\n" << o.output;
        EXPECT_TRUE(o.hasobject) << c.name;
      }
    if (round == 0)
      heap_after_warmup = heap_in_use();
  }
  long growth = heap_in_use() - heap_after_warmup;
  EXPECT_LE(growth, HEAP_SLACK) << "heap grew by " << growth << " bytes";
}

// The kept compiler inputs, read as the fuzz target reads them (an option
// byte, then up to three files), in both libraries: each compilation ends
// with a result code, leaves no object file when it failed, and an object
// file it leaves loads.
TEST_F(RepeatTest, KeptFuzzInputsEndSoundly) {
  Library lib32(VESK_BINARY_DIR "/orlncomp32.so");
  Library lib64(VESK_BINARY_DIR "/orlncomp64.so");
  ASSERT_TRUE(lib32.error.empty()) << lib32.error;
  ASSERT_TRUE(lib64.error.empty()) << lib64.error;
  const fs::path kept = VESK_SOURCE_DIR "/fuzz/regressions/compile";
  if (!fs::is_directory(kept))
    GTEST_SKIP() << "no kept inputs";
  int count = 0;
  for (const auto &e : fs::directory_iterator(kept)) {
    std::vector<uint8_t> input = e2e::read_bytes(e.path().string());
    if (input.empty())
      continue;
    const fuzz::OptionSet &set = fuzz::option_sets()[input[0] % fuzz::option_sets().size()];
    std::vector<std::string> files =
        fuzz::split_files(std::string(input.begin() + 1, input.end()), fuzz::FILE_COUNT);
    for (size_t i = 0; i < fuzz::FILE_COUNT; i++) {
      std::error_code ec;
      fs::remove(scratch.path() + "/" + fuzz::FILE_NAMES[i], ec);
      if (i < files.size())
        e2e::write_bytes(scratch.path() + "/" + fuzz::FILE_NAMES[i],
                         std::vector<uint8_t>(files[i].begin(), files[i].end()));
    }
    for (int lib = 0; lib < 2; lib++) {
      Case c{"main", scratch.path() + "/main.vsk", "", set.args, -1};
      Outcome o = run(lib == 0 ? lib32 : lib64, c);
      const std::string label = e.path().filename().string() + (lib == 0 ? " (32-bit)" : " (64-bit)");
      EXPECT_GE(o.result, 0) << label;
      EXPECT_LE(o.result, 3) << label;
      if (o.result >= 2)
        EXPECT_FALSE(o.hasobject) << label << ": a failed compilation left an object file";
      if (o.hasobject) {
        ixo::Image image;
        std::string error;
        EXPECT_TRUE(ixo::load_object(o.object.data(), o.object.size(), image, error))
            << label << ": " << error;
      }
      count++;
    }
    for (const char *name : fuzz::OUTPUT_NAMES) {
      std::error_code ec;
      fs::remove(scratch.path() + "/" + name, ec);
    }
  }
  EXPECT_GT(count, 0);
}

// The kept object and container files: the loader refuses or accepts each,
// and what it accepts runs to an end within a step limit.
TEST(KeptFuzzInputs, LoaderAndMachineEndSoundly) {
  const fs::path kept = VESK_SOURCE_DIR "/fuzz/regressions/ixo";
  if (!fs::is_directory(kept))
    GTEST_SKIP() << "no kept inputs";
  for (const auto &e : fs::directory_iterator(kept)) {
    std::vector<uint8_t> input = e2e::read_bytes(e.path().string());
    if (input.empty())
      continue;
    SCOPED_TRACE(e.path().filename().string());
    uint8_t mode = input[0];
    ixo::Image image;
    std::string error;
    bool loaded = (mode & 1) != 0
                      ? ixo::load_container(input.data() + 1, input.size() - 1, (mode & 2) ? 8 : 4,
                                            image, error)
                      : ixo::load_object(input.data() + 1, input.size() - 1, image, error);
    if (!loaded) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ixo::NativeTable natives;
    ixo::add_standard_natives(natives);
    ixo::Options options;
    options.step_limit = 100000;
    options.stack_cells = 1024;
    if (image.cellsize == 4) {
      ixo::Machine<int32_t> m(image, natives, options);
      m.set_output([](std::string_view) {});
      if (m.ok() && image.entry >= 0)
        (void)m.run_main();
    } else {
      ixo::Machine<int64_t> m(image, natives, options);
      m.set_output([](std::string_view) {});
      if (m.ok() && image.entry >= 0)
        (void)m.run_main();
    }
  }
}

} // namespace
