// The quick paths of the source reader against what the plain reading
// gives: the character classes, the word and name boundaries of the lexer,
// peektoken, the hexadecimal writer, the line reading and writing of a
// memory file at the edges of its steps and blocks, the hashed symbol
// indexes and the UTF-8 scan of long ASCII runs.
#include "source_fixture.h"
#include "testutil.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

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

// Every operator and word of the token table is recognised by its hashed
// or indexed lookup, and only as a whole: a word with a letter more, or one
// letter changed, is a name; the first character of an operator alone is a
// token of its own.
TEST_F(Quick, EverySpellingIsFoundAndOnlyAsAWhole) {
  const int I = TK_IDENTIFIER;
  // one line per case; "#" words are plain tokens in the middle of a line
  std::string text;
  std::vector<int> want;
  for (int code = TK_FIRST; code <= TK_DIR_UNDEF; code++) {
    const std::string spell = sc_tokens[code - TK_FIRST];
    text += "x " + spell + " y\n";
    want.insert(want.end(), {I, code, I});
    if (code < TK_ASSERT) {
      text += std::string("x ") + spell[0] + " y\n";
      want.insert(want.end(), {I, (unsigned char)spell[0], I});
      continue;
    }
    std::string changed = spell;
    changed.back() = changed.back() == 'q' ? 'z' : 'q';
    for (const std::string &name : {spell + "q", spell + "_1", changed}) {
      text += "x " + name + " y\n";
      if (spell[0] == '#')
        want.insert(want.end(), {I, '#', I, I});
      else
        want.insert(want.end(), {I, I, I});
    }
  }
  source(text);
  EXPECT_EQ(codes(), want);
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
  std::vector<char> room(MF_BLOCKSIZE + 88); // a line of a whole block fits
  char *buf = room.data();
  for (const std::string &l : lines) {
    ASSERT_NE(mfgets(mf, buf, room.size()), nullptr);
    EXPECT_EQ(std::string(buf), l);
  }
  // a zero byte ends the text, and the whole rest up to the limit is taken
  ASSERT_NE(mfgets(mf, buf, 8), nullptr);
  EXPECT_EQ(std::string(buf), "ab");
  ASSERT_NE(mfgets(mf, buf, room.size()), nullptr);
  EXPECT_EQ(std::string(buf), "est\n");
  EXPECT_EQ(mfgets(mf, buf, room.size()), nullptr);
  // a limit inside the first step cuts the line
  mfseek(mf, 0, SEEK_SET);
  for (int i = 0; i < 15; i++)
    ASSERT_NE(mfgets(mf, buf, room.size()), nullptr);
  ASSERT_NE(mfgets(mf, buf, 5), nullptr); // the 16-character line
  EXPECT_EQ(std::string(buf), std::string(4, 'a' + 16));
  ASSERT_NE(mfgets(mf, buf, room.size()), nullptr);
  EXPECT_EQ(std::string(buf), std::string(11, 'a' + 16) + "\n");
  mfclose(mf);
}

// Operators, punctuation and directives around characters that start no
// spelling at all, and words of lengths that no reserved word has.
TEST_F(Quick, CharactersWithoutSpellingsAreSingleTokens) {
  source("(a,b)[c]{d}~e?f #if\n");
  const int I = TK_IDENTIFIER;
  const std::vector<int> want = {'(', I, ',', I, ')', '[', I, ']', '{', I,
                                 '}', '~', I, '?', I, TK_DIR_IF};
  EXPECT_EQ(codes(), want);
}

// Zero bytes and line feeds at every place of the first steps (sixteen and
// eight bytes), read with several limits: mfgets takes what a plain
// byte-by-byte reading takes.
TEST(MemoryFileLines, ZeroBytesAndLimitsInEveryStep) {
  // up to and including the first line feed, at most size - 1 bytes; after
  // a zero byte the rest up to the limit is taken too
  auto model = [](const std::string &file, size_t &pos, unsigned size) {
    const size_t limit = std::min<size_t>(size - 1, file.size() - pos);
    size_t n = 0;
    bool zero = false;
    while (n < limit) {
      const char c = file[pos + n++];
      if (c == '\0')
        zero = true;
      if (c == '\n' && !zero)
        break;
    }
    std::string text = file.substr(pos, n);
    pos += n;
    return text.substr(0, text.find('\0'));
  };
  for (int at = 0; at < 40; at++) {
    for (const char stop : {'\0', '\n'}) {
      std::string file = std::string((size_t)at, 'x') + stop +
                         std::string(30, 'y') + "\nnext line\n";
      MEMFILE *mf = mfcreate("zero.asm");
      ASSERT_NE(mf, nullptr);
      ASSERT_EQ(mfwrite(mf, (const unsigned char *)file.data(),
                        (unsigned)file.size()),
                file.size());
      for (unsigned size : {600u, 20u, 9u, 17u}) {
        SCOPED_TRACE(testing::Message() << at << " " << (int)stop << " " << size);
        mfseek(mf, 0, SEEK_SET);
        size_t pos = 0;
        char buf[600];
        while (pos < file.size()) {
          const std::string want = model(file, pos, size);
          ASSERT_NE(mfgets(mf, buf, size), nullptr);
          EXPECT_EQ(std::string(buf), want);
        }
        EXPECT_EQ(mfgets(mf, buf, size), nullptr);
      }
      mfclose(mf);
    }
  }
}

// Writes of every size at every offset of a block, then overwrites after a
// seek: the file always reads back as the same text kept in a string.
TEST(MemoryFileWrites, QuickPathAtBlockEdgesAndAfterSeeks) {
  MEMFILE *mf = mfcreate("writes.asm");
  ASSERT_NE(mf, nullptr);
  std::string model;
  unsigned seed = 7;
  for (int i = 0; i < 400 || model.size() < 4 * MF_BLOCKSIZE; i++) {
    seed = seed * 1103515245u + 12345u;
    const unsigned size = (seed >> 8) % (i % 50 == 0 ? 3u * MF_BLOCKSIZE : 40u);
    const std::string text(size, (char)('a' + i % 26));
    ASSERT_EQ(mfwrite(mf, (const unsigned char *)text.data(), size), size);
    model += text;
  }
  // overwrite inside the file, across a block edge and past its end
  const struct {
    long at;
    unsigned size;
  } overwrites[] = {{10, 5}, {MF_BLOCKSIZE - 3, 9}, {3 * MF_BLOCKSIZE, 512},
                    {(long)model.size() - 4, 20}};
  for (const auto &o : overwrites) {
    ASSERT_EQ(mfseek(mf, o.at, SEEK_SET), o.at);
    const std::string text(o.size, '#');
    ASSERT_EQ(mfwrite(mf, (const unsigned char *)text.data(), o.size), o.size);
    if ((size_t)o.at + o.size > model.size())
      model.resize((size_t)o.at + o.size);
    model.replace((size_t)o.at, o.size, text);
  }
  EXPECT_EQ(mflength(mf), (long)model.size());
  mfseek(mf, 0, SEEK_SET);
  std::string back(model.size() + 10, '\0');
  const unsigned got =
      mfread(mf, (unsigned char *)back.data(), (unsigned)back.size());
  back.resize(got);
  EXPECT_EQ(back, model);
  mfclose(mf);
}

using Symbols = SourceFixture;

// Enough names to make both indexes grow, every third one deleted (moving
// later entries of a probe run back) and added again.
TEST_F(Symbols, IndexesKeepEveryNameThroughGrowthAndDeletion) {
  fcurrent = 0;
  const int count = 300;
  std::vector<symbol *> glb(count), loc(count);
  char name[sNAMEMAX + 1];
  for (int i = 0; i < count; i++) {
    snprintf(name, sizeof name, "g%d", i);
    glb[i] = addsym(name, i, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
    snprintf(name, sizeof name, "l%d", i);
    loc[i] = addsym(name, i, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  }
  for (int i = 0; i < count; i += 3)
    delete_symbol(&glbtab, glb[i]);
  for (int i = 0; i < count; i++) {
    snprintf(name, sizeof name, "g%d", i);
    EXPECT_EQ(findglb(name), i % 3 == 0 ? nullptr : glb[i]) << name;
    snprintf(name, sizeof name, "l%d", i);
    EXPECT_EQ(findloc(name), loc[i]) << name;
  }
  for (int i = 0; i < count; i += 3) {
    snprintf(name, sizeof name, "g%d", i);
    glb[i] = addsym(name, i, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  }
  delete_symbols(&loctab, 0, 1, 1);
  for (int i = 0; i < count; i++) {
    snprintf(name, sizeof name, "g%d", i);
    EXPECT_EQ(findglb(name), glb[i]) << name;
    snprintf(name, sizeof name, "l%d", i);
    EXPECT_EQ(findloc(name), nullptr) << name;
  }
  // the global list stays in name order
  for (symbol *s = glbtab.next; s != nullptr && s->next != nullptr; s = s->next)
    EXPECT_LT(strcmp(s->name, s->next->name), 0);
  // a local name comes back in the next function
  symbol *again = addsym("l5", 0, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  EXPECT_EQ(findloc("l5"), again);
}

// findname gives what findconst, findloc and findglb give, name by name.
TEST_F(Symbols, FindnameAgreesWithTheThreeLookups) {
  fcurrent = 1;
  addsym("c1", 1, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, USE_DEFINED);
  addsym("c2", 2, KIND_CONSTEXPR, SCOPE_LOCAL, 0, USE_DEFINED);
  addsym("c2", 3, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED);
  addsym("v1", 4, KIND_VARIABLE, SCOPE_LOCAL, 0, USE_DEFINED);
  addsym("v1", 5, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, USE_DEFINED);
  addsym("v2", 6, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED)->fileno = 2;
  addsym("v3", 7, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, USE_DEFINED)->fileno = 1;
  const int dims[] = {3, 4};
  addvariable("arr", 0, KIND_ARRAY, SCOPE_LOCAL, 0, dims, 2, nullptr);
  symbol *field = addsym("fld", 8, KIND_CONSTEXPR, SCOPE_GLOBAL, 0, USE_DEFINED);
  field->parent = findglb("c1");
  for (const char *n : {"c1", "c2", "v1", "v2", "v3", "arr", "fld", "none", ""}) {
    namelookup found;
    findname(n, &found);
    EXPECT_EQ(found.constant, findconst(n)) << n;
    EXPECT_EQ(found.local, findloc(n)) << n;
    EXPECT_EQ(found.global, findglb(n)) << n;
  }
  namelookup found;
  findname("fld", &found);
  EXPECT_NE(found.constant, nullptr); // a child record counts as a constant
  EXPECT_EQ(found.global, nullptr);   // but not as a global
  findname("v2", &found);
  EXPECT_EQ(found.global, nullptr); // another file's global is not seen
}

// ASCII runs of every length before a sequence, a good one and a bad one:
// the eight-byte steps of the scan stop at the right byte.
TEST_F(Quick, Utf8ScanStopsAtTheByteAfterAnyAsciiRun) {
  for (int run = 0; run <= 20; run++) {
    for (const char *tail : {"\xc3\xa9", "\xe2\x82\xac", "\xff", "\xc3("}) {
      // (ASCII after the sequence too, so that a step can cover it whole)
      const std::string text =
          std::string((size_t)run, 'x') + tail + std::string(12, 'y') + "\n";
      write("u.vsk", text);
      void *fp = vc_opensrc(path("u.vsk").c_str());
      ASSERT_NE(fp, nullptr);
      const int want = (unsigned char)tail[0] == 0xff || tail[1] == '(' ? 0 : 1;
      EXPECT_EQ(scan_utf8(fp, "u.vsk"), want) << run << " " << tail;
      char line[600];
      ASSERT_NE(vc_readsrc(fp, line, (int)sizeof line), nullptr);
      EXPECT_EQ(std::string(line), text); // reading starts again at the start
      vc_closesrc(fp);
    }
  }
}

// The scan reads large blocks: a sequence cut by a block's end, a bad or
// cut sequence there, and zero bytes (after which a line's text is not
// seen, as the lexer does not see it) give the verdict of a line-by-line
// check, and reading starts again at the start (after a mark).
TEST_F(Quick, Utf8ScanAcrossBlocksAndZeroBytes) {
  using namespace std::string_literals;
  const size_t block = 32 * 1024;
  const std::string ascii(block - 1, 'x');
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {ascii + "\xe2\x82\xac\n", 1},           // a sequence over the edge
      {ascii + "x\xe2\x82\xac\n", 1},          // one just after it
      {ascii + "\xe2\x82(\n", 0},              // a bad one over it
      {ascii + "\xe2\x82", 0},                 // cut by the end of the file
      {ascii + "\n" + ascii + "\xc3\xa9", 1},  // in a later block
      {"ab\0\xff\ncd\n"s + std::string(3, 'y'), 1},     // hidden by a zero
      {"ab\0c\n\xff\n"s, 0},                            // on the next line
      {ascii + "\0\n\xe2\x82\xac\n"s, 1},               // zero in a block
      {"\xef\xbb\xbf" + ascii + "\xc3\xa9\n", 1},      // a mark, then UTF-8
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const std::string &text = cases[i].text;
    write("b.vsk", text);
    void *fp = vc_opensrc(path("b.vsk").c_str());
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(scan_utf8(fp, "b.vsk"), cases[i].want) << i;
    const size_t skip = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    std::string rest(text.size() + 1, '\0');
    rest.resize(vc_readsrcblock(fp, rest.data(), rest.size()));
    EXPECT_EQ(rest, text.substr(skip)) << i;
    vc_closesrc(fp);
  }
}

// Debug records are kept as numbers and written out when fetched: every
// width of value (and cells with the top bit set) reads back as printf
// writes it, for records fetched in order, again from the start and after
// more were added.
TEST_F(Quick, DebugRecordsReadBackAsPrintfWritesThem) {
  sc_debug = 3;
  std::vector<std::string> want;
  const unsigned long long values[] = {0,          1,          0x9,        0xa,
                                       0xf0,       0xabc,      0x1234,     0xfffff,
                                       0x7fffffff, 0x80000000, 0xffffffff, ~7ull};
  char text[160];
  for (unsigned long long v : values) {
    code_idx = (cell)v;
    const int line = (int)(v & 0x7fffffff);
    insert_dbgline(line);
    snprintf(text, sizeof text, "L:%08lx %04x", (unsigned long)(uint32_t)v,
             (unsigned)(line > 0 ? line - 1 : line));
    want.push_back(text);
    symbol *sym = addsym("v", (cell)v, KIND_VARIABLE, SCOPE_LOCAL, (int)(v & 0xffff),
                         USE_DEFINED);
    ASSERT_NE(sym, nullptr);
    sym->codepos = (cell)(v >> 1);
    insert_dbgsymbol(sym);
    snprintf(text, sizeof text, "S:%08llx %x:v %08llx %08llx %x %x",
             (unsigned long long)(ucell)sym->addr, (unsigned)sym->tag,
             (unsigned long long)(ucell)sym->codepos, (unsigned long long)(ucell)code_idx,
             (unsigned)KIND_VARIABLE, (unsigned)SCOPE_LOCAL);
    want.push_back(text);
    delete_symbol(&loctab, sym);
    if (v == 0x1234) // some fetched before the rest are added
      for (size_t k = 0; k < want.size(); k++)
        EXPECT_STREQ(get_dbgstring((int)k), want[k].c_str()) << k;
  }
  for (int round = 0; round < 2; round++)
    for (size_t k = 0; k < want.size(); k++)
      EXPECT_STREQ(get_dbgstring((int)k), want[k].c_str()) << k;
  EXPECT_EQ(get_dbgstring((int)want.size()), nullptr);
}

// substline skips a name whose start and length no definition has: the
// bits stay set while any definition of that start and length is left
// (names 32 apart in length share a bit), and substitution still works.
TEST_F(Quick, SubstLengthBitsFollowTheDefinitions) {
  auto bit = [](char first, int len) {
    return (subst_lengths[(unsigned char)first] >> (len & 31) & 1) != 0;
  };
  const std::string longname = "a" + std::string(32, 'q'); // 33: bit 1
  insert_subst("ab", "1", 2);
  insert_subst("ax", "2", 2);
  insert_subst(longname.c_str(), "3", 33);
  EXPECT_TRUE(bit('a', 2));
  EXPECT_TRUE(bit('a', 1));
  EXPECT_FALSE(bit('a', 3));
  char line[sLINEBUF];
  snprintf(line, sizeof line, "ab ax ay %s a\n", longname.c_str());
  substline(line, sLINEMAX);
  EXPECT_STREQ(line, "1 2 ay 3 a\n");
  EXPECT_EQ(delete_subst("ab", 2), 1);
  EXPECT_TRUE(bit('a', 2)); // "ax" is left
  EXPECT_EQ(delete_subst("ax", 2), 1);
  EXPECT_FALSE(bit('a', 2));
  snprintf(line, sizeof line, "ab ax\n");
  substline(line, sLINEMAX);
  EXPECT_STREQ(line, "ab ax\n");
  insert_subst("ab", "4", 2);
  snprintf(line, sizeof line, "ab ax\n");
  substline(line, sLINEMAX);
  EXPECT_STREQ(line, "4 ax\n");
  delete_substtable();
  EXPECT_FALSE(bit('a', 2));
  EXPECT_FALSE(bit('a', 1));
}

} // namespace
