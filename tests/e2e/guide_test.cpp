// The guides cannot rot: every ```vesk block of docs/language.md and of
// docs/first-plugin.md is compiled with the built driver, and docs/diagnostics.md must list every
// diagnostic of the compiler's message tables with its exact text.
//
// A block of the language guide is compiled as a program of its own, with
// "#include <console>" in front and, when it has no main() and no public
// function, an empty main() after it.
//   ```vesk        must compile (warnings allowed);
//   ```vesk fail   must fail to compile;
//   "// error NNN" or "// warning NNN" in a block: that diagnostic must be
//                  reported for it;
//   "// prints: T" lines: the block is run with orlnrun (both cell sizes)
//                  and must print these lines, in order, and end normally.
#include "author_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

struct Block {
  std::string guide;   // file name under docs/
  int line;            // line of the opening fence in the guide
  bool fail;           // "```vesk fail"
  std::string code;
};

// Names a block in test listings and failures.
[[maybe_unused]] void PrintTo(const Block &block, std::ostream *os) {
  *os << "docs/" << block.guide << " line " << block.line;
}

std::vector<Block> guide_blocks(const std::string &guide) {
  std::vector<Block> blocks;
  std::istringstream in(e2e::read_text(author::source_dir + "/docs/" + guide));
  std::string line;
  int number = 0;
  Block *open = nullptr;
  while (std::getline(in, line)) {
    number++;
    if (open == nullptr) {
      if (line.rfind("```vesk", 0) == 0) {
        std::string info = line.substr(7);
        blocks.push_back({guide, number, info.find("fail") != std::string::npos, ""});
        open = &blocks.back();
      }
    } else if (line.rfind("```", 0) == 0) {
      open = nullptr;
    } else {
      open->code += line + "\n";
    }
  }
  return blocks;
}

std::vector<Block> all_guide_blocks() {
  std::vector<Block> blocks = guide_blocks("language.md");
  for (Block &b : guide_blocks("first-plugin.md"))
    blocks.push_back(b);
  return blocks;
}

// Every "// prints: text" line of a block, in order, each with a line end.
std::string expected_output(const std::string &code) {
  static const std::regex prints(R"(// prints: ?(.*))");
  std::string out;
  for (std::sregex_iterator it(code.begin(), code.end(), prints), end; it != end; ++it)
    out += (*it)[1].str() + "\n";
  return out;
}

// The "// error NNN" / "// warning NNN" notes of a block.
std::vector<std::pair<std::string, int>> expected_diagnostics(const std::string &code) {
  static const std::regex note(R"(// (error|warning) (\d{3}))");
  std::vector<std::pair<std::string, int>> found;
  for (std::sregex_iterator it(code.begin(), code.end(), note), end; it != end; ++it)
    found.push_back({(*it)[1].str(), std::stoi((*it)[2].str())});
  return found;
}

class GuideBlock : public testing::TestWithParam<Block> {};

TEST_P(GuideBlock, CompilesAsDescribed) {
  const Block &block = GetParam();
  SCOPED_TRACE("docs/" + block.guide + " line " + std::to_string(block.line) + ":\n" +
               block.code);
  e2e::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string source = "#include <console>\n" + block.code;
  if (block.code.find("main(") == std::string::npos &&
      block.code.find("public ") == std::string::npos)
    source += "\nmain()\n{\n}\n";
  const std::string file = scratch.path() + "/block.vsk";
  e2e::write_bytes(file, std::vector<uint8_t>(source.begin(), source.end()));

  author::Outcome cc = author::run({author::binary_dir + "/orlncc", "block.vsk"}, scratch.path(),
                               scratch.path());
  std::vector<author::Diagnostic> diags = author::diagnostics(cc.output);
  if (block.fail) {
    EXPECT_EQ(cc.status, 1) << cc.output;
    EXPECT_FALSE(author::is_file(scratch.path() + "/block.orln"));
  } else {
    ASSERT_EQ(cc.status, 0) << cc.output;
    for (const author::Diagnostic &d : diags)
      EXPECT_EQ(d.kind, "warning") << d.line;
  }
  for (const auto &[kind, number] : expected_diagnostics(block.code)) {
    bool seen = false;
    for (const author::Diagnostic &d : diags)
      seen = seen || (d.number == number && d.kind.find(kind) != std::string::npos);
    EXPECT_TRUE(seen) << kind << " " << number << " expected in:\n" << cc.output;
  }

  const std::string expected = expected_output(block.code);
  if (block.fail || expected.empty())
    return;
  for (const char *cell : {"32", "64"}) {
    author::Outcome r = author::run(
        {author::binary_dir + "/orlnrun", "-q", "--cell", cell, scratch.path() + "/block.orln"},
        scratch.path(), scratch.path());
    EXPECT_EQ(r.status, 0) << cell << "-bit cells";
    EXPECT_EQ(r.output, expected) << cell << "-bit cells";
  }
}

INSTANTIATE_TEST_SUITE_P(Guides, GuideBlock, testing::ValuesIn(all_guide_blocks()),
                         [](const testing::TestParamInfo<Block> &param) {
                           std::string id = param.param.guide.substr(0, param.param.guide.find('.'));
                           for (char &c : id)
                             if (!isalnum((unsigned char)c))
                               c = '_';
                           return id + "_line" + std::to_string(param.param.line);
                         });

// The guide is not empty and has blocks of both kinds, so a broken fence
// cannot silently switch the test off.
TEST(LanguageGuide, HasExamplesOfBothKinds) {
  std::vector<Block> blocks = guide_blocks("language.md");
  int failing = 0, running = 0;
  for (const Block &b : blocks) {
    failing += b.fail;
    running += !b.fail && !expected_output(b.code).empty();
  }
  EXPECT_GT(running, 0);
  EXPECT_GT(failing, 0);
}

// ---- the diagnostics list -----------------------------------------------------

// The message texts of the compiler's tables, by number, as the compiler
// prints them, with each conversion ("%s", "%d", ...) shown as "...": the
// way docs/diagnostics.md writes them.
std::map<int, std::string> compiler_messages() {
  std::map<int, std::string> messages;
  std::istringstream in(e2e::read_text(author::source_dir + "/compiler/diagnostics/diag.cpp"));
  static const std::regex entry(R"(^\s*/\* (\d{3}) \*/ (.*)$)");
  static const std::regex piece(R"re("((?:[^"\\]|\\.)*)"|\b(PRIdC)\b)re");
  static const std::regex conversion(R"(%[-+ 0#]*[0-9]*(?:l|ll|z)?[a-zA-Z])");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, entry))
      continue;
    std::string rest = m[2].str(), text;
    // The entry ends where its comment starts: a "//" outside the quotes.
    bool quoted = false;
    for (size_t i = 0; i < rest.size(); i++) {
      if (quoted && rest[i] == '\\')
        i++;
      else if (rest[i] == '"')
        quoted = !quoted;
      else if (!quoted && rest.compare(i, 2, "//") == 0) {
        rest.erase(i);
        break;
      }
    }
    for (std::sregex_iterator it(rest.begin(), rest.end(), piece), end; it != end; ++it)
      text += (*it)[1].matched ? (*it)[1].str() : std::string("d");
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        i++;
        if (text[i] != 'n')
          plain += text[i];
      } else {
        plain += text[i];
      }
    }
    messages[std::stoi(m[1].str())] = std::regex_replace(plain, conversion, "...");
  }
  return messages;
}

TEST(DiagnosticsList, ListsEveryMessageExactly) {
  std::map<int, std::string> messages = compiler_messages();
  ASSERT_GT(messages.size(), 100u) << "the message tables were not found";
  ASSERT_TRUE(messages.count(1) && messages.count(100) && messages.count(200));

  // Rows "| 017 | `message` | cause |".
  std::istringstream in(e2e::read_text(author::source_dir + "/docs/diagnostics.md"));
  static const std::regex row(R"(^\| (\d{3}) \| `(.*)` \| (.*) \|$)");
  std::map<int, std::string> documented;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row))
      continue;
    int number = std::stoi(m[1].str());
    EXPECT_FALSE(documented.count(number)) << "listed twice: " << number;
    std::string text = std::regex_replace(m[2].str(), std::regex(R"(\\\|)"), "|");
    documented[number] = text;
    EXPECT_GT(m[3].str().size(), 10u) << "no cause given for " << number;
  }
  for (const auto &[number, text] : messages) {
    auto it = documented.find(number);
    if (it == documented.end())
      ADD_FAILURE() << "diagnostic " << number << " is not in docs/diagnostics.md: " << text;
    else
      EXPECT_EQ(it->second, text) << "diagnostic " << number;
  }
  for (const auto &[number, text] : documented)
    EXPECT_TRUE(messages.count(number)) << "docs/diagnostics.md lists " << number
                                        << ", which the compiler does not have";
}

} // namespace
