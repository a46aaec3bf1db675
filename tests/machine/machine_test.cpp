// Interpreter tests over hand-built object images, each run in both cell
// sizes: instruction semantics, calls, natives, run-time errors, the loader's
// checks on damaged files, compact encoding and containers.
#include "ixo.h"

#include "image_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

namespace {

// Runs each test once with 32-bit and once with 64-bit cells. A test writes its program into b,
// load() turns it into bytes, passes them through the real loader and binds a machine, and run()
// calls a label in it. What the standard natives print is gathered in out, and registers and
// memory are read from m afterwards. Tests that need their own native table, a damaged file or a
// load that fails do these steps by hand. Labels are resolved by the builder, so code can be
// called without being listed as public.
template <typename C> class MachineTest : public ::testing::Test {
protected:
  static constexpr int CS = (int)sizeof(C);
  ProgramBuilder b{CS};
  // Declared before m, which is built from it, and so destroyed after it.
  ixo::Image image;
  std::unique_ptr<ixo::Machine<C>> m;
  std::string out; // what the natives printed

  // Builds, loads and binds the program; fails the test on a load error.
  void load(ixo::Options opt = {}) {
    std::vector<uint8_t> bytes = b.build();
    std::string err;
    // The assertions leave load() and not the test that called it. The loader's own message is
    // shown when the bytes are refused.
    ASSERT_TRUE(ixo::load_object(bytes.data(), bytes.size(), image, err)) << err;
    ixo::NativeTable natives;
    ixo::add_standard_natives(natives);
    // Replaces the machine of an earlier load(), so a test that loops over programs starts each
    // one with fresh memory and registers. The text in out is kept.
    m = std::make_unique<ixo::Machine<C>>(image, natives, opt);
    ASSERT_TRUE(m->ok()) << m->error();
    m->set_output([this](std::string_view t) { out += t; });
  }
  // Takes the address from the builder, so b must still hold the program that was loaded; an
  // unknown label throws.
  ixo::RunResult run(const std::string &label, const std::vector<int64_t> &args = {}) {
    return m->call(b.address_of(label), args);
  }
};

using CellTypes = ::testing::Types<int32_t, int64_t>;
TYPED_TEST_SUITE(MachineTest, CellTypes);

// One register-to-register instruction: PRI and ALT before and after, per
// cell size.
struct AluCase {
  const char *what;
  int opcode;
  // Empty for an instruction of a single cell. An operand of 0 is a different thing and does get
  // written.
  std::optional<int64_t> operand;
  int64_t pri, alt;
  // Results are kept apart by cell size, because wrapping, shift counts and unsigned values depend
  // on the width.
  int64_t pri32, alt32, pri64, alt64;
};

// Held in 64 bits, so that -M32, 2147483648, can be written as the result for the wider cell.
const int64_t M32 = INT32_MIN;
const AluCase alu_cases[] = {
    {"add", OPC_ADD, {}, 2, 3, 5, 3, 5, 3},
    {"add wraps", OPC_ADD, {}, 0x7FFFFFFF, 1, M32, 1, 0x80000000LL, 1},
    {"sub", OPC_SUB, {}, 2, 3, -1, 3, -1, 3},
    {"sub.alt", OPC_SUB_ALT, {}, 2, 3, 1, 3, 1, 3},
    {"smul", OPC_SMUL, {}, -3, 4, -12, 4, -12, 4},
    {"sdiv floors", OPC_SDIV, {}, -7, 2, -4, 1, -4, 1},
    {"sdiv negative divisor", OPC_SDIV, {}, 7, -2, -4, -1, -4, -1},
    {"sdiv both negative", OPC_SDIV, {}, -7, -2, 3, -1, 3, -1},
    {"sdiv exact", OPC_SDIV, {}, 8, -2, -4, 0, -4, 0},
    {"sdiv.alt", OPC_SDIV_ALT, {}, 2, -7, -4, 1, -4, 1},
    {"sdiv most negative by -1", OPC_SDIV, {}, M32, -1, M32, 0, -M32, 0},
    {"udiv", OPC_UDIV, {}, -1, 2, 0x7FFFFFFF, 1, INT64_MAX, 1},
    {"udiv.alt", OPC_UDIV_ALT, {}, 3, 10, 3, 1, 3, 1},
    {"shl count masked", OPC_SHL, {}, 1, 33, 2, 33, 1LL << 33, 33},
    {"shr logical", OPC_SHR, {}, -1, 28, 15, 28, 0xFFFFFFFFFLL, 28},
    {"sshr arithmetic", OPC_SSHR, {}, -16, 2, -4, 2, -4, 2},
    {"shl.c.pri", OPC_SHL_C_PRI, 4, 1, 0, 16, 0, 16, 0},
    {"shr.c.alt", OPC_SHR_C_ALT, 1, 0, -2, 0, 0x7FFFFFFF, 0, INT64_MAX},
    {"less is unsigned", OPC_LESS, {}, -1, 1, 0, 1, 0, 1},
    {"sless is signed", OPC_SLESS, {}, -1, 1, 1, 1, 1, 1},
    {"geq", OPC_GEQ, {}, -1, 1, 1, 1, 1, 1},
    {"sgeq", OPC_SGEQ, {}, -1, 1, 0, 1, 0, 1},
    {"sleq equal", OPC_SLEQ, {}, 5, 5, 1, 5, 1, 5},
    {"sgrtr", OPC_SGRTR, {}, 6, 5, 1, 5, 1, 5},
    {"eq", OPC_EQ, {}, 4, 4, 1, 4, 1, 4},
    {"neq", OPC_NEQ, {}, 4, 4, 0, 4, 0, 4},
    {"not of 0", OPC_NOT, {}, 0, 9, 1, 9, 1, 9},
    {"not of 5", OPC_NOT, {}, 5, 9, 0, 9, 0, 9},
    {"neg", OPC_NEG, {}, 5, 0, -5, 0, -5, 0},
    {"invert", OPC_INVERT, {}, 0, 0, -1, 0, -1, 0},
    {"and or xor", OPC_XOR, {}, 0xF0, 0xFF, 0x0F, 0xFF, 0x0F, 0xFF},
    {"sign.pri negative", OPC_SIGN_PRI, {}, 0x180, 0, -128, 0, -128, 0},
    {"sign.alt positive", OPC_SIGN_ALT, {}, 0, 0x17F, 0, 127, 0, 127},
    {"add.c", OPC_ADD_C, -10, 3, 0, -7, 0, -7, 0},
    {"smul.c", OPC_SMUL_C, 3, -5, 0, -15, 0, -15, 0},
    {"eq.c.pri", OPC_EQ_C_PRI, 7, 7, 0, 1, 0, 1, 0},
    {"eq.c.alt", OPC_EQ_C_ALT, 7, 0, 7, 1, 7, 1, 7},
    {"xchg", OPC_XCHG, {}, 1, 2, 2, 1, 2, 1},
    {"move.alt", OPC_MOVE_ALT, {}, 1, 2, 1, 1, 1, 1},
    {"dec.alt", OPC_DEC_ALT, {}, 1, 0, 1, -1, 1, -1},
    {"align.pri of a byte", OPC_ALIGN_PRI, 1, 0, 0, 3, 0, 7, 0},
    {"align.pri of a cell of 4", OPC_ALIGN_PRI, 4, 1, 0, 1, 0, 5, 0},
};

TYPED_TEST(MachineTest, RegisterInstructions) {
  for (const AluCase &c : alu_cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty builder; otherwise the code of the earlier cases would stay
    // in front and "f" would move on.
    this->b = ProgramBuilder(this->CS);
    // The first HALT takes two cells, so f starts at 2 * CS. Both registers are set by the program
    // itself, right before the instruction under test.
    this->b.op(OPC_HALT, 0).mark("f").op(OPC_CONST_PRI, c.pri).op(OPC_CONST_ALT, c.alt);
    if (c.operand)
      this->b.op(c.opcode, *c.operand);
    else
      this->b.op(c.opcode);
    this->b.op(OPC_HALT, 0);
    this->load();
    ixo::RunResult r = this->run("f");
    ASSERT_TRUE(r.normal()) << r.describe();
    auto regs = this->m->registers();
    // The cast sign-extends a 32-bit register, so -4 compares equal to the -4 in the table.
    EXPECT_EQ((int64_t)regs.pri, this->CS == 4 ? c.pri32 : c.pri64);
    EXPECT_EQ((int64_t)regs.alt, this->CS == 4 ? c.alt32 : c.alt64);
  }
}

// f(a, b) = a * 10 + b, called from the host: proc, frame arguments, retn.
TYPED_TEST(MachineTest, HostCallPassesArgumentsAndRestoresTheStack) {
  const int CS = this->CS;
  // In the callee's frame the first argument is at 3 * CS and the second at 4 * CS. g pushes 2
  // before 4, so that 4 becomes the first argument, and then the size of the arguments in bytes,
  // which the call relies on.
  this->b.op(OPC_HALT, 0)
      .mark("f")
      .op(OPC_PROC)
      .op(OPC_LOAD_S_PRI, 3 * CS)
      .op(OPC_SMUL_C, 10)
      .op(OPC_LOAD_S_ALT, 4 * CS)
      .op(OPC_ADD)
      .op(OPC_RETN)
      // g() = f(4, 2) + 1 through call and the caller-pushed argument count
      .mark("g")
      .op(OPC_PROC)
      .op(OPC_PUSH_C, 2)
      .op(OPC_PUSH_C, 4)
      .op(OPC_PUSH_C, 2 * CS)
      .op(OPC_CALL, "f")
      .op(OPC_ADD_C, 1)
      .op(OPC_RETN);
  this->b.publics = {{"f", "f"}, {"g", "g"}};
  this->load();
  ixo::RunResult r = this->m->call_public("f", {7, 3});
  ASSERT_TRUE(r.normal()) << r.describe();
  // 7 * 10 + 3. The call through g gives 4 * 10 + 2, and 1 is added after the return.
  EXPECT_EQ(r.value, 73);
  // The stack is empty again when its pointer is back at the top of memory. A wrong argument count
  // in a call or a return would show up here.
  EXPECT_EQ((uint64_t)this->m->registers().stk, this->m->memory_size());
  r = this->m->call_public("g");
  ASSERT_TRUE(r.normal()) << r.describe();
  EXPECT_EQ(r.value, 43);
  EXPECT_EQ((uint64_t)this->m->registers().stk, this->m->memory_size());
  // An unknown public name and a program without a main label both give NotFound as a result, with
  // no exception to catch.
  EXPECT_EQ(this->m->call_public("nope").status, ixo::Status::NotFound);
  EXPECT_EQ(this->m->run_main().status, ixo::Status::NotFound);
}

// Globals, indexing, references, byte access and the block instructions.
TYPED_TEST(MachineTest, MemoryInstructions) {
  const int CS = this->CS;
  int64_t arr = this->b.dump({10, 20, 30, 40});
  // The cell holds an address, not a value; LREF and SREF go through it to reach arr[2].
  int64_t ref = this->b.dump({arr + 2 * CS}); // a reference to arr[2]
  int64_t dst = this->b.dump({0, 0, 0, 0});
  // The labels run in this order on the same memory and build on each other. sref stores 99 in
  // arr[2], movs copies the block to dst, fill puts 7 in the first two cells of dst, and strb then
  // changes one byte of dst[0]. Moving an entry changes what the later ones find.
  this->b.op(OPC_HALT, 0)
      .mark("lidx").op(OPC_CONST_ALT, arr).op(OPC_CONST_PRI, 3).op(OPC_LIDX).op(OPC_HALT, 0)
      .mark("lref").op(OPC_LREF_PRI, ref).op(OPC_HALT, 0)
      .mark("sref").op(OPC_CONST_PRI, 99).op(OPC_SREF_PRI, ref).op(OPC_LOAD_PRI, arr + 2 * CS)
      .op(OPC_HALT, 0)
      .mark("movs").op(OPC_CONST_PRI, arr).op(OPC_CONST_ALT, dst).op(OPC_MOVS, 4 * CS)
      .op(OPC_CONST_PRI, arr).op(OPC_CMPS, 4 * CS).op(OPC_HALT, 0)
      .mark("fill").op(OPC_CONST_ALT, dst).op(OPC_CONST_PRI, 7).op(OPC_FILL, 2 * CS)
      .op(OPC_CONST_ALT, dst).op(OPC_CONST_PRI, 1).op(OPC_LIDX).op(OPC_HALT, 0)
      // byte 1 of arr[0] (value 10: its second-lowest byte) is 0; byte 0 is 10
      .mark("lodb").op(OPC_CONST_PRI, arr).op(OPC_LODB_I, 1).op(OPC_HALT, 0)
      .mark("strb").op(OPC_CONST_ALT, dst).op(OPC_CONST_PRI, 0x1234).op(OPC_STRB_I, 1)
      .op(OPC_LOAD_PRI, dst).op(OPC_HALT, 0)
      .mark("inc").op(OPC_INC, arr).op(OPC_INC, arr).op(OPC_DEC, arr + CS).op(OPC_LOAD_PRI, arr)
      .op(OPC_LOAD_ALT, arr + CS).op(OPC_HALT, 0);
  this->load();
  // movs ends with a compare of the two blocks, and 0 means that they are equal. inc raises arr[0]
  // from 10 to 12.
  struct {
    const char *label;
    int64_t pri;
  } cases[] = {{"lidx", 40}, {"lref", 30}, {"sref", 99}, {"movs", 0},
               {"fill", 7},  {"lodb", 10}, {"strb", 0x34}, {"inc", 12}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.label);
    ixo::RunResult r = this->run(c.label);
    ASSERT_TRUE(r.normal()) << r.describe();
    EXPECT_EQ(r.value, c.pri);
  }
  // Left by the last case: arr[1] was 20 and was lowered once.
  EXPECT_EQ((int64_t)this->m->registers().alt, 19);
  // strb replaced only the low byte of the 7 that fill left
  int64_t v;
  ASSERT_TRUE(this->m->read_cell(dst, v));
  EXPECT_EQ(v, 0x34);
}

TYPED_TEST(MachineTest, SwitchPicksCaseOrDefault) {
  // The table holds the number of cases, the default address and then pairs of value and address.
  // Here 1 goes to "one", -5 to "two", and 3 has no entry and goes to "other". The table stands
  // after the code that uses it, which works because labels are resolved in build().
  this->b.op(OPC_HALT, 0)
      .mark("f").op(OPC_PROC).op(OPC_LOAD_S_PRI, 3 * this->CS).op(OPC_SWITCH, "tbl")
      .mark("one").op(OPC_CONST_PRI, 100).op(OPC_RETN)
      .mark("two").op(OPC_CONST_PRI, 200).op(OPC_RETN)
      .mark("other").op(OPC_CONST_PRI, -1).op(OPC_RETN)
      .mark("tbl").op(OPC_CASETBL).cell(2).cell("other").cell(1).cell("one").cell(-5).cell("two");
  this->load();
  for (auto [arg, want] : std::vector<std::pair<int64_t, int64_t>>{{1, 100}, {-5, 200}, {3, -1}}) {
    ixo::RunResult r = this->run("f", {arg});
    ASSERT_TRUE(r.normal()) << r.describe();
    EXPECT_EQ(r.value, want) << "case " << arg;
  }
}

// Every run-time check stops the run with its own status at the faulting
// instruction's address.
TYPED_TEST(MachineTest, RunTimeErrors) {
  const int CS = this->CS;
  struct Case {
    const char *what;
    // Instructions as opcode and optional operand. An empty list stands for the recursive program,
    // which needs a label as its operand.
    std::vector<std::pair<int, std::optional<int64_t>>> code;
    ixo::Status status;
  };
  // Lies far beyond the memory of these small programs, with either cell size.
  const int64_t huge = 1 << 20;
  // The last instruction of each list has to be the one that fails. With three pops the first two
  // therefore succeed and the third finds nothing left. Even the lists with invalid opcodes must
  // pass the loader, as load() asserts, so these errors are found at run time.
  std::vector<Case> cases = {
      {"divide by zero", {{OPC_CONST_PRI, 1}, {OPC_ZERO_ALT, {}}, {OPC_SDIV, {}}}, ixo::Status::Divide},
      {"udiv by zero", {{OPC_ZERO_ALT, {}}, {OPC_UDIV, {}}}, ixo::Status::Divide},
      {"bounds", {{OPC_CONST_PRI, 4}, {OPC_BOUNDS, 3}}, ixo::Status::Bounds},
      {"negative index", {{OPC_CONST_PRI, -1}, {OPC_BOUNDS, 3}}, ixo::Status::Bounds},
      {"load outside memory", {{OPC_LOAD_PRI, huge}}, ixo::Status::MemoryAccess},
      {"negative address", {{OPC_CONST_PRI, -CS}, {OPC_LOAD_I, {}}}, ixo::Status::MemoryAccess},
      {"store at the very end", {{OPC_LCTRL, 3}, {OPC_MOVE_ALT, {}}, {OPC_STOR_I, {}}},
       ixo::Status::MemoryAccess},
      {"frame offset outside", {{OPC_STOR_S_PRI, huge}}, ixo::Status::MemoryAccess},
      {"movs outside", {{OPC_ZERO_PRI, {}}, {OPC_CONST_ALT, huge}, {OPC_MOVS, CS}},
       ixo::Status::MemoryAccess},
      {"jump outside code", {{OPC_CONST_PRI, huge}, {OPC_JUMP_PRI, {}}}, ixo::Status::MemoryAccess},
      {"misaligned jump", {{OPC_CONST_PRI, 1}, {OPC_JUMP_PRI, {}}}, ixo::Status::MemoryAccess},
      {"opcode 0", {{0, {}}}, ixo::Status::InvalidInstruction},
      {"opcode 136", {{136, {}}}, ixo::Status::InvalidInstruction},
      {"opcode 200", {{200, {}}}, ixo::Status::InvalidInstruction},
      {"casetbl", {{OPC_CASETBL, {}}}, ixo::Status::InvalidInstruction},
      {"sysreq.d", {{OPC_SYSREQ_D, 0}}, ixo::Status::InvalidInstruction},
      {"lctrl 7", {{OPC_LCTRL, 7}}, ixo::Status::InvalidInstruction},
      {"fill of part of a cell", {{OPC_ZERO_ALT, {}}, {OPC_FILL, 1}}, ixo::Status::InvalidInstruction},
      {"unknown native", {{OPC_PUSH_C, 0}, {OPC_SYSREQ_C, 5}}, ixo::Status::InvalidInstruction},
      {"stack underflow", {{OPC_POP_PRI, {}}, {OPC_POP_PRI, {}}, {OPC_POP_PRI, {}}},
       ixo::Status::StackUnderflow},
      {"stack above its top", {{OPC_STACK, 8 * CS}}, ixo::Status::StackUnderflow},
      {"heap underflow", {{OPC_HEAP, -CS}}, ixo::Status::HeapUnderflow},
      {"heap into stack", {{OPC_HEAP, huge}}, ixo::Status::StackHeapCollision},
      {"stack into heap", {{OPC_STACK, -huge}}, ixo::Status::StackHeapCollision},
      {"push.r into heap", {{OPC_CONST_PRI, 1}, {OPC_PUSH_R, 100000}}, ixo::Status::StackHeapCollision},
      {"deep recursion", {}, ixo::Status::StackHeapCollision},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    this->b = ProgramBuilder(CS);
    // A small stack lets the recursion run into the heap after a few calls.
    this->b.stack_cells = 64;
    this->b.op(OPC_HALT, 0).mark("f");
    if (c.code.empty())
      this->b.op(OPC_PROC).op(OPC_CALL, "f"); // calls itself forever
    // Ends up as the address of the last instruction in the list, since it is taken before each
    // one is added.
    int64_t last = 0;
    for (auto &[opc, operand] : c.code) {
      last = this->b.here();
      if (operand)
        this->b.op(opc, *operand);
      else
        this->b.op(opc);
    }
    // Reached when a check lets its instruction through; the run then ends normally and the status
    // comparison fails.
    this->b.op(OPC_HALT, 0);
    this->load();
    ixo::RunResult r = this->run("f");
    EXPECT_EQ(r.status, c.status) << r.describe();
    // The recursive program is left out, since the place where its stack meets the heap is not
    // fixed by the case.
    if (!c.code.empty())
      EXPECT_EQ(r.address, last) << r.describe();
    EXPECT_NE(r.describe().find(ixo::status_name(c.status)), std::string::npos) << r.describe();
  }
}

TYPED_TEST(MachineTest, StepLimitStopsAnEndlessLoop) {
  this->b.op(OPC_HALT, 0).mark("f").mark("loop").op(OPC_INC_PRI).op(OPC_JUMP, "loop");
  ixo::Options opt;
  // The loop has two instructions. After 1000 steps PRI has been raised 500 times, and step 1001
  // is one more increment, hence the odd limit and the value 501.
  opt.step_limit = 1001;
  this->load(opt);
  ixo::RunResult r = this->run("f");
  EXPECT_EQ(r.status, ixo::Status::StepLimit);
  EXPECT_EQ(r.steps, 1001u);
  EXPECT_EQ(r.value, 501);
}

// Every step limit stops the run after exactly that many instructions, at
// the last one that ran and with the registers it left, also right after a
// native call, a block move or a block compare.
TYPED_TEST(MachineTest, StepLimitReportsTheLastInstructionRun) {
  const int CS = this->CS;
  ProgramBuilder &b = this->b;
  b.natives = {"strlen"};
  // Placed in data before dst, so that the block move below has a source and a target of its own.
  const int64_t s = b.packed("abc");
  const int64_t dst = b.dump({0, 0});
  b.op(OPC_HALT, 0).mark("f");
  struct Step {
    int64_t address; // where the instruction is
    int64_t pri;     // PRI after it ran
  };
  std::vector<Step> steps;
  // Records the address and the expected PRI before adding the instruction. Code and expectations
  // thus grow together, and steps[i] describes instruction i.
  auto op = [&](int64_t pri, int opcode, std::optional<int64_t> operand = {}) {
    steps.push_back({b.here(), pri});
    if (operand)
      b.op(opcode, *operand);
    else
      b.op(opcode);
  };
  // strlen gives 3 for "abc" and runs twice on the same pushed arguments, which stay until
  // OPC_STACK drops them. The compare after the first move finds equal blocks and sets PRI to 0,
  // the second move leaves it alone, and the addition makes it 1.
  op(0, OPC_PUSH_C, s);
  op(0, OPC_PUSH_C, CS);
  op(3, OPC_SYSREQ_C, 0);
  op(3, OPC_SYSREQ_C, 0);
  op(3, OPC_STACK, 2 * CS);
  op(s, OPC_CONST_PRI, s);
  op(s, OPC_CONST_ALT, dst);
  op(s, OPC_MOVS, CS);
  op(0, OPC_CMPS, CS);
  op(0, OPC_MOVS, CS);
  op(1, OPC_ADD_C, 1);
  op(1, OPC_HALT, 0);
  // There are 12 instructions and the limits go from 1 to 13, so the run is cut at each place,
  // ends exactly at the limit once and ends below it once.
  for (size_t limit = 1; limit <= steps.size() + 1; ++limit) {
    SCOPED_TRACE("step limit " + std::to_string(limit));
    ixo::Options opt;
    opt.step_limit = limit;
    // Builds the program anew and makes a new machine, so no registers or stack are left from the
    // previous limit.
    this->load(opt);
    ixo::RunResult r = this->run("f");
    // With a limit of 12 the closing HALT is the last step allowed and still counts as a normal
    // end.
    if (limit >= steps.size()) {
      ASSERT_TRUE(r.normal()) << r.describe();
      EXPECT_EQ(r.steps, steps.size());
      EXPECT_EQ(r.value, 1);
      continue;
    }
    EXPECT_EQ(r.status, ixo::Status::StepLimit) << r.describe();
    EXPECT_EQ(r.steps, limit);
    // Steps are counted from 1 and the list from 0: a limit of 3 stops at steps[2], the first
    // native call, with PRI at 3.
    EXPECT_EQ(r.address, steps[limit - 1].address);
    EXPECT_EQ(r.value, steps[limit - 1].pri);
    EXPECT_EQ(this->m->registers().cip, steps[limit - 1].address);
  }
}

TYPED_TEST(MachineTest, SleepResumesAtTheNextInstruction) {
  // HALT with 12 pauses the run with PRI at 5. Resuming has to go on with the addition, which
  // gives 6; running the HALT again would pause once more.
  this->b.op(OPC_HALT, 0).mark("f").op(OPC_CONST_PRI, 5).op(OPC_HALT, 12).op(OPC_ADD_C, 1)
      .op(OPC_HALT, 0);
  this->load();
  ixo::RunResult r = this->run("f");
  EXPECT_EQ(r.status, ixo::Status::Halt);
  EXPECT_EQ(r.code, ixo::HALT_SLEEP);
  EXPECT_EQ(r.value, 5);
  r = this->m->resume();
  ASSERT_TRUE(r.normal()) << r.describe();
  EXPECT_EQ(r.value, 6);
  // The second run ended normally, so there is nothing left to resume.
  EXPECT_EQ(this->m->resume().status, ixo::Status::NotFound);
}

// Calls a native with n argument cells pushed, the way the compiler does:
// arguments last first, the byte count, sysreq.c, stack.
template <typename C>
void native_call(ProgramBuilder &b, int number, const std::vector<int64_t> &args) {
  const int CS = (int)sizeof(C);
  // Counts down by testing before the decrement, which suits an unsigned index: with no arguments
  // the body does not run.
  for (size_t i = args.size(); i-- > 0;)
    b.op(OPC_PUSH_C, args[i]);
  // The byte count covers the arguments alone, while OPC_STACK also drops the count cell: for two
  // arguments the cells are 2 and 3. PRI keeps the native's result.
  b.op(OPC_PUSH_C, (int64_t)args.size() * CS).op(OPC_SYSREQ_C, number)
      .op(OPC_STACK, (int64_t)(args.size() + 1) * CS);
}

TYPED_TEST(MachineTest, StandardNativesPrint) {
  ProgramBuilder &b = this->b;
  // The numbers 0 to 3 passed to native_call() below are positions in this list.
  b.natives = {"print", "printf", "printnum", "strlen"};
  int64_t hello = b.packed("Hello, packed\n"), uhello = b.unpacked("unpacked!\n");
  int64_t fmt = b.packed("[%d|%5d|%-4s|%x|%c|%u|%%|%03d|%b]\n");
  // Values for printf are put in data because it takes the addresses of its variable arguments.
  // printnum takes its value directly, as the call with -9 shows.
  int64_t n1 = b.dump({-42}), n2 = b.dump({7}), s = b.unpacked("ab"), x = b.dump({255}),
          ch = b.dump({'Z'}), u = b.dump({-1}), z = b.dump({5}), bits = b.dump({5});
  b.op(OPC_HALT, 0).mark("f");
  native_call<TypeParam>(b, 0, {hello});
  native_call<TypeParam>(b, 0, {uhello});
  // The arguments meet the format in order: -42 for %d, 7 for %5d and so on. %% uses up none, so z
  // belongs to %03d and bits to %b, where 5 prints as 101.
  native_call<TypeParam>(b, 1, {fmt, n1, n2, s, x, ch, u, z, bits});
  native_call<TypeParam>(b, 2, {-9});
  native_call<TypeParam>(b, 3, {hello});
  b.op(OPC_HALT, 0);
  this->load();
  ixo::RunResult r = this->run("f");
  ASSERT_TRUE(r.normal()) << r.describe();
  // Comes from strlen, the last native called: "Hello, packed" has 13 characters and the line end
  // makes 14.
  EXPECT_EQ(r.value, 14);
  // -1 printed as unsigned is the largest value of the cell, so the text depends on the cell size.
  std::string umax = this->CS == 4 ? "4294967295" : "18446744073709551615";
  EXPECT_EQ(this->out, "Hello, packed\nunpacked!\n[-42|    7|ab  |ff|Z|" + umax + "|%|005|101]\n-9\n");
}

TYPED_TEST(MachineTest, CheckNativeReportsTheLine) {
  ProgramBuilder &b = this->b;
  b.natives = {"check"};
  int64_t msg = b.packed("two is not three");
  b.op(OPC_HALT, 0).mark("f");
  b.mark("l10");
  // The condition 1 passes, so the run must go on to the second call, whose condition is 0.
  native_call<TypeParam>(b, 0, {1, msg});
  b.mark("l11");
  native_call<TypeParam>(b, 0, {0, msg});
  b.op(OPC_HALT, 0);
  // Setting these lists makes build() add the debug block, from which the place of the failure is
  // worked out.
  b.debug_files = {{"f", "t.vsk"}};
  b.debug_lines = {{"l10", 9}, {"l11", 10}}; // stored counted from 0
  this->load();
  ASSERT_TRUE(this->image.has_debug);
  ixo::RunResult r = this->run("f");
  EXPECT_EQ(r.status, ixo::Status::NativeFailed);
  EXPECT_EQ(r.where, "t.vsk line 11");
  EXPECT_NE(r.describe().find("check failed: two is not three) at code address"), std::string::npos)
      << r.describe();
  EXPECT_NE(r.describe().find("t.vsk line 11"), std::string::npos) << r.describe();
}

// numargs/getarg/setarg see the variable arguments of the calling function,
// which are addresses.
TYPED_TEST(MachineTest, ArgumentNatives) {
  const int CS = this->CS;
  ProgramBuilder &b = this->b;
  b.natives = {"numargs", "getarg", "setarg"};
  int64_t v1 = b.dump({11}), v2 = b.dump({22});
  b.op(OPC_HALT, 0)
      .mark("sum") // sum(...) = numargs() * 1000 + getarg(1); setarg(0, 0, 5)
      .op(OPC_PROC);
  native_call<TypeParam>(b, 0, {});
  // Each result is pushed before the next native runs, since that one overwrites PRI. The 2000
  // waits on the stack during getarg, and the sum during setarg.
  b.op(OPC_SMUL_C, 1000).op(OPC_PUSH_PRI);
  native_call<TypeParam>(b, 1, {1, 0});
  b.op(OPC_POP_ALT).op(OPC_ADD).op(OPC_PUSH_PRI);
  native_call<TypeParam>(b, 2, {0, 0, 5});
  b.op(OPC_POP_PRI).op(OPC_RETN);
  // Pushes v2 and then v1, so v1 is argument 0. Both are addresses, so setarg(0, 0, 5) changes the
  // cell v1 itself, and f loads it into ALT after the call to show this.
  b.mark("f")
      .op(OPC_PROC)
      .op(OPC_PUSH_C, v2)
      .op(OPC_PUSH_C, v1)
      .op(OPC_PUSH_C, 2 * CS)
      .op(OPC_CALL, "sum")
      .op(OPC_LOAD_ALT, v1)
      .op(OPC_RETN);
  this->load();
  ixo::RunResult r = this->run("f");
  ASSERT_TRUE(r.normal()) << r.describe();
  // Two arguments give 2 * 1000, and getarg(1) adds 22.
  EXPECT_EQ(r.value, 2022);
  EXPECT_EQ((int64_t)this->m->registers().alt, 5);
}

TYPED_TEST(MachineTest, HeapArrayArgument) {
  this->b.natives = {"print"};
  // f passes its own first argument on to print: OPC_PUSH_S pushes the cell at 3 * CS in the
  // frame, which holds the address of the array.
  this->b.op(OPC_HALT, 0).mark("f").op(OPC_PROC).op(OPC_PUSH_S, 3 * this->CS)
      .op(OPC_PUSH_C, this->CS).op(OPC_SYSREQ_C, 0).op(OPC_STACK, 2 * this->CS).op(OPC_RETN);
  this->load();
  // Puts an unpacked string on the heap and returns its address, which the program can use like
  // one in data. The closing 0 has to be given.
  int64_t a = this->m->heap_alloc({'h', 'i', 0});
  ASSERT_GE(a, 0);
  ixo::RunResult r = this->run("f", {a});
  ASSERT_TRUE(r.normal()) << r.describe();
  EXPECT_EQ(this->out, "hi");
}

// A run that stops with heap still taken does not shrink the heap for the
// next call; host allocations made before the call stay.
TYPED_TEST(MachineTest, HeapIsReleasedAfterAFailedRun) {
  // Takes 8 cells of heap and then fails the bounds check with 9 against 1, so the program gets no
  // chance to give them back.
  this->b.op(OPC_HALT, 0).mark("f").op(OPC_HEAP, 8 * this->CS).op(OPC_CONST_PRI, 9)
      .op(OPC_BOUNDS, 1);
  this->load();
  int64_t a = this->m->heap_alloc({5});
  // Read after the host's own allocation. The comparison below thus expects that block to stay and
  // just the program's 8 cells to be released.
  auto before = this->m->registers().hea;
  EXPECT_EQ(this->run("f").status, ixo::Status::Bounds);
  EXPECT_EQ(this->m->registers().hea, before);
  int64_t v;
  ASSERT_TRUE(this->m->read_cell(a, v));
  EXPECT_EQ(v, 5);
}

// A host native registered by name reads its arguments and writes a string
// into the plugin's array through the checked accessors; an address outside
// memory is refused, not written.
TYPED_TEST(MachineTest, HostNativeWritesIntoDataMemory) {
  const int CS = this->CS;
  ProgramBuilder &b = this->b;
  b.natives = {"greet", "print"};
  // Eight cells are needed for the first call; the later unpacked text uses the first three of
  // them.
  int64_t buf = b.dump(std::vector<int64_t>(8, 0));
  b.op(OPC_HALT, 0).mark("f");
  native_call<TypeParam>(b, 0, {buf, 8, 1});
  native_call<TypeParam>(b, 1, {buf});
  native_call<TypeParam>(b, 0, {buf, 3, 0});
  native_call<TypeParam>(b, 1, {buf});
  // The address lies beyond the program's memory. This call fails, so the run ends here and not at
  // the HALT.
  native_call<TypeParam>(b, 0, {1 << 20, 8, 0});
  b.op(OPC_HALT, 0);
  // Loaded by hand, because load() binds the standard natives alone and greet has to be in the
  // table before the machine is made.
  std::vector<uint8_t> bytes = b.build();
  std::string err;
  ASSERT_TRUE(ixo::load_object(bytes.data(), bytes.size(), this->image, err)) << err;
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  // greet(dest[], cells, packed): writes "greetings" truncated to fit
  natives.add("greet", [](ixo::Context &ctx, int64_t &r) {
    r = ctx.argc();
    if (!ctx.write_string(ctx.arg(0), "greetings", ctx.arg(1), ctx.arg(2) != 0))
      return ctx.fail("destination outside memory");
    return true;
  });
  ixo::Machine<TypeParam> m(this->image, natives);
  ASSERT_TRUE(m.ok()) << m.error();
  std::string out;
  m.set_output([&](std::string_view t) { out += t; });
  ixo::RunResult r = m.call(b.address_of("f"));
  EXPECT_EQ(r.status, ixo::Status::NativeFailed);
  EXPECT_NE(r.detail.find("destination outside memory"), std::string::npos) << r.detail;
  // packed in 8 cells holds all of it; unpacked in 3 cells holds 2 characters
  EXPECT_EQ(out, std::string("greetings") + "gr");
  (void)CS;
}

TYPED_TEST(MachineTest, MissingNativeIsABindError) {
  this->b.natives = {"print", "no_such_native"};
  this->b.op(OPC_HALT, 0);
  std::vector<uint8_t> bytes = this->b.build();
  std::string err;
  // Loading succeeds although a native is unknown: names are matched with the table when the
  // machine is made, so the error is reported by ok() and error().
  ASSERT_TRUE(ixo::load_object(bytes.data(), bytes.size(), this->image, err)) << err;
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  ixo::Machine<TypeParam> m(this->image, natives);
  EXPECT_FALSE(m.ok());
  EXPECT_NE(m.error().find("\"no_such_native\""), std::string::npos) << m.error();
}

// A program that uses most of the loader's paths: tables, data, main, debug.
template <typename C> ProgramBuilder sample_program() {
  const int CS = (int)sizeof(C);
  ProgramBuilder b(CS);
  b.natives = {"print"};
  int64_t s = b.packed("ok\n");
  // With 4-byte cells the last value is shifted down from -(2^40) to -1048576 so that it fits;
  // 8-byte cells keep it whole.
  b.dump({-1, 1 << 20, -(1LL << 40) >> (CS == 4 ? 20 : 0)}); // cells of several compact lengths
  // Prints the text and returns a negative number that needs several bytes, so the callers can
  // check the output and the value.
  b.op(OPC_HALT, 0).mark("main").op(OPC_PROC).op(OPC_PUSH_C, s).op(OPC_PUSH_C, CS)
      .op(OPC_SYSREQ_C, 0).op(OPC_STACK, 2 * CS).op(OPC_CONST_PRI, -123456789).op(OPC_RETN);
  b.publics = {{"main", "main"}};
  b.main_label = "main";
  b.debug_files = {{"main", "s.vsk"}};
  b.debug_lines = {{"main", 2}}; // line 3, stored counted from 0
  return b;
}

TYPED_TEST(MachineTest, CompactEncodingLoadsTheSameImage) {
  // Both builders hold the same program and differ in one flag, so a difference after loading can
  // come from the encoding alone.
  ProgramBuilder plain = sample_program<TypeParam>(), compact = plain;
  compact.compact = true;
  std::vector<uint8_t> p = plain.build(), c = compact.build();
  EXPECT_LT(c.size(), p.size());
  ixo::Image ip, ic;
  std::string err;
  ASSERT_TRUE(ixo::load_object(p.data(), p.size(), ip, err)) << err;
  ASSERT_TRUE(ixo::load_object(c.data(), c.size(), ic, err)) << err;
  // Compares the expanded cells. The last check also shows that the debug block is found behind
  // code of variable length.
  EXPECT_EQ(ip.code, ic.code);
  EXPECT_EQ(ip.data, ic.data);
  EXPECT_EQ(ic.where(ic.entry), "s.vsk line 3");
}

TYPED_TEST(MachineTest, ContainerSelectsTheSectionByCellSize) {
  // Both images are built whichever cell size is being tested, since the container has to hold a
  // section that must not be picked.
  std::vector<uint8_t> i32 = sample_program<int32_t>().build(), i64 = sample_program<int64_t>().build();
  // The stack top in the header is the end of the program's memory and is passed on as the
  // section's memory size.
  std::vector<uint8_t> orln = build_container(
      {i32, i64}, {ixo_get_u32(i32.data() + IXO_H_STP), ixo_get_u32(i64.data() + IXO_H_STP)});
  std::string err;
  ASSERT_TRUE(ixo::load_container(orln.data(), orln.size(), this->CS, this->image, err)) << err;
  EXPECT_EQ(this->image.cellsize, this->CS);
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  ixo::Machine<TypeParam> m(this->image, natives);
  std::string out;
  m.set_output([&](std::string_view t) { out += t; });
  ixo::RunResult r = m.run_main();
  ASSERT_TRUE(r.normal()) << r.describe();
  EXPECT_EQ(r.value, -123456789);
  EXPECT_EQ(out, "ok\n");

  // A damaged container: wrong image size, truncated stream, bad offset.
  struct {
    const char *what;
    // Offsets within the container: 7 bytes of header, then the field's place in the first entry,
    // 1 for the packed size, 5 for the image size and 13 for the stream offset.
    size_t off;
    uint32_t value;
  } damage[] = {{"image size", 7 + 5, 12345},
                {"huge image size", 7 + 5, 400u << 20},
                {"packed size", 7 + 1, 3},
                {"offset", 7 + 13, 0xFFFFFFF0}};
  for (auto &d : damage) {
    for (int sec = 0; sec < 2; ++sec) {
      std::vector<uint8_t> bad = orln;
      // Entries are 17 bytes long, so the same field of the second section lies 17 bytes on.
      ixo_put_u32(bad.data() + d.off + sec * 17, d.value);
      ixo::Image img;
      // Asks for the section that was damaged. The 32-bit image was packed first, so section 0 has
      // 4-byte cells.
      bool ok = ixo::load_container(bad.data(), bad.size(), sec == 0 ? 4 : 8, img, err);
      EXPECT_FALSE(ok) << d.what << " of section " << sec + 1;
    }
  }
}

// Every truncation of a valid file and many single-byte corruptions give a
// load error or a loadable image that runs into an orderly end, never a
// crash. (Run under the sanitizer build to catch stray accesses.)
TYPED_TEST(MachineTest, DamagedFilesNeverCrash) {
  for (bool compact : {false, true}) {
    ProgramBuilder pb = sample_program<TypeParam>();
    pb.compact = compact;
    std::vector<uint8_t> good = pb.build();
    std::string err;
    ixo::Image img;
    // Even a cut within the debug block at the end must be refused, so each length below the full
    // one is tried.
    for (size_t n = 0; n < good.size(); ++n)
      EXPECT_FALSE(ixo::load_object(good.data(), n, img, err)) << "truncated to " << n;
    ixo::NativeTable natives;
    ixo::add_standard_natives(natives);
    // A fixed start makes the damage the same in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    int loaded = 0;
    for (int trial = 0; trial < 3000; ++trial) {
      std::vector<uint8_t> bad = good;
      // Trials change 1, 2 or 3 bytes in turn.
      for (int k = 0; k < 1 + trial % 3; ++k) {
        seed = seed * 1103515245u + 12345u;
        size_t at = (seed >> 8) % bad.size();
        seed = seed * 1103515245u + 12345u;
        // The mask has one bit set, which flips that bit; in each seventh trial it becomes 0xFF
        // and flips the whole byte. It is not 0 in either case.
        bad[at] ^= (uint8_t)(1u << ((seed >> 16) % 8)) | (uint8_t)(trial % 7 == 0 ? 0xFF : 0);
      }
      if (!ixo::load_object(bad.data(), bad.size(), img, err)) {
        // A refused file must come with a message.
        EXPECT_FALSE(err.empty());
        continue;
      }
      ++loaded;
      ixo::Options opt;
      // Damaged code may loop without end, and the limit makes sure that each call returns.
      opt.step_limit = 10000;
      ixo::Machine<TypeParam> m(img, natives, opt);
      // Damage to the name of a native, for example, can pass the loader and then fail to bind.
      if (!m.ok())
        continue;
      m.set_output([](std::string_view) {});
      m.run_main();
      // Starts at each cell in turn, also at operands, which are then run as if they were opcodes.
      for (int64_t a = 0; a < (int64_t)img.code.size(); a += this->CS)
        m.call(a);
    }
    // Without this the test could pass with each damaged file refused and no damaged program run.
    EXPECT_GT(loaded, 0);
  }
}

// Random instruction streams (valid opcodes, operands both small and
// extreme) end in an orderly way: under the sanitizer build this shows that
// every access the executor makes is checked.
TYPED_TEST(MachineTest, RandomCodeNeverCrashes) {
  const int CS = this->CS;
  const int64_t operands[] = {0, 1, 2, -1, CS, -CS, 3 * CS, 64, -64, 0x7FFFFFFF, INT64_MIN, 1000000};
  ixo::NativeTable natives;
  ixo::add_standard_natives(natives);
  uint64_t seed = 99;
  auto rnd = [&] {
    // Takes the upper bits, because the low bits of such a generator repeat in short cycles. The
    // seed goes on from trial to trial, so the programs differ, yet each run of the test gets the
    // same ones.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (uint32_t)(seed >> 33);
  };
  for (int trial = 0; trial < 400; ++trial) {
    ProgramBuilder b(CS);
    b.natives = {"print", "printf", "getarg", "setarg", "numargs", "strlen"};
    b.stack_cells = 32;
    b.dump({1, 2, 3, 4});
    b.op(OPC_HALT, 0);
    for (int i = 0; i < 40; ++i) {
      int opc = 1 + (int)(rnd() % 137);
      int cells = ixo_opcode_cells((unsigned)opc);
      // HALT would end most runs early, and opcodes without a length have no form that could be
      // written here.
      if (opc == OPC_HALT || cells == 0)
        continue;
      if (cells == 1) {
        b.op(opc);
      } else {
        // About a third of the operands are whole cells from 0 to 63, which often hit valid
        // memory; the rest come from the 12 values above, with the extremes among them.
        int64_t v = rnd() % 3 == 0 ? (int64_t)(rnd() % 64) * CS : operands[rnd() % 12];
        // Six natives are declared, so 0 to 5 are valid and 6 is just past the last.
        if (opc == OPC_SYSREQ_C)
          v = rnd() % 7;
        b.op(opc, v);
      }
    }
    std::vector<uint8_t> bytes = b.build();
    ixo::Image img;
    std::string err;
    // The file itself is well formed, so it must load; the random part is left to the executor.
    ASSERT_TRUE(ixo::load_object(bytes.data(), bytes.size(), img, err)) << err;
    ixo::Options opt;
    opt.step_limit = 5000;
    ixo::Machine<TypeParam> m(img, natives, opt);
    ASSERT_TRUE(m.ok()) << m.error();
    m.set_output([](std::string_view) {});
    // Starts behind the first HALT and goes on in steps of seven cells, so some calls begin in the
    // middle of an instruction. The machine is kept between calls, and later ones meet the memory
    // that earlier ones changed.
    for (int64_t a = CS * 2; a < (int64_t)img.code.size(); a += CS * 7)
      m.call(a, {1, 2});
  }
}

TYPED_TEST(MachineTest, LoaderNamesWhatIsWrong) {
  std::vector<uint8_t> good = sample_program<TypeParam>().build();
  struct {
    const char *what;
    size_t off;
    int width;
    uint32_t value;
    // A part of the expected message. It ties each damaged field to its own check, so that a
    // refusal for another reason fails the test.
    const char *message;
  } cases[] = {
      {"magic", IXO_H_MAGIC, 2, 0x1234, "bad magic"},
      {"version", IXO_H_FILEVER, 1, 7, "version"},
      {"entry size", IXO_H_DEFSIZE, 2, 12, "entry size"},
      {"code offset", IXO_H_COD, 4, 0x7FFFFFFF, "out of order"},
      {"stack top", IXO_H_STP, 4, 0xFFFFFFF0, "memory"},
      {"entry point", IXO_H_CIP, 4, 2, "entry point"},
      {"natives offset", IXO_H_NATIVES, 4, 40, "out of order"},
      {"file size", IXO_H_SIZE, 4, 0xFFFF, "truncated"},
      {"name table offset near 2^32", IXO_H_NAMETABLE, 4, 0xFFFFFFFF, "out of order"},
  };
  // A compact file whose header claims far more cells than it holds bytes.
  {
    ProgramBuilder pb = sample_program<TypeParam>();
    pb.compact = true;
    std::vector<uint8_t> bad = pb.build();
    // Raising all three offsets by the same amount keeps them in order and the data and stack
    // sizes unchanged. Just the code size grows, by 0x40000000 bytes, so the order check passes
    // and the comparison with the file's length has to catch it.
    for (int field : {IXO_H_DAT, IXO_H_HEA, IXO_H_STP}) // a huge code size
      ixo_put_u32(bad.data() + field, ixo_get_u32(bad.data() + field) + 0x40000000);
    ixo::Image img;
    std::string err;
    EXPECT_FALSE(ixo::load_object(bad.data(), bad.size(), img, err));
    EXPECT_NE(err.find("cannot fit"), std::string::npos) << err;
  }
  for (auto &c : cases) {
    std::vector<uint8_t> bad = good;
    // Writes exactly the width of the field, so that its neighbours keep their good values and one
    // thing alone is wrong.
    if (c.width == 1)
      bad[c.off] = (uint8_t)c.value;
    else if (c.width == 2)
      ixo_put_u16(bad.data() + c.off, c.value);
    else
      ixo_put_u32(bad.data() + c.off, c.value);
    ixo::Image img;
    std::string err;
    EXPECT_FALSE(ixo::load_object(bad.data(), bad.size(), img, err)) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
}

} // namespace
