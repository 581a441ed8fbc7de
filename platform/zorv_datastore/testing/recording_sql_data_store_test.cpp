/*
 * Tests the recording SQL store in two ways. One test walks through the queued steps, the error
 * raised when none are left, and the responder. The other times out a delayed step and checks that
 * the cancellation is counted.
 */
#include "zorv_datastore/testing/recording_sql_data_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_datastore::testing {
namespace {

using namespace std::chrono_literals;
using sql_data_store::DataFrame;
using sql_data_store::SQLError;
using Step = RecordingSQLDataStore::Step;
using zorv_host::testing::message_of;

TEST(RecordingSQLDataStore, RecordsStatementsAndAnswersInCallOrder) {
  auto table = std::make_shared<DataFrame>(std::vector<std::string>{"a"}, std::vector<DataFrame::Row>{{1}});
  RecordingSQLDataStore store({Step::fail(SQLError("no such column: x")), Step::answer(table)}, "sqlite");
  EXPECT_EQ(store.dialect(), "sqlite");
  // The first call takes the queued failure and the second takes the queued table. The third finds
  // no step and no responder, so it fails as statement 3.
  EXPECT_EQ(message_of<SQLError>(store.query("SELECT x")), "no such column: x");
  EXPECT_EQ(zorv_host::run(store.query("SELECT a")), table);  // the scripted table itself
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(store.query("SELECT b")),
            "no scripted answer for statement 3");
  store.set_responder(
      [&](const std::string& sql) { return Step::answer(sql == "SELECT c" ? table : nullptr); });
  EXPECT_EQ(zorv_host::run(store.query("SELECT c")), table);
  // Failed statements are recorded too, so all four appear, in call order.
  EXPECT_EQ(store.statements(), (std::vector<std::string>{"SELECT x", "SELECT a", "SELECT b", "SELECT c"}));
}

TEST(RecordingSQLDataStore, DelayedAnswerCountsCancellation) {
  // A delay long enough that the 5 ms timeout fires first, as this test expects.
  RecordingSQLDataStore store({Step::answer(nullptr, zorv_host::testing::kOutOfReach)});
  bool timed_out = false;
  zorv_host::run([](RecordingSQLDataStore* s, bool* out) -> zorv_host::Task<void> {
    try {
      // On timeout, `wait_for` cancels the query while it sleeps. The query counts that
      // cancellation and rethrows it, and `wait_for` turns the cancellation into TimeoutError.
      co_await zorv_host::wait_for(s->query("SELECT 1"), 5ms);
    } catch (const zorv_host::TimeoutError&) {
      *out = true;
    }
  }(&store, &timed_out));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(store.cancelled(), 1u);
}

}  // namespace
}  // namespace zorv_datastore::testing
