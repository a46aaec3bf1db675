// The compilation frame: memory files, file-name extensions, options,
// response files, predefined constants, and whole compilations run in this
// process (listing mode, fatal errors, a second run after a fatal error,
// outputs that would overwrite inputs, joined sources).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <vector>

#include "compiler.h"
#include "frame/optiontable.h"
#include "testutil.h"

namespace {

// ---- memory files -------------------------------------------------------------

struct MemFile {
  // The struct owns this handle and closes it in its destructor, so use it as a plain local and do
  // not copy it. The name matters only to mfdump, which the tests using this struct do not call.
  MEMFILE *mf = mfcreate("memory.asm");
  ~MemFile() { mfclose(mf); }
  // ASSERT_EQ returns from put() only, so after a failed write the calling test records the
  // failure but still runs on. The text goes in as a C string and ends at its first null
  // character.
  void put(const std::string &text) { ASSERT_EQ(mfputs(mf, text.c_str()), 1); }
};

TEST(MemFileTest, LinesLongerThanTheBufferContinueOnTheNextCall) {
  MemFile f;
  f.put("abcdefghij\nxy");
  // Writing left the position at the end, so reading has to start with a rewind.
  mfseek(f.mf, 0, SEEK_SET);
  // Five bytes hold four characters and the terminator. The eleven characters of the first line
  // therefore come out as "abcd", "efgh" and "ij\n", and "xy" ends at the end of the file without
  // a line end.
  char buf[5];
  std::vector<std::string> pieces;
  while (mfgets(f.mf, buf, sizeof buf) != nullptr)
    pieces.push_back(buf);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "efgh", "ij\n", "xy"}));
}

TEST(MemFileTest, SeekClampsAndAnEmptyFileStaysAtZero) {
  MemFile f;
  EXPECT_EQ(mfseek(f.mf, 10, SEEK_SET), 0);
  EXPECT_EQ(mflength(f.mf), 0);
  // The failed seek to 10 must leave no gap: the ten digits land at offsets 0 to 9 and the
  // position becomes 10, from which the next seek counts.
  f.put("0123456789");
  // 10 - 100 is below zero and clamps to 0. The next seek clamps 100 to the length 10, then 10 - 3
  // gives 7, and 7 + 2 gives 9.
  EXPECT_EQ(mfseek(f.mf, -100, SEEK_CUR), 0);
  EXPECT_EQ(mfseek(f.mf, 100, SEEK_SET), 10);
  EXPECT_EQ(mfseek(f.mf, -3, SEEK_END), 7);
  EXPECT_EQ(mfseek(f.mf, 2, SEEK_CUR), 9);
}

TEST(MemFileTest, WritesAcrossBlocksAndOverwritesInPlace) {
  MemFile f;
  std::string big(MF_BLOCKSIZE * 2, 'a'); // ends exactly on a block boundary
  EXPECT_EQ(mfwrite(f.mf, (const unsigned char *)big.data(), (unsigned)big.size()), big.size());
  int blocks = 0;
  // The count starts at the node after the handle itself. Exactly two nodes show that filling the
  // last block to its end does not already append an empty third one.
  for (mfnode *n = f.mf->next; n != nullptr; n = n->next)
    blocks++;
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(mfwrite(f.mf, (const unsigned char *)"x", 0), 0u); // nothing, no block
  EXPECT_EQ(mflength(f.mf), (long)big.size());

  // "WX" goes into the last two bytes of the first block and "YZ" into the first two of the
  // second. The length must not grow, because all four bytes already existed.
  mfseek(f.mf, MF_BLOCKSIZE - 2, SEEK_SET);
  f.put("WXYZ"); // straddles the boundary, overwrites in place
  EXPECT_EQ(mflength(f.mf), (long)big.size());
  // Starting one byte before the overwritten text and reading six bytes also checks the untouched
  // neighbour on each side.
  mfseek(f.mf, MF_BLOCKSIZE - 3, SEEK_SET);
  // Six bytes are read at most, so the zeroed seventh one ends the string for the comparison.
  unsigned char got[7] = {};
  EXPECT_EQ(mfread(f.mf, got, 6), 6u);
  EXPECT_STREQ((const char *)got, "aWXYZa");
  // This read carries on inside the second block, three bytes past the boundary, and still gets
  // its full count. Only a read at the very end returns 0.
  EXPECT_EQ(mfread(f.mf, got, 6), 6u);
  mfseek(f.mf, 0, SEEK_END);
  EXPECT_EQ(mfread(f.mf, got, 6), 0u);
}

TEST(MemFileTest, DumpWritesTheContentsUnderItsName) {
  TempDir dir;
  MEMFILE *mf = mfcreate(dir.file("out.asm").c_str());
  std::string text;
  // The 300 lines add up to 4390 bytes, and the dump must reproduce them byte for byte.
  for (int i = 0; i < 300; i++)
    text += "\tconst.pri " + std::to_string(i) + "\n";
  ASSERT_EQ(mfputs(mf, text.c_str()), 1);
  EXPECT_EQ(mfdump(mf), 1);
  EXPECT_EQ(read_file(dir.file("out.asm")), text);
  mfclose(mf);
  // The directory does not exist, so the dump reports 0 instead of 1. The memory file still has to
  // be closed by its creator.
  MEMFILE *bad = mfcreate("/nonexistent-dir/x.asm");
  EXPECT_EQ(mfdump(bad), 0);
  mfclose(bad);
}

TEST(HostTest, ClosebinDeletesTheFileNamedByBinfname) {
  TempDir dir;
  std::string path = dir.file("a.ixo");
  void *handle = vc_openbin(path.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vc_writebin(handle, "abcd", 4), 1);
  EXPECT_EQ(vc_lengthbin(handle), 4);
  // vc_closebin receives only the handle, so the path to delete must be in the global binfname
  // before the call. The second argument, 1, asks for the deletion.
  snprintf(binfname, sizeof binfname, "%s", path.c_str());
  vc_closebin(handle, 1);
  EXPECT_FALSE(file_exists(path));
  // binfname is global and outlives the test, so the stale path is cleared for whatever runs next.
  binfname[0] = '\0';
}

// ---- file-name extensions ----------------------------------------------------

TEST(SetExtensionTest, Table) {
  struct Case {
    const char *name, *ext;
    // With 0 an existing extension is kept and the new one is added only if there is none. With 1
    // the last extension is replaced. A dot in a directory name, or one that starts the file name,
    // does not count as an extension.
    int force;
    const char *expect;
  } cases[] = {
      {"plugin", ".vk", 0, "plugin.vk"},
      {"plugin.vsk", ".vk", 0, "plugin.vsk"},
      {"plugin.vsk", ".asm", 1, "plugin.asm"},
      {"a.b.vsk", ".asm", 1, "a.b.asm"},
      {"dir.d/file", ".vk", 0, "dir.d/file.vk"},
      {".hidden", ".asm", 1, ".hidden.asm"},
      {"dir/.hidden", ".asm", 1, "dir/.hidden.asm"},
      {"build/out.bin", ".ixo", 1, "build/out.ixo"},
  };
  for (const Case &c : cases) {
    char buf[sPATHMAX + 1];
    snprintf(buf, sizeof buf, "%s", c.name);
    set_extension(buf, c.ext, c.force);
    EXPECT_STREQ(buf, c.expect) << c.name;
  }
  // A name at the length limit is cut, never overrun.
  char buf[sPATHMAX + 1];
  // The buffer is full to its last usable character, which leaves no room for any part of ".vk".
  memset(buf, 'x', sPATHMAX);
  buf[sPATHMAX] = '\0';
  set_extension(buf, ".vk", 0);
  EXPECT_EQ(strlen(buf), (size_t)sPATHMAX);
}

// ---- options -----------------------------------------------------------------

std::string captured;
// Output can arrive in several pieces, so the hook appends. The string is shared by the tests in
// this file, and each one clears it before relying on its contents.
void hook(const char *text) { captured += text; }

// Reads an option vector into fresh settings; releases everything after.
class OptionsTest : public ::testing::Test {
protected:
  // Tests that read several option vectors call TearDown() and then SetUp() by hand between them,
  // so this must work repeatedly on one fixture object.
  void SetUp() override {
    captured.clear();
    vc_outputhook = hook;
    initsettings();
  }
  // An error file name left in errfname would silence the usage text in a later test, so it is
  // cleared along with the settings.
  void TearDown() override {
    cleanup_compilation();
    vc_outputhook = nullptr;
    errfname[0] = '\0';
  }
  // 0 when the options were read, else the abort code (3 usage, 2 fatal).
  int read(const std::vector<std::string> &args) {
    // The strings in words own the characters that argv points to, so words must not change once
    // argv is filled. The first word stands in the program name's place.
    std::vector<std::string> words{"/nonexistent/orlncc"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
      argv.push_back(w.data());
    // As for main(), a null pointer ends the array but is not part of the count passed on.
    argv.push_back(nullptr);
    try {
      readoptions((int)words.size(), argv.data(), oname, ename, pname, rname, codepage);
    } catch (const vc_abort &abort) {
      return abort.code;
    }
    return 0;
  }
  // These buffers are emptied once per test, when the fixture object is built. A manual TearDown()
  // and SetUp() does not clear them, so a second read in the same test starts with the earlier
  // names.
  char oname[sPATHMAX + 1] = "", ename[sPATHMAX + 1] = "", pname[sPATHMAX + 1] = "",
       rname[sPATHMAX + 1] = "", codepage[13] = "";
};

TEST_F(OptionsTest, ValuesAndUsage) {
  // The debug level is stored as a bit mask: 1 gives 1, 2 gives 3 and 3 gives 7. "-C" without a
  // sign flips the setting, so giving it twice ends at 0, while "-C+" twice stays at 1. "-(" works
  // in reverse: "+" or no sign clears allowparenless and "-" sets it.
  struct Case {
    std::vector<std::string> args;
    int code;        // 0 accepted, 3 usage
    int *setting;    // checked when accepted
    long expect;
  } cases[] = {
      {{"-d"}, 3, nullptr, 0},
      {{"-d4"}, 3, nullptr, 0},
      {{"-dx"}, 3, nullptr, 0},
      {{"-d:2"}, 0, &sc_debug, 3},
      {{"-d=0"}, 0, &sc_debug, 0},
      {{"-d1"}, 0, &sc_debug, 1},
      {{"-d3"}, 0, &sc_debug, 7},
      {{"-A6"}, 3, nullptr, 0},
      {{"-A0"}, 3, nullptr, 0},
      {{"-A8"}, 0, &sc_dataalign, 8},
      {{"-A4"}, CELLSIZE == 4 ? 0 : 3, &sc_dataalign, 4},
      {{"-a"}, 0, &sc_asmfile, 1},
      {{"-ax"}, 3, nullptr, 0},
      {{"-l"}, 0, &sc_listing, 1},
      {{"-l1"}, 3, nullptr, 0},
      {{"-C"}, 0, &sc_compress, 1},
      {{"-C", "-C"}, 0, &sc_compress, 0},
      {{"-C+", "-C+"}, 0, &sc_compress, 1},
      {{"-C+", "-C-"}, 0, &sc_compress, 0},
      {{"-C*"}, 3, nullptr, 0},
      {{"-t4"}, 0, &sc_tabsize, 4},
      {{"-v"}, 0, &verboselevel, 2},
      {{"-v0"}, 0, &verboselevel, 0},
      {{"-s3"}, 0, &skipcount, 3},
      {{"-;+"}, 0, &sc_needsemicolon, 1},
      {{"-;"}, 0, &sc_needsemicolon, 1},
      {{"-;?"}, 3, nullptr, 0},
      {{"-(+"}, 0, &allowparenless, 0},
      {{"-(-"}, 0, &allowparenless, 1},
      {{"-("}, 0, &allowparenless, 0},
      {{"-(x"}, 3, nullptr, 0},
      {{"-r"}, 0, &sc_makereport, 1},
      {{"-q"}, 3, nullptr, 0},
      {{"-"}, 3, nullptr, 0},
      {{"-o"}, 3, nullptr, 0},
      // The driver lists these, but the compilers take none of them.
      {{"-Dpath"}, 3, nullptr, 0},
      {{"-H1"}, 3, nullptr, 0},
  };
  for (const Case &c : cases) {
    // The fixture has already run SetUp(), so each case first releases that state and then starts
    // from defaults. Otherwise a flip such as "-C" would depend on the case before it. The last
    // case is released by the framework's own TearDown().
    TearDown();
    SetUp();
    std::vector<std::string> args = c.args;
    // Without a source name the reader would end in the usage text with code 3, which could not be
    // told apart from a refused option.
    args.push_back("test.vsk");
    EXPECT_EQ(read(args), c.code) << args[0];
    if (c.code == 0 && c.setting != nullptr)
      EXPECT_EQ(*c.setting, c.expect) << args[0];
  }
}

// The README's list of the compiler's options names every option of the
// table (a letter added to the table must be documented there too).
TEST(OptionTableTest, TheReadmeNamesEveryCompilerOption) {
  std::string readme = read_file(std::string(VESK_SOURCE_DIR) + "/README.md");
  // With an empty text every search below would fail, so the test stops here with a single
  // failure.
  ASSERT_FALSE(readme.empty());
  struct Row {
    char letter;
    const char *usage;
  };
// The table macro calls ROW once for each option. This version keeps the letter and the usage text
// and drops the other four arguments, so new table entries are covered without touching the test.
#define ROW(letter, kind, target, shown, usage, driverusage) {letter, usage},
  const Row rows[] = {VESK_OPTIONS(ROW)};
#undef ROW
  // Rows without a usage text are skipped. For the others only a backquote, the dash and the
  // letter must appear, so whatever follows the letter in the README is free.
  for (const Row &row : rows)
    if (row.usage != nullptr)
      EXPECT_NE(readme.find(std::string("`-") + row.letter), std::string::npos) << row.letter;
}

TEST_F(OptionsTest, StackAndSizeLimits) {
  // Both limits are exclusive: 64 is refused as a usage error and 65 is the first value accepted.
  EXPECT_EQ(read({"-S64", "a.vsk"}), 3);
  TearDown();
  SetUp();
  EXPECT_EQ(read({"-S65", "a.vsk"}), 0);
  EXPECT_EQ(sc_stksize, 65);
  TearDown();
  SetUp();
  EXPECT_EQ(read({"-X64", "a.vsk"}), 3);
  TearDown();
  SetUp();
  EXPECT_EQ(read({"-X=65", "a.vsk"}), 0);
  EXPECT_EQ(sc_ixolimit, 65);
}

TEST_F(OptionsTest, EscapeCharacterAndWarnings) {
  EXPECT_EQ(read({"-\\", "a.vsk"}), 0);
  EXPECT_EQ(sc_ctrlchar, '\\');
  // There is no reset in between, so '^' has to replace the backslash. After a reset the check
  // would prove little, since a plain listing already shows 0x5e, which is '^', as the control
  // character.
  EXPECT_EQ(read({"-^", "a.vsk"}), 0);
  EXPECT_EQ(sc_ctrlchar, '^');
  // "-w" switches persist beyond a compilation: restore 213 at the end.
  sc_status = 2;
  EXPECT_EQ(read({"-w213-", "a.vsk"}), 0);
  // The value 2 flips the warning instead of setting it, so it comes back on only if "-w213-" had
  // really turned it off.
  EXPECT_EQ(vc_enablewarning(213, 2), 1); // back on
  EXPECT_EQ(read({"-w213", "a.vsk", "-w213+", "-w199-", "-w234"}), 0);
  sc_status = 0;
  vc_enablewarning(213, 1);
}

TEST_F(OptionsTest, SourceNamesGiveTheOutputNames) {
  // A source without an extension gets ".vk", and the output name is then formed by exchanging
  // that extension for ".asm".
  EXPECT_EQ(read({"plugin"}), 0);
  EXPECT_STREQ(get_sourcefile(0), "plugin.vk");
  EXPECT_STREQ(oname, "plugin.asm");
  TearDown();
  SetUp();
  // The output name drops the directory of the source and only its last extension: "dir/a.b.vsk"
  // becomes "a.b.asm".
  EXPECT_EQ(read({"dir/a.b.vsk", "second.vsk"}), 0);
  EXPECT_STREQ(oname, "a.b.asm"); // the first source names the outputs
  EXPECT_STREQ(get_sourcefile(1), "second.vsk");
  TearDown();
  SetUp();
  EXPECT_EQ(read({"-obuild/first", "a.vsk", "-obuild/out.bin"}), 0);
  EXPECT_STREQ(oname, "build/out.bin"); // the last "-o" wins
  TearDown();
  SetUp();
  // "-r" comes before the source here, so the report name can only be filled in once the source is
  // known. A name given with the option, as in "-rreport", wins and gets ".xml" added.
  EXPECT_EQ(read({"-r", "dir/x.vsk"}), 0);
  EXPECT_STREQ(rname, "x.xml");
  TearDown();
  SetUp();
  EXPECT_EQ(read({"x.vsk", "-rreport"}), 0);
  EXPECT_STREQ(rname, "report.xml");
}

TEST_F(OptionsTest, NoSourceShowsTheUsageUnlessAnErrorFileIsSet) {
  EXPECT_EQ(read({"-d1"}), 3);
  // Searching backwards from position 0 can match only at the start, so this checks that the usage
  // line is the first output.
  EXPECT_EQ(captured.rfind("Usage:   veskcc <filename> [filename...] [options]\n\n", 0), 0u)
      << captured;
  EXPECT_NE(captured.find("-S<num>  stack/heap size in cells (default=4096)"), std::string::npos);
  EXPECT_NE(captured.find("and \"-d:0\" are all equivalent.\n"), std::string::npos);
  captured.clear();
  TearDown();
  SetUp();
  // The usage text checks the error file that is in use.
  snprintf(errfname, sizeof errfname, "%s", "errors.txt");
  try {
    // The call still ends by throwing code 3, but with an error file set nothing reaches the hook.
    showusage();
  } catch (const vc_abort &abort) {
    EXPECT_EQ(abort.code, 3);
  }
  EXPECT_TRUE(captured.empty());
}

TEST_F(OptionsTest, ConstantsOnTheCommandLine) {
  // Names are cut to 31 characters, so the constant with 40 letters is looked up below by its
  // first 31. "BAR=" without a value defines 0.
  std::string longname(40, 'k');
  EXPECT_EQ(read({"FOO=5", "BAR=", "NEG=-12", longname + "=7", "a.vsk"}), 0);
  struct Case {
    std::string name;
    cell value;
  } cases[] = {{"FOO", 5}, {"BAR", 0}, {"NEG", -12}, {longname.substr(0, 31), 7}};
  for (const Case &c : cases) {
    symbol *sym = findglb(c.name.c_str());
    ASSERT_NE(sym, nullptr) << c.name;
    EXPECT_EQ(sym->kind, KIND_CONSTEXPR);
    EXPECT_EQ(sym->addr, c.value) << c.name;
  }
  EXPECT_EQ(get_sourcefile(1), nullptr); // definitions are not sources
}

TEST_F(OptionsTest, IncludeDirectories) {
  // A missing final slash is added, an existing one is not doubled, and "-i" without a directory
  // adds no entry. That is why index 2 is still empty.
  EXPECT_EQ(read({"-i/x/inc", "-i/y/", "-i", "a.vsk"}), 0);
  EXPECT_STREQ(get_path(0), "/x/inc/");
  EXPECT_STREQ(get_path(1), "/y/");
  EXPECT_EQ(get_path(2), nullptr);
  setpaths(); // the default directory comes after the "-i" ones
  ASSERT_NE(get_path(2), nullptr);
  std::string dflt = get_path(2);
  // "/include/" is nine characters long. Only this ending is compared, because the part before it
  // depends on where the program lives.
  EXPECT_EQ(dflt.substr(dflt.size() - 9), "/include/");
}

TEST_F(OptionsTest, ResponseFiles) {
  TempDir dir;
  std::string words;
  // The 98 options plus "src.vsk" make 99 words, which is accepted. long.rsp has one more, and its
  // 100 words are fatal error 102. Line ends, tabs and spaces take turns as separators, so each
  // must split words.
  for (int i = 0; i < 98; i++)
    words += (i % 3 == 0 ? "-t4\n" : i % 3 == 1 ? "-v2\t" : "-C ");
  write_file(dir.file("ok.rsp"), words + "src.vsk");
  write_file(dir.file("long.rsp"), words + "src.vsk -d0");
  // A response file that names itself must run into the same fatal error 102 instead of being read
  // forever.
  write_file(dir.file("self.rsp"), "-t3 @" + dir.file("self.rsp"));
  EXPECT_EQ(read({"@" + dir.file("ok.rsp")}), 0);
  EXPECT_STREQ(get_sourcefile(0), "src.vsk");
  TearDown();
  SetUp();
  EXPECT_EQ(read({"@" + dir.file("long.rsp")}), 2);
  EXPECT_EQ(diagnostic_numbers(captured), std::vector<int>{102});
  captured.clear();
  TearDown();
  SetUp();
  EXPECT_EQ(read({"@" + dir.file("self.rsp")}), 2);
  EXPECT_EQ(diagnostic_numbers(captured), std::vector<int>{102});
  captured.clear();
  TearDown();
  SetUp();
  EXPECT_EQ(read({"@" + dir.file("missing.rsp")}), 2);
  EXPECT_EQ(diagnostic_numbers(captured), std::vector<int>{100});
}

TEST_F(OptionsTest, PredefinedConstantsAndTags) {
  predefine();
  struct Case {
    const char *name;
    cell value;
    int tag;
  } cases[] = {
      {"true", 1, 1},         {"false", 0, 1},         {"EOS", 0, 0},
      {"cellbits", CELLSIZE * 8, 0},                   {"cellmax", CELLMAX, 0},
      {"cellmin", CELLMIN, 0}, {"charbits", 8, 0},     {"charmax", 254, 0},
      {"ucharmax", CELLSIZE == 4 ? (cell)0xFFFFFF : (cell)-1, 0},
      {"__Vesk", 0x300, 0},   {"debug", 2, 0},
  };
  for (const Case &c : cases) {
    symbol *sym = findglb(c.name);
    ASSERT_NE(sym, nullptr) << c.name;
    EXPECT_EQ(sym->addr, c.value) << c.name;
    EXPECT_EQ(sym->tag, c.tag) << c.name;
  }
  // Adding a known tag returns its existing number. New tags count on from "bool" at 1, so "Fixed"
  // gets 2 and "plain" gets 3. The capitalised name also carries the FIXEDTAG bit, which is not
  // part of the count.
  EXPECT_EQ(vc_addtag("bool"), 1);
  EXPECT_EQ(vc_addtag("_"), 0);
  int fixed = vc_addtag("Fixed");
  EXPECT_EQ(fixed, 2 | FIXEDTAG);
  EXPECT_EQ(vc_addtag("Fixed"), fixed);
  EXPECT_EQ(vc_addtag("plain"), 3);
  EXPECT_EQ(vc_addconstant("HOSTCONST", 42, 0), 1);
  ASSERT_NE(findglb("HOSTCONST"), nullptr);
  EXPECT_EQ(findglb("HOSTCONST")->addr, 42);
}

// ---- whole compilations -----------------------------------------------------

TEST(CompileTest, ListingWritesOnlyTheListing) {
  TempDir dir;
  // The last argument makes the helper load prog.lst, so r.asmtext holds the listing here and not
  // assembler code.
  CompileResult r = compile_in(dir, {{"prog.vsk", "main()\n{\n}\n"}}, {"-l", "prog.vsk"},
                               "prog.ixo", "prog.lst");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(r.objectexists);
  EXPECT_NE(r.asmtext.find("#pragma ctrlchar 0x5e\n#pragma pack false\n"), std::string::npos)
      << r.asmtext;
  EXPECT_NE(r.asmtext.find("main()"), std::string::npos) << r.asmtext;
}

TEST(CompileTest, MissingSourceIsFatalAndTheNextCompilationStartsClean) {
  TempDir dir;
  CompileResult bad = compile_in(dir, {}, {"missing.vsk"}, "missing.ixo");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.diagnostics, std::vector<int>{100});
  EXPECT_FALSE(bad.objectexists);
  EXPECT_NE(bad.output.find("\n1 Error.\n"), std::string::npos) << bad.output;
  // The first round follows a fatal error and the second follows a successful run, so state left
  // over from either kind shows up.
  for (int run = 0; run < 2; run++) {
    CompileResult good = compile_in(dir, {{"ok.vsk", "main(){}\n"}}, {"-l", "ok.vsk"});
    EXPECT_EQ(good.code, 0) << good.output;
    EXPECT_TRUE(good.diagnostics.empty()) << good.output;
  }
}

TEST(CompileTest, FatalErrorInAPassDeletesTheObjectAndTheNextRunIsClean) {
  TempDir dir;
  CompileResult bad = compile_in(dir, {{"stop.vsk", "#error stop here\nmain(){}\n"}},
                                 {"stop.vsk"}, "stop.ixo");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.diagnostics, std::vector<int>{111});
  EXPECT_NE(bad.output.find("fatal error 111: user error: stop here"), std::string::npos)
      << bad.output;
  EXPECT_FALSE(bad.objectexists);
  // The same process and directory are used again, so settings or diagnostics surviving the abort
  // would spoil this run.
  CompileResult good = compile_in(dir, {{"good.vsk", "main(){}\n"}}, {"good.vsk"}, "good.ixo");
  EXPECT_EQ(good.code, 0) << good.output;
  EXPECT_TRUE(good.objectexists);
}

TEST(CompileTest, SizeLimitIsFatalAlsoWithAnErrorFile) {
  TempDir dir;
  // 65 is the smallest limit the option accepts, so even an empty main() exceeds it.
  CompileResult r = compile_in(dir, {{"big.vsk", "main(){}\n"}}, {"-X65", "big.vsk"}, "big.ixo");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.diagnostics, std::vector<int>{106});
  EXPECT_NE(r.output.find("Total requirements:"), std::string::npos) << r.output;
  EXPECT_FALSE(r.objectexists);
  // No files are passed because big.vsk is still in the directory from the first run. The error
  // must now go to err.txt and not to the output.
  r = compile_in(dir, {}, {"-X65", "-eerr.txt", "big.vsk"}, "big.ixo");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.output.empty() || r.output.find("106") == std::string::npos) << r.output;
  EXPECT_FALSE(r.objectexists);
  EXPECT_NE(read_file(dir.file("err.txt")).find("fatal error 106"), std::string::npos);
}

TEST(CompileTest, UsageReturnsThree) {
  std::string out;
  EXPECT_EQ(run_compiler({"-d9", "x.vsk"}, &out), 3);
  EXPECT_NE(out.find("Usage:"), std::string::npos);
  EXPECT_EQ(run_compiler({}, &out), 3);
}

TEST(CompileTest, SameLineCountStartsAtZeroInEveryCompilation) {
  // Two errors on line 5 at the end of one "compilation" ...
  reset_diagnostics();
  sc_status = 2;
  // diag() runs outside a compilation here, so the line and file it reports are set by hand. The
  // same pair is set again further down to make the later error look like a repeat.
  fline = 5;
  fcurrent = 0;
  std::string out;
  vc_outputhook = hook;
  diag(17, "a");
  errorset(ERRSET_RESET);
  diag(17, "b");
  errorset(ERRSET_RESET);
  vc_outputhook = nullptr;
  sc_status = 0;
  // ... a compilation in between ...
  TempDir dir;
  compile_in(dir, {{"ok.vsk", "main(){}\n"}}, {"-l", "ok.vsk"});
  // ... and one more error on the same line is not a third.
  captured.clear();
  vc_outputhook = hook;
  sc_status = 2;
  fline = 5;
  fcurrent = 0;
  int code = 0;
  // If the count of two had survived, this would be the third error on the line and diag() would
  // throw. The code stays 0 only when it returns normally.
  try {
    diag(17, "c");
  } catch (const vc_abort &abort) {
    code = abort.code;
  }
  // The hook and the diagnostic state are global, so they are put back before the checks.
  vc_outputhook = nullptr;
  sc_status = 0;
  reset_diagnostics();
  errorset(ERRSET_RESET);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(diagnostic_numbers(captured), std::vector<int>{17});
}

TEST(CompileTest, OutputsNeverOverwriteInputs) {
  TempDir dir;
  const std::string text = "main(){}\n";
  // The assembler output of x.asm would be x.asm itself.
  CompileResult r = compile_in(dir, {{"x.asm", text}}, {"-a", "x.asm"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.diagnostics, std::vector<int>{101});
  EXPECT_EQ(read_file(dir.file("x.asm")), text);
  // An error file named like the source.
  r = compile_in(dir, {{"y.vsk", text}}, {"-ey.vsk", "-l", "y.vsk"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(read_file(dir.file("y.vsk")), text);
  // An object file named like a response file.
  write_file(dir.file("z.ixo"), "z.vsk\n");
  // The response file z.ixo names z.vsk, whose object file would again be z.ixo. The run must stop
  // before writing it, so the text is compared afterwards.
  r = compile_in(dir, {{"z.vsk", text}}, {"@z.ixo"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.diagnostics, std::vector<int>{101});
  EXPECT_EQ(read_file(dir.file("z.ixo")), "z.vsk\n");
}

// Names starting with a dot are left out, which covers "." and "..". A directory that cannot be
// opened counts as 0.
int count_entries(const std::string &path) {
  int n = 0;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(CompileTest, JoinedSourcesUseAPrivateTemporaryFileThatIsRemoved) {
  TempDir dir, tmp;
  const char *oldtmp = getenv("TMPDIR");
  // The value is copied because the pointer from getenv() may no longer be valid after setenv()
  // changes the variable.
  std::string saved = oldtmp != nullptr ? oldtmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // The #file line in a.vsk makes "victim" the current source name. Clean-up that went by that
  // name instead of the temporary file's own would delete this file.
  write_file(dir.file("victim"), "keep me");
  CompileResult r = compile_in(
      dir, {{"a.vsk", "#file \"victim\"\nmain(){}"}, {"b.vsk", "f(){}\n"}},
      {"-l", "a.vsk", "b.vsk"}, "", "a.lst");
  // A variable that was unset before must be unset again, not set to an empty string.
  if (oldtmp != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(count_entries(tmp.path()), 0);
  EXPECT_EQ(read_file(dir.file("victim")), "keep me");
  EXPECT_NE(r.asmtext.find("main()"), std::string::npos) << r.asmtext;
  EXPECT_NE(r.asmtext.find("f()"), std::string::npos) << r.asmtext;
}

// Joined sources keep their own names and line numbers in diagnostics, also
// after a source that does not end with a line end.
TEST(CompileTest, JoinedSourcesReportTheirOwnLines) {
  TempDir dir;
  CompileResult r = compile_in(dir,
                               {{"a.vsk", "main()\n{\n  f();\n}"},
                                {"b.vsk", "f()\n{\n  missing = 1;\n}\n"}},
                               {"a.vsk", "b.vsk"}, "a.ixo");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.output.find("b.vsk(3) : error 017: undefined symbol \"missing\""),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(r.objectexists);
}

// Memory running out inside a compilation (here the output hook throws
// std::bad_alloc when the first warning is shown) is fatal error 103: the
// result is 2, no object file is left, and the next compilation is clean.
TEST(CompileTest, ExhaustedMemoryIsFatalError103) {
  TempDir dir;
  // vc_compile is called directly here, so the test itself must enter the directory where
  // "mem.vsk" and its object file live.
  ScopedChdir cd(dir.path());
  write_file(dir.file("mem.vsk"), "main() {\n  new unused;\n}\n");
  // A lambda used as a plain function pointer cannot capture locals, so the flag is static. It is
  // set separately below because an initialiser would run only once, even if the test is repeated
  // in one process.
  static bool thrown;
  thrown = false;
  captured.clear();
  // The unused variable provides the warning. The hook throws only once, so the message for error
  // 103 can still get through, and it throws before appending, so the warning is not among the
  // captured numbers.
  vc_outputhook = [](const char *text) {
    if (!thrown && strstr(text, "warning") != nullptr) {
      thrown = true;
      throw std::bad_alloc();
    }
    captured += text;
  };
  // The arguments are char arrays because argv needs writable strings, which literals are not.
  char arg0[] = "vtest", arg1[] = "mem.vsk";
  char *argv[] = {arg0, arg1, nullptr};
  int code = vc_compile(2, argv);
  vc_outputhook = nullptr;
  EXPECT_TRUE(thrown);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(diagnostic_numbers(captured), std::vector<int>{103}) << captured;
  EXPECT_FALSE(file_exists(dir.file("mem.ixo")));
  CompileResult good = compile_in(dir, {{"ok.vsk", "main(){}\n"}}, {"ok.vsk"}, "ok.ixo");
  EXPECT_EQ(good.code, 0) << good.output;
  EXPECT_TRUE(good.objectexists);
}

} // namespace
