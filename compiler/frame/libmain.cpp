// The conventional program entry of the shared libraries: any host can run
// a compilation through `main` as through Compile32/Compile64. Linked only
// into orlncomp32.so and orlncomp64.so, never into the static core.
#include "compiler.h"

VC_API int main(int argc, char **argv) {
  return vc_compile(argc, argv);
}
