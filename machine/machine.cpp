// The executor: one dispatch loop with a handler per instruction, a template
// over the cell type.
//
// Invariants the loop keeps (and relies on for its fast paths):
//   heap start <= HEA <= STK <= memory size,
//   the code array has two zero cells after the real code, so an operand
//   fetch never leaves the array and running off the end meets opcode 0.
#include "ixo.h"

#include "../compiler/assembler/ixofile.h"
#include "../compiler/assembler/opcodes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ixo {

namespace {

// Cells go through memcpy because an address need not be a multiple of the cell size, and reading
// through a cast pointer would then be undefined. Neither rd nor wr tests its address; the caller
// must have done that.
template <typename C> inline C rd(const uint8_t *p) {
  C v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <typename C> inline void wr(uint8_t *p, C v) { memcpy(p, &v, sizeof v); }

// For each opcode number, and one more that stands for all larger ones: the
// row of the opcode table that has it, NO_ROW for the numbers that no
// instruction has (0 among them).
constexpr int NO_ROW = IXO_ROWS + 1;
// Row numbers are kept in bytes, and NO_ROW is the largest of them, so this covers the cast in the
// constructor too.
static_assert(NO_ROW <= UINT8_MAX);
// Turns the opcode table round at compile time, from row-to-opcode into opcode-to-row, so that
// dispatch() finds a handler with two array reads and no search. The extra last element is the one
// that dispatch() uses for any opcode above IXO_MAX_OPCODE.
struct HandlerRows {
  uint8_t row[IXO_MAX_OPCODE + 2];
  constexpr HandlerRows() : row() {
    // The fill comes first, so that numbers no row claims keep NO_ROW.
    for (uint8_t &r : row)
      r = NO_ROW;
    // Row 0 is the sentinel and is passed over, as are rows with opcode 0. Opcode 0 thus stays at
    // NO_ROW, and this is what makes the zero cells behind the code stop a run.
    for (int i = 1; i <= IXO_ROWS; ++i)
      if (ixo_rows[i].opcode != 0)
        row[ixo_rows[i].opcode] = (uint8_t)i;
  }
  constexpr uint8_t operator[](size_t opcode) const { return row[opcode]; }
};

// Negative values show as their 64-bit two's complement: -4 gives 0xfffffffffffffffc. The longest
// text is 2 + 16 characters and the end mark, well within the buffer.
std::string hex(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%" PRIx64, (uint64_t)v);
  return buf;
}

} // namespace

// The switch has no default, so a compiler that warns about missing enumerators can point out a
// new Status. The last return is for values outside the enumeration.
const char *status_name(Status status) {
  switch (status) {
  case Status::Halt: return "halt";
  case Status::Bounds: return "bounds error";
  case Status::MemoryAccess: return "memory access error";
  case Status::Divide: return "divide by zero";
  case Status::StackHeapCollision: return "stack/heap collision";
  case Status::HeapUnderflow: return "heap underflow";
  case Status::StackUnderflow: return "stack underflow";
  case Status::InvalidInstruction: return "invalid instruction";
  case Status::NativeFailed: return "native error";
  case Status::StepLimit: return "step limit reached";
  case Status::NotFound: return "function not found";
  }
  return "unknown";
}

// Builds the text in up to three parts: the reason, the detail in brackets, and the place. A
// failed check of index 5 against limit 3 at byte address 64 reads "bounds error (index 5, limit
// 3) at code address 0x40", followed by the location if there is one.
std::string RunResult::describe() const {
  std::string s;
  if (status == Status::Halt) {
    switch (code) {
    case HALT_NORMAL: return "normal end, result " + std::to_string(value);
    case HALT_EXIT: s = "exit with value " + std::to_string(value); break;
    case HALT_ASSERT: s = "assertion failed"; break;
    case HALT_SLEEP: s = "sleep with value " + std::to_string(value); break;
    case HALT_STATE:
      s = "no implementation of the function for the current state";
      if (!detail.empty())
        s += " (" + detail + ")";
      break;
    default: s = "halt " + std::to_string(code); break;
    }
  } else {
    s = status_name(status);
    if (status == Status::NotFound || status == Status::StepLimit) {
      if (!detail.empty())
        s += " (" + detail + ")";
      // No instruction is to blame when the run never began, so the code address is left out.
      if (status == Status::NotFound)
        return s;
    } else if (!detail.empty())
      s += " (" + detail + ")";
  }
  s += " at code address " + hex(address);
  if (!where.empty())
    s += ", " + where;
  return s;
}

// ---------------------------------------------------------------- set-up --

template <typename C>
Machine<C>::Machine(const Image &image, const NativeTable &natives, Options options)
    : image_(image), options_(options) {
  // Set before the checks below, so that it is in place on the early returns as well. Natives
  // reach it through the Context that execute() builds.
  output_ = [](std::string_view t) {
    fwrite(t.data(), 1, t.size(), stdout);
  };
  // Code and data are copied as raw cells without conversion, so the sizes must agree. Here and
  // below a failure is left as text in error_, which call() passes on as the detail of its result.
  if (image.cellsize != CS) {
    error_ = "the image holds " + std::to_string(image.cellsize * 8) + "-bit cells, this machine runs " +
             std::to_string(CS * 8) + "-bit cells";
    return;
  }
  // bound_ grows in the order of image.natives. execute() uses one index for both, for the
  // function and for its name in messages, so the two must stay parallel.
  for (const Entry &e : image.natives) {
    const Native *fn = natives.find(e.name);
    if (fn == nullptr) {
      error_ = "native function \"" + e.name + "\" is not provided";
      return;
    }
    bound_.push_back(*fn);
  }
  // A trailing part of a cell is dropped by the division.
  ncode_ = image.code.size() / CS;
  // No handler reads more than one operand, so two spare cells are enough. With 10 real cells and
  // an opcode in cell 9, the operand comes from cell 10 and the next opcode from cell 11, which is
  // 0.
  code_.assign(ncode_ + 2, 0);
  if (ncode_ > 0)
    memcpy(code_.data(), image.code.data(), ncode_ * CS);
  uint64_t stack = (uint64_t)image.stp - image.hea;
  // A negative stack_cells keeps the size given by the image. The figure is the room that heap and
  // stack share, not the stack alone.
  if (options.stack_cells >= 0) {
    // Tested by division before the multiplication, so the product cannot overflow.
    if ((uint64_t)options.stack_cells > MAX_MEMORY / CS) {
      error_ = "stack size too large";
      return;
    }
    stack = (uint64_t)options.stack_cells * CS;
  }
  memsize_ = image.data.size() + stack;
  if (memsize_ > MAX_MEMORY) {
    error_ = "the program needs more memory than allowed";
    return;
  }
  // Address checks subtract one cell from the memory size; with less than a cell of memory that
  // would wrap to a huge limit.
  if (memsize_ < (uint64_t)CS) {
    error_ = "the program has no data memory";
    return;
  }
  memory_.assign(memsize_, 0);
  reset();
}

// Brings memory and registers back to the loaded state. The heap is empty with HEA at the end of
// the data, the stack is empty with STK at the end of memory, and the two grow towards each other.
// Everything the host placed on the heap is lost, and a sleeping run can no longer be resumed.
template <typename C> void Machine<C>::reset() {
  std::fill(memory_.begin(), memory_.end(), 0);
  if (!image_.data.empty() && memory_.size() >= image_.data.size())
    memcpy(memory_.data(), image_.data.data(), image_.data.size());
  pri_ = alt_ = frm_ = 0;
  hea_ = (C)image_.data.size();
  stk_ = (C)memsize_;
  cip_ = 0;
  resumable_ = false;
}

// The limit is the start of the last whole cell: with 4096 bytes and 4-byte cells, 4092 is
// accepted and 4093 is not. Addresses need not be aligned. On failure value is left as it was.
template <typename C> bool Machine<C>::read_cell(int64_t address, int64_t &value) const {
  if (address < 0 || (uint64_t)address > memsize_ - CS)
    return false;
  value = rd<C>(memory_.data() + address);
  return true;
}

// Takes the same addresses as read_cell(). A value wider than a cell is cut to its low bits
// without an error.
template <typename C> bool Machine<C>::write_cell(int64_t address, int64_t value) {
  if (address < 0 || (uint64_t)address > memsize_ - CS)
    return false;
  wr<C>(memory_.data() + address, (C)value);
  return true;
}

// Puts the cells at the top of the heap and returns their address, or -1 if the machine is
// unusable or the gap up to the stack is too small; filling the gap exactly is allowed. An empty
// list returns the current top and moves nothing. call() notes the heap top when it starts and
// returns to it, so blocks made before a call outlast it, while one made between a sleep and
// resume() goes when the resumed run ends.
template <typename C> int64_t Machine<C>::heap_alloc(const std::vector<int64_t> &cells) {
  if (!ok())
    return -1;
  uint64_t bytes = (uint64_t)cells.size() * CS;
  if (bytes > (uint64_t)(stk_ - hea_))
    return -1;
  int64_t at = hea_;
  for (size_t i = 0; i < cells.size(); ++i)
    wr<C>(memory_.data() + at + i * CS, (C)cells[i]);
  hea_ = (C)(hea_ + (C)bytes);
  return at;
}

template <typename C>
RunResult Machine<C>::finish(Status status, size_t at, int64_t code, std::string detail) {
  // The result is taken from the members, so pri_ and steps_ must be up to date before the call.
  // The value is PRI even when the status is an error. `at` counts cells, while the reported
  // address counts bytes.
  RunResult r;
  r.status = status;
  r.code = code;
  r.value = pri_;
  r.address = (int64_t)at * CS;
  r.steps = steps_;
  r.detail = std::move(detail);
  if (status != Status::NotFound)
    r.where = image_.where(r.address);
  return r;
}

template <typename C>
RunResult Machine<C>::call(int64_t address, const std::vector<int64_t> &args) {
  // Cleared before the checks, so that a call refused early reports no steps.
  steps_ = 0;
  if (!ok())
    return finish(Status::NotFound, 0, 0, error_);
  // The address must be that of a real cell: not negative, inside the code without its two spare
  // cells, and on a cell boundary.
  if (address < 0 || (uint64_t)address >= ncode_ * CS || address % CS != 0)
    return finish(Status::NotFound, 0, 0, "bad code address " + hex(address));
  // A call from the host starts on an empty stack; the heap keeps what the
  // host placed there.
  stk_ = (C)memsize_;
  frm_ = 0;
  // The two extra cells are for the argument size and the return address.
  if ((uint64_t)(stk_ - hea_) < (args.size() + 2) * CS)
    return finish(Status::StackHeapCollision, 0, 0, "no room for the arguments");
  // The last argument is pushed first, so the first one ends up lowest. With 4096 bytes, 4-byte
  // cells and the arguments 7 and 9, 9 lies at 4092, 7 at 4088, the size 8 at 4084 and the return
  // address 0 at 4080, where STK is left.
  for (size_t i = args.size(); i-- > 0;) {
    stk_ -= CS;
    wr<C>(memory_.data() + stk_, (C)args[i]);
  }
  stk_ -= CS;
  // The size is in bytes, not a count of arguments. RETN reads this cell to drop the arguments,
  // and a native call expects the same layout.
  wr<C>(memory_.data() + stk_, (C)(args.size() * CS));
  stk_ -= CS;
  // The called function returns to code address 0, and the run goes on with the instruction found
  // there.
  wr<C>(memory_.data() + stk_, (C)0);
  cip_ = (size_t)(address / CS);
  // Whatever the run leaves on the heap (after an error, say) is released,
  // unless it can still be resumed.
  heapbase_ = hea_;
  RunResult r = execute();
  if (!resumable_)
    hea_ = heapbase_;
  return r;
}

template <typename C> RunResult Machine<C>::run_main() {
  if (image_.entry < 0) {
    // finish() copies steps_, which would otherwise still hold the count of an earlier run.
    steps_ = 0;
    return finish(Status::NotFound, 0, 0, "the program has no main function");
  }
  return call(image_.entry, {});
}

template <typename C>
RunResult Machine<C>::call_public(std::string_view name, const std::vector<int64_t> &args) {
  int64_t a = image_.find_public(name);
  if (a < 0) {
    steps_ = 0;
    return finish(Status::NotFound, 0, 0, "no public function \"" + std::string(name) + "\"");
  }
  return call(a, args);
}

// Goes on behind the halt that ended the last run, with registers, stack and heap as they were.
// The step limit counts afresh for each resume. The heap base is still the one that call() noted,
// so the heap is released only when the run ends in something other than another sleep.
template <typename C> RunResult Machine<C>::resume() {
  steps_ = 0;
  if (!resumable_)
    return finish(Status::NotFound, cip_, 0, "the last run did not end in a sleep");
  RunResult r = execute();
  if (!resumable_)
    hea_ = heapbase_;
  return r;
}

// ------------------------------------------------------------- execution --
//
// The run is split in two. dispatch() is the loop over the instructions: it
// holds the machine's registers, the code pointers and the step budget in
// locals and calls nothing, so that the compiler can keep them all in
// registers. Whatever needs a call (a native, a block move or compare, the
// text of a message) ends the loop with a Stop saying why; the registers are
// then back in their members, and execute() does the work and either goes on
// with dispatch() at the next instruction or ends the run.

// Why dispatch() returned.
enum class Exit : uint8_t {
  Steps,          // the step budget ran out
  Memory,         // data access outside memory; arg: the address
  Jump,           // jump outside the code; arg: the target
  Collision,      // the stack grew into the heap
  StackUnderflow, // the stack pointer rose above its start
  HeapUnderflow,  // the heap pointer dropped below its start
  Divide,         // division by zero
  Operand,        // a bad operand
  Halt,           // a halt instruction; arg: the halt code
  Bounds,         // a bounds check failed; arg: the limit
  Sysreq,         // a native call; arg: the native number
  Move,           // movs with its checks passed; arg: the byte count
  Compare,        // cmps with its checks passed; arg: the byte count
  NoCaseTable,    // a switch to an address without a case table
  CaseTableEnd,   // a case table that runs past the end of the code
  Invalid,        // an unknown opcode, or the end of the code
};

template <typename C> struct Machine<C>::Stop {
  Exit why; // what ended the loop (at the instruction at_)
  C arg;    // see Exit
};

// Runs from cip_ until something ends the run. In the switch below, `continue` means the work is
// done and dispatch() goes on at the next instruction; `break` leaves the switch, meets the
// `break` behind it and so leaves the loop.
template <typename C> RunResult Machine<C>::execute() {
  // Cleared at the start, so that only a sleep halt in this very run can set it.
  resumable_ = false;
  // A step limit of 0 means no limit, in effect the largest 64-bit count.
  const uint64_t limit = options_.step_limit == 0 ? UINT64_MAX : options_.step_limit;
  budget_ = limit;
  uint8_t *const mem = memory_.data();
  const U lim = (U)(memsize_ - CS);
  Status status = Status::Halt;
  int64_t haltcode = 0;
  std::string detail;
  // dispatch() sets its pointer to the running instruction from at_, so at_ needs a value before
  // the first round.
  at_ = cip_;
  size_t at = at_;
  for (;;) {
    const Stop s = dispatch();
    at = at_;
    switch (s.why) {
    case Exit::Sysreq: {
      const C index = s.arg;
      // The cast turns a negative index into a large number, so one comparison covers both ends.
      if ((U)index >= (U)bound_.size()) {
        detail = "native number " + std::to_string((int64_t)index) + " is not in the natives table";
        status = Status::InvalidInstruction;
        break;
      }
      // STK may equal the memory size when the stack is empty, and then there is no size cell to
      // read.
      if ((U)stk_ > lim) {
        status = Status::StackUnderflow;
        break;
      }
      const C nbytes = rd<C>(mem + (U)stk_);
      // The last argument cell starts at STK plus the size, so that sum may not pass lim. With lim
      // 4092 and STK 4084 the size may be up to 8, for arguments at 4088 and 4092.
      if (nbytes < 0 || (U)nbytes > lim - (U)stk_) {
        detail = "bad argument size " + std::to_string((int64_t)nbytes) + " for a native";
        status = Status::MemoryAccess;
        break;
      }
      size_t argc = (size_t)nbytes / CS;
      // The vector is a member, so its storage is used again from one native call to the next.
      nargs_.resize(argc);
      for (size_t i = 0; i < argc; ++i)
        nargs_[i] = rd<C>(mem + (U)stk_ + (U)((i + 1) * CS));
      // The native gets the program's memory itself, not a copy, besides its arguments widened to
      // 64 bits.
      Context ctx(Context::Setup{mem, (uint64_t)memsize_, CS, nargs_.data(), argc, (int64_t)frm_,
                                 (int64_t)at * CS, &image_, &output_});
      int64_t result = 0;
      // A false return ends the run, and the result is then dropped with PRI unchanged.
      if (!bound_[(size_t)index](ctx, result)) {
        detail = "\"" + image_.natives[(size_t)index].name + "\"";
        if (!ctx.failure().empty())
          detail += ": " + ctx.failure();
        status = Status::NativeFailed;
        break;
      }
      // The result is cut to the cell size. Nothing is popped: the size cell and the arguments
      // stay on the stack for the program to remove.
      pri_ = (C)result;
      continue;
    }
    case Exit::Move:
      // The source is at PRI and the target at ALT. The blocks may overlap, which memmove allows
      // and memcpy does not.
      memmove(mem + (U)alt_, mem + (U)pri_, (size_t)s.arg);
      continue;
    case Exit::Compare: {
      // The order is that of unsigned bytes, not of cell values. On a little-endian host a cell of
      // 256 at ALT sorts below a cell of 1 at PRI, since its first byte is 0. memcmp promises only
      // a sign, hence the reduction to -1, 0 or 1.
      int c = memcmp(mem + (U)alt_, mem + (U)pri_, (size_t)s.arg);
      pri_ = c < 0 ? -1 : c > 0 ? 1 : 0;
      continue;
    }
    case Exit::Halt:
      haltcode = s.arg;
      status = Status::Halt;
      resumable_ = haltcode == HALT_SLEEP;
      if (haltcode == HALT_STATE && (U)stk_ <= lim) {
        // The state selector jumped here straight from the call: the
        // return address on the stack shows the caller.
        C ret = rd<C>(mem + (U)stk_);
        // A CALL with its operand takes two cells, so the instruction lies two cells before the
        // return address: 48 leads to 40 with 4-byte cells. The lower limit also rules out the 0
        // that call() pushes, so a function started by the host gets no caller in the message.
        if ((U)ret < (U)(ncode_ * CS) && ret >= 2 * CS && (ret & (CS - 1)) == 0) {
          std::string w = image_.where((int64_t)ret - 2 * CS);
          detail = "called from code address " + hex((int64_t)ret - 2 * CS) + (w.empty() ? "" : ", " + w);
        }
      }
      break;
    case Exit::Bounds:
      // PRI still holds the index, because the check changes no register.
      detail = "index " + std::to_string((int64_t)pri_) + ", limit " + std::to_string((int64_t)s.arg);
      status = Status::Bounds;
      break;
    case Exit::Memory:
      status = Status::MemoryAccess;
      detail = "data address " + hex((int64_t)s.arg);
      break;
    case Exit::Jump:
      status = Status::MemoryAccess;
      detail = "jump to code address " + hex((int64_t)s.arg);
      break;
    case Exit::Collision: status = Status::StackHeapCollision; break;
    case Exit::StackUnderflow: status = Status::StackUnderflow; break;
    case Exit::HeapUnderflow: status = Status::HeapUnderflow; break;
    case Exit::Divide: status = Status::Divide; break;
    case Exit::Operand:
      status = Status::InvalidInstruction;
      detail = "bad operand";
      break;
    case Exit::NoCaseTable:
      status = Status::InvalidInstruction;
      detail = "switch to an address without a case table";
      break;
    case Exit::CaseTableEnd:
      status = Status::InvalidInstruction;
      detail = "case table runs past the end of the code";
      break;
    case Exit::Invalid:
      status = Status::InvalidInstruction;
      // Jumps cannot enter the spare cells, so getting there means that the code ran on past its
      // last instruction.
      if (at >= ncode_)
        detail = "execution ran past the end of the code";
      else
        detail = "opcode " + std::to_string((int64_t)code_[at]);
      break;
    case Exit::Steps:
      status = Status::StepLimit;
      detail = std::to_string(limit) + " instructions";
      break;
    }
    break;
  }
  // Each instruction took one from the budget before it ran; the step limit
  // is hit when the budget is already 0 (and the decrement wrapped).
  steps_ = status == Status::StepLimit ? limit : limit - budget_;
  // After a halt the run may go on at the next instruction; after an error
  // CIP stays on the faulting one.
  if (status != Status::Halt)
    cip_ = at;
  return finish(status, at, haltcode, std::move(detail));
}

// Runs instructions until one needs execute() or fails. Sums and products are formed in U and cast
// back to C, because signed overflow is undefined in C++ while the program expects wrapping.
// Handlers test every data address before using it, except where PUSH and similar code can rely on
// the invariants.
template <typename C> typename Machine<C>::Stop Machine<C>::dispatch() {
  constexpr int BITS = CS * 8;
  const C *const code = code_.data();
  uint8_t *const mem = memory_.data();
  const U memsize = (U)memsize_;
  const U lim = (U)(memsize_ - CS);        // highest data address of a whole cell
  const U codebytes = (U)(ncode_ * CS);    // bytes of real code
  const C heapstart = (C)image_.data.size(); // lowest value of HEA
  const C cod = (C)image_.cod, dat = (C)image_.dat;
  uint64_t budget = budget_;

  C pri = pri_, alt = alt_, frm = frm_, stk = stk_, hea = hea_;
  // The code is walked with pointers: `ip` at the next cell to read, `op`
  // at the instruction that runs (the one before, until STEP).
  const C *ip = code + cip_, *op = code + at_;
  Exit why;
  C arg = 0; // see Exit

#define RD(a) rd<C>(mem + (U)(a))
#define WR(a, v) wr<C>(mem + (U)(a), (C)(v))
// The cast makes negative addresses large, so one test refuses both these and addresses past the
// last whole cell. The argument is expanded twice and must have no side effects.
#define CHECK(a)                                                                                   \
  do {                                                                                             \
    if ((U)(a) > lim) {                                                                            \
      arg = (a);                                                                                   \
      goto fault_memory;                                                                           \
    }                                                                                              \
  } while (0)
// The target is copied first, so that JUMP(OPND) reads its operand once. The mask works because
// cell sizes are powers of two. Since a target must lie in the real code, ip remains inside the
// array.
#define JUMP(t)                                                                                    \
  do {                                                                                             \
    C t_ = (t);                                                                                    \
    if ((U)t_ >= codebytes || (t_ & (CS - 1)) != 0) {                                              \
      arg = t_;                                                                                    \
      goto fault_jump;                                                                             \
    }                                                                                              \
    ip = code + (U)t_ / CS;                                                                        \
  } while (0)
// The test keeps HEA <= STK, so the new cell lies between the heap and the end of memory and needs
// no CHECK. The value is evaluated after STK has moved.
#define PUSH(v)                                                                                    \
  do {                                                                                             \
    if (stk - hea < CS)                                                                            \
      goto fault_collision;                                                                        \
    stk -= CS;                                                                                     \
    WR(stk, v);                                                                                    \
  } while (0)
// On an empty stack STK equals the memory size, one cell above lim, and the test fails. After a
// pop STK is at most lim plus a cell, that is, the memory size again.
#define POP(x)                                                                                     \
  do {                                                                                             \
    if ((U)stk > lim)                                                                              \
      goto fault_underflow;                                                                        \
    x = RD(stk);                                                                                   \
    stk += CS;                                                                                     \
  } while (0)
// Each use moves ip, so a handler must expand it exactly once for an instruction with an operand;
// otherwise the next opcode would be read from the wrong cell.
#define OPND (*ip++)
#define U_(x) ((U)(x))
// The operand is read before the condition is tested, since a jump that is not taken must step
// over it too.
#define CMPJUMP(cond)                                                                              \
  do {                                                                                             \
    C t = OPND;                                                                                    \
    if (cond)                                                                                      \
      JUMP(t);                                                                                     \
  } while (0)

  // Each handler begins with STEP, which takes one from the budget and
  // moves past the opcode, and ends in its own copy of NEXT, the jump to the
  // next instruction's handler. One indirect jump per handler is predicted
  // from the instruction that ran, and keeps the speed from depending on
  // where the compiler happens to place the handlers.
  static const struct {
    // Filled from IXO_OPCODES, so each row there needs a label op_ plus its name, even a row that
    // is no instruction; a missing label does not compile.
    const void *handler[IXO_ROWS + 2]; // by row of the opcode table
    HandlerRows row;                    // by opcode number
  } table = {{
                 &&op_invalid, // row 0, the sentinel
#define IXO_HANDLER_ROW(name, mnem, num, kind) &&op_##name,
                 IXO_OPCODES(IXO_HANDLER_ROW)
#undef IXO_HANDLER_ROW
                 &&op_invalid, // NO_ROW: the numbers that no instruction has
             },
             HandlerRows()};
// The budget is tested before `op` moves. When it runs out, `op` is still at the last instruction
// that ran.
#define STEP                                                                                       \
  do {                                                                                             \
    if (__builtin_sub_overflow(budget, 1, &budget))                                                \
      goto fault_steps;                                                                            \
    op = ip++;                                                                                     \
  } while (0)
// Reads the opcode without moving ip. Negative cells become large numbers, and anything above
// IXO_MAX_OPCODE uses the extra last element and ends at op_invalid.
#define NEXT                                                                                       \
  do {                                                                                             \
    const U opc_ = (U)*ip;                                                                         \
    goto *table.handler[table.row[opc_ > IXO_MAX_OPCODE ? IXO_MAX_OPCODE + 1 : opc_]];             \
  } while (0)

  NEXT;
  {
    op_LOAD_PRI: STEP; { C a = OPND; CHECK(a); pri = RD(a); NEXT; }
    op_LOAD_ALT: STEP; { C a = OPND; CHECK(a); alt = RD(a); NEXT; }
    // In the _S forms the operand is an offset from FRM. FRM itself can hold any value, since
    // SCTRL stores it unchecked, so the sum is what gets tested.
    op_LOAD_S_PRI: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); pri = RD(a); NEXT; }
    op_LOAD_S_ALT: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); alt = RD(a); NEXT; }
    // The first cell holds the address of the second, so both addresses need a check.
    op_LREF_PRI: STEP; { C a = OPND; CHECK(a); a = RD(a); CHECK(a); pri = RD(a); NEXT; }
    op_LREF_ALT: STEP; { C a = OPND; CHECK(a); a = RD(a); CHECK(a); alt = RD(a); NEXT; }
    op_LREF_S_PRI: STEP; {
      C a = (C)(U_(frm) + U_(OPND)); CHECK(a); a = RD(a); CHECK(a); pri = RD(a); NEXT;
    }
    op_LREF_S_ALT: STEP; {
      C a = (C)(U_(frm) + U_(OPND)); CHECK(a); a = RD(a); CHECK(a); alt = RD(a); NEXT;
    }
    op_LOAD_I: STEP; CHECK(pri); pri = RD(pri); NEXT;
    op_LODB_I: STEP; {
      C n = OPND;
      // A width of 8 passes only when the cell has 8 bytes.
      if (n != 1 && n != 2 && n != 4 && n != CS)
        goto fault_operand;
      // CHECK would be too strict here, as a narrow read may lie in the last few bytes: with 4096
      // bytes and n = 1, address 4095 is valid.
      if ((U)pri > memsize - (U)n) { arg = pri; goto fault_memory; }
      const uint8_t *p = mem + (U)pri;
      // Values narrower than a cell are extended with zeros, so a byte 0xF0 gives 240. SIGN_PRI
      // makes -16 of it.
      if (n == 1) pri = *p;
      else if (n == 2) { uint16_t v; memcpy(&v, p, 2); pri = v; }
      else if (n == 4) { uint32_t v; memcpy(&v, p, 4); pri = (C)v; }
      else pri = rd<C>(p);
      NEXT;
    }
    op_CONST_PRI: STEP; pri = OPND; NEXT;
    op_CONST_ALT: STEP; alt = OPND; NEXT;
    // Only computes the address; it is tested when an instruction uses it.
    op_ADDR_PRI: STEP; pri = (C)(U_(frm) + U_(OPND)); NEXT;
    op_ADDR_ALT: STEP; alt = (C)(U_(frm) + U_(OPND)); NEXT;
    op_STOR_PRI: STEP; { C a = OPND; CHECK(a); WR(a, pri); NEXT; }
    op_STOR_ALT: STEP; { C a = OPND; CHECK(a); WR(a, alt); NEXT; }
    op_STOR_S_PRI: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); WR(a, pri); NEXT; }
    op_STOR_S_ALT: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); WR(a, alt); NEXT; }
    op_SREF_PRI: STEP; { C a = OPND; CHECK(a); a = RD(a); CHECK(a); WR(a, pri); NEXT; }
    op_SREF_ALT: STEP; { C a = OPND; CHECK(a); a = RD(a); CHECK(a); WR(a, alt); NEXT; }
    op_SREF_S_PRI: STEP; {
      C a = (C)(U_(frm) + U_(OPND)); CHECK(a); a = RD(a); CHECK(a); WR(a, pri); NEXT;
    }
    op_SREF_S_ALT: STEP; {
      C a = (C)(U_(frm) + U_(OPND)); CHECK(a); a = RD(a); CHECK(a); WR(a, alt); NEXT;
    }
    op_STOR_I: STEP; CHECK(alt); WR(alt, pri); NEXT;
    op_STRB_I: STEP; {
      C n = OPND;
      if (n != 1 && n != 2 && n != 4 && n != CS)
        goto fault_operand;
      if ((U)alt > memsize - (U)n) { arg = alt; goto fault_memory; }
      uint8_t *p = mem + (U)alt;
      // Only the low n bytes are written and the neighbours keep their values: PRI 0x1234 with n =
      // 1 stores 0x34.
      if (n == 1) *p = (uint8_t)pri;
      else if (n == 2) { uint16_t v = (uint16_t)pri; memcpy(p, &v, 2); }
      else if (n == 4) { uint32_t v = (uint32_t)pri; memcpy(p, &v, 4); }
      else wr<C>(p, pri);
      NEXT;
    }
    // ALT is the base and PRI an index in cells: base 100 and index 3 give 112 with 4-byte cells.
    // The check is against all of memory; the limits of an array are the task of BOUNDS.
    op_LIDX: STEP; { C a = (C)(U_(alt) + U_(pri) * CS); CHECK(a); pri = RD(a); NEXT; }
    op_LIDX_B: STEP; {
      // The mask keeps the shift count below the cell width, as larger shifts are undefined in
      // C++. On 32-bit cells a count of 33 acts as 1.
      C a = (C)(U_(alt) + (U_(pri) << (OPND & (BITS - 1)))); CHECK(a); pri = RD(a); NEXT;
    }
    op_IDXADDR: STEP; pri = (C)(U_(alt) + U_(pri) * CS); NEXT;
    op_IDXADDR_B: STEP; pri = (C)(U_(alt) + (U_(pri) << (OPND & (BITS - 1)))); NEXT;
    // Mirrors the position of a small unit inside its cell. With 4-byte cells and n = 1 the
    // address is XORed with 3, so 8 becomes 11 and 9 becomes 10; a second pass restores it. An n
    // of a cell or more changes nothing.
    op_ALIGN_PRI: STEP; { C n = OPND; if ((U)n < (U)CS) pri ^= (C)(CS - n); NEXT; }
    op_ALIGN_ALT: STEP; { C n = OPND; if ((U)n < (U)CS) alt ^= (C)(CS - n); NEXT; }
    op_LCTRL: STEP;
      switch (OPND) {
      case 0: pri = cod; break;
      case 1: pri = dat; break;
      case 2: pri = hea; break;
      case 3: pri = (C)memsize; break;
      case 4: pri = stk; break;
      case 5: pri = frm; break;
      // ip is already past the operand, so this is the address of the next instruction.
      case 6: pri = (C)((ip - code) * CS); break;
      default: goto fault_operand;
      }
      NEXT;
    // HEA and STK are tested against each other and their outer limits, because PUSH, POP and HEAP
    // rely on that order. FRM needs no test, as accesses through it are checked. Numbers without a
    // case change nothing, whereas LCTRL refuses them.
    op_SCTRL: STEP;
      switch (OPND) {
      case 2:
        if (pri < heapstart) goto fault_heapunder;
        if (pri > stk) goto fault_collision;
        hea = pri;
        break;
      case 4:
        if (pri < hea) goto fault_collision;
        if ((U)pri > memsize) goto fault_underflow;
        stk = pri;
        break;
      case 5: frm = pri; break;
      case 6: JUMP(pri); break;
      default: break;
      }
      NEXT;
    op_MOVE_PRI: STEP; pri = alt; NEXT;
    op_MOVE_ALT: STEP; alt = pri; NEXT;
    op_XCHG: STEP; { C t = pri; pri = alt; alt = t; NEXT; }
    op_PUSH_PRI: STEP; PUSH(pri); NEXT;
    op_PUSH_ALT: STEP; PUSH(alt); NEXT;
    op_PUSH_R: STEP; {
      C n = OPND;
      if (n < 0) goto fault_operand;
      // Room for all n cells is tested once, so the loop needs no checks and a failure leaves the
      // stack untouched. Dividing the gap avoids an overflow in n * CS.
      if ((U)(stk - hea) / CS < (U)n) goto fault_collision;
      for (C i = 0; i < n; ++i) { stk -= CS; WR(stk, pri); }
      NEXT;
    }
    op_PUSH_C: STEP; PUSH(OPND); NEXT;
    op_PUSH: STEP; { C a = OPND; CHECK(a); PUSH(RD(a)); NEXT; }
    op_PUSH_S: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); PUSH(RD(a)); NEXT; }
    op_PUSHADDR: STEP; PUSH((C)(U_(frm) + U_(OPND))); NEXT;
    op_POP_PRI: STEP; POP(pri); NEXT;
    op_POP_ALT: STEP; POP(alt); NEXT;
    op_SWAP_PRI: STEP; {
      if ((U)stk > lim) goto fault_underflow;
      C t = RD(stk); WR(stk, pri); pri = t; NEXT;
    }
    op_SWAP_ALT: STEP; {
      if ((U)stk > lim) goto fault_underflow;
      C t = RD(stk); WR(stk, alt); alt = t; NEXT;
    }
    // A negative operand reserves cells and a positive one drops them. ALT gets the old STK: from
    // 4000 with -8, ALT is 4000 and STK 3992. Reserved cells are not cleared.
    op_STACK: STEP; {
      C n = OPND, s;
      alt = stk;
      if (__builtin_add_overflow(stk, n, &s)) goto fault_operand;
      // This test also catches a negative sum, since HEA is never below 0, so the cast in the next
      // test is harmless.
      if (s < hea) goto fault_collision;
      if ((U)s > memsize) goto fault_underflow;
      stk = s;
      NEXT;
    }
    op_HEAP: STEP; {
      C n = OPND, h;
      // When the heap grows, the old HEA is the address of the new block, so ALT points at it.
      alt = hea;
      if (__builtin_add_overflow(hea, n, &h)) goto fault_operand;
      if (h < heapstart) goto fault_heapunder;
      if (h > stk) goto fault_collision;
      hea = h;
      NEXT;
    }
    // FRM then points at the saved FRM, with the return address one cell above, the argument size
    // at two and the first argument at three: FRM + 12 with 4-byte cells.
    op_PROC: STEP; PUSH(frm); frm = stk; NEXT;
    // Leaves the size cell and the arguments on the stack; RETN removes them as well.
    op_RET: STEP; { C t; POP(frm); POP(t); JUMP(t); NEXT; }
    op_RETN: STEP; {
      C t, n;
      POP(frm);
      POP(t);
      if ((U)stk > lim) goto fault_underflow;
      n = RD(stk);
      // The bound makes the new STK at most the memory size. With size 8 and 4-byte cells STK
      // rises by 12: the size cell and two arguments.
      if (n < 0 || (U)n > lim - (U)stk) goto fault_underflow;
      stk = (C)(stk + CS + n);
      JUMP(t);
      NEXT;
    }
    // The operand is read first, so that ip, and with it the return address, is past the whole
    // instruction: a CALL at 40 pushes 48 with 4-byte cells.
    op_CALL: STEP; { C t = OPND; PUSH((C)((ip - code) * CS)); JUMP(t); NEXT; }
    op_CALL_PRI: STEP; PUSH((C)((ip - code) * CS)); JUMP(pri); NEXT;
    op_JUMP: STEP; JUMP(OPND); NEXT;
    // The distance counts from the end of the instruction: at 40 with operand 8 the target is 56
    // with 4-byte cells.
    op_JREL: STEP; { C v = OPND; JUMP((C)(U_((ip - code) * CS) + U_(v))); NEXT; }
    op_JZER: STEP; CMPJUMP(pri == 0); NEXT;
    op_JNZ: STEP; CMPJUMP(pri != 0); NEXT;
    op_JEQ: STEP; CMPJUMP(pri == alt); NEXT;
    op_JNEQ: STEP; CMPJUMP(pri != alt); NEXT;
    // This and the next three compare without sign, so -1 counts as the largest value; the JS
    // forms after them compare with sign.
    op_JLESS: STEP; CMPJUMP(U_(pri) < U_(alt)); NEXT;
    op_JLEQ: STEP; CMPJUMP(U_(pri) <= U_(alt)); NEXT;
    op_JGRTR: STEP; CMPJUMP(U_(pri) > U_(alt)); NEXT;
    op_JGEQ: STEP; CMPJUMP(U_(pri) >= U_(alt)); NEXT;
    op_JSLESS: STEP; CMPJUMP(pri < alt); NEXT;
    op_JSLEQ: STEP; CMPJUMP(pri <= alt); NEXT;
    op_JSGRTR: STEP; CMPJUMP(pri > alt); NEXT;
    op_JSGEQ: STEP; CMPJUMP(pri >= alt); NEXT;
    op_JUMP_PRI: STEP; JUMP(pri); NEXT;
    op_SHL: STEP; pri = (C)(U_(pri) << (alt & (BITS - 1))); NEXT;
    op_SHR: STEP; pri = (C)(U_(pri) >> (alt & (BITS - 1))); NEXT;
    // Keeps the sign, where SHR brings in zeros: -8 shifted by 1 gives -4.
    op_SSHR: STEP; pri = pri >> (alt & (BITS - 1)); NEXT;
    op_SHL_C_PRI: STEP; pri = (C)(U_(pri) << (OPND & (BITS - 1))); NEXT;
    op_SHL_C_ALT: STEP; alt = (C)(U_(alt) << (OPND & (BITS - 1))); NEXT;
    op_SHR_C_PRI: STEP; pri = (C)(U_(pri) >> (OPND & (BITS - 1))); NEXT;
    op_SHR_C_ALT: STEP; alt = (C)(U_(alt) >> (OPND & (BITS - 1))); NEXT;
    // One handler serves both, because the low cell of a product is the same with or without sign.
    op_SMUL:
    op_UMUL: STEP; pri = (C)(U_(pri) * U_(alt)); NEXT;
    op_SDIV:
    op_SDIV_ALT: STEP; {
      C dividend = pri, divisor = alt;
      // Two opcodes share this handler, and `op` still points at the one that runs.
      if ((U)*op == OPC_SDIV_ALT) { dividend = alt; divisor = pri; }
      if (divisor == 0) goto fault_divide;
      C q, r;
      // The smallest value divided by -1 overflows in C++ and may trap; negating in U wraps it
      // back to itself.
      if (divisor == -1) { q = (C)(0 - U_(dividend)); r = 0; }
      else {
        q = dividend / divisor;
        r = dividend % divisor;
        // C++ rounds towards zero, this machine rounds down, and the remainder takes the sign of
        // the divisor. -7 by 2 first gives -3 and -1, then becomes -4 and 1.
        if (r != 0 && ((r ^ divisor) < 0)) { --q; r += divisor; }
      }
      pri = q;
      alt = r;
      NEXT;
    }
    op_UDIV:
    op_UDIV_ALT: STEP; {
      U dividend = U_(pri), divisor = U_(alt);
      if ((U)*op == OPC_UDIV_ALT) { dividend = U_(alt); divisor = U_(pri); }
      if (divisor == 0) goto fault_divide;
      pri = (C)(dividend / divisor);
      alt = (C)(dividend % divisor);
      NEXT;
    }
    op_ADD: STEP; pri = (C)(U_(pri) + U_(alt)); NEXT;
    op_SUB: STEP; pri = (C)(U_(pri) - U_(alt)); NEXT;
    op_SUB_ALT: STEP; pri = (C)(U_(alt) - U_(pri)); NEXT;
    op_AND: STEP; pri &= alt; NEXT;
    op_OR: STEP; pri |= alt; NEXT;
    op_XOR: STEP; pri ^= alt; NEXT;
    op_NOT: STEP; pri = pri == 0; NEXT;
    op_NEG: STEP; pri = (C)(0 - U_(pri)); NEXT;
    op_INVERT: STEP; pri = ~pri; NEXT;
    op_ADD_C: STEP; pri = (C)(U_(pri) + U_(OPND)); NEXT;
    op_SMUL_C: STEP; pri = (C)(U_(pri) * U_(OPND)); NEXT;
    op_ZERO_PRI: STEP; pri = 0; NEXT;
    op_ZERO_ALT: STEP; alt = 0; NEXT;
    op_ZERO: STEP; { C a = OPND; CHECK(a); WR(a, 0); NEXT; }
    op_ZERO_S: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); WR(a, 0); NEXT; }
    op_SIGN_PRI: STEP; pri = (C)(int8_t)(uint8_t)pri; NEXT;
    op_SIGN_ALT: STEP; alt = (C)(int8_t)(uint8_t)alt; NEXT;
    op_EQ: STEP; pri = pri == alt; NEXT;
    op_NEQ: STEP; pri = pri != alt; NEXT;
    op_LESS: STEP; pri = U_(pri) < U_(alt); NEXT;
    op_LEQ: STEP; pri = U_(pri) <= U_(alt); NEXT;
    op_GRTR: STEP; pri = U_(pri) > U_(alt); NEXT;
    op_GEQ: STEP; pri = U_(pri) >= U_(alt); NEXT;
    op_SLESS: STEP; pri = pri < alt; NEXT;
    op_SLEQ: STEP; pri = pri <= alt; NEXT;
    op_SGRTR: STEP; pri = pri > alt; NEXT;
    op_SGEQ: STEP; pri = pri >= alt; NEXT;
    op_EQ_C_PRI: STEP; pri = pri == OPND; NEXT;
    // The answer goes to PRI even though ALT is compared.
    op_EQ_C_ALT: STEP; pri = alt == OPND; NEXT;
    op_INC_PRI: STEP; pri = (C)(U_(pri) + 1); NEXT;
    op_INC_ALT: STEP; alt = (C)(U_(alt) + 1); NEXT;
    op_DEC_PRI: STEP; pri = (C)(U_(pri) - 1); NEXT;
    op_DEC_ALT: STEP; alt = (C)(U_(alt) - 1); NEXT;
    op_INC: STEP; { C a = OPND; CHECK(a); WR(a, U_(RD(a)) + 1); NEXT; }
    op_INC_S: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); WR(a, U_(RD(a)) + 1); NEXT; }
    op_INC_I: STEP; CHECK(pri); WR(pri, U_(RD(pri)) + 1); NEXT;
    op_DEC: STEP; { C a = OPND; CHECK(a); WR(a, U_(RD(a)) - 1); NEXT; }
    op_DEC_S: STEP; { C a = (C)(U_(frm) + U_(OPND)); CHECK(a); WR(a, U_(RD(a)) - 1); NEXT; }
    op_DEC_I: STEP; CHECK(pri); WR(pri, U_(RD(pri)) - 1); NEXT;
    op_MOVS:
    op_CMPS:
    op_FILL: STEP; {
      C n = OPND;
      const U opc = (U)*op;
      // n is limited to the memory size first, so that memsize - n below cannot wrap. FILL needs
      // whole cells, or its last write would go past the tested range. An n of 0 is allowed.
      if (n < 0 || (U)n > memsize || (opc == OPC_FILL && n % CS != 0))
        goto fault_operand;
      if (U_(alt) > memsize - (U)n) { arg = alt; goto fault_memory; }
      if (opc != OPC_FILL && U_(pri) > memsize - (U)n) { arg = pri; goto fault_memory; }
      if (opc != OPC_FILL) {
        // memmove and memcmp are calls: execute() makes them.
        arg = n;
        why = opc == OPC_MOVS ? Exit::Move : Exit::Compare;
        goto out;
      }
      for (C i = 0; i < n; i += CS)
        WR(U_(alt) + U_(i), pri);
      NEXT;
    }
    // ip is past the operand now, so cip_ is where resume() goes on.
    op_HALT: STEP; arg = OPND; why = Exit::Halt; goto out;
    op_BOUNDS: STEP; {
      C n = OPND;
      // The limit itself is allowed: limit 9 lets 0 to 9 pass. A negative index is a large number
      // without its sign and fails too.
      if (U_(pri) > U_(n)) { arg = n; why = Exit::Bounds; goto out; }
      NEXT;
    }
    op_SYSREQ_C: STEP; arg = OPND; why = Exit::Sysreq; goto out;
    op_SYSREQ_PRI: STEP; arg = pri; why = Exit::Sysreq; goto out;
    op_SWITCH: STEP; {
      C t = OPND;
      // The same test as in JUMP, written out because ip must not move to the table.
      if ((U)t >= codebytes || (t & (CS - 1)) != 0) { arg = t; goto fault_jump; }
      size_t tbl = (size_t)((U)t / CS);
      if ((U)code[tbl] != OPC_CASETBL) {
        why = Exit::NoCaseTable;
        goto out;
      }
      // If the table opcode is in the last real cell, this reads a spare zero cell. The layout is
      // opcode, n, default target, then n pairs of value and target.
      C n = code[tbl + 1];
      // The table holds 1 + n pairs after its opcode; all must lie in the code.
      if (n < 0 || tbl + 3 > ncode_ || (U)n > (U)((ncode_ - tbl - 3) / 2)) {
        why = Exit::CaseTableEnd;
        goto out;
      }
      C target = code[tbl + 2];
      // A linear search, so the first of several equal values wins; without a match the default
      // target stays.
      for (size_t i = 0; i < (size_t)n; ++i)
        if (code[tbl + 3 + 2 * i] == pri) {
          target = code[tbl + 4 + 2 * i];
          break;
        }
      JUMP(target);
      NEXT;
    }
    op_NOP:
    op_BREAK: STEP; NEXT;
    // A case table is data for SWITCH, and running into one as an instruction ends the run.
    op_CASETBL:
    op_SYSREQ_D:
    // the rows that are no instruction
    op_CASE:
    op_CODE:
    op_DATA:
    op_DUMP:
    op_STKSIZE:
    // STEP runs here too, so that at_ names the offending cell.
    op_invalid: STEP;
      why = Exit::Invalid;
      goto out;
  }

// The shared ends of the handlers. Where Exit calls for an argument, arg was set before the jump.
fault_memory: why = Exit::Memory; goto out;
fault_jump: why = Exit::Jump; goto out;
fault_collision: why = Exit::Collision; goto out;
fault_underflow: why = Exit::StackUnderflow; goto out;
fault_heapunder: why = Exit::HeapUnderflow; goto out;
fault_divide: why = Exit::Divide; goto out;
fault_operand: why = Exit::Operand; goto out;
fault_steps: why = Exit::Steps; goto out;

out:
#undef RD
#undef WR
#undef CHECK
#undef JUMP
#undef PUSH
#undef POP
#undef OPND
#undef U_
#undef CMPJUMP
#undef NEXT
#undef STEP
  // Every way out passes here, so execute() and the natives see current registers. cip_ is where
  // reading stopped, perhaps in the middle of a failed instruction; at_ is the start of that
  // instruction, which execute() uses for errors.
  budget_ = budget;
  pri_ = pri;
  alt_ = alt;
  frm_ = frm;
  stk_ = stk;
  hea_ = hea;
  cip_ = (size_t)(ip - code);
  at_ = (size_t)(op - code);
  return {why, arg};
}

// The member definitions are in this source file, so other units can link only to the cell types
// instantiated here.
template class Machine<int32_t>;
template class Machine<int64_t>;

} // namespace ixo
