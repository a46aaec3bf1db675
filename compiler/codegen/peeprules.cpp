// The peephole rules. Patterns are written in the optimizer's pattern
// language ("!" ends an instruction line, " " is one or more blanks, %1..%4
// are symbols, "-" and hex digits stand for a negative number as itoh
// writes it). No pattern contains a label line, a segment header or a
// function boundary: each match lies inside one straight run of
// instructions, so only its first instruction can be a jump target. Every
// replacement is shorter than its match, so no rule can rewrite its own
// output for ever.
//
// What the rules may rely on, beyond the text they match:
// - Memory below the stack pointer is free: nothing reads a cell there that
//   it has not just pushed. A push that is popped again at once may go.
// - A frame offset that the generator loads from or stores to names a live
//   local or argument, never a cell below the stack pointer; neither does
//   the element address that a bounds-checked index gives in an array.
// - A frame offset that the generator takes the address of and reads
//   through (a local array with a constant index, which the compiler has
//   checked) names a live local cell; a constant that it reads through is
//   the address of a global variable. Neither is the free cell just below
//   the stack pointer.
// - An operand may be a sum ("a+b"): the assembler adds the parts, so a
//   rule may fold two constants into one operand.
// - The ";$par" line follows the push of a call argument. What comes after
//   it is the code of the next argument or the call itself, which sets PRI
//   and ALT before reading them, so both are dead there.
// - The ";$exp" line ends an expression (a statement's, a return value, a
//   condition). The value is in PRI, which may still be read (a return);
//   ALT is dead there.
// - The ";$exp" line after "jzer" ends the condition of a statement. Both
//   the jump target and the fall-through start a statement, so PRI and ALT
//   are dead there.
// - The ";$dead" line follows the ";$exp" that ends the increment of a
//   "for" loop. Its value is discarded and the loop condition (or, without
//   one, the body) comes next, which sets PRI and ALT before reading them,
//   so both are dead there.
// - A local declaration is staged as ";$lcl name offset", the allocation
//   of its cell, the code of its value, the store and ";$exp". The new local
//   is the cell that the allocation takes from the top of the stack, and
//   the declaration ends a statement, so PRI and ALT are dead after it.
// Rules that need one of these say so in their entry (dead registers,
// precondition); the rest replace a sequence by one with the same effect on
// registers and on every memory cell outside the free area.
#include "compiler.h"
#include "codegen/peeprules.h"

#include <array>
#include <cstddef>

// Texts that depend on the cell size: minus one cell, and the shift that
// turns a cell index into a byte offset.
#if CELL_BITS == 64
#define sCELLNEG "-8"
#define sCELLSHIFT "3"
#else
#define sCELLNEG "-4"
#define sCELLSHIFT "2"
#endif

// ORDER PEEPHOLE: the optimizer tries the rules in this order at every
// position, so a longer pattern stands before a shorter one that starts
// the same way.
constexpr peephole_rule peephole_rules[] = {
    // ---- local declarations: allocate and initialise in one push ----
    // "stack -cell" plus the store to the new cell is a push of the value.
    {{";$lcl %1 %2!stack " sCELLNEG "!zero.pri!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!push.c 0!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "no"},
    {{";$lcl %1 %2!stack " sCELLNEG "!const.pri %3!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!push.c %3!;$exp!", 4},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nov"},
    // the value is read before the push in both forms, so even the new
    // (not yet initialised) cell itself reads the same
    {{";$lcl %1 %2!stack " sCELLNEG "!load.s.pri %3!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!push.s %3!;$exp!", 4},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nof"},
    {{";$lcl %1 %2!stack " sCELLNEG "!load.pri %3!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!push %3!;$exp!", 4},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nod"},
    {{";$lcl %1 %2!stack " sCELLNEG "!addr.pri %3!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!pushaddr %3!;$exp!", 4},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nov"},
    // a value computed in the registers alone is computed first and then
    // pushed: its code touches no cell below the stack pointer, so even a
    // read of the new cell reads the same, and the ALT that the allocation
    // set is dead after the declaration
    {{";$lcl %1 %2!stack " sCELLNEG "!load.s.pri %3!inc.pri!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!load.s.pri %3!inc.pri!push.pri!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nof"},
    {{";$lcl %1 %2!stack " sCELLNEG "!load.s.pri %3!dec.pri!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!load.s.pri %3!dec.pri!push.pri!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nof"},
    {{";$lcl %1 %2!stack " sCELLNEG "!load.s.alt %3!load.s.pri %4!lidx!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!load.s.alt %3!load.s.pri %4!lidx!push.pri!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "noff"},
    {{";$lcl %1 %2!stack " sCELLNEG "!load.s.alt %3!load.s.pri %4!add!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!load.s.alt %3!load.s.pri %4!add!push.pri!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "noff"},
    {{";$lcl %1 %2!stack " sCELLNEG "!load.s.alt %3!load.s.pri %4!smul!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!load.s.alt %3!load.s.pri %4!smul!push.pri!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "noff"},
    {{";$lcl %1 %2!stack " sCELLNEG "!zero.alt!load.s.pri %3!bounds %4!lidx!stor.s.pri %2!;$exp!",
      ";$lcl %1 %2!zero.alt!load.s.pri %3!bounds %4!lidx!push.pri!;$exp!", 3},
     sDEAD_PRI | sDEAD_ALT, sPRE_LOCALTOP, "nofv"},

    // ---- call arguments: push the operand directly ----
    {{"const.pri %1!push.pri!;$par!", "push.c %1!;$par!", 1}, sDEAD_PRI, sPRE_NONE, "v"},
    {{"load.s.pri %1!push.pri!;$par!", "push.s %1!;$par!", 1}, sDEAD_PRI, sPRE_NONE, "f"},
    {{"load.pri %1!push.pri!;$par!", "push %1!;$par!", 1}, sDEAD_PRI, sPRE_NONE, "d"},
    {{"addr.pri %1!push.pri!;$par!", "pushaddr %1!;$par!", 1}, sDEAD_PRI, sPRE_NONE, "v"},
    // the address of a heap copy (variable arguments) is still in ALT
    {{"move.pri!push.pri!;$par!", "push.alt!;$par!", 1}, sDEAD_PRI, sPRE_NONE, ""},

    // ---- conditions: compare and jump in one instruction ----
    // "xchg" puts the left operand in PRI; without it the left operand is
    // in ALT and the comparison is mirrored.
    {{"xchg!sless!jzer %1!;$exp!", "jsleq %1!;$exp!", 2}, sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "l"},
    {{"xchg!sleq!jzer %1!;$exp!", "jsless %1!;$exp!", 2}, sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "l"},
    {{"xchg!sgrtr!jzer %1!;$exp!", "jsgeq %1!;$exp!", 2}, sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "l"},
    {{"xchg!sgeq!jzer %1!;$exp!", "jsgrtr %1!;$exp!", 2}, sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "l"},
    {{"sless!jzer %1!;$exp!", "jsgeq %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"sleq!jzer %1!;$exp!", "jsgrtr %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"sgrtr!jzer %1!;$exp!", "jsleq %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"sgeq!jzer %1!;$exp!", "jsless %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"eq!jzer %1!;$exp!", "jneq %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"neq!jzer %1!;$exp!", "jeq %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"not!jzer %1!;$exp!", "jnz %1!;$exp!", 1}, sDEAD_PRI, sPRE_NONE, "l"},
    {{"zero.alt!eq!jzer %1!;$exp!", "jnz %1!;$exp!", 2}, sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "l"},
    {{"zero.alt!neq!jzer %1!;$exp!", "jzer %1!;$exp!", 2}, sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "l"},
    {{"zero.alt!jneq %1!;$exp!", "jnz %1!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "l"},
    {{"zero.alt!jeq %1!;$exp!", "jzer %1!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "l"},

    // ---- left operands: keep them in ALT instead of on the stack ----
    // The right operand's load neither reads ALT nor touches the stack.
    {{"push.pri!pop.alt!", "move.alt!", 1}, 0, sPRE_NONE, ""},
    {{"push.alt!pop.pri!", "move.pri!", 1}, 0, sPRE_NONE, ""},
    {{"push.pri!const.pri %1!pop.alt!", "move.alt!const.pri %1!", 1}, 0, sPRE_NONE, "v"},
    {{"push.pri!zero.pri!pop.alt!", "move.alt!zero.pri!", 1}, 0, sPRE_NONE, ""},
    {{"push.pri!load.s.pri %1!pop.alt!", "move.alt!load.s.pri %1!", 1}, 0, sPRE_NONE, "f"},
    {{"push.pri!load.pri %1!pop.alt!", "move.alt!load.pri %1!", 1}, 0, sPRE_NONE, "d"},
    {{"push.pri!addr.pri %1!pop.alt!", "move.alt!addr.pri %1!", 1}, 0, sPRE_NONE, "v"},
    // a bounds check reads PRI only, and so does an index adjusted by a
    // constant
    {{"push.pri!load.s.pri %1!bounds %2!pop.alt!", "move.alt!load.s.pri %1!bounds %2!", 1},
     0, sPRE_NONE, "fv"},
    {{"push.pri!load.s.pri %1!inc.pri!bounds %2!pop.alt!",
      "move.alt!load.s.pri %1!inc.pri!bounds %2!", 1},
     0, sPRE_NONE, "fv"},
    {{"push.pri!load.s.pri %1!dec.pri!bounds %2!pop.alt!",
      "move.alt!load.s.pri %1!dec.pri!bounds %2!", 1},
     0, sPRE_NONE, "fv"},
    {{"push.pri!load.s.pri %1!add.c %2!bounds %3!pop.alt!",
      "move.alt!load.s.pri %1!add.c %2!bounds %3!", 1},
     0, sPRE_NONE, "fvv"},
    {{"push.pri!load.s.pri %1!inc.pri!pop.alt!", "move.alt!load.s.pri %1!inc.pri!", 1},
     0, sPRE_NONE, "f"},
    {{"push.pri!load.s.pri %1!dec.pri!pop.alt!", "move.alt!load.s.pri %1!dec.pri!", 1},
     0, sPRE_NONE, "f"},
    {{"push.pri!load.s.pri %1!add.c %2!pop.alt!", "move.alt!load.s.pri %1!add.c %2!", 1},
     0, sPRE_NONE, "fv"},
    {{"push.pri!load.s.pri %1!smul.c %2!pop.alt!", "move.alt!load.s.pri %1!smul.c %2!", 1},
     0, sPRE_NONE, "fv"},
    {{"push.pri!load.s.pri %1!neg!pop.alt!", "move.alt!load.s.pri %1!neg!", 1},
     0, sPRE_NONE, "f"},
    // a left operand pushed straight from its variable, where the right
    // operand's code sets PRI before reading it
    {{"load.s.pri %1!push.pri!load.s.alt %2!load.s.pri %3!",
      "push.s %1!load.s.alt %2!load.s.pri %3!", 1},
     0, sPRE_NONE, "fff"},
    {{"load.s.pri %1!push.pri!const.alt %2!load.s.pri %3!",
      "push.s %1!const.alt %2!load.s.pri %3!", 1},
     0, sPRE_NONE, "fvf"},
    // a right operand loaded after "move.alt" and swapped back is loaded
    // into ALT directly
    {{"move.alt!const.pri %1!xchg!", "const.alt %1!", 2}, 0, sPRE_NONE, "v"},
    {{"move.alt!zero.pri!xchg!", "zero.alt!", 2}, 0, sPRE_NONE, ""},
    {{"move.alt!load.s.pri %1!xchg!", "load.s.alt %1!", 2}, 0, sPRE_NONE, "f"},
    {{"move.alt!load.pri %1!xchg!", "load.alt %1!", 2}, 0, sPRE_NONE, "d"},
    {{"move.alt!addr.pri %1!xchg!", "addr.alt %1!", 2}, 0, sPRE_NONE, "v"},
    {{"move.alt!load.s.pri %1!inc.pri!xchg!", "load.s.alt %1!inc.alt!", 2}, 0, sPRE_NONE, "f"},
    {{"move.alt!load.s.pri %1!dec.pri!xchg!", "load.s.alt %1!dec.alt!", 2}, 0, sPRE_NONE, "f"},
    // a left operand moved to ALT before the right one is loaded into PRI
    // can be loaded into ALT in the first place
    {{"const.pri %1!move.alt!const.pri %2!", "const.alt %1!const.pri %2!", 1}, 0, sPRE_NONE, "vv"},
    {{"const.pri %1!move.alt!zero.pri!", "const.alt %1!zero.pri!", 1}, 0, sPRE_NONE, "v"},
    {{"const.pri %1!move.alt!load.s.pri %2!", "const.alt %1!load.s.pri %2!", 1}, 0, sPRE_NONE, "vf"},
    {{"const.pri %1!move.alt!load.pri %2!", "const.alt %1!load.pri %2!", 1}, 0, sPRE_NONE, "vd"},
    {{"const.pri %1!move.alt!addr.pri %2!", "const.alt %1!addr.pri %2!", 1}, 0, sPRE_NONE, "vv"},
    {{"zero.pri!move.alt!const.pri %1!", "zero.alt!const.pri %1!", 1}, 0, sPRE_NONE, "v"},
    {{"zero.pri!move.alt!zero.pri!", "zero.alt!zero.pri!", 1}, 0, sPRE_NONE, ""},
    {{"zero.pri!move.alt!load.s.pri %1!", "zero.alt!load.s.pri %1!", 1}, 0, sPRE_NONE, "f"},
    {{"zero.pri!move.alt!load.pri %1!", "zero.alt!load.pri %1!", 1}, 0, sPRE_NONE, "d"},
    {{"zero.pri!move.alt!addr.pri %1!", "zero.alt!addr.pri %1!", 1}, 0, sPRE_NONE, "v"},
    {{"load.s.pri %1!move.alt!const.pri %2!", "load.s.alt %1!const.pri %2!", 1}, 0, sPRE_NONE, "fv"},
    {{"load.s.pri %1!move.alt!zero.pri!", "load.s.alt %1!zero.pri!", 1}, 0, sPRE_NONE, "f"},
    {{"load.s.pri %1!move.alt!load.s.pri %2!", "load.s.alt %1!load.s.pri %2!", 1}, 0, sPRE_NONE, "ff"},
    {{"load.s.pri %1!move.alt!load.pri %2!", "load.s.alt %1!load.pri %2!", 1}, 0, sPRE_NONE, "fd"},
    {{"load.s.pri %1!move.alt!addr.pri %2!", "load.s.alt %1!addr.pri %2!", 1}, 0, sPRE_NONE, "fv"},
    {{"load.pri %1!move.alt!const.pri %2!", "load.alt %1!const.pri %2!", 1}, 0, sPRE_NONE, "dv"},
    {{"load.pri %1!move.alt!zero.pri!", "load.alt %1!zero.pri!", 1}, 0, sPRE_NONE, "d"},
    {{"load.pri %1!move.alt!load.s.pri %2!", "load.alt %1!load.s.pri %2!", 1}, 0, sPRE_NONE, "df"},
    {{"load.pri %1!move.alt!load.pri %2!", "load.alt %1!load.pri %2!", 1}, 0, sPRE_NONE, "dd"},
    {{"load.pri %1!move.alt!addr.pri %2!", "load.alt %1!addr.pri %2!", 1}, 0, sPRE_NONE, "dv"},
    {{"addr.pri %1!move.alt!const.pri %2!", "addr.alt %1!const.pri %2!", 1}, 0, sPRE_NONE, "vv"},
    {{"addr.pri %1!move.alt!zero.pri!", "addr.alt %1!zero.pri!", 1}, 0, sPRE_NONE, "v"},
    {{"addr.pri %1!move.alt!load.s.pri %2!", "addr.alt %1!load.s.pri %2!", 1}, 0, sPRE_NONE, "vf"},
    {{"addr.pri %1!move.alt!load.pri %2!", "addr.alt %1!load.pri %2!", 1}, 0, sPRE_NONE, "vd"},
    {{"addr.pri %1!move.alt!addr.pri %2!", "addr.alt %1!addr.pri %2!", 1}, 0, sPRE_NONE, "vv"},
    // a copy to ALT that is overwritten (or dead) before anything reads it
    {{"move.alt!inc.pri!pop.alt!", "inc.pri!pop.alt!", 1}, 0, sPRE_NONE, ""},
    {{"move.alt!dec.pri!pop.alt!", "dec.pri!pop.alt!", 1}, 0, sPRE_NONE, ""},
    {{"move.alt!inc.pri!push.pri!;$par!", "inc.pri!push.pri!;$par!", 1}, sDEAD_ALT, sPRE_NONE, ""},
    {{"move.alt!dec.pri!push.pri!;$par!", "dec.pri!push.pri!;$par!", 1}, sDEAD_ALT, sPRE_NONE, ""},
    {{"move.alt!inc.pri!stor.s.pri %1!;$exp!", "inc.pri!stor.s.pri %1!;$exp!", 1}, sDEAD_ALT,
     sPRE_NONE, "f"},
    {{"move.alt!dec.pri!stor.s.pri %1!;$exp!", "dec.pri!stor.s.pri %1!;$exp!", 1}, sDEAD_ALT,
     sPRE_NONE, "f"},

    // ---- constant operands: add, multiply, increment in place ----
    // a constant added to the left operand; one added or subtracted (the
    // same for "const.pri 1" and "add" would be a longer text)
    {{"move.alt!const.pri 1!add!", "move.alt!inc.pri!", 2}, 0, sPRE_NONE, ""},
    {{"move.alt!const.pri 1!sub.alt!", "move.alt!dec.pri!", 2}, 0, sPRE_NONE, ""},
    {{"move.alt!const.pri %1!add!", "move.alt!add.c %1!", 1}, 0, sPRE_NONE, "v"},
    {{"const.pri 1!sub.alt!", "move.pri!dec.pri!", 1}, 0, sPRE_NONE, ""},
    // a constant that the folding left in ALT, where the pattern shows ALT
    // dead afterwards; adding one is an increment
    {{"const.alt 1!add!push.pri!;$par!", "inc.pri!push.pri!;$par!", 2}, sDEAD_ALT, sPRE_NONE, ""},
    {{"const.alt 1!add!stor.s.pri %1!;$exp!", "inc.pri!stor.s.pri %1!;$exp!", 2}, sDEAD_ALT, sPRE_NONE, "f"},
    {{"const.alt 1!add!bounds %1!pop.alt!", "inc.pri!bounds %1!pop.alt!", 2}, 0, sPRE_NONE, "v"},
    {{"const.alt 1!add!pop.alt!", "inc.pri!pop.alt!", 2}, 0, sPRE_NONE, ""},
    {{"const.alt 1!add!move.alt!", "inc.pri!move.alt!", 2}, 0, sPRE_NONE, ""},
    {{"const.alt %1!add!bounds %2!pop.alt!", "add.c %1!bounds %2!pop.alt!", 1}, 0, sPRE_NONE, "vv"},
    {{"const.alt %1!add!push.pri!;$par!", "add.c %1!push.pri!;$par!", 1}, sDEAD_ALT, sPRE_NONE, "v"},
    {{"const.alt %1!smul!push.pri!;$par!", "smul.c %1!push.pri!;$par!", 1}, sDEAD_ALT, sPRE_NONE, "v"},
    {{"const.alt %1!add!stor.s.pri %2!;$exp!", "add.c %1!stor.s.pri %2!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "vf"},
    {{"const.alt %1!smul!stor.s.pri %2!;$exp!", "smul.c %1!stor.s.pri %2!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "vf"},
    {{"const.alt %1!add!stor.pri %2!;$exp!", "add.c %1!stor.pri %2!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "vd"},
    {{"const.alt %1!smul!stor.pri %2!;$exp!", "smul.c %1!stor.pri %2!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "vd"},
    // ... or where the next instruction sets ALT without reading it
    {{"const.alt %1!add!pop.alt!", "add.c %1!pop.alt!", 1}, 0, sPRE_NONE, "v"},
    {{"const.alt %1!smul!pop.alt!", "smul.c %1!pop.alt!", 1}, 0, sPRE_NONE, "v"},
    {{"const.alt %1!add!move.alt!", "add.c %1!move.alt!", 1}, 0, sPRE_NONE, "v"},
    {{"const.alt %1!smul!move.alt!", "smul.c %1!move.alt!", 1}, 0, sPRE_NONE, "v"},
    {{"const.alt %1!add!heap %2!", "add.c %1!heap %2!", 1}, 0, sPRE_NONE, "vh"},
    {{"const.alt %1!smul!heap %2!", "smul.c %1!heap %2!", 1}, 0, sPRE_NONE, "vh"},

    // ---- loop increments: the old value of "i++" is not needed ----
    {{"load.s.pri %1!inc.s %1!;$exp!;$dead!", "inc.s %1!;$exp!;$dead!", 2},
     sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "f"},
    {{"load.s.pri %1!dec.s %1!;$exp!;$dead!", "dec.s %1!;$exp!;$dead!", 2},
     sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "f"},
    {{"load.pri %1!inc %1!;$exp!;$dead!", "inc %1!;$exp!;$dead!", 2},
     sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "d"},
    {{"load.pri %1!dec %1!;$exp!;$dead!", "dec %1!;$exp!;$dead!", 2},
     sDEAD_PRI | sDEAD_ALT, sPRE_NONE, "d"},

    // ---- constant arithmetic: one operand holds the sum ----
    // the assembler adds the parts of a "+" operand
    {{"addr.pri %1!add.c %2!", "addr.pri %1+%2!", 2}, 0, sPRE_NONE, "vv"},
    {{"const.pri %1!add.c %2!", "const.pri %1+%2!", 2}, 0, sPRE_NONE, "vv"},
    {{"add.c %1!add.c %2!", "add.c %1+%2!", 2}, 0, sPRE_NONE, "vv"},
    {{"zero.pri!add.c %1!", "const.pri %1!", 1}, 0, sPRE_NONE, "v"},
    // a constant added where the pattern shows ALT dead afterwards
    {{"const.alt %1!add!;$exp!", "add.c %1!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "v"},
    {{"const.alt %1!smul!;$exp!", "smul.c %1!;$exp!", 1}, sDEAD_ALT, sPRE_NONE, "v"},
    {{"const.alt %1!add!push.pri!load.i!pop.alt!", "add.c %1!push.pri!load.i!pop.alt!", 1},
     0, sPRE_NONE, "v"},
    {{"const.alt %1!add!load.i!pop.alt!", "add.c %1!load.i!pop.alt!", 1}, 0, sPRE_NONE, "v"},

    // ---- array indexing: scale, add and load in one instruction ----
    // the sub-array offset of a constant major index: its cell lies in a
    // live local (or global) array, never in the free cell the push writes
    {{"addr.pri %1!push.pri!load.i!pop.alt!", "addr.alt %1!load.s.pri %1!", 1}, 0, sPRE_NONE, "f"},
    {{"const.pri %1!push.pri!load.i!pop.alt!", "const.alt %1!load.pri %1!", 1}, 0, sPRE_NONE, "d"},
    {{"shl.c.pri " sCELLSHIFT "!pop.alt!add!load.i!", "pop.alt!lidx!", 3}, 0, sPRE_NONE, ""},
    {{"shl.c.pri " sCELLSHIFT "!pop.alt!add!", "pop.alt!idxaddr!", 2}, 0, sPRE_NONE, ""},
    {{"shl.c.pri " sCELLSHIFT "!add!load.i!", "lidx!", 3}, 0, sPRE_NONE, ""},
    {{"shl.c.pri " sCELLSHIFT "!add!", "idxaddr!", 2}, 0, sPRE_NONE, ""},
    // the sub-array offset of a bounds-checked major index: its cell lies in
    // a live array, never in the free cell the push writes
    {{"bounds %1!idxaddr!push.pri!load.i!pop.alt!", "bounds %1!idxaddr!move.alt!load.i!", 1},
     0, sPRE_NONE, "v"},

    // ---- zero constants: the one-cell forms (last, so that every rule
    // for a constant operand is tried first) ----
    {{"const.pri 0!", "zero.pri!", 1}, 0, sPRE_NONE, ""},
    {{"const.alt 0!", "zero.alt!", 1}, 0, sPRE_NONE, ""},
};

const int peephole_rulecount = (int)(sizeof peephole_rules / sizeof peephole_rules[0]);

namespace {

// The pattern parts of the rules, built at compile time.
constexpr std::array<phopt_rule, sizeof peephole_rules / sizeof peephole_rules[0]> patterns = [] {
  std::array<phopt_rule, sizeof peephole_rules / sizeof peephole_rules[0]> out{};
  for (size_t n = 0; n < out.size(); n++)
    out[n] = peephole_rules[n].rule;
  return out;
}();

// Every replacement must save at least one cell: equal-sized rewrites
// could undo one another.
constexpr bool allsave() {
  for (const peephole_rule &r : peephole_rules)
    if (r.rule.cells <= 0)
      return false;
  return true;
}
static_assert(allsave(), "every peephole rule must save code");

} // namespace

const phopt_rule *const peephole_table = patterns.data();
