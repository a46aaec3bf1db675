// File URIs, paths and line/column arithmetic.
#include "text.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlnls {

namespace {

// Converts between file URIs and local paths, reads files, and maps line and column positions to
// byte offsets. Percent escapes are decoded with a digit helper that yields -1 for a non-hex
// character, so the caller can test and convert with one function. The path functions are
// stateless. LineTable scans its text once for line starts, and its other methods work from that
// table, so the text must neither change nor go away while the table is in use.
int hexvalue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

std::string uri_to_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.substr(0, scheme.size()) != scheme)
    return std::string();
  uri.remove_prefix(scheme.size());
  // "file://host/path": only the local host is meant
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos)
    return std::string();
  uri.remove_prefix(slash);
  std::string path;
  for (size_t i = 0; i < uri.size(); i++) {
    // An escape counts only with two hex digits after it; otherwise the "%" is kept literally, so
    // "100%" stays as it is.
    if (uri[i] == '%' && i + 2 < uri.size() && hexvalue(uri[i + 1]) >= 0 && hexvalue(uri[i + 2]) >= 0) {
      path += (char)(hexvalue(uri[i + 1]) * 16 + hexvalue(uri[i + 2]));
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      break;
    } else {
      path += uri[i];
    }
  }
  // A decoded "%00" would end the path early in C calls such as open, so the whole URI is
  // rejected.
  if (path.find('\0') != std::string::npos)
    return std::string();
  return path;
}

std::string path_to_uri(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7f; a space (0x20) becomes
  // "%20".
  for (unsigned char c : path) {
    if (is_name_char((char)c) || c == '/' || c == '-' || c == '.' || c == '~') {
      uri += (char)c;
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::string normal_path(const std::string &path, const std::string &base) {
  std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
  // realpath also resolves symbolic links but fails for a missing file; its result is malloc'ed
  // and must be freed here.
  if (char *real = realpath(full.c_str(), nullptr)) {
    std::string result(real);
    free(real);
    return result;
  }
  // Purely textual fallback: "/a/./b/../c" becomes "/a/c", and ".." at the root stays there.
  std::string out;
  size_t i = 0;
  while (i <= full.size()) {
    size_t next = full.find('/', i);
    if (next == std::string::npos)
      next = full.size();
    std::string part = full.substr(i, next - i);
    if (part == "..") {
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = next + 1;
  }
  return out.empty() ? "/" : out;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_file(const std::string &path, std::string &text, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  // Checking the open descriptor, not the name, means the file tested is the one read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > limit) {
    close(fd);
    return false;
  }
  text.clear();
  char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() <= limit)
    text.append(chunk, (size_t)n);
  close(fd);
  // n is 0 only at the end of the file; a read error, or stopping because the text outgrew the
  // limit, leaves it nonzero.
  return n == 0;
}

LineTable::LineTable(const std::string &text) : text_(text) {
  // Even an empty text has one line, and "a\n" has two, the second empty.
  starts_.push_back(0);
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == '\n')
      starts_.push_back(i + 1);
}

std::string_view LineTable::line(int line) const {
  if (line < 0 || line >= count())
    return std::string_view();
  size_t start = starts_[(size_t)line];
  size_t end = line + 1 < count() ? starts_[(size_t)line + 1] - 1 : text_.size();
  if (end > start && text_[end - 1] == '\r')
    end--;
  return std::string_view(text_).substr(start, end - start);
}

size_t LineTable::offset(int line, int column) const {
  if (line < 0)
    return 0;
  if (line >= count())
    return text_.size();
  std::string_view text = this->line(line);
  size_t col = column < 0 ? 0 : (size_t)column;
  // A column past the end stops before the line end, never in the next line.
  if (col > text.size())
    col = text.size();
  return starts_[(size_t)line] + col;
}

// Walks whole UTF-8 sequences, taking the length from the lead byte. Four-byte characters need a
// surrogate pair, hence two units: after a 2-byte and a 4-byte character, byte column 6 gives 1 +
// 2 = 3.
int LineTable::utf16(int line, int column) const {
  std::string_view text = this->line(line);
  int units = 0;
  for (size_t i = 0; i < text.size() && (int)i < column;) {
    unsigned char c = (unsigned char)text[i];
    size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// Inverse walk: units 3 in that example gives byte 6. A column inside a surrogate pair lands after
// the character.
int LineTable::bytes(int line, int utf16column) const {
  std::string_view text = this->line(line);
  int units = 0;
  size_t i = 0;
  while (i < text.size() && units < utf16column) {
    unsigned char c = (unsigned char)text[i];
    size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  // A sequence cut off at the line end can push i past the text, so it is clamped.
  return (int)(i < text.size() ? i : text.size());
}

} // namespace orlnls
