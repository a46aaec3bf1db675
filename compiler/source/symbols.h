// The symbol table, the shared lists and the code pages.
//
// Symbols: two singly linked lists of `symbol` records, `glbtab` (sorted by
// name, newest first among equal names) and `loctab` (newest first), with
// hashed indexes beside them so that no lookup walks the lists. Records must
// be linked and unlinked only through the functions below (addsym,
// addvariable, delete_symbol, delete_symbols); walking `glbtab.next` /
// `loctab.next` and changing the fields of a record (other than `name`) is
// fine at any time.
//
// A record owns, and releases with free() when it is deleted: `referrers`,
// `doc`, a function's `args` (with each argument's `tags`, the
// `defvalue.array.data` of a reference-array default and the
// `defvalue.symname` of a sizeof/tagof default), a function's `statelist`
// (head and entries) and an enumeration root's `members` (head and
// entries). Allocate all of them with malloc/calloc/realloc/strdup; list
// entries with append_constval.
//
// Lists: constant-value lists (named cells with a 16-bit index), the string
// lists (include paths, source files, documentation, automatic
// documentation, debug records) and the string-pair lists (native aliases,
// text substitutions).
//
// Code pages: byte and double-byte translation tables and UTF-8 decoding.
#ifndef VESK_SOURCE_SYMBOLS_H
#define VESK_SOURCE_SYMBOLS_H

#include <cstdint>

#include "common.h"

// ---------------------------------------------------------------------------
// Symbol table
// ---------------------------------------------------------------------------

// Head of the global symbol table; `glbtab.next` is the first record.
VC_VAR extern symbol glbtab;
// Head of the local symbol table; `loctab.next` is the newest local.
VC_VAR extern symbol loctab;
// Number of the next label to hand out (getlabel); zeroed every pass.
VC_VAR extern int sc_labnum;

// Hash of a name: 0 for ""; else len<<24 + first<<16 + last<<8 + s[len/2].
VC_API uint32_t namehash(const char *name);
// Creates and links a symbol (no extra/dimension fields set). Null only when
// memory ran out (after fatal error 103, i.e. never returns null normally).
VC_API symbol *addsym(const char *name, cell addr, int kind, int scope,
                      int tag, int usage);
// Creates a variable, or one record per dimension for KIND_ARRAY and
// KIND_REFARRAY (linked by `parent`); returns the first dimension's record,
// or null for an array with no dimensions. Usage USE_DEFINED.
VC_API symbol *addvariable(const char *name, cell addr, int kind, int scope,
                           int tag, const int dim[], int numdim,
                           const int idxtag[]);
// Copies a name into a buffer of sNAMEMAX + 1 bytes, cut to sNAMEMAX (a
// null name copies as empty).
void copyname(char *dest, const char *src);
// An array or a reference to one (KIND_ARRAY, KIND_REFARRAY).
inline bool isarraykind(int kind) {
  return kind == KIND_ARRAY || kind == KIND_REFARRAY;
}
// The symbol's name for a message; "-unknown-" without a symbol.
inline const char *symname_or_unknown(const symbol *sym) {
  return sym != nullptr ? sym->name : "-unknown-";
}
// A global visible from file `fcurrent`, not a child record; or null.
VC_API symbol *findglb(const char *name);
// A local that is not a child record; or null.
VC_API symbol *findloc(const char *name);
// A constant (children included): locals first, then visible globals.
VC_API symbol *findconst(const char *name);
// The three meanings a name can have where an expression uses it, found
// with one hashing of the name: what findconst, findloc and findglb answer.
struct namelookup {
  symbol *constant; // findconst(name)
  symbol *local;    // findloc(name)
  symbol *global;   // findglb(name)
};
// Fills `found` with findconst, findloc and findglb of `name` at once.
VC_API void findname(const char *name, namelookup *found);
// The first record (locals, then globals) whose parent is `parent`.
VC_API symbol *finddepend(const symbol *parent);
// Sets usage flags; read/write inside a function records it as a referrer
// of a global symbol.
VC_API void markusage(symbol *sym, int usage);
// Adds `bywhom` to the referrers of `entry` unless present; 0 when the
// array could not grow.
VC_API int refer_symbol(symbol *entry, symbol *bywhom);
// Empties one slot of `entry`'s referrers (the only way to remove a
// referrer, so that refer_symbol's index stays right).
VC_API void unrefer_slot(symbol *entry, int slot);
// Unlinks `sym` from the table headed by `root` and frees it.
VC_API void delete_symbol(symbol *root, symbol *sym);
// Deletes/resets the leading records of a table whose nesting >= level.
VC_API void delete_symbols(symbol *root, int level, int delete_labels,
                           int delete_functions);
// The next label number (sc_labnum post-incremented).
VC_API int getlabel(void);
// Empties both tables and the symbol indexes (start and end of a
// compilation; safe to call at any time).
VC_API void symbols_reset(void);

// ---------------------------------------------------------------------------
// Constant-value lists
// ---------------------------------------------------------------------------

// Tag names: value = tag number (bit 31 set when exported).
VC_VAR extern constvalue tagname_tab;
// Libraries named by "#pragma library"; value = use count.
VC_VAR extern constvalue libname_tab;
// Automata: name, value = state-cell address, index = automaton id.
VC_VAR extern constvalue sc_automaton_tab;
// States: name, value = state id, index = automaton id.
VC_VAR extern constvalue sc_state_tab;

// Appends an entry (name may be null); fatal error 103 when out of memory.
// Heads must start zero-initialised ({} / nullptr next).
VC_API constvalue *append_constval(constvalue *table, const char *name,
                                   cell val, int index);
// First entry with that name and (16-bit) index, or null.
VC_API constvalue *find_constval(constvalue *table, const char *name,
                                 int index);
// First entry with that value, or null.
VC_API constvalue *constval_with_value(constvalue *table, cell val);
// Frees every entry; the head becomes an empty list.
VC_API void delete_consttable(constvalue *table);
// Declares a named constant (error 21 / warning 201 on conflicts).
VC_API symbol *add_constant(const char *name, cell val, int vclass, int tag);

// ---------------------------------------------------------------------------
// String lists
// ---------------------------------------------------------------------------

// One node of a string list.
struct stringlist {
  stringlist *next; // next node
  char *text;       // owned heap text
};

// Heap copy of a text (null when out of memory).
VC_API char *duplicatestring(const char *sourcestring);
// Frees the nodes after `root` and empties it.
VC_API void delete_stringtable(stringlist *root);

// Include directories (each ends in "/").
VC_API stringlist *insert_path(const char *path);
VC_API char *get_path(int index);
VC_API void delete_pathtable(void);
// Source files named on the command line.
VC_API stringlist *insert_sourcefile(const char *string);
VC_API char *get_sourcefile(int index);
VC_API void delete_sourcefiletable(void);
// Pending documentation strings (a first byte of 1 marks a separator).
VC_API stringlist *insert_docstring(const char *string);
VC_API char *get_docstring(int index);
VC_API void delete_docstring(int index);
VC_API void delete_docstringtable(void);
// Automatic documentation (token texts recorded while vc_docexpr is set).
VC_API stringlist *insert_autolist(const char *string);
VC_API char *get_autolist(int index);
VC_API void delete_autolisttable(void);
// Debug records (writing pass with symbolic information only).
VC_API stringlist *insert_dbgfile(const char *filename);
VC_API stringlist *insert_dbgline(int linenr);
VC_API stringlist *insert_dbgsymbol(symbol *sym);
VC_API char *get_dbgstring(int index);
// The first character of the text of debug record `index` ('F', 'L' or
// 'S'; 1 for an empty text), found without making the text; 0 when there
// is no such record.
VC_API int get_dbgkind(int index);
// The code offset and line number of debug record `index` as its text
// ("L:%08x %04x") holds them; 0 when it is no line record.
VC_API int get_dbgline(int index, uint32_t *offset, uint32_t *line);
// Dimensions a symbol debug record holds at most.
#define DBG_DIMS_MAX 64
// The fields of a symbol debug record as its text holds them.
struct dbgsymbolinfo {
  ucell addr;             // address
  ucell start, end;       // code range
  uint32_t tag, kind, scope;
  const char *name;       // display name (not terminated), valid until the
  size_t namelength;      // next call about the debug records
  int dims;               // dimensions of an array, else 0
  uint32_t idxtag[DBG_DIMS_MAX]; // per dimension: tag of the index
  ucell length[DBG_DIMS_MAX];    // and number of elements
};
// Fills `info` from debug record `index`; 0 when it is no symbol record.
VC_API int get_dbgsymbol(int index, dbgsymbolinfo *info);
VC_API void delete_dbgstringtable(void);

// ---------------------------------------------------------------------------
// String-pair lists (sorted by key)
// ---------------------------------------------------------------------------

// One (key, text) pair; a lookup compares `keylength` leading characters.
struct stringpair {
  stringpair *next; // next pair in key order
  char *key;        // key (owned): a native's name / a #define pattern
  char *text;       // text (owned): the alias / the substitution
  int keylength;    // characters of the key a lookup compares
};

// Native alias of a function name.
VC_API stringpair *insert_alias(const char *name, const char *alias);
// Copies the alias of `name` into target (sNAMEMAX + 1 bytes); 1 if found.
VC_API int lookup_alias(char *target, const char *name);
VC_API void delete_aliastable(void);
// #define: pattern, substitution text, length of the pattern's name part.
VC_API stringpair *insert_subst(const char *pattern, const char *substitution,
                                int prefixlen);
// The definition whose name part is exactly name[0..length).
VC_API stringpair *find_subst(const char *name, int length);
// Per first character of a definition's name part: bit (length modulo 32)
// is set while a name part of that first character and length exists, so
// that a name whose bit is clear needs no find_subst.
VC_VAR extern uint32_t subst_lengths[256];
// Removes that definition; 1 when one existed.
VC_API int delete_subst(const char *name, int length);
VC_API void delete_substtable(void);

// Releases every list of this unit: the tag, library, automaton and state
// heads, the string lists and the pair lists.
VC_API void lists_reset(void);

// ---------------------------------------------------------------------------
// Code pages and UTF-8
// ---------------------------------------------------------------------------

// Sets the code-page directory to root/dir/; 1 on success.
VC_API int cp_path(const char *root, const char *directory);
// Loads a mapping file (null or "": identity); 1 on success.
VC_API int cp_set(const char *name);
// Value of the character at `string` via the code page; *endptr after it.
VC_API cell cp_translate(const unsigned char *string,
                         const unsigned char **endptr);
// Decodes one UTF-8 sequence; -1 when invalid (*endptr stays at string).
VC_API cell get_utf8_char(const unsigned char *string,
                          const unsigned char **endptr);
// 1 when the whole source (a vc_opensrc handle) is UTF-8; rewinds it to
// where it was, after a byte-order mark. Error 77 for a mark on non-UTF-8.
VC_API int scan_utf8(void *fp, const char *filename);
// Drops the loaded code page (identity again) and resets the directory.
VC_API void cp_reset(void);
// 1 when the text the sources gave the documentation report is UTF-8: a
// source decoded as UTF-8 had a character beyond ASCII (or a byte-order
// mark), and none was read through the code page (not being UTF-8).
int cp_reportutf8(void);

#endif
