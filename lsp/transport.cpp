// Message framing of the base protocol.
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace orlnls {

// Splits a byte stream into messages and writes framed ones back. Reading appends descriptor data
// to buffer_, while pos_ marks how far it has been consumed; a refill may first drop the consumed
// part and reset pos_, so absolute offsets into the buffer do not survive it. The end of input and
// read errors both set ended_, after which no more is read, though buffered messages can still be
// taken.
bool Transport::fill() {
  if (ended_)
    return false;
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20)) {
    // Erasing only after more than 1 MiB is consumed avoids shifting the remaining bytes on each
    // refill.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, (size_t)n);
    return true;
  }
}

bool Transport::input_ready() {
  // Buffered bytes are checked first because poll sees only what is still in the descriptor.
  if (pos_ < buffer_.size() || ended_)
    return true;
  struct pollfd p = {in_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int Transport::read(std::string &body) {
  // the header: lines up to an empty one
  size_t end;
  // The search restarts from pos_ after each refill, since the separator may straddle two reads
  // and fill may move the data.
  while ((end = buffer_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (buffer_.size() - pos_ > 65536) {
      // no header end in sight: drop what came and start over
      pos_ = buffer_.size();
      body = "header too long";
      return -1;
    }
    if (!fill())
      return 0;
  }
  std::string header = buffer_.substr(pos_, end - pos_);
  pos_ = end + 4;
  long long length = -1;
  size_t at = 0;
  while (at <= header.size()) {
    size_t eol = header.find("\r\n", at);
    if (eol == std::string::npos)
      eol = header.size();
    std::string line = header.substr(at, eol - at);
    static const char name[] = "content-length:";
    if (line.size() > sizeof name - 1 && strncasecmp(line.c_str(), name, sizeof name - 1) == 0) {
      char *stop = nullptr;
      const char *digits = line.c_str() + sizeof name - 1;
      length = strtoll(digits, &stop, 10);
      while (*stop == ' ' || *stop == '\t')
        stop++;
      // Rejects an empty value or trailing text such as "12x"; blanks after the number are
      // allowed.
      if (stop == digits || *stop != '\0')
        length = -1;
    }
    at = eol + 2;
  }
  if (length < 0) {
    body = "missing or invalid Content-Length";
    return -1;
  }
  if ((size_t)length > MAX_MESSAGE) {
    // skip the body as it comes
    size_t left = (size_t)length;
    while (left > 0) {
      // Refilling only once everything is consumed lets fill clear the buffer, so a skipped body
      // never accumulates in memory.
      if (pos_ == buffer_.size() && !fill())
        return 0;
      size_t n = std::min(left, buffer_.size() - pos_);
      pos_ += n;
      left -= n;
    }
    body = "message too large";
    return -1;
  }
  // Compares the unread amount, which stays correct when fill resets pos_.
  while (buffer_.size() - pos_ < (size_t)length)
    if (!fill())
      return 0;
  body = buffer_.substr(pos_, (size_t)length);
  pos_ += (size_t)length;
  return 1;
}

bool Transport::write(const std::string &body) {
  // The length counts bytes, not characters, as the framing requires.
  std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return write_all(out_, message);
}

bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    // write may accept only part of the data, so the next round continues after the bytes taken.
    done += (size_t)n;
  }
  return true;
}

} // namespace orlnls
