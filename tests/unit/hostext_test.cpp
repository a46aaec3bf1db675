// The host-interface extensions: sources read from memory buffers instead
// of files, and diagnostics handed to a hook as records instead of being
// printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

struct Record {
  std::string file;
  int firstline, line, number;
  std::string text;
};

int keep(void *user, const char *filename, int firstline, int lastline, int number,
         const char *text) {
  static_cast<std::vector<Record> *>(user)->push_back({filename, firstline, lastline, number, text});
  return 0;
}

// Compiles `main` in `dir` with the hook set; returns what the hook got.
std::vector<Record> compile_hooked(const TempDir &dir, const std::string &main,
                                   std::string *printed, int *code = nullptr) {
  std::vector<Record> records;
  vc_setdiaghook(keep, &records);
  ScopedChdir here(dir.path());
  int result = run_compiler({"-i" + dir.path(), main}, printed);
  vc_setdiaghook(nullptr, nullptr);
  if (code != nullptr)
    *code = result;
  return records;
}

TEST(HostExtensions, BuffersReplaceFilesAndTheHookTakesDiagnostics) {
  TempDir dir;
  write_file(dir.file("lib.inc"), "stock twice(a) { return 2 * a; }\n");
  // the main file exists only in memory; the include buffer hides the
  // file on disk, reached under another spelling of its name
  const std::string main = dir.file("main.vsk");
  const std::string source = "#include \"lib\"\nmain()\n{\n    return twice(1) + missing;\n}\n";
  const std::string include = "stock twice(a) { return 2 * a + alsomissing; }\n";
  ASSERT_EQ(vc_setsourcebuffer(main.c_str(), source.data(), source.size()), 1);
  ASSERT_EQ(vc_setsourcebuffer((dir.path() + "/./sub/../lib.inc").c_str(), include.data(),
                               include.size()), 1);
  std::string printed;
  int code = 0;
  std::vector<Record> records = compile_hooked(dir, main, &printed, &code);
  vc_clearsourcebuffers();
  EXPECT_EQ(code, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].number, 17);
  EXPECT_EQ(records[0].text, "undefined symbol \"alsomissing\"");
  EXPECT_NE(records[0].file.find("lib.inc"), std::string::npos) << records[0].file;
  EXPECT_EQ(records[0].line, 1);
  EXPECT_EQ(records[1].number, 17);
  EXPECT_EQ(records[1].text, "undefined symbol \"missing\"");
  EXPECT_EQ(records[1].file, main);
  EXPECT_EQ(records[1].line, 4);
  EXPECT_EQ(records[1].firstline, -1);
  // nothing of the diagnostics was printed
  EXPECT_EQ(printed.find("error 017"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Compilation aborted"), std::string::npos) << printed;

  // without buffers the main file is missing again: fatal error 100
  records = compile_hooked(dir, main, &printed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].number, 100);
  // and without the hook diagnostics are printed as before
  write_file(main, source);
  {
    ScopedChdir here(dir.path());
    run_compiler({main}, &printed);
  }
  EXPECT_NE(printed.find("error 017: undefined symbol \"missing\""), std::string::npos) << printed;
}

TEST(HostExtensions, EmptyBufferAndRefusedNames) {
  TempDir dir;
  const std::string main = dir.file("empty.vsk");
  EXPECT_EQ(vc_setsourcebuffer(main.c_str(), "", 0), 1);
  EXPECT_EQ(vc_setsourcebuffer("", "x", 1), 0);
  EXPECT_EQ(vc_setsourcebuffer(nullptr, "x", 1), 0);
  std::string printed;
  std::vector<Record> records = compile_hooked(dir, main, &printed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].number, 13); // no entry point: the empty text was read
  EXPECT_EQ(vc_setsourcebuffer(main.c_str(), nullptr, 0), 1); // removed
  records = compile_hooked(dir, main, &printed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].number, 100);
}

} // namespace
