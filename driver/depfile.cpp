// The dependency file of "--deps": one make rule that names every file a
// build read, so that make, ninja and CMake rebuild the plugin when any of
// them changes; written through a temporary that takes its name only after
// the plugin was written.
#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// A name as make and ninja read it back: a space or "#" is preceded by a
// backslash (and the backslashes right before it are doubled, so that
// they stay backslashes), "$" is doubled.
std::string escaped(const std::string &name) {
  std::string out;
  size_t backslashes = 0;
  for (char c : name) {
    if (c == ' ' || c == '#') {
      out.append(backslashes, '\\');
      out += '\\';
    }
    if (c == '$')
      out += '$';
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

bool writable(const std::string &name) {
  return !name.empty() && name.find_first_of("\t\r\n") == std::string::npos &&
         name.back() != '\\';
}

} // namespace

bool depfiletext(const std::string &target, const std::vector<std::string> &inputs,
                 std::string &text, std::string &bad) {
  if (!writable(target)) {
    bad = target;
    return false;
  }
  for (const std::string &input : inputs)
    if (!writable(input)) {
      bad = input;
      return false;
    }
  text = escaped(target) + ":";
  for (const std::string &input : inputs)
    text += " \\\n  " + escaped(input);
  text += "\n";
  for (const std::string &input : inputs)
    text += "\n" + escaped(input) + ":\n";
  return true;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ >= 0) {
    unlink(tmpname_.c_str());
    close(fd_); // drops the lock after the name is gone
    fd_ = -1;
  }
}

bool StagedFile::write(const std::string &text) {
  discard();
  fd_ = createtemp(name_, tmpname_);
  if (fd_ < 0)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      discard();
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

bool StagedFile::commit() {
  if (fd_ < 0 || rename(tmpname_.c_str(), name_.c_str()) != 0)
    return false;
  close(fd_);
  fd_ = -1;
  return true;
}
