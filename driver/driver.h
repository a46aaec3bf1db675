// The build driver: runs both compiler builds over the user's command line
// and packs their object files into one plugin container.
#ifndef VESK_DRIVER_DRIVER_H
#define VESK_DRIVER_DRIVER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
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
constexpr size_t PACK_PIECE = 128 * 1024;

// Compresses the image given by its parts into one zlib stream (format of
// RFC 1950) in image.packed, sets the packed size; returns Z_OK or zlib's
// error code.
int packimage(ObjectImage &image, const std::vector<ImagePart> &parts);

// Removes what a killed run left of a container under `name`: the
// temporaries of writecontainer that no running driver holds any more.
void removestale(const std::string &name);

// Creates a new temporary for the file `name` in the same directory
// (".NAME.part-XXXXXXXX", locked until it is closed, so that removestale
// takes it for stale only after its run ended). Returns its descriptor and
// its name in `tmpname`, or -1 when none could be created.
int createtemp(const std::string &name, std::string &tmpname);

// Writes the container with both sections to `name` through a temporary
// file in the same directory (".NAME.part-XXXXXX", locked while it is
// written, so that a later run can tell a stale one) that replaces the
// final name only when every write succeeded. Returns 0 on success, 1 when the file could not be
// created, 2 after a short write (no file is left behind in either case).
int writecontainer(const std::string &name, const ObjectImage &first,
                   const ObjectImage &second);

// ---- the dependency file ("--deps") ----

// The dependency file in make's format, which ninja and CMake read too:
// `target` depends on each of `inputs`, with an empty rule for each input
// so that make rebuilds (and the compiler says what is missing) instead of
// stopping when one of them is gone.
// Spaces, "#" and "$" are escaped as make and ninja read them. Returns
// false, with the name in `bad`, when a name cannot be written so (a tab or
// a line end in it, or a final backslash).
bool depfiletext(const std::string &target, const std::vector<std::string> &inputs,
                 std::string &text, std::string &bad);

// A file written in full under a temporary name in its own directory
// (createtemp) that takes its final name only with commit(); a temporary
// that was never committed is removed with the object.
class StagedFile {
public:
  explicit StagedFile(std::string name) : name_(std::move(name)) {}
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;

  // Writes `text` to a new temporary, held locked until commit; false when
  // it could not be created or written (nothing is left behind).
  bool write(const std::string &text);
  // Renames the temporary to the final name; false when that failed.
  bool commit();
  const std::string &name() const { return name_; }

private:
  // Removes the temporary, if there is one.
  void discard();

  std::string name_;
  std::string tmpname_; // the temporary's name while fd_ is open
  int fd_ = -1;         // the temporary, open and locked; -1: none
};

#endif
