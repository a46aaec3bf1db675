// Expression evaluator: precedence levels with constant folding, tags and
// user-defined operators, function calls, unary/postfix operators, indexing
// and primary operands.
//
// The statement and declaration parsers and the preprocessor use only
// `expression` and `vconstexpr`; the remaining names are shared between the
// four units of this directory (expr.cpp, tags.cpp, calls.cpp, operands.cpp).
#ifndef VESK_EXPRESSIONS_EXPRESSIONS_H
#define VESK_EXPRESSIONS_EXPRESSIONS_H

#include "common.h"

// An arithmetic/logic emitter of the code generator (left operand in ALT,
// right operand in PRI, result in PRI), or one of the two unary markers.
typedef void (*opemitter)(void);

// ---- evaluator state ----

// Set by assignments, increments, decrements and calls; cleared and tested by
// the statement parser.
VC_VAR extern int sideeffect;
// Nonzero while the statement parser compiles a test ("=" there warns).
VC_VAR extern int sc_intest;
// Nonzero when the lexer may read "name:" as a tag override.
VC_VAR extern int sc_allowtags;
// Nonzero when a function may be called without parentheses.
VC_VAR extern int sc_allowproccall;
// Bitwise "&"/"|" operators applied in the innermost assignment-level expression.
VC_VAR extern int bitwiseops;
// Heap cells taken for result arrays by calls of the current expression.
VC_VAR extern int exprheapcells;
// Cells pushed or taken on the heap by calls whose arguments are being compiled.
VC_VAR extern int pendingcells;
// Tag of rational literals (0: none set yet).
VC_VAR extern int sc_rationaltag;
// Decimals of rational literals: 0 floating point, 1..9 fixed point.
VC_VAR extern int rational_digits;
// The last identifier that the primary level read.
VC_VAR extern char lastidentname[sNAMEMAX + 1];

// Nesting limit of the evaluator's recursion, counted at the assignment and
// unary levels (a parenthesis costs two, a unary operator one); deeper input
// is fatal error 102 with the text "expression nesting".
#define sEXPRDEPTH_MAX 400

// ---- operator table ----

// ORDER OPERATORS: indexes into op_table.
enum {
  OP_MULT = 0, OP_DIV, OP_MOD, OP_ADD, OP_SUB, OP_SAL, OP_SAR, OP_USAR,
  OP_AND, OP_XOR, OP_OR, OP_LE, OP_GE, OP_LT, OP_GT, OP_EQ, OP_NE,
  OP_LNEG, OP_NEG, OP_INC, OP_DEC,
  OP_COUNT
};

// One row of the operator table.
struct opdesc {
  opemitter emit;    // the generator operation (or marker)
  const char *name;  // user-operator name, "" when it cannot be overloaded
  int keep;          // right operand kept across a user-operator call
};

// The operator table, indexed by OP_*.
VC_VAR extern const struct opdesc op_table[OP_COUNT];

// The increment and decrement markers: empty operations that only serve as
// keys for "++" and "--" in check_userop.
VC_API void user_inc(void);
VC_API void user_dec(void);

// ---- lifecycle ----

// Resets the evaluator state for a new pass (called with the other per-pass
// state at the start of every pass).
VC_API void expr_reset(void);
// Releases everything the evaluator holds (end of a compilation, also after
// a fatal error).
VC_API void expr_cleanup(void);

// ---- entry points (expr.cpp) ----

// Compiles one full expression (no comma operator outside parentheses) with
// its value in PRI. Any output pointer may be null; *val is written only for
// a constant result. Returns the result's KIND_*.
VC_API int expression(cell *val, int *tag, symbol **symptr, int chkfuncresult);
// Evaluates a constant expression without leaving code; 1 when constant,
// else error 8 and the outputs zeroed. (Named vconstexpr because constexpr
// is a C++ keyword.)
VC_API int vconstexpr(cell *val, int *tag, symbol **symptr);

// Clears symbol, constant, tag, kind and chaintruth of a record (keeps indices).
VC_API void resetvalue(value *lval);
// Assignment level (lvalue protocol: nonzero = unloaded lvalue).
VC_API int exprassign(value *lval);
// Return-value check on a symbol naming a function.
VC_API void checkretval(symbol *sym);
// Nonzero for an emitter whose operands may be exchanged.
VC_API int iscommutative(opemitter oper);
// Folds two constants with an emitter; *truth is updated for comparisons.
VC_API cell foldconst(cell a, opemitter oper, cell b, char *truth);
// Floored quotient and remainder as the machine's signed division gives them;
// returns 0 for a zero divisor (results then 0).
VC_API int floordiv(cell a, cell b, cell *quot, cell *rem);

// ---- tags and user operators (tags.cpp) ----

// Nonzero when a value tagged `actualtag` may stand where `formaltag` is
// expected.
VC_API int matchtag(int formaltag, int actualtag, int allowcoerce);
// Nonzero when any of the `numtags` tags satisfies matchtag(tag, actualtag, 1).
VC_API int checktag(const int *tags, int numtags, int actualtag);
// Finds and calls a user-defined operator for the emitter (none: the
// assignment operator "=") and the tags; 1 when the call was written.
VC_API int check_userop(opemitter oper, int tag1, int tag2, int numparam,
                        value *lval, int *resulttag);
// Nonzero when check_userop would call an operator function for these
// arguments (writes no code, reports nothing).
VC_API int userop_exists(opemitter oper, int tag1, int tag2, int numparam,
                         const value *lval);

// ---- calls (calls.cpp) ----

// Compiles one call of `sym`; the result record describes the returned value.
VC_API void compilecall(symbol *sym, value *lval, int matchparanthesis);
// Index of the named argument description, -1 when there is none.
VC_API int namedargindex(const arginfo *args, const char *name);

// ---- unary, postfix, primary (operands.cpp) ----

VC_API int exprunary(value *lval);
VC_API int exprpostfix(value *lval);
VC_API int exprprimary(value *lval);
// Reads one literal or named constant; 1 when recognised.
VC_API int literal(value *lval);
// Total cells of an array including its indirection vectors.
VC_API cell arraycells(symbol *sym);

// Depth guard shared by the recursive levels: enter returns 0 (after a
// diagnostic) when the nesting limit is passed.
VC_API int expr_enter(void);
VC_API void expr_leave(void);

// The tag number of "bool", looked up once a pass.
VC_API int booltag(void);

#endif
