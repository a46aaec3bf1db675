// The installed toolchain: "cmake --install" of this build into a private
// prefix gives <prefix>/lib/vesk/ with the driver, both libraries, the
// interpreter, include/ and codepage/, and links in <prefix>/bin/. The
// installed driver must work from any directory, a missing library must fail
// with the driver's message and exit status 1, and the documentation report
// must come out as a readable page through the shipped stylesheet.
#include "author_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using author::Outcome;

// Installs the build into <scratch>/prefix; empty on failure (with the
// reason recorded as a test failure).
std::string install_into(const e2e::ScratchDir &scratch) {
  std::string cmake = author::find_program("cmake");
  if (cmake.empty()) {
    ADD_FAILURE() << "cmake is not on PATH";
    return "";
  }
  std::string prefix = scratch.path() + "/prefix";
  Outcome r = author::run({cmake, "--install", author::binary_dir, "--prefix", prefix},
                      scratch.path(), scratch.path());
  if (r.status != 0) {
    ADD_FAILURE() << "cmake --install failed:\n" << r.output;
    return "";
  }
  if (!author::is_file(prefix + "/lib/vesk/orlncc")) {
    ADD_FAILURE() << "the build has no install rules for the toolchain "
                     "(the top-level CMakeLists.txt must include cmake/install.cmake):\n"
                  << r.output;
    return "";
  }
  return prefix;
}

// A working directory away from the build and the prefix, holding copies of
// the named example files.
std::string workdir(const e2e::ScratchDir &scratch, const std::vector<std::string> &files) {
  std::string dir = scratch.path() + "/work";
  author::fs::create_directories(dir);
  for (const std::string &f : files)
    author::fs::copy_file(author::source_dir + "/examples/" + f, dir + "/" + f,
                          author::fs::copy_options::overwrite_existing);
  return dir;
}

TEST(Install, PutsTheToolchainInOneFolderWithLinksInBin) {
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch);
  ASSERT_FALSE(prefix.empty());
  const std::string dir = prefix + "/lib/vesk/";
  for (const char *f : {"orlncc", "orlnrun", "orlncomp32.so", "orlncomp64.so",
                        "include/default.inc", "include/console.inc", "include/veskdoc.xsl",
                        "codepage/cp1252.txt"})
    EXPECT_TRUE(author::is_file(dir + f)) << f;
  EXPECT_EQ(access((dir + "orlncc").c_str(), X_OK), 0);
  for (const char *program : {"orlncc", "orlnrun"}) {
    std::error_code ec;
    author::fs::path link = prefix + "/bin/" + program;
    EXPECT_TRUE(author::fs::is_symlink(link, ec)) << link;
    // Relative, so that the tree can be moved or packaged as it is.
    EXPECT_EQ(author::fs::read_symlink(link, ec).string(), std::string("../lib/vesk/") + program);
  }
}

TEST(Install, InstalledDriverWorksFromAnyDirectory) {
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch);
  ASSERT_FALSE(prefix.empty());
  std::string work = workdir(scratch, {"scoreboard.vsk", "scores.inc"});

  // Through the link in bin/; include files from beside the source
  // (scores.inc) and from the installed include/ (console.inc); a code
  // page from the installed codepage/.
  Outcome cc = author::run({prefix + "/bin/orlncc", "scoreboard.vsk", "-c1252"}, work,
                       scratch.path());
  ASSERT_EQ(cc.status, 0) << cc.output;
  EXPECT_TRUE(author::diagnostics(cc.output).empty()) << cc.output;
  ASSERT_TRUE(author::is_file(work + "/scoreboard.orln"));
  EXPECT_FALSE(author::is_file(work + "/scoreboard.ixo"));

  Outcome run = author::run({prefix + "/bin/orlnrun", "-q", "scoreboard.orln"}, work, scratch.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, e2e::read_text(author::source_dir + "/examples/scoreboard.out"));

  // The same with a relative command from yet another directory.
  author::fs::create_directories(scratch.path() + "/prefix/sub");
  Outcome rel = author::run({"../bin/orlncc", "../../work/scoreboard.vsk", "-o../../work/again"},
                        prefix + "/sub", scratch.path());
  EXPECT_EQ(rel.status, 0) << rel.output;
  EXPECT_TRUE(author::is_file(work + "/again.orln")) << rel.output;
}

TEST(Install, MissingLibraryFailsWithTheDriversMessage) {
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch);
  ASSERT_FALSE(prefix.empty());
  std::string work = workdir(scratch, {"hello.vsk"});
  const std::string driver = prefix + "/bin/orlncc";

  ASSERT_EQ(unlink((prefix + "/lib/vesk/orlncomp64.so").c_str()), 0);
  Outcome r64 = author::run({driver, "hello.vsk"}, work, scratch.path());
  EXPECT_EQ(r64.status, 1) << r64.output;
  EXPECT_NE(r64.output.find("64bit compiler failed to instantiate"), std::string::npos)
      << r64.output;
  EXPECT_FALSE(author::is_file(work + "/hello.orln"));
  EXPECT_FALSE(author::is_file(work + "/hello.ixo"));

  // A library in the current directory is never used in its place.
  author::fs::copy_file(author::binary_dir + "/orlncomp64.so", work + "/orlncomp64.so");
  Outcome cwd = author::run({driver, "hello.vsk"}, work, scratch.path());
  EXPECT_EQ(cwd.status, 1) << cwd.output;
  EXPECT_FALSE(author::is_file(work + "/hello.orln"));

  ASSERT_EQ(unlink((prefix + "/lib/vesk/orlncomp32.so").c_str()), 0);
  Outcome r32 = author::run({driver, "hello.vsk"}, work, scratch.path());
  EXPECT_EQ(r32.status, 1) << r32.output;
  EXPECT_NE(r32.output.find("32bit compiler failed to instantiate"), std::string::npos)
      << r32.output;
  EXPECT_FALSE(author::is_file(work + "/hello.orln"));
}

// ---- the documentation report ---------------------------------------------------

// Every value of `attribute` in the page, e.g. all ids or all hrefs.
std::set<std::string> attribute_values(const std::string &page, const std::string &attribute) {
  std::set<std::string> values;
  std::regex pattern(attribute + "=\"([^\"]*)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), pattern), end; it != end; ++it)
    values.insert((*it)[1].str());
  return values;
}

TEST(Install, ReportBecomesAReadablePage) {
  std::string xsltproc = author::find_program("xsltproc");
  if (xsltproc.empty())
    GTEST_SKIP() << "xsltproc is not installed (Debian: apt-get install xsltproc)";
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch);
  ASSERT_FALSE(prefix.empty());
  std::string work = workdir(scratch, {"commands.vsk"});

  Outcome cc = author::run({prefix + "/bin/orlncc", "commands.vsk", "-r"}, work, scratch.path());
  ASSERT_EQ(cc.status, 0) << cc.output;
  const std::string report = e2e::read_text(work + "/commands.xml");
  ASSERT_NE(report.find("<?xml-stylesheet href=\"veskdoc.xsl\""), std::string::npos);
  // The stylesheet the report names is put beside it, so that a browser
  // shows the page at once.
  ASSERT_TRUE(author::is_file(work + "/veskdoc.xsl"));
  EXPECT_EQ(e2e::read_text(work + "/veskdoc.xsl"),
            e2e::read_text(prefix + "/lib/vesk/include/veskdoc.xsl"));

  Outcome page_run = author::run({xsltproc, "-o", "commands.html", "veskdoc.xsl", "commands.xml"},
                             work, scratch.path());
  ASSERT_EQ(page_run.status, 0) << page_run.output;
  const std::string page = e2e::read_text(work + "/commands.html");

  EXPECT_NE(page.find("<title>commands.vsk"), std::string::npos);
  // Members grouped by kind, in this order.
  size_t constants = page.find("<h2 id=\"constants\">Constants</h2>");
  size_t variables = page.find("<h2 id=\"variables\">Variables</h2>");
  size_t natives = page.find("<h2 id=\"natives\">Natives</h2>");
  size_t functions = page.find("<h2 id=\"functions\">Functions</h2>");
  ASSERT_NE(constants, std::string::npos);
  ASSERT_NE(variables, std::string::npos);
  ASSERT_NE(natives, std::string::npos);
  ASSERT_NE(functions, std::string::npos);
  EXPECT_LT(constants, variables);
  EXPECT_LT(variables, natives);
  EXPECT_LT(natives, functions);
  // Signatures with their tags and kinds.
  EXPECT_NE(page.find("public OnCommand(word[], amount)"), std::string::npos);
  EXPECT_NE(page.find("Command:lookup(word[])"), std::string::npos);
  EXPECT_NE(page.find("native print(string[])"), std::string::npos);
  // Parameters with their documentation, and the rest of the text.
  EXPECT_NE(page.find("the command word, such as \"add\""), std::string::npos);
  EXPECT_NE(page.find("its numeric argument"), std::string::npos);
  EXPECT_NE(page.find("Returns 1 when the command was understood"), std::string::npos);
  EXPECT_NE(page.find("Used by: "), std::string::npos);
  EXPECT_NE(page.find("Uses: "), std::string::npos);
  EXPECT_NE(page.find("Stack use: "), std::string::npos);

  // Callers and dependencies are links, and every link leads somewhere.
  std::set<std::string> ids = attribute_values(page, "id");
  std::set<std::string> hrefs = attribute_values(page, "href");
  EXPECT_GT(hrefs.size(), 8u);
  for (const std::string &h : hrefs) {
    ASSERT_EQ(h.rfind('#', 0), 0u) << h;
    EXPECT_TRUE(ids.count(h.substr(1))) << "dangling link " << h;
  }
}

TEST(Install, InstalledDriverMakesTheReportPage) {
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch);
  ASSERT_FALSE(prefix.empty());
  std::string work = workdir(scratch, {"commands.vsk"});
  Outcome cc = author::run({prefix + "/bin/orlncc", "commands.vsk", "-r", "--html"}, work,
                           scratch.path());
  ASSERT_EQ(cc.status, 0) << cc.output;
  const std::string page = e2e::read_text(work + "/commands.html");
  EXPECT_NE(page.find("<title>commands.vsk"), std::string::npos);
  EXPECT_NE(page.find("public OnCommand(word[], amount)"), std::string::npos);
  EXPECT_NE(page.find("its numeric argument"), std::string::npos);
}

TEST(Install, MissingOrUnreadableStylesheetNeverFailsACompilation) {
  e2e::ScratchDir scratch;
  std::string prefix = install_into(scratch);
  ASSERT_FALSE(prefix.empty());
  std::string work = workdir(scratch, {"hello.vsk"});
  const std::string shipped = prefix + "/lib/vesk/include/veskdoc.xsl";

  // Unreadable: a directory where the file should be.
  ASSERT_EQ(unlink(shipped.c_str()), 0);
  author::fs::create_directory(shipped);
  Outcome odd = author::run({prefix + "/bin/orlncc", "hello.vsk", "-r"}, work, scratch.path());
  EXPECT_EQ(odd.status, 0) << odd.output;
  EXPECT_TRUE(author::is_file(work + "/hello.xml"));
  EXPECT_TRUE(author::is_file(work + "/hello.orln"));
  EXPECT_FALSE(author::fs::exists(work + "/veskdoc.xsl"));

  // Missing.
  author::fs::remove(shipped);
  unlink((work + "/hello.orln").c_str());
  Outcome gone = author::run({prefix + "/bin/orlncc", "hello.vsk", "-r"}, work, scratch.path());
  EXPECT_EQ(gone.status, 0) << gone.output;
  EXPECT_TRUE(author::is_file(work + "/hello.orln"));
  EXPECT_FALSE(author::fs::exists(work + "/veskdoc.xsl"));

  // A stylesheet of the author's own beside the report is kept.
  e2e::write_bytes(work + "/veskdoc.xsl", {'m', 'i', 'n', 'e'});
  author::fs::copy_file(author::source_dir + "/include/veskdoc.xsl", shipped);
  Outcome own = author::run({prefix + "/bin/orlncc", "hello.vsk", "-r"}, work, scratch.path());
  EXPECT_EQ(own.status, 0) << own.output;
  EXPECT_EQ(e2e::read_text(work + "/veskdoc.xsl"), "mine");
}

// ---- the Debian package -----------------------------------------------------------

// Builds the Debian package of this build into `scratch` with cpack; the
// path of the .deb, or "" (with the reason recorded as a failure).
std::string build_package(const std::string &cpack, const e2e::ScratchDir &scratch) {
  const std::string config = author::binary_dir + "/CPackConfig.cmake";
  if (!author::is_file(config)) {
    ADD_FAILURE() << "no CPack configuration: the top-level CMakeLists.txt must include "
                     "cmake/install.cmake";
    return "";
  }
  Outcome pack = author::run({cpack, "--config", config, "-G", "DEB", "-B", scratch.path()},
                             scratch.path(), scratch.path());
  if (pack.status != 0) {
    ADD_FAILURE() << pack.output;
    return "";
  }
  for (const auto &entry : author::fs::directory_iterator(scratch.path()))
    if (entry.path().extension() == ".deb")
      return entry.path().string();
  ADD_FAILURE() << "no .deb made:\n" << pack.output;
  return "";
}

TEST(Install, DebianPackageHasTheSameLayout) {
  std::string cpack = author::find_program("cpack");
  std::string dpkg = author::find_program("dpkg-deb");
  if (cpack.empty() || dpkg.empty())
    GTEST_SKIP() << "cpack or dpkg-deb is not installed";
  e2e::ScratchDir scratch;
  std::string deb = build_package(cpack, scratch);
  ASSERT_FALSE(deb.empty());

  Outcome list = author::run({dpkg, "-c", deb}, scratch.path(), scratch.path());
  ASSERT_EQ(list.status, 0) << list.output;
  for (const char *entry : {"./usr/lib/vesk/orlncc", "./usr/lib/vesk/orlncomp32.so",
                            "./usr/lib/vesk/orlncomp64.so", "./usr/lib/vesk/orlnrun",
                            "./usr/lib/vesk/include/console.inc",
                            "./usr/lib/vesk/include/veskdoc.xsl",
                            "./usr/lib/vesk/codepage/cp1252.txt",
                            "./usr/bin/orlncc -> ../lib/vesk/orlncc"})
    EXPECT_NE(list.output.find(entry), std::string::npos) << entry << " in\n" << list.output;
  // Nothing from the tests goes into the package.
  EXPECT_EQ(list.output.find("_test"), std::string::npos) << list.output;

  Outcome fields = author::run({dpkg, "-f", deb, "Package", "Depends"}, scratch.path(),
                           scratch.path());
  EXPECT_NE(fields.output.find("Package: vesk"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("zlib"), std::string::npos) << fields.output;
}

TEST(Install, DebianPackageHasTheFilesPolicyWants) {
  std::string cpack = author::find_program("cpack");
  std::string dpkg = author::find_program("dpkg-deb");
  if (cpack.empty() || dpkg.empty())
    GTEST_SKIP() << "cpack or dpkg-deb is not installed";
  e2e::ScratchDir scratch;
  std::string deb = build_package(cpack, scratch);
  ASSERT_FALSE(deb.empty());
  Outcome list = author::run({dpkg, "-c", deb}, scratch.path(), scratch.path());
  ASSERT_EQ(list.status, 0) << list.output;
  for (const char *entry : {"./usr/share/doc/vesk/copyright", "./usr/share/doc/vesk/changelog.gz",
                            "./usr/share/man/man1/orlncc.1.gz",
                            "./usr/share/man/man1/orlnrun.1.gz"})
    EXPECT_NE(list.output.find(entry), std::string::npos) << entry << " in\n" << list.output;
  // Every manual page of docs/man/ goes in, and none into the guides.
  for (const auto &page : author::fs::directory_iterator(author::source_dir + "/docs/man")) {
    std::string name = page.path().filename().string();
    std::string section = page.path().extension().string().substr(1);
    EXPECT_NE(list.output.find("./usr/share/man/man" + section + "/" + name + ".gz"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(list.output.find("./usr/share/doc/vesk/man/"), std::string::npos) << list.output;

  // The libraries are private to the driver: no ldconfig, so no
  // maintainer scripts at all, and no shared-library registration.
  std::string control = scratch.path() + "/control";
  Outcome extract = author::run({dpkg, "-e", deb, control}, scratch.path(), scratch.path());
  ASSERT_EQ(extract.status, 0) << extract.output;
  for (const char *script : {"postinst", "postrm", "preinst", "prerm", "triggers", "shlibs"})
    EXPECT_FALSE(author::fs::exists(control + "/" + script)) << script;

  // A maintainer with a real-looking address, never one on localhost.
  Outcome fields = author::run({dpkg, "-f", deb, "Maintainer", "Depends"}, scratch.path(),
                               scratch.path());
  EXPECT_TRUE(std::regex_search(fields.output, std::regex("Maintainer: [^<\n]+ <[^@>]+@[^>]+\\.[a-z]+>")))
      << fields.output;
  EXPECT_EQ(fields.output.find("localhost"), std::string::npos) << fields.output;
  // The dependencies of the page maker too.
  EXPECT_NE(fields.output.find("libxslt"), std::string::npos) << fields.output;
}

TEST(Install, DebianPackagePassesLintian) {
  std::string cpack = author::find_program("cpack");
  std::string lintian = author::find_program("lintian");
  if (cpack.empty() || author::find_program("dpkg-deb").empty())
    GTEST_SKIP() << "cpack or dpkg-deb is not installed";
  if (lintian.empty())
    GTEST_SKIP() << "lintian is not installed (Debian: apt-get install lintian)";
  e2e::ScratchDir scratch;
  std::string deb = build_package(cpack, scratch);
  ASSERT_FALSE(deb.empty());
  Outcome lint = author::run({lintian, "--fail-on", "error,warning", deb}, scratch.path(),
                             scratch.path());
  // No error and no warning; lintian's remark about running as root is
  // not about the package.
  std::istringstream lines(lint.output);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
  EXPECT_EQ(lint.status, 0) << lint.output;
}

} // namespace
