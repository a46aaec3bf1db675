// Diagnostics: formatting, filtering, counting, the abort rules, the error
// file, warning switches, the message table and the pair decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <regex>
#include <string>

#include "compiler.h"
#include "testutil.h"

namespace {

std::string captured;
void hook(const char *text) { captured += text; }

// Puts the diagnostics into the writing pass of a fake file and captures
// what they print; restores everything afterwards.
class DiagTest : public ::testing::Test {
protected:
  void SetUp() override {
    captured.clear();
    reset_diagnostics();
    errorset(ERRSET_RESET);
    errorset(ERRSET_RELEASEEXPR);
    vc_outputhook = hook;
    sc_status = 2;
    savedname = inpfname;
    inpfname = filename;
    fline = 10;
    fcurrent = 0;
    errfname[0] = '\0';
  }
  void TearDown() override {
    vc_outputhook = nullptr;
    sc_status = 0;
    inpfname = savedname;
    errfname[0] = '\0';
    reset_diagnostics();
    errorset(ERRSET_RESET);
    errorset(ERRSET_RELEASEEXPR);
  }
  // Runs diag and reports whether it aborted (and with which code).
  int raise(int number) {
    try {
      diag(number);
    } catch (const vc_abort &abort) {
      return abort.code;
    }
    return -1;
  }
  char filename[32] = "plugin.vsk";
  char *savedname = nullptr;
};

TEST_F(DiagTest, FormatsSingleLineAndLineRange) {
  diag(17, "foo");
  EXPECT_EQ(captured, "plugin.vsk(10) : error 017: undefined symbol \"foo\"\n");
  errorset(ERRSET_RESET);
  captured.clear();
  errorset(ERRSET_MARKEXPR); // expression starts on line 10 ...
  fline = 12;  // ... and the error is found on line 12
  diag(29);
  EXPECT_EQ(captured, "plugin.vsk(10 -- 12) : error 029: invalid expression, assumed zero\n");
  EXPECT_EQ(errnum, 2);
}

TEST_F(DiagTest, ClassWordsAndCounters) {
  diag(203, "x");
  EXPECT_NE(captured.find("warning 203: symbol is never used: \"x\""), std::string::npos);
  EXPECT_EQ(warnnum, 1);
  EXPECT_EQ(errnum, 0);
  captured.clear();
  EXPECT_EQ(raise(103), 2);
  EXPECT_NE(captured.find("plugin.vsk(10) : fatal error 103: insufficient memory\n"),
            std::string::npos)
      << captured;
  EXPECT_EQ(errnum, 1);
}

TEST_F(DiagTest, OnlyTheFirstDiagnosticOfAStatementIsShown) {
  diag(17, "a");
  diag(213);    // warning in the same statement: suppressed, not counted
  diag(17, "b"); // second error: suppressed
  EXPECT_EQ(errnum, 1);
  EXPECT_EQ(warnnum, 0);
  EXPECT_EQ(diagnostic_numbers(captured), std::vector<int>{17});
  // A fatal error is shown even so.
  int code = -1;
  try {
    diag(102, "option table");
  } catch (const vc_abort &abort) {
    code = abort.code;
  }
  EXPECT_EQ(code, 2);
  EXPECT_EQ(diagnostic_numbers(captured), (std::vector<int>{17, 102}));
  EXPECT_NE(captured.find("\nCompilation aborted."), std::string::npos);
}

TEST_F(DiagTest, NothingOutsideTheWritingPassButFatalErrors) {
  for (int status : {0, 1, 3}) {
    sc_status = status;
    diag(17, "x");
    diag(213);
  }
  EXPECT_EQ(errnum + warnnum, 0);
  EXPECT_TRUE(captured.empty());
  sc_status = 1;
  int code = -1;
  try {
    diag(111, "stop here");
  } catch (const vc_abort &abort) {
    code = abort.code;
  }
  EXPECT_EQ(code, 2);
  EXPECT_NE(captured.find("fatal error 111: user error: stop here"), std::string::npos);
}

TEST_F(DiagTest, ThreeErrorsOnOneLineAbort) {
  diag(17, "a");
  errorset(ERRSET_RESET);
  diag(17, "b");
  errorset(ERRSET_RESET);
  EXPECT_EQ(errnum, 2); // two on one line are fine
  int code = -1;
  try {
    diag(17, "c");
  } catch (const vc_abort &abort) {
    code = abort.code;
  }
  EXPECT_EQ(code, 2);
  EXPECT_EQ(diagnostic_numbers(captured), (std::vector<int>{17, 17, 17, 107}));
}

TEST_F(DiagTest, ErrorsOnDifferentLinesDoNotCountTogether) {
  for (int line = 1; line <= 10; line++) {
    fline = line;
    errorset(ERRSET_RESET);
    diag(17, "x");
  }
  EXPECT_EQ(errnum, 10);
}

TEST_F(DiagTest, TheTwentySixthErrorAborts) {
  int code = -1;
  int line = 1;
  try {
    for (; line <= 30; line++) {
      fline = line;
      errorset(ERRSET_RESET);
      diag(29);
    }
  } catch (const vc_abort &abort) {
    code = abort.code;
  }
  EXPECT_EQ(code, 2);
  EXPECT_EQ(line, 26);
  EXPECT_EQ(errnum, 26);
  EXPECT_NE(captured.find("\nCompilation aborted."), std::string::npos);
}

TEST_F(DiagTest, ErrorFileGetsEverythingAndTheConsoleNothing) {
  TempDir dir;
  std::string path = dir.file("errors.txt");
  snprintf(errfname, sizeof errfname, "%s", path.c_str());
  diag(17, "foo");
  errorset(ERRSET_RESET);
  fline = 11;
  diag(201, "bar");
  EXPECT_EQ(raise(108), 2);
  EXPECT_TRUE(captured.empty()) << captured;
  std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, text.find("plugin.vsk(11)")),
            "plugin.vsk(10) : error 017: undefined symbol \"foo\"\n");
  EXPECT_NE(text.find("plugin.vsk(11) : warning 201: redefinition of constant/macro (symbol \"bar\")\n"),
            std::string::npos);
  EXPECT_NE(text.find("fatal error 108"), std::string::npos);
  EXPECT_EQ(text.find("aborted"), std::string::npos);
}

TEST_F(DiagTest, AnUnwritableErrorFileLosesTheMessageButCountsIt) {
  snprintf(errfname, sizeof errfname, "%s", "/nonexistent-dir/errors.txt");
  diag(17, "x");
  EXPECT_EQ(errnum, 1);
  EXPECT_TRUE(captured.empty());
}

TEST_F(DiagTest, WarningSwitches) {
  struct Case {
    int number, enable, result;
  } cases[] = {{199, 0, 0}, {234, 0, 0}, {200, 0, 1}, {233, 1, 1}, {213, 7, 1}};
  for (const Case &c : cases)
    EXPECT_EQ(vc_enablewarning(c.number, c.enable), c.result) << c.number;

  vc_enablewarning(213, 0); // off
  diag(213);
  EXPECT_EQ(warnnum, 0);
  vc_enablewarning(213, 2); // flipped back on
  diag(213);
  EXPECT_EQ(warnnum, 1);
  errorset(ERRSET_RESET);
  vc_enablewarning(213, 2); // flipped off again
  diag(213);
  EXPECT_EQ(warnnum, 1);
  vc_enablewarning(213, 1); // on
  vc_enablewarning(200, 1);
  diag(213);
  EXPECT_EQ(warnnum, 2);
}

// The built-in host prints the prefix (single line or range) and the
// message formatted with the arguments, and never asks to stop.
int call_vc_error(int number, int first, int last, ...) {
  va_list ap;
  va_start(ap, last);
  int r = vc_error(number, "undefined symbol \"%s\"\n", "f.vsk", first, last, ap);
  va_end(ap);
  return r;
}

TEST_F(DiagTest, HostPrintsPrefixAndMessage) {
  EXPECT_EQ(call_vc_error(17, -1, 3, "a"), 0);
  EXPECT_EQ(call_vc_error(229, 4, 6, "b"), 0);
  EXPECT_EQ(call_vc_error(0, 0, 0, "c"), 0);
  EXPECT_EQ(captured, "f.vsk(3) : error 017: undefined symbol \"a\"\n"
                      "f.vsk(4 -- 6) : warning 229: undefined symbol \"b\"\n"
                      "undefined symbol \"c\"\n");
}

// A diagnostic never shows an empty file name or line 0: without a line it
// names the file alone, without a file (before a source is open, or when
// no pass is reading one) the command line.
TEST_F(DiagTest, WithoutALineOrAFileTheLocationSaysSo) {
  struct Case {
    int status;
    const char *name; // the current file name, null for none
    int line;
    const char *want;
  };
  const Case cases[] = {
      {2, "plugin.vsk", 4, "plugin.vsk(4) : error 017: undefined symbol \"x\"\n"},
      {2, "plugin.vsk", 0, "plugin.vsk : error 017: undefined symbol \"x\"\n"},
      {2, "", 4, "<command line> : error 017: undefined symbol \"x\"\n"},
      {2, nullptr, 4, "<command line> : error 017: undefined symbol \"x\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    for (bool tofile : {false, true}) {
      captured.clear();
      reset_diagnostics(); // the same line again is not a second error on it
      errorset(ERRSET_RESET);
      sc_status = c.status;
      inpfname = (char *)c.name;
      fline = c.line;
      TempDir dir;
      if (tofile)
        snprintf(errfname, sizeof errfname, "%s", dir.file("errors.txt").c_str());
      diag(17, "x");
      errfname[0] = '\0';
      EXPECT_EQ(tofile ? read_file(dir.file("errors.txt")) : captured, c.want);
    }
  }
  // A fatal error while no pass runs (the options, the outputs) names the
  // command line even with a file name known.
  captured.clear();
  sc_status = 0;
  inpfname = filename;
  fline = 0;
  int code = -1;
  try {
    diag(100, "x.vsk");
  } catch (const vc_abort &abort) {
    code = abort.code;
  }
  EXPECT_EQ(code, 2);
  EXPECT_EQ(captured.substr(0, captured.find('\n') + 1),
            "<command line> : fatal error 100: cannot read from file: \"x.vsk\"\n");
}

// Every number of the three classes (warnings up to 233, the debug-block
// truncation warning) has a text; its conversions are only
// %s and %d (or the cell conversion), at most two, and it ends in a line end.
TEST(DiagMessages, TableIsCompleteAndWellFormed) {
  static const std::regex conversion("%(" PRIdC "|[a-z]+)");
  int count = 0;
  for (int n = 0; n < 300; n++) {
    const char *text = diag_message(n);
    bool valid = (n >= 1 && n <= 87) || (n >= 100 && n <= 111) || (n >= 200 && n <= 233);
    ASSERT_EQ(text != nullptr, valid) << n;
    if (!valid)
      continue;
    count++;
    std::string s = text;
    EXPECT_EQ(s.back(), '\n') << n;
    int conversions = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), conversion);
         it != std::sregex_iterator(); ++it) {
      std::string c = (*it)[1].str();
      EXPECT_TRUE(c == "s" || c == "d" || c == PRIdC) << n << ": %" << c;
      conversions++;
    }
    EXPECT_LE(conversions, 2) << n;
    EXPECT_EQ(std::count(s.begin(), s.end(), '%'), conversions) << n;
  }
  EXPECT_EQ(count, 87 + 12 + 34);
}

// docs/diagnostics.md lists every diagnostic with the text this library
// prints, each conversion written "...": compared with the table itself.
TEST(DiagMessages, TheListOfDiagnosticsHasEveryTextAsPrinted) {
  std::istringstream in(read_file(VESK_SOURCE_DIR "/docs/diagnostics.md"));
  static const std::regex row(R"(^\| (\d{3}) \| `(.*)` \| .* \|$)");
  std::map<int, std::string> documented;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      documented[std::stoi(m[1].str())] =
          std::regex_replace(m[2].str(), std::regex(R"(\\\|)"), "|");
  }
  static const std::regex conversion("%(" PRIdC "|[sd])");
  for (int n = 0; n < 300; n++) {
    const char *text = diag_message(n);
    if (text == nullptr) {
      EXPECT_EQ(documented.count(n), 0u) << "listed, but no diagnostic: " << n;
      continue;
    }
    std::string want = std::regex_replace(std::string(text), conversion, "...");
    want.pop_back(); // the line end
    ASSERT_EQ(documented.count(n), 1u) << "not listed: " << n << " " << want;
    EXPECT_EQ(documented[n], want) << n;
  }
}

TEST(StrExpand, DecodesNestedPairs) {
  // 128 -> "ab", 129 -> 128 'c' = "abc"
  const unsigned char pairs[] = {'a', 'b', 128, 'c'};
  const unsigned char packed[] = {'x', 129, 128, 'y', 0};
  char out[32];
  EXPECT_EQ(strexpand(out, packed, sizeof out, pairs), 8); // "xabcaby" + 1
  EXPECT_STREQ(out, "xabcaby");

  char small[4];
  EXPECT_EQ(strexpand(small, packed, sizeof small, pairs), 8);
  EXPECT_STREQ(small, "xab");

  char one[1] = {'z'};
  EXPECT_EQ(strexpand(one, packed, 1, pairs), 8);
  EXPECT_EQ(one[0], '\0');
}

} // namespace
