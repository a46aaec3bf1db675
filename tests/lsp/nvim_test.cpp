// Neovim's own LSP client, headless, with the configuration in
// editors/nvim/vesk.lua: it starts orlnls, opens a file with an error and
// sees the diagnostic, a hover text and a definition in an include file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Lays out a small project in a temporary directory, runs a real editor on it with a Lua script
// and checks the JSON file the script leaves behind. Settings go to the script through environment
// variables, and the result comes back through the file alone, since the editor's output is
// discarded. The test is skipped when the server or the editor is not there.
TEST(Neovim, DiagnosticHoverAndDefinition) {
  const std::string server = VESK_BINARY_DIR "/orlnls";
  if (access(server.c_str(), X_OK) != 0)
    GTEST_SKIP() << "orlnls was not built";
  if (std::system("nvim --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nvim (Debian package neovim) is not installed";
  char pattern[] = "/tmp/orlnls-nvim-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::system(("mkdir -p '" + dir + "/inc'").c_str());
  std::ofstream(dir + "/vesk.json") << "{\"include\": [\"inc\"]}\n";
  std::ofstream(dir + "/inc/greet.inc") << "/** Prints a greeting.\n"
                                           " *  <param name=\"times\">how often</param>\n"
                                           " */\n"
                                           "stock greet(times) { return times; }\n";
  std::ofstream(dir + "/main.vsk") << "#include <greet>\n"
                                      "\n"
                                      "main()\n"
                                      "{\n"
                                      "    greet(2);\n"
                                      "    return nosuchthing;\n"
                                      "}\n";
  std::string result = dir + "/result.json";
  // HOME and the XDG directories point into the temporary directory, so the user's own setup is
  // neither read nor changed. The hover and definition position 4:6 lies inside greet in "
  // greet(2);". The timeout ends an editor that hangs, and then the missing result fails the test.
  std::string command =
      "cd '" + dir + "' && HOME='" + dir + "' XDG_CONFIG_HOME='" + dir + "/cfg' XDG_DATA_HOME='" + dir +
      "/data' XDG_STATE_HOME='" + dir + "/state' VESK_SOURCE_DIR='" VESK_SOURCE_DIR
      "' VESK_ORLNLS='" + server + "' VESK_NVIM_FILE='" + dir + "/main.vsk' VESK_NVIM_RESULT='" +
      result +
      "' VESK_HOVER_LINE=4 VESK_HOVER_CHAR=6 VESK_DEF_LINE=4 VESK_DEF_CHAR=6 "
      "timeout 60 nvim --headless --clean -n -c 'luafile " VESK_SOURCE_DIR
      "/tests/lsp/nvim/check.lua' >/dev/null 2>&1 </dev/null";
  int status = std::system(command.c_str());
  std::ifstream in(result);
  ASSERT_TRUE(in.good()) << "Neovim wrote no result (status " << status << ")";
  json r = json::parse(in);
  // Removed as soon as the result is parsed and before the checks, so that a failed check leaves
  // no files behind.
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_FALSE(r.contains("error")) << r.dump(1);
  EXPECT_EQ(r["filetype"], "vesk");
  ASSERT_EQ(r["diagnostics"].size(), 1u) << r.dump(1);
  const json &d = r["diagnostics"][0];
  EXPECT_EQ(d["line"], 5);
  EXPECT_EQ(d["col"], 11);
  EXPECT_EQ(d["severity"], 1); // error
  EXPECT_EQ(d["message"], "undefined symbol \"nosuchthing\"");
  std::string hover = r["hover"];
  EXPECT_NE(hover.find("stock greet(times)"), std::string::npos) << hover;
  EXPECT_NE(hover.find("Prints a greeting."), std::string::npos) << hover;
  EXPECT_NE(hover.find("`times`: how often"), std::string::npos) << hover;
  EXPECT_EQ(r["definition"]["uri"], "file://" + dir + "/inc/greet.inc");
  // Three comment lines come before the declaration, and its name follows the six characters of
  // "stock ".
  EXPECT_EQ(r["definition"]["line"], 3);
  EXPECT_EQ(r["definition"]["character"], 6);
}

} // namespace
