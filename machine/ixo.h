// The IXO abstract machine: loads compiled plugins and runs them off the host.
//
// One implementation serves both cell sizes: `Machine<int32_t>` runs the
// 32-bit-cell section of a plugin, `Machine<int64_t>` the 64-bit one. The
// loader, the native interface and the standard natives do not depend on the
// cell type; values cross that interface as int64_t, sign-extended from the
// cell.
//
// Everything that comes from a file is distrusted: the loader checks every
// offset, size and table entry before it keeps anything, and the executor
// checks every memory access, jump and stack move, so a malformed or hostile
// plugin ends in a load error or a run-time error, never in a crash.
#ifndef VESK_MACHINE_IXO_H
#define VESK_MACHINE_IXO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace ixo {

// ---------------------------------------------------------------- images --

// A named table entry: a public function, native, library, public variable
// or tag, with the address (or tag number) the file gives it.
struct Entry {
  std::string name; // name from the file's name table
  int64_t address;  // code address, data address, 0, or tag number
};

// A source-file or line record of the debug block.
struct DebugFile {
  int64_t address;  // first code address of the file's code
  std::string name; // file name as the compiler saw it
};
struct DebugLine {
  int64_t address; // first code address of the line's code
  int32_t line;    // source line, counted from 1 (the file stores it from 0)
};

// An object file, checked and decoded: what a Machine runs.
struct Image {
  int cellsize = 0;         // 4 or 8
  uint16_t flags = 0;       // header flags (IXO_FLAG_* of ixofile.h)
  uint32_t cod = 0;         // code offset from the header
  uint32_t dat = 0;         // data offset
  uint32_t hea = 0;         // heap offset
  uint32_t stp = 0;         // stack top
  int64_t entry = -1;       // code address of "main", -1 when there is none
  std::vector<uint8_t> code;// the code, dat - cod bytes, cells in host order
  std::vector<uint8_t> data;// the initial data, hea - dat bytes, host order
  std::vector<Entry> publics, natives, libraries, pubvars, tags; // the tables
  bool has_debug = false;       // a debug block was present and valid
  std::vector<DebugFile> files; // debug files, in file order
  std::vector<DebugLine> lines; // debug lines, in file order

  // Code address of the public function `name`, or -1.
  int64_t find_public(std::string_view name) const;
  // "file line N" / "line N" for a code address, "" without debug data.
  std::string where(int64_t address) const;
};

// Checks and decodes one IXO object file (plain or compact). On failure
// returns false with `error` naming what is wrong.
bool load_object(const uint8_t *bytes, size_t size, Image &image, std::string &error);

// Reads the section for `cellsize` (4 or 8) out of an .orln container,
// decompresses it (length checked) and loads it.
bool load_container(const uint8_t *bytes, size_t size, int cellsize, Image &image,
                    std::string &error);

// Loads a file: an .orln container (by its magic; the section of `cellsize`)
// or a bare object file (whose cell size must be `cellsize`, unless that is 0).
bool load_file(const std::string &path, int cellsize, Image &image, std::string &error);

// Largest data memory a plugin may ask for, in bytes.
inline constexpr uint64_t MAX_MEMORY = 256u << 20;

// --------------------------------------------------------------- natives --

class Context;

// A native: reads its arguments through the context, returns its result
// in `result`. Returning false stops the run with a native error; the
// message is the one given to Context::fail.
using Native = std::function<bool(Context &ctx, int64_t &result)>;

// The natives a host offers, by name. Binding happens when a Machine is
// created: entry n of the plugin's natives table becomes native number n.
class NativeTable {
public:
  // Registers (or replaces) a native.
  void add(const std::string &name, Native fn);
  // The native of that name, or nullptr.
  const Native *find(const std::string &name) const;

private:
  std::unordered_map<std::string, Native> map_; // natives by name
};

// Adds our standard natives (console output, formatting, argument access,
// checks): the ones include/console.inc declares.
void add_standard_natives(NativeTable &table);

// Receives everything the natives print.
using Output = std::function<void(std::string_view text)>;

// What a native sees of the machine while it runs: its arguments, checked
// access to the data memory, the caller's frame and the output. It is the
// same class for both cell sizes.
class Context {
public:
  // Bytes in one cell (4 or 8).
  int cellsize() const { return cellsize_; }
  // Number of arguments and argument i (0-based), sign-extended.
  size_t argc() const { return argc_; }
  int64_t arg(size_t i) const { return i < argc_ ? args_[i] : 0; }

  // Checked access to data memory: false (and nothing read or written) when
  // the address range does not lie inside the memory.
  bool read_cell(int64_t address, int64_t &value) const;
  bool write_cell(int64_t address, int64_t value);
  bool read_byte(int64_t address, uint8_t &value) const;
  // Reads the string at `address`, packed or unpacked (told apart by its
  // first cell), up to its terminator or `max` characters. False when it
  // runs outside the memory.
  bool read_string(int64_t address, std::string &text, size_t max = 65536) const;
  // Writes `text` at `address` as a string of at most `cells` cells,
  // terminator included; packed or unpacked. False when it does not fit in
  // memory (nothing is written then).
  bool write_string(int64_t address, std::string_view text, int64_t cells, bool packed);

  // Frame pointer of the function that called the native.
  int64_t frame() const { return frm_; }
  // Code address of the call instruction.
  int64_t address() const { return cip_; }
  // "file line N" for the call, "" when the plugin has no debug block.
  std::string where() const;

  // Prints through the machine's output.
  void print(std::string_view text) const;
  // Records why the native fails; returns false for `return ctx.fail(...)`.
  bool fail(std::string message);

  // Set up by the machine before each native call; not for natives.
  struct Setup {
    uint8_t *memory;
    uint64_t memsize;
    int cellsize;
    const int64_t *args;
    size_t argc;
    int64_t frm;
    int64_t cip;
    const Image *image;
    const Output *output;
  };
  explicit Context(const Setup &s)
      : mem_(s.memory), memsize_(s.memsize), cellsize_(s.cellsize), args_(s.args), argc_(s.argc),
        frm_(s.frm), cip_(s.cip), image_(s.image), output_(s.output) {}
  const std::string &failure() const { return failure_; }

private:
  bool inside(int64_t address, uint64_t bytes) const;

  uint8_t *mem_;           // the data memory
  uint64_t memsize_;       // its size in bytes
  int cellsize_;           // 4 or 8
  const int64_t *args_;    // the arguments, first one first
  size_t argc_;            // their number
  int64_t frm_;            // caller's frame pointer
  int64_t cip_;            // code address of the sysreq
  const Image *image_;     // for where()
  const Output *output_;   // where print() goes
  std::string failure_;    // message given to fail()
};

// ------------------------------------------------------------- execution --

// How a run ended.
enum class Status {
  Halt,               // a halt instruction: see RunResult::code
  Bounds,             // an array index out of bounds
  MemoryAccess,       // a data access or jump outside memory or code
  Divide,             // division by zero
  StackHeapCollision, // the stack grew into the heap
  HeapUnderflow,      // the heap pointer dropped below its start
  StackUnderflow,     // the stack pointer rose above its start
  InvalidInstruction, // an unknown opcode or a bad operand
  NativeFailed,       // a native reported an error
  StepLimit,          // the step limit ran out
  NotFound,           // the function to call does not exist
};

// Name of a status ("bounds error", "memory access error", ...).
const char *status_name(Status status);

// Halt codes the compiler uses.
enum : int64_t {
  HALT_NORMAL = 0, // the program ended
  HALT_EXIT = 1,   // the exit statement
  HALT_ASSERT = 2, // a failed assert
  HALT_SLEEP = 12, // sleep: the run may be resumed
  HALT_STATE = 13, // a state function without an implementation for the state
};

// The outcome of a run.
struct RunResult {
  Status status = Status::Halt; // how it ended
  int64_t code = 0;             // halt code (status Halt)
  int64_t value = 0;            // PRI at the end: the function's result
  int64_t address = 0;          // code address of the instruction that stopped
  uint64_t steps = 0;           // instructions executed in this run
  std::string detail;           // extra text (native message, bounds values)
  std::string where;            // "file line N" from the debug block, or ""

  // True for halt 0: the only normal end.
  bool normal() const { return status == Status::Halt && code == HALT_NORMAL; }
  // One line describing the end, e.g. "bounds error (index 5, limit 3) at
  // code address 0x40, t.vsk line 12".
  std::string describe() const;
};

// Options of a machine.
struct Options {
  uint64_t step_limit = 0;  // instructions per run; 0 = no limit
  int64_t stack_cells = -1; // stack/heap size in cells; -1 = the file's
};

// The interpreter for one loaded image, in cells of type C (int32_t or
// int64_t).
template <typename C> class Machine {
  static_assert(std::is_same_v<C, int32_t> || std::is_same_v<C, int64_t>, "cell type");

public:
  using U = std::make_unsigned_t<C>;
  static constexpr int CS = (int)sizeof(C);

  // Binds the natives (copying them: the table need not outlive the
  // machine) and sets up memory. On failure (a native the table
  // lacks, a cell size that does not match, memory too large) ok() is false
  // and error() names the problem.
  Machine(const Image &image, const NativeTable &natives, Options options = {});
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  // Where native output goes (default: standard output).
  void set_output(Output out) { output_ = std::move(out); }

  // Restores the initial data and empties stack and heap.
  void reset();

  // Runs the function at code address `address` with the given argument
  // values (pushed last first, then their byte count and return address 0).
  RunResult call(int64_t address, const std::vector<int64_t> &args = {});
  // Runs "main" (status NotFound when the program has none).
  RunResult run_main();
  // Runs the public function `name`.
  RunResult call_public(std::string_view name, const std::vector<int64_t> &args = {});
  // Continues after a sleep (halt 12) at the next instruction.
  RunResult resume();

  // Places `cells` cells on the heap and returns their data address (for
  // array arguments), or -1 when they do not fit.
  int64_t heap_alloc(const std::vector<int64_t> &cells);

  // Checked access to data memory for hosts and tests.
  bool read_cell(int64_t address, int64_t &value) const;
  bool write_cell(int64_t address, int64_t value);
  uint64_t memory_size() const { return memsize_; }

  // Registers, for tests.
  struct Registers {
    C pri, alt, frm, stk, hea;
    int64_t cip;
  };
  Registers registers() const { return {pri_, alt_, frm_, stk_, hea_, (int64_t)cip_ * CS}; }

private:
  // Why dispatch() returned, and where (defined in machine.cpp).
  struct Stop;
  // Runs the program until it halts, fails, runs out of steps or comes to an
  // instruction that execute() carries out.
  RunResult execute();
  // Runs instructions from cip_ until one of them needs execute() and
  // leaves its index in at_.
  [[gnu::noinline]] Stop dispatch();
  RunResult finish(Status status, size_t at, int64_t code, std::string detail);

  const Image &image_;                   // the program (owned by the caller)
  Options options_;                      // limits
  std::vector<Native> bound_;            // native number -> native (copies)
  std::vector<C> code_;                  // code cells + 2 zero cells of padding
  size_t ncode_ = 0;                     // real code cells
  std::vector<uint8_t> memory_;          // data memory: data, heap, stack
  uint64_t memsize_ = 0;                 // bytes of memory_ the program may use
  C pri_ = 0, alt_ = 0, frm_ = 0, stk_ = 0, hea_ = 0; // registers
  size_t cip_ = 0;                       // next instruction, as a cell index
  bool resumable_ = false;               // the last run ended in a sleep
  std::vector<int64_t> nargs_;           // argument buffer for native calls
  Output output_;                        // native output
  std::string error_;                    // set-up failure, "" when ok
  uint64_t steps_ = 0;                   // steps of the current run
  uint64_t budget_ = 0;                  // instructions the run may still start
  size_t at_ = 0;                        // the instruction dispatch() began last
  C heapbase_ = 0;                       // HEA when the host's call began
};

extern template class Machine<int32_t>;
extern template class Machine<int64_t>;

} // namespace ixo

#endif
