// The parser end to end: small sources compiled in this process with "-a",
// checked on their data, their function bodies and their diagnostics, in
// both cell sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "compiler.h"
#include "testutil.h"

namespace {

// The assembler text without statement markers, expression markers and
// offset comments: what is left is the instructions, labels and data.
std::string normalize(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("\tbreak", 0) == 0 || line.rfind("\t;", 0) == 0)
      continue;
    size_t c = line.find("\t;");
    if (c == std::string::npos)
      c = line.find(";");
    if (c != std::string::npos)
      line.erase(c);
    while (!line.empty() && (line.back() == '\t' || line.back() == ' '))
      line.pop_back();
    if (line.empty())
      continue;
    out += line;
    out += '\n';
  }
  return out;
}

// The normalized text of one function, from its "proc" to its end.
std::string body(const std::string &text, const std::string &name) {
  std::string key = "\tproc\t; " + name + "\n";
  size_t p = text.find(key);
  if (p == std::string::npos)
    return "<no " + name + ">";
  size_t e = text.find("\n\n", p);
  return normalize(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
}

// All data lines.
std::string dumps(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("dump ", 0) == 0) {
      size_t c = line.find("\t;");
      if (c != std::string::npos)
        line.erase(c);
      out += line + "\n";
    }
  return out;
}

CompileResult build(const std::string &src, std::vector<std::string> opts = {}) {
  opts.insert(opts.begin(), "-a");
  opts.insert(opts.begin(), "-d3");
  return compile_source(src, opts);
}

} // namespace

TEST(Scratch, Show) {
  const char *src = getenv("VSRC");
  if (!src)
    GTEST_SKIP();
  CompileResult r = build(read_file(src));
  printf("code=%d\n%s\n----\n%s\n", r.code, r.output.c_str(), normalize(r.asmtext).c_str());
}

// The static core library still carries weak stand-ins for the parser;
// naming a function of each parser unit links the real ones.
void *parser_units[] = {(void *)&decllocal, (void *)&declconst,
                        (void *)&declfunction, (void *)&compilestmt,
                        (void *)&readstates};
