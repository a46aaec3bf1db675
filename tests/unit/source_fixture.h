// A small driver for the source-reading tests: sources in a private
// temporary directory, read through the real line pipeline, with the
// diagnostics captured by number.
#ifndef VESK_TESTS_SOURCE_FIXTURE_H
#define VESK_TESTS_SOURCE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "compiler.h"

// One token as the lexer returned it.
struct Tok {
  int code;
  cell value;
  std::string text;
  bool operator==(const Tok &o) const {
    return code == o.code && value == o.value && text == o.text;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Tok &t) {
  return os << "{" << t.code << ", " << (long long)t.value << ", \"" << t.text
            << "\"}";
}

class SourceFixture : public ::testing::Test {
public:
  // Every diagnostic number printed, in order.
  static std::vector<int> &diags() {
    static std::vector<int> d;
    return d;
  }
  // Everything printed.
  static std::string &printed() {
    static std::string s;
    return s;
  }
  static void hook(const char *text) {
    printed() += text;
    static const std::regex re("(fatal error|error|warning) ([0-9]{3}):");
    std::string t(text);
    for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it)
      diags().push_back(std::stoi((*it)[2]));
  }

  std::string dir;
  // A fatal error ended the last lexall or lines.
  bool fatal = false;

  void SetUp() override {
    char tmpl[] = "/tmp/vesk-srcXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    diags().clear();
    printed().clear();
    vc_outputhook = hook;
    initsettings();
    reset_diagnostics();
    symbols_reset();
    lists_reset();
    cp_reset();
    reset_source();
    sc_status = 2; // diagnostics are shown in the writing pass
    sc_allowtags = 1;
  }

  // Ends the current main file and starts the next case clean.
  void restart() {
    closemain();
    diags().clear();
    printed().clear();
    reset_diagnostics();
    delete_substtable();
    reset_source();
    fatal = false;
  }

  void closemain() {
    cleanup_source();
    if (inpf_org != nullptr)
      vc_closesrc(inpf_org);
    inpf_org = inpf = nullptr;
    free(inpfname);
    inpfname = nullptr;
  }

  void TearDown() override {
    closemain();
    delete_substtable();
    lists_reset();
    symbols_reset();
    cp_reset();
    sc_status = 0;
    vc_outputhook = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  void write(const std::string &name, const std::string &content) {
    std::filesystem::create_directories(
        std::filesystem::path(path(name)).parent_path());
    std::ofstream f(path(name), std::ios::binary);
    f << content;
  }

  // Makes name the main file of a fresh pass.
  void open(const std::string &name) {
    inpfname = (char *)calloc(sPATHMAX + 1, 1);
    snprintf(inpfname, sPATHMAX + 1, "%s", path(name).c_str());
    inpf_org = vc_opensrc(inpfname);
    ASSERT_NE(inpf_org, nullptr);
    lexinit();
    inpf = inpf_org;
    freading = 1;
    fline = 0;
    pline[0] = '\0';
    lptr = pline;
  }

  void source(const std::string &text) {
    write("main.vsk", text);
    open("main.vsk");
  }

  // All tokens up to the end of the input (bounded).
  std::vector<Tok> lexall() {
    std::vector<Tok> toks;
    cell val;
    char *str;
    for (int i = 0; i < 100000; i++) {
      errorset(ERRSET_RESET); // every diagnostic is shown, not only a statement's first
      int tok;
      try {
        tok = lex(&val, &str);
      } catch (const vc_abort &) {
        fatal = true;
        break;
      }
      if (tok == 0)
        break;
      toks.push_back({tok, val, str});
    }
    return toks;
  }

  // The ordinary lines the pipeline hands to the lexer, up to the end of
  // the input or a fatal error (then `fatal` is set).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    try {
      for (int i = 0; i < 100000; i++) {
        errorset(ERRSET_RESET);
        preprocess();
        if (!freading)
          break;
        out.push_back(pline);
        lptr = pline + strlen(pline);
      }
    } catch (const vc_abort &) {
      fatal = true;
    }
    return out;
  }

  // The token codes up to the end of the input.
  std::vector<int> codes() {
    std::vector<int> c;
    for (const Tok &t : lexall())
      c.push_back(t.code);
    return c;
  }
};

#endif
