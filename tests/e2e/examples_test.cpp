// The example plugins of examples/: each one compiles with the built driver
// without a single diagnostic, its documentation report is well-formed and
// turns into a page (when xsltproc is installed), and one with a sibling
// <name>.out prints exactly that file under orlnrun, for 32-bit and for
// 64-bit cells, and ends normally.
#include "author_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using author::fs::path;

std::vector<std::string> example_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : author::fs::directory_iterator(author::source_dir + "/examples", ec))
    if (entry.path().extension() == ".vsk")
      names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Example : public testing::TestWithParam<std::string> {};

TEST_P(Example, CompilesCleanlyAndPrintsItsOutput) {
  const std::string name = GetParam();
  const std::string source = author::source_dir + "/examples/" + name + ".vsk";
  e2e::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());

  // Compiled from another directory: includes beside the source and the
  // default include folder must both be found.
  author::Outcome cc = author::run({author::binary_dir + "/orlncc", source, "-r"},
                                   scratch.path(), scratch.path());
  ASSERT_EQ(cc.status, 0) << cc.output;
  for (const author::Diagnostic &d : author::diagnostics(cc.output))
    ADD_FAILURE() << "an example must compile without diagnostics: " << d.line;
  const std::string plugin = scratch.path() + "/" + name + ".orln";
  ASSERT_TRUE(author::is_file(plugin)) << cc.output;
  EXPECT_FALSE(author::is_file(scratch.path() + "/" + name + ".ixo"));

  // The documentation comments of an example must not break its report.
  const std::string report = scratch.path() + "/" + name + ".xml";
  EXPECT_TRUE(author::is_file(report));
  std::string xsltproc = author::find_program("xsltproc");
  if (!xsltproc.empty()) {
    author::Outcome page = author::run(
        {xsltproc, "-o", scratch.path() + "/" + name + ".html",
         author::source_dir + "/include/veskdoc.xsl", report},
        scratch.path(), scratch.path());
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_TRUE(page.output.empty()) << page.output;
  }

  const std::string expected_file = author::source_dir + "/examples/" + name + ".out";
  if (!author::is_file(expected_file))
    return; // an example for the host only: compiling it is the test
  const std::string expected = e2e::read_text(expected_file);
  ASSERT_FALSE(expected.empty());
  for (const char *cell : {"32", "64"}) {
    author::Outcome r = author::run({author::binary_dir + "/orlnrun", "-q", "--cell", cell, plugin},
                                scratch.path(), scratch.path());
    EXPECT_EQ(r.status, 0) << cell << "-bit cells";
    EXPECT_EQ(r.output, expected) << cell << "-bit cells";
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, Example, testing::ValuesIn(example_names()),
                         [](const testing::TestParamInfo<std::string> &param) {
                           std::string id = param.param;
                           for (char &c : id)
                             if (!isalnum((unsigned char)c))
                               c = '_';
                           return id;
                         });

// The README's build command compiles examples/hello.vsk: it must stay.
TEST(Examples, HelloIsThere) {
  std::vector<std::string> names = example_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "hello"), names.end());
}

} // namespace
