// The staging buffer (withdrawal, reordering, partial lines) and the
// peephole optimizer's matcher and replacer.
#include "compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the code generator's staging buffer and peephole optimizer by comparing the assembler
// text and code offset they leave behind. The fixture points outf at a memory file and selects the
// writing pass, so text() can read back whatever has been released. Most cases emit code inside
// staged(), which turns staging on, runs the generator, releases from index 0 and turns staging
// off, in that order. Optimizer cases first load rules, either the built-in set through
// phopt_init() or their own through rules(), because matching takes place on staged text. The
// state is global, so SetUp and TearDown reset it around the tests.
class Staging : public ::testing::Test {
protected:
  void SetUp() override {
    codegen_reset();
    // Status 2 is the pass that writes; with 1 or 3 the output stays empty, and the text
    // comparisons in these tests would fail.
    sc_status = 2;
    sc_debug = 0;
    sc_asmfile = 0;
    outf = mfcreate("staging-test");
    ASSERT_NE(outf, nullptr);
  }
  void TearDown() override {
    mfclose((MEMFILE *)outf);
    outf = nullptr;
    codegen_cleanup();
    sc_status = 0;
  }
  // Reads the whole memory file from its start, then moves back to the end so that later writes
  // append. Tests rely on this when they call it between two writes.
  std::string text() {
    MEMFILE *mf = (MEMFILE *)outf;
    long len = mflength(mf);
    std::string s((size_t)len, '\0');
    mfseek(mf, 0, SEEK_SET);
    if (len > 0)
      mfread(mf, (unsigned char *)s.data(), (unsigned int)len);
    mfseek(mf, 0, SEEK_END);
    return s;
  }
  // Stages what `gen` writes and releases it.
  template <typename F> void staged(F gen) {
    stgset(1);
    gen();
    stgout(0);
    stgset(0);
  }
  // The ASSERT leaves only this helper when loading fails: the failure is recorded, but the
  // calling test runs on.
  void rules(std::initializer_list<phopt_rule> list) {
    ASSERT_EQ(phopt_loadrules(list.begin(), (int)list.size()), 1);
  }
};

TEST_F(Staging, UnstagedTextIsWrittenByLine) {
  stgwrite("\tproc");
  // An unstaged line is held back until its newline arrives.
  EXPECT_EQ(text(), "");
  stgwrite("\n");
  EXPECT_EQ(text(), "\tproc\n");
}

TEST_F(Staging, NothingReachesTheOutputOutsideTheWritingPass) {
  // Both routes are tried in both passes: a direct write and a staged one.
  for (int status : {1, 3}) {
    sc_status = status;
    stgwrite("\tproc\n");
    staged([] { stgwrite("\tnop\n"); });
  }
  EXPECT_EQ(text(), "");
}

TEST_F(Staging, PendingPartialLineGoesOutWhenStagingStarts) {
  stgwrite("dump ");
  stgset(1);
  // Turning staging on flushes the unfinished line first, so "dump " precedes the "1" that is
  // staged after it.
  EXPECT_EQ(text(), "dump ");
  stgwrite("1\n");
  stgout(0);
  stgset(0);
  EXPECT_EQ(text(), "dump 1\n");
}

TEST_F(Staging, PiecesOfOneLineFormOneString) {
  stgset(1);
  stgwrite("\tconst.pri ");
  stgwrite("5\n");
  // sizeof counts the terminating zero, as the staging index does: 13 characters plus one make 14.
  // Had the two pieces been stored as separate strings, there would be a second terminator. The
  // nop line then adds 6, giving 20.
  EXPECT_EQ(stgidx, (int)sizeof "\tconst.pri 5\n");
  stgwrite("\tnop\n");
  EXPECT_EQ(stgidx, (int)(sizeof "\tconst.pri 5\n" + sizeof "\tnop\n"));
  stgout(0);
  stgset(0);
  EXPECT_EQ(text(), "\tconst.pri 5\n\tnop\n");
}

TEST_F(Staging, WithdrawalRestoresIndexAndCodeOffset) {
  stgset(1);
  ldconst(1, sPRI);
  int index;
  cell cidx;
  // The saved index and offset belong together: stgdel needs both to take back the text and the
  // cells counted for it.
  ASSERT_TRUE(stgget(&index, &cidx));
  ldconst(2, sPRI);
  ob_add();
  EXPECT_NE(code_idx, cidx);
  stgdel(index, cidx);
  EXPECT_EQ(stgidx, index);
  EXPECT_EQ(code_idx, cidx);
  ldconst(3, sALT);
  stgout(0);
  stgset(0);
  EXPECT_EQ(text(), "\tconst.pri 1\n\tconst.alt 3\n");
  // Two constant loads remain, each an opcode and an operand, so four cells. The withdrawn load
  // and add no longer count.
  EXPECT_EQ(code_idx, 4 * CELLSIZE);
}

TEST_F(Staging, NoWithdrawalWithStagingOff) {
  // The odd starting value shows that a refused stgget leaves both outputs untouched.
  int index = -7;
  cell cidx = -7;
  EXPECT_EQ(stgget(&index, &cidx), 0);
  EXPECT_EQ(index, -7);
  EXPECT_EQ(cidx, -7);
  nooperation();
  // With staging off this must change nothing, although index 0 and offset 0 would otherwise take
  // back the nop.
  stgdel(0, 0);
  EXPECT_EQ(code_idx, CELLSIZE);
  EXPECT_EQ(text(), "\tnop\n");
}

TEST_F(Staging, ReorderRegions) {
  struct rcase {
    const char *name;
    void (*gen)();
    const char *out;
  };
  const rcase cases[] = {
      {"two blocks",
       [] {
         stgmark(sSTARTREORDER);
         // A block's number is carried in the marker character itself, as an offset from
         // sEXPRSTART. On release the blocks come out from the highest number to the lowest.
         stgmark((char)(sEXPRSTART + 0));
         stgwrite("\tA\n");
         stgmark((char)(sEXPRSTART + 1));
         stgwrite("\tB\n");
         stgmark(sENDREORDER);
       },
       "\tB\n\tA\n"},
      {"three blocks",
       [] {
         stgwrite("\tbefore\n");
         stgmark(sSTARTREORDER);
         for (int n = 0; n < 3; n++) {
           stgmark((char)(sEXPRSTART + n));
           char line[8];
           snprintf(line, sizeof line, "\t%d\n", n);
           stgwrite(line);
         }
         stgmark(sENDREORDER);
         stgwrite("\tafter\n");
       },
       "\tbefore\n\t2\n\t1\n\t0\n\tafter\n"},
      {"nested in block 1",
       [] {
         stgmark(sSTARTREORDER);
         stgmark((char)(sEXPRSTART + 0));
         stgwrite("\tA\n");
         stgmark((char)(sEXPRSTART + 1));
         stgwrite("\tX\n");
         // The inner region is part of the outer block 1. Its own blocks swap to D, C between X
         // and Y, and then the whole outer block moves in front of A.
         stgmark(sSTARTREORDER);
         stgmark((char)(sEXPRSTART + 0));
         stgwrite("\tC\n");
         stgmark((char)(sEXPRSTART + 1));
         stgwrite("\tD\n");
         stgmark(sENDREORDER);
         stgwrite("\tY\n");
         stgmark(sENDREORDER);
       },
       "\tX\n\tD\n\tC\n\tY\n\tA\n"},
      {"text before the first block stays in front",
       [] {
         stgmark(sSTARTREORDER);
         stgwrite("\tlead\n");
         stgmark((char)(sEXPRSTART + 0));
         stgwrite("\tA\n");
         stgmark((char)(sEXPRSTART + 1));
         stgwrite("\tB\n");
         stgmark(sENDREORDER);
       },
       "\tlead\n\tB\n\tA\n"},
  };
  for (const rcase &c : cases) {
    // The fixture runs once per test, not per case, so it is restarted by hand to give an empty
    // output file. The automatic TearDown at the end pairs with the last SetUp here.
    TearDown();
    SetUp();
    staged(c.gen);
    EXPECT_EQ(text(), c.out) << c.name;
  }
}

TEST_F(Staging, PartialReleaseKeepsTheStartStaged) {
  stgset(1);
  stgwrite("\tfirst\n");
  int index = stgidx;
  stgwrite("\tsecond\n");
  // Releases from index to the end and sets stgidx back to index. The earlier text goes out with
  // the next stgout(0), hence after the later text.
  stgout(index);
  EXPECT_EQ(text(), "\tsecond\n");
  EXPECT_EQ(stgidx, index);
  stgout(0);
  stgset(0);
  EXPECT_EQ(text(), "\tsecond\n\tfirst\n");
}

TEST_F(Staging, BufferLimitIsFatal) {
  stgset(1);
  std::string line(200, 'x');
  line += "\n";
  // Nothing is released in the loop, so 200 strings of 201 characters plus a terminator would need
  // 40,400 bytes. The limit must strike before that.
  EXPECT_THROW(
      {
        for (int n = 0; n < 200; n++)
          stgwrite(line.c_str());
      },
      vc_abort);
  stgset(0);
}

// A pass that writes nothing only measures what it stages: each case, run
// in the first pass and in the writing pass, leaves the same staging index
// and code offset after every step (so the buffer limit strikes alike),
// also where a measured line continues an unfinished string and after a
// withdrawal.
TEST_F(Staging, FirstPassMeasuresWhatTheWritingPassStages) {
  // Static storage lets the captureless lambdas below use these symbols, which in turn lets them
  // convert to plain function pointers.
  static symbol function{}, native{}, oper{};
  snprintf(function.name, sizeof function.name, "%s", "compute");
  snprintf(native.name, sizeof native.name, "%s", "printvalue");
  snprintf(oper.name, sizeof oper.name, "%s", "+Float:Float");
  for (symbol *sym : {&function, &native, &oper}) {
    sym->kind = KIND_FUNCTION;
    sym->fileno = -1;
    sym->calllabel = -1;
  }
  native.usage = USE_NATIVE | USE_READ;
  native.addr = 0x1234;
  struct step {
    const char *what;
    void (*emit)();
  };
  const step steps[] = {
      {"constants", [] { ldconst(0, sPRI); ldconst(0x7fff, sALT); ldconst(-1, sPRI); }},
      {"arithmetic", [] { ob_add(); os_le(); relop_suffix(); addconst(-0x10); }},
      {"labels and jumps", [] { setlabel(0); setlabel(0x1ab); jmp_eq0(0x1ab); jumplabel(7); }},
      {"stack", [] { modstk(-8); setstk(12); alignframe(16); }},
      {"line breaks", [] { setline(1); }},
      {"markers", [] {
         markexpr(sEXPR, nullptr, 0);
         markexpr(sPARM, nullptr, 0);
         markexpr(sLDECL, "counter", -0x18);
         markexpr(sLDECL, nullptr, 4);
       }},
      {"calls", [] {
         ffcall(&function, nullptr, 2);
         ffcall(&function, "1a", 0);
         ffcall(&native, nullptr, 3);
         ffcall(&oper, nullptr, 1);
       }},
      {"an unfinished string continued", [] {
         // There is no newline here, so the line pushval emits continues this string and must be
         // measured without an extra terminator. The native call does the same after "stack".
         stgwrite("\tconst.pri ");
         pushval(0x55);
         stgwrite("\tstack ");
         ffcall(&native, nullptr, 0);
       }},
      {"a withdrawal", [] {
         int index;
         cell cidx;
         stgget(&index, &cidx);
         ldconst(5, sPRI);
         // The withdrawal also covers an unfinished string, so the next load has to start a string
         // of its own in both passes.
         stgwrite("\tcall ");
         stgdel(index, cidx);
         ldconst(6, sALT);
       }},
  };
  for (int asmfile : {0, 1}) {
    for (int debug : {0, 3}) {
      std::vector<std::pair<int, cell>> seen[2];
      for (int pass : {1, 2}) {
        sc_status = pass;
        sc_asmfile = asmfile;
        sc_debug = debug;
        code_idx = 0;
        // Both passes start from the same native address and code offset, so any difference comes
        // from measuring against storing.
        native.addr = 0x1234;
        stgset(1);
        for (const step &s : steps) {
          s.emit();
          seen[pass - 1].push_back({stgidx, code_idx});
        }
        // No stgout comes before this, as only the recorded index and offset pairs are compared,
        // not the text.
        stgset(0);
      }
      for (size_t i = 0; i < std::size(steps); i++)
        EXPECT_EQ(seen[0][i], seen[1][i])
            << steps[i].what << " (-a " << asmfile << ", -d " << debug << ")";
    }
  }
  sc_status = 2;
  sc_asmfile = 0;
}

TEST_F(Staging, BuiltinRulesShortenAndAdjustTheCodeOffset) {
  ASSERT_EQ(phopt_init(), 1);
  staged([] {
    pushreg(sPRI);
    popreg(sALT);
  });
  EXPECT_EQ(text(), "\tmove.alt\n");
  // The push and the pop take one cell each, and the rule that joins them gives one back.
  EXPECT_EQ(code_idx, CELLSIZE);
}

TEST_F(Staging, OptimizerOffWithDebugBit4) {
  ASSERT_EQ(phopt_init(), 1);
  // 7 includes the bit of value 4, which switches the optimizer off even though the rules are
  // loaded.
  sc_debug = 7;
  staged([] {
    pushreg(sPRI);
    popreg(sALT);
  });
  EXPECT_EQ(text(), "\tpush.pri\n\tpop.alt\n");
  EXPECT_EQ(code_idx, 2 * CELLSIZE);
}

TEST_F(Staging, UnstagedTextIsNotOptimized) {
  ASSERT_EQ(phopt_init(), 1);
  pushreg(sPRI);
  popreg(sALT);
  EXPECT_EQ(text(), "\tpush.pri\n\tpop.alt\n");
}

TEST_F(Staging, SymbolsBindAndMustRepeat) {
  // The third field is the number of cells the rule saves, here the store's opcode and operand.
  rules({{"load.pri %1!stor.pri %1!", "load.pri %1!", 2}});
  staged([] {
    ldconst(0, sPRI);
    for (const char *line : {"\tload.pri 10\n", "\tstor.pri 10\n", // same: shortened
                             "\tload.pri 10\n", "\tstor.pri 14\n"}) // different: kept
      stgwrite(line);
    // stgwrite does not move the code offset, so the four two-cell instructions are counted by
    // hand. With one cell for zero.pri that makes 9, and the single match takes off 2.
    code_idx += 8 * CELLSIZE;
  });
  EXPECT_EQ(text(), "\tzero.pri\n\tload.pri 10\n\tload.pri 10\n\tstor.pri 14\n");
  EXPECT_EQ(code_idx, 7 * CELLSIZE);
}

TEST_F(Staging, RulesRepeatUntilNothingMatches) {
  // each pass folds two nops into one
  rules({{"nop!nop!", "nop!", 1}});
  staged([] {
    for (int n = 0; n < 5; n++)
      nooperation();
  });
  EXPECT_EQ(text(), "\tnop\n");
  // Four folds at one cell each bring five cells down to one.
  EXPECT_EQ(code_idx, CELLSIZE);
}

// A replacement can complete a pattern that starts on a line before it:
// the next pass must go back there, however far into the run it lies.
TEST_F(Staging, LaterPassesReachBackToEarlierLines) {
  rules({{"push.pri!pop.alt!", "move.alt!", 1},
         {"zero.pri!move.alt!", "zero.pri!zero.alt!", 0},
         {"zero.alt!zero.alt!", "zero.alt!", 1}});
  staged([] {
    for (int n = 0; n < 3; n++)
      nooperation();
    ldconst(0, sPRI); // matched only once the pair after it became a move
    pushreg(sPRI);
    popreg(sALT);
    ldconst(0, sALT); // matched once the move became "zero.alt"
  });
  EXPECT_EQ(text(), "\tnop\n\tnop\n\tnop\n\tzero.pri\n\tzero.alt\n");
  // Seven cells are staged. Joining push and pop saves one, turning the move into zero.alt saves
  // none, and dropping the duplicate zero.alt saves one.
  EXPECT_EQ(code_idx, 5 * CELLSIZE);
}

// A match that ends inside a string leaves the rest of it behind the
// replacement: that string is new text, which a later pass must try too.
TEST_F(Staging, StringMatchedInPartIsVisitedAgain) {
  rules({{"q!", "", 1}, {"a!b", "c!d", 0}, {"d x!", "e!", 1}});
  staged([] {
    for (const char *line : {"\ta\n", "\tq\n", "\tb x\n"})
      stgwrite(line);
    // Ten is just a starting amount to subtract from: the "q" and "d x" rules take one cell each
    // and the middle rule none.
    code_idx += 10 * CELLSIZE;
  });
  // "q" goes in the first pass, "a"+"b" become "c"+"d" in the second, and
  // "d x" becomes "e" in the third
  EXPECT_EQ(text(), "\tc\n\te\n");
  EXPECT_EQ(code_idx, 8 * CELLSIZE);
}

TEST_F(Staging, LongerReplacementNeverApplies) {
  // Loading accepts both rules, so the longer replacement is turned down only when the rules are
  // applied.
  rules({{"nop!", "nop!nop!", 0}, {"nop!", "", 1}});
  staged([] { nooperation(); });
  // the first rule is refused, the second removes the instruction
  EXPECT_EQ(text(), "");
  EXPECT_EQ(code_idx, 0);
}

TEST_F(Staging, MinusPatternMatchesTheTwosComplement) {
  // The generator prints negative operands as hexadecimal of cell width, so -4 in a pattern has to
  // be compared in that form. The -8 line stays as it is.
  rules({{"stack -4!", "nop!", 1}});
  staged([] {
    modstk(-4);
    modstk(-8);
  });
  EXPECT_EQ(text(), CELLSIZE == 4 ? "\tnop\n\tstack fffffff8\n" : "\tnop\n\tstack fffffffffffffff8\n");
  EXPECT_EQ(code_idx, 3 * CELLSIZE);
}

TEST_F(Staging, MatchingIgnoresCaseAndBlanks) {
  rules({{"CONST.PRI %1!", "zero.pri!", 1}});
  // The replacement is written in the normal layout, so the stray blanks of the matched line
  // disappear with it.
  staged([] { stgwrite("  \tconst.pri \t 0\n"); code_idx += 2 * CELLSIZE; });
  EXPECT_EQ(text(), "\tzero.pri\n");
}

TEST_F(Staging, RulesDoNotCrossLabels) {
  ASSERT_EQ(phopt_init(), 1);
  staged([] {
    pushreg(sPRI);
    // A jump may arrive at the label, so the push and pop around it are not one straight run and
    // must both stay.
    setlabel(1);
    popreg(sALT);
  });
  EXPECT_EQ(text(), "\tpush.pri\nl.1\n\tpop.alt\n");
}

TEST_F(Staging, MarkerLinesCanAnchorRules) {
  // The marker is part of the pattern, so the replacement has to repeat it to keep it. The first
  // pair has no marker before it and is left alone.
  rules({{";$par!push.pri!pop.alt!", ";$par!move.alt!", 1}});
  staged([] {
    pushreg(sPRI);
    popreg(sALT);
    markexpr(sPARM, nullptr, 0);
    pushreg(sPRI);
    popreg(sALT);
  });
  EXPECT_EQ(text(), "\tpush.pri\n\tpop.alt\n\t;$par\n\tmove.alt\n");
}

TEST_F(Staging, ReorderedBlocksAreOptimizedSeparately) {
  ASSERT_EQ(phopt_init(), 1);
  staged([] {
    // The pop is staged as block 0 and the push as block 1, so reversal puts them in the order
    // that the built-in rules would fold.
    stgmark(sSTARTREORDER);
    stgmark((char)(sEXPRSTART + 0));
    popreg(sALT);
    stgmark((char)(sEXPRSTART + 1));
    pushreg(sPRI);
    stgmark(sENDREORDER);
  });
  // the blocks come out as push.pri then pop.alt but never formed one run
  EXPECT_EQ(text(), "\tpush.pri\n\tpop.alt\n");
  EXPECT_EQ(code_idx, 2 * CELLSIZE);
}

TEST_F(Staging, MalformedRulesAreRefused) {
  // The pattern ends its line but the replacement does not. A rule in which neither does, such as
  // "a!b" to "c!d" above, is accepted.
  phopt_rule bad[] = {{"nop!", "nop", 0}};
  EXPECT_EQ(phopt_loadrules(bad, 1), 0);
  std::string longtext(200, 'x');
  phopt_rule toolong[] = {{longtext.c_str(), "", 0}};
  EXPECT_EQ(phopt_loadrules(toolong, 1), 0);
  // a symbol the pattern does not bind has no text to write
  phopt_rule unbound[] = {{"const.pri %1!", "const.alt %2!", 0}};
  EXPECT_EQ(phopt_loadrules(unbound, 1), 0);
}

} // namespace
