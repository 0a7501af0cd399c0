#pragma once
// The checks of the Windows test programs, which run under Wine without a
// test framework: each failed check is printed as it happens, and the
// program's status says whether any failed.
#include <cstdio>
#include <string>

namespace lofthaven::test {

inline int failures = 0;

inline void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    std::fflush(stdout);
    ++failures;
  }
}

// The program's status, after a line saying how it went.
inline int verdict(const char* passed) {
  std::printf("%s\n", failures == 0 ? passed : "FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace lofthaven::test
