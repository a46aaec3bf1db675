// ORDER OPTIONS: the one-letter options, read by the compiler libraries and
// listed by them and by the driver, in the order both lists show them.
//
// VESK_OPTIONS(X) calls X(letter, kind, target, shown, usage, driverusage)
// once per option:
// - letter: the character after "-";
// - kind: what may follow the letter (the compiler reads this column):
//     FLAG    nothing; the int `target` is set to 1
//     SWITCH  "+", "-" or nothing (flip); the int `target` takes it
//     VALUE   anything; the function `target` reads it (frame/options.cpp)
//     DRIVER  nothing the compilers accept: listed by the driver only
// - shown: a function giving the value that the compiler's line prints with
//   its one "%c" or "%d" (`noshown` when the line has none);
// - usage: the compiler's usage lines (nullptr: not in its list), without
//   their indentation; "\n" separates the lines of one option;
// - driverusage: the driver's lines ("" when they are the compiler's,
//   nullptr when the driver does not list the option).
//
// The two lists are two texts: the compiler's prints its defaults as they
// stand at the time, the driver's is fixed text that names the options the
// driver reads itself and leaves out those an author rarely needs. Keeping
// them as two columns of one table keeps the letters, their order and the
// texts they share in one place.
#ifndef VESK_FRAME_OPTIONTABLE_H
#define VESK_FRAME_OPTIONTABLE_H

#define VESK_OPTIONS(X)                                                                  \
  X('A', VALUE, option_align, noshown,                                                   \
    "-A<num>  alignment in bytes of the data segment and the stack", "")                 \
  X('a', FLAG, sc_asmfile, noshown, "-a       output assembler code", "")                \
  X('C', SWITCH, sc_compress, shown_compress,                                            \
    "-C[+/-]  compact encoding for output file (default=%c)",                            \
    "-C[+/-]  compact encoding for output file (default=-)")                             \
  X('c', VALUE, option_codepage, noshown,                                                \
    "-c<name> codepage name or number; e.g. 1252 for Windows Latin-1", "")               \
  X('D', DRIVER, none, noshown, nullptr, "-Dpath   active directory path")               \
  X('d', VALUE, option_debug, noshown,                                                   \
    "-d0      no symbolic information, no run-time checks\n"                             \
    "-d1      [default] run-time checks, no symbolic information\n"                      \
    "-d2      full debug information and dynamic checking\n"                             \
    "-d3      full debug information, dynamic checking, no optimization",                \
    "")                                                                                  \
  X('e', VALUE, option_errorfile, noshown,                                               \
    "-e<name> set name of error file (quiet compile)", "")                               \
  X('H', DRIVER, none, noshown, nullptr,                                                 \
    "-H<hwnd> window handle to send a notification message on finish")                  \
  X('i', VALUE, option_include, noshown, "-i<name> path for include files", "")          \
  X('l', FLAG, sc_listing, noshown, "-l       create list file (preprocess only)", "")   \
  X('o', VALUE, option_output, noshown,                                                  \
    "-o<name> set base name of (P-code) output file",                                    \
    "-o<name> set base name of output file")                                             \
  X('p', VALUE, option_prefix, noshown, "-p<name> set name of \"prefix\" file", "")      \
  X('r', VALUE, option_report, noshown,                                                  \
    "-r[name] write cross reference report to console or to specified file", "")         \
  X('S', VALUE, option_stack, shown_stack,                                               \
    "-S<num>  stack/heap size in cells (default=%d)", nullptr)                           \
  X('s', VALUE, option_skip, noshown, "-s<num>  skip lines from the input file", nullptr) \
  X('t', VALUE, option_tabsize, shown_tabsize,                                           \
    "-t<num>  TAB indent size (in character positions, default=%d)", nullptr)            \
  X('v', VALUE, option_verbose, shown_verbose,                                           \
    "-v<num>  verbosity level; 0=quiet, 1=normal, 2=verbose (default=%d)", nullptr)      \
  X('w', VALUE, option_warning, noshown,                                                 \
    "-w<num>  disable a specific warning by its number", nullptr)                        \
  X('X', VALUE, option_limit, noshown, "-X<num>  abstract machine size limit in bytes",  \
    nullptr)                                                                             \
  X('\\', VALUE, option_escape, noshown, "-\\       use '\\' for escape characters",     \
    nullptr)                                                                             \
  X('^', VALUE, option_escape, noshown, "-^       use '^' for escape characters",        \
    nullptr)                                                                             \
  X(';', SWITCH, sc_needsemicolon, shown_semicolon,                                      \
    "-;[+/-]  require a semicolon to end each statement (default=%c)", nullptr)          \
  X('(', VALUE, option_parens, shown_parens,                                             \
    "-([+/-]  require parantheses for function invocation (default=%c)", nullptr)

#include <cstring>
#include <string_view>

// Calls `each` with every line of one option's usage text.
template <typename F> void for_each_usage_line(const char *text, F each) {
  while (*text != '\0') {
    const char *end = strchr(text, '\n');
    size_t length = end != nullptr ? (size_t)(end - text) : strlen(text);
    each(std::string_view(text, length));
    text += length + (end != nullptr ? 1 : 0);
  }
}

#endif
