// Code pages and UTF-8: decoding tables, mapping files (ours and
// malformed ones), the file-name search, and the UTF-8 check of sources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "compiler.h"

namespace {

std::vector<int> shown;
void capture(const char *text) {
  static const std::regex number("(error|warning) ([0-9]{3}):");
  std::cmatch m;
  if (std::regex_search(text, m, number)) shown.push_back(std::stoi(m[2]));
}

// A private temporary directory, removed with its files at the end.
class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/vesk-cp-XXXXXX";
    char *made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    for (const std::string &f : files_) remove(f.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }
  std::string write(const std::string &name, const std::string &bytes) {
    std::string full = path_ + "/" + name;
    FILE *fp = fopen(full.c_str(), "wb");
    if (fp != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), fp);
      fclose(fp);
    }
    files_.push_back(full);
    return full;
  }
  std::string mkdir(const std::string &name) {
    std::string full = path_ + "/" + name;
    ::mkdir(full.c_str(), 0700);
    dirs_.push_back(full);
    return full;
  }

private:
  std::string path_;
  std::vector<std::string> files_, dirs_;
};

class CodepageTest : public ::testing::Test {
protected:
  void SetUp() override {
    cp_reset();
    reset_diagnostics();
    errorset(ERRSET_RESET);
    shown.clear();
    vc_outputhook = capture;
    sc_status = 2;
  }
  void TearDown() override {
    vc_outputhook = nullptr;
    cp_reset();
    sc_status = 0;
  }
};

cell translate(const std::string &bytes, int *used) {
  const unsigned char *s = (const unsigned char *)bytes.c_str();
  const unsigned char *end = nullptr;
  cell v = cp_translate(s, &end);
  *used = (int)(end - s);
  return v;
}

TEST(Utf8, Decoding) {
  struct Case {
    const char *bytes;
    cell value;
    int used;
  } cases[] = {
      {"A", 0x41, 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf8\x88\x80\x80\x80", 0x200000, 5},
      {"\xfc\x84\x80\x80\x80\x80", 0x4000000, 6},
      {"\xef\xbb\xbf", 0xfeff, 3},
      {"\xc0\x80", -1, 0},          // overlong 0
      {"\xe0\x80\xaf", -1, 0},      // overlong "/"
      {"\xed\xa0\x80", -1, 0},      // surrogate 0xD800
      {"\xef\xbf\xbf", -1, 0},      // 0xFFFF
      {"\xef\xbf\xbe", -1, 0},      // 0xFFFE
      {"\x80", -1, 0},              // lone continuation
      {"\xc3", -1, 0},              // cut by the end of the text
      {"\xe2\x82", -1, 0},          // cut by the end of the text
      {"\xe2(\xac", -1, 0},         // not a continuation
      {"\xfe", -1, 0},
      {"\xff", -1, 0},
  };
  for (const Case &c : cases) {
    const unsigned char *s = (const unsigned char *)c.bytes;
    const unsigned char *end = nullptr;
    cell v = get_utf8_char(s, &end);
    EXPECT_EQ(v, c.value) << c.bytes;
    EXPECT_EQ(end - s, c.used) << c.bytes;
  }
  EXPECT_EQ(sizeof(get_utf8_char((const unsigned char *)"\x80", nullptr)),
            sizeof(cell));
}

TEST_F(CodepageTest, IdentityAndLoadedTables) {
  TempDir dir;
  int used;
  EXPECT_EQ(translate("\xe9", &used), 0xe9);
  EXPECT_EQ(used, 1);
  dir.write("cpt.txt",
            "# a small page\n"
            "0x41 0x0391\t# A is alpha\r\n"
            "66 946\n"            // decimal: B is beta
            "0103 0x3b3\n"        // octal 0103 = C is gamma
            "\x01\x02 0x44 0x44\n" // leading control characters
            "0x81\n"               // a lead byte
            "0x82\n"
            "0x8140 0x3000\n"
            "0x8141 0x3001\n"
            "0x8140 0x9999\n"      // a second pair for a code: the first wins
            "\n\r\n");
  ASSERT_EQ(cp_path(dir.path().c_str(), ""), 1);
  ASSERT_EQ(cp_set("t"), 1);
  EXPECT_EQ(translate("A", &used), 0x391);
  EXPECT_EQ(translate("B", &used), 946);
  EXPECT_EQ(translate("C", &used), 0x3b3);
  EXPECT_EQ(translate("D", &used), 0x44);
  EXPECT_EQ(translate("\xe9", &used), 0xffff); // not in the file
  EXPECT_EQ(translate("\x81\x40", &used), 0x3000);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(translate("\x81\x41", &used), 0x3001);
  EXPECT_EQ(translate("\x82\x40", &used), 0xfffe); // no such pair
  EXPECT_EQ(used, 2);
  EXPECT_EQ(translate("\x81", &used), 0xfffe); // the terminator stays
  EXPECT_EQ(used, 1);
  // a failed load keeps the current tables
  EXPECT_EQ(cp_set("missing"), 0);
  EXPECT_EQ(translate("A", &used), 0x391);
  // no name: identity again
  EXPECT_EQ(cp_set(""), 1);
  EXPECT_EQ(translate("A", &used), 0x41);
  EXPECT_EQ(translate("\x81\x40", &used), 0x81);
}

TEST_F(CodepageTest, MalformedMappingFiles) {
  TempDir dir;
  std::string bytes = "0x41 0x61\n";
  bytes += "junk 0x42 0x62\n";               // not a number first
  bytes += "0x43 0x63 0x64\n";               // three numbers
  bytes += "0x44 zz\n";                      // trailing garbage
  bytes += "-5 0x65\n";                      // negative
  bytes += "0x10000 0x41\n";                 // code out of range
  bytes += "0xfffe 0x41\n";                  // code out of range
  bytes += "0x45 0xffffffffffff\n";          // value out of range
  bytes += std::string(5000, '7') + " 1\n";  // overlong line
  bytes += std::string("0x46\0 0x66\n", 11); // NUL byte inside
  bytes += "0x47 0x67";                      // no final line end
  dir.write("bad", bytes);
  ASSERT_EQ(cp_path(dir.path().c_str(), nullptr), 1);
  ASSERT_EQ(cp_set("bad"), 1);
  int used;
  EXPECT_EQ(translate("A", &used), 0x61);
  EXPECT_EQ(translate("B", &used), 0xffff);
  EXPECT_EQ(translate("C", &used), 0xffff);
  EXPECT_EQ(translate("D", &used), 0xffff);
  EXPECT_EQ(translate("E", &used), 0xffff);
  EXPECT_EQ(translate("F", &used), 0x66);
  EXPECT_EQ(translate("G", &used), 0x67);
  EXPECT_EQ(translate("1", &used), 0xffff);
}

TEST_F(CodepageTest, FileNameSearchAndDirectory) {
  TempDir dir;
  std::string pages = dir.mkdir("codepage");
  dir.write("codepage/cpabc.txt", "0x41 0x42\n");
  dir.write("codepage/cpabcdefgh.txt", "0x41 0x43\n");
  dir.write("codepage/1234567.txt", "0x41 0x44\n");
  int used;
  // with and without the final "/" of the root
  ASSERT_EQ(cp_path(dir.path().c_str(), "codepage"), 1);
  EXPECT_EQ(cp_set("abc"), 1); // found as cp + name + .txt
  EXPECT_EQ(translate("A", &used), 0x42);
  ASSERT_EQ(cp_path((dir.path() + "/").c_str(), "codepage/"), 1);
  EXPECT_EQ(translate("A", &used), 0x41); // cp_path resets the table
  EXPECT_EQ(cp_set("1234567"), 1);        // name + .txt (7 characters)
  EXPECT_EQ(translate("A", &used), 0x44);
  // 8 characters: only the plain name is tried
  EXPECT_EQ(cp_set("abcdefgh"), 0);
  // a name with "/" is opened as it stands
  EXPECT_EQ(cp_set((pages + "/cpabcdefgh.txt").c_str()), 1);
  EXPECT_EQ(translate("A", &used), 0x43);
  // a directory that leaves no room for a file name is refused and the
  // old one is kept
  std::string longroot(4080, 'r');
  EXPECT_EQ(cp_path(longroot.c_str(), "codepage"), 0);
  EXPECT_EQ(cp_set("abc"), 1);
  EXPECT_EQ(translate("A", &used), 0x42);
}

TEST_F(CodepageTest, ShippedPages) {
  ASSERT_EQ(cp_path(VESK_SOURCE_DIR, "codepage"), 1);
  int used;
  ASSERT_EQ(cp_set("1252"), 1);
  EXPECT_EQ(translate("A", &used), 0x41);
  EXPECT_EQ(translate("\x80", &used), 0x20ac);
  EXPECT_EQ(translate("\x81", &used), 0xffff); // undefined in 1252
  EXPECT_EQ(translate("\x9f", &used), 0x178);
  EXPECT_EQ(translate("\xe9", &used), 0xe9);
  ASSERT_EQ(cp_set("cp932"), 1);
  EXPECT_EQ(translate("A", &used), 0x41);
  EXPECT_EQ(translate("\x82\xa0", &used), 0x3042); // hiragana a
  EXPECT_EQ(used, 2);
  EXPECT_EQ(translate("\x88\x9f", &used), 0x4e9c); // first level-1 kanji
  EXPECT_EQ(translate("\xb1", &used), 0xff71);     // half-width katakana a
  EXPECT_EQ(used, 1);
}

// scan_utf8 on a source opened through the host functions.
struct Scan {
  int utf8;
  std::string rest; // what reading goes on with
};
Scan scan(const std::string &path) {
  Scan r{-1, ""};
  void *fp = vc_opensrc(path.c_str());
  if (fp == nullptr) return r;
  r.utf8 = scan_utf8(fp, path.c_str());
  char line[4096];
  while (vc_readsrc(fp, line, (int)sizeof line) != nullptr) r.rest += line;
  vc_closesrc(fp);
  return r;
}

TEST_F(CodepageTest, ScanSources) {
  TempDir dir;
  std::string ascii = dir.write("a.vsk", "main()\n{\n}\n");
  Scan s = scan(ascii);
  EXPECT_EQ(s.utf8, 1);
  EXPECT_EQ(s.rest, "main()\n{\n}\n");

  std::string bom = dir.write("b.vsk", "\xef\xbb\xbfnew s[] = \"\xe2\x82\xac\";\n");
  s = scan(bom);
  EXPECT_EQ(s.utf8, 1);
  EXPECT_EQ(s.rest, "new s[] = \"\xe2\x82\xac\";\n"); // the mark is skipped
  EXPECT_TRUE(shown.empty());

  std::string badbom = dir.write("c.vsk", "\xef\xbb\xbfnew c = '\xe9';\n");
  s = scan(badbom);
  EXPECT_EQ(s.utf8, 0);
  EXPECT_EQ(s.rest, "new c = '\xe9';\n");
  EXPECT_EQ(shown, (std::vector<int>{77}));

  std::string latin = dir.write("d.vsk", "new c = '\xe9';\n");
  s = scan(latin);
  EXPECT_EQ(s.utf8, 0);
  EXPECT_EQ(s.rest, "new c = '\xe9';\n");

  // long lines with sequences wherever the reads split them
  std::string longline;
  for (int i = 0; i < 700; i++) longline += (i % 3 == 0) ? "\xe2\x82\xac" : "x";
  longline += "\n";
  std::string big = dir.write("e.vsk", longline + longline);
  s = scan(big);
  EXPECT_EQ(s.utf8, 1);
  EXPECT_EQ(s.rest, longline + longline);

  std::string cut = dir.write("f.vsk", "abc\xe2\x82");
  EXPECT_EQ(scan(cut).utf8, 0);
  std::string empty = dir.write("g.vsk", "");
  EXPECT_EQ(scan(empty).utf8, 1);
}

} // namespace
