// The check: the compilation in a child process, its diagnostics sent back
// through a pipe, a time bound after which the child is killed.
#include "check.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "frame/frame.h"
#include "transport.h"

namespace orlnls {

namespace {

using json = nlohmann::json;

// Runs one compilation in a forked child and brings its messages back to the caller. In the child,
// compile_here discards the compiler's output and gathers the diagnostics through hooks; the
// result then goes through a pipe as one JSON object. The parent reads until end of file or the
// deadline, kills a late child, reaps it and parses the text. If no pipe or child can be made, the
// compilation runs in the calling process instead, without the time bound.
void discard_output(const char *) {}

// user is the message vector that compile_here registers together with this hook, so the vector
// must outlive the compilation.
int collect(void *user, const char *filename, int firstline, int lastline, int number,
            const char *text) {
  auto *messages = static_cast<std::vector<CompilerMessage> *>(user);
  CompilerMessage m;
  m.file = filename;
  m.firstline = firstline;
  m.line = lastline;
  m.number = number;
  m.text = text;
  messages->push_back(std::move(m));
  return 0;
}

// The compilation itself, in the calling process.
int compile_here(const CheckSetup &setup, std::vector<CompilerMessage> &messages) {
  // Cleared before and after the run: in the fallback without a child this is the server's own
  // process, and texts left over from one check would reach the next.
  vc_clearsourcebuffers();
  for (const auto &[path, text] : setup.buffers)
    vc_setsourcebuffer(path.c_str(), text.data(), text.size());
  std::vector<std::string> args;
  args.push_back("orlnls");
  for (const std::string &dir : setup.includes)
    args.push_back("-i" + dir);
  for (const std::string &option : setup.options)
    if (!is_dropped_option(option))
      args.push_back(option);
  std::string out = setup.outdir + "/check";
  args.push_back("-o" + out);
  args.push_back(setup.mainfile);
  // argv points into the strings of args, so it is built only once args has stopped growing; a
  // later push_back could move them.
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The old hook is put back afterwards, which matters when the compilation runs in the calling
  // process.
  auto oldoutput = vc_outputhook;
  vc_outputhook = discard_output;
  vc_setdiaghook(collect, &messages);
  int status = vc_compile((int)args.size(), argv.data());
  vc_setdiaghook(nullptr, nullptr);
  vc_outputhook = oldoutput;
  vc_clearsourcebuffers();
  unlink((out + ".ixo").c_str());
  unlink((out + ".asm").c_str());
  return status;
}

// The keys written here are the ones run_check reads back; change both together.
json to_json(const std::vector<CompilerMessage> &messages, int status) {
  json list = json::array();
  for (const CompilerMessage &m : messages)
    list.push_back({{"file", m.file}, {"first", m.firstline}, {"line", m.line},
                    {"number", m.number}, {"text", m.text}});
  return {{"status", status}, {"messages", list}};
}


} // namespace

bool is_dropped_option(const std::string &option) {
  // a source name or response file would change what is compiled
  if (option.size() < 2 || option[0] != '-')
    return true;
  // Only the letter after the dash decides: "-eerrors.txt" is dropped whole, "-d2" passes. The
  // "-o" that compile_here adds itself does not come through here.
  char c = option[1];
  return c == 'o' || c == 'e' || c == 'r' || c == 'l' || c == 'a';
}

CheckResult run_check(const CheckSetup &setup) {
  CheckResult result;
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
  };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.status = compile_here(setup, result.messages);
    result.milliseconds = elapsed();
    return result;
  }
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    result.status = compile_here(setup, result.messages);
    result.milliseconds = elapsed();
    return result;
  }
  if (child == 0) {
    // The child must never write to the editor's channel.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    if (!setup.workdir.empty() && chdir(setup.workdir.c_str()) != 0) {
      // compile from the server's directory then
    }
    std::vector<CompilerMessage> messages;
    int status = compile_here(setup, messages);
    std::string data;
    try {
      // The replace handler substitutes bytes that are not valid UTF-8; the default one would
      // throw on a message that quotes such a source.
      data = to_json(messages, status).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
      _exit(2);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which must not
    // run or be flushed twice.
    _exit(write_all(fds[1], data) ? 0 : 2);
  }
  // read reports end of file only when no write end is open, so the parent gives up its own copy
  // before it reads.
  close(fds[1]);
  std::string data;
  auto deadline = started + std::chrono::milliseconds(setup.timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.abandoned = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, (int)left);
    if (ready < 0 && errno == EINTR)
      continue;
    // A poll that timed out returns 0 and goes back to the test at the top, which then marks the
    // check as abandoned.
    if (ready <= 0)
      continue;
    char chunk[65536];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    data.append(chunk, (size_t)n);
  }
  close(fds[0]);
  // The kill comes before waitpid, which would otherwise block on a child that hangs.
  if (result.abandoned)
    kill(child, SIGKILL);
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!result.abandoned && WIFSIGNALED(wstatus))
    result.crashsignal = WTERMSIG(wstatus);
  // The exit code is not looked at: an empty or cut-off answer makes the parsing throw, and the
  // handler below turns that into a crash.
  if (!result.abandoned && result.crashsignal == 0) {
    try {
      json answer = json::parse(data);
      result.status = answer.at("status").get<int>();
      for (const json &m : answer.at("messages")) {
        CompilerMessage message;
        message.file = m.at("file").get<std::string>();
        message.firstline = m.at("first").get<int>();
        message.line = m.at("line").get<int>();
        message.number = m.at("number").get<int>();
        message.text = m.at("text").get<std::string>();
        result.messages.push_back(std::move(message));
      }
    } catch (...) {
      result.crashsignal = SIGABRT; // no answer: the child failed
    }
  }
  result.milliseconds = elapsed();
  return result;
}

} // namespace orlnls
