// The driver's packing of one object file, timed in this process.
//
// usage: packrun REPEAT OBJECT-FILE
//
// Compresses the file REPEAT times as the driver compresses an image
// (driver/pack.cpp) and prints the fastest time, the packed size and the
// size of zlib's one-call compress at its default level, and checks that
// zlib inflates the stream to exactly the file. Exit status 0 when it
// does, 1 otherwise.
#include "driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <zlib.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: packrun REPEAT OBJECT-FILE\n");
    return 2;
  }
  long repeat = std::strtol(argv[1], nullptr, 10);
  if (repeat < 1)
    repeat = 1;
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (!in.is_open() || data.empty()) {
    std::fprintf(stderr, "packrun: cannot read %s\n", argv[2]);
    return 2;
  }
  // In parts as the compiler hands them over.
  std::vector<ImagePart> parts;
  for (size_t at = 0; at < data.size(); at += PACK_PIECE)
    parts.push_back({data.data() + at, std::min(PACK_PIECE, data.size() - at)});
  double best = 1e9;
  ObjectImage image;
  for (long i = 0; i < repeat; i++) {
    auto start = std::chrono::steady_clock::now();
    if (packimage(image, parts) != Z_OK) {
      std::fprintf(stderr, "packrun: packing failed\n");
      return 1;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  uLongf zlength = compressBound((uLong)data.size());
  std::vector<unsigned char> zpacked(zlength);
  compress(zpacked.data(), &zlength, data.data(), (uLong)data.size());
  std::vector<unsigned char> back(data.size());
  uLongf length = (uLongf)back.size();
  bool same = uncompress(back.data(), &length, image.packed.data(), image.packedsize) == Z_OK &&
              length == data.size() && back == data;
  std::printf("best %.4f s packed %u bytes zlib %lu bytes image %zu bytes %s\n", best,
              image.packedsize, (unsigned long)zlength, data.size(),
              same ? "inflates" : "DOES NOT INFLATE");
  return same ? 0 : 1;
}
