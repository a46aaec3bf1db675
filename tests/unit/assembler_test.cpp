// The assembler, the object file format and the debug block.
//
// Most tests put a small handwritten assembler text into a memory file, set
// the few globals the assembler reads (code size, data size, labels,
// settings, symbols and lists) and check the object file byte by byte. Every
// test runs in both cell sizes (the binary is built once per size).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

typedef std::vector<unsigned char> bytes;

const int C = CELLSIZE;         // bytes per cell
// An entry is a value cell followed by a cell with the image offset of its name, so 8 bytes in the
// 32-bit build and 16 in the 64-bit one; TablesAndNameTable reads both halves.
const uint32_t E = 2 * CELLSIZE; // bytes per table entry

// Everything the compiler printed during a test.
std::string captured;
// Appends, because one message may arrive in several calls; reset() empties the string, so a test
// that assembles twice without it sees the output of both runs.
void capture(const char *text) { captured += text; }

// The bounds check is made on the last byte of the field and the pointer is then moved back to the
// first, so an image that ends inside the field throws std::out_of_range instead of being read
// past its end.
uint32_t u16(const bytes &b, size_t at) { return ixo_get_u16(&b.at(at + 1) - 1); }
uint32_t u32(const bytes &b, size_t at) { return ixo_get_u32(&b.at(at + 3) - 3); }
// Puts a cell together from its lowest byte up. The cast to ucell comes before the shift because
// in the 64-bit build the shift reaches 56, more than an int can take.
ucell cellat(const bytes &b, size_t at) {
  ucell v = 0;
  for (int i = 0; i < C; i++)
    v |= (ucell)b.at(at + (size_t)i) << (8 * i);
  return v;
}
// The cells of b[from, from + n * C).
std::vector<ucell> cells(const bytes &b, size_t from, size_t n) {
  std::vector<ucell> v;
  for (size_t i = 0; i < n; i++)
    v.push_back(cellat(b, from + i * (size_t)C));
  return v;
}
// Reads up to the zero byte; a name without one runs into the bounds check of at() and throws.
std::string strat(const bytes &b, size_t at) {
  std::string s;
  while (b.at(at) != 0)
    s.push_back((char)b[at++]);
  return s;
}

// Appends little-endian values to an expected image.
struct builder {
  bytes b;
  // Returns the builder itself so that a record can be written as one chain in field order; the
  // wider appenders come down to this one.
  builder &u8(unsigned v) {
    b.push_back((unsigned char)v);
    return *this;
  }
  // Low byte first: u16(0xF1EF) appends EF and then F1, and u32 sends its low half before its high
  // half in the same way.
  builder &u16(unsigned v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
  builder &u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  builder &cellv(ucell v) {
    for (int i = 0; i < C; i++)
      u8((unsigned)(v >> (8 * i)) & 0xff);
    return *this;
  }
  // The + 1 takes the terminating zero along, which is part of a stored name; an empty string
  // therefore still adds one byte.
  builder &str(const char *s) {
    b.insert(b.end(), s, s + strlen(s) + 1);
    return *this;
  }
};

// An array rather than a literal because assembler_fresh_start takes a plain char pointer, and at
// namespace scope so that it outlives the fixture objects.
char testfilename[] = "test.vsk";

// Gives a test a private directory, clean assembler state and assemble_text(), which turns a text
// into the bytes of the object file. A test calls reset() again whenever leftovers of one assembly
// (symbols, counters, captured messages) would disturb the next.
class AssemblerTest : public ::testing::Test {
protected:
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
  char dir[64] = "/tmp/vesk-asm-XXXXXX";
  std::string objpath;

  void SetUp() override {
    // The directory name is final only after mkdtemp, so objpath is built from it afterwards, and
    // reset() comes last because it hands objpath to the assembler.
    ASSERT_NE(mkdtemp(dir), nullptr);
    objpath = std::string(dir) + "/out.ixo";
    reset();
  }

  // Every table, list and setting the assembler reads, to a clean start.
  void reset() {
    captured.clear();
    assembler_fresh_start(capture, testfilename, objpath);
    // The stack size counts cells: 4096 puts IXO_H_STP 4096 * C bytes above IXO_H_HEA, as
    // SmallestProgramHeader checks.
    sc_stksize = 4096;
    sc_labnum = 0;
    // code_idx and glb_declared state the size the code (in bytes) and the data (in cells) must
    // come out at. They start at zero and a test sets them to match its text, since a difference
    // is fatal error 104.
    code_idx = 0;
    glb_declared = 0;
  }

  // The hook and the source name are cleared so that nothing keeps pointing at this test's
  // objects. rmdir works on an empty directory only, so the object file goes first, and a test
  // that makes further files has to delete them itself.
  void TearDown() override {
    cleanup_assembler();
    symbols_reset();
    lists_reset();
    vc_outputhook = nullptr;
    inpfname = nullptr;
    remove(objpath.c_str());
    rmdir(dir);
  }

  // Assembles `text`; returns the object file. `fatal` receives whether the
  // assembler ended the compilation.
  // With `pieces` > 0 the text goes, in writes of that many bytes, into the
  // compact text that a compilation assembling it opens (vc_openasm).
  bytes assemble_text(const std::string &text, bool *fatal = nullptr, int *header = nullptr,
                      const char *path = nullptr, size_t pieces = 0) {
    MEMFILE *mf;
    if (pieces == 0) {
      mf = mfcreate("test.asm");
      EXPECT_NE(mf, nullptr);
      EXPECT_EQ(mfputs(mf, text.c_str()), 1);
    } else {
      // With both the assembler file and the listing switched off, vc_openasm is expected to hand
      // out the compact text; the vc_asmcompact check fails the test if it did not, as the
      // comparison would then prove nothing.
      sc_asmfile = sc_listing = 0;
      mf = (MEMFILE *)vc_openasm("test.asm");
      EXPECT_NE(mf, nullptr);
      EXPECT_TRUE(vc_asmcompact(mf));
      // The cuts ignore line ends, so a mnemonic, an operand or a comment may be split between two
      // writes; substr shortens the last piece to what is left.
      for (size_t at = 0; at < text.size(); at += pieces)
        EXPECT_EQ(vc_writeasm(mf, text.substr(at, pieces).c_str()), 1);
    }
    // Another path redirects the writing, but the result is still read from objpath below, so the
    // tests that pass one ignore the returned bytes.
    void *bin = vc_openbin(path != nullptr ? path : objpath.c_str());
    EXPECT_NE(bin, nullptr);
    bool aborted = false;
    int cod = 0;
    try {
      // outside a compilation a fatal error returns 0 instead of throwing
      cod = assemble(bin, mf);
      // On success assemble returns the code offset, which is not zero because the header comes
      // before the code; zero therefore can stand for a fatal error.
      aborted = cod == 0;
    } catch (...) {
      ADD_FAILURE() << "an exception escaped assemble";
      aborted = true;
    }
    // Reached after a fatal error as well, since that shows up as a result and not as an exception
    // leaving this function. The object file has to be closed before it is opened again for
    // reading.
    vc_closebin(bin, 0);
    vc_closeasm(mf, 1);
    // A caller that does not ask for the fatal flag expects success, so an aborted run fails its
    // test and shows the captured messages.
    if (fatal != nullptr)
      *fatal = aborted;
    else
      EXPECT_FALSE(aborted) << captured;
    if (header != nullptr)
      *header = cod;
    // If no file is there the stream reads nothing and the result is an empty vector; the checked
    // readers above then throw on the first access.
    std::ifstream in(objpath, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The code offset of an image.
  static uint32_t cod(const bytes &b) { return u32(b, IXO_H_COD); }
};

// The one instruction takes two cells, opcode and operand, which is why tests using this text
// alone set code_idx to 2 * C. The CODE line and the comments add nothing to the image.
const std::string kLeader = "\nCODE\t; 0\n;program exit point\n\thalt 0\n";
// Read as a directive and left out of the image: operands are hexadecimal, so it says 4096, but
// the stack size in the header comes from sc_stksize.
const std::string kTrailer = "\nSTKSIZE 1000\n";

// ---- the header ----

TEST_F(AssemblerTest, SmallestProgramHeader) {
  code_idx = 2 * C;
  int header = 0;
  bytes b = assemble_text(kLeader + kTrailer, nullptr, &header);
  const uint32_t code = C == 4 ? 60 : 64; // 56 + 2, aligned to 4 or 8
  ASSERT_EQ(b.size(), code + 2 * C);
  EXPECT_EQ(header, (int)code);
  EXPECT_EQ(u32(b, IXO_H_SIZE), code + 2 * C);
  EXPECT_EQ(u16(b, IXO_H_MAGIC), 0xF1E0u);
  EXPECT_EQ(b[IXO_H_FILEVER], 8);
  EXPECT_EQ(b[IXO_H_MACHINEVER], 8);
  EXPECT_EQ(u16(b, IXO_H_FLAGS), 0u);
  EXPECT_EQ(u16(b, IXO_H_DEFSIZE), E);
  EXPECT_EQ(u32(b, IXO_H_COD), code);
  EXPECT_EQ(u32(b, IXO_H_DAT), code + 2 * C);
  EXPECT_EQ(u32(b, IXO_H_HEA), code + 2 * C);
  // The stack top is an offset from the start of the image like the other header fields: code
  // start, two cells of code, no data, then 4096 cells.
  EXPECT_EQ(u32(b, IXO_H_STP), code + 2 * C + 4096 * C);
  // Without a defined main the entry point field holds all ones.
  EXPECT_EQ(u32(b, IXO_H_CIP), 0xFFFFFFFFu);
  // With no entries the tables take no room, so they and the name table share one offset, the end
  // of the 56-byte header.
  for (int f : {IXO_H_PUBLICS, IXO_H_NATIVES, IXO_H_LIBRARIES, IXO_H_PUBVARS, IXO_H_TAGS,
                IXO_H_NAMETABLE})
    EXPECT_EQ(u32(b, (size_t)f), 56u) << f;
  // The name table opens with this 16-bit value even when no name follows, so the smallest table
  // is 2 bytes long and the code offset is rounded up from 58.
  EXPECT_EQ(u16(b, 56), 31u);
  for (size_t i = 58; i < code; i++)
    EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(cells(b, code, 2), (std::vector<ucell>{120, 0}));
}

TEST_F(AssemblerTest, FlagsFollowDebugLevelAndCompaction) {
  // The bits add up independently: 0x10 for debug level 0, 0x02 where a debug block follows and
  // 0x04 for compact code, so level 3 with compaction gives 0x02 + 0x04 = 0x06. Level 7 gives the
  // same flags as level 3.
  struct {
    int debug, compress;
    unsigned flags;
    bool debugblock;
  } cases[] = {
      {0, 0, 0x10, false}, {1, 0, 0x00, false}, {3, 0, 0x02, true},
      {7, 0, 0x02, true},  {1, 1, 0x04, false}, {3, 1, 0x06, true},
  };
  for (const auto &c : cases) {
    reset();
    sc_debug = c.debug;
    sc_compress = c.compress;
    code_idx = 2 * C;
    bytes b = assemble_text(kLeader + kTrailer);
    EXPECT_EQ(u16(b, IXO_H_FLAGS), c.flags) << "debug " << c.debug;
    // The size field leaves the debug block out: without one it equals the file size, with one it
    // is the offset where the block starts. The block then begins with its own length in bytes.
    uint32_t end = u32(b, IXO_H_SIZE);
    if (c.debugblock) {
      ASSERT_GE(b.size(), end + IXO_DEBUG_HEADER_SIZE);
      EXPECT_EQ(u32(b, end), b.size() - end);
      EXPECT_EQ(u16(b, end + IXO_D_MAGIC), 0xF1EFu);
    } else {
      EXPECT_EQ(b.size(), end);
    }
  }
}

TEST_F(AssemblerTest, EntryPointIsMain) {
  // The entry point field takes the symbol's address as it stands, a byte offset into the code;
  // the text needs no matching proc at that place.
  symbol *m = addsym("main", 3 * C, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED | USE_READ);
  ASSERT_NE(m, nullptr);
  code_idx = 3 * C;
  bytes b = assemble_text("\thalt 0\n\tproc\n");
  EXPECT_EQ(u32(b, IXO_H_CIP), (uint32_t)(3 * C));
  EXPECT_EQ(u32(b, IXO_H_PUBLICS), 56u); // main is not public: no table entry
  EXPECT_EQ(u32(b, IXO_H_NAMETABLE), 56u);

  // A main that was only named, never given a body, is no entry point.
  reset();
  ASSERT_NE(addsym("main", 3 * C, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_READ), nullptr);
  code_idx = 3 * C;
  b = assemble_text("\thalt 0\n\tproc\n");
  EXPECT_EQ(u32(b, IXO_H_CIP), 0xFFFFFFFFu);
}

// ---- instructions and operands ----

TEST_F(AssemblerTest, OperandForms) {
  // Ten instructions, four of them without an operand or seven counted by kind, fill 14 cells;
  // STKSIZE, Code, data, blank lines and an empty dump add none.
  code_idx = 14 * C;
  glb_declared = 5;
  const std::string text =
      "\tLoad.Pri 1c\n"
      "\tload.pri 1c\n"
      "\tconst.pri 10+4\n"
      "\tconst.alt -1\n"
      "\tSTKSIZE 10\n"
      "Code\t; 1234\n"
      "data\n"
      "\tpush.c 7fffffff\t; comment\n"
      "\n"
      "   \t\n"
      "\tsysreq.c 3\n"
      "\tretn\n"
      "\tbreak\n"
      "dump 1 2 3\n"
      "dump\n"
      "dump 10+1 -2 \n";
  bytes b = assemble_text(text);
  ASSERT_EQ(b.size(), cod(b) + 19 * C);
  // Operands are hexadecimal and a + joins two numbers, so 10+4 becomes 0x14. In the last dump
  // line the blank separates instead: 10+1 is the one cell 0x11 and -2 is a second cell.
  std::vector<ucell> want = {1, 0x1c, 1, 0x1c, 11, 0x14, 12, (ucell)-1, 39, 0x7fffffff,
                             123, 3, 48, 137};
  EXPECT_EQ(cells(b, cod(b), 14), want);
  EXPECT_EQ(u32(b, IXO_H_DAT), cod(b) + 14 * C);
  EXPECT_EQ(cells(b, cod(b) + 14 * C, 5), (std::vector<ucell>{1, 2, 3, 0x11, (ucell)-2}));
}

TEST_F(AssemblerTest, LabelsCallsAndCaseTables) {
  symbol *foo = addsym("foo", 0x40, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED | USE_READ);
  ASSERT_NE(foo, nullptr);
  foo->fileno = 5; // a static function of another file is still found
  // Label numbers are hexadecimal and must stay below this count, so 12 admits label a, which is
  // 10.
  sc_labnum = 12;
  code_idx = 14 * C;
  const std::string text =
      "\tjump 5\n"     // 0: forward jump
      "l.a\t\t; 8\n"   // label 10 at 2 cells
      "\tnop\n"        // 2
      "L.5\n"          // label 5 at 3 cells
      "\tjzer a\n"     // 3: backward jump
      "\tcall l.3\n"   // 5
      "l.3\n"          // label 3 at 7 cells
      "\tcall foo\n"   // 7
      "\tswitch 5\n"   // 9
      "\tcasetbl\n"    // 11
      "\tcase 1 a\n";  // 12
  bytes b = assemble_text(text);
  // Label operands turn into byte offsets from the start of the code: jump 5 lands on label 5
  // after three cells, so it holds 3 * C. A call by name takes the address of the symbol, here
  // 0x40. A case line has no opcode and stores just its value and its target.
  std::vector<ucell> want = {51, (ucell)(3 * C), 134, 53, (ucell)(2 * C), 49, (ucell)(7 * C),
                             49, 0x40, 129, (ucell)(3 * C), 130, 1, (ucell)(2 * C)};
  EXPECT_EQ(cells(b, cod(b), 14), want);
}

TEST_F(AssemblerTest, LongLinesAreRead) {
  // Sixteen cells of all ones and a comment: the longest dump line the
  // generator writes in the 64-bit build, and a line of exactly 512 chars.
  std::string dump = "dump ";
  for (int i = 0; i < 16; i++)
    dump += (C == 8 ? "ffffffffffffffff " : "ffffffff ");
  dump += "\t; sixteen cells";
  std::string exact = "dump 1";
  // The line has 6 characters in front, 505 blanks and the final 2, together 512. If the reader
  // dropped the end of the line, the last data cell would be missing.
  exact += std::string(512 - exact.size() - 1, ' ') + "2";
  ASSERT_EQ(exact.size(), 512u);
  glb_declared = 18;
  bytes b = assemble_text(dump + "\n" + exact + "\n");
  std::vector<ucell> want(16, (ucell)-1);
  want.push_back(1);
  want.push_back(2);
  EXPECT_EQ(cells(b, cod(b), 18), want);
}

// Texts the assembler must refuse with fatal error 104, never reading out of
// bounds or skipping them.
TEST_F(AssemblerTest, UnresolvableTextIsFatal) {
  // The label count bounds the valid numbers: with 2 labels, 0 and 1 may be used, so jump 5 is out
  // of range while jump 1 is in range but has no definition. The last two texts are well formed
  // and fail on the totals alone: three cells of code against two, and one cell of data against
  // none.
  struct {
    const char *name;
    int labels;
    std::string text;
  } cases[] = {
      {"unknown mnemonic without labels", 0, "\tload.xyz 1\n"},
      {"unknown mnemonic", 2, "l.0\n\tfrobnicate\n"},
      {"overlong mnemonic", 0, "\t" + std::string(40, 'a') + "\n"},
      {"jump to label out of range", 2, "\tjump 5\n"},
      {"label line out of range", 2, "l.7\n\tnop\n"},
      {"label line without labels", 0, "l.0\n\tnop\n"},
      {"label never defined", 2, "l.0\n\tjump 1\n"},
      {"call of an unknown name", 0, "\tcall nosuch\n"},
      {"call of a variable", 0, "\tcall somevar\n"},
      {"call of label out of range", 1, "\tcall l.1\n"},
      {"case label out of range", 1, "\tcasetbl\n\tcase 0 4\n"},
      {"number operand missing", 0, "\tconst.pri\n"},
      {"number operand garbage", 0, "\tconst.pri xyz\n"},
      {"second operand", 0, "\tconst.pri 1 2\n"},
      {"dump garbage", 0, "dump 1 zz\n"},
      {"line too long", 0, "\tnop" + std::string(600, ' ') + "x\n"},
      {"code size differs from code_idx", 0, "\tnop\n\tnop\n\tnop\n"},
      {"data size differs from glb_declared", 0, "\tnop\n\tnop\ndump 1\n"},
  };
  for (const auto &c : cases) {
    reset();
    // Gives the call of a variable a name that is found but is not a function, a different case
    // from the unknown name.
    ASSERT_NE(addsym("somevar", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED | USE_READ),
              nullptr);
    sc_labnum = c.labels;
    code_idx = 2 * C;
    bool fatal = false;
    assemble_text(c.text, &fatal);
    EXPECT_TRUE(fatal) << c.name;
    // Exactly one error is counted: the fatal one ends the run, and no follow-up message is added.
    EXPECT_EQ(errnum, 1) << c.name;
    EXPECT_NE(captured.find("104"), std::string::npos) << c.name << ": " << captured;
  }
}

// The compact text of a compilation (comments, blank lines, white space
// and directives left out, row bytes for mnemonics) assembles to the same
// image with the same diagnostics as the text as written, however the
// writes cut its lines; also where the text is faulty.
TEST_F(AssemblerTest, CompactTextAssemblesLikeTheTextAsWritten) {
  // Stretches a line to an exact length with blanks between head and tail: length 513 puts 506
  // blanks between dump 1 and 2. The length must not be less than head and tail together, or the
  // unsigned subtraction wraps round.
  auto padded = [](const std::string &head, size_t length, const std::string &tail) {
    return head + std::string(length - head.size() - tail.size(), ' ') + tail;
  };
  // The sizes are the cells a well-formed text fills, or plausible ones for a faulty text. The
  // literal with the zero-run byte is written in two parts because a hex escape would otherwise
  // take the digit 5 as part of itself.
  struct {
    const char *name;
    int labels, code, data; // label count, code and data cells
    std::string text;
  } cases[] = {
      {"operand forms", 0, 14, 5,
       "\tLoad.Pri 1c\n\tload.pri 1c\n\tconst.pri 10+4\n\tconst.alt -1\n\tSTKSIZE 10\n"
       "Code\t; 1234\ndata\n\tpush.c 7fffffff\t; comment\n\n   \t\n\tsysreq.c 3\n"
       "\tretn\n\tbreak ;\n dump 1 2 3\r\ndump\ndump 10+1 -2 \n"},
      {"labels, calls and cases", 12, 14, 0,
       "\tjump 5\nl.a\t\t; 8\n\tnop\nL.5 ;x\n\tjzer a\n\tcall l.3\n  l.3\n\tcall foo\n"
       "\tswitch 5\n\tcasetbl\n\tcase 1 a\n"},
      {"rows without a row byte", 0, 5, 0, "\tzero.pri\n\tZERO.alt\n\txchg\t;\n\tzero.s 8\n"},
      {"label defined twice", 2, 4, 0, "\tjump 1\nl.1\n\tnop\nl.1\n\tnop\n"},
      {"last line without a line end", 0, 2, 0, "\tnop\n\tnop ; x"},
      {"line of 513 characters", 0, 0, 2, padded("dump 1", 513, "2") + "\n"},
      {"line of 513 characters at the end", 0, 0, 2, padded("dump 1", 513, "2")},
      {"line of 514 characters", 0, 0, 2, padded("dump 1", 514, "2") + "\n"},
      {"line of 514 characters at the end", 0, 0, 2, padded("dump 1", 514, "2")},
      {"long comment", 0, 1, 0, "\tnop ;" + std::string(600, 'c') + "\n"},
      {"long line after lines", 0, 2, 0, "\tnop\n\tnop" + std::string(600, ' ') + "x\n"},
      {"high byte first", 0, 1, 0, "\xc3\xa9t 1\n\tnop\n"},
      {"high byte first, 512 characters", 0, 1, 0, "\xc3" + std::string(511, 'a') + "\n"},
      {"high byte first, 513 at the end", 0, 1, 0, "\xc3" + std::string(512, 'a')},
      {"label of 513 characters at the end", 2, 0, 0, "l.1" + std::string(510, 'z')},
      {"label of 513 characters", 2, 0, 0, "l.1" + std::string(510, 'z') + "\n"},
      {"high byte after white space", 0, 1, 0, "\tnop\n \xff\n"},
      {"row byte as text", 0, 1, 0, "\x81\n"},
      // text that starts like a zero-run record is refused as text, never
      // taken for five zero cells
      {"zero-run byte as text", 0, 0, 5, "\x01" "5\n"},
      {"unknown mnemonic", 2, 2, 0, "l.0\n\tfrobnicate ; x\n"},
      {"missing case label", 1, 2, 0, "\tcasetbl\n\tcase 5 ; x\n"},
      {"operand garbage", 0, 2, 0, "\tconst.pri xyz\t;\n"},
      {"second operand", 0, 2, 0, "\tconst.pri 1 2 \n"},
      {"dump garbage", 0, 0, 2, "dump 1 zz ; x\n"},
      {"call of a variable", 0, 2, 0, "\tcall somevar\n"},
      {"label never defined", 2, 2, 0, "l.0\n\tjump 1 ; x\n"},
      {"code size", 0, 2, 0, "\tnop\n\tnop\n\tnop\n"},
  };
  for (const auto &c : cases) {
    // Does one complete run from a clean start. The symbols have to be added after reset(), which
    // empties the tables, and the error count is joined to the messages so that one string
    // comparison covers both.
    auto run = [&](size_t pieces, bool *fatal, std::string *said) {
      reset();
      symbol *foo = addsym("foo", 0x40, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED | USE_READ);
      EXPECT_NE(foo, nullptr);
      EXPECT_NE(addsym("somevar", 0, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED | USE_READ),
                nullptr);
      sc_labnum = c.labels;
      code_idx = c.code * C;
      glb_declared = c.data;
      bytes b = assemble_text(c.text, fatal, nullptr, nullptr, pieces);
      *said = captured + " errors " + std::to_string(errnum);
      return b;
    };
    bool fatal = false;
    std::string said;
    // The run with zero pieces takes the plain memory file and is the reference; no expected image
    // is written down here, so what each text must yield is the business of the other tests.
    const bytes want = run(0, &fatal, &said);
    // The whole text in one write, single bytes, pieces of 7 that drift across the line ends, and
    // pieces of 512. None of the texts is empty, so the first size cannot be 0 and select the
    // plain path by mistake.
    for (size_t pieces : {c.text.size(), (size_t)1, (size_t)7, (size_t)512}) {
      bool compactfatal = false;
      std::string compactsaid;
      EXPECT_EQ(run(pieces, &compactfatal, &compactsaid), want) << c.name << " in " << pieces;
      EXPECT_EQ(compactfatal, fatal) << c.name << " in " << pieces;
      EXPECT_EQ(compactsaid, said) << c.name << " in " << pieces;
    }
  }
}

TEST_F(AssemblerTest, ShortWriteIsDiskFull) {
  // /dev/full takes the open but refuses every write that reaches it.
  glb_declared = 20000;
  std::string text = "\thalt 0\n";
  for (int i = 0; i < 1000; i++) {
    text += "dump";
    for (int j = 0; j < 20; j++)
      text += " 1";
    text += "\n";
  }
  code_idx = 2 * C;
  bool fatal = false;
  assemble_text(text, &fatal, nullptr, "/dev/full");
  EXPECT_TRUE(fatal);
  EXPECT_NE(captured.find("101"), std::string::npos) << captured;
  EXPECT_NE(captured.find("disk full"), std::string::npos) << captured;

  // A small image that the file buffer would hold until it is closed.
  reset();
  code_idx = 2 * C;
  fatal = false;
  assemble_text(kLeader, &fatal, nullptr, "/dev/full");
  // The flag comes from the result of assemble, so the failed write has to be noticed before
  // assemble returns and not merely when the file is closed afterwards.
  EXPECT_TRUE(fatal);
  EXPECT_NE(captured.find("disk full"), std::string::npos) << captured;
}

// ---- the tables ----

TEST_F(AssemblerTest, TablesAndNameTable) {
  auto fn = [](const char *name, cell addr, int usage) {
    symbol *s = addsym(name, addr, KIND_FUNCTION, SCOPE_GLOBAL, 0, usage);
    EXPECT_NE(s, nullptr);
    return s;
  };
  fn("zeta", 0x10, USE_DEFINED | USE_PUBLIC | USE_READ);
  fn("alpha", 0x20, USE_DEFINED | USE_PUBLIC | USE_READ);
  fn("beta", 0x28, USE_PUBLIC);                 // public but not defined: no entry
  fn("main", 0x30, USE_DEFINED | USE_READ);     // entry point, no table entry
  fn("nb", 0, USE_NATIVE | USE_READ);           // native 0
  fn("na", 1, USE_NATIVE | USE_READ);           // native 1, with an alias
  fn("nc", -1, USE_NATIVE);                     // declared, never called
  fn("nd", 5, USE_NATIVE);                      // has an index but is not used
  // The table entry of na carries the alias NativeA as its name instead of its own.
  ASSERT_NE(insert_alias("na", "NativeA"), nullptr);
  ASSERT_NE(addsym("@pv", 8, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED | USE_PUBLIC | USE_READ),
            nullptr);
  // Defined and public but without USE_READ: a public variable that is not used gets no entry.
  // Public functions differ, as PaddingFollowsDataAlignment counts an entry for one without
  // USE_READ.
  ASSERT_NE(addsym("@pw", 16, KIND_VARIABLE, SCOPE_GLOBAL, 0, USE_DEFINED | USE_PUBLIC), nullptr);
  // The number is what decides about the entry: libx with 2 and libz with 1 are listed, liby with
  // 0 is not.
  append_constval(&libname_tab, "libx", 2, 0);
  append_constval(&libname_tab, "liby", 0, 0); // never used: no entry
  append_constval(&libname_tab, "libz", 1, 0);
  append_constval(&tagname_tab, "_", 0, 0);
  // PUBLICTAG marks the tag as exported and is taken off again in the table, which stores
  // 0x40000001; bool lacks the mark and gets no entry.
  append_constval(&tagname_tab, "Float", (cell)(0x40000001u | PUBLICTAG), 0);
  append_constval(&tagname_tab, "bool", 2, 0); // not exported: no entry
  append_constval(&tagname_tab, "Fixed", (cell)(0x40000003u | PUBLICTAG), 0);
  code_idx = 2 * C;
  bytes b = assemble_text(kLeader + kTrailer);

  // The tables follow each other without gaps, so each offset is the one before plus its entries:
  // 2 publics, 2 natives, 2 libraries, 1 public variable and 2 tags. With 8-byte entries this
  // gives 56, 72, 88, 104 and 112, and names at 128.
  const uint32_t pub = 56, nat = pub + 2 * E, lib = nat + 2 * E, var = lib + 2 * E,
                 tag = var + 1 * E, names = tag + 2 * E;
  EXPECT_EQ(u32(b, IXO_H_PUBLICS), pub);
  EXPECT_EQ(u32(b, IXO_H_NATIVES), nat);
  EXPECT_EQ(u32(b, IXO_H_LIBRARIES), lib);
  EXPECT_EQ(u32(b, IXO_H_PUBVARS), var);
  EXPECT_EQ(u32(b, IXO_H_TAGS), tag);
  EXPECT_EQ(u32(b, IXO_H_NAMETABLE), names);
  if (C == 4) {
    EXPECT_EQ(names, 128u);
  }
  EXPECT_EQ(u32(b, IXO_H_CIP), 0x30u);

  // The name table: 31, then every name in table order.
  builder nt;
  nt.u16(31).str("alpha").str("zeta").str("nb").str("NativeA").str("libx").str("libz");
  nt.str("@pv").str("Float").str("Fixed");
  ASSERT_EQ(nt.b.size(), 50u);
  EXPECT_EQ(bytes(b.begin() + names, b.begin() + names + 50), nt.b);
  const uint32_t code = names + 50 + (C == 4 ? 2 : 6); // 56 + 50 padded to 4 / 8
  EXPECT_EQ(cod(b), code);
  if (C == 4) {
    EXPECT_EQ(code, 180u);
  }

  // The rows must stay in table order, because the loop below works out each name offset from the
  // lengths of the names before it. Native and library entries hold 0 in their first cell; the
  // index of a native is given by its position alone.
  struct {
    uint32_t at;
    ucell addr;
    const char *name;
  } entries[] = {
      {pub, 0x20, "alpha"},     {pub + E, 0x10, "zeta"},
      {nat, 0, "nb"},           {nat + E, 0, "NativeA"},
      {lib, 0, "libx"},         {lib + E, 0, "libz"},
      {var, 8, "@pv"},
      {tag, 0x40000001, "Float"}, {tag + E, 0x40000003, "Fixed"},
  };
  // Starts behind the 16-bit value that opens the name table and moves on by each name with its
  // zero byte.
  uint32_t nameat = names + 2;
  for (const auto &e : entries) {
    EXPECT_EQ(cellat(b, e.at), e.addr) << e.name;
    EXPECT_EQ(cellat(b, e.at + (uint32_t)C), (ucell)nameat) << e.name;
    EXPECT_EQ(strat(b, nameat), e.name);
    nameat += (uint32_t)strlen(e.name) + 1;
  }
}

TEST_F(AssemblerTest, ExportedTagNumberWithoutFlagBits) {
  // An export bit that reached the list as a sign-extended int.
  append_constval(&tagname_tab, "Neg", (cell)(int32_t)0xC0000005u, 0);
  code_idx = 2 * C;
  bytes b = assemble_text(kLeader);
  ASSERT_EQ(u32(b, IXO_H_NAMETABLE) - u32(b, IXO_H_TAGS), E);
  // In the 64-bit build the value is 0xFFFFFFFFC0000005 after sign extension. Both the export bit
  // and the copies of it above bit 31 have to go, which leaves 0x40000005.
  EXPECT_EQ(cellat(b, u32(b, IXO_H_TAGS)), (ucell)0x40000005);
}

TEST_F(AssemblerTest, LibraryTableCanBeSwitchedOff) {
  append_constval(&libname_tab, "libx", 2, 0);
  // Set after the fixture's reset(), which switches the table on. The library has a nonzero count,
  // so only this setting can keep its entry out.
  vc_addlibtable = 0;
  code_idx = 2 * C;
  bytes b = assemble_text(kLeader);
  // Equal offsets for this table and the one after it mean that it has no entries.
  EXPECT_EQ(u32(b, IXO_H_LIBRARIES), 56u);
  EXPECT_EQ(u32(b, IXO_H_PUBVARS), 56u);
}

TEST_F(AssemblerTest, NativesOrderedByIndex) {
  // Declared (and so listed in the symbol table) in the other order.
  for (const char *n : {"aaa", "bbb", "ccc"})
    ASSERT_NE(addsym(n, 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_NATIVE | USE_READ), nullptr);
  // The indices are assigned after the symbols exist, so the order of declaration and the order of
  // numbers disagree: the table has to come out as bbb, ccc, aaa for 0, 1, 2.
  findglb("aaa")->addr = 2;
  findglb("bbb")->addr = 0;
  findglb("ccc")->addr = 1;
  code_idx = 2 * C;
  bytes b = assemble_text(kLeader);
  uint32_t nat = u32(b, IXO_H_NATIVES);
  EXPECT_EQ(strat(b, (size_t)cellat(b, nat + C)), "bbb");
  EXPECT_EQ(strat(b, (size_t)cellat(b, nat + E + C)), "ccc");
  EXPECT_EQ(strat(b, (size_t)cellat(b, nat + 2 * E + C)), "aaa");
}

TEST_F(AssemblerTest, NativeTableWithGapsIsRefused) {
  // Used natives must carry the numbers from 0 upwards, one each, since the position in the table
  // is the number. The first pair leaves out 1; the second uses 1 twice and leaves out 0.
  struct {
    cell a, b;
  } cases[] = {{0, 2}, {1, 1}};
  for (const auto &c : cases) {
    reset();
    ASSERT_NE(addsym("na", c.a, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_NATIVE | USE_READ), nullptr);
    ASSERT_NE(addsym("nb", c.b, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_NATIVE | USE_READ), nullptr);
    code_idx = 2 * C;
    bool fatal = false;
    assemble_text(kLeader, &fatal);
    EXPECT_TRUE(fatal) << c.a << " " << c.b;
    EXPECT_NE(captured.find("104"), std::string::npos) << captured;
  }
}

TEST_F(AssemblerTest, PaddingFollowsDataAlignment) {
  // One public name of 3 characters: the name table is 2 + 4 bytes.
  ASSERT_NE(addsym("pub", 0, KIND_FUNCTION, SCOPE_GLOBAL, 0, USE_DEFINED | USE_PUBLIC), nullptr);
  code_idx = 2 * C;
  for (int align : {C, 2 * C, 4 * C}) {
    sc_dataalign = align;
    bytes b = assemble_text(kLeader);
    // Header and name table make 62 bytes, which leaves 2 bytes to fill for the alignments 4, 8,
    // 16 and 32 alike. The outer remainder turns a full step of padding into none.
    uint32_t pad = (uint32_t)((align - (56 + 6) % align) % align);
    EXPECT_EQ(cod(b), 56 + E + 6 + pad) << align;
    for (uint32_t i = 56 + E + 6; i < cod(b); i++)
      EXPECT_EQ(b[i], 0);
  }
}

// ---- compact encoding ----

TEST(CompactEncoding, KnownForms) {
  // A byte carries 7 bits, highest group first, with 0x80 set when more follow; 0x40 in the first
  // byte is the sign. So 0x3f fits one byte, but 0x40 alone would read as -64 and needs 0x80 in
  // front. At full length the first byte has room for just the top 4 bits of 32, or the top bit of
  // 64, hence 0x88 or 0x81 for the lowest negative number.
  struct {
    uint64_t v;
    int bits;
    std::vector<uint8_t> enc;
  } cases[] = {
      {0, 32, {0x00}},
      {1, 32, {0x01}},
      {0x3f, 32, {0x3f}},
      {0x40, 32, {0x80, 0x40}},
      {0xFFFFFFFF, 32, {0x7f}},
      {0xFFFFFFC0, 32, {0x40}},
      {0xFFFFFFBF, 32, {0xff, 0x3f}},
      {0x7FFFFFFF, 32, {0x87, 0xff, 0xff, 0xff, 0x7f}},
      {0x80000000, 32, {0x88, 0x80, 0x80, 0x80, 0x00}},
      {0xF0000000, 32, {0x8f, 0x80, 0x80, 0x80, 0x00}},
      {~0ull, 64, {0x7f}},
      {0x40, 64, {0x80, 0x40}},
      {0x7FFFFFFFFFFFFFFFull, 64, {0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {0x8000000000000000ull, 64, {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {0xFFFFFFFF, 64, {0x8f, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto &c : cases) {
    uint8_t out[IXO_COMPACT_MAX];
    int n = ixo_compact_encode(c.v, c.bits, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.enc) << std::hex << c.v << " " << c.bits;
  }
}

TEST(CompactEncoding, RoundTrip) {
  // The small values sit where the length changes: 63 is the largest positive number in one byte
  // and 8191 the largest in two. The loop adds values around each power of two, negative ones
  // included.
  std::vector<uint64_t> values = {0, 1, 2, 63, 64, 65, 127, 128, 8191, 8192};
  for (int shift = 0; shift < 64; shift++) {
    values.push_back(1ull << shift);
    values.push_back((1ull << shift) - 1);
    values.push_back(~0ull << shift);
    values.push_back(~(1ull << shift));
  }
  for (int bits : {32, 64})
    for (uint64_t v : values) {
      // For 32 bits only the low half of the value counts and the decoder extends its sign to 64
      // bits, so 0x80000000 comes back as 0xFFFFFFFF80000000.
      uint64_t want = bits == 32 ? (uint64_t)(int64_t)(int32_t)(uint32_t)v : v;
      uint8_t out[IXO_COMPACT_MAX];
      int n = ixo_compact_encode(v, bits, out);
      // At 7 bits a byte, 32 bits need at most 5 bytes and 64 bits at most 10.
      ASSERT_LE(n, bits == 32 ? 5 : 10);
      const uint8_t *p = out;
      uint64_t got = 0;
      ASSERT_TRUE(ixo_compact_decode(&p, out + n, bits, &got));
      // The decoder moves the pointer on, and it must stop exactly behind the last byte the
      // encoder wrote, or cells stored one after another could not be told apart.
      EXPECT_EQ(p, out + n);
      EXPECT_EQ(got, want) << std::hex << v << " " << bits;
    }
}

// Decodes the compact code and data of an image.
std::vector<ucell> decode_body(const bytes &b) {
  std::vector<ucell> v;
  const uint8_t *p = b.data() + u32(b, IXO_H_COD);
  const uint8_t *end = b.data() + u32(b, IXO_H_SIZE);
  // Header offsets describe the layout in memory even when the file is compact, so the number of
  // cells comes from them, while the end of the stored bytes comes from the size field.
  size_t want = (u32(b, IXO_H_HEA) - u32(b, IXO_H_COD)) / (size_t)C;
  while (v.size() < want) {
    uint64_t x;
    if (!ixo_compact_decode(&p, end, CELL_BITS, &x))
      break;
    v.push_back((ucell)x);
  }
  // Catches stored bytes left over after the last cell. If decoding stops early instead, the
  // caller's comparison sees too few cells.
  EXPECT_EQ(p, end);
  return v;
}

TEST_F(AssemblerTest, CompactEncodingOfSmallConstants) {
  code_idx = 6 * C;
  glb_declared = 4;
  // The operand -40 is hexadecimal, so it is -64, the lowest number that still fits one byte.
  const std::string text = kLeader + "\tconst.pri 5\n\tpush.c -3\ndump 0 1 2 -40\n" + kTrailer;
  bytes plain = assemble_text(text);
  sc_compress = 1;
  bytes packed = assemble_text(text);
  EXPECT_EQ(u16(packed, IXO_H_FLAGS), 0x04u);
  // A warning here would mean that the assembler had fallen back to plain cells.
  EXPECT_EQ(warnnum, 0);
  EXPECT_EQ(u32(packed, IXO_H_SIZE), packed.size());
  EXPECT_LT(packed.size(), plain.size());
  // Same layout in memory: only the stored form and the size differ.
  for (int f : {IXO_H_COD, IXO_H_DAT, IXO_H_HEA, IXO_H_STP, IXO_H_CIP})
    EXPECT_EQ(u32(packed, (size_t)f), u32(plain, (size_t)f)) << f;
  EXPECT_EQ(decode_body(packed), cells(plain, cod(plain), 10));
  // One byte per cell, but two for the opcode of halt (120 has bit 0x40).
  EXPECT_EQ(packed.size(), cod(plain) + 11);
}

TEST_F(AssemblerTest, CompactEncodingFallsBackToPlainCells) {
  // Cells that take one byte more (32-bit) or two more (64-bit) compactly.
  const std::string big = C == 4 ? "40000000" : "4000000000000000";
  // The two cells of halt 0 shrink to 3 bytes and save 5 (or 13 in the 64-bit build). So 70 big
  // cells end up 65 (or 127) bytes over and 10 big cells 5 (or 7). In the second case the 400
  // zeros would save far more than was lost, yet the fall back has already happened by then.
  struct {
    const char *name;
    int bigcells, smallcells;
  } cases[] = {
      {"more than 61 bytes over at some point", 70, 0},
      {"over early, smaller in the end", 70, 400},
      {"a few bytes larger in the end", 10, 0},
  };
  for (const auto &c : cases) {
    reset();
    std::string text = kLeader;
    for (int i = 0; i < c.bigcells; i++)
      text += "dump " + big + "\n";
    for (int i = 0; i < c.smallcells; i++)
      text += "dump 0\n";
    code_idx = 2 * C;
    glb_declared = c.bigcells + c.smallcells;
    bytes plain = assemble_text(text);
    sc_compress = 1;
    bytes b = assemble_text(text);
    EXPECT_EQ(b, plain) << c.name;
    EXPECT_EQ(u16(b, IXO_H_FLAGS) & 0x04, 0u) << c.name;
    // The assembler clears the setting itself when it falls back, so it has to be set again for
    // another compact run.
    EXPECT_EQ(sc_compress, 0) << c.name;
    EXPECT_EQ(warnnum, 1) << c.name;
    EXPECT_EQ(errnum, 0) << c.name;
    EXPECT_NE(captured.find("232"), std::string::npos) << c.name << ": " << captured;
  }
}

// ---- the debug block ----

TEST_F(AssemblerTest, DebugBlockRecords) {
  sc_debug = 3;
  append_constval(&tagname_tab, "_", 0, 0);
  append_constval(&tagname_tab, "Float", (cell)(0x40000001u | PUBLICTAG), 0);
  append_constval(&tagname_tab, "bool", 2, 0); // never exported, still listed
  append_constval(&sc_automaton_tab, "", 0, 0);
  // The value is the code address and the last argument the automaton number; for the states below
  // the value is the state number and the last argument names the automaton it belongs to.
  append_constval(&sc_automaton_tab, "door", 4 * C, 1);
  append_constval(&sc_state_tab, "open", 1, 1);
  append_constval(&sc_state_tab, "shut", 2, 1);

  code_idx = 0;
  insert_dbgfile("default.inc"); // replaced: another file follows at 0
  insert_dbgfile("main.vsk");
  code_idx = 2 * C;
  // Lines are stored one lower than given: 5 is expected as 4 in the block, while the 0 inserted
  // below stays 0 and does not wrap round.
  insert_dbgline(5);
  code_idx = 4 * C;
  insert_dbgfile("other.inc");
  insert_dbgline(0);
  const int dims[] = {3, 4}, idxtags[] = {0, 2};
  symbol *arr = addvariable("arr", 0x10, KIND_ARRAY, SCOPE_GLOBAL, 1, dims, 2, idxtags);
  ASSERT_NE(arr, nullptr);
  // Moved between creating the symbol and inserting its record, because the record holds a code
  // range: arr runs from 4 * C to 6 * C, while v is created and inserted at the same place and
  // gets an empty range.
  code_idx = 6 * C;
  insert_dbgsymbol(arr);
  symbol *v = addvariable("v", 0x20, KIND_VARIABLE, SCOPE_GLOBAL, 0, nullptr, 0, nullptr);
  ASSERT_NE(v, nullptr);
  insert_dbgsymbol(v);

  // Sizes matching the text: 8 data cells from the dump line, and 8 code cells from halt 0 with
  // six nops.
  glb_declared = 8;
  std::string text = kLeader + "\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n";
  text += "dump 0 0 0 0 0 0 0 0\n";
  code_idx = 8 * C;
  bytes b = assemble_text(text);
  uint32_t at = u32(b, IXO_H_SIZE);
  ASSERT_EQ(at, u32(b, IXO_H_HEA));
  EXPECT_EQ(u16(b, IXO_H_FLAGS), 0x02u);

  builder d;
  // The length is 0 for now and is filled in at the end.
  d.u32(0).u16(0xF1EF).u8(8).u8(8).u16(0);
  // Record counts in the order in which the lists follow: files, lines, symbols, tags, automatons
  // and states.
  d.u16(2).u16(2).u16(2).u16(3).u16(2).u16(2);
  d.cellv(0).str("main.vsk").cellv(4 * C).str("other.inc");
  d.cellv(2 * C).u32(4).cellv(4 * C).u32(0);
  d.cellv(0x10).u16(1).cellv(4 * C).cellv(6 * C).u8(KIND_ARRAY).u8(SCOPE_GLOBAL).u16(2).str("arr");
  // One pair for each dimension of arr, index tag and then size; v has no dimensions, so its name
  // is followed directly by the next record.
  d.u16(0).cellv(3).u16(2).cellv(4);
  d.cellv(0x20).u16(0).cellv(6 * C).cellv(6 * C).u8(KIND_VARIABLE).u8(SCOPE_GLOBAL).u16(0).str("v");
  d.u16(0).str("_").u16(1).str("Float").u16(2).str("bool");
  d.u16(0).cellv(0).str("").u16(1).cellv(4 * C).str("door");
  d.u16(1).u16(1).str("open").u16(2).u16(1).str("shut");
  // The length counts the whole block, this field included, so it can be filled in only once
  // everything has been appended.
  ixo_put_u32(d.b.data(), (uint32_t)d.b.size());
  EXPECT_EQ(bytes(b.begin() + at, b.end()), d.b);
  EXPECT_EQ(get_dbgstring(0), nullptr); // the strings are released
}

TEST_F(AssemblerTest, DebugBlockFollowsCompactData) {
  sc_debug = 3;
  sc_compress = 1;
  insert_dbgfile("main.vsk");
  code_idx = 2 * C;
  bytes b = assemble_text(kLeader);
  // With compact code the block follows the stored bytes and not the memory layout, so its place
  // is given by the size field and no longer equals IXO_H_HEA.
  uint32_t at = u32(b, IXO_H_SIZE);
  EXPECT_EQ(at, cod(b) + 3); // halt 0: 0x80 0x78, then 0x00
  EXPECT_EQ(u32(b, at), b.size() - at);
  EXPECT_EQ(u16(b, at + IXO_D_FILES), 1u);
}

TEST_F(AssemblerTest, DebugListsAreCutAt65535Records) {
  sc_debug = 3;
  // Ten records more than a 16-bit count can express; the surplus is dropped with a single warning
  // and the assembly still succeeds.
  for (int i = 0; i < 65535 + 10; i++)
    insert_dbgline(i + 1);
  code_idx = 2 * C;
  bytes b = assemble_text(kLeader);
  uint32_t at = u32(b, IXO_H_SIZE);
  EXPECT_EQ(u16(b, at + IXO_D_LINES), 65535u);
  EXPECT_EQ(u32(b, at), b.size() - at);
  // A line record is a cell for the address and 4 bytes for the line. The other lists are empty,
  // so an exact size also shows that the dropped records left nothing behind.
  EXPECT_EQ(b.size() - at, IXO_DEBUG_HEADER_SIZE + 65535u * (uint32_t)(C + 4));
  EXPECT_EQ(warnnum, 1);
  EXPECT_NE(captured.find("233"), std::string::npos) << captured;
}

// ---- the opcode table ----

TEST(OpcodeTable, LookupIsCaseInsensitiveAndExact) {
  EXPECT_EQ(ixo_rows[findopcode("Load.Pri", 8)].opcode, OPC_LOAD_PRI);
  EXPECT_EQ(ixo_rows[findopcode("BREAK", 5)].opcode, OPC_BREAK);
  EXPECT_EQ(ixo_rows[findopcode("case", 4)].kind, IXO_CASE);
  EXPECT_EQ(ixo_rows[findopcode("dump", 4)].segment, IXO_SEG_DATA);
  EXPECT_EQ(ixo_rows[findopcode("StkSize", 7)].segment, IXO_SEG_IGNORED);
  // A mere beginning of a name, a name with something after it and an empty name are not found;
  // the result for these is 0, which is why real rows start at 1.
  EXPECT_EQ(findopcode("load", 4), 0);
  EXPECT_EQ(findopcode("load.pri.x", 10), 0);
  EXPECT_EQ(findopcode("", 0), 0);
  // Every row is found by its own name, and nothing else shares a number.
  for (int i = 1; i <= IXO_ROWS; i++) {
    EXPECT_EQ(findopcode(ixo_rows[i].name, (int)strlen(ixo_rows[i].name)), i);
    // Rows with number 0 are skipped, since they cannot be looked up by opcode.
    if (ixo_rows[i].opcode != 0) {
      EXPECT_STREQ(ixo_opcode_name(ixo_rows[i].opcode), ixo_rows[i].name);
      EXPECT_EQ(ixo_opcode_kind(ixo_rows[i].opcode), ixo_rows[i].kind);
    }
  }
  // Numbers without a row, among them both neighbours of 137, the opcode of break.
  for (unsigned n : {0u, 124u, 125u, 126u, 127u, 136u, 138u, 255u})
    EXPECT_EQ(ixo_opcode_kind(n), IXO_INVALID) << n;
}

// ---- end to end: the smallest program through the compiler ----

// Needs the whole compiler (parser, generator, frame), not just the assembler.
TEST_F(AssemblerTest, SmallestProgramCompiles) {
  std::string src = std::string(dir) + "/tiny.vsk";
  {
    std::ofstream out(src);
    out << "main() {}\n";
  }
  // Given without an extension; the compiler adds .ixo, the name that is read back below.
  std::string out = "-o" + std::string(dir) + "/tiny";
  char arg0[] = "orlncc";
  std::vector<std::string> args = {out, src};
  // Holds pointers into the strings of args, so args must not change from here until vc_compile
  // returns.
  std::vector<char *> argv = {arg0};
  for (auto &a : args)
    argv.push_back(a.data());
  // The closing null pointer is not an argument, hence the size less one in the call.
  argv.push_back(nullptr);
  vc_outputhook = capture;
  int rc = vc_compile((int)argv.size() - 1, argv.data());
  ASSERT_EQ(rc, 0) << captured;
  std::ifstream in(std::string(dir) + "/tiny.ixo", std::ios::binary);
  bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both files go before the checks that may leave the test early, because TearDown deletes just
  // out.ixo and could not remove a directory that still holds them.
  remove((std::string(dir) + "/tiny.ixo").c_str());
  remove(src.c_str());
  ASSERT_GE(b.size(), (size_t)IXO_HEADER_SIZE);
  EXPECT_EQ(u16(b, IXO_H_MAGIC), 0xF1E0u);
  EXPECT_EQ(u16(b, IXO_H_DEFSIZE), E);
  EXPECT_EQ(u16(b, IXO_H_FLAGS), 0x02u); // by default symbolic information is on
  EXPECT_EQ(u32(b, IXO_H_PUBLICS), 56u);
  EXPECT_EQ(u32(b, IXO_H_NAMETABLE), 56u);
  EXPECT_NE(u32(b, IXO_H_CIP), 0xFFFFFFFFu);
  // The entry point counts from the start of the code, so it is compared with the length of the
  // code and not with an offset in the file.
  EXPECT_LT(u32(b, IXO_H_CIP), u32(b, IXO_H_DAT) - u32(b, IXO_H_COD));
  EXPECT_EQ(cellat(b, cod(b)), (ucell)OPC_HALT);
  uint32_t at = u32(b, IXO_H_SIZE);
  ASSERT_LT(at, b.size());
  EXPECT_EQ(u32(b, at), b.size() - at);
}

} // namespace

// ---- labels and the order of faults ----

TEST_F(AssemblerTest, LabelDefinedTwiceTakesTheLastDefinition) {
  sc_labnum = 2;
  code_idx = 4 * C;
  bytes b = assemble_text("\tjump 1\nl.1\n\tnop\nl.1\n\tnop\n");
  // The label stands first at cell 2 and then at cell 3. The jump comes before both and must take
  // the later one, so its operand is 3 * C and not 2 * C.
  std::vector<ucell> want = {51, (ucell)(3 * C), 134, 134};
  EXPECT_EQ(cells(b, cod(b), 4), want);
}

TEST_F(AssemblerTest, ForwardJumpOverManyCells) {
  const int nops = 5000;
  std::string text = "\tjump 1\n";
  for (int i = 0; i < nops; i++)
    text += "\tnop\n";
  text += "l.1\n\tnop\n";
  sc_labnum = 2;
  // Two cells for the jump, one for each nop in between and one for the nop at the label. The
  // target is cell 5002, so the operand is 20008 or 40016 bytes, too far for an assembler that
  // keeps just a short stretch of code at hand to fill in.
  code_idx = (2 + nops + 1) * C;
  bytes b = assemble_text(text);
  EXPECT_EQ(cellat(b, cod(b)), 51u);
  EXPECT_EQ(cellat(b, cod(b) + C), (ucell)((2 + nops) * C));
  EXPECT_EQ(cellat(b, cod(b) + (size_t)(2 + nops) * C), 134u);
}

TEST_F(AssemblerTest, LabelFaultIsReportedBeforeADumpFault) {
  sc_labnum = 2;
  code_idx = 2 * C;
  glb_declared = 1;
  bool fatal = false;
  // That label 1 has no definition is certain only once the whole text, and so the faulty dump
  // line, has been read. The reading therefore must not report the bad number before the labels
  // are settled.
  assemble_text("\tjump 1\ndump zz\n", &fatal);
  EXPECT_TRUE(fatal);
  EXPECT_EQ(errnum, 1);
  EXPECT_NE(captured.find("never defined"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("dump"), std::string::npos) << captured;
}

// Labels are checked before any code is written: code that would not fit
// the compact encoding never gets as far as falling back.
TEST_F(AssemblerTest, LabelFaultComesBeforeTheCompactFallBack) {
  const std::string big = C == 4 ? "40000000" : "4000000000000000";
  std::string text;
  for (int i = 0; i < 70; i++)
    text += "\tconst.pri " + big + "\n";
  text += "\tjump 1\n";
  sc_labnum = 2;
  sc_compress = 1;
  // Seventy instructions of two cells and the jump make 142 cells, so the size is right and the
  // missing label is the one fault in the text.
  code_idx = (70 * 2 + 2) * C;
  bool fatal = false;
  assemble_text(text, &fatal);
  EXPECT_TRUE(fatal);
  EXPECT_EQ(errnum, 1);
  EXPECT_EQ(warnnum, 0) << captured;
  EXPECT_NE(captured.find("never defined"), std::string::npos) << captured;
}
