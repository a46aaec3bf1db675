// Fixed limits are bounds: every source that goes past one of them ends
// with a numbered diagnostic, never with a crash, a hang or unbounded
// memory, and a source just inside the limit compiles. Each compilation
// runs in a child process, so a crash (a stack overflow from deep
// recursion, say) or a hang shows up as the failure of its own case.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler.h"
#include "testutil.h"

#include "../../fuzz/sanitizer.h"

namespace {

// Exit status of a child whose compilation leaked memory.
constexpr int LEAKED = 23;

// Seconds a single compilation may take before it counts as a hang.
constexpr unsigned HANG_SECONDS = 120;

std::string repeat(const std::string &s, int n) {
  std::string r;
  r.reserve(s.size() * (size_t)n);
  for (int i = 0; i < n; i++)
    r += s;
  return r;
}

// What a compilation in the child gave; `signal` is the signal that ended
// the child (0 when it exited normally).
struct Isolated {
  int code = -1;
  int signal = 0;
  std::vector<int> diagnostics;
  bool has(int number) const {
    return std::find(diagnostics.begin(), diagnostics.end(), number) != diagnostics.end();
  }
};

// Compiles `files` (the first one is the main source) with `options` in a
// child process and returns its result code and diagnostic numbers.
Isolated isolated(const std::map<std::string, std::string> &files, const std::string &main,
                  const std::vector<std::string> &options = {}) {
  Isolated r;
  int fd[2];
  if (pipe(fd) != 0)
    return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    alarm(HANG_SECONDS);
    CompileResult c;
    {
      // _exit below skips destructors: the directory goes before it
      TempDir dir;
      std::vector<std::string> args = options;
      args.push_back(main);
      c = compile_in(dir, files, args);
    }
    std::vector<int> out;
    out.push_back(c.code);
    out.insert(out.end(), c.diagnostics.begin(), c.diagnostics.end());
    size_t bytes = out.size() * sizeof(int);
    const char *p = reinterpret_cast<const char *>(out.data());
    while (bytes > 0) {
      ssize_t n = write(fd[1], p, bytes);
      if (n <= 0)
        break;
      p += n;
      bytes -= (size_t)n;
    }
    close(fd[1]);
    // _exit skips the leak check that runs at a normal exit: run it here.
    int leaked = 0;
#ifdef VESK_ASAN
    leaked = __lsan_do_recoverable_leak_check();
#endif
    _exit(leaked != 0 ? LEAKED : 0);
  }
  close(fd[1]);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0)
    data.append(buf, (size_t)n);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
  else if (WIFEXITED(status) && WEXITSTATUS(status) == LEAKED)
    ADD_FAILURE() << "the compilation leaked memory (see the report above)";
  std::vector<int> values(data.size() / sizeof(int));
  memcpy(values.data(), data.data(), values.size() * sizeof(int));
  if (!values.empty()) {
    r.code = values[0];
    r.diagnostics.assign(values.begin() + 1, values.end());
  }
  return r;
}

Isolated isolated(const std::string &source, const std::vector<std::string> &options = {}) {
  return isolated({{"limit.vsk", source}}, "limit.vsk", options);
}

std::string describe(const Isolated &r) {
  std::string s = "result " + std::to_string(r.code);
  if (r.signal != 0)
    s += ", killed by signal " + std::to_string(r.signal) +
         (r.signal == SIGALRM ? " (hang)" : "");
  s += ", diagnostics:";
  for (int d : r.diagnostics)
    s += " " + std::to_string(d);
  return s;
}

// A source inside the function body of main().
std::string inmain(const std::string &body) { return "main()\n{\n" + body + "\n}\n"; }

// One limit: a source past it and the diagnostic it must end with, and a
// source just inside it that must compile (without errors).
struct Limit {
  const char *name;
  std::string past;   // goes past the limit
  int diagnostic;     // must be among the diagnostics of `past`
  std::string inside; // stays inside the limit ("" when there is no such case)
};

std::vector<Limit> limits() {
  return {
      {"parenthesised expression",
       inmain("return " + repeat("(", 2000) + "1" + repeat(")", 2000) + ";"), 102,
       inmain("return " + repeat("(", 40) + "1" + repeat(")", 40) + ";")},
      {"parentheses over many lines",
       inmain("return " + repeat("(\n", 20000) + "1" + repeat(")\n", 20000) + ";"), 102, ""},
      {"unary operators", inmain("return " + repeat("-\n", 20000) + "1;"), 102,
       inmain("return " + repeat("- ", 40) + "1;")},
      {"logical not", inmain("return " + repeat("!\n", 20000) + "1;"), 102, ""},
      {"nested calls",
       "f(x) { return x; }\n" + inmain("return " + repeat("f(\n", 5000) + "1" + repeat(")\n", 5000) + ";"),
       102, "f(x) { return x; }\n" + inmain("return " + repeat("f(", 30) + "1" + repeat(")", 30) + ";")},
      {"nested indexing",
       inmain("new a[2];\nreturn " + repeat("a[\n", 5000) + "0" + repeat("]\n", 5000) + ";"), 102,
       inmain("new a[2];\nreturn " + repeat("a[", 30) + "0" + repeat("]", 30) + ";")},
      {"conditional operator chain", inmain("return " + repeat("1 ? 1 :\n", 20000) + "1;"), 102,
       inmain("return " + repeat("1 ? 1 : ", 30) + "1;")},
      {"nested blocks", inmain(repeat("{\n", 20000) + repeat("}\n", 20000)), 102,
       inmain(repeat("{\n", 200) + repeat("}\n", 200))},
      {"nested if statements", inmain("new x = 1;\n" + repeat("if (x)\n", 20000) + "x++;"), 102,
       inmain("new x = 1;\n" + repeat("if (x)\n", 200) + "x++;")},
      {"else-if chain", inmain("if (0) {}\n" + repeat("else if (0) {}\n", 40000)), 102,
       inmain("if (0) {}\n" + repeat("else if (0) {}\n", 200))},
      {"nested loops", inmain("new x = 1;\n" + repeat("while (x)\n", 1000) + "x--;"), 102,
       inmain("new x = 1;\n" + repeat("while (x)\n", 10) + "x--;")},
      {"initializer braces",
       "new a[1] = " + repeat("{\n", 20000) + "1" + repeat("}\n", 20000) + ";\nmain() { return a[0]; }\n",
       48, "new a[2][2][2] = {{{1,2},{3,4}},{{5,6},{7,8}}};\nmain() { return a[1][1][1]; }\n"},
      {"conditional compilation", repeat("#if 1\n", 20000) + "main() {}\n" + repeat("#endif\n", 20000),
       102, repeat("#if 1\n", 20) + "main() {}\n" + repeat("#endif\n", 20)},
      {"staging buffer", inmain("new a = 0;\nreturn a" + repeat(" + a\n", 40000) + ";"), 102,
       inmain("new a = 0;\nreturn a" + repeat(" + a", 100) + ";")},
      {"line length", inmain("return 1" + repeat(" + 1", 200) + ";"), 75,
       inmain("return 1" + repeat(" + 1", 120) + ";")},
      {"string literal longer than a line", inmain("new s[] = \"" + repeat("x", 600) + "\";"), 75,
       inmain("new s[] = \"" + repeat("x", 480) + "\";")},
      {"identifier longer than a line", inmain("new " + repeat("a", 5000) + " = 1;"), 75, ""},
      {"recursive text substitution", "#define A A+1\nmain() { return A; }\n", 75,
       "#define A(%1) (%1+1)\nmain() { return A(A(A(1))); }\n"},
      {"function arguments",
       "f(...) { return 0; }\nmain() { return f(" + repeat("1, ", 200) + "1); }\n", 45,
       "f(...) { return 0; }\nmain() { return f(" + repeat("1, ", 60) + "1); }\n"},
  };
}

TEST(Limits, EachEndsWithItsDiagnostic) {
  for (const Limit &l : limits()) {
    SCOPED_TRACE(l.name);
    Isolated past = isolated(l.past);
    EXPECT_EQ(past.signal, 0) << describe(past);
    EXPECT_GE(past.code, 2) << describe(past);
    EXPECT_TRUE(past.has(l.diagnostic)) << "expected " << l.diagnostic << "; " << describe(past);
    if (!l.inside.empty()) {
      Isolated inside = isolated(l.inside);
      EXPECT_EQ(inside.signal, 0) << describe(inside);
      EXPECT_LE(inside.code, 1) << describe(inside);
    }
  }
}

// The line buffer holds 511 characters, the line end and the terminator
// among them: a line of 509 characters fits, one of 512 does not.
TEST(Limits, LineLengthAtTheBuffer) {
  std::string head = "main() { return 1;";
  std::string tail = " }";
  std::string fits = head + std::string(509 - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(fits.size(), 509u);
  Isolated ok = isolated(fits + "\n");
  EXPECT_LE(ok.code, 1) << describe(ok);
  Isolated over = isolated(head + std::string(512 - head.size() - tail.size(), ' ') + tail + "\n");
  EXPECT_EQ(over.signal, 0) << describe(over);
  EXPECT_TRUE(over.has(75)) << describe(over);
}

// Names keep 31 significant characters: a longer one is cut with warning
// 200 and still names the same symbol.
TEST(Limits, NamesAreCutTo31Characters) {
  std::string n31(31, 'a');
  Isolated ok = isolated(inmain("new " + n31 + " = 1;\nreturn " + n31 + ";"));
  EXPECT_EQ(ok.code, 0) << describe(ok);
  EXPECT_FALSE(ok.has(200));
  std::string n40 = n31 + "bbbbbbbbb";
  Isolated cut = isolated(inmain("new " + n40 + " = 1;\nreturn " + n31 + "ccc;"));
  EXPECT_EQ(cut.signal, 0) << describe(cut);
  EXPECT_EQ(cut.code, 1) << describe(cut);
  EXPECT_TRUE(cut.has(200)) << describe(cut);
}

// Include files: a file that includes itself stops with fatal error 102
// (nested too deeply); a chain of 30 include files compiles.
TEST(Limits, IncludeDepth) {
  Isolated self = isolated({{"self.vsk", "#include \"self.vsk\"\nmain() {}\n"}}, "self.vsk");
  EXPECT_EQ(self.signal, 0) << describe(self);
  EXPECT_GE(self.code, 2) << describe(self);
  EXPECT_TRUE(self.has(102)) << describe(self);

  std::map<std::string, std::string> chain;
  for (int i = 0; i < 30; i++)
    chain["f" + std::to_string(i) + ".inc"] =
        "#include \"f" + std::to_string(i + 1) + ".inc\"\nconst C" + std::to_string(i) + " = " +
        std::to_string(i) + ";\n";
  chain["f30.inc"] = "const C30 = 30;\n";
  chain["main.vsk"] = "#include \"f0.inc\"\nmain() { return C0 + C30; }\n";
  Isolated ok = isolated(chain, "main.vsk");
  EXPECT_LE(ok.code, 1) << describe(ok);
}

// A response file that names itself stops with fatal error 102.
TEST(Limits, ResponseFileNesting) {
  Isolated r = isolated({{"main.vsk", "main() {}\n"}, {"opts", "@opts\n"}}, "main.vsk", {"@opts"});
  EXPECT_EQ(r.signal, 0) << describe(r);
  EXPECT_GE(r.code, 2) << describe(r);
  EXPECT_TRUE(r.has(102)) << describe(r);
}

// The literal queue and the symbol table grow with the program: large
// initialisers and many symbols compile, in bounded time.
TEST(Limits, LargeTablesCompile) {
  std::string values;
  for (int i = 0; i < 20000; i++)
    values += std::to_string(i) + (i % 20 == 19 ? ",\n" : ", ");
  Isolated init = isolated("new a[] = {" + values + "0};\nmain() { return a[19999]; }\n");
  EXPECT_EQ(init.signal, 0) << describe(init);
  EXPECT_LE(init.code, 1) << describe(init);

  Isolated filled = isolated("new a[1000000] = {1, 2, ...};\nmain() { return a[999999]; }\n");
  EXPECT_EQ(filled.signal, 0) << describe(filled);
  EXPECT_LE(filled.code, 1) << describe(filled);

  std::string globals;
  for (int i = 0; i < 20000; i++)
    globals += "new g" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  Isolated many = isolated(globals + "main() { return g0 + g19999; }\n");
  EXPECT_EQ(many.signal, 0) << describe(many);
  EXPECT_LE(many.code, 1) << describe(many);

  std::string locals;
  for (int i = 0; i < 3000; i++)
    locals += "new v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  Isolated local = isolated(inmain(locals + "return v0 + v2999;"));
  EXPECT_EQ(local.signal, 0) << describe(local);
  EXPECT_LE(local.code, 1) << describe(local);
}

// Arrays too large for the cell range are refused with error 9.
TEST(Limits, ArraySize) {
  Isolated r = isolated("new a[2000000000];\nmain() { return a[0]; }\n");
  EXPECT_EQ(r.signal, 0) << describe(r);
  EXPECT_TRUE(r.has(9)) << describe(r);
  Isolated r3 = isolated("new a[100000][100000][100000];\nmain() { return a[0][0][0]; }\n");
  EXPECT_EQ(r3.signal, 0) << describe(r3);
  EXPECT_TRUE(r3.has(9)) << describe(r3);
}

} // namespace
