/*
 * Exercises the process-wide package registry and the once-per-class deprecation notice. Both keep
 * their state for the whole test process, so each test uses names of its own.
 */
#include "zorv_core/utils/imports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_core::utils {
namespace {

TEST(CheckOptionalPackagesTest, RaisesUntilThePackageIsRegistered) {
  try {
    // Before registration the check raises, and the message names both the package and the extra.
    check_optional_packages("imports_test_pkg", "imports_test_extra");
    FAIL() << "expected ImportError";
  } catch (const zorv_host::ImportError& error) {
    EXPECT_EQ(
        error.message(),
        "Optional package 'imports_test_pkg' is not available; build with the 'imports_test_extra' extra");
  }
  register_optional_package("imports_test_pkg");
  EXPECT_NO_THROW(check_optional_packages("imports_test_pkg", "imports_test_extra"));
  // Lookup is by whole name, so a prefix of a registered package is not available.
  EXPECT_FALSE(is_optional_package_available("imports_test"));  // whole names only
}

TEST(LogDeprecationOnceTest, WarnsOncePerClass) {
  LogCapture capture;
  // Three calls for one class give a single record. The empty `details` of the second class leaves
  // its message ending at the period, with no trailing space.
  for (int i = 0; i < 3; ++i)
    log_deprecation_once("OldRetriever", "0.5.20", "0.6.0", "Use NewRetriever instead.");
  log_deprecation_once("OtherRetriever", "0.6.0", "0.7.0", "");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "zorv_core.utils.imports");
  EXPECT_EQ(records[0].level, LogLevel::kWarning);
  EXPECT_EQ(records[0].message,
            "OldRetriever is deprecated since version 0.5.20 and will be removed in version 0.6.0. Use "
            "NewRetriever instead.");
  EXPECT_EQ(records[1].message,
            "OtherRetriever is deprecated since version 0.6.0 and will be removed in version 0.7.0.");
}

}  // namespace
}  // namespace zorv_core::utils
