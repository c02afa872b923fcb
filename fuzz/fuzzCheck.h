// Checks shared by the fuzz targets. A failed check prints where and what, then aborts, so
// that libFuzzer records the input and the corpus replay under ctest fails.
// Threads: the targets run one input at a time on one thread.
#ifndef VENDRAL_FUZZ_FUZZCHECK_H
#define VENDRAL_FUZZ_FUZZCHECK_H

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzzCheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition)                          \
  do {                                                 \
    if (!(condition))                                  \
      fuzzCheckFailed(__FILE__, __LINE__, #condition); \
  } while (0)

#endif  // VENDRAL_FUZZ_FUZZCHECK_H
