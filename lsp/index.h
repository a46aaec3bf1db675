// The symbol index of the language server: the declarations of one
// source file as written, with their places, documentation comments and
// parameter documentation, and the locals with the lines they are seen
// on. Built from the text alone, so that it is there for a program that
// does not compile (yet) and for every include file.
#ifndef VESK_LSP_INDEX_H
#define VESK_LSP_INDEX_H

#include <memory>
#include <string>
#include <vector>

namespace orlnls {

enum class SymbolKind {
  Function, Native, Variable, Constant, Define, Enumeration, EnumField, State,
  Local, Parameter,
};

// One parameter of a function or native.
struct Parameter {
  std::string name; // "..." for variable arguments
  std::string text; // as written, the default value included
  std::string doc;  // its "param" element of the documentation
  int line = 0, column = 0; // place of the name
};

// One declaration.
struct Symbol {
  SymbolKind kind = SymbolKind::Variable;
  std::string name;
  int line = 0, column = 0;      // 0-based place of the name (byte column)
  int lastline = 0;              // last line of the declaration (function body, enum)
  std::string declaration;       // as written, blanks and line ends folded
  std::string doc;               // documentation without the param elements
  std::vector<Parameter> params; // functions and natives
  std::string parent;            // enumeration of a field, automaton of a state
  int scopefirst = 0, scopelast = 0; // locals and parameters: lines seen on
  bool prototype = false;        // a forward declaration or prototype
  bool isstatic = false;         // file-scoped global
};

// An #include or #tryinclude line.
struct Include {
  std::string name; // as written between the brackets or quotes
  bool system = false; // written between angle brackets
  int line = 0;
};

// The index of one file.
struct FileIndex {
  std::string path;
  std::shared_ptr<const std::string> text; // the text it was built from
  std::vector<Symbol> globals; // in source order
  std::vector<Symbol> locals;  // locals and parameters of every function
  std::vector<Include> includes;
};

// Indexes `text` as the file `path`.
std::shared_ptr<FileIndex> build_index(const std::string &path,
                                       std::shared_ptr<const std::string> text);

// The documentation text with its "param" elements taken out into
// `params` (by name); leading and trailing blanks trimmed.
std::string split_param_docs(const std::string &doc, std::vector<Parameter> &params);

} // namespace orlnls

#endif
