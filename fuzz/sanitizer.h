// Whether this build runs under AddressSanitizer (VESK_ASAN), and the few
// functions of its runtime that the fuzz replay and the tests call: a leak
// check that returns instead of ending the process, and the heap in use.
#ifndef VESK_FUZZ_SANITIZER_H
#define VESK_FUZZ_SANITIZER_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VESK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_ASAN 1
#endif
#endif
#ifdef VESK_ASAN
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" int __lsan_do_recoverable_leak_check(void);
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#endif
