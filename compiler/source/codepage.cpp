// Code pages and UTF-8: the byte and double-byte translation tables loaded
// from mapping files, UTF-8 decoding, and the UTF-8 check of a source file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "compiler.h"

#include "source/srcpriv.h"

namespace {

// Values of a byte: a lead byte of a two-byte character / a byte that the
// loaded mapping file does not map.
constexpr uint32_t CP_LEADBYTE = 0xfffe;
constexpr uint32_t CP_UNMAPPED = 0xffff;

// Length limit of the code-page directory (room left for a 12-character
// file name in a 4096-byte path).
constexpr size_t CPDIR_MAX = 4083;
// Characters of a mapping-file line that are used.
constexpr size_t CPLINE_MAX = 4095;

struct WideChar {
  uint16_t code;  // lead byte * 256 + second byte
  uint32_t value; // its Unicode value
};

// Value of each byte (identity when no code page is loaded).
uint32_t bytemap[256];
// Two-byte characters sorted by code (equal codes in file order).
std::vector<WideChar> widemap;
// Directory of the mapping files, ending in "/".
char cpdir[sPATHMAX + 1] = "/";
// In this compilation a source was decoded as UTF-8 with a character
// beyond ASCII or a byte-order mark / a source was read through the code
// page because it is not UTF-8.
bool utf8decoded = false, bytesdecoded = false;

void identity(void) {
  for (int i = 0; i < 256; i++) bytemap[i] = (uint32_t)i;
  std::vector<WideChar>().swap(widemap);
}

// Identity at load time, before any compilation has run.
struct IdentityAtLoad {
  IdentityAtLoad() { identity(); }
} identity_at_load;

// Reads one number (decimal, 0x hexadecimal or 0 octal) after blanks; false
// when there is none or it does not fit.
bool readnumber(const char *&p, unsigned long &value) {
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;
  char *end;
  value = strtoul(p, &end, 0);
  if (end == p || value > 0x7fffffffUL) return false;
  p = end;
  return true;
}

void addwide(uint16_t code, uint32_t value) {
  if (widemap.empty()) {
    try {
      widemap.reserve(128);
    } catch (const std::bad_alloc &) {
      return; // the pair is dropped
    }
  }
  auto pos = std::upper_bound(
      widemap.begin(), widemap.end(), code,
      [](uint16_t c, const WideChar &w) { return c < w.code; });
  try {
    widemap.insert(pos, WideChar{code, value});
  } catch (const std::bad_alloc &) {
    // the pair is dropped
  }
}

// One line of a mapping file (terminated, comment not yet removed).
void mapline(char *line) {
  char *hash = strchr(line, '#');
  if (hash != nullptr) *hash = '\0';
  const char *p = line;
  while (*p > 0 && *p < ' ') p++;
  unsigned long code, value = 0;
  if (!readnumber(p, code)) return;
  bool second = readnumber(p, value);
  while (*p == ' ' || (*p > 0 && *p < ' ')) p++;
  if (*p != '\0') return; // anything else on the line: not a mapping
  if (code <= 255) {
    bytemap[code] = second ? (uint32_t)value : CP_LEADBYTE;
  } else if (code <= 0xfffd && second) {
    addwide((uint16_t)code, (uint32_t)value);
  }
}

FILE *opencandidate(const char *prefix, const char *name, const char *suffix) {
  char path[sPATHMAX + 1];
  int n = snprintf(path, sizeof path, "%s%s%s%s", cpdir, prefix, name, suffix);
  if (n < 0 || (size_t)n >= sizeof path) return nullptr;
  FILE *fp = fopen(path, "r");
  if (fp != nullptr) frame_note_input(path);
  return fp;
}

} // namespace

VC_API int cp_path(const char *root, const char *directory) {
  if (root == nullptr) root = "";
  if (directory == nullptr) directory = "";
  size_t rlen = strlen(root), dlen = strlen(directory);
  bool rootsep = !(rlen > 0 && root[rlen - 1] == '/');
  bool dirsep = dlen > 0 && directory[dlen - 1] != '/';
  size_t total = rlen + (rootsep ? 1 : 0) + dlen + (dirsep ? 1 : 0);
  if (total > CPDIR_MAX) return 0;
  snprintf(cpdir, sizeof cpdir, "%s%s%s%s", root, rootsep ? "/" : "", directory,
           dirsep ? "/" : "");
  cp_set(nullptr);
  return 1;
}

VC_API int cp_set(const char *name) {
  if (name == nullptr || *name == '\0') {
    identity();
    return 1;
  }
  FILE *fp = nullptr;
  if (strchr(name, '/') != nullptr && (fp = fopen(name, "r")) != nullptr)
    frame_note_input(name);
  if (fp == nullptr) {
    size_t len = strlen(name);
    if (len <= 12) fp = opencandidate("", name, "");
    if (fp == nullptr && len <= 7) fp = opencandidate("", name, ".txt");
    if (fp == nullptr && len <= 7) fp = opencandidate("cp", name, "");
    if (fp == nullptr && len <= 6) fp = opencandidate("cp", name, ".txt");
    if (fp == nullptr) return 0;
  }
  for (int i = 0; i < 256; i++) bytemap[i] = CP_UNMAPPED;
  std::vector<WideChar>().swap(widemap);
  char line[CPLINE_MAX + 1];
  size_t len = 0;
  int c;
  do {
    c = getc(fp);
    if (c == EOF || c == '\r' || c == '\n') {
      if (len > 0) {
        line[len] = '\0';
        mapline(line);
      }
      len = 0;
    } else if (len < CPLINE_MAX) {
      line[len++] = (char)(c == 0 ? ' ' : c);
    }
  } while (c != EOF);
  fclose(fp);
  return 1;
}

VC_API cell cp_translate(const unsigned char *string,
                         const unsigned char **endptr) {
  uint32_t value = bytemap[string[0]];
  const unsigned char *next = string + 1;
  if (value == CP_LEADBYTE && !widemap.empty() && string[1] != '\0') {
    uint16_t code = (uint16_t)(string[0] << 8 | string[1]);
    next = string + 2;
    auto pos = std::lower_bound(
        widemap.begin(), widemap.end(), code,
        [](const WideChar &w, uint16_t c) { return w.code < c; });
    if (pos != widemap.end() && pos->code == code) value = pos->value;
  }
  if (endptr != nullptr) *endptr = next;
  return (cell)value;
}

VC_API cell get_utf8_char(const unsigned char *string,
                          const unsigned char **endptr) {
  if (endptr != nullptr) *endptr = string;
  unsigned char c = string[0];
  int follow;
  uint32_t value, lowest;
  if ((c & 0x80) == 0) {
    follow = 0;
    value = c;
    lowest = 0;
  } else if ((c & 0xe0) == 0xc0) {
    follow = 1;
    value = c & 0x1f;
    lowest = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    follow = 2;
    value = c & 0x0f;
    lowest = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    follow = 3;
    value = c & 0x07;
    lowest = 0x10000;
  } else if ((c & 0xfc) == 0xf8) {
    follow = 4;
    value = c & 0x03;
    lowest = 0x200000;
  } else if ((c & 0xfe) == 0xfc) {
    follow = 5;
    value = c & 0x01;
    lowest = 0x4000000;
  } else {
    return -1;
  }
  const unsigned char *p = string + 1;
  for (int i = 0; i < follow; i++, p++) {
    if ((*p & 0xc0) != 0x80) return -1; // also stops at the terminator
    value = (value << 6) | (*p & 0x3f);
  }
  if (value < lowest || (value >= 0xd800 && value <= 0xdfff) ||
      value == 0xfffe || value == 0xffff)
    return -1;
  if (endptr != nullptr) *endptr = p;
  return (cell)value;
}

namespace {

// The result of checking text for UTF-8, carried from one piece of the
// file to the next.
struct utf8scan {
  bool first = true; // nothing seen yet (a byte-order mark may come)
  bool bom = false;  // the text starts with a byte-order mark
  bool utf8 = true;  // every sequence so far is valid
  bool wide = false; // a character beyond ASCII was decoded
};

// Checks buf[0..len) (terminated at len) for UTF-8. An incomplete
// sequence at the end is moved to the front of buf, and its length
// returned, when more text may complete it (mayfollow); else it ends the
// check.
size_t scan_utf8_text(utf8scan &scan, char *buf, size_t len, bool mayfollow) {
  const unsigned char *p = (const unsigned char *)buf;
  const unsigned char *end = p + len;
  while (p < end) {
    if (*p < 0x80) {
      // A run of ASCII needs no decoding (nor can it be a byte-order mark).
      // Eight bytes at a time while none has its top bit set.
      scan.first = false;
      p++;
      while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ull) != 0)
          break;
        p += 8;
      }
      while (p < end && *p < 0x80)
        p++;
      continue;
    }
    const unsigned char *next;
    cell value = get_utf8_char(p, &next);
    if (value < 0) {
      // an incomplete sequence at the end of a partial read is retried
      size_t left = (size_t)(end - p);
      if (mayfollow && left < 6 && (*p & 0xc0) == 0xc0) {
        memmove(buf, p, left);
        return left;
      }
      scan.utf8 = false;
      return 0;
    }
    if (scan.first) {
      scan.bom = value == 0xfeff;
      scan.first = false;
    }
    scan.wide = true;
    p = next;
  }
  return 0;
}

// Checks the source line by line as vc_readsrc hands it out: the text of
// a line after a zero byte is not seen (the line reader reports the byte
// and reads that text as blanks and what follows).
void scan_utf8_lines(void *fp, utf8scan &scan) {
  // A sequence cut by the end of a read is completed by the next read.
  char buf[sLINEMAX * 2 + 16];
  size_t carry = 0;
  while (scan.utf8) {
    if (vc_readsrc(fp, buf + carry, (int)(sizeof buf - carry)) == nullptr) {
      if (carry > 0) scan.utf8 = false; // the file ends inside a sequence
      break;
    }
    size_t len = carry + strlen(buf + carry);
    bool linedone = len > 0 && buf[len - 1] == '\n';
    carry = scan_utf8_text(scan, buf, len, !linedone);
  }
}

// Checks the source in large blocks; false (the check is to be made line
// by line from the start) when the text holds a zero byte. Without zero
// bytes the verdict is the one the line-by-line check gives: a sequence
// cut by a block's end is completed by the next block, as one cut by a
// line's end would be.
bool scan_utf8_blocks(void *fp, utf8scan &scan) {
  constexpr size_t BLOCK = 32 * 1024;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[BLOCK + 1]);
  if (buf == nullptr) return false;
  size_t carry = 0;
  while (scan.utf8) {
    size_t got = vc_readsrcblock(fp, buf.get() + carry, BLOCK - carry);
    if (got == 0) {
      if (carry > 0) scan.utf8 = false; // the file ends inside a sequence
      break;
    }
    if (memchr(buf.get() + carry, '\0', got) != nullptr) return false;
    size_t len = carry + got;
    buf[len] = '\0';
    carry = scan_utf8_text(scan, buf.get(), len, true);
  }
  return true;
}

} // namespace

VC_API int scan_utf8(void *fp, const char *filename) {
  if (fp == nullptr) return 0;
  void *start = vc_getpossrc(fp);
  utf8scan scan;
  // Block reads need a way back to the start should a zero byte turn up.
  src_zerobytes = start == nullptr || !scan_utf8_blocks(fp, scan);
  if (src_zerobytes) {
    vc_resetsrc(fp, start);
    scan = utf8scan{};
    scan_utf8_lines(fp, scan);
  }
  vc_resetsrc(fp, start);
  if (scan.utf8 && (scan.bom || scan.wide))
    utf8decoded = true;
  else if (!scan.utf8)
    bytesdecoded = true;
  if (scan.bom) {
    if (!scan.utf8) diag(77, filename);
    char skip[4];
    vc_readsrc(fp, skip, (int)sizeof skip); // the three bytes of the mark
  }
  return scan.utf8 ? 1 : 0;
}

int cp_reportutf8(void) {
  return utf8decoded && !bytesdecoded;
}

VC_API void cp_reset(void) {
  utf8decoded = bytesdecoded = false;
  identity();
  snprintf(cpdir, sizeof cpdir, "/");
}
