// "orlncc --html": the documentation report also as a self-contained HTML
// page beside it (greeter.html beside greeter.xml), made from the report
// with the stylesheet veskdoc.xsl. The option is the driver's own: the
// compiler libraries never see it, and without it nothing changes. The
// page is checked as a browser shows it, in headless Chromium.
#include "author_support.h"

#include <gtest/gtest.h>

namespace {

using author::Outcome;

const std::string driver = author::binary_dir + "/orlncc";

// A working folder holding a copy of the example commands.vsk.
std::string workdir(const e2e::ScratchDir &scratch) {
  std::string dir = scratch.path() + "/work";
  author::fs::create_directories(dir);
  author::fs::copy_file(author::source_dir + "/examples/commands.vsk", dir + "/commands.vsk");
  return dir;
}

// Names of the files in `dir`, sorted.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : author::fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HtmlPage, WrittenBesideTheReportAndSelfContained) {
  e2e::ScratchDir scratch;
  std::string work = workdir(scratch);
  Outcome plain = author::run({driver, "commands.vsk", "-r"}, work, scratch.path());
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_FALSE(author::fs::exists(work + "/commands.html"));
  const std::string report = e2e::read_text(work + "/commands.xml");

  Outcome html = author::run({driver, "commands.vsk", "-r", "--html"}, work, scratch.path());
  ASSERT_EQ(html.status, 0) << html.output;
  // The libraries never saw "--html": the same output, the same report.
  EXPECT_EQ(html.output, plain.output);
  EXPECT_EQ(e2e::read_text(work + "/commands.xml"), report);
  ASSERT_TRUE(author::is_file(work + "/commands.html"));
  EXPECT_EQ(listing(work), (std::vector<std::string>{"commands.html", "commands.orln",
                                                     "commands.vsk", "commands.xml",
                                                     "veskdoc.xsl"}));

  const std::string page = e2e::read_text(work + "/commands.html");
  EXPECT_NE(page.find("<title>commands.vsk - Vesk plugin reference</title>"), std::string::npos);
  EXPECT_NE(page.find("public OnCommand(word[], amount)"), std::string::npos);
  EXPECT_NE(page.find("the command word, such as \"add\""), std::string::npos);
  // Self-contained: no stylesheet, script, image or frame from elsewhere.
  for (const char *outside : {"<link", "<script", "<img", "<iframe", "src=", "http:", "https:"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;

  // The page of the same report through xsltproc, where it is installed,
  // is the same page: one stylesheet, one result.
  std::string xsltproc = author::find_program("xsltproc");
  if (!xsltproc.empty()) {
    Outcome other = author::run({xsltproc, "-o", "other.html", "veskdoc.xsl", "commands.xml"},
                                work, scratch.path());
    ASSERT_EQ(other.status, 0) << other.output;
    EXPECT_EQ(e2e::read_text(work + "/other.html"), page);
  }
}

TEST(HtmlPage, FollowsTheReportsNameAndImpliesTheReport) {
  e2e::ScratchDir scratch;
  std::string work = workdir(scratch);
  author::fs::create_directories(work + "/out");

  // "--html" alone asks for the report too, under its usual name.
  Outcome alone = author::run({driver, "--html", "commands.vsk"}, work, scratch.path());
  ASSERT_EQ(alone.status, 0) << alone.output;
  EXPECT_TRUE(author::is_file(work + "/commands.xml"));
  EXPECT_TRUE(author::is_file(work + "/commands.html"));

  // A report name with a folder and without an extension; the stylesheet
  // and the page go beside the report. The separators ":" and "=" too.
  const std::vector<std::vector<std::string>> lines = {
      {"commands.vsk", "-rout/guide", "--html"},
      {"commands.vsk", "-r:out/second.xml", "--html"},
      {"commands.vsk", "-r=out/third", "--html", "-d0"},
  };
  for (const auto &args : lines) {
    std::vector<std::string> argv = {driver};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r = author::run(argv, work, scratch.path());
    EXPECT_EQ(r.status, 0) << args[1] << "\n" << r.output;
  }
  for (const char *name : {"guide", "second", "third"}) {
    EXPECT_TRUE(author::is_file(work + "/out/" + name + ".xml")) << name;
    EXPECT_TRUE(author::is_file(work + "/out/" + name + ".html")) << name;
  }
  EXPECT_TRUE(author::is_file(work + "/out/veskdoc.xsl"));

  // With the assembler text instead of a plugin the report is written too,
  // and so is the page.
  Outcome asm_run = author::run({driver, "commands.vsk", "-a", "-rlisted", "--html"}, work,
                                scratch.path());
  EXPECT_EQ(asm_run.status, 0) << asm_run.output;
  EXPECT_TRUE(author::is_file(work + "/listed.html")) << asm_run.output;

  // "--html" alone is an empty command line: the usage, as without it.
  Outcome usage = author::run({driver}, work, scratch.path());
  Outcome usage_html = author::run({driver, "--html"}, work, scratch.path());
  EXPECT_EQ(usage_html.status, usage.status);
  EXPECT_EQ(usage_html.output, usage.output);

  // A failed compilation makes no page.
  e2e::write_bytes(work + "/broken.vsk", {'m', 'a', 'i', 'n', '(', ')', ' ', '{', ' ', 'x', ';',
                                          ' ', '}', '\n'});
  Outcome broken = author::run({driver, "broken.vsk", "-r", "--html"}, work, scratch.path());
  EXPECT_EQ(broken.status, 1) << broken.output;
  EXPECT_FALSE(author::fs::exists(work + "/broken.html"));
}

TEST(HtmlPage, UnusableStylesheetFailsWithAMessageAndKeepsTheOldPage) {
  e2e::ScratchDir scratch;
  std::string work = workdir(scratch);
  e2e::write_bytes(work + "/commands.html", {'o', 'l', 'd'});
  const std::vector<std::pair<std::string, std::string>> stylesheets = {
      {"not XML", "mine"},
      // Reaching out for another file is refused.
      {"reads a file",
       "<?xml version=\"1.0\"?><xsl:stylesheet version=\"1.0\" "
       "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template match=\"/\">"
       "<xsl:copy-of select=\"document('/etc/hostname')\"/></xsl:template></xsl:stylesheet>"},
      {"stops",
       "<?xml version=\"1.0\"?><xsl:stylesheet version=\"1.0\" "
       "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template match=\"/\">"
       "<xsl:message terminate=\"yes\">no</xsl:message></xsl:template></xsl:stylesheet>"},
  };
  for (const auto &[what, text] : stylesheets) {
    e2e::write_bytes(work + "/veskdoc.xsl", std::vector<uint8_t>(text.begin(), text.end()));
    Outcome r = author::run({driver, "commands.vsk", "-r", "--html"}, work, scratch.path());
    EXPECT_EQ(r.status, 1) << what << "\n" << r.output;
    EXPECT_NE(r.output.find("Error writing the HTML page: "), std::string::npos)
        << what << "\n" << r.output;
    // The plugin and the report are there; the old page is untouched and
    // no temporary file is left behind.
    EXPECT_TRUE(author::is_file(work + "/commands.orln")) << what;
    EXPECT_EQ(e2e::read_text(work + "/commands.html"), "old") << what;
    EXPECT_EQ(listing(work), (std::vector<std::string>{"commands.html", "commands.orln",
                                                       "commands.vsk", "commands.xml",
                                                       "veskdoc.xsl"}))
        << what;
  }
}

// ---- in a browser ---------------------------------------------------------------

// Runs headless Chromium on a local file with --dump-dom and returns the
// DOM it built; a private, empty profile; never the network.
Outcome dump_dom(const std::string &chromium, const std::string &file,
                 const e2e::ScratchDir &scratch) {
  std::string profile = scratch.path() + "/profile";
  author::fs::create_directories(profile);
  std::vector<std::string> argv;
  std::string timeout = author::find_program("timeout");
  if (!timeout.empty())
    argv = {timeout, "120"};
  std::string env = author::find_program("env");
  if (!env.empty())
    argv.insert(argv.end(), {env, "HOME=" + profile, "XDG_CONFIG_HOME=" + profile,
                             "XDG_CACHE_HOME=" + profile});
  argv.insert(argv.end(), {chromium, "--headless", "--disable-gpu", "--disable-quic",
                           "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync",
                           "--user-data-dir=" + profile});
  if (geteuid() == 0)
    argv.push_back("--no-sandbox");
  argv.insert(argv.end(), {"--dump-dom", "file://" + file});
  // Chromium's own notes go to standard error; keep the DOM apart.
  Outcome r;
  std::string dom = scratch.path() + "/dom.html";
  std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" > \"$0\" 2>/dev/null", dom};
  shell.insert(shell.end(), argv.begin(), argv.end());
  r = author::run(shell, scratch.path(), scratch.path());
  r.output = e2e::read_text(dom);
  return r;
}

TEST(HtmlPage, ChromiumShowsAFunctionsEntryWithItsDocumentation) {
  std::string chromium = author::find_program("chromium");
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed (Debian: apt-get install chromium)";
  e2e::ScratchDir scratch;
  std::string work = workdir(scratch);
  Outcome cc = author::run({driver, "commands.vsk", "-r", "--html"}, work, scratch.path());
  ASSERT_EQ(cc.status, 0) << cc.output;

  // The text of the entry of OnCommand as the browser lays it out
  // (innerText leaves out what the page's style hides), written into the
  // page by a probe script and read back from the DOM.
  std::string page = e2e::read_text(work + "/commands.html");
  size_t body = page.rfind("</body>");
  ASSERT_NE(body, std::string::npos);
  page.insert(body,
              "<script>\n"
              "const entry = [...document.querySelectorAll('.member')].find(m =>\n"
              "  (m.querySelector('.signature') || {}).textContent === "
              "'public OnCommand(word[], amount)');\n"
              "const probe = document.createElement('pre');\n"
              "probe.id = 'probe';\n"
              "probe.textContent = entry ? entry.innerText : 'no entry';\n"
              "document.body.appendChild(probe);\n"
              "</script>\n");
  std::string probe = work + "/probe.html";
  e2e::write_bytes(probe, std::vector<uint8_t>(page.begin(), page.end()));

  Outcome shown = dump_dom(chromium, probe, scratch);
  ASSERT_EQ(shown.status, 0) << shown.output;
  size_t start = shown.output.find("<pre id=\"probe\">");
  ASSERT_NE(start, std::string::npos) << shown.output;
  size_t end = shown.output.find("</pre>", start);
  ASSERT_NE(end, std::string::npos);
  const std::string text = shown.output.substr(start, end - start);
  for (const char *expected : {"OnCommand", "public", "public OnCommand(word[], amount)",
                               "Stack use: ", "Runs one command.",
                               "Returns 1 when the command was understood, 0 otherwise.",
                               "word", "the command word, such as \"add\"", "amount",
                               "its numeric argument"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;

  // The page itself, without the probe, opens with its title and sections.
  Outcome plain = dump_dom(chromium, work + "/commands.html", scratch);
  ASSERT_EQ(plain.status, 0);
  EXPECT_NE(plain.output.find("<title>commands.vsk - Vesk plugin reference</title>"),
            std::string::npos)
      << plain.output;
  EXPECT_NE(plain.output.find("Functions</h2>"), std::string::npos);
}

} // namespace
