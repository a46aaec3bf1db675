// The quick paths of the source reader against what the plain reading
// gives: the character classes, the word and name boundaries of the lexer,
// peektoken, the hexadecimal writer and the line reading of a memory file
// at the edges of its eight-byte steps.
#include "source_fixture.h"
#include "testutil.h"

#include <cctype>
#include <clocale>

namespace {

// The classes are those of the "C" locale, byte for byte.
TEST(CharClasses, AgreeWithTheCLocale) {
  ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
  for (int c = 0; c < 256; c++) {
    const char ch = (char)c;
    SCOPED_TRACE(c);
    EXPECT_EQ(alphanum(ch) != 0, isalnum(c) != 0 || c == '_' || c == '@');
    EXPECT_EQ(ishex(ch) != 0, isxdigit(c) != 0);
    EXPECT_EQ(src_isclass(ch, CC_ALPHA) != 0, isalpha(c) != 0);
    EXPECT_EQ(src_isclass(ch, CC_DIGIT) != 0, isdigit(c) != 0);
    EXPECT_EQ(src_isclass(ch, CC_BLANK) != 0, c >= 1 && c <= ' ');
  }
}

TEST(Itoh, WritesLowerCaseDigitsWithoutLeadingZeros) {
  const struct {
    ucell value;
    const char *text;
  } cases[] = {
      {0, "0"},          {0xf, "f"},          {0x10, "10"},
      {0xabc, "abc"},    {0x1234, "1234"},    {0x7fffffff, "7fffffff"},
      {0x80000000u, "80000000"},              {(ucell)-1, CELL_BITS == 64 ? "ffffffffffffffff" : "ffffffff"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(itoh(c.value), c.text) << (unsigned long long)c.value;
}

using Quick = SourceFixture;

// Words end only where the name ends; names may start with "_" or "@" and
// hold digits; a byte above 0x7f is a character of its own.
TEST_F(Quick, WordsAndNamesEndWhereTheNameEnds) {
  source("if ifx i _if @a if1 s sizeofx sizeof \xe9t\n");
  const int I = TK_IDENTIFIER;
  const std::vector<int> want = {TK_IF, I, I, I, I, I, I, I, TK_SIZEOF, 0xe9, I};
  EXPECT_EQ(codes(), want);
}

// peektoken shows the next token without taking it, reading no text twice.
TEST_F(Quick, PeektokenLeavesTheTokenPushedBack) {
  source("alpha + 7;\n");
  EXPECT_EQ(peektoken(), TK_IDENTIFIER);
  EXPECT_EQ(pushedback, 1);
  EXPECT_EQ(peektoken(), TK_IDENTIFIER); // still the same token
  EXPECT_EQ(matchtoken('+'), 0);
  EXPECT_EQ(matchtoken(TK_IDENTIFIER), 1);
  EXPECT_STREQ(tokstr, "alpha");
  EXPECT_EQ(peektoken(), '+');
  cell val;
  char *str;
  EXPECT_EQ(lex(&val, &str), '+');
  EXPECT_EQ(peektoken(), TK_INTEGER);
  EXPECT_EQ(tokval, 7);
  EXPECT_EQ(matchtoken(TK_INTEGER), 1);
  EXPECT_EQ(matchtoken(TK_STMTEND), 1);
}

// Lines of every length around the eight-byte steps, one ending at the end
// of a block, a zero byte in the first step and a limit inside a step.
TEST(MemoryFileLines, EdgesOfTheQuickPath) {
  MEMFILE *mf = mfcreate("edges.asm");
  ASSERT_NE(mf, nullptr);
  std::vector<std::string> lines;
  size_t total = 0;
  for (int len = 1; len <= 20; len++) {
    lines.push_back(std::string((size_t)len - 1, 'a' + len) + "\n");
    total += (size_t)len;
  }
  // the next line ends exactly at the end of the first block
  lines.push_back(std::string(MF_BLOCKSIZE - total - 1, 'z') + "\n");
  lines.push_back("after the block\n");
  for (const std::string &l : lines)
    ASSERT_EQ(mfputs(mf, l.c_str()), 1);
  const std::string nul("ab\0cd\nrest\n", 11);
  ASSERT_EQ(mfwrite(mf, (const unsigned char *)nul.data(), (unsigned)nul.size()),
            nul.size());
  mfseek(mf, 0, SEEK_SET);
  char buf[600];
  for (const std::string &l : lines) {
    ASSERT_NE(mfgets(mf, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), l);
  }
  // a zero byte ends the text, and the whole rest up to the limit is taken
  ASSERT_NE(mfgets(mf, buf, 8), nullptr);
  EXPECT_EQ(std::string(buf), "ab");
  ASSERT_NE(mfgets(mf, buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), "est\n");
  EXPECT_EQ(mfgets(mf, buf, sizeof buf), nullptr);
  // a limit inside the first step cuts the line
  mfseek(mf, 0, SEEK_SET);
  for (int i = 0; i < 15; i++)
    ASSERT_NE(mfgets(mf, buf, sizeof buf), nullptr);
  ASSERT_NE(mfgets(mf, buf, 5), nullptr); // the 16-character line
  EXPECT_EQ(std::string(buf), std::string(4, 'a' + 16));
  ASSERT_NE(mfgets(mf, buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), std::string(11, 'a' + 16) + "\n");
  mfclose(mf);
}

} // namespace
