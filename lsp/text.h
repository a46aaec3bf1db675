// Text helpers of the language server: file URIs, line tables and the
// column arithmetic between byte offsets and the UTF-16 positions of LSP.
#ifndef VESK_LSP_TEXT_H
#define VESK_LSP_TEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace orlnls {

// "file:///a%20b/c.vsk" -> "/a b/c.vsk"; empty for a URI of another scheme.
std::string uri_to_path(std::string_view uri);
// "/a b/c.vsk" -> "file:///a%20b/c.vsk".
std::string path_to_uri(std::string_view path);
// The absolute form of `path` (relative to `base`), with "." and ".."
// resolved; the real path when the file exists.
std::string normal_path(const std::string &path, const std::string &base);
// The directory part of a path, without its trailing "/" ("/" for "/x").
std::string dir_of(const std::string &path);
// Whether a regular file of that name exists.
bool is_file(const std::string &path);
// Reads a whole file; false when it cannot be read (or is not a regular
// file, or is larger than `limit` bytes).
bool read_file(const std::string &path, std::string &text, size_t limit = 64u << 20);

// The lines of a text: offsets of their starts.
class LineTable {
public:
  explicit LineTable(const std::string &text);
  int count() const { return (int)starts_.size(); }
  // The text of line `line` (0-based) without its line end; empty past
  // the end.
  std::string_view line(int line) const;
  // Byte offset of a 0-based line and byte column, clamped to the text.
  size_t offset(int line, int column) const;
  // UTF-16 column of byte column `column` on `line`, and back.
  int utf16(int line, int column) const;
  int bytes(int line, int utf16column) const;

private:
  const std::string &text_;
  std::vector<size_t> starts_;
};

// Whether c can stand in a Vesk name.
inline bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '@';
}

} // namespace orlnls

#endif
