// The plugin container writer: header, two section records, two zlib
// streams, written through a temporary file that replaces the final name
// only when complete.
#include "driver.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

void BinWriter::u16(uint16_t v) {
  uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
  block(b, sizeof b);
}

void BinWriter::u32(uint32_t v) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  block(b, sizeof b);
}

void BinWriter::block(const void *data, size_t length) {
  if (length == 0)
    return;
  if (fwrite(data, 1, length, fp_) != length)
    throw -1;
}

namespace {

void writesection(BinWriter &out, const ObjectImage &image, uint32_t offset) {
  out.u8(image.cellsize);
  out.u32(image.packedsize);
  out.u32((uint32_t)image.imagesize);
  out.u32((uint32_t)image.memsize);
  out.u32(offset);
}

} // namespace

int writecontainer(const std::string &name, const ObjectImage &first,
                   const ObjectImage &second) {
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string tmpl = dir + "." + base + ".XXXXXX";
  std::vector<char> tmpname(tmpl.begin(), tmpl.end());
  tmpname.push_back('\0');
  int fd = mkstemp(tmpname.data()); // created exclusively, mode 0600
  if (fd < 0)
    return 1;
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE *fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    close(fd);
    unlink(tmpname.data());
    return 1;
  }
  bool okay = true;
  try {
    BinWriter out(fp);
    out.u32(ORLN_MAGIC);
    out.u16(ORLN_VERSION);
    out.u8(2);
    writesection(out, first, ORLN_DATA_OFFSET);
    writesection(out, second, ORLN_DATA_OFFSET + first.packedsize);
    out.block(first.packed.data(), first.packedsize);
    out.block(second.packed.data(), second.packedsize);
    if (fflush(fp) != 0)
      throw -1;
  } catch (int) {
    okay = false;
  }
  if (fclose(fp) != 0)
    okay = false;
  if (okay && rename(tmpname.data(), name.c_str()) != 0)
    okay = false;
  if (!okay) {
    unlink(tmpname.data());
    return 2;
  }
  return 0;
}
