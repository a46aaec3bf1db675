// Types and constants shared by every unit of the Vesk compiler.
//
// The compiler is built twice from the same sources: CELL_BITS=32 gives
// orlncomp32, CELL_BITS=64 gives orlncomp64. Everything that differs between
// the two builds follows from the `cell` type defined here.
#ifndef VESK_COMMON_H
#define VESK_COMMON_H

#include <cstddef>
#include <cstdint>

#ifndef CELL_BITS
#error "CELL_BITS must be defined as 32 or 64"
#endif

#if CELL_BITS == 32
typedef int32_t cell;
typedef uint32_t ucell;
#define PRIdC "d"
#define PRIxC "x"
#elif CELL_BITS == 64
typedef int64_t cell;
typedef uint64_t ucell;
#define PRIdC "lld"
#define PRIxC "llx"
#else
#error "CELL_BITS must be 32 or 64"
#endif

// Bytes in one cell.
#define CELLSIZE ((int)sizeof(cell))
#define CELLMAX ((cell)(~(ucell)0 >> 1))
#define CELLMIN ((cell)(-CELLMAX - 1))

// Every name shared between units is exported with C linkage; everything
// else is hidden by -fvisibility=hidden.
#define VC_API extern "C" __attribute__((visibility("default")))
// For globals: exported, written `VC_VAR extern type name;` in a header and
// `VC_VAR type name = ...;` where defined. Global variables are not mangled,
// so the exported name is the plain name (as with C linkage).
#define VC_VAR __attribute__((visibility("default")))

// Fixed text limits.
#define sNAMEMAX 31    // significant characters of a name
#define sLINEMAX 511   // characters of one source line
#define sPATHMAX 4095  // characters of a path
#define sDIMEN_MAX 3   // dimensions of an array
#define sTAGS_MAX 16   // tags in one brace-enclosed tag list
#define sMAXARGS 127   // named arguments of a function

// Tag bits.
#define TAGMASK 0x3fffffff
#define FIXEDTAG 0x40000000  // strong tag (name starts with upper case)
#define PUBLICTAG 0x80000000u // tag exported to the object file

// ---- identifier kinds (symbols, expression results, argument records) ----
enum {
  KIND_LABEL = 0,
  KIND_VARIABLE = 1,
  KIND_REFERENCE = 2,
  KIND_ARRAY = 3,
  KIND_REFARRAY = 4,
  KIND_ARRAYCELL = 5,
  KIND_ARRAYCHAR = 6,
  KIND_EXPRESSION = 7,
  KIND_CONSTEXPR = 8,
  KIND_FUNCTION = 9,
  KIND_VARARGS = 11,
};

// ---- scopes ----
enum {
  SCOPE_GLOBAL = 0,
  SCOPE_LOCAL = 1,
  SCOPE_STATIC = 2,
};

// ---- usage flags (meaning depends on the kind) ----
enum {
  USE_DEFINED = 0x01,
  USE_READ = 0x02,
  USE_WRITTEN = 0x04,   // variables
  USE_RETVALUE = 0x04,  // functions
  USE_CONST = 0x08,     // variables
  USE_PROTOTYPED = 0x08,// functions
  USE_PREDEF = 0x08,    // constants
  USE_PUBLIC = 0x10,
  USE_NATIVE = 0x20,    // functions
  USE_ENUMROOT = 0x20,  // constants
  USE_STOCK = 0x40,     // variables, functions
  USE_ENUMFIELD = 0x40, // constants
  USE_MISSING = 0x80,   // functions
};

// ---- token codes: 1..255 are characters, 0 is end of input ----
// ORDER TOKENS: the spelling table sc_tokens follows this order.
enum {
  TK_FIRST = 256,
  // operators, longest spelling first where they share a start
  TK_MUL_ASSIGN = 256, TK_DIV_ASSIGN, TK_MOD_ASSIGN, TK_ADD_ASSIGN, TK_SUB_ASSIGN,
  TK_SHL_ASSIGN, TK_SHRU_ASSIGN, TK_SHR_ASSIGN, TK_AND_ASSIGN, TK_XOR_ASSIGN,
  TK_OR_ASSIGN, TK_LOGOR, TK_LOGAND, TK_EQ, TK_NE, TK_LE, TK_GE, TK_SHL, TK_SHRU,
  TK_SHR, TK_INC, TK_DEC, TK_ELLIPSIS, TK_RANGE, TK_DBLCOLON,
  // reserved words
  TK_ASSERT = 281, TK_BREAK, TK_CASE, TK_CHAR, TK_CONST, TK_CONTINUE, TK_DEFAULT,
  TK_DEFINED, TK_DO, TK_ELSE, TK_ENUM, TK_EXIT, TK_FOR, TK_FORWARD, TK_GOTO, TK_IF,
  TK_NATIVE, TK_NEW, TK_OPERATOR, TK_PUBLIC, TK_RETURN, TK_SIZEOF, TK_SLEEP,
  TK_STATE, TK_STATIC, TK_STOCK, TK_SWITCH, TK_TAGOF, TK_WHILE,
  // directive words
  TK_DIR_ASSERT = 310, TK_DIR_DEFINE, TK_DIR_ELSE, TK_DIR_ELSEIF, TK_DIR_EMIT,
  TK_DIR_ENDIF, TK_DIR_ENDINPUT, TK_DIR_ENDSCRIPT, TK_DIR_ERROR, TK_DIR_FILE,
  TK_DIR_IF, TK_DIR_INCLUDE, TK_DIR_LINE, TK_DIR_PRAGMA, TK_DIR_TRYINCLUDE,
  TK_DIR_UNDEF,
  // token classes
  TK_STMTEND = 326, TK_EXPREND, TK_INTEGER, TK_RATIONAL, TK_IDENTIFIER, TK_LABEL,
  TK_STRING, TK_EXPRSTMT,
  TK_LAST = TK_STRING, // last code with a spelling in sc_tokens
};
static_assert(TK_DBLCOLON == 280 && TK_WHILE == 309 && TK_DIR_UNDEF == 325 &&
                  TK_EXPRSTMT == 333,
              "token codes out of order");

// ---- constant-value list entry ----
struct constvalue {
  constvalue *next;       // next entry; in a head only this field is used
  char name[sNAMEMAX + 1];// name, empty when created without one
  cell value;             // the value
  short index;            // secondary key (automaton number of a state, ...)
};

struct arginfo;

// ---- the symbol record ----
struct symbol {
  symbol *next;   // next record in its table
  symbol *parent; // dimension above / enumeration root / owning function
  char name[sNAMEMAX + 1]; // name, at most 31 characters
  uint32_t hash;  // namehash(name)
  cell addr;      // meaning by kind
  cell codepos;   // code offset when created (end of function for functions)
  signed char scope; // SCOPE_*
  signed char kind;  // KIND_*
  unsigned char usage; // USE_* bits
  int nesting;    // block nesting level of a local
  int tag;        // tag number, 0 = untagged
  int sizetag;    // enumeration field with a size: tag of the size expression
  union {
    int indextag;         // arrays / enumeration fields
    constvalue *library;  // natives: library entry
    int stackneed;        // functions: stack need in cells
    int localcount;       // labels: local cells where the label stands
  };
  union {
    arginfo *args;        // functions: argument list, terminated by kind 0
    constvalue *members;  // enumeration root: head of its field list
    struct {
      cell length;        // arrays, enum fields: elements of this dimension
      short dimsleft;     // dimensions below this one
    };
  };
  constvalue *statelist; // functions: states implemented (head entry)
  int fileno;            // static globals: declaring file; -1 = everywhere
  int calllabel;         // static functions: entry label of this pass, -1 none
  symbol **referrers;    // functions that use this symbol; unused slots null
  int referrercount;     // slots in referrers
  char *doc;             // documentation text, owned
};

// ---- argument description of a function ----
struct arginfo {
  char name[sNAMEMAX + 1]; // argument name
  signed char kind;        // KIND_VARIABLE/REFERENCE/REFARRAY/VARARGS, 0 ends
  unsigned char usage;     // USE_CONST when declared const
  int *tags;               // accepted tag ids (allocated)
  int numtags;             // at least 1
  int dim[sDIMEN_MAX];     // dimension sizes, 0 = open
  int idxtag[sDIMEN_MAX];  // tags of the dimension expressions
  int numdim;              // 0..3
  unsigned char hasdefault;// bit 0 default, bit 7 sizeof, bit 6 tagof
  union {
    cell val;              // plain default value
    struct {
      char *symname;       // sizeof/tagof: referenced argument's name
      short level;         // number of "[]" after it
    };
    struct {
      cell *data;          // array default: its cells
      int size;            // length in cells of data
      int arraysize;       // cells to reserve
      cell addr;           // data address, -1 until written
    } array;
  } defvalue;
  int defvalue_tag;        // tag of a plain default value
};

// ---- the result of an expression ----
struct value {
  struct symbol *symbol; // the named variable/array/constant/function, or null
  cell constant;         // constant value / array length / -string length
  int tag;               // tag of the result
  char kind;             // KIND_* of the result
  char chaintruth;       // running truth of a folded comparison chain
  cell *indices;         // constant indices used to reach an array cell
};

#endif
