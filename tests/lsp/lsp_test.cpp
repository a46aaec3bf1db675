// The language server through its pipes: the protocol's answers to good
// and bad messages, each feature on a small workspace, diagnostics from
// the compiler, the time bound and the latency on a 10,000-line program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "lsp_client.h"

namespace {

// Runs the built server through LspClient, sends it JSON-RPC messages and compares the answers
// with expected fragments. Answers are fetched by request id, while diagnostics come unasked and
// are fetched by document URI. A working session has a fixed order: initialize, the initialized
// notification, didOpen, then changes and queries, and shutdown before exit. The workspace tests
// use files in a TempDir, and the positions they expect are tied to the sample texts below. Each
// test is skipped when this path is not executable.
const std::string server = VESK_BINARY_DIR "/orlnls";

// Owns one fresh directory for a test. The destructor removes the whole tree, so the object must
// outlive the server that works in it; an empty path means that no directory was made.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/orlnls-test-XXXXXX";
    path = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~TempDir() {
    if (!path.empty())
      std::system(("rm -rf '" + path + "'").c_str());
  }
  // Creates the parent directories first: inc/helpers.inc needs inc below the path, main.vsk just
  // the path itself. The temporary stream is closed at the end of its statement, so the text is
  // written out before the function returns.
  void write(const std::string &name, const std::string &text) const {
    std::string full = path + "/" + name;
    size_t slash = full.rfind('/');
    std::system(("mkdir -p '" + full.substr(0, slash) + "'").c_str());
    std::ofstream(full) << text;
  }
  std::string uri(const std::string &name) const { return "file://" + path + "/" + name; }
  std::string path;
};

// Version 1 is the default for an opened document, so the first change a test sends carries
// version 2.
json open_params(const std::string &uri, const std::string &text, int version = 1) {
  return {{"textDocument", {{"uri", uri}, {"languageId", "vesk"}, {"version", version}, {"text", text}}}};
}

// A change without a range replaces the whole document. The extra braces matter: nlohmann::json
// turns a list of pairs led by strings into an object, and the list around that object into an
// array of one change.
json change_params(const std::string &uri, const std::string &text, int version) {
  return {{"textDocument", {{"uri", uri}, {"version", version}}},
          {"contentChanges", {{{"text", text}}}}};
}

// Line and character count from 0, like the numbers beside main_vsk.
json at(const std::string &uri, int line, int character) {
  return {{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", character}}}};
}

// Does the handshake with id 1, so later requests need other ids. A failed assertion returns from
// this helper, not from the test that called it.
void initialize(LspClient &client, const std::string &root) {
  client.request(1, "initialize", {{"rootUri", "file://" + root}, {"capabilities", json::object()}});
  json answer = client.answer(1);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  client.notify("initialized");
}

const char *const helpers_inc =
    "/** Adds two numbers.\n"
    " *  <param name=\"a\">the first number</param>\n"
    " *  <param name=\"b\">the second</param>\n"
    " */\n"
    "stock add(a, b) { return a + b; }\n";

const char *const main_vsk =
    "#include <console>\n"                                  // 0
    "#include \"helpers\"\n"                                // 1
    "\n"                                                    // 2
    "/// The number of rounds.\n"                           // 3
    "const ROUNDS = 3;\n"                                   // 4
    "\n"                                                    // 5
    "enum colour { RED, GREEN = 5, BLUE }\n"                // 6
    "\n"                                                    // 7
    "/** Counts the ticks. */\n"                            // 8
    "new ticks;\n"                                          // 9
    "\n"                                                    // 10
    "main()\n"                                              // 11
    "{\n"                                                   // 12
    "    new total = add(1, 2);\n"                          // 13
    "    printnum(total + ROUNDS + ticks + _:GREEN + _:BLUE);\n" // 14
    "    state door:open;\n"                                // 15
    "}\n"                                                   // 16
    "\n"                                                    // 17
    "public Tick() <door:open> { ticks++; }\n"              // 18
    "public Tick() <> {}\n";                                 // 19

// Gives each test its own project on disk and a server that has already answered initialize for
// it.
class LspWorkspace : public ::testing::Test {
protected:
  // A skip or a fatal failure here, also one inside initialize(), keeps googletest from running
  // the test body, so the tests can use client without checking it.
  void SetUp() override {
    if (access(server.c_str(), X_OK) != 0)
      GTEST_SKIP() << "orlnls was not built";
    // This setting is what lets "helpers" in main.vsk be found as inc/helpers.inc.
    dir.write("vesk.json", "{\"include\": [\"inc\"]}\n");
    dir.write("inc/helpers.inc", helpers_inc);
    dir.write("main.vsk", main_vsk);
    client = std::make_unique<LspClient>(server);
    ASSERT_TRUE(client->started());
    initialize(*client, dir.path);
  }
  TempDir dir;
  // Declared after dir and so destroyed before it: the client is gone when the directory is
  // deleted.
  std::unique_ptr<LspClient> client;
};

// One server gets all the messages, and their order matters: the first comes before initialize,
// the second initializes, and the last comes after shutdown, when even a known method is refused.
TEST(LspProtocol, AnswersEveryMessage) {
  if (access(server.c_str(), X_OK) != 0)
    GTEST_SKIP() << "orlnls was not built";
  LspClient client(server);
  ASSERT_TRUE(client.started());
  struct Case {
    std::string body; // sent as it stands
    json expected;    // what the answer must hold; null: no answer
  };
  // Broken JSON expects -32700, readable JSON that is no valid request -32600, an unknown method
  // -32601 and bad parameters -32602. The id is null where none could be used, as with the text
  // cut off after "id" or an object as id; the string s9 comes back unchanged.
  const Case cases[] = {
      // before initialize
      {R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{}})",
       {{"id", 1}, {"error", {{"code", -32002}}}}},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"capabilities":{}}})",
       {{"id", 2},
        {"result",
         {{"capabilities",
           {{"hoverProvider", true}, {"definitionProvider", true}, {"documentSymbolProvider", true},
            {"textDocumentSync", {{"change", 1}, {"openClose", true}}},
            {"signatureHelpProvider", {{"triggerCharacters", {"(", ","}}}}}},
          {"serverInfo", {{"name", "orlnls"}}}}}}},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})",
       {{"id", 3}, {"error", {{"code", -32602}}}}},
      {R"({"jsonrpc":"2.0","id":4,"method":"no/such/method"})",
       {{"id", 4}, {"error", {{"code", -32601}}}}},
      {R"({"jsonrpc":"2.0","id":5,"method":"textDocument/hover","params":{"position":{}}})",
       {{"id", 5}, {"error", {{"code", -32602}}}}},
      {R"({"jsonrpc":"2.0","id":6,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///nowhere.vsk"},"position":{"line":0,"character":0}}})",
       {{"id", 6}, {"error", {{"code", -32602}}}}},
      {R"({"jsonrpc":"2.0","id":7,"method":"textDocument/definition","params":{"textDocument":{"uri":"file:///x.vsk"},"position":{"line":"a","character":0}}})",
       {{"id", 7}, {"error", {{"code", -32602}}}}},
      {R"({"jsonrpc":"2.0","id":)", {{"id", nullptr}, {"error", {{"code", -32700}}}}},
      {R"([1,2)", {{"id", nullptr}, {"error", {{"code", -32700}}}}},
      {R"("just a string")", {{"id", nullptr}, {"error", {{"code", -32600}}}}},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"shutdown"})",
       {{"id", nullptr}, {"error", {{"code", -32600}}}}},
      {R"({"jsonrpc":"2.0","id":8})", {{"id", 8}, {"error", {{"code", -32600}}}}},
      // unknown notifications and notifications with bad parameters get
      // no answer; the next request is served
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":3}})", nullptr},
      {R"({"jsonrpc":"2.0","id":"s9","method":"textDocument/documentSymbol","params":{"textDocument":{"uri":"ftp://host/x"}}})",
       {{"id", "s9"}, {"error", {{"code", -32602}}}}},
      {R"({"jsonrpc":"2.0","id":10,"method":"shutdown"})", {{"id", 10}, {"result", nullptr}}},
      {R"({"jsonrpc":"2.0","id":11,"method":"textDocument/hover","params":{}})",
       {{"id", 11}, {"error", {{"code", -32600}}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    client.send_body(c.body);
    // Nothing is read here, so the test need not wait for silence. An answer sent by mistake would
    // reach the next case that reads and fail on its id.
    if (c.expected.is_null())
      continue;
    json answer = client.receive();
    ASSERT_FALSE(answer.is_null()) << "no answer";
    EXPECT_TRUE(json_contains(answer, c.expected)) << answer.dump();
  }
  // a header without a length is an error too, and the stream goes on
  client.raw("Content-Type: text/plain\r\n\r\n");
  json answer = client.receive();
  EXPECT_TRUE(json_contains(answer, {{"error", {{"code", -32700}}}})) << answer.dump();
  client.notify("exit");
  // The request with id 10 was the shutdown, so exit ends the process with 0 and not 1.
  EXPECT_EQ(client.finish(), 0);
}

// Covers both ways to end without shutdown, an exit notification and a closed input. Neither
// client has sent initialize.
TEST(LspProtocol, ExitWithoutShutdownFails) {
  if (access(server.c_str(), X_OK) != 0)
    GTEST_SKIP() << "orlnls was not built";
  LspClient client(server);
  client.notify("exit");
  EXPECT_EQ(client.finish(), 1);
  LspClient ended(server);
  EXPECT_EQ(ended.finish(), 1); // input closed without exit
}

// The expected values are fragments: an answer may hold more than the case lists, as the hover
// does with its text.
TEST_F(LspWorkspace, Features) {
  std::string main = dir.uri("main.vsk");
  client->notify("textDocument/didOpen", open_params(main, main_vsk));
  json clean = client->diagnostics(main);
  EXPECT_EQ(clean, json::array()) << clean.dump();

  struct Case {
    const char *method;
    int line, character;
    json expected;
  };
  const json helpers = dir.uri("inc/helpers.inc");
  const Case cases[] = {
      {"textDocument/hover", 13, 17,
       {{"contents", {{"kind", "markdown"}}}, {"range", {{"start", {{"line", 13}, {"character", 16}}}}}}},
      {"textDocument/definition", 13, 17,
       {{"uri", helpers}, {"range", {{"start", {{"line", 4}, {"character", 6}}},
                                     {"end", {{"line", 4}, {"character", 9}}}}}}},
      {"textDocument/definition", 14, 23,
       {{"uri", main}, {"range", {{"start", {{"line", 4}, {"character", 6}}}}}}},
      {"textDocument/definition", 14, 14, // a local
       {{"uri", main}, {"range", {{"start", {{"line", 13}, {"character", 8}}}}}}},
      {"textDocument/definition", 14, 42, // an enumeration field
       {{"uri", main}, {"range", {{"start", {{"line", 6}, {"character", 19}}}}}}},
      {"textDocument/definition", 15, 16, // a state
       {{"uri", main}, {"range", {{"start", {{"line", 15}, {"character", 15}}}}}}},
      {"textDocument/completion", 14, 7,
       {{"items", {{{"label", "printnum"}, {"kind", 3}, {"detail", "native printnum(value)"}},
                   {{"label", "print"}}, {{"label", "printf"}}}}}},
      {"textDocument/completion", 14, 15, {{"items", {{{"label", "total"}, {"kind", 6}}}}}},
      {"textDocument/completion", 18, 29,
       {{"items", {{{"label", "ticks"}}, {{"label", "tagof"}, {"kind", 14}}}}}},
      {"textDocument/completion", 14, 13,
       {{"items", {{{"label", "ROUNDS"}, {"kind", 21}}, {{"label", "GREEN"}, {"kind", 20}},
                   {{"label", "add"}}, {{"label", "while"}, {"kind", 14}}}}}},
      {"textDocument/signatureHelp", 13, 23,
       json{{"activeParameter", 1},
            {"signatures",
             json::array({json{{"label", "add(a, b)"},
                               {"parameters",
                                json::array({json{{"label", {4, 5}},
                                                  {"documentation", {{"value", "the first number"}}}},
                                             json{{"label", {7, 8}}}})}}})}}},
      {"textDocument/signatureHelp", 14, 13, {{"signatures", {{{"label", "printnum(value)"}}}}}},
  };
  // Raised before each use, so the ids start at 101, clear of the 1 that initialize() used.
  int id = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.line) + ":" +
                 std::to_string(c.character));
    client->request(++id, c.method, at(main, c.line, c.character));
    json answer = client->answer(id);
    // Checked first, because operator[] on a non-const json adds a missing result as null instead
    // of reporting it.
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_TRUE(json_contains(answer["result"], c.expected)) << answer["result"].dump(1);
  }

  // hover texts: the declaration as written, documentation, parameters
  struct HoverCase {
    int line, character;
    std::vector<std::string> parts;
  };
  const HoverCase hovers[] = {
      {13, 17, {"stock add(a, b)", "Adds two numbers.", "- `a`: the first number", "- `b`: the second"}},
      {14, 23, {"const ROUNDS = 3", "The number of rounds."}},
      {14, 42, {"colour: GREEN = 5"}},
      {14, 51, {"colour: BLUE = 6"}},
      {14, 32, {"new ticks", "Counts the ticks."}},
      {14, 6, {"native printnum(value)", "Prints a number and a line end."}},
      {14, 14, {"new total", "*local*"}},
      {18, 9, {"public Tick() <door:open>"}},
  };
  for (const HoverCase &h : hovers) {
    SCOPED_TRACE(std::to_string(h.line) + ":" + std::to_string(h.character));
    client->request(++id, "textDocument/hover", at(main, h.line, h.character));
    json answer = client->answer(id);
    ASSERT_TRUE(answer["result"].is_object()) << answer.dump();
    std::string value = answer["result"]["contents"]["value"];
    for (const std::string &part : h.parts)
      EXPECT_NE(value.find(part), std::string::npos) << part << " not in:\n" << value;
  }
  // a blank and a keyword have nothing to show
  for (auto [line, character] : {std::pair{2, 0}, std::pair{13, 5}}) {
    client->request(++id, "textDocument/hover", at(main, line, character));
    EXPECT_TRUE(client->answer(id)["result"].is_null());
  }
  // no local of another function is offered
  client->request(++id, "textDocument/completion", at(main, 18, 29));
  json items = client->answer(id)["result"]["items"];
  for (const json &item : items)
    EXPECT_NE(item["label"], "total");

  client->request(++id, "textDocument/documentSymbol", {{"textDocument", {{"uri", main}}}});
  // Enumeration fields are nested as children, and main() spans its lines down to the closing
  // brace. Symbol kinds are numbered apart from completion kinds: 14 goes with a constant here,
  // but with the keyword while above.
  json symbols = client->answer(id)["result"];
  EXPECT_TRUE(json_contains(
      symbols, {{{"name", "ROUNDS"}, {"kind", 14}},
                {{"name", "colour"}, {"kind", 10},
                 {"children", {{{"name", "RED"}, {"kind", 22}}, {{"name", "BLUE"}}}}},
                {{"name", "ticks"}, {"kind", 13}},
                {{"name", "main"}, {"kind", 12},
                 {"range", {{"start", {{"line", 11}}}, {"end", {{"line", 16}}}}}},
                {{"name", "Tick"}, {"kind", 12}},
                {{"name", "door:open"}, {"kind", 24}}}))
      << symbols.dump(1);
}

// The edits are not written to disk, so the diagnostics have to come from the text the editor
// sent.
TEST_F(LspWorkspace, DiagnosticsFollowTheEditorsText) {
  std::string main = dir.uri("main.vsk");
  std::string helpers = dir.uri("inc/helpers.inc");
  client->notify("textDocument/didOpen", open_params(main, main_vsk));
  ASSERT_EQ(client->diagnostics(main), json::array());
  struct Case {
    std::string text; // the main file as edited (not saved)
    std::string file; // where the diagnostics go
    json expected;
  };
  const Case cases[] = {
      {"main()\n{\n    new x = undefinedname;\n    return x;\n}\n", main,
       {{{"code", 17}, {"severity", 1}, {"message", "undefined symbol \"undefinedname\""},
         {"range", {{"start", {{"line", 2}, {"character", 12}}}, {"end", {{"line", 2}, {"character", 25}}}}}}}},
      {"main()\n{\n    new unused;\n}\n", main,
       {{{"code", 203}, {"severity", 2}, {"range", {{"start", {{"line", 2}}}}}}}},
      {"#include <nosuchfile>\nmain() {}\n", main, {{{"code", 100}, {"severity", 1}}}},
      {"#error stop here\nmain() {}\n", main,
       {{{"code", 111}, {"severity", 1}, {"message", "user error: stop here"}}}},
      {"main()\n{\n    new a = 1 +\n        2 +\n        nothing;\n    return a;\n}\n", main,
       {{{"code", 17}, {"range", {{"start", {{"line", 4}}}}}}}},
      {main_vsk, main, json::array()},
  };
  // Starts at the version didOpen sent and is raised before each change, which gives 2 for the
  // first case.
  int version = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    client->notify("textDocument/didChange", change_params(main, c.text, ++version));
    json d = client->diagnostics(c.file);
    ASSERT_TRUE(d.is_array()) << "no diagnostics published";
    if (c.expected.empty())
      EXPECT_EQ(d, json::array()) << d.dump();
    else
      EXPECT_TRUE(json_contains(d, c.expected)) << d.dump(1);
  }
  // an error in an open include file goes to that file, found by checking
  // the program that includes it
  client->notify("textDocument/didOpen",
                 open_params(helpers, "stock add(a, b) { return a + b + missing; }\n"));
  // The last case put main_vsk back, so the main file includes this one again. The undefined
  // symbol is on its first line, 0.
  json d = client->diagnostics(helpers);
  EXPECT_TRUE(json_contains(d, {{{"code", 17}, {"range", {{"start", {{"line", 0}}}}}}})) << d.dump();
  // closing it clears them
  client->notify("textDocument/didClose", {{"textDocument", {{"uri", helpers}}}});
  // An empty list has to be published; silence would leave the old error standing in the editor.
  EXPECT_EQ(client->diagnostics(helpers), json::array());
  client->request(99, "shutdown");
  client->answer(99);
  client->notify("exit");
  EXPECT_EQ(client->finish(), 0);
}

// Gives the server a program too large for the limit set in vesk.json and expects an error that
// says so in place of the usual diagnostics.
TEST(LspBound, LongCompilationIsAbandoned) {
  if (access(server.c_str(), X_OK) != 0)
    GTEST_SKIP() << "orlnls was not built";
  TempDir dir;
  dir.write("vesk.json", "{\"timeout\": 100}\n");
  std::string text;
  // Yields f0 to f39999, one function to a line; with main() that makes the 40001 symbols counted
  // at the end.
  for (int i = 0; i < 40000; i++)
    text += "f" + std::to_string(i) + "(a) { new b = a * 2; if (b > 3) b--; return b; }\n";
  text += "main() { f1(1); }\n";
  LspClient client(server);
  initialize(client, dir.path);
  std::string uri = dir.uri("big.vsk");
  // The program travels in this message; big.vsk is not written to disk.
  client.notify("textDocument/didOpen", open_params(uri, text));
  json d = client.diagnostics(uri, 20000);
  ASSERT_TRUE(d.is_array());
  EXPECT_TRUE(json_contains(d, {{{"severity", 1}, {"source", "orlnls"}}})) << d.dump();
  EXPECT_NE(d.dump().find("abandoned"), std::string::npos) << d.dump();
  // and the server still answers
  client.request(5, "textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}});
  EXPECT_EQ(client.answer(5)["result"].size(), 40001u);
}

// Diagnostics of a 10,000-line program after a change: the time from
// sending the change to receiving the diagnostics.
TEST(LspSpeed, DiagnosticsOfTenThousandLines) {
  if (access(server.c_str(), X_OK) != 0)
    GTEST_SKIP() << "orlnls was not built";
  if (std::system("python3 -c '' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3 is needed to generate the program";
  TempDir dir;
  std::string gen = std::string("python3 '") + VESK_SOURCE_DIR + "/bench/gen.py' 10000 '" +
                    dir.path + "' >/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  std::ifstream in(dir.path + "/bench.vsk");
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LspClient client(server);
  initialize(client, dir.path);
  std::string uri = dir.uri("bench.vsk");
  client.notify("textDocument/didOpen", open_params(uri, text));
  // The first compilation is awaited outside the timing, so the rounds measure changes to a
  // document that is already open.
  ASSERT_TRUE(client.diagnostics(uri, 20000).is_array());
  double best = 1e9, total = 0;
  const int rounds = 10;
  for (int k = 0; k < rounds; k++) {
    // Built from the original text in each round, so the size hardly changes, while the number in
    // the comment makes each version differ from the last.
    std::string edited = text + "\n// edit " + std::to_string(k) + "\n";
    auto start = std::chrono::steady_clock::now();
    client.notify("textDocument/didChange", change_params(uri, edited, k + 2));
    json d = client.diagnostics(uri, 20000);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(d.is_array());
    // The fastest round is the one least disturbed by other load, and it is the one held against
    // the bound.
    best = std::min(best, ms);
    total += ms;
  }
  printf("orlnls: diagnostics of a 10,000-line program %.1f ms after a change "
         "(best of %d, mean %.1f ms)\n", best, rounds, total / rounds);
  EXPECT_LT(best, 5000.0); // a generous bound: the figure is what counts
}

} // namespace
