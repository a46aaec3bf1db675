// The peephole optimizer's rule table: which instruction sequences the
// optimizer replaces by shorter ones, and what each replacement saves.
//
// Each entry carries, beside the find pattern, the replacement and the cells
// saved, what the rule's correctness rests on: the registers that the
// pattern itself shows to be dead after the match, whether it relies on the
// frame layout of a local declaration, and what kind of operand each symbol
// %1..%4 stands for. The optimizer reads only the pattern part; the rule
// proof instantiates and runs the rest.
#ifndef VESK_CODEGEN_PEEPRULES_H
#define VESK_CODEGEN_PEEPRULES_H

#include "codegen/codegen.h"

// Registers whose value after the match may differ from the original's,
// because the pattern shows they are not read again.
enum {
  sDEAD_PRI = 1, // PRI
  sDEAD_ALT = 2, // ALT
};

// What a rule assumes about the state before the match, beyond what its
// text shows.
enum {
  sPRE_NONE = 0,     // nothing
  sPRE_LOCALTOP = 1, // the local of the ";$lcl" line (symbol %2) is the
                     // cell just below the stack pointer once allocated
};

// One rule with its proof obligations.
struct peephole_rule {
  phopt_rule rule;      // find pattern, replacement, cells saved
  int dead;             // sDEAD_* bits
  int pre;              // sPRE_* value
  // One letter per symbol %1..%4, in order: "v" any number, "f" the frame
  // offset of a live stack cell, "d" the address of a data cell, "h" a heap
  // step of a few cells, "l" a code label, "n" a name, "o" the frame offset
  // of the local being declared.
  const char *symkinds;
};

// The built-in rules, in the order the optimizer tries them.
extern const peephole_rule peephole_rules[];
// Number of entries of peephole_rules (and of peephole_table).
extern const int peephole_rulecount;
// The pattern part of peephole_rules, in the same order, in the form
// phopt_loadrules takes.
extern const phopt_rule *const peephole_table;

#endif
