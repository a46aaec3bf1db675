// Loading IXO object files and .orln plugin containers.
//
// Every number taken from a file is checked before it is used as an offset,
// a size or an index: a truncated, corrupted or hostile file gives a load
// error that names what is wrong.
#include "ixo.h"

#include "../compiler/assembler/ixofile.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ixo {

namespace {

// Container layout.
constexpr uint32_t ORLN_MAGIC = 0x4F524C4E;  // "ORLN" as a 32-bit value
constexpr uint32_t ORLN_VERSION = 0x0300;    // the container version we read
// That is 4 + 2 + 1 bytes, so the section records start at offset 7.
constexpr size_t ORLN_HEADER = 7;            // magic, version, section count
// One byte of cell size, then four 32-bit values: packed size, image size, memory size and offset
// of the packed data.
constexpr size_t ORLN_RECORD = 17;           // one section record
// Largest object image we decompress or read.
constexpr uint64_t MAX_IMAGE = 512u << 20;

// printf-style message into a std::string (bounded).
__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...) {
  // vsnprintf cuts the text at 511 characters and still terminates it, so a long path or name
  // shortens a message but cannot overrun the buffer.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// A bounds-checked reader over a byte range.
class Reader {
public:
  Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  // Comparing len with the room left, rather than off + len with n_, keeps a huge length from
  // wrapping around. With n_ = 10, off = 8 and len = 3 the test is 3 <= 2 and fails. The first
  // half must hold before n_ - off means anything.
  bool has(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }
  // The fixed-width readers below do no checking of their own: the caller must have covered the
  // range with has() or an equivalent test.
  uint32_t u8(size_t off) const { return p_[off]; }
  uint32_t u16(size_t off) const { return ixo_get_u16(p_ + off); }
  uint32_t u32(size_t off) const { return ixo_get_u32(p_ + off); }
  uint64_t u64(size_t off) const { return ixo_get_u64(p_ + off); }
  // A signed cell of `cs` bytes.
  int64_t cell(size_t off, int cs) const {
    // The 32-bit case goes through int32_t so that the sign is kept: 0xFFFFFFFF reads as -1, not
    // as 4294967295.
    return cs == 8 ? (int64_t)u64(off) : (int64_t)(int32_t)u32(off);
  }
  const uint8_t *at(size_t off) const { return p_ + off; }
  size_t size() const { return n_; }

  // A zero-terminated string at `off` of at most `max` characters, all of it
  // before `end`. Advances `off` past the terminator.
  bool zstring(size_t &off, size_t end, size_t max, std::string &out) const {
    if (end > n_)
      end = n_;
    size_t i = off;
    while (i < end && p_[i] != 0) {
      // The test runs only on a non-zero character, so a string of exactly max characters passes.
      // With max = 3, "abc" is accepted and "abcd" fails at its fourth character.
      if (i - off >= max)
        return false;
      ++i;
    }
    // The range ended before a terminator was found, or off was already at or past it. off and out
    // are left untouched on failure.
    if (i >= end)
      return false;
    out.assign((const char *)p_ + off, i - off);
    off = i + 1;
    return true;
  }

private:
  const uint8_t *p_; // the bytes
  size_t n_;         // their number
};

// Writes the low `cs` bytes of v in host (little-endian) order.
void put_cell(std::vector<uint8_t> &out, size_t off, uint64_t v, int cs) {
  // The caller must have sized out for the cell; load_object allocates code and data in full
  // before it writes the first one.
  if (cs == 8)
    ixo_put_u64(out.data() + off, v);
  else
    ixo_put_u32(out.data() + off, (uint32_t)v);
}

// Reads one of the five name tables of the header.
bool load_table(const Reader &r, const char *what, uint32_t start, uint32_t end, int entsize,
                int cs, uint32_t names, uint32_t cod, size_t maxname, std::vector<Entry> &out,
                std::string &error) {
  // load_object has already put the table offsets in ascending order, so this unsigned difference
  // cannot wrap.
  if ((end - start) % (uint32_t)entsize != 0) {
    error = fmt("%s table size is not a whole number of entries", what);
    return false;
  }
  size_t count = (end - start) / (uint32_t)entsize;
  out.clear();
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    size_t off = start + i * (size_t)entsize;
    Entry e;
    e.address = r.cell(off, cs);
    // The second cell of an entry is the name's offset from the start of the file, not from the
    // name table. It is read signed, so a negative value fails the lower bound below.
    int64_t nameoff = r.cell(off + (size_t)cs, cs);
    // A name lies inside the name table: after its 16-bit length, before the code.
    if (nameoff < (int64_t)names + 2 || nameoff >= (int64_t)cod) {
      error = fmt("%s table entry %zu: name offset %lld outside the name table", what, i,
                  (long long)nameoff);
      return false;
    }
    // zstring advances its offset, so it gets a copy. Entries are located by index alone, and two
    // of them may point at the same name.
    size_t p = (size_t)nameoff;
    if (!r.zstring(p, cod, maxname, e.name) || e.name.empty()) {
      error = fmt("%s table entry %zu: name is not a terminated name of at most %zu characters",
                  what, i, maxname);
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// Reads the debug block at [start, start + size of the block).
bool load_debug(const Reader &r, size_t start, int cs, Image &img, std::string &error) {
  // load_object passes the header's file size as start, so the block is expected right behind the
  // stored code and data. If the file ends there, this test fails before any field is read.
  if (!r.has(start, IXO_DEBUG_HEADER_SIZE)) {
    error = "debug block missing or truncated";
    return false;
  }
  // The size counts from the start of the block and includes its header, which is why a value
  // below the header size is refused next.
  uint32_t size = r.u32(start + IXO_D_SIZE);
  if (size < (uint32_t)IXO_DEBUG_HEADER_SIZE || !r.has(start, size)) {
    error = fmt("debug block size %u does not fit in the file", size);
    return false;
  }
  if (r.u16(start + IXO_D_MAGIC) != IXO_DEBUG_MAGIC) {
    error = "debug block has a bad magic number";
    return false;
  }
  // The file version must match exactly, while any machine version up to our own is accepted.
  // load_object applies the same rule to the main header.
  if (r.u8(start + IXO_D_FILEVER) != IXO_FILE_VERSION ||
      r.u8(start + IXO_D_MACHINEVER) > IXO_MACHINE_VERSION) {
    error = "debug block has an unsupported version";
    return false;
  }
  const size_t end = start + size;
  size_t p = start + IXO_DEBUG_HEADER_SIZE;
  const size_t ucs = (size_t)cs;
  // p is the running position, moved past each record as it is accepted. Testing p <= end first
  // keeps end - p from wrapping.
  auto need = [&](size_t n) { return p <= end && n <= end - p; };
  // Returns false so that a failing check can set the message and leave in a single return
  // statement.
  auto bad = [&](const char *what) {
    error = fmt("debug block: %s records run past the end of the block", what);
    return false;
  };
  const size_t PATHMAX = 4095, NAMEMAX = 63;
  std::string name;

  unsigned nfiles = r.u16(start + IXO_D_FILES);
  for (unsigned i = 0; i < nfiles; ++i) {
    if (!need(ucs))
      return bad("file");
    DebugFile f;
    f.address = r.cell(p, cs);
    p += ucs;
    if (!r.zstring(p, end, PATHMAX, f.name))
      return bad("file");
    img.files.push_back(std::move(f));
  }
  unsigned nlines = r.u16(start + IXO_D_LINES);
  for (unsigned i = 0; i < nlines; ++i) {
    if (!need(ucs + 4))
      return bad("line");
    DebugLine l;
    l.address = r.cell(p, cs);
    // the compiler records lines counted from 0; report them counted from 1
    uint32_t stored = r.u32(p + ucs);
    // Stored 0 becomes 1 and 11 becomes 12. Values from INT32_MAX up are pinned there, since
    // adding 1 would overflow the signed line number.
    l.line = stored >= (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)stored + 1;
    p += ucs + 4;
    img.lines.push_back(l);
  }
  unsigned nsyms = r.u16(start + IXO_D_SYMBOLS);
  for (unsigned i = 0; i < nsyms; ++i) {
    // address, tag, code start, code end, kind, scope, dimension count
    size_t fixed = ucs + 2 + ucs + ucs + 1 + 1 + 2;
    // The dimension count sits in the last two bytes of the fixed part, so the whole part must be
    // present before it is read. With 4-byte cells fixed is 18 and the count is at p + 16.
    if (!need(fixed))
      return bad("symbol");
    unsigned dims = r.u16(p + fixed - 2);
    p += fixed;
    if (!r.zstring(p, end, NAMEMAX, name))
      return bad("symbol");
    // Each dimension takes 2 bytes plus one cell, so two dimensions with 4-byte cells take 12
    // bytes.
    if (dims > 3 || !need(dims * (2 + ucs)))
      return bad("symbol");
    p += dims * (2 + ucs);
  }
  // Like the symbols, the tags, automatons and states are walked only to check that they fit in
  // the block; nothing from them is kept in the image.
  unsigned ntags = r.u16(start + IXO_D_TAGS);
  for (unsigned i = 0; i < ntags; ++i) {
    if (!need(2))
      return bad("tag");
    p += 2;
    if (!r.zstring(p, end, NAMEMAX, name))
      return bad("tag");
  }
  unsigned nautomata = r.u16(start + IXO_D_AUTOMATONS);
  for (unsigned i = 0; i < nautomata; ++i) {
    if (!need(2 + ucs))
      return bad("automaton");
    p += 2 + ucs;
    if (!r.zstring(p, end, NAMEMAX, name))
      return bad("automaton");
  }
  unsigned nstates = r.u16(start + IXO_D_STATES);
  for (unsigned i = 0; i < nstates; ++i) {
    if (!need(4))
      return bad("state");
    p += 4;
    if (!r.zstring(p, end, NAMEMAX, name))
      return bad("state");
  }
  // Set only after every record has been read, because where() relies on this flag before it looks
  // at files and lines.
  img.has_debug = true;
  return true;
}

} // namespace

// ------------------------------------------------------------------ Image --

int64_t Image::find_public(std::string_view name) const {
  // When a name occurs twice the first entry wins. The loader refuses negative public addresses,
  // so -1 cannot be mistaken for a real one.
  for (const Entry &e : publics)
    if (e.name == name)
      return e.address;
  return -1;
}

// Picks the record with the highest address not above the given one, for lines and files
// separately, without assuming that the records are sorted. With lines at 0, 8 and 16, address 12
// yields the one at 8; on equal addresses the later record wins. Either half may be missing, so
// the result can be a file name alone or a line alone.
std::string Image::where(int64_t address) const {
  if (!has_debug)
    return "";
  const DebugLine *best = nullptr;
  for (const DebugLine &l : lines)
    if (l.address <= address && (best == nullptr || l.address >= best->address))
      best = &l;
  const DebugFile *file = nullptr;
  for (const DebugFile &f : files)
    if (f.address <= address && (file == nullptr || f.address >= file->address))
      file = &f;
  std::string s;
  if (file != nullptr)
    s = file->name;
  if (best != nullptr) {
    if (!s.empty())
      s += " ";
    s += "line " + std::to_string(best->line);
  }
  return s;
}

// ----------------------------------------------------------- object files --

bool load_object(const uint8_t *bytes, size_t size, Image &img, std::string &error) {
  // Starting from an empty image matters when the caller reuses one, because load_debug appends to
  // files and lines. After a failure img may be partly filled and must not be run.
  img = Image{};
  Reader r(bytes, size);
  if (!r.has(0, IXO_HEADER_SIZE)) {
    error = fmt("file too short for an object header (%zu bytes)", size);
    return false;
  }
  if (r.u16(IXO_H_MAGIC) != IXO_MAGIC) {
    error = "not an IXO object file (bad magic number)";
    return false;
  }
  if (r.u8(IXO_H_FILEVER) != IXO_FILE_VERSION) {
    error = fmt("unsupported file format version %u", r.u8(IXO_H_FILEVER));
    return false;
  }
  if (r.u8(IXO_H_MACHINEVER) > IXO_MACHINE_VERSION) {
    error = fmt("the file needs machine version %u", r.u8(IXO_H_MACHINEVER));
    return false;
  }
  // The entry size is what tells the two cell widths apart; every later read of a cell depends on
  // the cs chosen here.
  uint32_t entsize = r.u16(IXO_H_DEFSIZE);
  int cs;
  if (entsize == IXO_ENTRY_SIZE32)
    cs = 4;
  else if (entsize == IXO_ENTRY_SIZE64)
    cs = 8;
  else {
    error = fmt("bad table entry size %u", entsize);
    return false;
  }
  img.cellsize = cs;
  img.flags = (uint16_t)r.u16(IXO_H_FLAGS);
  const uint32_t filesize = r.u32(IXO_H_SIZE);
  img.cod = r.u32(IXO_H_COD);
  img.dat = r.u32(IXO_H_DAT);
  img.hea = r.u32(IXO_H_HEA);
  img.stp = r.u32(IXO_H_STP);
  const uint32_t cip = r.u32(IXO_H_CIP);
  // Table i runs from tab[i] to tab[i + 1], so five tables need six offsets, the last being the
  // start of the name table.
  const uint32_t tab[6] = {r.u32(IXO_H_PUBLICS), r.u32(IXO_H_NATIVES),   r.u32(IXO_H_LIBRARIES),
                           r.u32(IXO_H_PUBVARS), r.u32(IXO_H_TAGS),      r.u32(IXO_H_NAMETABLE)};
  // The offsets must be in order: tables, name table, code, data, heap, stack top.
  if (tab[0] < (uint32_t)IXO_HEADER_SIZE) {
    error = "public functions table overlaps the header";
    return false;
  }
  // Together with the check on tab[0], ascending order puts every table behind the header.
  for (int i = 1; i < 6; ++i)
    if (tab[i] < tab[i - 1]) {
      error = "table offsets are out of order";
      return false;
    }
  // The 2 leaves room for the 16-bit maximum name length at the start of the name table. The sum
  // is done in 64 bits so that an offset near the 32-bit limit cannot wrap to a small number.
  if (img.cod < (uint64_t)tab[5] + 2 || img.dat < img.cod || img.hea < img.dat || img.stp < img.hea) {
    error = "code, data, heap and stack offsets are out of order";
    return false;
  }
  // The differences are meaningful only because the order was checked just above.
  if ((img.dat - img.cod) % (uint32_t)cs != 0 || (img.hea - img.dat) % (uint32_t)cs != 0 ||
      (img.stp - img.hea) % (uint32_t)cs != 0) {
    error = "code, data or stack size is not a whole number of cells";
    return false;
  }
  // All tables and names lie below cod, so this one test covers the reads load_table makes without
  // checks of its own.
  if (!r.has(0, img.cod)) {
    error = fmt("file truncated: the tables end at %u, the file at %zu", img.cod, size);
    return false;
  }
  // The memory runs from dat to stp, so initial data, heap and stack all count towards the limit.
  if (img.stp - img.dat > MAX_MEMORY) {
    error = fmt("the program asks for %u bytes of memory (limit %llu)", img.stp - img.dat,
                (unsigned long long)MAX_MEMORY);
    return false;
  }
  const bool compact = (img.flags & IXO_FLAG_COMPACT) != 0;
  // The file size field: where the code and data stored in the file end.
  if (filesize > size) {
    error = fmt("file truncated: the header gives %u bytes, the file has %zu", filesize, size);
    return false;
  }
  // In a plain file code and data are stored as they are and must end exactly at hea. In a compact
  // file hea describes the expanded size, so the stored end only has to be no lower than cod.
  if (compact ? filesize < img.cod : filesize != img.hea) {
    error = fmt("file size field %u does not match the code and data offsets", filesize);
    return false;
  }

  // Tables.
  size_t maxname = r.u16(tab[5]);
  if (maxname == 0 || maxname > 63) {
    error = fmt("bad maximum name length %zu in the name table", maxname);
    return false;
  }
  static const char *const what[5] = {"public functions", "natives", "libraries",
                                      "public variables", "tags"};
  // Same order as the names above and the offsets in tab; the loop uses one index for all three.
  std::vector<Entry> *lists[5] = {&img.publics, &img.natives, &img.libraries, &img.pubvars,
                                  &img.tags};
  for (int i = 0; i < 5; ++i)
    if (!load_table(r, what[i], tab[i], tab[i + 1], (int)entsize, cs, tab[5], img.cod, maxname,
                    *lists[i], error))
      return false;

  // Code and data.
  const uint32_t codesize = img.dat - img.cod, datasize = img.hea - img.dat;
  // Every compact cell takes at least one byte: a header that claims more
  // cells than the file has bytes is refused before anything is allocated.
  if (compact && (codesize + (uint64_t)datasize) / (uint32_t)cs > filesize - img.cod) {
    error = fmt("compact code and data of %llu cells cannot fit in %u bytes",
                (unsigned long long)((codesize + (uint64_t)datasize) / (uint32_t)cs),
                filesize - img.cod);
    return false;
  }
  img.code.assign(codesize, 0);
  img.data.assign(datasize, 0);
  if (!compact) {
    // An empty vector may return a null pointer from data(), which memcpy does not allow even for
    // a length of zero.
    if (codesize > 0)
      memcpy(img.code.data(), r.at(img.cod), codesize);
    if (datasize > 0)
      memcpy(img.data.data(), r.at(img.dat), datasize);
  } else {
    const uint8_t *p = r.at(img.cod), *end = r.at(filesize);
    // Code and data form one continuous run of compact cells, with no marker between them.
    const size_t cells = (codesize + datasize) / (size_t)cs;
    for (size_t i = 0; i < cells; ++i) {
      uint64_t v;
      if (!ixo_compact_decode(&p, end, cs * 8, &v)) {
        error = fmt("compact code and data end early or hold a bad cell (cell %zu of %zu)", i,
                    cells);
        return false;
      }
      // The offset in the expanded image decides where a cell goes. With 8 bytes of code and
      // 4-byte cells, cells 0 and 1 are code and cell 2, at offset 8, becomes the first data cell.
      size_t off = i * (size_t)cs;
      if (off < codesize)
        put_cell(img.code, off, v, cs);
      else
        put_cell(img.data, off - codesize, v, cs);
    }
    // The cells must use up the stored bytes exactly.
    if (p != end) {
      error = fmt("%zu stray bytes after the compact code and data", (size_t)(end - p));
      return false;
    }
  }

  // Addresses in the tables.
  for (const Entry &e : img.publics)
    if (e.address < 0 || e.address >= (int64_t)codesize || e.address % cs != 0) {
      error = fmt("public function \"%s\" has a bad code address %lld", e.name.c_str(),
                  (long long)e.address);
      return false;
    }
  // The whole cell has to fit in the initial data. The limit is computed signed, so with no data
  // at all it is negative and every address is refused.
  for (const Entry &e : img.pubvars)
    if (e.address < 0 || e.address > (int64_t)datasize - cs) {
      error = fmt("public variable \"%s\" has a bad data address %lld", e.name.c_str(),
                  (long long)e.address);
      return false;
    }
  // The entry point, like the table addresses, counts from the start of the code, so it is
  // compared with codesize and not with file offsets.
  if (cip == IXO_NO_ENTRY)
    img.entry = -1;
  else if (cip >= codesize || cip % (uint32_t)cs != 0) {
    error = fmt("bad entry point %u", cip);
    return false;
  } else
    img.entry = cip;

  // Debug block.
  if ((img.flags & IXO_FLAG_DEBUG) != 0 && !load_debug(r, filesize, cs, img, error))
    return false;
  return true;
}

// ------------------------------------------------------------ containers --

bool load_container(const uint8_t *bytes, size_t size, int cellsize, Image &img,
                    std::string &error) {
  Reader r(bytes, size);
  // The size test comes first, so the magic is not read from a file shorter than the header.
  if (!r.has(0, ORLN_HEADER) || r.u32(0) != ORLN_MAGIC) {
    error = "not an .orln plugin container (bad magic number)";
    return false;
  }
  if (r.u16(4) != ORLN_VERSION) {
    error = fmt("unsupported container version 0x%04x", r.u16(4));
    return false;
  }
  unsigned count = r.u8(6);
  // Checked once for the whole record table, so the loop can read any record directly. Two
  // sections need 7 + 34 = 41 bytes.
  if (!r.has(ORLN_HEADER, (size_t)count * ORLN_RECORD)) {
    error = fmt("container truncated: %u section records do not fit", count);
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    size_t rec = ORLN_HEADER + i * ORLN_RECORD;
    // Sections for the other cell size are skipped without a look at their contents, so damage
    // there does not stop this one from loading. The first matching record decides the outcome.
    if ((int)r.u8(rec) != cellsize)
      continue;
    uint32_t packed = r.u32(rec + 1), image = r.u32(rec + 5), memsize = r.u32(rec + 9),
             offset = r.u32(rec + 13);
    // The packed data must also start behind the record table: with two sections, at offset 41 or
    // later.
    if (!r.has(offset, packed) || offset < ORLN_HEADER + count * ORLN_RECORD) {
      error = fmt("section %u (%d-bit cells) lies outside the container", i + 1, cellsize * 8);
      return false;
    }
    // zlib cannot expand data by more than about 1032 to 1: a larger image
    // size is a lie, refused before the buffer is allocated.
    if (image > MAX_IMAGE || image < (uint32_t)IXO_HEADER_SIZE ||
        image > (uint64_t)packed * 1040 + 64) {
      error = fmt("section %u has an implausible image size %u", i + 1, image);
      return false;
    }
    // The size is now bounded by both the fixed limit and the packed length: 100 packed bytes
    // allow at most 104064 here.
    std::vector<uint8_t> buf(image);
    // uncompress takes the buffer's capacity in this variable and replaces it with the number of
    // bytes produced.
    uLongf got = image;
    int z = uncompress(buf.data(), &got, r.at(offset), packed);
    // Z_OK alone is not enough, since a stream that ends early also reports success; the length
    // has to match the record as well.
    if (z != Z_OK || got != image) {
      error = fmt("section %u does not decompress to its %u bytes (zlib %d, %lu bytes)", i + 1,
                  image, z, (unsigned long)got);
      return false;
    }
    // load_object copies code, data and names into img, so buf may be released on return.
    if (!load_object(buf.data(), buf.size(), img, error)) {
      error = fmt("section %u: ", i + 1) + error;
      return false;
    }
    // The cell size is given by both the record and the object's own header, and the two must
    // agree.
    if (img.cellsize != cellsize) {
      error = fmt("section %u holds %d-bit cells, its record says %d", i + 1, img.cellsize * 8,
                  cellsize * 8);
      return false;
    }
    if (memsize != img.stp) {
      error = fmt("section %u: memory size %u disagrees with the stack top %u", i + 1, memsize,
                  img.stp);
      return false;
    }
    return true;
  }
  // Reached when no record matched, which includes a container with no sections.
  error = fmt("the container has no section with %d-bit cells", cellsize * 8);
  return false;
}

// Reads the whole file into memory and lets its first four bytes choose the loader. A cellsize of
// 0 means no preference: a bare object may then have either width, while a container is asked for
// its 4-byte section.
bool load_file(const std::string &path, int cellsize, Image &img, std::string &error) {
  // The deleter closes the file on every return path and is not called when fopen gave null.
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) {
    // Tested before the chunk is appended, so the buffer never grows past the limit.
    if (buf.size() + n > MAX_IMAGE) {
      error = path + ": file too large";
      return false;
    }
    buf.insert(buf.end(), chunk, chunk + n);
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (ferror(f.get())) {
    error = "cannot read " + path;
    return false;
  }
  // A file of fewer than four bytes goes on to load_object, which reports it as too short.
  if (buf.size() >= 4 && ixo_get_u32(buf.data()) == ORLN_MAGIC)
    return load_container(buf.data(), buf.size(), cellsize == 0 ? 4 : cellsize, img, error);
  if (!load_object(buf.data(), buf.size(), img, error))
    return false;
  if (cellsize != 0 && img.cellsize != cellsize) {
    error = fmt("%s holds %d-bit cells, not %d-bit", path.c_str(), img.cellsize * 8, cellsize * 8);
    return false;
  }
  return true;
}

} // namespace ixo
