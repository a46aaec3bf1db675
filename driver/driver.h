// The build driver: runs both compiler builds over the user's command line
// and packs their object files into one plugin container.
#ifndef VESK_DRIVER_DRIVER_H
#define VESK_DRIVER_DRIVER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One compiled object file held in memory.
struct ObjectImage {
  int32_t memsize = 0;             // the header's stack-top field
  uint8_t cellsize = 0;            // 4 or 8, set by the driver
  int32_t imagesize = 0;           // bytes taken from the object file
  uint32_t packedsize = 0;         // bytes of the zlib stream
  std::vector<uint8_t> image;      // the raw bytes (released once packed)
  std::vector<uint8_t> packed;     // the zlib stream
};

// One section record of the container, as written (17 bytes).
struct ContainerSection {
  uint8_t cellsize;    // 4 or 8
  uint32_t packedsize; // length of the zlib stream
  uint32_t imagesize;  // length of the object file before compression
  uint32_t memsize;    // the memory the program needs when loaded
  uint32_t offset;     // file offset of the zlib stream
};

// Container layout.
constexpr uint32_t ORLN_MAGIC = 0x4F524C4E; // "NLRO" bytes: 4E 4C 52 4F
constexpr uint16_t ORLN_VERSION = 0x0300;
constexpr int ORLN_HEADER_SIZE = 7;         // magic, version, section count
constexpr int ORLN_SECTION_SIZE = 17;       // one ContainerSection
constexpr int ORLN_DATA_OFFSET = ORLN_HEADER_SIZE + 2 * ORLN_SECTION_SIZE; // 41

// Writes little-endian values to an open stream; every short write throws
// the int -1. Does not own the stream.
class BinWriter {
public:
  explicit BinWriter(FILE *fp) : fp_(fp) {}
  void u8(uint8_t v) { block(&v, 1); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void s8(int8_t v) { u8((uint8_t)v); }
  void s16(int16_t v) { u16((uint16_t)v); }
  void s32(int32_t v) { u32((uint32_t)v); }
  void block(const void *data, size_t length);

private:
  FILE *fp_;
};

// Copies a path and sets its extension (without dot) by the compiler's rule:
// the extension starts at the last "." of the name that is not its first
// character, does not follow a "/" directly and is not followed by a "/".
// With keepdir false only the part after the last "/" is kept.
std::string changeext(const std::string &path, const char *extension, bool keepdir);

// The name under which the compiler writes its object file for this command
// line, derived as the compiler derives it: the last "-o" value, else the
// first source argument (not an option, not "@...", no "="). False: none.
bool objectname(int argc, char **argv, std::string &name);

// Loads an object file whole and checks it: the header is complete, the
// magic and the entry size (8 or 16) are right, and the sizes (with the
// debug block's) fit in the file on disk. False when any check fails.
bool readobject(ObjectImage &image, FILE *fp, unsigned entrysize);

// Compresses the image with zlib; returns zlib's result (Z_OK on success),
// releasing the raw bytes once packed.
int packobject(ObjectImage &image);

// Writes the container with both sections to `name` through a temporary
// file in the same directory that replaces the final name only when every
// write succeeded. Returns 0 on success, 1 when the file could not be
// created, 2 after a short write (no file is left behind in either case).
int writecontainer(const std::string &name, const ObjectImage &first,
                   const ObjectImage &second);

#endif
