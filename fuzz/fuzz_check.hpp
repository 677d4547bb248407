// FUZZ_CHECK: aborts with the failed condition, so that libFuzzer records the
// input as a crash (assert() would vanish in release builds).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "codec/name.hpp"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Labels of 1..63 bytes ending in the terminator at exactly len - 1.
inline void checkWellFormedName(const dns::DnsName& name) {
  FUZZ_CHECK(name.len >= 1);
  std::size_t p = 0;
  while (name.storage[p] != 0) {
    FUZZ_CHECK(name.storage[p] <= dns::kMaxLabelLength);
    p += std::size_t{name.storage[p]} + 1;
    FUZZ_CHECK(p < name.len);
  }
  FUZZ_CHECK(p + 1 == name.len);
}
