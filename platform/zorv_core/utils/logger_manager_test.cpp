/*
 * Checks that loggers are shared by name across manager instances, and what captures receive. A
 * capture gets each record's logger, level, exact message and extra fields, only during its own
 * lifetime, and from several threads at once.
 */
#include "zorv_core/utils/logger_manager.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zorv_core::utils {
namespace {

TEST(LoggerManagerTest, SameNameGivesSameLogger) {
  LoggerManager manager;
  auto first = manager.get_logger("VectorRetriever");
  // A fresh LoggerManager returns the same object because loggers live in the process-wide
  // registry, not in the manager.
  EXPECT_EQ(first.get(), LoggerManager().get_logger("VectorRetriever").get());
  EXPECT_NE(first.get(), manager.get_logger("JinaReranker").get());
  EXPECT_EQ(first->name(), "VectorRetriever");
}

TEST(LogCaptureTest, SeesLevelExactTextAndExtra) {
  LogCapture capture;
  auto logger = LoggerManager().get_logger("capture.test");
  // The debug record is captured even when the console threshold would drop it.
  logger->debug("debug {} text");  // braces are text, not a format
  logger->info("info text", zorv_host::Json{{"attempt", 2}, {"query", "q"}});
  logger->warning("Weights sum to 1.500000 (not 1.0); normalizing to sum to 1.0.");
  // The byte 0xFF is invalid UTF-8. The dump replaces it instead of throwing, so the record
  // arrives with non-empty extra text.
  logger->error("error text", zorv_host::Json{{"bad", "\xff"}});  // invalid UTF-8 must not throw

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].logger, "capture.test");
  EXPECT_EQ(records[0].level, LogLevel::kDebug);
  EXPECT_EQ(records[0].message, "debug {} text");
  EXPECT_EQ(records[0].extra, "");
  EXPECT_EQ(records[1].level, LogLevel::kInfo);
  EXPECT_EQ(records[1].extra, R"({"attempt":2,"query":"q"})");
  EXPECT_EQ(capture.messages(LogLevel::kWarning),
            std::vector<std::string>{"Weights sum to 1.500000 (not 1.0); normalizing to sum to 1.0."});
  EXPECT_EQ(records[3].level, LogLevel::kError);
  EXPECT_FALSE(records[3].extra.empty());

  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogCaptureTest, NestedAndSequentialCapturesSeeTheirLifetimeOnly) {
  auto logger = LoggerManager().get_logger("nested.test");
  // Logged before any capture exists, so no capture below receives it.
  logger->warning("before");
  LogCapture outer;
  logger->warning("one");
  {
    LogCapture inner;
    logger->warning("two");
    EXPECT_EQ(inner.messages(LogLevel::kWarning), std::vector<std::string>{"two"});
  }
  logger->warning("three");
  LogCapture later;
  logger->warning("four");
  // The outer capture spans both others and sees all four; "three" falls between the inner
  // capture's end and the later capture's start.
  EXPECT_EQ(outer.messages(LogLevel::kWarning), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(later.messages(LogLevel::kWarning), std::vector<std::string>{"four"});
}

TEST(LogCaptureTest, CollectsRecordsFromManyThreads) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto logger = LoggerManager().get_logger("thread." + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) logger->debug("m");
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads times 200 records is 800, and every record reaches the one capture.
  EXPECT_EQ(capture.messages(LogLevel::kDebug).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zorv_core::utils
