// The host interface: console output, diagnostic printing, source files,
// the assembler text (a memory file) and the object file. Nothing else in
// the compiler touches the console or a file.
#include "compiler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

VC_VAR void (*vc_outputhook)(const char *text) = nullptr;

namespace {

// Saved source positions handed out by vc_getpossrc; they stay valid until
// the compilation ends (frame_release_positions).
std::vector<std::unique_ptr<fpos_t>> savedpositions;

// Formats into a string of any length (bounded by what vsnprintf reports).
std::string vformat(const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0)
    return std::string();
  if ((size_t)n < sizeof small)
    return std::string(small, (size_t)n);
  std::string text((size_t)n + 1, '\0');
  va_copy(copy, ap);
  vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize((size_t)n);
  return text;
}

// Sends a formatted text to the hook, or (in the 32-bit-cell build only) to
// standard output; in the driver's companion compilation to the driver.
// Returns the number of characters.
int emit(const std::string &text, int number = 0) {
  if (frame_companion()) {
    frame_companion_message(number, text.c_str());
    return (int)text.size();
  }
  if (number == 0 && frame_quiet())
    return (int)text.size();
  if (vc_outputhook != nullptr) {
    vc_outputhook(text.c_str());
    return (int)text.size();
  }
#if CELL_BITS == 32
  fputs(text.c_str(), stdout);
  fflush(stdout);
  return (int)text.size();
#else
  return 1;
#endif
}

// The assembler text of a compilation that assembles it (neither "-a" nor
// "-l"): nobody but the assembler reads it, so it is kept compact as it is
// written (see compact_write). Null when no such text is open.
MEMFILE *compactasm = nullptr;
// Longest line that is compacted: as much as the assembler reads of a line
// at once (sASMLINEMAX characters, the line end included, plus one more
// that marks a line too long). A longer line is kept as written.
constexpr size_t ASMLINE_KEEP = sASMLINEMAX + 1;
// The start of a line of compactasm that a write left unfinished (not yet
// in the memory file), with room for a line end after it; and its length.
char asmline[ASMLINE_KEEP + 1];
size_t asmlinelen = 0;
// The line being written is longer than ASMLINE_KEEP: the rest of it, up
// to and including its line end, goes to the memory file as it comes.
bool asmlong = false;
// Compacted lines gathered for one write to the memory file, and their
// length; room for one more line of the longest kept length is made
// before each.
char asmout[8192];
size_t asmoutlen = 0;

// Moves the gathered lines to the memory file; false after a failed write.
bool compact_out(MEMFILE *mf) {
  const unsigned int size = (unsigned int)asmoutlen;
  asmoutlen = 0;
  return size == 0 || mfwrite(mf, (const unsigned char *)asmout, size) == size;
}

// Gathers the compact form of the line at `line` (ending in its line end;
// bytes up to `limit` may be read); false after a failed write.
bool compact_line(MEMFILE *mf, const char *line, const char *limit) {
  if (asmoutlen + ASMLINE_KEEP + 2 > sizeof asmout && !compact_out(mf))
    return false;
  asmoutlen += asm_compactline(line, limit, asmout + asmoutlen);
  return true;
}

// Writes `size` bytes of assembler text to compactasm: every line the
// assembler can read whole goes in compacted (asm_compactline) once its
// line end has come; a line too long for the assembler goes in unchanged,
// so that the assembler refuses it as before. False after a failed write.
bool compact_write(MEMFILE *mf, const char *text, size_t size) {
  while (size > 0) {
    const char *linefeed = (const char *)memchr(text, '\n', size);
    if (asmlong) {
      size_t n = linefeed != nullptr ? (size_t)(linefeed - text) + 1 : size;
      if (mfwrite(mf, (const unsigned char *)text, (unsigned int)n) != n)
        return false;
      asmlong = linefeed == nullptr;
      text += n;
      size -= n;
      continue;
    }
    size_t n = linefeed != nullptr ? (size_t)(linefeed - text) : size;
    if (asmlinelen + n + (linefeed != nullptr ? 1 : 0) > ASMLINE_KEEP) {
      // Too long: what was held goes in as written, the rest follows.
      size_t held = asmlinelen;
      asmlinelen = 0;
      asmlong = true;
      if (!compact_out(mf) ||
          mfwrite(mf, (const unsigned char *)asmline, (unsigned int)held) != held)
        return false;
      continue;
    }
    if (linefeed == nullptr) {
      memcpy(asmline + asmlinelen, text, n);
      asmlinelen += n;
      break;
    }
    bool ok;
    if (asmlinelen == 0) {
      ok = compact_line(mf, text, text + size); // the whole line is here
    } else {
      memcpy(asmline + asmlinelen, text, n + 1);
      asmlinelen = 0;
      ok = compact_line(mf, asmline, asmline + sizeof asmline);
    }
    if (!ok)
      return false;
    text += n + 1;
    size -= n + 1;
  }
  return compact_out(mf);
}

// Writes the unfinished last line of compactasm, if any, before the text
// is read; a text that cannot take it is fatal error 103, as any write of
// the text that fails (assembling a truncated text would give a wrong
// object file).
void compact_flush(MEMFILE *mf) {
  if (mf != compactasm || asmlinelen == 0)
    return;
  asmline[asmlinelen] = '\n';
  asmlinelen = 0;
  bool ok = compact_line(mf, asmline, asmline + sizeof asmline);
  // as written, the last line has no line end (the assembler reads one
  // character more of such a line)
  if (ok && asmoutlen > 0)
    asmoutlen--;
  if (!ok || !compact_out(mf))
    diag(103);
}

} // namespace

bool frame_writezeros(void *handle, int64_t count) {
  if (handle == nullptr || handle != compactasm || asmlinelen != 0 || asmlong || count <= 0)
    return false;
  char record[2 + 2 * sizeof(uint64_t) + 1];
  int n = snprintf(record, sizeof record, "%c%llx\n", ASM_ZERORUN, (unsigned long long)count);
  if (asmoutlen + (size_t)n > sizeof asmout && !compact_out(compactasm))
    diag(103);
  memcpy(asmout + asmoutlen, record, (size_t)n);
  asmoutlen += (size_t)n;
  if (!compact_out(compactasm))
    diag(103);
  return true;
}

void frame_release_positions(void) {
  savedpositions.clear();
}

// ---- console ----------------------------------------------------------------

VC_API int vc_printf(const char *message, ...) {
  va_list ap;
  va_start(ap, message);
  std::string text = vformat(message, ap);
  va_end(ap);
  return emit(text);
}

VC_API int vc_error(int number, const char *message, const char *filename,
                    int firstline, int lastline, va_list argptr) {
  int hooked;
  if (frame_diagtohook(number, message, filename, firstline, lastline, argptr, &hooked))
    return hooked;
  std::string text;
  if (number != 0)
    text = diag_prefix(number, filename, firstline, lastline);
  text += vformat(message, argptr);
  emit(text, number);
  return 0;
}

// ---- source files -------------------------------------------------------------

VC_API void *vc_opensrc(const char *filename) {
#if CELL_BITS == 32
  vc_printf("filename: %s\n", filename);
#endif
  if (FILE *buffer = frame_openbuffer(filename))
    return buffer;
  FILE *fp = fopen(filename, "r");
  // Only a regular file is a source: a directory (an empty include name
  // gives the include directory itself), a device or a pipe would be read
  // forever or block.
  struct stat st;
  if (fp != nullptr && (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))) {
    fclose(fp);
    fp = nullptr;
  }
  if (fp != nullptr)
    frame_note_input(filename);
  return fp;
}

VC_API void *vc_createsrc(const char *filename) {
  return fopen(filename, "w");
}

VC_API void vc_closesrc(void *handle) {
  if (handle != nullptr)
    fclose((FILE *)handle);
}

VC_API char *vc_readsrc(void *handle, char *target, int maxchars) {
  if (handle == nullptr || maxchars < 2)
    return nullptr;
#if defined(__GLIBC__)
  // A source stream belongs to one compilation and is read by one thread
  // only: the stream lock is not needed.
  return fgets_unlocked(target, maxchars, (FILE *)handle);
#else
  return fgets(target, maxchars, (FILE *)handle);
#endif
}

VC_API size_t vc_readsrcblock(void *handle, char *target, size_t size) {
  if (handle == nullptr || target == nullptr || size == 0)
    return 0;
#if defined(__GLIBC__)
  return fread_unlocked(target, 1, size, (FILE *)handle);
#else
  return fread(target, 1, size, (FILE *)handle);
#endif
}

VC_API int vc_writesrc(void *handle, const char *source) {
  return handle != nullptr && fputs(source, (FILE *)handle) >= 0;
}

VC_API void *vc_getpossrc(void *handle) {
  auto pos = std::make_unique<fpos_t>();
  if (fgetpos((FILE *)handle, pos.get()) != 0)
    return nullptr;
  savedpositions.push_back(std::move(pos));
  return savedpositions.back().get();
}

VC_API void vc_resetsrc(void *handle, void *position) {
  if (handle != nullptr && position != nullptr)
    fsetpos((FILE *)handle, (fpos_t *)position);
}

VC_API int vc_eofsrc(void *handle) {
  // A read error ends the file as well: nothing more can be read from it.
#if defined(__GLIBC__)
  return handle == nullptr || feof_unlocked((FILE *)handle) ||
         ferror_unlocked((FILE *)handle);
#else
  return handle == nullptr || feof((FILE *)handle) || ferror((FILE *)handle);
#endif
}

// ---- assembler text -----------------------------------------------------------

VC_API void *vc_openasm(const char *filename) {
  MEMFILE *mf = mfcreate(filename);
  // A text that only the assembler reads is kept compact; the text of
  // "-a" and the listing of "-l" stay as written.
  compactasm = nullptr;
  asmlinelen = asmoutlen = 0;
  asmlong = false;
  if (mf != nullptr && !sc_asmfile && !sc_listing)
    compactasm = mf;
  return mf;
}

VC_API void vc_closeasm(void *handle, int deletefile) {
  if (handle == nullptr)
    return;
  if (!deletefile)
    mfdump((MEMFILE *)handle); // never a compact text: see vc_openasm
  if (handle == compactasm) {
    compactasm = nullptr;
    asmlinelen = asmoutlen = 0;
    asmlong = false;
  }
  mfclose((MEMFILE *)handle);
}

VC_API void vc_resetasm(void *handle) {
  compact_flush((MEMFILE *)handle);
  mfseek((MEMFILE *)handle, 0, SEEK_SET);
}

VC_API int vc_writeasm(void *handle, const char *str) {
  if (handle != nullptr && handle == compactasm)
    return compact_write(compactasm, str, strlen(str));
  return mfputs((MEMFILE *)handle, str);
}

VC_API int vc_asmcompact(void *handle) {
  return handle != nullptr && handle == compactasm;
}

VC_API int vc_readasmbytes(void *handle, char *target, int size) {
  if (handle == nullptr || size <= 0)
    return 0;
  if (asmlinelen != 0)
    compact_flush((MEMFILE *)handle);
  return (int)mfread((MEMFILE *)handle, (unsigned char *)target, (unsigned int)size);
}

VC_API char *vc_readasm(void *handle, char *target, int maxchars) {
  if (maxchars <= 0)
    return nullptr;
  if (asmlinelen != 0)
    compact_flush((MEMFILE *)handle);
  return mfgets((MEMFILE *)handle, target, (unsigned int)maxchars);
}

// ---- object file --------------------------------------------------------------

namespace {

// The object image of a hand-off compilation: written by the assembler
// like a file (at a position, with seeks back to finish the headers), kept
// in blocks of one size so that growing never copies what was written.
class ImageSink {
public:
  static constexpr size_t BLOCK = 256 * 1024;

  bool write(const unsigned char *bytes, size_t size) {
    if (position_ + size > (size_t)INT32_MAX)
      return false; // an object file's sizes are 32-bit fields
    try {
      while (blocks_.size() * BLOCK < position_ + size)
        blocks_.push_back(std::make_unique<unsigned char[]>(BLOCK));
    } catch (const std::bad_alloc &) {
      return false;
    }
    while (size > 0) {
      size_t offset = position_ % BLOCK;
      size_t n = std::min(size, BLOCK - offset);
      memcpy(blocks_[position_ / BLOCK].get() + offset, bytes, n);
      bytes += n;
      size -= n;
      position_ += n;
    }
    length_ = std::max(length_, position_);
    return true;
  }
  void seek(size_t offset) { position_ = std::min(offset, length_); }
  size_t position() const { return position_; }

  // The image as parts of at most BLOCK bytes, in order.
  std::vector<vc_imagepart> parts() const {
    std::vector<vc_imagepart> list;
    for (size_t at = 0; at < length_; at += BLOCK)
      list.push_back({blocks_[at / BLOCK].get(), std::min(BLOCK, length_ - at)});
    return list;
  }
  size_t length() const { return length_; }

private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  size_t position_ = 0, length_ = 0;
};

// The image of the running compilation (at most one); null when the
// object file is a file.
std::unique_ptr<ImageSink> imagesink;

ImageSink *asimage(void *handle) {
  return handle != nullptr && handle == imagesink.get() ? imagesink.get() : nullptr;
}

} // namespace

void *frame_openimage(void) {
  imagesink = std::make_unique<ImageSink>();
  return imagesink.get();
}

void frame_handimage(void *handle) {
  ImageSink *sink = asimage(handle);
  if (sink == nullptr)
    return;
  std::vector<vc_imagepart> parts = sink->parts();
  if (frame_handoff != nullptr && frame_handoff->image != nullptr)
    frame_handoff->image(frame_handoff->context, parts.data(), parts.size(), sink->length());
  imagesink.reset();
}

void frame_dropimage(void *handle) {
  if (asimage(handle) != nullptr)
    imagesink.reset();
}

VC_API void *vc_openbin(const char *filename) {
  return fopen(filename, "wb");
}

VC_API void vc_closebin(void *handle, int deletefile) {
  if (asimage(handle) != nullptr)
    return; // an image in memory lives until it is handed over
  if (handle != nullptr)
    fclose((FILE *)handle);
  if (deletefile && binfname[0] != '\0')
    remove(binfname);
}

VC_API void vc_resetbin(void *handle, long offset) {
  if (ImageSink *sink = asimage(handle)) {
    sink->seek(offset < 0 ? 0 : (size_t)offset);
    return;
  }
  fflush((FILE *)handle);
  fseek((FILE *)handle, offset, SEEK_SET);
}

VC_API int vc_writebin(void *handle, const void *buffer, int size) {
  if (size <= 0)
    return size == 0;
  if (ImageSink *sink = asimage(handle))
    return sink->write((const unsigned char *)buffer, (size_t)size);
  return fwrite(buffer, 1, (size_t)size, (FILE *)handle) == (size_t)size;
}

bool frame_binwritten(void *handle) {
  if (handle == nullptr)
    return false;
  if (asimage(handle) != nullptr)
    return true; // every write to it was checked as it was made
  bool flushed = fflush((FILE *)handle) == 0;
  return flushed && ferror((FILE *)handle) == 0;
}

VC_API long vc_lengthbin(void *handle) {
  if (ImageSink *sink = asimage(handle))
    return (long)sink->position();
  return ftell((FILE *)handle);
}

// ---- memory files -------------------------------------------------------------

VC_API MEMFILE *mfcreate(const char *filename) {
  MEMFILE *mf = (MEMFILE *)malloc(sizeof(MEMFILE));
  if (mf == nullptr)
    return nullptr;
  mf->next = nullptr;
  mf->size = 0;
  mf->last = nullptr;
  mf->cursor = nullptr;
  mf->cursorblock = 0;
  mf->length = 0;
  mf->data = strdup(filename != nullptr ? filename : "");
  if (mf->data == nullptr) {
    free(mf);
    return nullptr;
  }
  return mf;
}

VC_API void mfclose(MEMFILE *mf) {
  if (mf == nullptr)
    return;
  mfnode *node = mf->next;
  while (node != nullptr) {
    mfnode *next = node->next;
    free(node->data);
    free(node);
    node = next;
  }
  free(mf->data);
  free(mf);
}

VC_API int mfdump(MEMFILE *mf) {
  if (mf == nullptr)
    return 0;
  FILE *fp = fopen(mf->data, "wb");
  if (fp == nullptr)
    return 0;
  int okay = 1;
  for (mfnode *node = mf->next; node != nullptr && okay; node = node->next)
    okay = fwrite(node->data, 1, (size_t)node->size, fp) == (size_t)node->size;
  if (fclose(fp) != 0)
    okay = 0;
  return okay;
}

VC_API long mflength(const MEMFILE *mf) {
  return mf != nullptr ? mf->length : 0;
}

// Block number `index` of a memory file (which must have that many blocks),
// walked to from the cursor when it lies at or before the block, else from
// the first block; the cursor then stays on the block found.
static mfnode *mfblock(MEMFILE *mf, long index) {
  mfnode *node = mf->next;
  long b = 0;
  if (mf->cursor != nullptr && mf->cursorblock <= index) {
    node = mf->cursor;
    b = mf->cursorblock;
  }
  for (; b < index; b++)
    node = node->next;
  mf->cursor = node;
  mf->cursorblock = index;
  return node;
}

VC_API long mfseek(MEMFILE *mf, long offset, int whence) {
  if (mf == nullptr || mf->next == nullptr)
    return 0;
  long length = mflength(mf);
  long base = whence == SEEK_CUR ? mf->size : whence == SEEK_END ? length : 0;
  long target;
  if (offset < 0 && base + offset < 0)
    target = 0;
  else if (offset > 0 && offset > length - base)
    target = length;
  else
    target = base + offset;
  mf->size = (int32_t)target;
  return target;
}

// mfwrite for writes that need new blocks or span several blocks.
static __attribute__((noinline)) unsigned int
mfwritespan(MEMFILE *mf, const unsigned char *buffer, unsigned int size) {
  long length = mf->length;
  long blocks = (length + MF_BLOCKSIZE - 1) / MF_BLOCKSIZE;
  // Grow the chain so that position + size fits.
  mfnode *last = mf->last != nullptr ? mf->last : mf;
  if ((long long)mf->size + size > (long long)INT32_MAX)
    return 0;
  while ((long long)mf->size + size > (long long)blocks * MF_BLOCKSIZE) {
    mfnode *node = (mfnode *)malloc(sizeof(mfnode));
    if (node == nullptr)
      return 0;
    node->data = (char *)calloc(1, MF_BLOCKSIZE);
    if (node->data == nullptr) {
      free(node);
      return 0;
    }
    node->next = nullptr;
    node->size = 0;
    node->last = nullptr;
    node->cursor = nullptr;
    node->cursorblock = 0;
    node->length = 0;
    last->next = node;
    last = node;
    mf->last = node;
    blocks++;
  }
  if (size == 0)
    return 0;
  mfnode *node = mfblock(mf, (long)((uint32_t)mf->size / MF_BLOCKSIZE));
  int offset = (int)((uint32_t)mf->size % MF_BLOCKSIZE);
  unsigned int done = 0;
  while (done < size) {
    unsigned int chunk = MF_BLOCKSIZE - (unsigned int)offset;
    if (chunk > size - done)
      chunk = size - done;
    memcpy(node->data + offset, buffer + done, chunk);
    if (node->size < offset + (int32_t)chunk)
      node->size = offset + (int32_t)chunk;
    done += chunk;
    offset = 0;
    node = node->next;
  }
  mf->size += (int32_t)done;
  if (mf->size > mf->length)
    mf->length = mf->size;
  return done;
}

// Writes `size` bytes that fit in `node` at offset `first` and moves the
// position past them.
static unsigned int mfwriteblock(MEMFILE *mf, mfnode *node, unsigned int first,
                                 const unsigned char *buffer, unsigned int size) {
  memcpy(node->data + first, buffer, size);
  if (node->size < (int32_t)(first + size))
    node->size = (int32_t)(first + size);
  mf->size += (int32_t)size;
  if (mf->size > mf->length)
    mf->length = mf->size;
  return size;
}

VC_API unsigned int mfwrite(MEMFILE *mf, const unsigned char *buffer, unsigned int size) {
  if (mf == nullptr)
    return 0;
  const uint32_t pos = (uint32_t)mf->size;
  const unsigned int first = pos % MF_BLOCKSIZE;
  // The quickest case: the bytes fit in the block under the cursor (the one
  // the previous write or read used), which exists.
  if (mf->cursor != nullptr && mf->cursorblock == (long)(pos / MF_BLOCKSIZE) &&
      size != 0 && size <= MF_BLOCKSIZE - first)
    return mfwriteblock(mf, mf->cursor, first, buffer, size);
  const long blocks = (mf->length + MF_BLOCKSIZE - 1) / MF_BLOCKSIZE;
  if (size == 0 || size > MF_BLOCKSIZE - first ||
      (long long)pos + size > (long long)blocks * MF_BLOCKSIZE)
    return mfwritespan(mf, buffer, size);
  // The common case: the bytes fit in one block that exists already.
  return mfwriteblock(mf, mfblock(mf, (long)(pos / MF_BLOCKSIZE)), first, buffer, size);
}

VC_API unsigned int mfread(MEMFILE *mf, unsigned char *buffer, unsigned int size) {
  if (mf == nullptr)
    return 0;
  long left = mf->length - mf->size;
  if (left <= 0)
    return 0;
  if ((long)size > left)
    size = (unsigned int)left;
  mfnode *node = mfblock(mf, (long)((uint32_t)mf->size / MF_BLOCKSIZE));
  int offset = (int)((uint32_t)mf->size % MF_BLOCKSIZE);
  unsigned int done = 0;
  while (done < size && node != nullptr) {
    unsigned int chunk = (unsigned int)(node->size - offset);
    if (chunk > size - done)
      chunk = size - done;
    memcpy(buffer + done, node->data + offset, chunk);
    done += chunk;
    offset = 0;
    node = node->next;
  }
  mf->size += (int32_t)done;
  return done;
}

// Nonzero when one of the eight bytes of word is b; the lowest flag set
// (bit 7 of a byte) is that of the first such byte in memory order on a
// little-endian machine (flags above it may be false).
static inline uint64_t mf_hasbyte(uint64_t word, unsigned char b) {
  const uint64_t ones = 0x0101010101010101ull;
  const uint64_t v = word ^ (ones * b);
  return (v - ones) & ~v & (ones << 7);
}

// mfgets for every line that the quick path of mfgets does not take (one
// that goes on in the next block, holds a zero byte or is cut by the
// limit); left is the number of bytes after the position (at least one).
static __attribute__((noinline)) char *mfgetsspan(MEMFILE *mf, char *string,
                                                  unsigned int size, long left) {
  // At most size - 1 bytes, up to and including the first line feed; a
  // zero byte ends the text early but not the bytes taken from the file.
  unsigned int limit = (long)(size - 1) < left ? size - 1 : (unsigned int)left;
  mfnode *node = mfblock(mf, (long)((uint32_t)mf->size / MF_BLOCKSIZE));
  int offset = (int)((uint32_t)mf->size % MF_BLOCKSIZE);
  unsigned int done = 0;
  bool search = true;
  while (done < limit && node != nullptr) {
    unsigned int chunk = (unsigned int)(node->size - offset);
    if (chunk > limit - done)
      chunk = limit - done;
    const char *from = node->data + offset;
    if (search) {
      // Copies while looking for the line feed or a zero byte, whichever
      // comes first: eight bytes at a time while neither is among them.
      // The bytes after the one found may be copied too: they stay within
      // the chunk (and so within the caller's buffer) and come after the
      // terminator.
      char *to = string + done;
      unsigned int i = 0;
      bool stopped = false;
      while (i + 8 <= chunk) {
        uint64_t word;
        memcpy(&word, from + i, 8);
        memcpy(to + i, &word, 8);
        const uint64_t hit = mf_hasbyte(word, 0) | mf_hasbyte(word, '\n');
        if (hit != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
          // The lowest flagged byte is the first one found.
          i += (unsigned int)__builtin_ctzll(hit) / 8;
          stopped = true;
#endif
          break;
        }
        i += 8;
      }
      for (; !stopped && i < chunk; i++) {
        const char c = from[i];
        to[i] = c;
        if (c == '\n' || c == '\0')
          break;
      }
      if (i < chunk && from[i] == '\n') {
        done += i + 1;
        break;
      }
      if (i == chunk) {
        done += chunk; // neither: the line goes on in the next block
        offset = 0;
        node = node->next;
        continue;
      }
      search = false; // a zero byte: the rest up to the limit is taken
    }
    memcpy(string + done, from, chunk);
    done += chunk;
    offset = 0;
    node = node->next;
  }
  string[done] = '\0';
  mf->size += (int32_t)done;
  return string;
}

VC_API char *mfgets(MEMFILE *mf, char *string, unsigned int size) {
  // A buffer of one byte cannot return a character: refuse it rather than
  // return an empty text forever.
  if (size < 2 || mf == nullptr)
    return nullptr;
  long left = mf->length - mf->size;
  if (left <= 0)
    return nullptr;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The quick path: a line that ends inside the current block, found and
  // copied sixteen or eight bytes at a time (bytes after the line feed may
  // be copied too; they stay within the limit and come after the
  // terminator).
  const uint32_t pos = (uint32_t)mf->size;
  const unsigned int offset = pos % MF_BLOCKSIZE;
  mfnode *node = mfblock(mf, (long)(pos / MF_BLOCKSIZE));
  unsigned int chunk = (unsigned int)node->size - offset;
  const unsigned int limit = (long)(size - 1) < left ? size - 1 : (unsigned int)left;
  if (chunk > limit)
    chunk = limit;
  const char *from = node->data + offset;
  unsigned int i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while that many are left, then eight.
  const __m128i zero = _mm_setzero_si128();
  const __m128i linefeed = _mm_set1_epi8('\n');
  for (; i + 16 <= chunk; i += 16) {
    const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(from + i));
    _mm_storeu_si128((__m128i *)(void *)(string + i), v);
    const unsigned int hit = (unsigned int)_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, linefeed)));
    if (hit != 0) {
      const unsigned int at = i + (unsigned int)__builtin_ctz(hit);
      if (from[at] != '\n')
        return mfgetsspan(mf, string, size, left); // a zero byte
      string[at + 1] = '\0';
      mf->size += (int32_t)(at + 1);
      return string;
    }
  }
#endif
  for (; i + 8 <= chunk; i += 8) {
    uint64_t word;
    memcpy(&word, from + i, 8);
    memcpy(string + i, &word, 8);
    const uint64_t hit = mf_hasbyte(word, 0) | mf_hasbyte(word, '\n');
    if (hit != 0) {
      // The lowest flagged byte is the first one found.
      const unsigned int at = i + (unsigned int)__builtin_ctzll(hit) / 8;
      if (from[at] != '\n')
        break; // a zero byte
      string[at + 1] = '\0';
      mf->size += (int32_t)(at + 1);
      return string;
    }
  }
#endif
  return mfgetsspan(mf, string, size, left);
}

VC_API int mfputs(MEMFILE *mf, const char *string) {
  size_t length = strlen(string);
  if (length > UINT32_MAX)
    return 0;
  return mfwrite(mf, (const unsigned char *)string, (unsigned int)length) == length;
}
