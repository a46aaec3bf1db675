// What a compilation prints about a faulty source or command line: the
// exact diagnostic lines (file, line, class, number and text), for
// faults whose message once misled (a wrong number, an empty file name,
// line 0, a fatal error hiding the rest of the program).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

// The diagnostic lines of a compilation's output, in order.
std::vector<std::string> diagnostic_lines(const std::string &output) {
  // The whole text must match, with exactly three digits in the number, so a line of another form
  // is dropped here and cannot upset the exact comparison in run_cases. Being static, the
  // expression is built once for the whole table of cases.
  static const std::regex line(R"(^.* : (error|fatal error|warning) \d{3}: .*$)");
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);)
    if (std::regex_match(text, line))
      found.push_back(text);
  // Without a match the vector is empty, which is what a case with an empty want list expects.
  return found;
}

// Every diagnostic names a file (or the command line) and never line 0.
void expect_located(const std::vector<std::string> &lines) {
  // Accepts "<command line>", or a name that neither is empty nor starts with a blank or a
  // parenthesis. A line number may follow, as "(4)" or "(4 -- 7)"; it must start with 1 to 9, so
  // "t.vsk(0) : " fails. The number is optional because warning 230 below names a file without a
  // line.
  static const std::regex located(
      R"(^(<command line>|[^ (][^(]*(\([1-9]\d*( -- [1-9]\d*)?\))?) : .*$)");
  for (const std::string &text : lines)
    EXPECT_TRUE(std::regex_match(text, located)) << text;
}

// One row of a test table. The rows are brace-initialized by position, so a change in the order of
// the fields means a change in each table.
struct MessageCase {
  const char *what;
  std::map<std::string, std::string> files; // written before the compilation
  std::vector<std::string> args;           // the command line after argv[0]
  // In these tables 0 goes with no diagnostics, 1 with warnings alone and 2 with an error or fatal
  // error.
  int code;                                // result of vc_compile
  std::vector<std::string> want;           // the diagnostic lines, exactly
};

void run_cases(const std::vector<MessageCase> &cases) {
  for (const MessageCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A directory for each case: the cases reuse names such as t.vsk, and some depend on a file
    // not being there.
    TempDir dir;
    CompileResult r = compile_in(dir, c.files, c.args);
    std::vector<std::string> got = diagnostic_lines(r.output);
    EXPECT_EQ(r.code, c.code) << r.output;
    // Order and count matter too: an additional diagnostic fails the case just as a missing one
    // does.
    EXPECT_EQ(got, c.want) << r.output;
    // Checks the form of what was printed independently of want, so a badly located line is caught
    // even if a table expects it.
    expect_located(got);
  }
}

const std::string okmain = "main()\n{\n}\n";

TEST(Messages, StackPragmaWithATooSmallValueNamesThePragma) {
  run_cases({
      {"64 cells",
       {{"t.vsk", "#pragma dynamic 64\n" + okmain}},
       {"t.vsk"},
       1,
       {"t.vsk(1) : warning 207: unknown #pragma, or invalid value: \"dynamic 64\""}},
      {"a negative size is a known pragma with a bad value",
       {{"t.vsk", okmain + "#pragma dynamic -1\n"}},
       {"t.vsk"},
       1,
       {"t.vsk(4) : warning 207: unknown #pragma, or invalid value: \"dynamic -1\""}},
      {"the value of a constant expression",
       {{"t.vsk", "#define SMALL 2 * 5\n#pragma dynamic SMALL\n" + okmain}},
       {"t.vsk"},
       1,
       {"t.vsk(2) : warning 207: unknown #pragma, or invalid value: \"dynamic 10\""}},
      {"65 cells is accepted", {{"t.vsk", "#pragma dynamic 65\n" + okmain}}, {"t.vsk"}, 0, {}},
      {"an unknown pragma is named",
       {{"t.vsk", "#pragma nosuch 1 2\n" + okmain}},
       {"t.vsk"},
       1,
       {"t.vsk(1) : warning 207: unknown #pragma, or invalid value: \"nosuch\""}},
  });
}

// Error 001 must not be fatal: in the first case the undefined symbol two lines further down is
// still reported. In the second, the exact list also proves that no unused-symbol warning for g
// follows the rejected instruction.
TEST(Messages, UnknownInstructionInEmitIsAnErrorAndTheCompilationGoesOn) {
  run_cases({
      {"the errors after it are reported too",
       {{"t.vsk", "main()\n{\n#emit bogus 1\n#emit nop\n    return undefined;\n}\n"}},
       {"t.vsk"},
       2,
       {"t.vsk(3) : error 001: expected token: \"-instruction-\", but found \"bogus\"",
        "t.vsk(5) : error 017: undefined symbol \"undefined\""}},
      {"an operand name still counts as used",
       {{"t.vsk", "new g;\nmain()\n{\n#emit lod.pri g\n}\n"}},
       {"t.vsk"},
       2,
       {"t.vsk(4) : error 001: expected token: \"-instruction-\", but found \"lod.pri\""}},
      {"no instruction at all",
       {{"t.vsk", "main()\n{\n#emit\n}\n"}},
       {"t.vsk"},
       2,
       {"t.vsk(3) : error 001: expected token: \"-instruction-\", but found \"-end of line-\""}},
      {"in an include file",
       {{"t.vsk", "#include \"part.inc\"\nmain()\n{\n    f();\n}\n"},
        {"part.inc", "f()\n{\n#emit junk\n}\n"}},
       {"t.vsk"},
       2,
       {"part.inc(3) : error 001: expected token: \"-instruction-\", but found \"junk\""}},
  });
}

TEST(Messages, ZeroByteIsReportedWhereItIs) {
  // Built by count, because appending a literal "\0" to a string would stop at the zero and add
  // nothing. Columns count from 1: "    x = x +" has 11 characters, so the zero byte after it is
  // at column 12.
  const std::string nul(1, '\0');
  run_cases({
      {"in the middle of a line: the rest of the line still counts",
       {{"t.vsk", "main()\n{\n    new x = 1;\n    x = x +" + nul + " 1;\n    return x;\n}\n"}},
       {"t.vsk"},
       2,
       {"t.vsk(4) : error 077: malformed UTF-8 encoding, or corrupted file: t.vsk (a zero byte "
        "at column 12)"}},
      {"at the start of the file",
       {{"t.vsk", nul + okmain}},
       {"t.vsk"},
       2,
       {"t.vsk(1) : error 077: malformed UTF-8 encoding, or corrupted file: t.vsk (a zero byte "
        "at column 1)"}},
      {"on the last line, without a line end",
       {{"t.vsk", okmain + "#define X 1" + nul + nul}},
       {"t.vsk"},
       2,
       {"t.vsk(4) : error 077: malformed UTF-8 encoding, or corrupted file: t.vsk (a zero byte "
        "at column 12)"}},
      {"in an include file",
       {{"t.vsk", "#include \"z.inc\"\n" + okmain}, {"z.inc", "\n\n  " + nul + "\n"}},
       {"t.vsk"},
       2,
       {"z.inc(3) : error 077: malformed UTF-8 encoding, or corrupted file: z.inc (a zero byte "
        "at column 3)"}},
  });
}

// A chain of `depth` include files below the main file.
std::map<std::string, std::string> include_chain(int depth) {
  std::map<std::string, std::string> files;
  files["t.vsk"] = "#include \"i1.inc\"\n" + okmain;
  for (int i = 1; i <= depth; i++)
    files["i" + std::to_string(i) + ".inc"] =
        i < depth ? "#include \"i" + std::to_string(i + 1) + ".inc\"\n" : "\n";
  return files;
}

TEST(Messages, IncludesNestedTooDeeplyNameTheLimit) {
  // The number 64 is also written into the expected texts and the name i64.inc; a changed limit
  // stops the build here until they are adapted.
  static_assert(sINCLUDE_MAX == 64, "the cases below name the limit");
  std::map<std::string, std::string> self = {{"t.vsk", okmain + "#include \"t.vsk\"\n"}};
  run_cases({
      {"a file that includes itself",
       self,
       {"t.vsk"},
       2,
       {"t.vsk(4) : fatal error 102: table overflow: \"include files nested (limit is 64)\""}},
      {"at the limit", include_chain(sINCLUDE_MAX), {"t.vsk"}, 0, {}},
      {"just past the limit",
       include_chain(sINCLUDE_MAX + 1),
       {"t.vsk"},
       2,
       {"i64.inc(1) : fatal error 102: table overflow: \"include files nested (limit is 64)\""}},
  });
}

TEST(Messages, BeforeAnySourceIsOpenTheCommandLineIsNamed) {
  // Reading failures give 100 and writing failures 101. The last case shows that the message names
  // the object file with its extension added, not the bare argument of -o.
  run_cases({
      {"an error file named like the source",
       {{"y.vsk", okmain}},
       {"-ey.vsk", "y.vsk"},
       2,
       {"<command line> : fatal error 101: cannot write to file: \"y.vsk\""}},
      {"a missing source",
       {},
       {"nosuch.vsk"},
       2,
       {"<command line> : fatal error 100: cannot read from file: \"nosuch.vsk\""}},
      {"a missing response file",
       {{"t.vsk", okmain}},
       {"@nosuch.rsp", "t.vsk"},
       2,
       {"<command line> : fatal error 100: cannot read from file: \"nosuch.rsp\""}},
      {"an object file that cannot be created",
       {{"t.vsk", okmain}},
       {"-onosuchdir/t", "t.vsk"},
       2,
       {"<command line> : fatal error 101: cannot write to file: \"nosuchdir/t.ixo\""}},
  });
}

// Does not use run_cases, which looks at the captured output and not at the error file. The
// comparison covers the whole file, so it must hold this one line and its line end and nothing
// else.
TEST(Messages, BeforeAnySourceIsOpenTheErrorFileGetsTheSameForm) {
  TempDir dir;
  CompileResult r = compile_in(dir, {}, {"-eerrors.txt", "nosuch.vsk"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(read_file(dir.file("errors.txt")),
            "<command line> : fatal error 100: cannot read from file: \"nosuch.vsk\"\n");
}

TEST(Messages, StateWithoutImplementationNamesTheFileWithoutALine) {
  // The selector of a named automaton's function is laid out before any
  // line is read; the automaton's unnamed state (before its first "state"
  // statement) has no implementation and no fallback.
  const std::string toggle = "toggle() <lamp:on>  { state lamp:off; }\n"
                             "toggle() <lamp:off> { state lamp:on; }\n"
                             "main()\n{\n    state lamp:off;\n    toggle();\n}\n";
  // Starts with the separator because the cases put the bare file name before it, with no line
  // number between them.
  const std::string want =
      " : warning 230: no implementation for state \"\" in function \"toggle\", no fall-back";
  // With -s1 the first line, which is not valid source, is skipped; the expected text stays the
  // same since it has no line number that could shift. In the last case the "<>" implementation
  // covers the unnamed state, so the warning disappears and the result is 0.
  run_cases({
      {"no line of the source", {{"t.vsk", toggle}}, {"t.vsk"}, 1, {"t.vsk" + want}},
      {"also when lines are skipped",
       {{"t.vsk", "skipped\n" + toggle}},
       {"-s1", "t.vsk"},
       1,
       {"t.vsk" + want}},
      {"a fallback serves the unnamed state",
       {{"t.vsk", "toggle() <> { state lamp:on; }\n" + toggle}},
       {"t.vsk"},
       0,
       {}},
  });
}

} // namespace
