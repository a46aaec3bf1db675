// The LSP base protocol over two file descriptors: messages framed by a
// "Content-Length" header.
#ifndef VESK_LSP_TRANSPORT_H
#define VESK_LSP_TRANSPORT_H

#include <string>

namespace orlnls {

class Transport {
public:
  Transport(int in, int out) : in_(in), out_(out) {}
  // The next message body. Returns 1 with a body, 0 at the end of the
  // input, -1 for a message whose header was malformed (skipped; `body`
  // then says why).
  int read(std::string &body);
  // Whether a message (or the end of the input) can be read without
  // waiting.
  bool input_ready();
  // Writes one message; false when the channel is gone.
  bool write(const std::string &body);

private:
  // Reads more input into buffer_; false at the end or on an error.
  bool fill();
  int in_, out_;
  std::string buffer_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Writes all of `data` to `fd`, going on after interruptions; false when
// the descriptor takes no more.
bool write_all(int fd, const std::string &data);

// Largest message body accepted.
constexpr size_t MAX_MESSAGE = 256u << 20;

} // namespace orlnls

#endif
