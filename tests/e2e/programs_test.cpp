// The end-to-end suite: every tests/e2e/programs/**/*.vsk is compiled by the
// built orlncc in three variants (default, "-d3", "-C"), both sections of
// each .orln are run in the interpreter (32-bit and 64-bit cells), and every
// run must print the expected output and end the expected way.
//
// Expectations are comment lines in the program:
//   // expect: <text>   one line of expected output (a line end follows it)
//   // expect32: <text> the same for the 32-bit cell run only (expect64: 64)
//   // end: <how>       how the run ends: normal (the default), exit, assert,
//                       sleep, state, bounds, memory, divide, native, collision
//   // value: <n>       the value main returns (or exit passes on)
//   // call: <f> <arg>... = <n>   after main, public function f with these
//                       arguments must end normally and return n
//   // options: <opt>... compiler options added to every variant
//   // diagnostics: <n>... the numbers of the diagnostics the compiler must
//                       print, in order ("none" for a clean compile); with
//                       an error among them no plugin file may be left, and
//                       nothing is run
// A sibling <name>.out file, when present, holds the exact expected output
// instead of the expect lines.
#include "ixo.h"

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <optional>
#include <regex>

namespace fs = std::filesystem;

namespace {

struct Expectation {
  std::string output[2];       // what the natives print, 32-bit and 64-bit cells
  std::string end = "normal";  // how the run ends
  std::optional<int64_t> value;// main's result
  struct Call {
    std::string name;          // public function
    std::vector<int64_t> args; // its arguments
    int64_t result;            // what it must return
  };
  std::vector<Call> calls;     // run after main, on the same machine
  std::vector<std::string> options; // added to every compile variant
  std::optional<std::vector<int>> diagnostics; // what the compiler must report
  // Whether the expected diagnostics hold an error (or a fatal error).
  bool fails() const {
    return diagnostics && std::any_of(diagnostics->begin(), diagnostics->end(),
                                      [](int n) { return n < 200; });
  }
};

Expectation read_expectation(const fs::path &src) {
  Expectation e;
  std::istringstream in(e2e::read_text(src.string()));
  std::string line;
  auto after = [&](const char *key, std::string &rest) {
    size_t at = line.find(key);
    if (at == std::string::npos)
      return false;
    rest = line.substr(at + strlen(key));
    return true;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::string rest;
    int which = -1; // both cell sizes
    if (after("// expect:", rest) || (after("// expect32:", rest) && (which = 0, true)) ||
        (after("// expect64:", rest) && (which = 1, true))) {
      if (!rest.empty() && rest[0] == ' ')
        rest.erase(0, 1);
      for (int k = 0; k < 2; ++k)
        if (which < 0 || which == k)
          e.output[k] += rest + "\n";
    }
    else if (after("// end: ", rest))
      e.end = rest;
    else if (after("// options: ", rest)) {
      std::istringstream words(rest);
      for (std::string w; words >> w;)
        e.options.push_back(w);
    }
    else if (after("// diagnostics: ", rest)) {
      std::istringstream words(rest);
      e.diagnostics.emplace();
      for (std::string w; words >> w;)
        if (w != "none")
          e.diagnostics->push_back(std::stoi(w));
    }
    else if (after("// value: ", rest))
      e.value = std::stoll(rest, nullptr, 0);
    else if (after("// call: ", rest)) {
      // "<name> <arg>... = <result>"
      std::istringstream words(rest);
      Expectation::Call c;
      std::string w;
      words >> c.name;
      while (words >> w && w != "=")
        c.args.push_back(std::stoll(w, nullptr, 0));
      words >> w;
      c.result = std::stoll(w, nullptr, 0);
      e.calls.push_back(std::move(c));
    }
  }
  fs::path out = src;
  out.replace_extension(".out");
  if (fs::exists(out))
    e.output[0] = e.output[1] = e2e::read_text(out.string());
  return e;
}

// Whether a run ended the way the expectation names.
bool ended_as(const ixo::RunResult &r, const std::string &end) {
  using S = ixo::Status;
  struct {
    const char *name;
    S status;
    int64_t code;
  } table[] = {
      {"normal", S::Halt, ixo::HALT_NORMAL}, {"exit", S::Halt, ixo::HALT_EXIT},
      {"assert", S::Halt, ixo::HALT_ASSERT}, {"sleep", S::Halt, ixo::HALT_SLEEP},
      {"state", S::Halt, ixo::HALT_STATE},   {"bounds", S::Bounds, 0},
      {"memory", S::MemoryAccess, 0},        {"divide", S::Divide, 0},
      {"native", S::NativeFailed, 0},        {"collision", S::StackHeapCollision, 0},
  };
  for (auto &t : table)
    if (end == t.name)
      return r.status == t.status && (t.status != S::Halt || r.code == t.code);
  return false;
}

// The numbers of the diagnostics in a compiler log, in order.
std::vector<int> diagnostic_numbers(const std::string &log) {
  static const std::regex line(R"(\) : (?:error|fatal error|warning) (\d{3}): )");
  std::vector<int> numbers;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    numbers.push_back(std::stoi((*it)[1].str()));
  return numbers;
}

std::string programs_dir() { return std::string(VESK_SOURCE_DIR) + "/tests/e2e/programs"; }

std::vector<std::string> find_programs() {
  std::vector<std::string> list;
  std::error_code ec;
  if (!fs::is_directory(programs_dir(), ec))
    return list;
  for (auto &entry : fs::recursive_directory_iterator(programs_dir(), ec))
    if (entry.is_regular_file() && entry.path().extension() == ".vsk")
      list.push_back(fs::relative(entry.path(), programs_dir()).string());
  std::sort(list.begin(), list.end());
  return list;
}

// The compile variants: name and extra options.
const std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
    {"default", {}},
    {"d3", {"-d3"}},
    {"compact", {"-C"}},
};

// Steps a test program may run.
constexpr uint64_t STEP_LIMIT = 50'000'000;

template <typename C>
ixo::RunResult run_image(const ixo::Image &image, const Expectation &want, std::string &out,
                         std::string &error) {
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  ixo::Options opt;
  opt.step_limit = STEP_LIMIT;
  ixo::Machine<C> m(image, natives, opt);
  if (!m.ok()) {
    error = m.error();
    return {};
  }
  m.set_output([&](std::string_view t) {
    if (out.size() < 1'000'000)
      out += t;
  });
  ixo::RunResult r = m.run_main();
  for (const Expectation::Call &c : want.calls) {
    ixo::RunResult cr = m.call_public(c.name, c.args);
    EXPECT_TRUE(cr.normal()) << c.name << ": " << cr.describe();
    EXPECT_EQ(cr.value, c.result) << c.name;
  }
  return r;
}

class Programs : public ::testing::TestWithParam<std::string> {};

TEST_P(Programs, RunsAsExpected) {
  const fs::path src = fs::path(programs_dir()) / GetParam();
  const Expectation want = read_expectation(src);
  e2e::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty()) << "cannot create a scratch directory";
  const std::string bin = VESK_BINARY_DIR;
  for (const auto &[vname, options] : variants) {
    SCOPED_TRACE("variant " + vname);
    const std::string base = dir.path() + "/" + src.stem().string() + "_" + vname;
    std::vector<std::string> argv = {bin + "/orlncc", src.string(), "-o" + base};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), want.options.begin(), want.options.end());
    int rc = e2e::run_program(argv, bin, base + ".log");
    const std::string log = e2e::read_text(base + ".log");
    if (want.diagnostics)
      EXPECT_EQ(diagnostic_numbers(log), *want.diagnostics) << log;
    if (want.fails()) {
      EXPECT_FALSE(fs::exists(base + ".orln")) << log;
      continue;
    }
    ASSERT_TRUE(fs::exists(base + ".orln"))
        << "no plugin file (orlncc status " << rc << "); compiler output:\n" << log;
    for (int cs : {4, 8}) {
      SCOPED_TRACE(std::to_string(cs * 8) + "-bit cells");
      ixo::Image image;
      std::string error;
      ASSERT_TRUE(ixo::load_file(base + ".orln", cs, image, error)) << error;
      std::string out;
      ixo::RunResult r = cs == 4 ? run_image<int32_t>(image, want, out, error)
                                 : run_image<int64_t>(image, want, out, error);
      ASSERT_TRUE(error.empty()) << error;
      EXPECT_EQ(out, want.output[cs == 4 ? 0 : 1]);
      EXPECT_TRUE(ended_as(r, want.end)) << "expected end \"" << want.end << "\", got: " << r.describe();
      if (want.value)
        EXPECT_EQ(r.value, *want.value) << r.describe();
    }
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string n = info.param;
  if (n.size() > 4)
    n.resize(n.size() - 4); // ".vsk"
  for (char &c : n)
    if (!isalnum((unsigned char)c))
      c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(E2E, Programs, ::testing::ValuesIn(find_programs()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Programs);

// orlnrun on a compiled plugin: the output, the exit status for a normal end,
// a run-time error and a damaged file, in both cell sizes.
TEST(Orlnrun, RunsCompiledPlugins) {
  e2e::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string bin = VESK_BINARY_DIR;
  struct {
    const char *program;
    int status;
    const char *report; // in the report of how the run ended ("" for none)
  } cases[] = {{"basics/hello.vsk", 0, ""},
               {"checks/bounds.vsk", 2, "orlnrun: bounds error (index 5, limit 4) at code address 0x"},
               {"checks/bounds.vsk", 2, "/bounds.vsk line 12 ("},
               {"checks/check.vsk", 2, "two times two) at code address 0x"},
               {"checks/check.vsk", 2, "/check.vsk line 8 ("},
               {"checks/assert.vsk", 1, ""}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.program);
    fs::path src = fs::path(programs_dir()) / c.program;
    std::string base = dir.path() + "/" + src.stem().string();
    int rc = e2e::run_program({bin + "/orlncc", src.string(), "-o" + base}, bin, base + ".log");
    ASSERT_TRUE(fs::exists(base + ".orln")) << e2e::read_text(base + ".log");
    Expectation want = read_expectation(src);
    for (const char *cell : {"32", "64"}) {
      std::string log = base + ".run" + cell;
      rc = e2e::run_program({bin + "/orlnrun", "-q", "--cell", cell, "--steps", "10000000", base + ".orln"},
                            dir.path(), log);
      std::string text = e2e::read_text(log);
      EXPECT_EQ(rc, c.status) << text;
      const std::string &o = want.output[cell[0] == '3' ? 0 : 1];
      EXPECT_EQ(text.substr(0, o.size()), o);
      EXPECT_NE(text.find(c.report), std::string::npos) << text;
    }
    // A truncated container is a load error (status 3), not a crash.
    std::vector<uint8_t> bytes = e2e::read_bytes(base + ".orln");
    bytes.resize(bytes.size() / 2);
    e2e::write_bytes(base + "_cut.orln", bytes);
    rc = e2e::run_program({bin + "/orlnrun", base + "_cut.orln"}, dir.path(), base + ".cut");
    EXPECT_EQ(rc, 3) << e2e::read_text(base + ".cut");
  }
}

} // namespace
