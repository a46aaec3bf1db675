// The line pipeline, directives, conditional compilation and text
// substitution: source text to the lines handed to the lexer.
#include "source_fixture.h"

#include <chrono>

namespace {

class Preproc : public SourceFixture {};

// One table row: the source text, the lines lines() must return and the diagnostic numbers in the
// order printed. An empty want means that no line reaches the lexer.
struct LineCase {
  const char *src;
  std::vector<std::string> want; // ordinary lines, as the lexer gets them
  std::vector<int> diags;
};

void runcases(Preproc &fx, const std::vector<LineCase> &cases);

// The argument rows rest on bracket nesting: in f([1)2],x) the ")" inside "[...]" does not close
// the call, and as %1 is the only parameter the comma stays in it, giving "[[1)2],x]". In the x1F
// row the 0 is stepped over alone, so x1F is then found as a name of its own and 0x1F becomes 07.
TEST_F(Preproc, SubstitutionTable) {
  const std::vector<LineCase> cases = {
      {"#define f(%1,%2) g(%2,%1)\nf( a , b )\n", {"g( b , a )\n"}, {}},
      {"#define f(%1) [%1]\nf((1,2),3) f([1)2],x)\n", {"[(1,2),3] [[1)2],x]\n"}, {}},
      {"#define f(%1) [%1]\nf(\")\",x)\n", {"[\")\",x]\n"}, {}},
      {"#define ab X\nab abc ab2 ab@ (ab)\n", {"X abc ab2 ab@ (X)\n"}, {}},
      {"#define a++b Y\na ++b a+ +b\n", {"Y a+ +b\n"}, {}},
      {"#define x Y\n\"x\" 'x' !\"x\" ^\"x\" x\n", {"\"x\" 'x' !\"x\" ^\"x\" Y\n"}, {}},
      {"#define x1F 7\n0x1F\n", {"07\n"}, {}}, // digits are stepped over one at a time
      {"#define a b\n#define b c\na\n", {"c\n"}, {}},
      {"#define f(%1) %1%2.\nf(z)\n", {"z.\n"}, {}},
      {"#define f(%1) 100%\nf(z)\n", {"100%\n"}, {}},
      // trailing parameters have no delimiter and are dropped
      {"#define f%1%2 X\nf\n", {"X\n"}, {}},
      // a definition of the same prefix replaces the old one
      {"#define m 1\n#define m 1\nm\n", {"1\n"}, {}},
      {"#define m 1\n#define m 2\nm\n", {"2\n"}, {201}},
      {"#define m(%1) 1\n#define m 2\nm\n", {"2\n"}, {201}},
      {"#define 1x 2\n#define\n1x\n", {"1x\n"}, {74, 74}},
      {"#undef\nx\n", {"x\n"}, {20}},
      {"#undef nothere\n#define n 1\n#undef n\nn\n", {"n\n"}, {17}},
      {"#undef 5\n", {}, {20}},
      // the line limit: a growing expansion stops with error 75
      {"#define a a a\na\n", {"SKIP"}, {75}},
  };
  runcases(*this, cases);
}

// Runs each row as a main file of its own. A want of just "SKIP" leaves the text unchecked, for
// rows whose cut-off result is not worth pinning down; the diagnostics are compared in either
// case.
void runcases(Preproc &fx, const std::vector<LineCase> &cases) {
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.src);
    // Drops the definitions, diagnostics and open file of the row before; without it a #define
    // would leak into the next row.
    fx.restart();
    fx.write("case.vsk", c.src);
    fx.open("case.vsk");
    // The source is processed here, so the diagnostics are complete only after this call.
    std::vector<std::string> got = fx.lines();
    if (c.want.size() == 1 && c.want[0] == "SKIP") {
      // only the diagnostics matter
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(Preproc::diags(), c.diags);
  }
}

// With sc_needsemicolon at 0 the pattern "stop;" also matches "stop" at the line end: the line
// feed is used up by the match, while a written ";" is left in place. At 1 the ";" must be there
// and is consumed, so the bare "stop" stays as it is.
TEST_F(Preproc, OptionalSemicolonInAPattern) {
  const char *src = "#define stop; halt()\nstop\nstop;\n";
  sc_needsemicolon = 0;
  source(src);
  EXPECT_EQ(lines(), (std::vector<std::string>{"halt()", "halt();\n"}));
  restart();
  // Set before source(), so that the #define line itself is also read under the new setting.
  sc_needsemicolon = 1;
  source(src);
  EXPECT_EQ(lines(), (std::vector<std::string>{"stop\n", "halt()\n"}));
  sc_needsemicolon = 0;
}

TEST_F(Preproc, DefinedOperandIsNotSubstituted) {
  // The last argument is the length of the name that starts the pattern, here 1 for "x".
  insert_subst("x", "Y", 1);
  // Only a name set off from "defined" by a blank or a tab is spared. The one in parentheses is
  // replaced, as is the last x, which follows another name.
  char line[sLINEBUF] = "defined x defined(x) defined\tx x\n";
  substline(line, sLINEMAX);
  EXPECT_STREQ(line, "defined x defined(Y) defined\tx Y\n");
}

TEST_F(Preproc, ParameterEndingThePatternCapturesToTheLineEnd) {
  // #define never stores such a pattern, but the matcher must not step past
  // the end of either text.
  insert_subst("f%1", "<%1>", 1);
  // The parameter takes " abc" with its leading blank and stops before the line feed, which
  // survives after the ">".
  char line[sLINEBUF] = "f abc\n";
  substline(line, sLINEMAX);
  EXPECT_STREQ(line, "< abc>\n");
  // With no line feed and nothing after the name, the matcher meets the terminating zero at once
  // and must leave the line alone.
  char line2[sLINEBUF] = "f";
  substline(line2, sLINEMAX);
  EXPECT_STREQ(line2, "f");
}

// An argument used twice: a result of exactly the room fits, one character
// more is error 75 and leaves the line as it was.
TEST_F(Preproc, ArgumentsFillTheLineToItsLimit) {
  // The pattern doubles its argument: 255 characters give 510 and 256 give 512.
  for (int n : {255, 256}) {
    SCOPED_TRACE(n);
    restart();
    insert_subst("d(%1)", "%1%1", 1);
    const std::string arg(n, 'a');
    // Kept to show that a failed expansion leaves the line unchanged, not half written.
    const std::string before = "d(" + arg + ")";
    char line[sLINEBUF];
    snprintf(line, sizeof line, "%s", before.c_str());
    substline(line, sLINEMAX);
    if (2 * n <= sLINEMAX) {
      EXPECT_EQ(std::string(line), arg + arg);
      EXPECT_TRUE(diags().empty());
    } else {
      EXPECT_EQ(std::string(line), before);
      EXPECT_EQ(diags(), std::vector<int>{75});
    }
  }
}

TEST_F(Preproc, EndlessResubstitutionStops) {
  // Each of these would rescan the same position for ever.
  const std::vector<LineCase> cases = {
      {"#define a a\nq a q\n", {"q a q\n"}, {75}},
      {"#define a b\n#define b a\na.\n", {"SKIP"}, {75}},
      {"#define f(%1) f(%1)\nf(1)\n", {"f(1)\n"}, {75}},
  };
  // In the first and third rows the text comes out unchanged after error 75. The two-name loop
  // could stop at either name, so its text is skipped.
  runcases(*this, cases);
  // A long chain that ends is expanded in full.
  restart();
  std::string src;
  // n0 leads through n1, n2 and so on to n300, which has no definition. That takes 300
  // replacements at one position, so the guard against endless loops must not trip on a long chain
  // that does end.
  for (int i = 0; i < 300; i++)
    src += "#define n" + std::to_string(i) + " n" + std::to_string(i + 1) + "\n";
  src += "n0\n";
  source(src);
  EXPECT_EQ(lines(), std::vector<std::string>{"n300\n"});
  EXPECT_TRUE(diags().empty());
}

TEST_F(Preproc, ManyDefinitionsAreNotQuadratic) {
  std::string src;
  // The names share their start and their end and differ only in the digits between, so a lookup
  // by the first characters alone would not tell them apart.
  const int count = 20000;
  for (int i = 0; i < count; i++)
    src += "#define NAME_" + std::to_string(i) + "_X " + std::to_string(i) + "\n";
  // Uses every 97th name: 0, 97, ... 19982, which makes 207 lines, the same as (20000 + 96) / 97
  // rounded down.
  for (int i = 0; i < count; i += 97)
    src += "NAME_" + std::to_string(i) + "_X\n";
  source(src);
  // Started after source() has written and opened the file, so only the reading and substitution
  // are timed.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> got = lines();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  ASSERT_EQ(got.size(), (size_t)((count + 96) / 97));
  EXPECT_EQ(got[1], "97\n");
  // A wide limit in wall-clock time: it is meant to catch a cost that grows with the square of the
  // count, not small slowdowns.
  EXPECT_LT(ms, 5000);
}

// Directives in a skipped branch are neither obeyed nor reported, but a nested #if there still
// counts, so that its #endif does not end the outer one. After a taken branch the #elseif
// condition is not evaluated, hence no error for undefined_name. An unknown directive gives error
// 31 and is still handed on as an ordinary line.
TEST_F(Preproc, ConditionalCompilation) {
  const std::vector<LineCase> cases = {
      {"#if 0\n#define X 1\nbad\n#error no\n#include \"none\"\n#pragma xyz\n#undef Y\n"
       "#line 5\n#else\ngood\n#endif\nX\n",
       {"good\n", "X\n"}, {}},
      {"#if 1\na\n#elseif undefined_name\nb\n#else\nc\n#endif\n", {"a\n"}, {}},
      {"#if 0\n#if 1\na\n#elseif 1\nb\n#else\nc\n#endif\n#elseif 1\nd\n#endif\n",
       {"d\n"}, {}},
      {"#if 0\na\n#elseif 0\nb\n#elseif 2\nc\n#else\nd\n#endif\n", {"c\n"}, {}},
      {"#if 1\n#else\n#else\n#endif\n", {}, {60}},
      {"#if 1\n#else\n#elseif 1\n#endif\n", {}, {61, 38}},
      {"#else\n#endif\n#elseif 1\n", {}, {26, 26, 26, 38}},
      {"#if 1 2\n#endif junk\n", {}, {38, 38}},
      {"#if 1\na\n", {"a\n"}, {1}},
      {"#\nx\n", {"#\n", "x\n"}, {31}},
      {"#bogus\n", {"#bogus\n"}, {31}},
      {"#if \"x\nnext\n#endif\n", {"SKIP"}, {37}}, // the string stops at the line end
  };
  runcases(*this, cases);
}

TEST_F(Preproc, ConditionsNestAtMost32Deep) {
  std::string ok, bad;
  // Fills the nesting to its limit of 32; the extra #if in bad is the 33rd and must end the run
  // with 102.
  for (int i = 0; i < 32; i++)
    ok += "#if 1\n";
  bad = ok + "#if 1\n";
  source(ok + "x\n");
  lines();
  // Only fatal is checked, since the 32 conditions are still open at the end of the file and that
  // is reported as well.
  EXPECT_FALSE(fatal);
  restart();
  source(bad);
  lines();
  EXPECT_TRUE(fatal);
  EXPECT_EQ(diags(), std::vector<int>{102});
}

// Each directive lacks something it needs. The error must come from its own line, and "next" must
// still arrive whole instead of being taken as the missing part.
TEST_F(Preproc, DirectivesDoNotReadPastTheirLine) {
  const std::vector<LineCase> cases = {
      {"#line\nnext\n", {"next\n"}, {8}},
      {"#pragma\nnext\n", {"next\n"}, {207}},
      {"#pragma unused\nnext\n", {"next\n"}, {1}},
      {"#undef\nnext\n", {"next\n"}, {20}},
      {"#pragma ctrlchar \"\nnext\n", {"next\n"}, {37}},
      {"#if (1\nnext\n#endif\n", {"SKIP"}, {1}},
  };
  runcases(*this, cases);
  // A run of such lines does not nest the handler.
  restart();
  std::string src;
  // These lines produce no output, so a single preprocess() call has to get through all 5000
  // before it returns "last"; a handler calling itself for each would go 5000 deep.
  for (int i = 0; i < 5000; i++)
    src += "#pragma align\n";
  src += "last\n";
  source(src);
  EXPECT_EQ(lines(), std::vector<std::string>{"last\n"});
}

TEST_F(Preproc, EmitChecksItsMnemonicAndSizesTheInstruction) {
  // The address 0x40 is what "const.pri fn" writes, as 40 in hexadecimal without a prefix, whereas
  // "call fn" writes the name.
  addsym("fn", 0x40, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED);
  symbol *st = addsym("st", 0x80, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED);
  st->fileno = 0; // static in the main file: called by its entry label
  struct EmitCase {
    const char *src;
    const char *text;   // assembler text written
    // Counted in cells, opcode included. The size follows the mnemonic, not the operands given:
    // push.c without an operand still counts 2, and push.pri with one counts 1.
    int cells;          // code_idx advance
    std::vector<int> diags;
    bool fatal;
  };
  const std::vector<EmitCase> cases = {
      {"#emit nop\n", "\tnop \n", 1, {}, false},
      {"#emit PUSH.C 0x10\n", "\tpush.c 10\n", 2, {}, false},
      {"#emit push.c\n", "\tpush.c \n", 2, {}, false}, // the row's size
      {"#emit push.pri 3\n", "\tpush.pri 3\n", 1, {}, false},
      {"#emit call fn\n", "\tcall fn\n", 2, {}, false},
      {"#emit call st\n", "\tcall l.0\n", 2, {}, false},
      {"#emit const.pri fn\n", "\tconst.pri 40\n", 2, {}, false},
      {"#emit push.c -1\n", "\tpush.c \n", 2, {1}, false},
      // not an instruction: an error, and nothing is written
      {"#emit bogus\n", "", 0, {1}, false},
      {"#emit bogus 5\n#emit nop\n", "\tnop \n", 1, {1}, false},
      {"#emit bogus fn\n", "", 0, {1}, false},
      {"#emit l.5\n", "", 0, {1}, false},
      {"#emit case 1 2\n", "", 0, {1}, false},
      {"#emit dump 1 2\n", "", 0, {1}, false},
      {"#emit stksize 1\n", "", 0, {1}, false},
      {"#emit\n", "", 0, {1}, false},
      {"#if 0\n#emit bogus\n#endif\n", "", 0, {}, false},
  };
  for (const EmitCase &c : cases) {
    SCOPED_TRACE(c.src);
    // Clears the source state but does not call symbols_reset(), so fn and st stay available to
    // every row.
    restart();
    MEMFILE *mf = mfcreate("emit");
    ASSERT_NE(mf, nullptr);
    // The assembler text is written through outf, so it must point at the memory file before the
    // lines are read.
    outf = mf;
    code_idx = 0;
    source(c.src);
    lines();
    std::string text;
    if (outf != nullptr) { // a fatal error drops the assembler file
      long len = mflength(mf);
      text.assign((size_t)len, '\0');
      // Writing left the position at the end, so without this seek the read would return nothing.
      mfseek(mf, 0, SEEK_SET);
      if (len > 0)
        mfread(mf, (unsigned char *)text.data(), (unsigned int)len);
      // Cleared before the close, so that the global does not keep a pointer to a closed file.
      outf = nullptr;
      mfclose(mf);
    }
    EXPECT_EQ(text, c.text);
    // code_idx advances in bytes, hence the factor: 2 cells are 2 * CELLSIZE.
    EXPECT_EQ(code_idx, (cell)c.cells * CELLSIZE);
    EXPECT_EQ(diags(), c.diags);
    EXPECT_EQ(fatal, c.fatal);
  }
  code_idx = 0;
}

// Calls preprocess() step by step because the line number and file name have to be looked at
// between lines, which lines() does not allow.
TEST_F(Preproc, LineAndFile) {
  source("#line 100\nx\n#file \"other.vsk\"\ny\n#file\n");
  std::vector<std::string> got;
  preprocess();
  EXPECT_STREQ(pline, "x\n");
  EXPECT_EQ(fline, 101);
  // Moves to the terminating zero to mark the line as used up, as lines() does between its calls.
  lptr = pline + strlen(pline);
  preprocess();
  EXPECT_STREQ(pline, "y\n");
  EXPECT_STREQ(inpfname, "other.vsk");
  lptr = pline + strlen(pline);
  // Lets the next diagnostic be shown even if one was already reported for the current statement.
  errorset(ERRSET_RESET);
  preprocess();
  EXPECT_EQ(diags(), std::vector<int>{37});
  // The nameless #file gives error 37 and is itself the last line, so the same call goes on to the
  // end of the input.
  EXPECT_EQ(freading, 0);
}

TEST_F(Preproc, Pragmas) {
  const char ctrl = sc_ctrlchar;
  source("#pragma ctrlchar '$'\n#pragma pack 1\n#pragma semicolon 1\n#pragma tabsize 3\n"
         "#pragma dynamic 1000\n#pragma align\n#pragma library Lib\n#pragma library Other\n"
         "#pragma library Lib\n");
  lines();
  EXPECT_EQ(sc_ctrlchar, '$');
  EXPECT_EQ(sc_packstr, 1);
  EXPECT_EQ(sc_needsemicolon, 1);
  EXPECT_EQ(sc_tabsize, 3);
  EXPECT_EQ(sc_stksize, 1000);
  EXPECT_EQ(sc_alignnext, 1);
  ASSERT_NE(curlibrary, nullptr);
  // Naming Lib a second time makes it current again without adding a second entry, so the list
  // below holds two libraries, not three.
  EXPECT_STREQ(curlibrary->name, "Lib");
  int libs = 0;
  // Counting starts at next because libname_tab is only the head of the list.
  for (constvalue *c = libname_tab.next; c != nullptr; c = c->next)
    libs++;
  EXPECT_EQ(libs, 2);
  EXPECT_TRUE(diags().empty());

  restart();
  // The forms without a value: afterwards no library is current, vc_addlibtable is 0 and the
  // control character is back at sc_ctrlchar_org.
  source("#pragma library\n#pragma library -\n#pragma ctrlchar\n");
  lines();
  EXPECT_EQ(curlibrary, nullptr);
  EXPECT_EQ(vc_addlibtable, 0);
  EXPECT_EQ(sc_ctrlchar, sc_ctrlchar_org);
  (void)ctrl;
}

TEST_F(Preproc, PragmaErrors) {
  const std::vector<LineCase> cases = {
      {"#pragma ctrlchar 0\n", {}, {27}},
      {"#pragma ctrlchar '\"'\n", {}, {27}},
      {"#pragma ctrlchar x\n", {}, {27}},
      {"#pragma nosuch 1 2 3\n", {}, {207}},
      {"#pragma 12\n", {}, {207}},
      {"#pragma align junk\n", {}, {38}},
      {"#pragma unused nothere\n", {}, {17}},
      {"#pragma rational Float(0)\n", {}, {68}},
      {"#pragma codepage \"nosuchpage\"\n", {}, {108}},
  };
  runcases(*this, cases);
}

TEST_F(Preproc, RationalPragma) {
  // Repeating the same tag and digits is accepted. The differing third line gives error 69 and
  // leaves the 3 digits of the first in force.
  source("#pragma rational Fixed(3)\n#pragma rational Fixed(3)\n#pragma rational Float\n");
  lines();
  EXPECT_NE(sc_rationaltag, 0);
  EXPECT_EQ(rational_digits, 3);
  EXPECT_EQ(diags(), std::vector<int>{69});
  sc_rationaltag = 0;
  rational_digits = 0;
}

TEST_F(Preproc, ErrorAndAssert) {
  source("#error stop here  \n");
  lines();
  EXPECT_TRUE(fatal);
  EXPECT_EQ(diags(), std::vector<int>{111});
  EXPECT_NE(printed().find("stop here"), std::string::npos);
  restart();
  // Assertions are checked at this level; with sc_debug at 0 further down, even "#assert 0" passes
  // without effect.
  sc_debug = 3;
  source("#assert 1\n#define Z 0\n#assert Z + 0\n");
  lines();
  EXPECT_TRUE(fatal);
  EXPECT_EQ(diags(), std::vector<int>{110});
  // The message shows the condition after substitution, "0 + 0" and not "Z + 0".
  EXPECT_NE(printed().find("0 + 0"), std::string::npos);
  restart();
  sc_debug = 0;
  source("#assert 0\nx\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"x\n"});
  EXPECT_FALSE(fatal);
}

// A join leaves "\a" where the lines met, and the blanks after the backslash and before the next
// text are dropped. Error 49 marks a join with nothing to follow, or one that meets a "//"
// comment; in "a // c \" the joined b is swallowed by the comment.
TEST_F(Preproc, JoinedLines) {
  const std::vector<LineCase> cases = {
      {"abc \\   \n    def\nghi\n", {"abc \adef\n", "ghi\n"}, {}},
      {"a\\\nb\\\nc\n", {"a\ab\ac\n"}, {}},
      {"x \\\n", {"x \a"}, {49}},
      {"a // c \\\nb\n", {"a \n"}, {49}},
      {"a \\\nb // c\n", {"a \ab \n"}, {49}},
  };
  runcases(*this, cases);
}

TEST_F(Preproc, Comments) {
  const std::vector<LineCase> cases = {
      {"a /* b */ c\n", {"a" + std::string(9, ' ') + "c\n"}, {}},
      {"a /* b\nc */ d\n", {"a" + std::string(5, ' ') + "\n", std::string(5, ' ') + "d\n"}, {}},
      {"a // b\n", {"a \n"}, {}},
      {"\"//\" '/*' x\n", {"\"//\" '/*' x\n"}, {}},
      {"\"a^\"//\" b\n", {"\"a^\"//\" b\n"}, {}},
      {"\"a^^\" // b\n", {"\"a^^\" \n"}, {}},
      {"/* a /* b */ c\n", {std::string(13, ' ') + "c\n"}, {216}},
      {"x /* open\n", {"x" + std::string(8, ' ') + "\n"}, {1}},
  };
  runcases(*this, cases);
}

TEST_F(Preproc, DocumentationComments) {
  // Only "///" followed by a blank counts as documentation, so "///second" is an ordinary comment
  // and adds no string.
  source("/// first line\n///second\n");
  lines();
  std::vector<std::string> docs;
  // The strings are numbered from 0, and a null result marks the end.
  for (int i = 0; get_docstring(i) != nullptr; i++)
    docs.push_back(get_docstring(i));
  EXPECT_EQ(docs, (std::vector<std::string>{"first line"}));
  // A new documentation comment first hands the waiting strings to the
  // general documentation.
  restart();
  source("/// first line\n/** block\n * more */\n/**x not doc */\nz\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"z\n"});
  docs.clear();
  for (int i = 0; get_docstring(i) != nullptr; i++)
    docs.push_back(get_docstring(i));
  EXPECT_EQ(docs, (std::vector<std::string>{"block ", "more "}));
}

TEST_F(Preproc, LongDocumentationCommentIsSplit) {
  std::string words;
  // Adds 5 characters at a time up to exactly 180, well past the length at which a string is
  // split.
  while (words.size() < 180)
    words += "word ";
  source("/** " + words + "*/\n");
  lines();
  std::vector<std::string> docs;
  for (int i = 0; get_docstring(i) != nullptr; i++)
    docs.push_back(get_docstring(i));
  // An ASSERT, because docs[0] is read next. The bounds that follow leave the exact split point
  // open, as it depends on where a word ends.
  ASSERT_GE(docs.size(), 2u);
  EXPECT_GT(docs[0].size(), 100u);
  EXPECT_LT(docs[0].size(), 140u);
}

TEST_F(Preproc, OverlongLineIsCut) {
  // The 700 characters arrive as one line of 510 and a second one, with a single error 75 for
  // both, and the y line after them is unharmed.
  std::string longline(700, 'x');
  source(longline + "\ny\n");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 510u);
  EXPECT_EQ(got[2], "y\n");
  EXPECT_EQ(diags(), std::vector<int>{75});
}

TEST_F(Preproc, ZeroBytesAreReportedAndReadAsBlanks) {
  // The length is given because the text holds zero bytes. The literal has 9 characters, so the
  // tenth byte is its own terminator, which is why the last line reads "  d " with a trailing
  // blank. Error 77 comes once per line, not once per zero byte.
  write("nul.vsk", std::string("a\0b\nc\n\0\0d", 10));
  open("nul.vsk");
  std::vector<std::string> got = lines();
  EXPECT_EQ(got, (std::vector<std::string>{"a b\n", "c\n", "  d "}));
  EXPECT_EQ(diags(), (std::vector<int>{77, 77}));
}

// ---- include files ------------------------------------------------------

TEST_F(Preproc, IncludeSearch) {
  // y is found beside the main file and w.inc, which is missing there, through the include path.
  // The last line looks for y in the include path only, finds nothing and is passed over without
  // an error.
  write("dir/main.vsk", "#include \"y\"\n#include <z>\n#include \"w.inc\"\n#tryinclude <y>\n");
  write("dir/y.vk", "in_y\n");
  write("inc/z.vesk", "in_z\n");
  write("dir/z.inc", "wrong_z\n"); // "<>" never looks beside the file
  write("inc/w.inc", "in_w\n");
  insert_path((dir + "/inc/").c_str());
  open("dir/main.vsk");
  EXPECT_EQ(lines(), (std::vector<std::string>{"in_y\n", "in_z\n", "in_w\n"}));
  EXPECT_TRUE(diags().empty());
  EXPECT_FALSE(fatal);
}

TEST_F(Preproc, IncludeTriesTheExtensionsInOrder) {
  // With no a.inc present, .vk comes before .vesk, so the second file must not be opened.
  write("a.vk", "from_vk\n");
  write("a.vesk", "from_vesk\n");
  write("main.vsk", "#include \"" + path("a") + "\"\n");
  open("main.vsk");
  EXPECT_EQ(lines(), std::vector<std::string>{"from_vk\n"});
  std::vector<std::string> tried;
  size_t pos = 0;
  const std::string key = "filename: ";
  // Collects each name the compiler printed after the key; moving pos to the line end keeps the
  // same entry from being found twice.
  while ((pos = printed().find(key, pos)) != std::string::npos) {
    size_t end = printed().find('\n', pos);
    tried.push_back(printed().substr(pos + key.size(), end - pos - key.size()));
    pos = end;
  }
#if CELL_BITS == 32
  // The 32-bit build echoes every attempt.
  std::vector<std::string> want = {path("main.vsk"), path("a"), path("a.inc"), path("a"),
                                   path("a.vk")};
  EXPECT_EQ(tried, want);
#endif
}

TEST_F(Preproc, AbsoluteNameIsNotSearchedInTheIncludePath) {
  // Placed exactly where joining the include directory and the absolute name would lead, so a
  // wrong search would find it and print "wrong".
  write("inc" + path("q.inc"), "wrong\n");
  insert_path((dir + "/inc/").c_str());
  write("main.vsk", "#tryinclude <" + path("q") + ">\nend\n");
  open("main.vsk");
  EXPECT_EQ(lines(), std::vector<std::string>{"end\n"});
}

// A missing #tryinclude is silent, while a missing #include is fatal, so y is not read.
TEST_F(Preproc, MissingInclude) {
  source("#tryinclude \"nothere\"\nx\n#include \"nothere\"\ny\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"x\n"});
  EXPECT_TRUE(fatal);
  EXPECT_EQ(diags(), std::vector<int>{100});
}

// An unclosed name is reported and no file is looked for. Text after a closed name gives 38, but
// the include is still tried and then fails with 100.
TEST_F(Preproc, IncludeNameErrors) {
  const std::vector<LineCase> cases = {
      {"#include \"abc\n", {}, {37}},
      {"#include <abc\n", {}, {37}},
      {"#include \"abc\" junk\n", {"SKIP"}, {38, 100}},
  };
  runcases(*this, cases);
}

TEST_F(Preproc, IncludeOfADirectoryOrAnEmptyNameEnds) {
  // An empty name would be tried beside the file, which names its
  // directory; a directory opens but never reads to its end.
  std::filesystem::create_directories(path("sub.inc"));
  // "sub" becomes the directory sub.inc by way of its extension. In the third row the comment
  // turns to blanks, which leaves an #include with no name at all.
  const std::vector<LineCase> cases = {
      {"#include \"sub\"\nx\n", {}, {100}},
      {"#include \"\"\nx\n", {}, {100}},
      {"#include /*<console>*/\nx\n", {}, {100}},
      {"#tryinclude \"\"\nx\n", {"x\n"}, {}},
  };
  runcases(*this, cases);
}

TEST_F(Preproc, SelfIncludeStopsAtTheNestingLimit) {
  write("self.inc", "#include \"self.inc\"\n");
  source("#include \"self.inc\"\n");
  lines();
  EXPECT_TRUE(fatal);
  EXPECT_EQ(diags(), std::vector<int>{102});
  // The fatal error left the include files open. TearDown() runs the same cleanup again, so it
  // must stand being called twice.
  cleanup_source(); // closes every open include file
  SUCCEED();
}

TEST_F(Preproc, IncludeFileStateIsRestored) {
  // The open "#if 0" must end with its file; if its skipping carried over, "after" would be lost.
  write("inc.inc", "#if 0\nin\n");   // ends inside an #if
  write("cmt.inc", "/* open\n");     // ends inside a comment
  source("#if 1\n#include \"inc.inc\"\nafter\n#include \"cmt.inc\"\nlast\n#endif\n");
  // A value already on the stack before any include. It must come back unchanged below, and the -1
  // after it shows that no file state was left there.
  pushstk(42); // the parsers' values are never taken as file state
  std::vector<std::string> got = lines();
  EXPECT_EQ(got, (std::vector<std::string>{"after\n", "last\n"}));
  EXPECT_EQ(popstk(), 42);
  EXPECT_EQ(popstk(), -1);
  EXPECT_EQ(condlevel, 0);
  EXPECT_STREQ(inpfname, path("main.vsk").c_str());
}

TEST_F(Preproc, EndinputEndsOnlyTheCurrentFile) {
  // p2 is dropped but the main file goes on with m1. In the main file the junk gives error 38, yet
  // #endinput still takes effect and m2 is not read.
  write("part.inc", "p1\n#endinput\np2\n");
  source("#include \"part.inc\"\nm1\n#endinput junk\nm2\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"p1\n", "m1\n"}));
  EXPECT_EQ(diags(), std::vector<int>{38});
}

TEST_F(Preproc, ByteOrderMarkOnNonUtf8IsError77) {
  // The literal is in two parts because an "a" straight after \xBF would be read as another
  // hexadecimal digit. The mark is removed from the line even though the bytes after it are not
  // UTF-8.
  write("bad.inc", "\xEF\xBB\xBF" "a \xFF\n");
  source("#include \"bad.inc\"\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"a \xFF\n"});
  EXPECT_EQ(diags(), std::vector<int>{77});
}

TEST_F(Preproc, FileNumbersAndLines) {
  write("one.inc", "a\nb\n");
  source("#include \"one.inc\"\nc\n");
  preprocess();
  // The main file has number 0, so the first included file gets 1.
  EXPECT_EQ(fcurrent, 1);
  EXPECT_EQ(fline, 1);
  lptr = pline + strlen(pline);
  preprocess();
  EXPECT_EQ(fline, 2);
  lptr = pline + strlen(pline);
  preprocess();
  EXPECT_STREQ(pline, "c\n");
  EXPECT_EQ(fcurrent, 0);
  EXPECT_EQ(fline, 2);
}

} // namespace

namespace {

// ---- the listing ("-l") of a whole compilation ---------------------------

class Listing : public SourceFixture {};

TEST_F(Listing, ShowsThePreprocessedSource) {
  // vc_compile opens its input itself, so the fixture must not hold a main file of its own.
  closemain();
  write("inc1.inc", "new y = 1;\n");
  write("t.vsk", "#define SQ(%1) ((%1)*(%1))\n"
                 "#include \"inc1\"\n"
                 "/* comment\n"
                 "   spans */\n"
                 "new x = SQ(3);   // trailing\n"
                 "\n"
                 "#if defined SQ\n"
                 "main() { x = SQ(x); }\n"
                 "#else\n"
                 "nothing\n"
                 "#endif\n");
  std::string src = path("t.vsk"), out = "-o" + path("out");
  std::vector<std::string> args = {"vesk", "-l", "-p", out, src};
  // The pointers lead into the strings of args, which must therefore stay unchanged until
  // vc_compile returns.
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  // Ends the array as main() would get it; the count passed below leaves it out.
  argv.push_back(nullptr);
  EXPECT_EQ(vc_compile((int)args.size(), argv.data()), 0);
  // Opened in binary so that the line feeds are compared exactly as written.
  std::ifstream f(path("out.lst"), std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "#pragma ctrlchar 0x5e\n"
                 "#pragma pack false\n"
                 "#pragma semicolon false\n"
                 "#pragma tabsize 8\n"
                 "#file " + src + "\n"
                 "#file " + path("inc1.inc") + "\n"
                 "#line 1\n"
                 "new y = 1;\n"
                 "\n"
                 "#file " + src + "\n"
                 "#line 3\n"
                 "\n"
                 "\n"
                 "new x = ((3)*(3));   \n"
                 "\n"
                 "#line 8\n"
                 "main() { x = ((x)*(x)); }\n"
                 "#line 12\n"
                 "\n");
}

TEST_F(Listing, SourceTruncatedInsideAStatementEndsCleanly) {
  closemain();
  // The text stops inside the condition, without even a line feed, so the parser meets the end of
  // the input in the middle of a statement.
  write("trunc.vsk", "main() {\n  new a = 1;\n  if (a");
  std::string src = path("trunc.vsk"), out = "-o" + path("trunc");
  std::vector<std::string> args = {"vesk", "-p", out, src};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The call must return, with 2 where a clean compilation gives 0, and the message must name the
  // end of the file as what was found.
  EXPECT_EQ(vc_compile((int)args.size(), argv.data()), 2);
  EXPECT_NE(printed().find("-end of file-"), std::string::npos);
}

} // namespace
