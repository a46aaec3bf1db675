// orlnls: the Vesk language server. Speaks LSP on standard input and
// output; see docs/man/orlnls.1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "server.h"
#include "transport.h"

namespace {

// A private folder (mode 0700, unguessable name) for the object files
// the checks write; empty when none could be made.
std::string make_tempdir() {
  // A TMPDIR that is unset, relative or longer than 4000 bytes gives way to /tmp, so the folder's
  // path is absolute wherever the server was started.
  const char *base = getenv("TMPDIR");
  if (base == nullptr || base[0] != '/' || strlen(base) > 4000)
    base = "/tmp";
  std::string pattern = std::string(base) + "/orlnls-XXXXXX";
  // mkdtemp writes the generated name over the X's in place, so on success the pattern itself is
  // the folder's path. The retry under /tmp starts from a fresh pattern.
  if (mkdtemp(pattern.data()) == nullptr) {
    pattern = "/tmp/orlnls-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return std::string();
  }
  return pattern;
}

// Not recursive: rmdir takes only an empty folder, so files written here have to lie directly in
// it.
void remove_tempdir(const std::string &dir) {
  if (dir.empty())
    return;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--version") {
      printf("orlnls 1.0.0\n");
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      printf("usage: orlnls [--stdio]\n"
             "The Vesk language server: speaks the Language Server Protocol on\n"
             "standard input and output. Include folders and compiler options come\n"
             "from vesk.json in the workspace folder.\n");
      return 0;
    }
    if (arg != "--stdio") {
      fprintf(stderr, "orlnls: unknown option \"%s\" (try --help)\n", argv[i]);
      return 2;
    }
  }
  // With SIGPIPE ignored, a write to a client that has gone fails with an error instead of killing
  // the process before the temporary folder is removed.
  signal(SIGPIPE, SIG_IGN);
  std::string tempdir = make_tempdir();
  if (tempdir.empty()) {
    fprintf(stderr, "orlnls: cannot create a private temporary folder\n");
    return 1;
  }
  // Stays 1 when an exception ends the session.
  int status = 1;
  try {
    orlnls::Transport transport(0, 1);
    orlnls::Server server(transport, tempdir);
    status = server.run();
  } catch (const std::exception &e) {
    fprintf(stderr, "orlnls: %s\n", e.what());
  }
  remove_tempdir(tempdir);
  return status;
}
