// Host-interface extensions for hosts that hold sources in memory and take
// diagnostics as records (an editor's language server): source buffers
// that vc_opensrc reads instead of the file of the same name, and a hook
// that receives each diagnostic instead of its printed text. While neither
// is set, the host interface behaves exactly as before.
#include "compiler.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// Source buffers by canonical file name (see canonical_name).
std::map<std::string, std::string> &sourcebuffers() {
  static std::map<std::string, std::string> buffers;
  return buffers;
}

// The diagnostic hook and its user pointer; null when none is set.
vc_diaghook diaghook = nullptr;
void *diaguser = nullptr;

// Appends `part` to the absolute path `path` (which has no trailing "/"),
// resolving "." and "..".
void append_component(std::string &path, const std::string &part) {
  if (part.empty() || part == ".")
    return;
  if (part == "..") {
    size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
    return;
  }
  path += '/';
  path += part;
}

// The name under which a buffer is kept and looked up: the real path when
// the file exists, else the absolute name with "." and ".." resolved, so
// that "inc/a.inc", "./inc/a.inc" and "/work/inc/a.inc" meet.
std::string canonical_name(const char *filename) {
  if (char *real = realpath(filename, nullptr)) {
    std::string result(real);
    free(real);
    return result;
  }
  std::string path;
  if (filename[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return filename;
    path = cwd;
    if (path == "/")
      path.clear();
  }
  std::string part;
  for (const char *p = filename;; p++) {
    if (*p == '/' || *p == '\0') {
      append_component(path, part);
      part.clear();
      if (*p == '\0')
        break;
    } else {
      part += *p;
    }
  }
  return path.empty() ? "/" : path;
}

} // namespace

VC_API int vc_setsourcebuffer(const char *filename, const char *text, size_t length) {
  if (filename == nullptr || filename[0] == '\0' || frame_compiling)
    return 0;
  try {
    std::string key = canonical_name(filename);
    if (text == nullptr)
      sourcebuffers().erase(key);
    else
      sourcebuffers()[key].assign(text, length);
    return 1;
  } catch (...) {
    return 0;
  }
}

VC_API void vc_clearsourcebuffers(void) {
  if (!frame_compiling)
    sourcebuffers().clear();
}

VC_API void vc_setdiaghook(vc_diaghook hook, void *user) {
  diaghook = hook;
  diaguser = user;
}

FILE *frame_openbuffer(const char *filename) {
  auto &buffers = sourcebuffers();
  if (buffers.empty() || filename == nullptr || filename[0] == '\0')
    return nullptr;
  try {
    auto found = buffers.find(canonical_name(filename));
    if (found == buffers.end())
      return nullptr;
    // The buffer stays unchanged while a compilation runs
    // (vc_setsourcebuffer refuses then), so the stream may read it in place.
    std::string &text = found->second;
    return fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
  } catch (...) {
    return nullptr;
  }
}

bool frame_diagtohook(int number, const char *message, const char *filename,
                      int firstline, int lastline, va_list argptr, int *result) {
  if (diaghook == nullptr)
    return false;
  *result = 0;
  if (number == 0)
    return true; // closing remarks of the printed form
  va_list copy;
  va_copy(copy, argptr);
  char text[1024];
  vsnprintf(text, sizeof text, message, copy);
  va_end(copy);
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
  *result = diaghook(diaguser, filename != nullptr ? filename : "", firstline, lastline,
                     number, text);
  return true;
}
