// orlnrun as a program: its exit status, output and messages for hand-built
// plugins (no compiler needed): a normal end, a public function with
// arguments, a runaway loop stopped by the step limit, a small stack, and
// files that cannot be loaded.
#include "../machine/image_builder.h"
#include "e2e_support.h"

#include <gtest/gtest.h>

namespace {

// A plugin with main (prints "hi\n", returns 7), add(a, b), a loop and a
// deep recursion, built for one cell size.
std::vector<uint8_t> build(int cs) {
  ProgramBuilder b(cs);
  b.natives = {"print"};
  int64_t s = b.packed("hi\n");
  b.op(OPC_HALT, 0)
      .mark("main").op(OPC_PROC).op(OPC_PUSH_C, s).op(OPC_PUSH_C, cs).op(OPC_SYSREQ_C, 0)
      .op(OPC_STACK, 2 * cs).op(OPC_CONST_PRI, 7).op(OPC_RETN)
      .mark("add").op(OPC_PROC).op(OPC_LOAD_S_PRI, 3 * cs).op(OPC_LOAD_S_ALT, 4 * cs).op(OPC_ADD)
      .op(OPC_RETN)
      .mark("spin").op(OPC_JUMP, "spin")
      .mark("deep").op(OPC_PROC).op(OPC_PUSH_C, 0).op(OPC_CALL, "deep")
      .mark("quit").op(OPC_CONST_PRI, 3).op(OPC_HALT, 1);
  b.publics = {{"add", "add"}, {"deep", "deep"}, {"main", "main"}, {"quit", "quit"}, {"spin", "spin"}};
  b.main_label = "main";
  return b.build();
}

TEST(Orlnrun, ExitStatusAndOutput) {
  e2e::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string run = std::string(VESK_BINARY_DIR) + "/orlnrun";
  std::vector<uint8_t> i32 = build(4), i64 = build(8);
  const std::string orln = dir.path() + "/p.orln", ixo32 = dir.path() + "/p.ixo",
                    cut = dir.path() + "/cut.orln";
  std::vector<uint8_t> c = build_container({i32, i64}, {ixo_get_u32(i32.data() + IXO_H_STP),
                                                        ixo_get_u32(i64.data() + IXO_H_STP)});
  e2e::write_bytes(orln, c);
  e2e::write_bytes(ixo32, i32);
  c.resize(c.size() - 5);
  e2e::write_bytes(cut, c);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text; // must appear in the output
  } cases[] = {
      {{orln}, 0, "hi\norlnrun: normal end, result 7"},
      {{"--cell", "64", orln}, 0, "hi\n"},
      {{"-q", orln}, 0, "hi\n"},
      {{ixo32}, 0, "result 7"},
      {{"--cell", "64", ixo32}, 3, "32-bit cells"},
      {{orln, "add", "40", "0x2"}, 0, "result 42"},
      {{"--cell", "64", orln, "add", "-5", "3"}, 0, "result -2"},
      {{orln, "quit"}, 1, "exit with value 3"},
      {{"--steps", "1000", orln, "spin"}, 2, "step limit reached"},
      {{"--stack", "16", orln, "deep"}, 2, "stack/heap collision"},
      {{orln, "nothing"}, 3, "no public function \"nothing\""},
      {{orln, "add", "12x"}, 3, "not an integer"},
      {{orln, "add", "010", "-0x1"}, 0, "result 9"}, // decimal despite the zero
      {{orln, "add", "0xffffffff", "1"}, 0, "result 0"}, // a 32-bit bit pattern
      {{orln, "add", "5000000000", "1"}, 3, "does not fit a 32-bit cell"},
      {{"--cell", "64", orln, "add", "5000000000", "1"}, 0, "result 5000000001"},
      {{"--cell", "16", orln}, 3, "--cell must be 32 or 64"},
      {{"--cell", "64", cut}, 3, "outside the container"},
      {{dir.path() + "/missing.orln"}, 3, "cannot open"},
      {{}, 3, "no plugin file"},
  };
  int n = 0;
  for (const Case &k : cases) {
    std::vector<std::string> argv = {run};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    std::string log = dir.path() + "/log" + std::to_string(n++);
    int rc = e2e::run_program(argv, dir.path(), log);
    std::string out = e2e::read_text(log);
    std::string cmd;
    for (auto &a : k.args)
      cmd += " " + a;
    EXPECT_EQ(rc, k.status) << cmd << "\n" << out;
    EXPECT_NE(out.find(k.text), std::string::npos) << cmd << "\n" << out;
  }
}

} // namespace
