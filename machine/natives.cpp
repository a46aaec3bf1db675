// The native interface (table, context) and our standard natives, the ones
// that include/console.inc declares.
#include "ixo.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ixo {

// ------------------------------------------------------------ NativeTable --

void NativeTable::add(const std::string &name, Native fn) { map_[name] = std::move(fn); }

// Null marks an unknown name, so test the result before calling through it. Otherwise the pointer
// refers to the entry held in map_, not to a copy.
const Native *NativeTable::find(const std::string &name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- Context --

bool Context::inside(int64_t address, uint64_t bytes) const {
  // The size is tested first so that memsize_ - bytes cannot wrap below zero, and the address is
  // compared without adding to it, which could overflow. With memsize_ 100 and bytes 4, address 96
  // passes and 97 fails.
  return address >= 0 && bytes <= memsize_ && (uint64_t)address <= memsize_ - bytes;
}

// Reads one cell at a byte address. On failure it returns false and leaves value as it was.
bool Context::read_cell(int64_t address, int64_t &value) const {
  if (!inside(address, (uint64_t)cellsize_))
    return false;
  if (cellsize_ == 8) {
    // memcpy because nothing here requires the address to be aligned to a cell.
    memcpy(&value, mem_ + address, 8);
  } else {
    int32_t v;
    memcpy(&v, mem_ + address, 4);
    // The assignment extends the sign: a 32-bit cell of 0xFFFFFFFF arrives as -1. Code that needs
    // the bit pattern must cut the value back to 32 bits.
    value = v;
  }
  return true;
}

bool Context::write_cell(int64_t address, int64_t value) {
  if (!inside(address, (uint64_t)cellsize_))
    return false;
  if (cellsize_ == 8) {
    memcpy(mem_ + address, &value, 8);
  } else {
    // With 32-bit cells only the low half is stored, so 0xFFFFFFFF and -1 leave the same cell
    // behind.
    int32_t v = (int32_t)value;
    memcpy(mem_ + address, &v, 4);
  }
  return true;
}

bool Context::read_byte(int64_t address, uint8_t &value) const {
  if (!inside(address, 1))
    return false;
  value = mem_[address];
  return true;
}

namespace {

// Appends code point c as UTF-8 (values that are no code point as '?').
void put_utf8(std::string &s, uint64_t c) {
  // The ranges choose one to four bytes. 0xE9 takes the second branch: 0xE9 >> 6 is 3, giving
  // 0xC3, and the low six bits are 0x29, giving 0xA9.
  if (c < 0x80) {
    s += (char)c;
  } else if (c < 0x800) {
    s += (char)(0xC0 | (c >> 6));
    s += (char)(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += (char)(0xE0 | (c >> 12));
    s += (char)(0x80 | ((c >> 6) & 0x3F));
    s += (char)(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    s += (char)(0xF0 | (c >> 18));
    s += (char)(0x80 | ((c >> 12) & 0x3F));
    s += (char)(0x80 | ((c >> 6) & 0x3F));
    s += (char)(0x80 | (c & 0x3F));
  } else {
    s += '?';
  }
}

} // namespace

// Fills text with the string at address and stops at a zero or once max bytes are held, which also
// counts as success. False means that a cell lay outside the memory; text may then hold the part
// read so far.
bool Context::read_string(int64_t address, std::string &text, size_t max) const {
  text.clear();
  int64_t first;
  if (!read_cell(address, first))
    return false;
  const int bits = cellsize_ * 8;
  // Drops the sign extension that read_cell adds to 32-bit cells, so that the shifts and
  // comparisons below see only the cell's own bits.
  const uint64_t mask = cellsize_ == 8 ? ~(uint64_t)0 : 0xFFFFFFFFu;
  // The top byte of the first cell tells the two layouts apart. 0x41424300 has 0x41 there and is
  // packed "ABC"; 0x00000041 has 0 there and is an unpacked "A". An empty string counts as
  // unpacked and ends at its zero cell.
  const bool packed = (((uint64_t)first & mask) >> (bits - 8)) != 0;
  for (int64_t a = address;; a += cellsize_) {
    int64_t v;
    if (!read_cell(a, v))
      return false;
    uint64_t u = (uint64_t)v & mask;
    if (packed) {
      // Packed characters run from the highest byte of a cell to the lowest, and the terminator
      // may stand in any of them.
      for (int shift = bits - 8; shift >= 0; shift -= 8) {
        char ch = (char)((u >> shift) & 0xFF);
        if (ch == 0)
          return true;
        if (text.size() >= max)
          return true;
        text += ch;
      }
    } else {
      if (u == 0 || text.size() >= max)
        return true;
      put_utf8(text, u);
    }
  }
}

// Stores text with its terminator in at most `cells` cells, in a layout that matches read_string.
// Text that is too long is cut and still counts as success.
bool Context::write_string(int64_t address, std::string_view text, int64_t cells, bool packed) {
  // Zero cells must be refused here, since the room computed below would wrap around to a huge
  // number.
  if (cells <= 0)
    return false;
  const size_t cs = (size_t)cellsize_;
  size_t len = text.size();
  // Truncate to what fits, the terminator included.
  size_t room = packed ? (size_t)cells * cs - 1 : (size_t)cells - 1;
  // Four 32-bit cells hold 15 packed characters (4 * 4 - 1) or 3 unpacked ones.
  if (len > room)
    len = room;
  // The added cell always leaves space for the terminator. Packed with 4-byte cells, 3 characters
  // need 3 / 4 + 1 = 1 cell, and 4 characters need 2, the second being all zero.
  size_t need = packed ? len / cs + 1 : len + 1;
  // The whole range is checked before the first write, so a refused string changes nothing and the
  // result of write_cell below can be ignored.
  if (!inside(address, (uint64_t)need * cs))
    return false;
  for (size_t i = 0; i < need; ++i) {
    uint64_t v = 0;
    if (packed) {
      for (size_t j = 0; j < cs; ++j) {
        size_t k = i * cs + j;
        uint64_t ch = k < len ? (uint8_t)text[k] : 0;
        // The first character goes into the highest byte: "AB" in a 32-bit cell becomes
        // 0x41420000. Positions past the text stay 0 and form the terminator.
        v |= ch << (8 * (cs - 1 - j));
      }
    } else {
      v = i < len ? (uint8_t)text[i] : 0;
    }
    write_cell(address + (int64_t)(i * cs), (int64_t)v);
  }
  return true;
}

std::string Context::where() const { return image_ != nullptr ? image_->where(cip_) : ""; }

void Context::print(std::string_view text) const {
  // Text is dropped when no output is set. Both the pointer and what it points to are tested
  // before the call.
  if (output_ != nullptr && *output_)
    (*output_)(text);
}

bool Context::fail(std::string message) {
  // The constant false result lets a native record its message and stop in one statement, `return
  // ctx.fail(...)`.
  failure_ = std::move(message);
  return false;
}

// ------------------------------------------------------ standard natives --

namespace {

// Formats the printf-style `format` with the argument addresses args[first..].
bool format_text(Context &ctx, const std::string &format, size_t first, std::string &out) {
  // Index of the next unused argument. Each conversion that takes a value moves it on by one; "%%"
  // and unknown conversions do not.
  size_t argi = first;
  auto next_value = [&](int64_t &v) -> bool {
    if (argi >= ctx.argc())
      return ctx.fail("too few arguments for the format");
    // Arguments after the format arrive as addresses, so the value is one read_cell away.
    // printnum, in contrast, uses its argument directly.
    if (!ctx.read_cell(ctx.arg(argi++), v))
      return ctx.fail("argument address outside the data memory");
    return true;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += '%';
      break;
    }
    // flags, width, precision
    std::string fmtspec = "%";
    // strchr would also match a NUL, but a format that comes from read_string holds none, because
    // reading stops at the first zero.
    while (i < format.size() && strchr("-+ 0", format[i]) != nullptr)
      fmtspec += format[i++];
    int width = 0, precision = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // Further digits are skipped but no longer added, so a long run of them cannot overflow the
      // int: 123456 stops at 1234.
      if (width < 1000)
        width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (precision < 1000)
          precision = precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    // These limits keep a padded number, with its sign or prefix, within the 320 bytes of buf.
    if (width > 256)
      width = 256;
    if (precision > 256)
      precision = 256;
    if (i >= format.size())
      break;
    char conv = format[i];
    char buf[320];
    int64_t v = 0;
    {
      char num[32];
      // The width is written even when it is 0. A plain "%d" thus becomes "%0" plus the 64-bit
      // conversion, where the 0 reads as a flag without a width and changes nothing.
      if (precision >= 0)
        snprintf(num, sizeof num, "%d.%d", width, precision);
      else
        snprintf(num, sizeof num, "%d", width);
      fmtspec += num;
    }
    switch (conv) {
    case '%': out += '%'; break;
    case 'd':
    case 'i':
      if (!next_value(v))
        return false;
      snprintf(buf, sizeof buf, (fmtspec + PRId64).c_str(), v);
      out += buf;
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (!next_value(v))
        return false;
      // Undoes the sign extension for 32-bit cells, so that -1 with %x prints 8 digits f and not
      // 16.
      uint64_t u = ctx.cellsize() == 8 ? (uint64_t)v : (uint64_t)(uint32_t)v;
      const char *f = conv == 'u' ? PRIu64 : conv == 'x' ? PRIx64 : conv == 'X' ? PRIX64 : PRIo64;
      snprintf(buf, sizeof buf, (fmtspec + f).c_str(), u);
      out += buf;
      break;
    }
    case 'b': {
      if (!next_value(v))
        return false;
      uint64_t u = ctx.cellsize() == 8 ? (uint64_t)v : (uint64_t)(uint32_t)v;
      std::string bits;
      do {
        // The lowest bit is taken first and put in front: 5 gives "1", "01", "101". The loop body
        // runs at least once, so 0 prints as "0".
        bits.insert(bits.begin(), (char)('0' + (u & 1)));
        u >>= 1;
      } while (u != 0);
      snprintf(buf, sizeof buf, (fmtspec + "s").c_str(), bits.c_str());
      out += buf;
      break;
    }
    case 'c': {
      if (!next_value(v))
        return false;
      std::string ch;
      // 21 bits are enough for each code point. A value of -1 becomes 0x1FFFFF, which is past the
      // last one and prints as '?'.
      put_utf8(ch, (uint64_t)v & 0x1FFFFF);
      snprintf(buf, sizeof buf, (fmtspec + "s").c_str(), ch.c_str());
      out += buf;
      break;
    }
    case 's': {
      if (argi >= ctx.argc())
        return ctx.fail("too few arguments for the format");
      std::string s;
      if (!ctx.read_string(ctx.arg(argi++), s))
        return ctx.fail("string argument outside the data memory");
      // Strings are cut and padded here without buf, so their length is not bound by its size.
      // Precision and width both count bytes.
      if (precision >= 0 && s.size() > (size_t)precision)
        s.resize((size_t)precision);
      if (s.size() < (size_t)width) {
        bool left = fmtspec.find('-') != std::string::npos;
        std::string pad((size_t)width - s.size(), ' ');
        s = left ? s + pad : pad + s;
      }
      out += s;
      break;
    }
    default:
      // Not a conversion: print it as written.
      out += '%';
      out += conv;
      break;
    }
  }
  return true;
}

// The string argument `i`, or a failure.
bool string_arg(Context &ctx, size_t i, std::string &s) {
  if (i >= ctx.argc())
    return ctx.fail("missing argument");
  if (!ctx.read_string(ctx.arg(i), s))
    return ctx.fail("string outside the data memory");
  return true;
}

// Address of variable argument `index` of the calling function, or a failure.
bool vararg_address(Context &ctx, int64_t index, int64_t &address) {
  // The frame holds the size of the arguments in bytes at cell 2 and the arguments from cell 3 on.
  // With 4-byte cells, a size of 8 means two arguments, and index 1 is read at frame + 16.
  const int64_t cs = ctx.cellsize();
  int64_t bytes;
  if (!ctx.read_cell(ctx.frame() + 2 * cs, bytes))
    return ctx.fail("no frame to read arguments from");
  if (index < 0 || index >= bytes / cs)
    return ctx.fail("argument index " + std::to_string(index) + " out of range");
  // The cell found there is itself taken as an address, to which getarg and setarg add their
  // offset. fail() returns false, so the || also gives the result.
  return ctx.read_cell(ctx.frame() + (3 + index) * cs, address) ||
         ctx.fail("argument outside the data memory");
}

} // namespace

// Each native puts its result in r and returns true, or returns false after ctx.fail has recorded
// the reason. A native added here should keep to that.
void add_standard_natives(NativeTable &t) {
  // print(const string[]): prints a packed or unpacked string.
  t.add("print", [](Context &ctx, int64_t &r) {
    std::string s;
    if (!string_arg(ctx, 0, s))
      return false;
    ctx.print(s);
    r = 0;
    return true;
  });
  // printf(const format[], ...): formats %d %i %u %x %X %o %b %c %s %%.
  t.add("printf", [](Context &ctx, int64_t &r) {
    std::string f, out;
    if (!string_arg(ctx, 0, f) || !format_text(ctx, f, 1, out))
      return false;
    ctx.print(out);
    // The result is the length of the output in bytes, so a character of two UTF-8 bytes counts as
    // 2.
    r = (int64_t)out.size();
    return true;
  });
  // printnum(value): prints a signed number and a line end.
  t.add("printnum", [](Context &ctx, int64_t &r) {
    ctx.print(std::to_string(ctx.arg(0)) + "\n");
    r = 0;
    return true;
  });
  // printchar(ch): prints one character.
  t.add("printchar", [](Context &ctx, int64_t &r) {
    std::string s;
    put_utf8(s, (uint64_t)ctx.arg(0) & 0x1FFFFF);
    ctx.print(s);
    r = 0;
    return true;
  });
  // strlen(const string[]): characters in a string.
  t.add("strlen", [](Context &ctx, int64_t &r) {
    std::string s;
    if (!string_arg(ctx, 0, s))
      return false;
    r = (int64_t)s.size();
    return true;
  });
  // numargs(): arguments passed to the calling function.
  t.add("numargs", [](Context &ctx, int64_t &r) {
    int64_t bytes;
    if (!ctx.read_cell(ctx.frame() + 2 * ctx.cellsize(), bytes))
      return ctx.fail("no frame to read arguments from");
    r = bytes / ctx.cellsize();
    return true;
  });
  // getarg(index, offset = 0): cell `offset` of the caller's argument `index`.
  t.add("getarg", [](Context &ctx, int64_t &r) {
    int64_t a;
    if (!vararg_address(ctx, ctx.arg(0), a))
      return false;
    // The offset counts cells, so it is scaled to bytes before it is added to the argument's
    // address.
    if (!ctx.read_cell(a + ctx.arg(1) * ctx.cellsize(), r))
      return ctx.fail("argument outside the data memory");
    return true;
  });
  // setarg(index, offset = 0, value): stores into the caller's argument.
  t.add("setarg", [](Context &ctx, int64_t &r) {
    int64_t a;
    if (!vararg_address(ctx, ctx.arg(0), a))
      return false;
    if (!ctx.write_cell(a + ctx.arg(1) * ctx.cellsize(), ctx.arg(2)))
      return ctx.fail("argument outside the data memory");
    r = 1;
    return true;
  });
  // check(condition, const message[] = ""): stops the run, naming the line,
  // when the condition is 0.
  t.add("check", [](Context &ctx, int64_t &r) {
    r = 0;
    if (ctx.arg(0) != 0)
      return true;
    std::string msg;
    // An unreadable message must not hide the failed check. read_string may have stored a part of
    // it, so that is cleared and the plain text is used.
    if (ctx.argc() > 1 && !ctx.read_string(ctx.arg(1), msg))
      msg.clear();
    // The run's end report names the code address and, with debug
    // information, the file and line of the call.
    return ctx.fail(msg.empty() ? "check failed" : "check failed: " + msg);
  });
}

} // namespace ixo
