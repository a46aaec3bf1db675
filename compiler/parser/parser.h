// The parser: top-level declarations, global/local/static variables and
// their initializers, constants and enumerations, functions and their
// argument lists, statements, and the state/automaton tables.
#ifndef VESK_PARSER_PARSER_H
#define VESK_PARSER_PARSER_H

#include "common.h"

// Room a caller gives `funcdisplayname` (always enough for two tag names
// and an operator).
#define sDISPLAYMAX (3 * sNAMEMAX + 32)
// Room a caller gives `operator_symname` (a symbol name).
#define sOPNAMEMAX (sNAMEMAX + 1)
// Depth of nested statements (blocks, bodies of if/while/for/...) the
// parser accepts before it stops with fatal error 102 "statement nesting".
// (Initializer braces are bounded by the three dimensions.)
#define sNESTMAX 3200
// Entries of the loop stack.
#define sLOOPMAX 23

// `retstate` bits
#define RETSTAT_VALUE 0x01   // a return statement returned a value
#define RETSTAT_NOVALUE 0x02 // a return statement returned without a value

// ---- per-compilation and per-pass state ----
// Cells of global data declared so far in this pass.
VC_VAR extern int64_t glb_declared;
// Cells of local variables of the function being compiled.
VC_VAR extern int64_t declared;
// Compound-block nesting inside a function (the body is level 1).
VC_VAR extern int blocklevel;
// The function whose body is being compiled, null between functions.
VC_VAR extern symbol *curfunc;
// Return state of the current function (RETSTAT_ bits).
VC_VAR extern int retstate;
// Kind of the last compiled statement as a token code (0 at function start).
VC_VAR extern int prevstmt;
// Nonzero while compiling a function whose stack pointer was rounded down
// at its entry ("#pragma align"): its returns restore the stack pointer
// from the frame instead of releasing a known number of cells.
VC_VAR extern int alignedframe;

// Resets the parser's per-pass state (called by the compilation run's
// per-pass reset): curfunc, retstate, prevstmt, declared, glb_declared,
// blocklevel, the loop stack, the nesting depth and the library use
// counts (counted again by each pass's calls).
VC_API void parser_resetpass(void);
// Releases everything the parser owns (the state lists) and forgets the
// "state" statements seen; called by the compilation run's clean-up, also
// after a fatal error, and harmless to call twice.
VC_API void parser_cleanup(void);

// ---- top level and variables ----

// In the writing pass, a declaration that nothing uses is read but not
// written: while a `SkipUnused` made with `skip` true lives, sc_status is 3,
// and when it ends the writing pass goes on with the code size (and, with
// `keepdata` false, the data size) it had before, as if the declaration
// had not been there. A fatal error that unwinds through it leaves them as
// they stand.
class SkipUnused {
public:
  SkipUnused(bool skip, bool keepdata);
  ~SkipUnused();
  SkipUnused(const SkipUnused &) = delete;
  SkipUnused &operator=(const SkipUnused &) = delete;
  bool skipping() const { return skip_; } // the declaration is being skipped

private:
  bool skip_;
  bool keepdata_;
  cell code_;
  int64_t data_;
  int unwinding_;
};

// Reports diagnostic `number` as the writing pass would, from any pass (a
// warning that the first pass already knows to be due).
void diag_as_writing(int number);

// Reads a token that must be an identifier: its name goes into `name`
// (sNAMEMAX + 1 bytes). Any other token is error 20 and false (the token
// stays read: the caller pushes it back or skips the line).
bool needidentifier(char *name);
// Runs the top-level loop for one pass.
VC_API void parsetop(void);
// Reads a run of class specifiers starting with `firsttoken`; true if valid.
VC_API int readclassspec(int firsttoken, int *fpublic, int *fstatic,
                         int *fstock, int *fconst);
// A top-level declaration after class specifiers.
VC_API void declspecified(int fpublic, int fstatic, int fstock, int fconst);
// Declares a comma-separated list of globals up to and including ";".
// `firstname` (may be null) and `firsttag` give an already read first name.
VC_API void declglobal(const char *firstname, int firsttag, int fpublic,
                       int fstatic, int fstock, int fconst);
// Declares a list of locals (static ones when `fstatic`); returns the kind
// of the last declarator.
VC_API int decllocal(int fstatic);
// After "[": reads one dimension, returns its size in cells (0 for "[]").
// `enumlist` receives the members of an enumeration root used as size.
VC_API cell readdim(int *indextag, constvalue **enumlist);
// Parses an optional "=" initializer into the literal queue; `size`
// returns the final size in cells.
VC_API void readinit(int kind, int tag, cell *size, int dims[], int numdims,
                     constvalue *enumlist);
// Size in cells of an array (indirection vectors included) from `level`
// down; -1 when it would not fit in a 31-bit byte size.
VC_API int64_t arraysize(const int dims[], int numdims, int level);
// Writes the literal queue into the data segment.
VC_API void dumpliterals(void);

// ---- constants and enumerations ----
// After "const": a constant declaration (SCOPE_GLOBAL or SCOPE_LOCAL).
VC_API void declconst(int scope);
// After "enum": an enumeration.
VC_API void declenum(int scope);

// ---- functions ----
// A function definition or old-style prototype; 0 when no "(" follows the
// name (the name is then a variable), else 1. `name` null: read it
// (and, with `tag` -1, an optional tag label before it).
VC_API int declfunction(const char *name, int tag, int fpublic, int fstatic,
                        int fstock);
// A "forward" (native 0) or "native" (native 1) declaration.
VC_API void declstub(int native);
// The function symbol for a name, created on first sight; null when the
// name is taken by a non-function.
VC_API symbol *fetchfunc(const char *name, int tag);
// Reads an argument list after "(" through ")"; returns the count.
VC_API int readargs(symbol *sym);
// Compares two argument descriptions; true when equal.
VC_API int argsequal(const arginfo *a, const arginfo *b);
// Reads the operator token after "operator" into `name` (at least 3
// bytes); returns the token code, 0 when it cannot be redefined.
VC_API int readopname(char *name);
// Checks the result tag of an operator function; true when acceptable.
VC_API int checkoptag(int opertok, int resulttag, const char *opername);
// Validates an operator function and gives its symbol the internal name.
// Returns the renamed symbol (the record is replaced by one under the
// internal name), or null when `sym` is not usable.
VC_API symbol *renameoperator(int opertok, symbol *sym, const char *opername,
                              int resulttag);
// Builds the internal name of an operator into `symname` (sOPNAMEMAX
// bytes); `numtags` 1 or 2, `resulttag` used for "=". Returns `symname`.
VC_API char *operator_symname(char *symname, const char *opername, int tag1,
                              int tag2, int numtags, int resulttag);
// The display form of a symbol name into `dest` (sDISPLAYMAX bytes).
VC_API char *funcdisplayname(char *dest, const char *funcname);

// ---- statements ----
// Compiles one statement. `lastindent` may be null.
VC_API void compilestmt(int *lastindent, int allowdecl);
// Compiles a compound block after its "{" through "}".
VC_API void compileblock(int sameline);
// Compiles one expression (or a comma list); returns the result kind.
VC_API int evalexprs(int comma, int chkeffect, int allowarray, int markend,
                     int *tag, symbol **symptr, int chkfuncresult);
// Compiles a condition and jumps to `label` when it is false (invert 0)
// or true (invert 1).
VC_API void condjump(int label, int parens, int invert);
// Calls the destructors of the locals of `root` at `level` or deeper.
VC_API void calldestructors(symbol *root, int level);
// Loop stack: entry[0] break count, [1] continue count, [2] continue
// label, [3] exit label.
VC_API void pushloop(const int *entry);
VC_API void poploop(void);
// Innermost loop entry; outside any loop error 24 and null.
VC_API int *toploop(void);
// Releases the locals of the current function and returns (PRI is kept).
VC_API void funcreturn(void);
// Resets the loop stack and the statement nesting depth (per pass).
VC_API void statements_resetpass(void);
// Finds or creates a label symbol.
VC_API symbol *getlabelsym(const char *name);
// Marks a tag as exported to the object file's tag table.
VC_API void exporttag(int tag);

// ---- states and automata ----
VC_API constvalue *automaton_add(const char *name);
VC_API constvalue *automaton_find(const char *name);
VC_API constvalue *automaton_findid(int id);
VC_API constvalue *state_add(const char *name, int fsa_id);
VC_API constvalue *state_find(const char *name, int fsa_id);
// First state with that id, whatever its automaton.
VC_API constvalue *state_findid(int id);
// The state with that id in the given automaton.
VC_API constvalue *state_findid_fsa(int id, int fsa_id);
// Inserts `id` into the sorted array, growing it by 4 when full.
VC_API void state_buildlist(int **list, int *listsize, int *count, int id);
// Id of the equal existing list, else of a new copy.
VC_API int state_addlist(const int *list, int count, int fsa_id);
VC_API void state_deletetable(void);
VC_API int state_getfsa(int listid);
VC_API int state_count(int listid);
VC_API int state_inlist(int listid, int state_id);
VC_API int state_listitem(int listid, int index);
// Conflict check over all functions with state lists.
VC_API void state_conflict(symbol *root);
// Parses an optional state list; returns its list id (0 none,
// -1 fallback).
VC_API int readstates(const char *funcname);
// Records an implementation of `sym` for `listid`.
VC_API void attachstates(symbol *sym, int listid);
// Compiles the "state" statement after its keyword.
VC_API void compilestate(void);
// True when the program leader must lay out the automaton state cells: a
// "state" statement was compiled in this compilation or some automaton
// has states.
VC_API int state_needcells(void);
// The implementation of a function for a list id (the entry of its
// statelist with that index), or null; and its most recent one.
constvalue *state_impl(constvalue *statelist, int listid);
constvalue *state_lastimpl(constvalue *statelist);
// Called when a constant-value list is deleted: the lookup indexes over the
// state table and the implementation lists let go of it.
void state_forgetlist(const constvalue *head);
// Frees the state lists and forgets the "state" statements seen (end of a
// compilation; called by parser_cleanup).
VC_API void states_cleanup(void);


#endif
