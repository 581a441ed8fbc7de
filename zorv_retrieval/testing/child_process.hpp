#pragma once
// Runs a check in a child process (a GoogleTest death test), so that a crash in the code under test
// fails the calling test instead of ending the whole test binary.
//
//   zorv_retrieval::child_process::expect_clean([] {
//     return error_of([] { run(retriever->retrieve("q")); }) == "AttributeError: ..." ? "" : "wrong";
//   });

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace zorv_retrieval::child_process {

// `check` returns the empty string when all is well, else a complaint, which the failure shows.
// The child re-runs only the calling test (the "threadsafe" style), so the test must not depend on
// the order in which tests run.
template <class F>
void expect_clean(F&& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string complaint = check();
        if (!complaint.empty()) std::cerr << complaint << std::endl;
        std::exit(complaint.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// One complaint line when `got` differs from `expected`, prefixed by the case's `label`.
inline std::string mismatch(const std::string& label, const std::string& got, const std::string& expected) {
  return got == expected ? std::string() : label + ": got \"" + got + "\", expected \"" + expected + "\"\n";
}

}  // namespace zorv_retrieval::child_process
