// Object-file names, the object reader and the compressor wrapper.
#include "driver.h"

#include <cstring>
#include <sys/stat.h>
#include <zlib.h>

#include "assembler/ixofile.h"

// Only a dot inside the last path component counts as an extension, and a leading dot does not:
// "src/main.vsk" becomes "main.ixo", or "src/main.ixo" with keepdir, while "a.d/main" with keepdir
// becomes "a.d/main.ixo" and ".rc" becomes ".rc.ixo".
std::string changeext(const std::string &path, const char *extension, bool keepdir) {
  std::string result = path;
  size_t slash = result.rfind('/');
  if (!keepdir && slash != std::string::npos) {
    result.erase(0, slash + 1);
    slash = std::string::npos;
  }
  size_t dot = result.rfind('.');
  size_t namestart = slash == std::string::npos ? 0 : slash + 1;
  if (dot != std::string::npos && (dot < namestart || dot == 0 || result[dot - 1] == '/'))
    dot = std::string::npos;
  if (dot != std::string::npos)
    result.erase(dot);
  result += '.';
  result += extension;
  return result;
}

// An "-o" value wins over the first source and keeps its directory; a name taken from the source
// loses it, so "src/a.vsk" gives "a.ixo". Arguments starting with '@' or containing '=' are not
// sources. On false, name is unchanged.
bool objectname(int argc, char **argv, std::string &name) {
  const char *lastoption = nullptr; // value of the last "-o"
  const char *firstsource = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg == nullptr || arg[0] == '\0')
      continue;
    if (arg[0] == '-') {
      if (arg[1] == 'o') {
        const char *value = arg + 2;
        if (*value == ':' || *value == '=')
          value++;
        lastoption = value;
      }
    } else if (arg[0] != '@' && strchr(arg, '=') == nullptr && firstsource == nullptr) {
      firstsource = arg;
    }
  }
  if (lastoption != nullptr) {
    if (lastoption[0] == '\0')
      return false; // the compiler refuses an empty "-o"
    name = changeext(lastoption, "ixo", true);
    return true;
  }
  if (firstsource == nullptr)
    return false;
  name = changeext(firstsource, "ixo", false);
  return true;
}

// The sizes stated in the file are checked against its real length before the buffer is allocated.
// imagesize and memsize are set only once everything has been read.
bool readobject(ObjectImage &image, FILE *fp, unsigned entrysize) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || st.st_size < IXO_HEADER_SIZE)
    return false;
  // 64-bit arithmetic keeps the sums of two 32-bit sizes below from wrapping.
  uint64_t ondisk = (uint64_t)st.st_size;
  uint8_t header[IXO_HEADER_SIZE];
  if (fseek(fp, 0, SEEK_SET) != 0 || fread(header, 1, sizeof header, fp) != sizeof header)
    return false;
  if (ixo_get_u16(header + IXO_H_MAGIC) != IXO_MAGIC ||
      ixo_get_u16(header + IXO_H_DEFSIZE) != entrysize)
    return false;
  uint64_t size = ixo_get_u32(header + IXO_H_SIZE);
  if (size < (uint64_t)IXO_HEADER_SIZE || size > ondisk)
    return false;
  // The debug block starts right after the image and its size includes its own header: an image of
  // 1000 bytes with a debug size of 200 reads 1200 bytes.
  if (ixo_get_u16(header + IXO_H_FLAGS) & IXO_FLAG_DEBUG) {
    uint8_t debug[IXO_DEBUG_HEADER_SIZE];
    if (size + IXO_DEBUG_HEADER_SIZE > ondisk || fseek(fp, (long)size, SEEK_SET) != 0 ||
        fread(debug, 1, sizeof debug, fp) != sizeof debug)
      return false;
    uint64_t debugsize = ixo_get_u32(debug + IXO_D_SIZE);
    if (debugsize < (uint64_t)IXO_DEBUG_HEADER_SIZE || size + debugsize > ondisk)
      return false;
    size += debugsize;
  }
  // imagesize is an int32_t, which could not hold a larger size.
  if (size > (uint64_t)INT32_MAX)
    return false;
  image.image.resize((size_t)size);
  if (fseek(fp, 0, SEEK_SET) != 0 || fread(image.image.data(), 1, (size_t)size, fp) != size)
    return false;
  image.imagesize = (int32_t)size;
  image.memsize = (int32_t)ixo_get_u32(header + IXO_H_STP);
  return true;
}

int packobject(ObjectImage &image) {
  uLongf length = compressBound((uLong)image.image.size());
  image.packed.resize(length);
  int result = compress(image.packed.data(), &length, image.image.data(),
                        (uLong)image.image.size());
  if (result != Z_OK)
    return result;
  // compress() replaced the worst-case bound in length with the actual size.
  image.packed.resize(length);
  image.packedsize = (uint32_t)length;
  // The plain bytes are dropped only after success; clear() alone would keep their capacity.
  image.image.clear();
  image.image.shrink_to_fit();
  return Z_OK;
}
