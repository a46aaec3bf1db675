// Instruction rate of the interpreter on a tight arithmetic loop, in both
// cell sizes. The loop is the code the compiler generates for
//   new sum = 0; for (new i = 0; i < n; i++) sum += i * 3; return sum;
// with both locals on the stack: ten instructions per iteration.
#include "ixo.h"

#include "image_builder.h"

#include <benchmark/benchmark.h>

namespace {

template <typename C> void BM_ArithmeticLoop(benchmark::State &state) {
  const int cs = (int)sizeof(C);
  const int64_t n = 1'000'000;
  ProgramBuilder b(cs);
  b.op(OPC_HALT, 0)
      .mark("f")
      .op(OPC_PROC)
      .op(OPC_PUSH_C, 0) // sum at -cs
      .op(OPC_PUSH_C, 0) // i at -2cs
      .mark("cond")
      .op(OPC_LOAD_S_PRI, -2 * cs)
      .op(OPC_CONST_ALT, n)
      .op(OPC_JSGEQ, "done")
      .op(OPC_LOAD_S_PRI, -2 * cs)
      .op(OPC_SMUL_C, 3)
      .op(OPC_LOAD_S_ALT, -cs)
      .op(OPC_ADD)
      .op(OPC_STOR_S_PRI, -cs)
      .op(OPC_INC_S, -2 * cs)
      .op(OPC_JUMP, "cond")
      .mark("done")
      .op(OPC_LOAD_S_PRI, -cs)
      .op(OPC_STACK, 2 * cs)
      .op(OPC_RETN);
  std::vector<uint8_t> bytes = b.build();
  ixo::Image image;
  std::string err;
  if (!ixo::load_object(bytes.data(), bytes.size(), image, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  ixo::NativeTable natives;
  ixo::Machine<C> m(image, natives);
  const int64_t f = b.address_of("f");
  uint64_t steps = 0;
  for (auto _ : state) {
    ixo::RunResult r = m.call(f);
    if (!r.normal() || r.value != (C)(3 * (n - 1) * n / 2)) {
      state.SkipWithError("wrong result");
      return;
    }
    steps += r.steps;
  }
  state.counters["instructions/s"] =
      benchmark::Counter((double)steps, benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_ArithmeticLoop, int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ArithmeticLoop, int64_t)->Unit(benchmark::kMillisecond);

} // namespace
