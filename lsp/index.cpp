// The symbol index: a tokenizer that keeps the places of tokens and the
// documentation comments, and a forgiving declaration parser over its
// tokens. It never fails: what it does not understand it steps over.
#include "index.h"


#include <cstdlib>
#include <cstring>

#include "text.h"

namespace orlnls {

namespace {

// Turns one source text into a FileIndex of includes and of global and local symbols with their
// documentation. build_index makes two passes: Tokenizer fills a vector of tokens and a separate
// list of documentation comments, then Parser walks the tokens with one cursor and appends
// symbols. Comments and declarations meet again by line number: a second cursor over the comments
// moves only forward, so a comment is given out once at most. The tokens end in an End token, on
// which the parser's loops and lookahead rely, so the passes must run in this order.
struct Token {
  enum Type { Name, Number, String, Character, Punct, Directive, End } type = End;
  std::string text; // the token; a directive: its logical line
  // Both count from 0; the column is in bytes from the start of the line.
  int line = 0, column = 0;
  size_t begin = 0, end = 0; // byte range in the file
};

// A documentation comment and the line it starts on.
struct DocItem {
  // Counts from 0 like the lines of tokens, since take_docs is called with token lines.
  int line = 0;
  std::string text;
};

// Removes blanks at both ends.
std::string trim(const std::string &text) {
  size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos)
    return std::string();
  size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Folds every run of blanks and line ends into one blank.
std::string fold(const std::string &text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    // The backslash counts as a blank so that a declaration joined over several lines shows as
    // one.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\' || c == '\a') {
      // A blank is only owed here and written before the next visible character, so none appears
      // at either end: "  a \t b " becomes "a b".
      blank = !out.empty();
    } else {
      if (blank)
        out += ' ';
      blank = false;
      out += c;
    }
  }
  return out;
}

// The text of a documentation block comment (between its opening and
// closing marks): each line without its leading blanks and asterisks.
std::string doc_block_text(const std::string &body) {
  std::string out;
  size_t start = 0;
  // The test allows start == size so that an empty last line is still handled; the step to end + 1
  // then passes the size and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos)
      end = body.size();
    std::string line = body.substr(start, end - start);
    size_t skip = 0;
    while (skip < line.size() && (line[skip] == ' ' || line[skip] == '\t' || line[skip] == '*'))
      skip++;
    line = trim(line.substr(skip));
    // Empty lines before the first text leave no trace, while those between text lines stay as
    // paragraph breaks.
    if (!out.empty())
      out += '\n';
    out += line;
    start = end + 1;
  }
  return trim(out);
}

// Keeps references to the caller's text and vectors, which must outlive it. It makes a single
// pass, and whatever it cannot classify becomes a punctuation token of one character.
class Tokenizer {
public:
  Tokenizer(const std::string &text, std::vector<Token> &tokens, std::vector<DocItem> &docs)
      : text_(text), tokens_(tokens), docs_(docs) {}

  void run() {
    // Stays true over blanks and comments, so a '#' behind a block comment still opens a
    // directive, but one behind another token does not.
    bool linestart = true;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        advance();
        linestart = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        advance();
        continue;
      }
      // linestart is left as it was, so a '#' that begins the continuation of a line with tokens
      // on it is no directive.
      if (c == '\\' && peek(1) == '\n') { // a joined line
        advance();
        advance();
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        block_comment();
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        line_comment();
        continue;
      }
      if (c == '#' && linestart) {
        directive();
        continue;
      }
      linestart = false;
      Token token;
      token.line = line_;
      token.column = (int)(pos_ - linestart_);
      token.begin = pos_;
      if (is_name_char(c) && !(c >= '0' && c <= '9')) {
        token.type = Token::Name;
        while (pos_ < text_.size() && is_name_char(text_[pos_]))
          advance();
      } else if (c >= '0' && c <= '9') {
        token.type = Token::Number;
        // A dot belongs to the number unless a second dot follows: "1.5" is one token, while
        // "0..9" gives "0", ".", "." and "9".
        while (pos_ < text_.size() && (is_name_char(text_[pos_]) ||
                                       (text_[pos_] == '.' && peek(1) != '.')))
          advance();
      } else if (c == '"' || c == '\'') {
        token.type = c == '"' ? Token::String : Token::Character;
        quoted(c);
      } else if (c == '.' && peek(1) == '.' && peek(2) == '.') {
        token.type = Token::Punct;
        advance();
        advance();
        advance();
      } else if (c == ':' && peek(1) == ':') {
        // Kept as one token so that the parser's tests for the ":" of a tag do not match half of
        // it.
        token.type = Token::Punct;
        advance();
        advance();
      } else {
        token.type = Token::Punct;
        advance();
      }
      token.end = pos_;
      token.text = text_.substr(token.begin, token.end - token.begin);
      tokens_.push_back(std::move(token));
    }
    // The sentinel lies one line below the text, so that a last declaration without a semicolon
    // also counts as ended by a line end.
    Token end;
    end.type = Token::End;
    end.line = line_ + 1;
    end.begin = end.end = text_.size();
    tokens_.push_back(end);
  }

private:
  // The zero past the end equals none of the marks tested for, so lookahead needs no bounds checks
  // at the callers.
  char peek(size_t ahead) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  // Every move goes through here, as this alone keeps line_ and linestart_ in step with pos_.
  // Callers make sure that a character is left; otherwise pos_ would pass the end.
  void advance() {
    if (text_[pos_] == '\n') {
      line_++;
      linestart_ = pos_ + 1;
    }
    pos_++;
  }

  // A string or character constant: up to the closing quote that the
  // escape character does not escape, or the end of the line.
  void quoted(char quote) {
    advance();
    // The line end itself is not consumed, so run still sees it and an unclosed quote spoils only
    // its own line.
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      char c = text_[pos_];
      // Taking the escape and the next character together keeps an escaped quote from closing the
      // constant: "a^"b" is one token of six characters. Before a line end the escape is an
      // ordinary character.
      if (c == '^' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') {
        advance();
        advance();
        continue;
      }
      advance();
      if (c == quote)
        return;
    }
  }

  void block_comment() {
    // Saved first because line_ moves on while the comment is read.
    int line = line_;
    bool doc = peek(2) == '*' && (unsigned char)peek(3) <= ' ';
    size_t start = pos_ + (doc ? 3 : 2);
    advance();
    advance();
    while (pos_ < text_.size() && !(text_[pos_] == '*' && peek(1) == '/'))
      advance();
    size_t end = pos_;
    if (pos_ < text_.size()) {
      advance();
      advance();
    }
    if (doc && start <= end) {
      std::string body = doc_block_text(text_.substr(start, end - start));
      if (!body.empty())
        docs_.push_back({line, body});
    }
  }

  void line_comment() {
    // As with block comments, a blank or line end must follow the mark, so a ruler of slashes is
    // not taken as documentation.
    bool doc = peek(2) == '/' && (unsigned char)peek(3) <= ' ';
    size_t start = pos_ + 3;
    while (pos_ < text_.size() && text_[pos_] != '\n')
      advance();
    if (doc && start <= pos_) {
      std::string body = trim(text_.substr(start, pos_ - start));
      if (!docs_.empty() && docs_.back().line == line_ - 1 && lastdocline_ == line_ - 1) {
        docs_.back().text += '\n';
        docs_.back().text += body;
      } else {
        docs_.push_back({line_, body});
      }
      lastdocline_ = line_;
    }
  }

  // A directive: its logical line (joined lines included, comments left
  // out) becomes one token.
  void directive() {
    Token token;
    token.type = Token::Directive;
    token.line = line_;
    token.column = (int)(pos_ - linestart_);
    token.begin = pos_;
    std::string line;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      char c = text_[pos_];
      // The blank keeps the words on both sides apart; the line count still advances, since
      // advance passes over the line end.
      if (c == '\\' && peek(1) == '\n') {
        advance();
        advance();
        line += ' ';
        continue;
      }
      if (c == '/' && peek(1) == '/')
        break;
      if (c == '/' && peek(1) == '*') {
        // The comment may span lines: the directive then continues behind it, because this loop
        // sees only line ends outside comments. A documentation comment found here is still
        // recorded.
        block_comment();
        line += ' ';
        continue;
      }
      if (c == '"' || c == '\'') {
        size_t from = pos_;
        quoted(c);
        line += text_.substr(from, pos_ - from);
        continue;
      }
      line += c;
      advance();
    }
    // Text is left here only after a "//"; it is skipped without line_comment, so a "///" behind a
    // directive gives no documentation.
    while (pos_ < text_.size() && text_[pos_] != '\n')
      advance();
    // The byte range covers the raw text, whereas the token's text has comments and joins
    // replaced, so their lengths can differ.
    token.end = pos_;
    token.text = line;
    tokens_.push_back(std::move(token));
  }

  const std::string &text_;
  std::vector<Token> &tokens_;
  std::vector<DocItem> &docs_;
  size_t pos_ = 0;
  size_t linestart_ = 0;
  int line_ = 0;
  int lastdocline_ = -2;
};

// const is missing on purpose of the callers' tests: they check for it apart, because it turns a
// declaration into variables.
bool is_specifier(const std::string &word) {
  return word == "new" || word == "static" || word == "public" || word == "stock";
}

// Asked only for names in column 0 inside a function body, since "new" and "static" also begin
// local declarations.
bool is_toplevel_word(const std::string &word) {
  return word == "native" || word == "forward" || word == "public" || word == "stock" ||
         word == "enum" || word == "operator" || word == "new" || word == "static" ||
         word == "const";
}

// Each parsing method works on the token at i_ and leaves i_ at the first token it did not use. A
// method that gives up just returns, and run goes on from there.
class Parser {
public:
  Parser(const std::string &text, std::vector<Token> &tokens, std::vector<DocItem> &docs,
         FileIndex &index)
      : text_(text), tokens_(tokens), docs_(docs), index_(index) {}

  // Each branch moves i_ by at least one token, so the loop reaches End on any input.
  void run() {
    while (tok().type != Token::End) {
      const Token &t = tok();
      if (t.type == Token::Directive) {
        directive(true);
        i_++;
      } else if (t.type == Token::Name) {
        toplevel();
      } else if (is(t, "{")) {
        // A block that no declaration has claimed is skipped whole, so that its statements are not
        // read as globals.
        skip_block();
      } else {
        i_++;
      }
    }
  }

private:
  // Indexes past the end give the End token. The parser never changes tokens_, so a reference
  // stays valid when i_ moves, but it goes on naming the old token.
  const Token &tok(size_t ahead = 0) const {
    size_t at = i_ + ahead;
    return at < tokens_.size() ? tokens_[at] : tokens_.back();
  }
  static bool is(const Token &t, const char *text) {
    return (t.type == Token::Punct || t.type == Token::Name) && t.text == text;
  }
  // Cut from the file text and not joined from tokens, so the spacing of the source is kept apart
  // from the folded runs of blanks.
  std::string source(size_t begin, size_t end) const {
    if (end < begin)
      return std::string();
    return fold(text_.substr(begin, end - begin));
  }

  // The documentation comments up to line `line` that no declaration has
  // taken yet.
  std::string take_docs(int line) {
    std::string out;
    while (doc_ < docs_.size() && docs_[doc_].line <= line) {
      if (!out.empty())
        out += "\n\n";
      out += docs_[doc_].text;
      doc_++;
    }
    return out;
  }
  // Passes over comments inside a function body, which would otherwise go to the next declaration.
  void drop_docs(int line) {
    while (doc_ < docs_.size() && docs_[doc_].line <= line)
      doc_++;
  }

  // Whether a function head starts at the current token: [tag:] name "("
  // or [tag:] "operator".
  bool at_function() const {
    // Only looks ahead and consumes nothing; function reads the same tokens again, tag included.
    size_t k = 0;
    if (tok(k).type == Token::Name && is(tok(k + 1), ":") && tok(k + 2).type == Token::Name)
      k += 2;
    if (tok(k).type != Token::Name)
      return false;
    return tok(k).text == "operator" || is(tok(k + 1), "(");
  }

  // Chooses the kind of declaration from its first words. start keeps the index of the first one,
  // so that the declaration text includes the specifiers already stepped over.
  void toplevel() {
    const Token &t = tok();
    size_t start = i_;
    if (t.text == "native" || t.text == "forward") {
      i_++;
      // Words such as "public" after "forward" do not change the kind; they remain visible in the
      // declaration text through start.
      while (tok().type == Token::Name && is_specifier(tok().text))
        i_++;
      function(start, t.text == "native" ? SymbolKind::Native : SymbolKind::Function,
               t.text == "forward");
    } else if (t.text == "enum") {
      enumeration();
    } else if (t.text == "const") {
      i_++;
      variables(start, SymbolKind::Constant, false);
    } else if (is_specifier(t.text)) {
      bool isstatic = false, isconst = false;
      while (tok().type == Token::Name && (is_specifier(tok().text) || tok().text == "const")) {
        isstatic = isstatic || tok().text == "static";
        isconst = isconst || tok().text == "const";
        i_++;
      }
      // The lookahead tells the two apart: "static A:f(" is a function and "static A:x;" a
      // variable. With const among the specifiers it is always read as variables.
      if (!isconst && at_function())
        function(start, SymbolKind::Function, false, isstatic);
      else
        variables(start, SymbolKind::Variable, isstatic);
    } else if (at_function()) {
      function(start, SymbolKind::Function, false);
    } else {
      i_++;
    }
  }

  // Leaves i_ on the directive, which the caller steps over. Includes are recorded everywhere,
  // defines only at the top level.
  void directive(bool toplevel) {
    const Token &t = tok();
    // The '#' is cut off and blanks after it are allowed, so "#  include" works too.
    std::string line = t.text.substr(1);
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos)
      return;
    size_t q = p;
    while (q < line.size() && is_name_char(line[q]))
      q++;
    std::string word = line.substr(p, q - p);
    std::string rest = trim(line.substr(q));
    if (word == "include" || word == "tryinclude") {
      Include include;
      include.line = t.line;
      if (!rest.empty() && (rest[0] == '<' || rest[0] == '"')) {
        char close = rest[0] == '<' ? '>' : '"';
        size_t end = rest.find(close, 1);
        include.system = rest[0] == '<';
        // The closing mark is searched from 1, behind the opening one: in "<core>" it is at 5,
        // which leaves the 4 characters "core". Without a closing mark the whole rest is the name.
        include.name = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      } else {
        include.name = rest;
      }
      include.name = trim(include.name);
      if (!include.name.empty())
        index_.includes.push_back(include);
    } else if (word == "define" && toplevel) {
      // The name ends at the first other character, so "MAX(%1,%2)" is indexed as "MAX", while its
      // pattern stays in the declaration text.
      size_t n = 0;
      while (n < rest.size() && is_name_char(rest[n]))
        n++;
      if (n == 0)
        return;
      Symbol sym;
      sym.kind = SymbolKind::Define;
      sym.name = rest.substr(0, n);
      sym.line = sym.lastline = t.line;
      size_t at = t.text.find(sym.name, 1);
      sym.column = t.column + (int)(at == std::string::npos ? 0 : at);
      sym.declaration = fold("#define " + rest);
      sym.doc = take_docs(t.line);
      index_.globals.push_back(std::move(sym));
    }
  }

  // Steps over a balanced "{ ... }" at the current token.
  void skip_block() {
    // The loop tests at its end because depth is 0 until the opening brace has been counted. An
    // unclosed block runs to End.
    int depth = 0;
    do {
      if (is(tok(), "{"))
        depth++;
      else if (is(tok(), "}"))
        depth--;
      i_++;
    } while (depth > 0 && tok().type != Token::End);
  }

  // Steps over a balanced group opened by the current token ("(", "[" or
  // "{"), to the token after its closing one.
  void skip_group() {
    // The three kinds of bracket share one counter and are not matched against each other, so a
    // wrong closing bracket still ends the group.
    int depth = 0;
    do {
      const Token &t = tok();
      if (is(t, "(") || is(t, "[") || is(t, "{"))
        depth++;
      else if (is(t, ")") || is(t, "]") || is(t, "}"))
        depth--;
      i_++;
    } while (depth > 0 && tok().type != Token::End);
  }

  // A tag label at the current token: "Name:" or "{A, B}:"; stepped over.
  void skip_tag() {
    if (tok().type == Token::Name && is(tok(1), ":")) {
      i_ += 2;
    } else if (is(tok(), "{")) {
      // Braces are a tag list only if a colon follows the group. In "enum { A, B }" none does, so
      // i_ goes back and the enumeration finds its body.
      size_t save = i_;
      skip_group();
      if (is(tok(), ":"))
        i_++;
      else
        i_ = save;
    }
  }

  void note_state(const std::string &automaton, const Token &name) {
    // A state is noted wherever it is mentioned, so the first place found stands for it and later
    // ones are ignored. The same name under another automaton is a separate symbol.
    for (const Symbol &s : index_.globals)
      if (s.kind == SymbolKind::State && s.name == name.text && s.parent == automaton)
        return;
    Symbol sym;
    sym.kind = SymbolKind::State;
    sym.name = name.text;
    sym.parent = automaton;
    sym.line = sym.lastline = name.line;
    sym.column = name.column;
    sym.declaration = "state " + (automaton.empty() ? name.text : automaton + ":" + name.text);
    index_.globals.push_back(std::move(sym));
  }

  // One parameter from tokens [first, last).
  Parameter parameter(size_t first, size_t last) {
    // The caller passes a range of at least one token, which the access to last - 1 needs.
    Parameter param;
    param.text = source(tokens_[first].begin, tokens_[last - 1].end);
    for (size_t k = first; k < last; k++) {
      const Token &t = tokens_[k];
      if (is(t, "[") || is(t, "="))
        break;
      if (t.text == "...") {
        param.name = "...";
        break;
      }
      // Later names overwrite earlier ones: in "{A, B}:c" the name is first A, then B and at last
      // c. In "const A:b[]" const and the tag A are passed over, and the loop stops at the bracket
      // with b.
      if (t.type == Token::Name && t.text != "const" &&
          !(k + 1 < last && is(tokens_[k + 1], ":"))) {
        param.name = t.text;
        param.line = t.line;
        param.column = t.column;
      }
    }
    return param;
  }

  // function = [tag ":"] name "(" params ")" ["<" states ">"] (block | ";"
  //            | "=" alias | statement); at the name, `start` at the first
  // specifier.
  void function(size_t start, SymbolKind kind, bool prototype, bool isstatic = false) {
    skip_tag();
    if (tok().type != Token::Name) {
      return;
    }
    Symbol sym;
    sym.kind = kind;
    sym.isstatic = isstatic;
    sym.line = tok().line;
    sym.column = tok().column;
    sym.name = tok().text;
    i_++;
    if (sym.name == "operator") {
      // The tokenizer splits most operators into single characters, so they are joined here:
      // "operator==(" gives "operator==".
      while (tok().type == Token::Punct && !is(tok(), "(") && tok().type != Token::End) {
        sym.name += tok().text;
        i_++;
      }
    }
    if (!is(tok(), "("))
      return;
    size_t open = i_;
    skip_group();
    // i_ is behind the closing parenthesis now, so this is its index; if the list is never closed,
    // it is the last token before End.
    size_t close = i_ - 1;
    // parameters split at the commas outside brackets
    int depth = 0;
    size_t first = open + 1;
    for (size_t k = open + 1; k <= close && k < tokens_.size(); k++) {
      const Token &t = tokens_[k];
      if (is(t, "(") || is(t, "[") || is(t, "{"))
        depth++;
      else if ((is(t, ")") || is(t, "]") || is(t, "}")) && k != close)
        depth--;
      // The closing parenthesis acts as a final comma that cuts off the last parameter. In "(a,
      // b[2])" the ranges are "a" and "b[2]".
      if ((depth == 0 && is(t, ",")) || k == close) {
        // False for an empty list, where close directly follows open, so "()" gives no parameters.
        if (k > first)
          sym.params.push_back(parameter(first, k));
        first = k + 1;
      }
    }
    size_t headend = tokens_[close].end;
    if (is(tok(), "<")) {
      i_++;
      // A "{" or ";" ends the list too, so that a missing ">" does not swallow the body.
      while (!is(tok(), ">") && tok().type != Token::End && !is(tok(), "{") && !is(tok(), ";")) {
        if (tok().type == Token::Name) {
          if (is(tok(1), ":") && tok(2).type == Token::Name) {
            // In "<a:b, c>" b is noted under the automaton a, and c under none.
            note_state(tok().text, tok(2));
            i_ += 3;
            continue;
          }
          note_state("", tok());
        }
        i_++;
      }
      if (is(tok(), ">")) {
        headend = tok().end;
        i_++;
      }
    }
    sym.declaration = source(tokens_[start].begin, headend);
    if (kind == SymbolKind::Native && is(tok(), "=")) {
      i_++;
      if (tok().type == Token::Name)
        i_++;
    }
    int headline = tokens_[close].line;
    if (is(tok(), "{") && kind != SymbolKind::Native && !prototype) {
      // Only comments up to the opening brace are taken; those in the body are left for body to
      // drop.
      sym.doc = take_docs(tok().line);
      sym.doc = split_param_docs(sym.doc, sym.params);
      // The function is stored before its body is read, so it precedes the states found there.
      // Those are appended to the same vector and may move its elements, hence the index instead
      // of a reference.
      size_t at = index_.globals.size();
      index_.globals.push_back(sym);
      int last = body(sym, headline);
      index_.globals[at].lastline = last;
      return;
    }
    if (is(tok(), ";")) {
      i_++;
      if (kind == SymbolKind::Function)
        sym.prototype = true;
    } else if (kind == SymbolKind::Function && !prototype) {
      // a body that is a single statement
      while (!is(tok(), ";") && tok().type != Token::End && tok().line == headline)
        i_++;
      if (is(tok(), ";"))
        i_++;
    }
    sym.prototype = sym.prototype || prototype;
    // The line of the last token consumed, so a comment behind the declaration on that same line
    // still belongs to it.
    sym.lastline = tokens_[i_ > 0 ? i_ - 1 : 0].line;
    sym.doc = split_param_docs(take_docs(sym.lastline), sym.params);
    index_.globals.push_back(std::move(sym));
  }

  // Whether the current token, inside a function body, plainly starts a
  // new top-level declaration (the body before it lacks a closing brace).
  bool toplevel_inside_body() const {
    const Token &t = tok();
    // Column 0 is the main sign: in indented code the same words are ordinary statements.
    if (t.column != 0 || t.type != Token::Name)
      return false;
    if (is_toplevel_word(t.text))
      return true;
    if (!at_function())
      return false;
    // name(...) followed by a body or a state list
    size_t k = i_;
    // Finds the parenthesis that closes the head. What follows tells "f(x)" with a body from the
    // call "f(x);" written in column 0.
    while (k < tokens_.size() && !is(tokens_[k], "("))
      k++;
    int depth = 0;
    for (; k < tokens_.size(); k++) {
      if (is(tokens_[k], "("))
        depth++;
      else if (is(tokens_[k], ")") && --depth == 0)
        break;
    }
    return k + 1 < tokens_.size() && (is(tokens_[k + 1], "{") || is(tokens_[k + 1], "<"));
  }

  // A function body at "{": its locals and state references. Returns the
  // line of its closing brace.
  int body(const Symbol &function, int headline) {
    // Parameters are appended from here on, ahead of the locals of the body, so they can be found
    // again once the last line is known.
    size_t paramfirst = index_.locals.size();
    for (const Parameter &p : function.params) {
      if (p.name.empty() || p.name == "...")
        continue;
      Symbol sym;
      sym.kind = SymbolKind::Parameter;
      sym.name = p.name;
      sym.line = p.line;
      sym.column = p.column;
      sym.declaration = p.text;
      sym.doc = p.doc;
      sym.parent = function.name;
      sym.scopefirst = function.line;
      index_.locals.push_back(std::move(sym));
    }
    (void)headline;
    // Positions in index_.locals, not pointers, because that vector grows while the blocks are
    // open.
    std::vector<std::vector<size_t>> blocks; // locals declared in each open block
    int lastline = tok().line;
    while (tok().type != Token::End) {
      const Token &t = tok();
      // blocks is empty only on the first round, at the opening brace itself, where the test must
      // not run.
      if (!blocks.empty() && toplevel_inside_body())
        break;
      // Set after the test above, so that the first line of the next declaration is not counted as
      // part of this function.
      lastline = t.line;
      if (is(t, "{")) {
        blocks.emplace_back();
        i_++;
      } else if (is(t, "}")) {
        // The body starts with "{", and the loop ends when the last block closes, so there is
        // always a block to take here.
        for (size_t k : blocks.back())
          index_.locals[k].scopelast = t.line;
        blocks.pop_back();
        i_++;
        if (blocks.empty())
          break;
      } else if (t.type == Token::Directive) {
        directive(false);
        i_++;
      } else if (t.type == Token::Name && (t.text == "new" || t.text == "static") &&
                 !blocks.empty()) {
        size_t before = index_.locals.size();
        size_t start = i_;
        while (tok().type == Token::Name && (tok().text == "new" || tok().text == "static" ||
                                             tok().text == "const"))
          i_++;
        variables(start, SymbolKind::Local, false);
        // One statement may declare several names; all of them go out of scope with the innermost
        // open block.
        for (size_t k = before; k < index_.locals.size(); k++)
          blocks.back().push_back(k);
      } else if (t.type == Token::Name && t.text == "state" && tok(1).type == Token::Name) {
        if (is(tok(2), ":") && tok(3).type == Token::Name) {
          note_state(tok(1).text, tok(3));
          i_ += 4;
        } else {
          note_state("", tok(1));
          i_ += 2;
        }
      } else {
        i_++;
      }
    }
    // Blocks are left over only when the body was not closed; their locals then reach to the last
    // line that was read.
    for (auto &block : blocks)
      for (size_t k : block)
        index_.locals[k].scopelast = lastline;
    // Nameless parameters and "..." were not stored, so this range can run into the locals of the
    // body; the test of the kind leaves those alone.
    for (size_t k = paramfirst; k < paramfirst + function.params.size() && k < index_.locals.size();
         k++)
      if (index_.locals[k].kind == SymbolKind::Parameter && index_.locals[k].scopelast == 0)
        index_.locals[k].scopelast = lastline;
    drop_docs(lastline);
    return lastline;
  }

  // Whether a declaration ends between the previous token and the current
  // one at a line end (statements need no semicolon).
  bool ends_at_line_end() const {
    if (i_ == 0)
      return false;
    const Token &prev = tokens_[i_ - 1];
    const Token &t = tok();
    if (t.line == prev.line)
      return false;
    // The value can end here only behind an operand or a closing bracket: after "a +" at the end
    // of a line it goes on.
    bool complete = prev.type == Token::Name || prev.type == Token::Number ||
                    prev.type == Token::String || prev.type == Token::Character ||
                    is(prev, ")") || is(prev, "]") || is(prev, "}");
    // A line that begins with an operator carries the value on. The marks excepted here can also
    // begin a statement, so they end it.
    bool continues = t.type == Token::Punct && !is(t, "{") && !is(t, "(") && !is(t, "-") &&
                     !is(t, "!") && !is(t, "~");
    return complete && !continues;
  }

  // declarators = declarator {"," declarator} [";"], declarator =
  //   [tag ":"] name {"[" size "]"} ["=" init]; `start` at the first
  // specifier, the current token after them.
  void variables(size_t start, SymbolKind kind, bool isstatic) {
    std::string specifiers = source(tokens_[start].begin, tokens_[i_ > start ? i_ - 1 : start].end);
    if (i_ == start)
      specifiers.clear();
    bool isconst = specifiers.find("const") != std::string::npos;
    for (;;) {
      // Marks where this declarator begins, tag included, so that each name gets its own text:
      // "new A:x, y[2]" gives "new A:x" and "new y[2]".
      size_t first = i_;
      if (tok().type == Token::Name && tok().text == "const") {
        isconst = true;
        i_++;
      }
      skip_tag();
      if (tok().type != Token::Name)
        break;
      Symbol sym;
      sym.kind = kind;
      sym.isstatic = isstatic;
      sym.name = tok().text;
      sym.line = sym.lastline = sym.scopefirst = tok().line;
      sym.column = tok().column;
      i_++;
      while (is(tok(), "["))
        skip_group();
      // Taken before the initializer, so a plain variable is shown without its value.
      size_t declend = tokens_[i_ - 1].end;
      if (is(tok(), "=")) {
        i_++;
        int depth = 0;
        while (tok().type != Token::End) {
          const Token &t = tok();
          // Commas inside brackets belong to the value, so "{1, 2}" does not end the declarator;
          // only those at depth 0 do.
          if (depth == 0 && (is(t, ",") || is(t, ";") || t.type == Token::Directive))
            break;
          if (depth == 0 && ends_at_line_end())
            break;
          if (is(t, "(") || is(t, "[") || is(t, "{"))
            depth++;
          else if (is(t, ")") || is(t, "]") || is(t, "}"))
            depth--;
          // This bracket closes something opened outside the declaration, such as the enclosing
          // block, so it is left for the caller.
          if (depth < 0)
            break;
          i_++;
        }
        // For a constant the value is worth showing: "const A = 5" stays whole, while "new x = 5"
        // is cut to "new x".
        if (kind == SymbolKind::Constant || isconst)
          declend = tokens_[i_ - 1].end;
      }
      std::string declarator = source(tokens_[first].begin, declend);
      sym.declaration = specifiers.empty() ? declarator : specifiers + " " + declarator;
      sym.lastline = tokens_[i_ - 1].line;
      // Locals take no comments; those in a body are dropped at its end.
      if (kind != SymbolKind::Local)
        sym.doc = take_docs(sym.lastline);
      if (kind == SymbolKind::Local)
        index_.locals.push_back(std::move(sym));
      else
        index_.globals.push_back(std::move(sym));
      if (is(tok(), ",")) {
        i_++;
        continue;
      }
      break;
    }
    if (is(tok(), ";"))
      i_++;
  }

  // enumeration = "enum" [tag ":"] [name] ["(" operator step ")"]
  //               "{" field {"," field} "}" [";"]
  void enumeration() {
    size_t start = i_;
    i_++;
    skip_tag();
    Symbol root;
    root.kind = SymbolKind::Enumeration;
    if (tok().type == Token::Name) {
      root.name = tok().text;
      root.line = tok().line;
      root.column = tok().column;
      i_++;
    } else {
      root.line = tokens_[start].line;
      root.column = tokens_[start].column;
    }
    // the step: "(+= n)", "(*= n)", "(<<= n)"
    char op = '+';
    long long step = 1;
    bool known = true;
    if (is(tok(), "(")) {
      size_t open = i_;
      skip_group();
      std::string inside;
      // Both parentheses are left out. "(<<= 1)" is joined to "<<=1", which gives the operator '<'
      // and the step 1.
      for (size_t k = open + 1; k + 1 < i_; k++)
        inside += tokens_[k].text;
      if (!inside.empty())
        op = inside[0];
      size_t eq = inside.find('=');
      char *end = nullptr;
      std::string number = eq == std::string::npos ? std::string() : inside.substr(eq + 1);
      step = strtoll(number.c_str(), &end, 0);
      // Only a plain number can be evaluated. With a named constant as the step, no values are
      // shown until a field sets one in digits.
      known = !number.empty() && end != nullptr && *end == '\0';
    }
    root.declaration = source(tokens_[start].begin, tokens_[i_ - 1].end);
    if (!is(tok(), "{"))
      return;
    root.doc = take_docs(tok().line);
    // The place where the root will be stored. It is used again only when the enumeration has a
    // name, since one without is not stored, though its fields are.
    size_t rootat = index_.globals.size();
    if (!root.name.empty())
      index_.globals.push_back(root);
    i_++;
    // The value that the next field gets unless it sets its own.
    long long value = 0;
    while (tok().type != Token::End && !is(tok(), "}")) {
      size_t first = i_;
      skip_tag();
      if (tok().type != Token::Name) {
        i_++;
        continue;
      }
      Symbol field;
      field.kind = SymbolKind::EnumField;
      field.name = tok().text;
      field.parent = root.name;
      field.line = field.lastline = tok().line;
      field.column = tok().column;
      i_++;
      long long size = 1;
      if (is(tok(), "[")) {
        size_t open = i_;
        skip_group();
        std::string inside;
        for (size_t k = open + 1; k + 1 < i_; k++)
          inside += tokens_[k].text;
        char *end = nullptr;
        size = strtoll(inside.c_str(), &end, 0);
        // A size given by name leaves the values of the fields behind it open.
        if (inside.empty() || *end != '\0')
          known = false, size = 1;
      }
      bool written = false;
      if (is(tok(), "=")) {
        written = true;
        i_++;
        std::string init;
        while (tok().type != Token::End && !is(tok(), ",") && !is(tok(), "}")) {
          init += tokens_[i_].text;
          i_++;
        }
        char *end = nullptr;
        long long v = strtoll(init.c_str(), &end, 0);
        // A number in digits makes the values known again, whatever came before; any other
        // expression makes them unknown.
        known = !init.empty() && *end == '\0';
        value = v;
      }
      field.declaration = source(tokens_[first].begin, tokens_[i_ - 1].end);
      // Added only where the source does not show a value itself.
      if (!written && known)
        field.declaration += " = " + std::to_string(value);
      if (!root.name.empty())
        field.declaration = root.name + ": " + field.declaration;
      field.doc = take_docs(field.line);
      index_.globals.push_back(std::move(field));
      // Prepares the next value. In "{ a, b[4], c }" a is 0, b is 1 and c is 5, as b takes up four
      // places. With "(<<= 1)" and A = 1 the next two are 2 and 4; sizes count only when adding.
      if (known) {
        if (op == '*')
          value = value * step;
        else if (op == '<')
          value = value << (step & 63);
        else
          value = value + step * size;
      }
      if (is(tok(), ","))
        i_++;
    }
    if (is(tok(), "}")) {
      if (!root.name.empty())
        index_.globals[rootat].lastline = tok().line;
      i_++;
    }
    if (is(tok(), ";"))
      i_++;
  }

  const std::string &text_;
  std::vector<Token> &tokens_;
  std::vector<DocItem> &docs_;
  FileIndex &index_;
  size_t i_ = 0;
  // The first comment neither taken nor dropped so far.
  size_t doc_ = 0;
};

} // namespace

// Moves each param element out of the text into the parameter it names and returns what is left.
// Each round removes one element, so the loop ends; an element that is not closed stops it and
// stays in the text.
std::string split_param_docs(const std::string &doc, std::vector<Parameter> &params) {
  std::string rest = doc;
  for (;;) {
    size_t open = rest.find("<param");
    if (open == std::string::npos)
      break;
    size_t tagend = rest.find('>', open);
    size_t close = tagend == std::string::npos ? std::string::npos : rest.find("</param>", tagend);
    if (close == std::string::npos)
      break;
    std::string tag = rest.substr(open, tagend - open);
    size_t nameat = tag.find("name");
    std::string name;
    if (nameat != std::string::npos) {
      size_t p = tag.find('=', nameat);
      if (p != std::string::npos) {
        p++;
        // The name may stand in double quotes, in single quotes or bare.
        while (p < tag.size() && (tag[p] == ' ' || tag[p] == '"' || tag[p] == '\''))
          p++;
        size_t q = p;
        while (q < tag.size() && tag[q] != '"' && tag[q] != '\'' && tag[q] != ' ')
          q++;
        name = tag.substr(p, q - p);
      }
    }
    std::string content = trim(rest.substr(tagend + 1, close - tagend - 1));
    // Content for a name that no parameter has is not kept, as the element is erased either way.
    for (Parameter &p : params)
      if (p.name == name)
        p.doc = content;
    // 8 is the length of the closing tag, which goes together with the rest of the element.
    rest.erase(open, close + 8 - open);
  }
  return trim(rest);
}

// text must not be null. The index shares ownership of it, so the text lives at least as long as
// the index, while tokens and comments are discarded on return.
std::shared_ptr<FileIndex> build_index(const std::string &path,
                                       std::shared_ptr<const std::string> text) {
  auto index = std::make_shared<FileIndex>();
  index->path = path;
  index->text = text;
  std::vector<Token> tokens;
  std::vector<DocItem> docs;
  Tokenizer(*text, tokens, docs).run();
  Parser(*text, tokens, docs, *index).run();
  return index;
}

} // namespace orlnls
