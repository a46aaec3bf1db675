// The emitter operations: exact assembler text and code size of each, the
// program leader with state selectors, and the trailer.
#include "compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

namespace {

// Text for 32-bit and 64-bit builds.
const char *w(const char *t32, const char *t64) {
  // Needed wherever the expected text depends on the cell size: negative numbers print as
  // full-width hex (-4 is fffffffc or fffffffffffffffc), and byte addresses, heap sizes and shift
  // counts differ too. Text that is the same in both builds is given directly.
  return CELLSIZE == 4 ? t32 : t64;
}

// Captures the assembler text the emitters write in the writing pass.
class Emit : public ::testing::Test {
public:
  void SetUp() override {
    // The tests compare code_idx and ntv_funcid from zero, yet neither is set here, so they rely
    // on codegen_reset and codegen_cleanup to clear them. The switches below are plain globals
    // that a previous test or a table case may have changed, such as sc_debug in the setline
    // cases.
    codegen_reset();
    sc_status = 2;
    sc_debug = 0;
    sc_asmfile = 0;
    sc_listing = 0;
    sc_dataalign = CELLSIZE;
    sc_stksize = 4096;
    sc_ctrlchar = '\\';
    glb_declared = 0;
    litidx = 0;
    sc_labnum = 0;
    // Output goes to a memory file, so text() can read it back while the emitters still hold it
    // open. The assertion ends the setup of a test when the file can't be made.
    outf = mfcreate("emit-test");
    ASSERT_NE(outf, nullptr);
  }
  void TearDown() override {
    // The memory file is closed before outf is cleared, as outf is the one handle to it. runcases
    // also calls this between cases and pairs it with a new SetUp, so the framework's own final
    // call still finds an open file.
    mfclose((MEMFILE *)outf);
    outf = nullptr;
    codegen_cleanup();
    sc_status = 0;
  }
  // Everything written so far.
  std::string text() {
    MEMFILE *mf = (MEMFILE *)outf;
    // The string gets its full length first because mfread fills its buffer directly; an empty
    // file skips the read.
    long len = mflength(mf);
    std::string s((size_t)len, '\0');
    mfseek(mf, 0, SEEK_SET);
    if (len > 0)
      mfread(mf, (unsigned char *)s.data(), (unsigned int)len);
    // Puts the position back at the end, so that text emitted after a call to text() is appended
    // instead of overwriting what was just read.
    mfseek(mf, 0, SEEK_END);
    return s;
  }
};

// A symbol record for the emitters to read.
symbol makesym(const char *name, int kind, int scope, cell addr) {
  symbol s;
  // Clears usage, next and statelist, so a fresh symbol has no marks, no successor and no state
  // implementations. Tests that need other values set them afterwards.
  memset(&s, 0, sizeof s);
  snprintf(s.name, sizeof s.name, "%s", name);
  s.kind = (signed char)kind;
  s.scope = (signed char)scope;
  s.addr = addr;
  // With -1 the function is called by its name. The static-function test sets 1 and 2 here
  // instead, and those symbols are called by label.
  s.fileno = -1;
  return s;
}

value makeval(symbol *sym, int kind) {
  value v;
  memset(&v, 0, sizeof v);
  // Only the pointer is kept, so the symbol must outlive the value. Array cells and characters
  // pass null, since their emitters work on an address already in a register.
  v.symbol = sym;
  v.kind = (char)kind;
  return v;
}

// The size is counted in cells: an opcode takes one and its operand another, so "const.pri 5" is
// 2. Labels, segment headers and marker comments add text but no cells.
struct opcase {
  const char *name;
  std::function<void()> emit;
  std::string text;
  int cells;
};

// Runs every case of a table from a fresh state: in the writing pass, then
// in the first pass, which writes nothing but must count the same code size
// and, while staging, stage as many bytes as the writing pass.
void runcases(Emit *fx, const std::vector<opcase> &cases) {
  for (const opcase &c : cases) {
    // The framework has already run SetUp once, so the state is closed first and then reopened;
    // this keeps the two calls paired across all the cases.
    fx->TearDown();
    fx->SetUp();
    c.emit();
    EXPECT_EQ(fx->text(), c.text) << c.name;
    // Converts cells to bytes: a 2-cell instruction must advance code_idx by 8 in a 32-bit build
    // and by 16 in a 64-bit one.
    EXPECT_EQ(code_idx, (cell)c.cells * CELLSIZE) << c.name;

    // Indexed by pass number, so element 0 stays unused.
    int staged[3] = {0, 0, 0};
    for (int pass = 1; pass <= 2; pass++) {
      fx->TearDown();
      fx->SetUp();
      // Must follow SetUp, which sets the pass back to 2.
      sc_status = pass;
      stgset(1);
      c.emit();
      // The byte count is taken while staging is still on, before the buffer is closed by
      // stgset(0).
      staged[pass] = stgidx;
      stgset(0);
      EXPECT_EQ(code_idx, (cell)c.cells * CELLSIZE) << c.name << " staged, pass " << pass;
    }
    EXPECT_EQ(staged[1], staged[2]) << c.name;
    if (!c.text.empty())
      EXPECT_GT(staged[2], 0) << c.name;

    // The last round runs in the first pass without staging: nothing may reach the file, but the
    // addresses have to advance just as in the writing pass, or labels resolved in one pass would
    // be off in the other.
    fx->TearDown();
    fx->SetUp();
    sc_status = 1;
    c.emit();
    EXPECT_EQ(fx->text(), "") << c.name << " in the first pass";
    EXPECT_EQ(code_idx, (cell)c.cells * CELLSIZE) << c.name << " in the first pass";
  }
}

} // namespace

TEST_F(Emit, RegistersConstantsAndMemory) {
  // Static storage lets the lambdas below use these symbols without capturing them. It also means
  // that usage marks pile up over all the runs of the table, which the checks at the end of the
  // test read.
  static symbol gvar = makesym("g", KIND_VARIABLE, SCOPE_GLOBAL, 0x20);
  static symbol lvar = makesym("l", KIND_VARIABLE, SCOPE_LOCAL, -4);
  static symbol lref = makesym("r", KIND_REFERENCE, SCOPE_LOCAL, 12);
  static symbol gref = makesym("gr", KIND_REFERENCE, SCOPE_GLOBAL, 12);
  static symbol rarr = makesym("ra", KIND_REFARRAY, SCOPE_LOCAL, 16);
  static symbol garr = makesym("ga", KIND_ARRAY, SCOPE_GLOBAL, 0x40);
  static symbol larr = makesym("la", KIND_ARRAY, SCOPE_LOCAL, -0x20);
  static value vcell = makeval(nullptr, KIND_ARRAYCELL);
  static value vchar = makeval(nullptr, KIND_ARRAYCHAR);
  static value vlref = makeval(&lref, KIND_REFERENCE);
  static value vgref = makeval(&gref, KIND_REFERENCE);
  static value vlvar = makeval(&lvar, KIND_VARIABLE);
  static value vgvar = makeval(&gvar, KIND_VARIABLE);
  // Operands are printed in hex, so 13 appears as d. Zero has its own one-cell instruction, which
  // is why filling with 0 takes 5 cells (zero.pri 1, addr.alt 2, fill 2) and filling with 7 takes
  // 6. The address of a local is computed with addr, while a reference or an array passed by
  // reference already holds an address in its frame slot, so that slot is loaded instead.
  runcases(this, {
    {"ldconst 5", [] { ldconst(5, sPRI); }, "\tconst.pri 5\n", 2},
    {"ldconst 0 pri", [] { ldconst(0, sPRI); }, "\tzero.pri\n", 1},
    {"ldconst 0 alt", [] { ldconst(0, sALT); }, "\tzero.alt\n", 1},
    {"ldconst 13", [] { ldconst(13, sALT); }, "\tconst.alt d\n", 2},
    {"ldconst -1", [] { ldconst(-1, sALT); },
     w("\tconst.alt ffffffff\n", "\tconst.alt ffffffffffffffff\n"), 2},
    {"moveto1", [] { moveto1(); }, "\tmove.pri\n", 1},
    {"pushreg", [] { pushreg(sPRI); pushreg(sALT); }, "\tpush.pri\n\tpush.alt\n", 2},
    {"popreg", [] { popreg(sPRI); popreg(sALT); }, "\tpop.pri\n\tpop.alt\n", 2},
    {"pushval", [] { pushval(0x1234); }, "\tpush.c 1234\n", 2},
    {"swap1", [] { swap1(); }, "\tswap.pri\n", 1},
    {"address global", [] { address(&gvar, sPRI); }, "\tconst.pri 20\n", 2},
    {"address local", [] { address(&lvar, sALT); },
     w("\taddr.alt fffffffc\n", "\taddr.alt fffffffffffffffc\n"), 2},
    {"address reference", [] { address(&lref, sPRI); }, "\tload.s.pri c\n", 2},
    {"address refarray", [] { address(&rarr, sALT); }, "\tload.s.alt 10\n", 2},
    {"rvalue cell", [] { rvalue(&vcell); }, "\tload.i\n", 1},
    {"rvalue char", [] { rvalue(&vchar); }, "\tlodb.i 1\n", 2},
    {"rvalue local ref", [] { rvalue(&vlref); }, "\tlref.s.pri c\n", 2},
    {"rvalue global ref", [] { rvalue(&vgref); }, "\tlref.pri c\n", 2},
    {"rvalue local", [] { rvalue(&vlvar); },
     w("\tload.s.pri fffffffc\n", "\tload.s.pri fffffffffffffffc\n"), 2},
    {"rvalue global", [] { rvalue(&vgvar); }, "\tload.pri 20\n", 2},
    {"store cell", [] { store(&vcell); }, "\tstor.i\n", 1},
    {"store char", [] { store(&vchar); }, "\tstrb.i 1\n", 2},
    {"store local ref", [] { store(&vlref); }, "\tsref.s.pri c\n", 2},
    {"store global ref", [] { store(&vgref); }, "\tsref.pri c\n", 2},
    {"store local", [] { store(&vlvar); },
     w("\tstor.s.pri fffffffc\n", "\tstor.s.pri fffffffffffffffc\n"), 2},
    {"store global", [] { store(&vgvar); }, "\tstor.pri 20\n", 2},
    {"storereg", [] { storereg(0x10, sPRI); storereg(0x10, sALT); },
     "\tstor.pri 10\n\tstor.alt 10\n", 4},
    {"memcopy", [] { memcopy(16); }, "\tmovs 10\n", 2},
    {"copyarray global", [] { copyarray(&garr, 32); }, "\tconst.alt 40\n\tmovs 20\n", 4},
    {"copyarray refarray", [] { copyarray(&rarr, 8); }, "\tload.s.alt 10\n\tmovs 8\n", 4},
    {"fillarray 0", [] { fillarray(&larr, 16, 0); },
     w("\tzero.pri\n\taddr.alt ffffffe0\n\tfill 10\n",
       "\tzero.pri\n\taddr.alt ffffffffffffffe0\n\tfill 10\n"), 5},
    {"fillarray 7", [] { fillarray(&garr, 16, 7); },
     "\tconst.pri 7\n\tconst.alt 40\n\tfill 10\n", 6},
    {"addconst 0", [] { addconst(0); }, "", 0},
    {"addconst -4", [] { addconst(-4); },
     w("\tadd.c fffffffc\n", "\tadd.c fffffffffffffffc\n"), 2},
    {"setheap_pri", [] { setheap_pri(); },
     w("\theap 4\n\tstor.i\n\tmove.pri\n", "\theap 8\n\tstor.i\n\tmove.pri\n"), 4},
    {"setheap", [] { setheap(3); },
     w("\tconst.pri 3\n\theap 4\n\tstor.i\n\tmove.pri\n",
       "\tconst.pri 3\n\theap 8\n\tstor.i\n\tmove.pri\n"), 6},
    {"charalign", [] { charalign(); }, "\talign.pri 1\n", 2},
    {"cell2addr", [] { cell2addr(); }, w("\tshl.c.pri 2\n", "\tshl.c.pri 3\n"), 2},
    {"cell2addr_alt", [] { cell2addr_alt(); }, w("\tshl.c.alt 2\n", "\tshl.c.alt 3\n"), 2},
    {"addr2cell", [] { addr2cell(); }, w("\tshr.c.pri 2\n", "\tshr.c.pri 3\n"), 2},
    {"char2addr", [] { char2addr(); }, "", 0},
  });
  // reads and writes mark the symbols; a reference store does not
  EXPECT_TRUE(gvar.usage & USE_READ);
  // Stems from the "store global" case.
  EXPECT_TRUE(gvar.usage & USE_WRITTEN);
  // The "store global ref" case writes through the address held in gref, so gref itself doesn't
  // change.
  EXPECT_FALSE(gref.usage & USE_WRITTEN);
  // garr is passed to copyarray and fillarray alone, so the mark comes from writing a whole array,
  // not from store.
  EXPECT_TRUE(garr.usage & USE_WRITTEN);
}

TEST_F(Emit, ArithmeticAndLogic) {
  // These emitters take no arguments, so their names go into the table directly. Shifts and
  // ordered comparisons depend on operand order and therefore exchange the registers first,
  // costing a second cell; os_mod divides and then moves the remainder into the primary register.
  // relop_prefix and relop_suffix belong together: the one push of the first is matched by the one
  // pop of the second.
  runcases(this, {
    {"os_mult", os_mult, "\tsmul\n", 1},
    {"os_div", os_div, "\tsdiv.alt\n", 1},
    {"os_mod", os_mod, "\tsdiv.alt\n\tmove.pri\n", 2},
    {"ob_add", ob_add, "\tadd\n", 1},
    {"ob_sub", ob_sub, "\tsub.alt\n", 1},
    {"ob_sal", ob_sal, "\txchg\n\tshl\n", 2},
    {"os_sar", os_sar, "\txchg\n\tsshr\n", 2},
    {"ou_sar", ou_sar, "\txchg\n\tshr\n", 2},
    {"ob_or", ob_or, "\tor\n", 1},
    {"ob_xor", ob_xor, "\txor\n", 1},
    {"ob_and", ob_and, "\tand\n", 1},
    {"ob_eq", ob_eq, "\teq\n", 1},
    {"ob_ne", ob_ne, "\tneq\n", 1},
    {"os_lt", os_lt, "\txchg\n\tsless\n", 2},
    {"os_le", os_le, "\txchg\n\tsleq\n", 2},
    {"os_gt", os_gt, "\txchg\n\tsgrtr\n", 2},
    {"os_ge", os_ge, "\txchg\n\tsgeq\n", 2},
    {"relop_prefix", relop_prefix, "\tpush.pri\n\tmove.pri\n", 2},
    {"relop_suffix", relop_suffix, "\tswap.alt\n\tand\n\tpop.alt\n", 3},
    {"lneg", lneg, "\tnot\n", 1},
    {"neg", neg, "\tneg\n", 1},
    {"invert", invert, "\tinvert\n", 1},
    {"nooperation", nooperation, "\tnop\n", 1},
  });
}

TEST_F(Emit, IncrementAndDecrement) {
  static symbol lref = makesym("r", KIND_REFERENCE, SCOPE_LOCAL, 12);
  static symbol gref = makesym("gr", KIND_REFERENCE, SCOPE_GLOBAL, 0x30);
  static symbol lvar = makesym("l", KIND_VARIABLE, SCOPE_LOCAL, -8);
  static symbol gvar = makesym("g", KIND_VARIABLE, SCOPE_GLOBAL, 0x20);
  static value vcell = makeval(nullptr, KIND_ARRAYCELL);
  static value vchar = makeval(nullptr, KIND_ARRAYCHAR);
  static value vlref = makeval(&lref, KIND_REFERENCE);
  static value vgref = makeval(&gref, KIND_REFERENCE);
  static value vlvar = makeval(&lvar, KIND_VARIABLE);
  static value vgvar = makeval(&gvar, KIND_VARIABLE);
  // A cell has a one-step increment through its address, but a character does not. Its sequence
  // saves both registers, keeps the address in the alternate one, loads, changes and stores the
  // byte, then restores them in reverse order: 6 one-cell instructions and 2 two-cell ones make 10
  // cells. References need only the primary register saved, which gives 7.
  runcases(this, {
    {"inc cell", [] { inc(&vcell); }, "\tinc.i\n", 1},
    {"dec cell", [] { dec(&vcell); }, "\tdec.i\n", 1},
    {"inc char", [] { inc(&vchar); },
     "\tpush.pri\n\tpush.alt\n\tmove.alt\n\tlodb.i 1\n\tinc.pri\n\tstrb.i 1\n\tpop.alt\n\tpop.pri\n",
     10},
    {"dec char", [] { dec(&vchar); },
     "\tpush.pri\n\tpush.alt\n\tmove.alt\n\tlodb.i 1\n\tdec.pri\n\tstrb.i 1\n\tpop.alt\n\tpop.pri\n",
     10},
    {"inc local ref", [] { inc(&vlref); },
     "\tpush.pri\n\tlref.s.pri c\n\tinc.pri\n\tsref.s.pri c\n\tpop.pri\n", 7},
    {"dec global ref", [] { dec(&vgref); },
     "\tpush.pri\n\tlref.pri 30\n\tdec.pri\n\tsref.pri 30\n\tpop.pri\n", 7},
    {"inc local", [] { inc(&vlvar); },
     w("\tinc.s fffffff8\n", "\tinc.s fffffffffffffff8\n"), 2},
    {"dec global", [] { dec(&vgvar); }, "\tdec 20\n", 2},
  });
  // Unlike store, inc leaves the usage field wholly untouched.
  EXPECT_EQ(lvar.usage, 0); // no usage mark
}

TEST_F(Emit, ControlFlowCallsAndStack) {
  // The address 0x40 never shows in the expected text, because a call names its target or a label.
  static symbol fn = makesym("f", KIND_FUNCTION, SCOPE_GLOBAL, 0x40);
  // A label takes no code; its comment shows the byte address, here just after one nop. Opening a
  // case table adds one cell, so the first ffcase is 3 cells and a later one 2. Adjustments by
  // zero drop out: setstk(0) omits the add.c and falls from 6 cells to 4. alignframe(16) masks the
  // frame with -16, which is fffffff0, and that works for powers of two.
  runcases(this, {
    {"jumplabel", [] { jumplabel(0x1a); }, "\tjump 1a\n", 2},
    {"jmp_ne0", [] { jmp_ne0(3); }, "\tjnz 3\n", 2},
    {"jmp_eq0", [] { jmp_eq0(4); }, "\tjzer 4\n", 2},
    {"setlabel", [] { nooperation(); setlabel(3); },
     w("\tnop\nl.3\t\t; 4\n", "\tnop\nl.3\t\t; 8\n"), 1},
    {"ffswitch", [] { ffswitch(4); }, "\tswitch 4\n", 2},
    {"ffcase new table", [] { ffcase(2, "5", 1); }, "\tcasetbl\n\tcase 2 5\n", 3},
    {"ffcase", [] { ffcase(-1, "a", 0); },
     w("\tcase ffffffff a\n", "\tcase ffffffffffffffff a\n"), 2},
    {"ffcall by name", [] { ffcall(&fn, nullptr, 0); }, "\tcall f\n", 2},
    {"ffcall by label", [] { ffcall(&fn, "1f", 0); }, "\tcall l.1f\n", 2},
    {"ffret", [] { ffret(); }, "\tretn\n", 1},
    {"ffabort", [] { ffabort(13); }, "\thalt d\n", 2},
    {"ffbounds off", [] { ffbounds(9); }, "", 0},
    {"ffbounds on", [] { sc_debug = 1; ffbounds(9); }, "\tbounds 9\n", 2},
    {"modstk 0", [] { modstk(0); }, "", 0},
    {"modstk -8", [] { modstk(-8); },
     w("\tstack fffffff8\n", "\tstack fffffffffffffff8\n"), 2},
    {"setstk 0", [] { setstk(0); }, "\tlctrl 5\n\tsctrl 4\n", 4},
    {"setstk -12", [] { setstk(-12); },
     w("\tlctrl 5\n\tadd.c fffffff4\n\tsctrl 4\n",
       "\tlctrl 5\n\tadd.c fffffffffffffff4\n\tsctrl 4\n"), 6},
    {"modheap 0", [] { modheap(0); }, "", 0},
    {"modheap", [] { modheap(4); }, "\theap 4\n", 2},
    {"alignframe", [] { alignframe(16); },
     w("\tlctrl 4\n\tconst.alt fffffff0\n\tand\n\tsctrl 4\n",
       "\tlctrl 4\n\tconst.alt fffffffffffffff0\n\tand\n\tsctrl 4\n"), 7},
  });
}

TEST_F(Emit, FunctionsSegmentsAndMarkers) {
  // At debug level 1 a break is written just when setline is given a nonzero argument; at levels 3
  // and 7 it is written for 0 too. A segment header appears only when the segment changes, so a
  // repeated call adds nothing. The number after DATA counts cells, not bytes: 3 declared less 1
  // literal prints 2 in both builds.
  runcases(this, {
    {"startfunc", [] { startfunc("f"); }, "\tproc\n", 1},
    {"startfunc asm", [] { sc_asmfile = 1; startfunc("main"); }, "\tproc\t; main\n", 1},
    {"endfunc", [] { endfunc(); }, "\n", 0},
    {"setline debug 0", [] { setline(1); }, "", 0},
    {"setline debug 1 unchecked", [] { sc_debug = 1; setline(0); }, "", 0},
    {"setline debug 1 checked", [] { sc_debug = 1; setline(1); }, "\tbreak\t; 0\n", 1},
    {"setline debug 3", [] { sc_debug = 3; nooperation(); setline(0); },
     w("\tnop\n\tbreak\t; 4\n", "\tnop\n\tbreak\t; 8\n"), 2},
    {"setline debug 7", [] { sc_debug = 7; setline(0); }, "\tbreak\t; 0\n", 1},
    {"markexpr", [] { markexpr(sEXPR, nullptr, 0); markexpr(sPARM, nullptr, 0); },
     "\t;$exp\n\t;$par\n", 0},
    {"markexpr local", [] { markexpr(sLDECL, "x", -4); },
     w("\t;$lcl x fffffffc\n", "\t;$lcl x fffffffffffffffc\n"), 0},
    {"begcseg twice", [] { begcseg(); begcseg(); }, "\nCODE\t; 0\n", 0},
    {"begdseg", [] { glb_declared = 3; litidx = 1; begdseg(); begdseg(); }, "\nDATA\t; 2\n", 0},
    {"segments switch", [] { begcseg(); begdseg(); begcseg(); },
     "\nCODE\t; 0\n\nDATA\t; 0\n\nCODE\t; 0\n", 0},
    {"dump", [] { defstorage(); outval(1, 0); stgwrite(" "); outval(-2, 1); },
     w("dump 1 fffffffe\n", "dump 1 fffffffffffffffe\n"), 0},
  });
}

TEST_F(Emit, NativesAreNumberedByFirstCallInTheWritingPass) {
  symbol a = makesym("a", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  symbol b = makesym("b", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  // Neither symbol is marked as read yet, which is what lets its first call in the writing pass
  // take a number: b gets 0 and a gets 1, in order of calling, not of declaration.
  a.usage = b.usage = USE_NATIVE;
  ffcall(&b, nullptr, 2);
  // Setting the mark before the first call would keep b from getting its number. Once it is set,
  // the third call reuses 0.
  b.usage |= USE_READ; // the caller marks it after the call
  ffcall(&a, nullptr, 0);
  a.usage |= USE_READ;
  ffcall(&b, nullptr, 1);
  EXPECT_EQ(text(), w("\tsysreq.c 0\n\tstack c\n\tsysreq.c 1\n\tstack 4\n\tsysreq.c 0\n\tstack 8\n",
                      "\tsysreq.c 0\n\tstack 18\n\tsysreq.c 1\n\tstack 8\n\tsysreq.c 0\n\tstack 10\n"));
  // Each native call is 4 cells, sysreq.c and stack with an operand each. The stack is released by
  // one cell more than the arguments: 2 arguments give 3 cells, printed as c (12) or 18 (24).
  EXPECT_EQ(code_idx, 12 * CELLSIZE);
  EXPECT_EQ(ntv_funcid, 2);

  // while an unused function is skipped no id is taken
  symbol c = makesym("c", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  c.usage = USE_NATIVE;
  // In this status the call must leave both the counter and c.addr alone, or the numbering would
  // have gaps.
  sc_status = 3;
  ffcall(&c, nullptr, 0);
  EXPECT_EQ(ntv_funcid, 2);
  EXPECT_EQ(c.addr, 0);
  // Back in the writing pass, the same unmarked symbol takes the next number, 2.
  sc_status = 2;
  ffcall(&c, nullptr, 0);
  EXPECT_EQ(c.addr, 2);
}

TEST_F(Emit, CallCommentsInAssemblerOutput) {
  sc_asmfile = 1;
  symbol f = makesym("f", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  symbol n = makesym("print", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  n.usage = USE_NATIVE;
  ffcall(&f, nullptr, 0);  // a plain name needs no comment
  ffcall(&f, "a", 0);      // a label does
  // A native is called by number, so its name can appear only in the comment.
  ffcall(&n, nullptr, 1);
  EXPECT_EQ(text(), w("\tcall f\n\tcall l.a\t; f\n\tsysreq.c 0\t; print\n\tstack 8\n",
                      "\tcall f\n\tcall l.a\t; f\n\tsysreq.c 0\t; print\n\tstack 10\n"));
}

TEST_F(Emit, StaticFunctionsAreCalledByTheirEntryLabel) {
  // Two static functions of one name are told apart by a label each; the
  // label is taken once per pass and other functions keep their names.
  symbol a = makesym("helper", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  symbol b = makesym("helper", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  symbol g = makesym("global", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  a.fileno = 1;
  b.fileno = 2;
  // -1 means no label has been taken. The zero left by makesym would read as label 0.
  a.calllabel = b.calllabel = g.calllabel = -1;
  // The labels start from the shared counter: a takes 3, b takes 4, and the second call of a finds
  // 3 again.
  sc_labnum = 3;
  ffcall(&a, nullptr, 0);
  ffcall(&b, nullptr, 0);
  ffcall(&a, nullptr, 0);
  ffcall(&g, nullptr, 0);
  EXPECT_EQ(text(), "\tcall l.3\n\tcall l.4\n\tcall l.3\n\tcall global\n");
  EXPECT_EQ(funclabel(&b), 4);
  EXPECT_EQ(funclabel(&g), -1);
  // Two labels were taken in all, so the calls of funclabel above did not advance the counter.
  EXPECT_EQ(sc_labnum, 5);
  EXPECT_EQ(code_idx, 8 * CELLSIZE);
}

TEST_F(Emit, ListingDirectivesOnlyInTheFirstPass) {
  sc_listing = 1;
  setfiledirect("a.vsk");
  setlinedirect(12);
  EXPECT_EQ(text(), "");
  // The listing switch alone isn't enough; the same two calls write only once the status is 1.
  sc_status = 1;
  setfiledirect("a.vsk");
  setlinedirect(12);
  EXPECT_EQ(text(), "#file a.vsk\n#line 12\n");
}

TEST_F(Emit, LeaderWithoutStateFunctions) {
  symbol root = makesym("", 0, 0, 0);
  symbol f = makesym("main", KIND_FUNCTION, SCOPE_GLOBAL, 0);
  f.usage = USE_READ | USE_DEFINED;
  // root is an empty head; writeleader walks the functions that hang from its next pointer.
  root.next = &f;
  writeleader(&root);
  EXPECT_EQ(text(), "\nCODE\t; 0\n;program exit point\n\thalt 0\n");
  // Without state functions the leader is just the halt, 2 cells, with no wrong-state exit and no
  // data.
  EXPECT_EQ(code_idx, 2 * CELLSIZE);
}

TEST_F(Emit, TrailerFillsToTheAlignment) {
  // Code and data are both padded to 16 bytes. From one cell of each, a 32-bit build adds 3 nops
  // and 3 zero cells (4 + 12), a 64-bit build one of each (8 + 8). The stack size is rounded down,
  // 0x1007 to 0x1000.
  sc_dataalign = 16;
  sc_stksize = 0x1007;
  code_idx = CELLSIZE;
  glb_declared = 1;
  // Marks the code segment as current, so the nops follow without a new CODE header.
  curseg = 1;
  writetrailer();
  EXPECT_EQ(text(), w("\tnop\n\tnop\n\tnop\n\nDATA\t; 1\ndump 0 0 0 \nSTKSIZE 1000\n",
                      "\tnop\n\nDATA\t; 1\ndump 0 \nSTKSIZE 1000\n"));
  EXPECT_EQ(code_idx, 16);
  EXPECT_EQ(glb_declared * CELLSIZE, 16);
}

TEST_F(Emit, TrailerOfAlignedProgram) {
  // With no code or data there is nothing to pad, and the stack size 4096 is already a multiple of
  // the alignment.
  writetrailer();
  EXPECT_EQ(text(), "\nSTKSIZE 1000\n");
}

// The state tables of a program, built through the state interface and
// released again.
class Leader : public Emit {
protected:
  void SetUp() override {
    Emit::SetUp();
    // These tables are global and may hold entries from an earlier test, so they are emptied
    // before automaton 0 is added, the anonymous one with the empty name that the leader prints.
    delete_consttable(&sc_automaton_tab);
    delete_consttable(&sc_state_tab);
    state_deletetable();
    append_constval(&sc_automaton_tab, "", 0, 0);
    // warnnum isn't reset, so tests compare it with this starting value.
    warnbefore = warnnum;
  }
  void TearDown() override {
    for (symbol *s : funcs) {
      // Frees the entries first, then the head of the list, then the symbol, which holds the only
      // pointer to that head.
      delete_consttable(s->statelist);
      delete s->statelist;
      delete s;
    }
    funcs.clear();
    delete_consttable(&sc_automaton_tab);
    delete_consttable(&sc_state_tab);
    state_deletetable();
    Emit::TearDown();
  }
  // A list id for the given states of one automaton.
  int list(std::vector<int> ids, int fsa) {
    return state_addlist(ids.data(), (int)ids.size(), fsa);
  }
  // A used state function with implementations for the given list ids.
  symbol *func(const char *name, std::vector<int> listids) {
    // 0x99 is a marker address: if it is still there after writeleader, no selector was made for
    // the function.
    symbol *s = new symbol(makesym(name, KIND_FUNCTION, SCOPE_GLOBAL, 0x99));
    s->usage = USE_READ | USE_DEFINED;
    // The list starts with a blank head, so implementations begin at statelist->next. A list id of
    // -1 stands for the fallback.
    s->statelist = new constvalue();
    for (int id : listids)
      append_constval(s->statelist, "", 0, id);
    funcs.push_back(s);
    root.next = nullptr;
    // Rebuilds the chain from the back, putting each symbol in front, so the functions end up in
    // the order they were created.
    for (auto it = funcs.rbegin(); it != funcs.rend(); ++it) {
      (*it)->next = root.next;
      root.next = *it;
    }
    return s;
  }
  symbol root = makesym("", 0, 0, 0);
  std::vector<symbol *> funcs;
  int warnbefore = 0;
};

TEST_F(Leader, SelectorForTwoStatesWithoutFallback) {
  int idle = (int)state_add("idle", 0)->value;
  int busy = (int)state_add("busy", 0)->value;
  symbol *f = func("f", {list({idle}, 0), list({busy}, 0)});
  writeleader(&root);
  // Label 0 is the wrong-state exit, 1 and 2 are the implementations and 3 is the case table. The
  // first record, "case 2 0", gives the number of cases and the default label; the rest map a
  // state to a label.
  EXPECT_EQ(text(), w("\nCODE\t; 0\n;program exit point\n\thalt 0\n"
                      "\n;exit point for functions called from the wrong state\n"
                      "l.0\t\t; 8\n\thalt d\n"
                      "\nDATA\t; 0\ndump 0\t; automaton (anonymous)\n"
                      "\nCODE\t; 10\n"
                      "\tload.pri 0\t; f\n\tswitch 3\nl.3\t\t; 20\n"
                      "\tcasetbl\n\tcase 2 0\n\tcase 1 1\n\tcase 2 2\n\n",
                      "\nCODE\t; 0\n;program exit point\n\thalt 0\n"
                      "\n;exit point for functions called from the wrong state\n"
                      "l.0\t\t; 10\n\thalt d\n"
                      "\nDATA\t; 0\ndump 0\t; automaton (anonymous)\n"
                      "\nCODE\t; 20\n"
                      "\tload.pri 0\t; f\n\tswitch 3\nl.3\t\t; 40\n"
                      "\tcasetbl\n\tcase 2 0\n\tcase 1 1\n\tcase 2 2\n\n"));
  // The address becomes that of the selector, which follows two halts of 2 cells each.
  EXPECT_EQ(f->addr, 4 * CELLSIZE);
  EXPECT_STREQ(f->statelist->next->name, "1");
  EXPECT_STREQ(f->statelist->next->next->name, "2");
  // Two halts make 4 cells, load and switch 4, and the table 7: one for casetbl and two for each
  // of three records.
  EXPECT_EQ(code_idx, 15 * CELLSIZE);
  EXPECT_EQ(glb_declared, 1);
  EXPECT_EQ(warnnum, warnbefore);
}

TEST_F(Leader, FallbackBecomesTheDefault) {
  int idle = (int)state_add("idle", 0)->value;
  state_add("busy", 0);
  func("f", {list({idle}, 0), -1});
  writeleader(&root);
  std::string t = text();
  // One case, with label 2 as the default: the fallback's own label replaces the wrong-state exit,
  // and only idle (1) is listed.
  EXPECT_NE(t.find("\tcasetbl\n\tcase 1 2\n\tcase 1 1\n\n"), std::string::npos) << t;
  EXPECT_EQ(warnnum, warnbefore); // busy is left to the fallback
}

TEST_F(Leader, OnlyFallbackGetsNoStub) {
  state_add("idle", 0);
  symbol *g = func("g", {-1});
  // A second function that does need a selector shows that g is left out individually.
  symbol *f = func("f", {list({1}, 0)});
  writeleader(&root);
  EXPECT_STREQ(g->statelist->next->name, "0");
  EXPECT_EQ(g->addr, 0x99);
  EXPECT_NE(f->addr, 0x99);
  EXPECT_EQ(text().find("; g\n"), std::string::npos);
}

TEST_F(Leader, EntryGetsLabelsButNoStub) {
  state_add("idle", 0);
  // Apart from its name, this function is set up like f in the previous test, so the name alone
  // suppresses the selector.
  symbol *e = func("entry", {list({1}, 0)});
  writeleader(&root);
  EXPECT_STREQ(e->statelist->next->name, "1");
  EXPECT_EQ(e->addr, 0x99);
  EXPECT_EQ(text().find("switch"), std::string::npos);
}

TEST_F(Leader, TwoAutomataAndUncoveredStates) {
  constvalue *fsa = automaton_add("fsm");
  int fsaid = fsa->index;
  int a = (int)state_add("a", fsaid)->value;
  state_add("b", fsaid);
  func("f", {list({a}, fsaid)});
  writeleader(&root);
  std::string t = text();
  EXPECT_NE(t.find("dump 0\t; automaton (anonymous)\ndump 0\t; automaton fsm\n"),
            std::string::npos) << t;
  // Each automaton keeps its current state in one data cell. The anonymous one has offset 0, so
  // fsm follows at 4 or 8, the address that the selector loads.
  EXPECT_EQ(fsa->value, CELLSIZE); // second state cell
  EXPECT_NE(t.find(w("\tload.pri 4\t; f\n", "\tload.pri 8\t; f\n")), std::string::npos) << t;
  // the empty-named state and b have no implementation and no fallback
  EXPECT_EQ(warnnum, warnbefore + 2);
}

// ---- whole compilations with assembler output ----

namespace {

// Compiles `source` with "-a -d0" and returns the assembler text (empty when
// the compilation failed).
std::string compile_asm(const char *source, int *result = nullptr) {
  // An array rather than a string literal, because mkdtemp writes the final name into it.
  char dir[] = "/tmp/vesk-codegen-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return "";
  std::string src = std::string(dir) + "/prog.vsk";
  std::string out = std::string(dir) + "/prog";
  FILE *f = fopen(src.c_str(), "w");
  if (f == nullptr)
    return "";
  fputs(source, f);
  fclose(f);
  // Kept in a variable because argv points into its text during the compilation.
  std::string oopt = "-o" + out;
  const char *argv[] = {"vesktest", "-a", "-d0", oopt.c_str(), src.c_str(), nullptr};
  // The count of 5 leaves out the closing null pointer.
  int rc = vc_compile(5, (char **)argv);
  if (result != nullptr)
    *result = rc;
  std::string text;
  std::string asmname = out + ".asm";
  if (FILE *a = fopen(asmname.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, a)) > 0)
      text.append(buf, n);
    fclose(a);
  }
  // The files go first, since rmdir removes only an empty directory.
  remove(asmname.c_str());
  remove(src.c_str());
  rmdir(dir);
  return text;
}

} // namespace

TEST(CodegenProgram, SmallestProgram) {
  int rc = -1;
  std::string t = compile_asm("main() {}\n", &rc);
  EXPECT_EQ(rc, 0);
  // The body is empty, so zero.pri and retn are the implied return of 0. With -d0 no break
  // instructions appear.
  EXPECT_EQ(t, "\nCODE\t; 0\n;program exit point\n\thalt 0\n"
               "\tproc\t; main\n\tzero.pri\n\tretn\n\n"
               "\nSTKSIZE 1000\n");
}

TEST(CodegenProgram, LeaderOfStateFunctions) {
  int rc = -1;
  std::string t = compile_asm("f() <idle> {}\nf() <busy> {}\nmain() { f(); }\n", &rc);
  EXPECT_EQ(rc, 0);
  const char *leader = CELLSIZE == 4
      ? "\nCODE\t; 0\n;program exit point\n\thalt 0\n"
        "\n;exit point for functions called from the wrong state\n"
        "l.0\t\t; 8\n\thalt d\n"
        "\nDATA\t; 0\ndump 0\t; automaton (anonymous)\n"
        "\nCODE\t; 10\n"
        "\tload.pri 0\t; f\n\tswitch 3\nl.3\t\t; 20\n"
        "\tcasetbl\n\tcase 2 0\n\tcase 1 1\n\tcase 2 2\n\n"
      : "\nCODE\t; 0\n;program exit point\n\thalt 0\n"
        "\n;exit point for functions called from the wrong state\n"
        "l.0\t\t; 10\n\thalt d\n"
        "\nDATA\t; 0\ndump 0\t; automaton (anonymous)\n"
        "\nCODE\t; 20\n"
        "\tload.pri 0\t; f\n\tswitch 3\nl.3\t\t; 40\n"
        "\tcasetbl\n\tcase 2 0\n\tcase 1 1\n\tcase 2 2\n\n";
  // Compares just the start of the output; what follows the leader is searched for single pieces.
  EXPECT_EQ(t.substr(0, strlen(leader)), leader);
  // the selector is what main calls, the implementations sit at labels 1, 2
  EXPECT_NE(t.find("\tcall f\n"), std::string::npos) << t;
  EXPECT_NE(t.find("l.1"), std::string::npos) << t;
  EXPECT_NE(t.find("l.2"), std::string::npos) << t;
}

TEST(CodegenProgram, TwoCompilationsInARowStartClean) {
  std::string first = compile_asm("main() {}\n");
  // Fills the state, automaton and label tables in between; its output doesn't matter, just that
  // nothing of it reaches the next compilation.
  compile_asm("f() <a> {}\nmain() { f(); }\n");
  EXPECT_EQ(compile_asm("main() {}\n"), first);
}
