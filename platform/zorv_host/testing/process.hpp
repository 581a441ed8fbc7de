#pragma once
// Test helpers for checks that run in a child process and read what the process used.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace zorv_host::testing {

// Whether the process's memory figures mean anything: the address sanitizer's allocator keeps
// freed memory, so resident-memory bounds are not judged under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif
#else
inline constexpr bool kMeasuresMemory = true;
#endif

// Runs `check` in a child process, which must exit with the code `check` returns, 0: a crash fails
// the test rather than the run. The watchdog only catches a hang: the heaviest check takes about a
// minute under the address sanitizer on an idle core, and four times that with four test processes
// sharing one. It fires before CTest's time-out of the whole test process (CMakePresets.json), so
// that a hang names its test.
template <class Check>
void expect_clean_exit(Check check, unsigned watchdog_seconds = 1200) {
  EXPECT_EXIT(
      {
        ::alarm(watchdog_seconds);
        std::exit(check());
      },
      ::testing::ExitedWithCode(0), "");
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

// Resets the peak resident memory and returns the resident memory now, in KiB.
inline long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

// How far the peak resident memory rose above `since_kib`, in MiB.
inline long peak_growth_mib(long since_kib) { return (status_kib("VmHWM:") - since_kib) / 1024; }

// The bytes the process has written so far, files and pipes alike, or -1.
inline long written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string field;
  long value = 0;
  while (io >> field >> value) {
    if (field == "wchar:") return value;
  }
  return -1;
}

}  // namespace zorv_host::testing
