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
  int32_t imagesize = 0;           // bytes of the object image
  uint32_t packedsize = 0;         // bytes of the zlib stream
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

// One piece of an object image as the compiler hands it over.
struct ImagePart {
  const unsigned char *bytes;
  size_t size;
};

// Bytes of the image deflated as one piece (in parallel with the others).
constexpr size_t PACK_PIECE = 256 * 1024;

// Compresses the image given by its parts into one zlib stream (format of
// RFC 1950) in image.packed, sets the packed size; returns Z_OK or zlib's
// error code.
int packimage(ObjectImage &image, const std::vector<ImagePart> &parts);

// Removes what a killed run left of a container under `name`: the
// temporaries of writecontainer that no running driver holds any more.
void removestale(const std::string &name);

// Writes the container with both sections to `name` through a temporary
// file in the same directory (".NAME.part-XXXXXX", locked while it is
// written, so that a later run can tell a stale one) that replaces the
// final name only when every write succeeded. Returns 0 on success, 1 when the file could not be
// created, 2 after a short write (no file is left behind in either case).
int writecontainer(const std::string &name, const ObjectImage &first,
                   const ObjectImage &second);

#endif
