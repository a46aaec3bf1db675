// The plugin container writer: header, two section records, two zlib
// streams, written through a temporary file that replaces the final name
// only when complete.
#include "driver.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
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

namespace {

// The directory part of a name (with its final "/", empty for none) and the
// file name part.
void splitname(const std::string &name, std::string &dir, std::string &base) {
  size_t slash = name.rfind('/');
  dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  base = slash == std::string::npos ? name : name.substr(slash + 1);
}

// Prefix of the temporaries of a container called `base`.
std::string tempprefix(const std::string &base) { return "." + base + ".part-"; }

// A name that no other run picks at the same time.
std::string randomsuffix() {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {0};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read((char *)bytes, sizeof bytes);
  uint64_t mix = (uint64_t)getpid() * 0x9E3779B97F4A7C15ull ^ (uint64_t)time(nullptr) ^
                 (uint64_t)(uintptr_t)&mix;
  std::string suffix;
  for (unsigned char b : bytes) {
    mix = mix * 6364136223846793005ull + b + 1442695040888963407ull;
    suffix += digits[(mix >> 33) % (sizeof digits - 1)];
  }
  return suffix;
}

// Seconds a temporary must be old before another run may take it for
// stale: its creator locks it right after creating it.
constexpr time_t STALE_AGE = 2;

} // namespace

void removestale(const std::string &name) {
  std::string dir, base;
  splitname(name, dir, base);
  std::string prefix = tempprefix(base);
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr)
    return;
  std::vector<std::string> stale;
  while (struct dirent *entry = readdir(d)) {
    std::string file = entry->d_name;
    if (file.size() == prefix.size() + 8 && file.compare(0, prefix.size(), prefix) == 0)
      stale.push_back(dir + file);
  }
  closedir(d);
  for (const std::string &path : stale) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat st, now;
    // Only a regular file of ours that no running driver holds locked, and
    // still the one under that name.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_mtime + STALE_AGE <= time(nullptr) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      unlink(path.c_str());
    close(fd); // releases the lock
  }
}

int createtemp(const std::string &name, std::string &tmpname) {
  std::string dir, base;
  splitname(name, dir, base);
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 20; attempt++) {
    tmpname = dir + tempprefix(base) + randomsuffix();
    // The usual permissions less the file mask, as for any new file.
    fd = open(tmpname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return -1;
  }
  if (fd < 0)
    return -1;
  // Held until the file is renamed or removed: a run that finds it locked
  // leaves it alone; the lock goes with the process, so a killed run's
  // temporary is free for the next one to remove.
  flock(fd, LOCK_EX);
  return fd;
}

int writecontainer(const std::string &name, const ObjectImage &first,
                   const ObjectImage &second) {
  std::string tmpname;
  int fd = createtemp(name, tmpname);
  if (fd < 0)
    return 1;
  FILE *fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    unlink(tmpname.c_str());
    close(fd);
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
  // Closing drops the lock; the temporary was written just now, so it is
  // too young for another run to take for stale before the rename.
  if (fclose(fp) != 0)
    okay = false;
  if (okay && rename(tmpname.c_str(), name.c_str()) != 0)
    okay = false;
  if (!okay)
    unlink(tmpname.c_str());
  return okay ? 0 : 2;
}
