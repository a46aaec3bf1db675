// Builds small IXO object files by hand for the interpreter tests: code as
// opcode and operand cells with named labels, initial data, public functions,
// natives, an optional debug block (files and lines) and compact encoding.
#ifndef VESK_TESTS_MACHINE_IMAGE_BUILDER_H
#define VESK_TESTS_MACHINE_IMAGE_BUILDER_H

#include "../../compiler/assembler/ixofile.h"
#include "../../compiler/assembler/opcodes.h"

#include <zlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Collects code and data as 64-bit cells and turns them into the bytes of an object file. A test
// chains op(), cell() and mark() for the code and calls dump(), packed() or unpacked() for data,
// which return the address to use as an operand. Operands given as labels are noted as fixups and
// filled in by build(), so code may refer to a label that is marked later. build() changes nothing
// in the builder, so the same program can be built again with other settings.
struct ProgramBuilder {
  explicit ProgramBuilder(int cellsize) : cs(cellsize) {}

  int cs;                                    // 4 or 8
  std::vector<int64_t> code;                 // code cells
  std::vector<int64_t> data;                 // data cells
  std::map<std::string, size_t> labels;      // label -> cell index
  std::vector<std::pair<size_t, std::string>> fixups; // cell to patch -> label
  std::vector<std::pair<std::string, std::string>> publics; // name -> label
  // The position in this list is the number that OPC_SYSREQ_C takes.
  std::vector<std::string> natives;          // native names, by number
  std::string main_label;                    // label of main, "" for none
  int64_t stack_cells = 256;                 // stack/heap size
  bool compact = false;                      // compact encoding
  std::vector<std::pair<std::string, std::string>> debug_files; // label -> name
  std::vector<std::pair<std::string, int>> debug_lines;         // label -> line

  // Code address of the next cell.
  int64_t here() const { return (int64_t)code.size() * cs; }
  // Names the next cell to be added; marking the same label again moves it.
  ProgramBuilder &mark(const std::string &label) {
    labels[label] = code.size();
    return *this;
  }
  ProgramBuilder &op(int opcode) {
    code.push_back(opcode);
    return *this;
  }
  ProgramBuilder &op(int opcode, int64_t operand) {
    code.push_back(opcode);
    code.push_back(operand);
    return *this;
  }
  // An instruction whose operand is the code address of `label`.
  ProgramBuilder &op(int opcode, const std::string &label) {
    code.push_back(opcode);
    // Taken before the placeholder 0 is added, so the index is that of the operand cell.
    fixups.emplace_back(code.size(), label);
    code.push_back(0);
    return *this;
  }
  // A raw cell (case table entries); a label name makes it an address.
  ProgramBuilder &cell(int64_t v) {
    code.push_back(v);
    return *this;
  }
  ProgramBuilder &cell(const std::string &label) {
    fixups.emplace_back(code.size(), label);
    code.push_back(0);
    return *this;
  }
  // Data address of a new block of cells.
  int64_t dump(const std::vector<int64_t> &cells) {
    // Addresses are bytes from the start of data, apart from code: with 4-byte cells a block after
    // four others starts at 16.
    int64_t at = (int64_t)data.size() * cs;
    data.insert(data.end(), cells.begin(), cells.end());
    return at;
  }
  // A packed string in data (characters from the most significant byte).
  int64_t packed(const std::string &s) {
    // The extra cell leaves room for the closing zero even when the text fills its cells: "abcd"
    // takes two cells of 4 bytes.
    std::vector<int64_t> cells(s.size() / cs + 1, 0);
    for (size_t i = 0; i < s.size(); ++i) {
      uint64_t ch = (uint8_t)s[i];
      // The first character goes to the top byte. With 4-byte cells "abc" becomes 0x61626300.
      cells[i / cs] = (int64_t)((uint64_t)cells[i / cs] | ch << (8 * (cs - 1 - i % cs)));
    }
    // Sign-extends the cell, so a first character of 0x80 or more gives the same negative value
    // that a 32-bit cell would hold.
    if (cs == 4)
      for (auto &c : cells)
        c = (int32_t)(uint32_t)c;
    return dump(cells);
  }
  int64_t unpacked(const std::string &s) {
    std::vector<int64_t> cells;
    for (char ch : s)
      cells.push_back((uint8_t)ch);
    cells.push_back(0);
    return dump(cells);
  }

  int64_t address_of(const std::string &label) const {
    auto it = labels.find(label);
    // A mistyped label throws here, also from build(), instead of becoming address 0.
    if (it == labels.end())
      throw std::runtime_error("no label " + label);
    return (int64_t)it->second * cs;
  }

  std::vector<uint8_t> build() const {
    std::vector<int64_t> cells = code;
    for (auto &[at, label] : fixups)
      cells[at] = address_of(label);
    // A table entry is two cells, the address and the offset of the name.
    const size_t es = cs == 4 ? 8 : 16;
    std::vector<std::string> names;
    for (auto &p : publics)
      names.push_back(p.first);
    for (auto &n : natives)
      names.push_back(n);
    // The tables follow the 56-byte header. With one public and one native in 4-byte cells they
    // start at 56 and 64, and the names at 72. The three tables after the natives are empty and
    // share that offset.
    size_t pub = 56, nat = pub + publics.size() * es, lib = nat + natives.size() * es;
    size_t pv = lib, tg = lib, nt = lib;
    size_t nsize = 2;
    for (auto &n : names)
      nsize += n.size() + 1;
    size_t cod = nt + nsize;
    while (cod % cs != 0)
      ++cod;
    // These offsets describe the expanded image, also when the cells are stored in compact form
    // and the file is shorter.
    size_t dat = cod + cells.size() * cs, hea = dat + data.size() * cs,
           stp = hea + (size_t)stack_cells * cs;
    std::vector<uint8_t> f(cod, 0);
    // Writes w bytes, lowest first, and lengthens the file when needed.
    auto put = [&](size_t off, uint64_t v, int w) {
      if (f.size() < off + w)
        f.resize(off + w, 0);
      for (int i = 0; i < w; ++i)
        f[off + i] = (uint8_t)(v >> (8 * i));
    };
    uint16_t flags = compact ? IXO_FLAG_COMPACT : 0;
    if (!debug_files.empty() || !debug_lines.empty())
      flags |= IXO_FLAG_DEBUG;
    put(4, IXO_MAGIC, 2);
    put(6, 8, 1);
    put(7, 8, 1);
    put(8, flags, 2);
    put(10, es, 2);
    put(12, cod, 4);
    put(16, dat, 4);
    put(20, hea, 4);
    put(24, stp, 4);
    put(28, main_label.empty() ? 0xFFFFFFFFu : (uint32_t)address_of(main_label), 4);
    put(32, pub, 4);
    put(36, nat, 4);
    put(40, lib, 4);
    put(44, pv, 4);
    put(48, tg, 4);
    put(52, nt, 4);
    size_t np = nt + 2;
    put(nt, 31, 2);
    size_t entry = pub;
    // Moves two positions together, the next table entry and the next free byte for names. Publics
    // have to go first, because the native table starts right behind theirs.
    auto add_entry = [&](int64_t address, const std::string &name) {
      put(entry, (uint64_t)address, cs);
      put(entry + cs, np, cs);
      entry += es;
      for (char ch : name)
        f[np++] = (uint8_t)ch;
      f[np++] = 0;
    };
    for (auto &p : publics)
      add_entry(address_of(p.second), p.first);
    for (auto &n : natives)
      add_entry(0, n);
    std::vector<int64_t> all = cells;
    all.insert(all.end(), data.begin(), data.end());
    if (!compact) {
      for (size_t i = 0; i < all.size(); ++i)
        put(cod + i * cs, (uint64_t)all[i], cs);
      if (all.empty())
        f.resize(cod);
    } else {
      f.resize(cod);
      for (int64_t v : all) {
        uint8_t b[IXO_COMPACT_MAX];
        int n = ixo_compact_encode((uint64_t)v, cs * 8, b);
        f.insert(f.end(), b, b + n);
      }
    }
    // Set before the debug block is added, so this size leaves that block out; the block carries
    // its own size.
    put(0, f.size(), 4);
    if (flags & IXO_FLAG_DEBUG) {
      size_t d = f.size();
      f.resize(d + 22, 0);
      put(d + 4, IXO_DEBUG_MAGIC, 2);
      put(d + 6, 8, 1);
      put(d + 7, 8, 1);
      put(d + 10, debug_files.size(), 2);
      put(d + 12, debug_lines.size(), 2);
      for (auto &[label, name] : debug_files) {
        size_t o = f.size();
        put(o, (uint64_t)address_of(label), cs);
        for (char ch : name)
          f.push_back((uint8_t)ch);
        f.push_back(0);
      }
      for (auto &[label, line] : debug_lines) {
        size_t o = f.size();
        put(o, (uint64_t)address_of(label), cs);
        put(o + cs, (uint32_t)line, 4);
      }
      // Filled in last, because file names make the records differ in length.
      put(d, f.size() - d, 4);
    }
    return f;
  }
};

// Packs object images into an .orln container: sections in the order given.
inline std::vector<uint8_t> build_container(const std::vector<std::vector<uint8_t>> &images,
                                            const std::vector<uint32_t> &memsizes) {
  // memsizes runs parallel to images and needs an entry for each of them.
  std::vector<std::vector<uint8_t>> packed;
  for (auto &img : images) {
    // The upper bound for the packed size; compress() then sets n to the real length, and the
    // buffer is cut to it.
    uLongf n = compressBound(img.size());
    std::vector<uint8_t> z(n);
    compress(z.data(), &n, img.data(), img.size());
    z.resize(n);
    packed.push_back(std::move(z));
  }
  std::vector<uint8_t> f;
  auto put = [&](uint64_t v, int w) {
    for (int i = 0; i < w; ++i)
      f.push_back((uint8_t)(v >> (8 * i)));
  };
  put(0x4F524C4E, 4);
  put(0x0300, 2);
  put(images.size(), 1);
  // The header has 7 bytes and each section entry 17, one byte and four 4-byte fields. With two
  // images the first stream starts at 41.
  size_t off = 7 + 17 * images.size();
  for (size_t i = 0; i < images.size(); ++i) {
    // The cell size is read back from the image: a table entry of 8 bytes means 4-byte cells.
    put(ixo_get_u16(images[i].data() + 10) == 8 ? 4 : 8, 1);
    put(packed[i].size(), 4);
    put(images[i].size(), 4);
    put(memsizes[i], 4);
    put(off, 4);
    off += packed[i].size();
  }
  for (auto &z : packed)
    f.insert(f.end(), z.begin(), z.end());
  return f;
}

#endif
