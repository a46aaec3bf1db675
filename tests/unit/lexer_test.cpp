// The lexer: source text to tokens, literals, characters and the literal
// queue, in both cell sizes.
#include "source_fixture.h"

#include <cfloat>
#include <chrono>

namespace {

class Lexer : public SourceFixture {};

// Expected tokens are written as code, value and text: a name or label carries text and value 0,
// an integer its value and empty text.
Tok I(const char *name) { return {TK_IDENTIFIER, 0, name}; }
Tok L(const char *name) { return {TK_LABEL, 0, name}; }
Tok N(cell v) { return {TK_INTEGER, v, ""}; }
Tok C(int c) { return {c, 0, ""}; }
Tok T(int code) { return {code, 0, ""}; }

struct TokCase {
  const char *src;
  std::vector<Tok> want;
  std::vector<int> diags;
};

TEST_F(Lexer, TokenTable) {
  // A number ends where its form breaks off. "0b" without binary digits is 0 before ';', but "0b2"
  // falls apart into '0' and the name b2. In "123abc" the letter makes the digits come out as
  // single characters, and "1..2" keeps its dots for the range operator.
  const std::vector<TokCase> cases = {
      // operators: the first matching spelling wins
      {"a<<=b>>>=c>>=d>=e", {I("a"), T(TK_SHL_ASSIGN), I("b"), T(TK_SHRU_ASSIGN),
                             I("c"), T(TK_SHR_ASSIGN), I("d"), T(TK_GE), I("e")}, {}},
      {">>> >> << ... .. :: ++ -- || && == != <= *= /= %= += -= &= ^= |=",
       {T(TK_SHRU), T(TK_SHR), T(TK_SHL), T(TK_ELLIPSIS), T(TK_RANGE),
        T(TK_DBLCOLON), T(TK_INC), T(TK_DEC), T(TK_LOGOR), T(TK_LOGAND),
        T(TK_EQ), T(TK_NE), T(TK_LE), T(TK_MUL_ASSIGN), T(TK_DIV_ASSIGN),
        T(TK_MOD_ASSIGN), T(TK_ADD_ASSIGN), T(TK_SUB_ASSIGN), T(TK_AND_ASSIGN),
        T(TK_XOR_ASSIGN), T(TK_OR_ASSIGN)}, {}},
      // reserved and directive words need a non-alphanumeric after them
      {"ifx if( while@ sizeof", {I("ifx"), T(TK_IF), C('('), I("while@"), T(TK_SIZEOF)}, {}},
      {"x #includes", {I("x"), C('#'), I("includes")}, {}},
      {"#includes", {C('#'), I("includes")}, {31}}, // unknown directive, then text
      // numbers
      {"0b101 0b; 0b2", {N(5), N(0), C(';'), C('0'), I("b2")}, {}},
      {"123abc", {C('1'), C('2'), C('3'), I("abc")}, {}},
      {"1.x 1..2", {N(1), C('.'), I("x"), N(1), T(TK_RANGE), N(2)}, {}},
      {"1_000 0x_ff 0xFf 0X1", {N(1000), N(255), N(255), C('0'), I("X1")}, {}},
      {"0xffffffff", {N((cell)(ucell)0xffffffffu)}, {}},
      {"0x100000001", {N((cell)(ucell)0x100000001ull)}, {}}, // wraps in 32 bits
      // identifiers, labels, "@" and "_"
      {"a:b a::b @: _: _ @", {L("a"), I("b"), I("a"), T(TK_DBLCOLON), I("b"), C('@'),
                              C(':'), L("_"), C('_'), C('@')}, {}},
      {"abcdefghijklmnopqrstuvwxyz0123456789 x",
       {I("abcdefghijklmnopqrstuvwxyz01234"), I("x")}, {200}},
      // character constants and escapes
      {"'a' '^n' '^x41;' '^65;' '^^' '^''", {N('a'), N(10), N(0x41), N(65), N('^'), N('\'')}, {}},
      {"'^q", {N(0), I("q")}, {27}},
      {"'ab", {N('a'), I("b")}, {27}},
      {";", {C(';')}, {}},
  };
  for (const TokCase &c : cases) {
    SCOPED_TRACE(c.src);
    restart();
    source(std::string(c.src) + "\n");
    EXPECT_EQ(lexall(), c.want);
    EXPECT_EQ(diags(), c.diags);
  }
}

// A token code minus TK_FIRST is its index in sc_tokens, so codes and spellings must stay in step.
// An entry added to one side only shifts the later ones, which these spread-out probes would show.
TEST_F(Lexer, TokenSpellingsAreTheTableOrder) {
  EXPECT_STREQ(sc_tokens[TK_MUL_ASSIGN - TK_FIRST], "*=");
  EXPECT_STREQ(sc_tokens[TK_DBLCOLON - TK_FIRST], "::");
  EXPECT_STREQ(sc_tokens[TK_ASSERT - TK_FIRST], "assert");
  EXPECT_STREQ(sc_tokens[TK_WHILE - TK_FIRST], "while");
  EXPECT_STREQ(sc_tokens[TK_DIR_ASSERT - TK_FIRST], "#assert");
  EXPECT_STREQ(sc_tokens[TK_DIR_UNDEF - TK_FIRST], "#undef");
  EXPECT_STREQ(sc_tokens[TK_STMTEND - TK_FIRST], ";");
  EXPECT_STREQ(sc_tokens[TK_STRING - TK_FIRST], "-string-");
}

// Float/double bits of a value, as the cell holds them.
cell floatbits(double v) {
#if CELL_BITS == 64
  // The bytes are copied, since a cast would convert the number: (cell)1.5 is 1.
  cell c;
  memcpy(&c, &v, sizeof c);
  return c;
#else
  float f = (float)v;
  cell c;
  memcpy(&c, &f, sizeof c);
  return c;
#endif
}

TEST_F(Lexer, RationalLiterals) {
  struct Case {
    const char *src;
    // Decimals of the fixed-point format; 0 selects floating point. With 3 the value is scaled by
    // 1000, so 1.5 becomes 1500 and 2.5e1 becomes 25000.
    int digits;
    std::vector<Tok> want;
    std::vector<int> diags;
  };
  const cell fmax = floatbits(CELL_BITS == 64 ? DBL_MAX : FLT_MAX);
  // An 'e' counts as an exponent only when digits follow, so "1.5e" comes out as '1', '.', '5' and
  // a name; a capital E does not start one. In fixed point, digits beyond the third are dropped:
  // 1.2345 gives 1234 and diagnostic 222.
  const std::vector<Case> cases = {
      {"1.5 2.5e-1 1.5e2", 0, {{TK_RATIONAL, floatbits(1.5), ""}, {TK_RATIONAL, floatbits(0.25), ""},
                               {TK_RATIONAL, floatbits(150.0), ""}}, {}},
      {"1.5e 1.5e- 1.5E3", 0, {C('1'), C('.'), C('5'), I("e"), C('1'), C('.'), C('5'), I("e"), C('-'),
                              {TK_RATIONAL, floatbits(1.5), ""}, I("E3")}, {}},
      // the exponent saturates instead of looping or overflowing
      {"1.0e99999999999 0.0e99999 1.0e-99999", 0,
       {{TK_RATIONAL, fmax, ""}, {TK_RATIONAL, 0, ""}, {TK_RATIONAL, 0, ""}}, {}},
      {"1.2345 1.5 0.001 2.5e1", 3, {{TK_RATIONAL, 1234, ""}, {TK_RATIONAL, 1500, ""},
                                     {TK_RATIONAL, 1, ""}, {TK_RATIONAL, 25000, ""}}, {222}},
      {"9.0e99999", 3, {{TK_RATIONAL, (cell)(ucell)0xffffffffu, ""}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    restart();
    sc_rationaltag = 5;
    rational_digits = c.digits;
    source(std::string(c.src) + "\n");
    EXPECT_EQ(lexall(), c.want);
    EXPECT_EQ(diags(), c.diags);
  }
  // Both are globals, and RationalWithoutFormatIsError70 counts on no format being set.
  sc_rationaltag = 0;
  rational_digits = 0;
}

TEST_F(Lexer, RationalWithoutFormatIsError70) {
  source("1.5\n");
  EXPECT_EQ(lexall(), std::vector<Tok>{(Tok{TK_RATIONAL, 0, ""})});
  EXPECT_EQ(diags(), std::vector<int>{70});
}

// The cells a string literal left in the literal queue.
std::vector<cell> queued(const Tok &t) {
  std::vector<cell> v;
  // It reads on to litidx, so the result is a single string only when no later one has been
  // queued; StringErrors bounds its first string by the next token's value instead.
  for (int i = (int)t.value; i < litidx; i++)
    v.push_back(litq[i]);
  return v;
}

// A packed cell from up to CELLSIZE characters.
cell pack(const char *s) {
  // The first character lands in the highest byte and unused low bytes stay zero: with 4-byte
  // cells "ab" gives 0x61620000, by shifts of 24 and 16.
  ucell c = 0;
  for (int i = 0; i < CELLSIZE && s[i] != '\0'; i++)
    c |= (ucell)(unsigned char)s[i] << ((CELLSIZE - 1 - i) * 8);
  return (cell)c;
}

TEST_F(Lexer, StringForms) {
  // "abcd" fills a cell in 32 bits, "abcdefgh" in 64 bits.
  const std::string full(CELLSIZE, 'x');
  // In front of the quote '!' swaps packed and unpacked, and '^' makes the string raw, so that an
  // escape such as ^n stays two characters.
  source("\"ab\" !\"ab\" ^\"a^n\" !^\"a^\" \"\" !\"\" \"" + full + "\" !\"" + full.substr(1) +
         "\" \"a^\"b\"\n");
  std::vector<Tok> t = lexall();
  ASSERT_EQ(t.size(), 9u);
  for (const Tok &k : t)
    EXPECT_EQ(k.code, TK_STRING);
  // sc_packstr is 0: plain strings unpacked, "!" strings packed
  auto cells = [&](int i) {
    std::vector<cell> v;
    // A string token's value is its start index in litq, so a string ends where the next one
    // starts, and the last one at litidx.
    int end = i + 1 < (int)t.size() ? (int)t[i + 1].value : litidx;
    for (int k = (int)t[i].value; k < end; k++)
      v.push_back(litq[k]);
    return v;
  };
  EXPECT_EQ(cells(0), (std::vector<cell>{'a', 'b', 0}));
  EXPECT_EQ(cells(1), (std::vector<cell>{pack("ab")}));
  EXPECT_EQ(cells(2), (std::vector<cell>{'a', '^', 'n', 0})); // raw
  EXPECT_EQ(cells(3), (std::vector<cell>{pack("a^")}));       // raw, packed
  EXPECT_EQ(cells(4), (std::vector<cell>{0}));
  EXPECT_EQ(cells(5), (std::vector<cell>{0}));
  EXPECT_EQ(cells(6).size(), full.size() + 1);
  EXPECT_EQ(cells(7), (std::vector<cell>{pack(full.substr(1).c_str())})); // one short: one cell
  EXPECT_EQ(cells(8), (std::vector<cell>{'a', '"', 'b', 0}));
  EXPECT_TRUE(diags().empty());
}

TEST_F(Lexer, PackedStringOfExactlyOneCellTakesTwo) {
  sc_packstr = 1;
  const std::string full(CELLSIZE, 'y');
  source("\"" + full + "\" !\"ab\"\n");
  std::vector<Tok> t = lexall();
  ASSERT_EQ(t.size(), 2u);
  // CELLSIZE characters leave no room for a zero byte in the cell, so a second cell holding 0 has
  // to end the string.
  EXPECT_EQ(t[1].value - t[0].value, 2);
  EXPECT_EQ(litq[t[0].value], pack(full.c_str()));
  EXPECT_EQ(litq[t[0].value + 1], 0);
  EXPECT_EQ(queued(t[1]), (std::vector<cell>{'a', 'b', 0})); // "!" flips to unpacked
  sc_packstr = 0;
}

TEST_F(Lexer, StringErrors) {
  // The first string has no closing quote: it gives 37 and keeps its line end as a character. In
  // the second, ^x100; is 256, too large for the byte of a packed string, which gives 43. Both
  // still yield a token.
  source("\"abc\n!\"^x100;\"\n");
  std::vector<Tok> t = lexall();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(std::vector<cell>(litq + t[0].value, litq + t[1].value),
            (std::vector<cell>{'a', 'b', 'c', '\n', 0}));
  EXPECT_EQ(diags(), (std::vector<int>{37, 43}));
}

TEST_F(Lexer, JoinedLineContinuesAString) {
  // The space before the backslash stays and the four that indent the next line go, so the text
  // reads "ab cd" with a single space.
  source("\"ab \\\n    cd\"\n");
  std::vector<Tok> t = lexall();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(queued(t[0]), (std::vector<cell>{'a', 'b', ' ', 'c', 'd', 0}));
}

TEST_F(Lexer, Utf8Strings) {
  // e-acute and the euro sign; the file is valid UTF-8
  source("\"\xC3\xA9\xE2\x82\xAC\" '\xE2\x82\xAC'\n");
  EXPECT_EQ(sc_is_utf8, 0); // checked when the pass first reads the file
  std::vector<Tok> t = lexall();
  EXPECT_EQ(sc_is_utf8, 1);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(queued(t[0]).size(), 3u);
  EXPECT_EQ(litq[t[0].value], 0xE9);
  EXPECT_EQ(litq[t[0].value + 1], 0x20AC);
  EXPECT_EQ(t[1], N(0x20AC));
}

TEST_F(Lexer, ByteOrderMarkOfTheMainFileIsSkipped) {
  source("\xEF\xBB\xBFx\n");
  EXPECT_EQ(lexall(), std::vector<Tok>{I("x")});
  EXPECT_EQ(sc_is_utf8, 1);
  EXPECT_TRUE(diags().empty());
}

TEST_F(Lexer, CharvalueTable) {
  struct Case {
    const char *text;
    int flags;
    // Copied to sc_is_utf8. The rows with the euro sign show that this setting alone is not
    // enough: without CHAR_UTF8 in the flags one byte is read.
    short utf8;
    cell value;
    // Bytes by which charvalue() moves the pointer. "^x41;" takes 5, the semicolon included; the
    // terminator takes 0; an unknown escape takes only the '^', which is why "'^q" in TokenTable
    // goes on with the name q.
    int used;
    std::vector<int> diags;
  };
  const std::vector<Case> cases = {
      {"A", 0, 0, 'A', 1, {}},
      {"\xE2\x82\xAC", CHAR_UTF8, 1, 0x20AC, 3, {}},
      {"\xE2\x82\xAC", 0, 1, 0xE2, 1, {}},          // without the flag: one byte
      {"\xE2\x82", CHAR_UTF8, 1, 0xE2, 1, {}},      // cut sequence: one byte
      {"\x80", CHAR_UTF8, 1, 0x80, 1, {}},
      {"^n", 0, 0, 10, 2, {}},
      {"^n", CHAR_RAW, 0, '^', 1, {}},
      {"^^", 0, 0, '^', 2, {}},
      {"^x41;z", 0, 0, 0x41, 5, {}},
      {"^x;", 0, 0, 0, 3, {}},
      {"^65;", 0, 0, 65, 4, {}},
      {"^655", 0, 0, 655, 4, {}},
      {"^e^a^b^f^r^t^v", 0, 0, 27, 2, {}},
      {"^q", 0, 0, 0, 1, {27}},
      {"^", 0, 0, 0, 1, {27}},
      {"", 0, 0, 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    diags().clear();
    errorset(ERRSET_RESET);
    sc_is_utf8 = c.utf8;
    const char *p = c.text;
    EXPECT_EQ(charvalue(&p, c.flags), c.value);
    EXPECT_EQ(p - c.text, c.used);
    EXPECT_EQ(diags(), c.diags);
  }
  sc_is_utf8 = 0;
}

TEST_F(Lexer, DoubleByteLeadAtLineEndKeepsTheTerminator) {
  write("dbcs.txt", "0x81 # lead byte\n0x8140 0x4E00\n");
  ASSERT_EQ(cp_set(path("dbcs.txt").c_str()), 1);
  // '@' is 0x40, so the first two bytes are 0x8140, which the table maps to 0x4E00. The last 0x81
  // is a lead byte with just the terminator behind it; taking that as its second byte would move p
  // past the end of the array.
  const char text[] = "\x81@\x81";
  const char *p = text;
  EXPECT_EQ(charvalue(&p, 0), 0x4E00);
  EXPECT_EQ(p, text + 2);
  cell v = charvalue(&p, 0);
  (void)v;
  EXPECT_EQ(p, text + 3); // the terminator is not consumed
  EXPECT_EQ(charvalue(&p, 0), 0);
  EXPECT_EQ(p, text + 3);
  cp_set(nullptr);
}

TEST_F(Lexer, CutUtf8SequenceInAStringDoesNotStall) {
  // The physical line is cut by the line buffer inside a two-byte character.
  std::string s = "\"" + std::string(508, 'x') + "\xC3\xA9\"\n";
  // The quote and 508 letters make 0xC3 byte 510 and 0xA9 byte 511 of the line, with the cut
  // between them.
  source(s);
  std::vector<Tok> t = lexall(); // must end
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].code, TK_STRING);
  EXPECT_NE(std::find(diags().begin(), diags().end(), 75), diags().end());
}

TEST_F(Lexer, PushBackAndClear) {
  source("a b c\nd\n");
  cell v;
  char *s;
  EXPECT_EQ(lex(&v, &s), TK_IDENTIFIER);
  lexpush();
  // A second push in a row changes nothing: one token is held back, so "a" comes once more and
  // then "b".
  lexpush();
  EXPECT_EQ(lex(&v, &s), TK_IDENTIFIER);
  EXPECT_STREQ(s, "a");
  EXPECT_EQ(lex(&v, &s), TK_IDENTIFIER);
  EXPECT_STREQ(s, "b");
  EXPECT_EQ(tokeninfo(&v, &s), TK_IDENTIFIER);
  EXPECT_STREQ(s, "b");
  lexclr(1); // the rest of the line is skipped
  EXPECT_EQ(lex(&v, &s), TK_IDENTIFIER);
  EXPECT_STREQ(s, "d");
  EXPECT_TRUE(atnewline);
  EXPECT_EQ(lex(&v, &s), 0);
}

TEST_F(Lexer, MatchtokenWithOptionalSemicolons) {
  sc_needsemicolon = 0;
  source("a\n  b;\n");
  // matchtoken() returns 1 for a token it found and took, 2 when a line start or the end of input
  // stands in for the semicolon, and 0 when neither holds.
  EXPECT_EQ(matchtoken(TK_IDENTIFIER), 1);
  EXPECT_EQ(matchtoken(TK_STMTEND), 2); // "b" starts a new line
  EXPECT_EQ(stmtindent, 2);
  EXPECT_EQ(matchtoken(TK_IDENTIFIER), 1);
  EXPECT_EQ(matchtoken(TK_STMTEND), 1);
  EXPECT_EQ(matchtoken(TK_STMTEND), 2); // end of input
  sc_needsemicolon = 1;
  EXPECT_EQ(matchtoken(TK_STMTEND), 0);
  // needtoken() asks the same question but reports a miss: the single error 1 comes from here, as
  // the failed matchtoken() stays silent.
  EXPECT_EQ(needtoken(TK_STMTEND), 0);
  EXPECT_EQ(diags(), std::vector<int>{1});
  EXPECT_NE(printed().find("-end of file-"), std::string::npos);
  sc_needsemicolon = 0;
}

TEST_F(Lexer, NeedtokenNamesBothTokens) {
  source("x\n");
  EXPECT_EQ(needtoken('('), 0);
  EXPECT_EQ(diags(), std::vector<int>{1});
  EXPECT_NE(printed().find("-identifier-"), std::string::npos);
}

TEST_F(Lexer, KnownTagWhileTagsAreNotAllowed) {
  // Only Float is a known tag. Both names are split from their colon and neither becomes a label,
  // but 220 comes just for the known one.
  append_constval(&tagname_tab, "Float", 1, 0);
  sc_allowtags = 0;
  source("Float: x Other: y\n");
  EXPECT_EQ(lexall(), (std::vector<Tok>{I("Float"), C(':'), I("x"), I("Other"), C(':'), I("y")}));
  EXPECT_EQ(diags(), std::vector<int>{220});
  sc_allowtags = 1;
}

TEST_F(Lexer, DocumentationRecordsTokenTexts) {
  source("a >= 0x1F + \"s\" if\n");
  vc_docexpr = 1;
  lexall();
  vc_docexpr = 0;
  std::vector<std::string> got;
  for (int i = 0; get_autolist(i) != nullptr; i++)
    got.push_back(get_autolist(i));
  EXPECT_EQ(got, (std::vector<std::string>{"a", ">=", "0x1F", "+", "\"s\"", "if"}));
}

TEST_F(Lexer, TabsizeSetsTheIndent) {
  sc_tabsize = 4;
  source("\t  x\n");
  cell v;
  char *s;
  EXPECT_EQ(lex(&v, &s), TK_IDENTIFIER);
  // The tab reaches column 4 and the two spaces add 2.
  EXPECT_EQ(stmtindent, 6);
  sc_tabsize = 8;
}

TEST_F(Lexer, LiteralQueueGrowsAndInserts) {
  for (int i = 0; i < 1200; i++)
    litadd(i);
  EXPECT_EQ(litidx, 1200);
  EXPECT_GE(litmax, 1200);
  // This moves everything up by one, so 1199 ends at index 1200 and 1201 is the first free place,
  // where -2 goes.
  litinsert(-1, 0);
  litinsert(-2, 1201);
  litinsert(-3, 99999); // beyond the end: appended
  EXPECT_EQ(litq[0], -1);
  EXPECT_EQ(litq[1], 0);
  EXPECT_EQ(litq[1200], 1199);
  EXPECT_EQ(litq[1201], -2);
  EXPECT_EQ(litq[1202], -3);
}

TEST_F(Lexer, Itoh) {
  EXPECT_STREQ(itoh(0), "0");
  EXPECT_STREQ(itoh(255), "ff");
  EXPECT_STREQ(itoh((ucell)-1), CELL_BITS == 64 ? "ffffffffffffffff" : "ffffffff");
}

TEST_F(Lexer, BinaryGarbageNeverHangs) {
  std::string junk;
  unsigned x = 12345;
  for (int i = 0; i < 20000; i++) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    x = x * 1103515245 + 12345;
    junk += (char)(x >> 16);
  }
  write("junk.vsk", junk);
  open("junk.vsk");
  // Every token takes at least one byte: a lexer that stops advancing
  // returns tokens up to lexall's cap instead of reaching the end.
  std::vector<Tok> tokens = lexall();
  EXPECT_TRUE(fatal || tokens.size() < junk.size()) << tokens.size();
  // The garbage is reported, not taken silently.
  EXPECT_FALSE(diags().empty());
  // And the lexer reads the next file as if nothing happened.
  restart();
  write("next.vsk", "alpha 12\n");
  open("next.vsk");
  EXPECT_EQ(lexall(), (std::vector<Tok>{I("alpha"), N(12)}));
  EXPECT_EQ(diags(), std::vector<int>{});
}

} // namespace
