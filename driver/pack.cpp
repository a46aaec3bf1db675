// The compressor: one zlib stream (header, deflate data, adler32) made of
// pieces of the image deflated in parallel. Each piece is deflated on its
// own with the 32 KiB before it as the dictionary, so that matches reach
// back across the seam as in one stream; every piece but the last ends
// with a sync flush (byte-aligned, not final), the last one with the final
// block, so the pieces joined are one valid deflate stream. The checksums
// of the pieces are combined into the stream's adler32.
#include "driver.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace {

constexpr int PACK_LEVEL = 6;          // zlib's default level
constexpr size_t DICTIONARY = 32768;   // deflate's window
constexpr unsigned WORKERS_MAX = 8;    // threads at most, on a shared machine

struct Piece {
  const unsigned char *bytes = nullptr;
  size_t size = 0;
  const unsigned char *dictionary = nullptr; // the bytes right before
  size_t dictsize = 0;
  bool last = false;
  std::vector<unsigned char> out;
  uLong adler = 1;
  int result = Z_OK;
};

// Deflates one piece as raw deflate data.
void deflate_piece(Piece &piece) {
  z_stream zs{};
  piece.result = deflateInit2(&zs, PACK_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (piece.result != Z_OK)
    return;
  try {
    if (piece.dictsize > 0)
      piece.result = deflateSetDictionary(&zs, piece.dictionary, (uInt)piece.dictsize);
    if (piece.result == Z_OK) {
      piece.out.resize(deflateBound(&zs, (uLong)piece.size) + 16);
      zs.next_in = const_cast<Bytef *>(piece.bytes);
      zs.avail_in = (uInt)piece.size;
      zs.next_out = piece.out.data();
      zs.avail_out = (uInt)piece.out.size();
      int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
      int result = deflate(&zs, flush);
      bool done = piece.last ? result == Z_STREAM_END : result == Z_OK && zs.avail_in == 0;
      piece.result = done ? Z_OK : (result == Z_OK ? Z_BUF_ERROR : result);
      piece.out.resize(zs.total_out);
      piece.out.shrink_to_fit(); // the bound's room is not kept per piece
      piece.adler = adler32(adler32(0, nullptr, 0), piece.bytes, (uInt)piece.size);
    }
  } catch (const std::bad_alloc &) {
    piece.result = Z_MEM_ERROR;
  }
  deflateEnd(&zs);
}

} // namespace

int packimage(ObjectImage &image, const std::vector<ImagePart> &parts) {
  std::vector<Piece> pieces;
  try {
    // Pieces of at most PACK_PIECE bytes, cut inside the parts.
    const unsigned char *prevend = nullptr; // end of the bytes before
    size_t prevsize = 0;                    // how many of them are at hand
    for (const ImagePart &part : parts) {
      for (size_t at = 0; at < part.size; at += PACK_PIECE) {
        Piece piece;
        piece.bytes = part.bytes + at;
        piece.size = std::min(PACK_PIECE, part.size - at);
        size_t before = at > 0 ? at : prevsize;
        const unsigned char *end = at > 0 ? part.bytes + at : prevend;
        piece.dictsize = std::min(DICTIONARY, before);
        piece.dictionary = end - piece.dictsize;
        pieces.push_back(std::move(piece));
      }
      if (part.size > 0) {
        prevend = part.bytes + part.size;
        prevsize = part.size;
      }
    }
    if (pieces.empty())
      pieces.emplace_back(); // an empty image is still one stream
    pieces.back().last = true;

    // Deflate them, in parallel when there are several.
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < pieces.size();)
        deflate_piece(pieces[i]);
    };
    unsigned workers = std::min<unsigned>(
        {std::max(1u, std::thread::hardware_concurrency()), WORKERS_MAX, (unsigned)pieces.size()});
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; w++) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error &) {
        break; // fewer threads: the others do the rest
      }
    }
    work();
    for (std::thread &t : threads)
      t.join();

    size_t total = 2 + 4;
    uLong adler = adler32(0, nullptr, 0);
    for (const Piece &piece : pieces) {
      if (piece.result != Z_OK)
        return piece.result;
      total += piece.out.size();
      adler = adler32_combine(adler, piece.adler, (z_off_t)piece.size);
    }
    if (total > UINT32_MAX)
      return Z_BUF_ERROR;
    image.packed.clear();
    image.packed.reserve(total);
    // The zlib header of level 6 (default compression, 32 KiB window).
    image.packed.push_back(0x78);
    image.packed.push_back(0x9C);
    for (Piece &piece : pieces) {
      image.packed.insert(image.packed.end(), piece.out.begin(), piece.out.end());
      piece.out = std::vector<unsigned char>();
    }
    for (int shift = 24; shift >= 0; shift -= 8)
      image.packed.push_back((unsigned char)(adler >> shift));
    image.packedsize = (uint32_t)image.packed.size();
  } catch (const std::bad_alloc &) {
    return Z_MEM_ERROR;
  }
  return Z_OK;
}
