// Numbered diagnostics: the message tables, the filter, the formatting to
// the console (through vc_error) or the error file, the counters and the
// abort rules; and the byte-pair decoder strexpand.
#include "compiler.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

VC_VAR int errnum = 0;
VC_VAR int warnnum = 0;

namespace {

// ORDER DIAGNOSTICS: entry n - 1 is error n. Each text is a format whose
// conversions are exactly the arguments the callers pass (noted where there
// are any); a text never receives source text as its format.
const char *const errmsg[] = {
    /* 001 */ "expected token: \"%s\", but found \"%s\"\n", // expected, found
    /* 002 */ "only a single statement (or expression) can follow each \"case\"\n",
    /* 003 */ "declaration of a local variable must appear in a compound block\n",
    /* 004 */ "function \"%s\" is not implemented\n", // display name
    /* 005 */ "function may not have arguments\n",
    /* 006 */ "must be assigned to an array\n",
    /* 007 */ "operator cannot be redefined\n",
    /* 008 */ "must be a constant expression; assumed zero\n",
    /* 009 */ "invalid array size (negative, zero or out of bounds)\n",
    /* 010 */ "invalid function or declaration\n",
    /* 011 */ "invalid outside functions\n",
    /* 012 */ "invalid function call, not a valid address\n",
    /* 013 */ "no entry point (no public functions)\n",
    /* 014 */ "invalid statement; not in switch\n",
    /* 015 */ "\"default\" case must be the last case in switch statement\n",
    /* 016 */ "multiple defaults in \"switch\"\n",
    /* 017 */ "undefined symbol \"%s\"\n", // name
    /* 018 */ "initialization data exceeds declared size\n",
    /* 019 */ "not a label: \"%s\"\n", // name
    /* 020 */ "invalid symbol name \"%s\"\n", // token text
    /* 021 */ "symbol already defined: \"%s\"\n", // name
    /* 022 */ "must be lvalue (non-constant)\n",
    /* 023 */ "array assignment must be simple assignment\n",
    /* 024 */ "\"break\" or \"continue\" is out of context\n",
    /* 025 */ "function heading differs from prototype\n",
    /* 026 */ "no matching \"#if...\"\n",
    /* 027 */ "invalid character constant\n",
    /* 028 */ "invalid subscript (not an array or too many subscripts): \"%s\"\n", // name
    /* 029 */ "invalid expression, assumed zero\n",
    /* 030 */ "compound statement not closed at the end of file\n",
    /* 031 */ "unknown directive\n",
    /* 032 */ "array index out of bounds (variable \"%s\")\n", // name
    /* 033 */ "array must be indexed (variable \"%s\")\n", // name
    /* 034 */ "argument does not have a default value (argument %d)\n", // int
    /* 035 */ "argument type mismatch (argument %d)\n", // int
    /* 036 */ "empty statement\n",
    /* 037 */ "invalid string (possibly non-terminated string)\n",
    /* 038 */ "extra characters on line\n",
    /* 039 */ "constant symbol has no size\n",
    /* 040 */ "duplicate \"case\" label (value %" PRIdC ")\n", // cell
    /* 041 */ "invalid ellipsis, array size is not known\n",
    /* 042 */ "invalid combination of class specifiers\n",
    /* 043 */ "character constant exceeds range for packed string\n",
    /* 044 */ "positional parameters must precede all named parameters\n",
    /* 045 */ "too many function arguments\n",
    /* 046 */ "unknown array size (variable \"%s\")\n", // name
    /* 047 */ "array sizes do not match, or destination array is too small\n",
    /* 048 */ "array dimensions do not match\n",
    /* 049 */ "invalid line continuation\n",
    /* 050 */ "invalid range\n",
    /* 051 */ "invalid subscript, use \"[ ]\" operators on major dimensions\n",
    /* 052 */ "multi-dimensional arrays must be fully initialized\n",
    /* 053 */ "exceeding maximum number of dimensions\n",
    /* 054 */ "unmatched closing brace (\"}\")\n",
    /* 055 */ "start of function body without function header\n",
    /* 056 */ "arrays, local variables and function arguments cannot be public (variable \"%s\")\n", // name
    /* 057 */ "unfinished expression before compiler directive\n",
    /* 058 */ "duplicate argument; same argument is passed twice\n",
    /* 059 */ "function argument may not have a default value\n",
    /* 060 */ "multiple \"#else\" directives between \"#if ... #endif\"\n",
    /* 061 */ "\"#elseif\" directive follows an \"#else\" directive\n",
    /* 062 */ "number of operands does not fit the operator\n",
    /* 063 */ "function result tag of operator \"%s\" must be \"%s\"\n", // name, tag
    /* 064 */ "cannot change predefined operators\n",
    /* 065 */ "function argument may only have a single tag (argument %d)\n", // int
    /* 066 */ "function argument may not be a reference argument or an array\n",
    /* 067 */ "variable cannot be both a reference and an array (variable \"%s\")\n", // name
    /* 068 */ "invalid rational number precision in #pragma\n",
    /* 069 */ "rational number format already defined\n",
    /* 070 */ "rational number support was not enabled\n",
    /* 071 */ "user-defined operator must be declared before use (function \"%s\")\n", // name
    /* 072 */ "\"sizeof\" operator is invalid on \"function\" symbols\n",
    /* 073 */ "function arguments can only be an array of the destructor's tag (argument \"%s\")\n", // name
    /* 074 */ "#define pattern must start with an alphabetic character\n",
    /* 075 */ "input line too long (after substitutions)\n",
    /* 076 */ "syntax error in the expression, or invalid function call\n",
    /* 077 */ "malformed UTF-8 encoding, or corrupted file: %s\n", // file name
    /* 078 */ "function uses both \"return\" and \"return <value>\"\n",
    /* 079 */ "inconsistent return types (array & non-array)\n",
    /* 080 */ "unknown symbol, or not a constant symbol (symbol \"%s\")\n", // name
    /* 081 */ "cannot take both \"sizeof\" and \"tagof\" as default of argument \"%s\"\n", // name
    /* 082 */ "user-defined operators and native functions may not have states\n",
    /* 083 */ "a function may only belong to a single automaton (symbol \"%s\")\n", // name
    /* 084 */ "state conflict: one of the states is already assigned to another implementation (symbol \"%s\")\n", // name
    /* 085 */ "no states are defined for function \"%s\"\n", // name
    /* 086 */ "unknown automaton \"%s\"\n", // name
    /* 087 */ "unknown state \"%s\" for automaton \"%s\"\n", // state, automaton
};
static_assert(sizeof errmsg / sizeof errmsg[0] == LAST_ERROR - FIRST_ERROR + 1,
              "one text per error");

// ORDER DIAGNOSTICS: entry n - 100 is fatal error n.
const char *const fatalmsg[] = {
    /* 100 */ "cannot read from file: \"%s\"\n", // file name
    /* 101 */ "cannot write to file: \"%s\"\n", // file name, or "disk full"
    /* 102 */ "table overflow: \"%s\"\n", // table name
    /* 103 */ "insufficient memory\n",
    /* 104 */ "invalid assembler instruction \"%s\"\n", // mnemonic
    /* 105 */ "numeric overflow, exceeding capacity\n",
    /* 106 */ "compiled program exceeds the size limit, or compact encoding made it larger\n",
    /* 107 */ "too many error messages on one line\n",
    /* 108 */ "codepage mapping file not found\n",
    /* 109 */ "invalid path: \"%s\"\n", // directory
    /* 110 */ "assertion failed: %s\n", // expression text
    /* 111 */ "user error: %s\n", // text of the #error line
};
static_assert(sizeof fatalmsg / sizeof fatalmsg[0] == LAST_FATAL - FIRST_FATAL + 1,
              "one text per fatal error");

// ORDER DIAGNOSTICS: entry n - 200 is warning n.
const char *const warnmsg[] = {
    /* 200 */ "symbol \"%s\" is truncated to %d characters\n", // name, 31
    /* 201 */ "redefinition of constant/macro (symbol \"%s\")\n", // name
    /* 202 */ "number of arguments does not match definition\n",
    /* 203 */ "symbol is never used: \"%s\"\n", // name
    /* 204 */ "symbol is assigned a value that is never used: \"%s\"\n", // name
    /* 205 */ "redundant code: constant expression is zero\n",
    /* 206 */ "redundant test: constant expression is non-zero\n",
    /* 207 */ "unknown #pragma, or invalid value: \"%s\"\n", // name (with the value)
    /* 208 */ "function with tag result used before definition, forcing reparse\n",
    /* 209 */ "function \"%s\" should return a value\n", // display name
    /* 210 */ "possible use of a symbol before its initialization\n",
    /* 211 */ "possibly unintended assignment\n",
    /* 212 */ "possibly unintended bitwise operation\n",
    /* 213 */ "tag mismatch\n",
    /* 214 */ "possibly a \"const\" array argument was intended\n",
    /* 215 */ "expression has no effect\n",
    /* 216 */ "nested comment\n",
    /* 217 */ "loose indentation\n",
    /* 218 */ "old style prototypes used with optional semicolons\n",
    /* 219 */ "local variable shadows a variable at a preceding level\n",
    /* 220 */ "expression with tag override must appear between parentheses (\"%s\")\n", // token text
    /* 221 */ "label name \"%s\" shadows tag name\n", // name
    /* 222 */ "number of digits exceeds rational number precision\n",
    /* 223 */ "redundant \"sizeof\": argument size is always 1 (symbol \"%s\")\n", // name
    /* 224 */ "indeterminate array size in \"sizeof\" expression (symbol \"%s\")\n", // name
    /* 225 */ "unreachable code\n",
    /* 226 */ "a variable is assigned to itself (symbol \"%s\")\n", // name
    /* 227 */ "more initializers than enum fields\n",
    /* 228 */ "length of initializer exceeds size of the enum field\n",
    /* 229 */ "index tag mismatch (symbol \"%s\")\n", // name
    /* 230 */ "no implementation for state \"%s\" in function \"%s\", no fall-back\n", // state, function
    /* 231 */ "state list on a forward declaration is ignored\n",
    /* 232 */ "output file is written, but with compact encoding disabled\n",
    /* 233 */ "debug information is incomplete: a list was cut to %d records\n", // 65535
};
static_assert(sizeof warnmsg / sizeof warnmsg[0] == LAST_WARNING - FIRST_WARNING + 1,
              "one text per warning");

// Class words, indexed by number / 100.
const char *const classword[3] = {"error", "fatal error", "warning"};

// Set when an error was shown in the current statement; while set only
// fatal errors are shown.
int stmtflag = 0;
// First line of the expression being compiled, -1 when none is marked.
int exprstart = -1;
// Line and file number of the last diagnostic shown.
int lastline = -1;
int lastfile = -1;
// Errors shown on the current line.
int samelinecount = 0;
// Bit n set: warning 200 + n is off. Persists for the life of the library.
unsigned char warndisable[(LAST_WARNING - FIRST_WARNING) / 8 + 1];

// Closes the assembler memory file without writing it.
void drop_asmfile() {
  if (outf != nullptr) {
    vc_closeasm(outf, 1);
    outf = nullptr;
  }
}

// Calls vc_error with a message that takes no arguments.
int host_error(int number, const char *message, const char *filename,
               int firstline, int lastline_, ...) {
  va_list ap;
  va_start(ap, lastline_);
  int result = vc_error(number, message, filename, firstline, lastline_, ap);
  va_end(ap);
  return result;
}

} // namespace

VC_API const char *diag_message(int number) {
  if (number >= FIRST_ERROR && number <= LAST_ERROR)
    return errmsg[number - FIRST_ERROR];
  if (number >= FIRST_FATAL && number <= LAST_FATAL)
    return fatalmsg[number - FIRST_FATAL];
  if (number >= FIRST_WARNING && number <= LAST_WARNING)
    return warnmsg[number - FIRST_WARNING];
  return nullptr;
}

std::string diag_prefix(int number, const char *filename, int firstline, int lastline) {
  int cls = number / 100;
  if (cls < 0 || cls > 2)
    cls = 0;
  char lines[32] = "";
  if (lastline > 0 && firstline > 0 && firstline != lastline)
    snprintf(lines, sizeof lines, "(%d -- %d)", firstline, lastline);
  else if (lastline > 0)
    snprintf(lines, sizeof lines, "(%d)", lastline);
  std::string prefix;
  if (filename == nullptr || filename[0] == '\0') {
    prefix = DIAG_COMMANDLINE; // no source is open: the command line is at fault
  } else {
    prefix = filename;
    prefix += lines;
  }
  char tail[48];
  snprintf(tail, sizeof tail, " : %s %03d: ", classword[cls], number);
  return prefix + tail;
}

VC_API void reset_diagnostics(void) {
  errnum = 0;
  warnnum = 0;
  stmtflag = 0;
  exprstart = -1;
  lastline = -1;
  lastfile = -1;
  samelinecount = 0;
}

VC_API int diag(int number, ...) {
  const char *message = diag_message(number);
  if (message == nullptr)
    return 0; // not a diagnostic number: nothing to show
  int cls = number / 100;
  bool fatal = cls == 1;
  if (!fatal && (stmtflag || sc_status != 2))
    return 0;
  if (cls == 2) {
    int bit = number - FIRST_WARNING;
    if (warndisable[bit / 8] & (1u << (bit % 8)))
      return 0;
  }
  if (cls == 0) {
    stmtflag = 1;
    errnum++;
  } else if (fatal) {
    errnum++;
  } else {
    warnnum++;
  }

  // Before the main file is open, and while no pass reads a source, a
  // diagnostic is about the command line: it names no file and no line.
  // A diagnostic about the program as a whole (raised before the pass
  // reads its first line) names the main file without a line.
  const bool insource = sc_status != 0 && inpfname != nullptr && inpfname[0] != '\0';
  const char *filename = insource ? inpfname : nullptr;
  const int lastline_ = insource && fline > 0 ? fline : 0;
  const int firstline = lastline_ > 0 && exprstart > 0 && exprstart != fline ? exprstart : -1;
  if (errfname[0] != '\0' && !frame_companion()) {
    FILE *fp = frame_open_errfile();
    if (fp != nullptr) {
      fputs(diag_prefix(number, filename, firstline, lastline_).c_str(), fp);
      va_list ap;
      va_start(ap, number);
      char text[1024];
      vsnprintf(text, sizeof text, message, ap);
      va_end(ap);
      fputs(text, fp);
      fclose(fp);
    }
  } else {
    va_list ap;
    va_start(ap, number);
    int stop = vc_error(number, message, filename, firstline, lastline_, ap);
    va_end(ap);
    if (stop != 0) {
      drop_asmfile();
      throw vc_abort{3};
    }
  }

  if (fatal || errnum > 25) {
    if (errfname[0] == '\0')
      host_error(0, "\nCompilation aborted.", nullptr, 0, 0);
    drop_asmfile();
    throw vc_abort{2};
  }

  bool sameline;
  if (exprstart < 0)
    sameline = lastfile == fcurrent && lastline == fline;
  else
    sameline = lastfile == fcurrent && lastline >= exprstart && lastline <= fline;
  if (!sameline)
    samelinecount = 0;
  lastline = fline;
  lastfile = fcurrent;
  if (cls == 0 && ++samelinecount > 2)
    diag(107);
  return 0;
}

VC_API int errorset(int code) {
  switch (code) {
  case ERRSET_RESET:
    stmtflag = 0;
    break;
  case ERRSET_FORCE:
    stmtflag = 1;
    break;
  case ERRSET_MARKEXPR:
    exprstart = fline;
    break;
  case ERRSET_RELEASEEXPR:
    exprstart = -1;
    break;
  default:
    break;
  }
  return 0;
}

VC_API int vc_enablewarning(int number, int enable) {
  if (number < FIRST_WARNING || number > LAST_WARNING)
    return 0;
  int bit = number - FIRST_WARNING;
  unsigned char mask = (unsigned char)(1u << (bit % 8));
  switch (enable) {
  case 0:
    warndisable[bit / 8] |= mask;
    break;
  case 1:
    warndisable[bit / 8] &= (unsigned char)~mask;
    break;
  case 2:
    warndisable[bit / 8] ^= mask;
    break;
  default:
    break;
  }
  return 1;
}

VC_API int strexpand(char *dest, const unsigned char *source, int maxlen,
                     const unsigned char *pairtable) {
  unsigned char stack[16];
  int top = 0;
  int count = 1;
  int room = maxlen;
  for (;;) {
    unsigned char c;
    if (top > 0) {
      c = stack[--top];
    } else {
      c = *source++;
      if (c == 0)
        break;
    }
    if (c >= 128) {
      // A pair: its first byte must come out first. A table that nests
      // deeper than the stack drops the excess rather than overrun it.
      if (top <= (int)sizeof stack - 2) {
        stack[top++] = pairtable[2 * (c - 128) + 1];
        stack[top++] = pairtable[2 * (c - 128)];
      }
    } else {
      count++;
      if (room > 1) {
        *dest++ = (char)c;
        room--;
      }
    }
  }
  if (maxlen > 0)
    *dest = '\0';
  return count;
}
