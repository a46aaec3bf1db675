// A language-server client for the tests: starts orlnls with pipes,
// frames messages and waits for answers with a time limit.
#ifndef VESK_TESTS_LSP_CLIENT_H
#define VESK_TESTS_LSP_CLIENT_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// Runs a server program as a child process and talks to it over its standard input and output.
// Outgoing JSON gets a length header and goes down one pipe; incoming bytes collect in a buffer
// from which whole messages are cut. Messages read while looking for something else are queued, so
// a later search for diagnostics still finds them. Closing the input asks the child to end, and
// the destructor kills a child not yet reaped.
class LspClient {
public:
  explicit LspClient(const std::string &program) {
    int in[2], out[2];
    // The dup2 copies lose the close-on-exec flag, so the server keeps only descriptors 0 and 1 of
    // these pipes. If it also held the write end of its own input, it would never see end of file
    // when finish() closes to_.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(program.c_str(), program.c_str(), (char *)nullptr);
      // Reached only if execl fails; finish() then returns 127, while started() is still true
      // because it only reflects the fork.
      _exit(127);
    }
    close(in[0]);
    // With this copy left open, a read would not report end of file after the server exits.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LspClient() {
    if (to_ >= 0)
      close(to_);
    if (from_ >= 0)
      close(from_);
    // A reaped pid may be reused by the system, so it must not be signalled.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  void raw(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A pipe may accept only part of the data, hence the loop.
      ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return;
      done += (size_t)n;
    }
  }
  void send_body(const std::string &body) {
    raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void send(const json &message) { send_body(message.dump()); }
  void request(int id, const std::string &method, json params = json::object()) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  }
  void notify(const std::string &method, json params = json::object()) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }

  // The next message, or null after `ms` milliseconds without one.
  json receive(int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The buffer is searched before polling, since one read can bring several messages. For
      // "Content-Length: 2", a blank line and "{}", end is 17, the body starts at 21 and 23 bytes
      // are needed.
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = buffer_.find("Content-Length: ");
        size_t length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
        if (buffer_.size() >= end + 4 + length) {
          std::string body = buffer_.substr(end + 4, length);
          buffer_.erase(0, end + 4 + length);
          return json::parse(body);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0)
        return nullptr;
      struct pollfd p = {from_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check.
      if (poll(&p, 1, (int)left) <= 0)
        continue;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0)
        return nullptr;
      buffer_.append(chunk, (size_t)n);
    }
  }
  // The answer to request `id` (notifications before it are kept).
  json answer(int id, int ms = 10000) {
    for (;;) {
      // The limit applies to each message, so unrelated traffic restarts it.
      json m = receive(ms);
      if (m.is_null())
        return m;
      if (m.contains("id") && m["id"] == id)
        return m;
      pending.push_back(m);
    }
  }
  // The next diagnostics published for `uri`.
  json diagnostics(const std::string &uri, int ms = 10000) {
    // Queued messages come first, oldest first, and a match is removed so that the next call moves
    // on.
    for (size_t k = 0; k < pending.size(); k++) {
      if (pending[k].value("method", "") == "textDocument/publishDiagnostics" &&
          pending[k]["params"]["uri"] == uri) {
        json d = pending[k]["params"]["diagnostics"];
        pending.erase(pending.begin() + (long)k);
        return d;
      }
    }
    for (;;) {
      json m = receive(ms);
      if (m.is_null())
        return m;
      if (m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri)
        return m["params"]["diagnostics"];
      pending.push_back(m);
    }
  }
  // Closes the input and waits for the exit status (-1 after a timeout).
  int finish(int ms = 10000) {
    close(to_);
    to_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        // Death by a signal maps above 128: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(2000);
    }
    // waited_ stays false here, leaving the kill to the destructor.
    return -1;
  }

  std::vector<json> pending;

private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

// Whether `actual` holds everything `expected` says: the members of an
// object, an element matching each element of an array, equal scalars.
inline bool json_contains(const json &actual, const json &expected) {
  if (expected.is_object()) {
    if (!actual.is_object())
      return false;
    for (auto it = expected.begin(); it != expected.end(); ++it)
      if (!actual.contains(it.key()) || !json_contains(actual[it.key()], it.value()))
        return false;
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array())
      return false;
    for (const json &e : expected) {
      bool found = false;
      // Order and extra elements don't matter, and one element may satisfy several expected ones:
      // [1] contains [1, 1].
      for (const json &a : actual)
        found = found || json_contains(a, e);
      if (!found)
        return false;
    }
    return true;
  }
  return actual == expected;
}

#endif
