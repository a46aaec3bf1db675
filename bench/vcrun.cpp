// One compilation in one compiler library, in this process.
//
// usage: vcrun LIBRARY REPEAT [compiler arguments...]
//
// Loads LIBRARY (an absolute or explicitly relative path to orlncomp32.so
// or orlncomp64.so; never searched for), then calls its vc_compile with
// the compiler arguments REPEAT times and prints the wall time of the
// fastest and of the mean call. The exit status is 0 when every
// compilation returned 0 or 1 (clean or warnings), else 1.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using compile_fn = int (*)(int, char **);

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vcrun LIBRARY REPEAT source [options...]\n");
    return 2;
  }
  const char *lib = argv[1];
  if (std::strchr(lib, '/') == nullptr) {
    std::fprintf(stderr, "vcrun: give the library with a path (./%s)\n", lib);
    return 2;
  }
  char *end = nullptr;
  long repeat = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || repeat < 1 || repeat > 10000) {
    std::fprintf(stderr, "vcrun: REPEAT must be a number from 1 to 10000\n");
    return 2;
  }
  void *handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "vcrun: %s\n", dlerror());
    return 2;
  }
  auto compile = reinterpret_cast<compile_fn>(dlsym(handle, "vc_compile"));
  if (compile == nullptr) {
    std::fprintf(stderr, "vcrun: no vc_compile in %s\n", lib);
    dlclose(handle);
    return 2;
  }

  // The compiler sees argument 0 as its own name, as from a driver.
  std::vector<std::string> args;
  args.emplace_back("vcrun");
  for (int i = 3; i < argc; i++)
    args.emplace_back(argv[i]);

  double best = 0, sum = 0;
  int status = 0;
  for (long r = 0; r < repeat; r++) {
    // vc_compile may not change the strings, but gets fresh copies anyway.
    std::vector<std::string> copy = args;
    std::vector<char *> av;
    for (std::string &s : copy)
      av.push_back(s.data());
    av.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int rc = compile((int)copy.size(), av.data());
    auto t1 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(t1 - t0).count();
    sum += s;
    if (r == 0 || s < best)
      best = s;
    if (rc > 1)
      status = 1;
  }
  std::printf("vc_compile: best %.6f s, mean %.6f s over %ld run(s)%s\n", best,
              sum / (double)repeat, repeat, status ? " (errors)" : "");
  dlclose(handle);
  return status;
}
