/*
 * Exercises the recording data store only through its public capability accessors and
 * `zorv_host::run` or `gather`. Each test drives `retrieve` calls and then reads the call log and
 * the replies. The first test covers the default empty reply and how calls are recorded. The
 * second covers fixed results, errors, and the rule that the last reply set wins. The third covers
 * handlers that answer per query and force an order of completion.
 */
#include "zorv_datastore/testing/recording_data_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/testing/values.hpp"

namespace zorv_datastore::testing {
namespace {

using zorv_core::schema::make_chunk;
using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::Value;

using zorv_host::testing::keys;

TEST(RecordingDataStoreTest, RecordsEveryCallWithItsKeywordsInOrder) {
  RecordingDataStore store({CapabilityType::VECTOR, CapabilityType::FULLTEXT});
  EXPECT_EQ(store.type_name(), "RecordingDataStore");
  // The expected string lists the capabilities in the order they were passed to the constructor:
  // vector, then fulltext.
  EXPECT_EQ(store.registered_capabilities().to_string(), "[vector, fulltext]");

  auto filter = core::filters::in_("id", {"a"});
  auto options = std::make_shared<core::filters::QueryOptions>(5);
  // The default reply is an empty list.
  EXPECT_TRUE(zorv_host::run(store.vector().retrieve(
                                 Kwargs{{"query", "q"}, {"filters", filter}, {"options", options}, {"x", 1}}))
                  .empty());
  EXPECT_TRUE(
      zorv_host::run(store.fulltext().retrieve(Kwargs{{"options", Value()}, {"filters", filter}})).empty());

  ASSERT_EQ(store.calls().size(), 2u);
  const auto& first = store.calls()[0];
  EXPECT_EQ(first.capability, CapabilityType::VECTOR);
  // Keywords keep the caller's insertion order, not sorted order, and an unknown key such as "x"
  // is recorded like any other.
  EXPECT_EQ(keys(first.kwargs), (std::vector<std::string>{"query", "filters", "options", "x"}));
  EXPECT_EQ(first.kwargs.at("query"), Value("q"));
  EXPECT_EQ(first.kwargs.at("filters").as_object(), filter);  // the caller's object itself
  EXPECT_EQ(first.kwargs.at("options").as_object(), options);
  EXPECT_EQ(first.kwargs.at("x"), Value(1));
  const auto& second = store.calls()[1];
  EXPECT_EQ(second.capability, CapabilityType::FULLTEXT);
  EXPECT_EQ(keys(second.kwargs), (std::vector<std::string>{"options", "filters"}));
  // A None value is recorded as a key that is present and holds None; it is not dropped from the
  // keywords.
  EXPECT_TRUE(second.kwargs.at("options").is_none());

  // Only the call log is cleared; the replies set for each capability are kept in a separate map
  // and are untouched.
  store.clear_calls();
  EXPECT_TRUE(store.calls().empty());
}

TEST(RecordingDataStoreTest, ReplaysScriptedResultsAndErrors) {
  RecordingDataStore store({CapabilityType::VECTOR, CapabilityType::HYBRID});
  std::vector<ChunkPtr> chunks = {make_chunk("a", "A"), make_chunk("b", "B")};
  store.set_result(CapabilityType::VECTOR, chunks);
  // Comparing vectors of shared pointers compares the pointers element by element, so equality
  // here means the very same chunk objects.
  EXPECT_EQ(zorv_host::run(store.vector().retrieve(Kwargs{})), chunks);
  EXPECT_EQ(zorv_host::run(store.vector().retrieve(Kwargs{})), chunks);  // same pointers every time

  store.set_error(CapabilityType::HYBRID, std::make_exception_ptr(zorv_host::RuntimeError("store down")));
  try {
    zorv_host::run(store.hybrid().retrieve(Kwargs{{"query", "q"}}));
    // This line is reached only if the call returned normally, so a missing scripted error cannot
    // pass silently.
    FAIL() << "the scripted error was not raised";
  } catch (const zorv_host::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "store down");
  }
  // Two vector calls plus the failing hybrid call make three recorded calls.
  EXPECT_EQ(store.calls().size(), 3u);  // a failing call is recorded too

  // The last reply set wins.
  store.set_result(CapabilityType::HYBRID, {});
  // The empty list replaces the error that was set before for HYBRID, so this call no longer
  // throws.
  EXPECT_TRUE(zorv_host::run(store.hybrid().retrieve(Kwargs{})).empty());
  // A null exception_ptr is refused with ValueError rather than stored as a reply.
  EXPECT_THROW(store.set_error(CapabilityType::HYBRID, nullptr), zorv_host::ValueError);
}

// The slow call, started first, waits; the fast one answers without waiting, so it finishes first
// whatever the speed of the machine.
TEST(RecordingDataStoreTest, HandlersAnswerPerQueryAndCanForceCompletionOrder) {
  RecordingDataStore store({CapabilityType::VECTOR});
  std::vector<std::string> completed;
  store.set_handler(CapabilityType::VECTOR,
                    [&completed](const Kwargs& kwargs) -> Task<std::vector<ChunkPtr>> {
                      std::string query = kwargs.at("query").as_str();
                      // The throw inside the handler coroutine surfaces when its task is awaited,
                      // which is what the final check relies on.
                      if (query == "boom") throw zorv_host::ValueError("bad query");
                      // Only "slow" suspends; "fast" never awaits anything, so a 1 ms sleep is
                      // enough to put it second.
                      if (query == "slow") co_await zorv_host::sleep(std::chrono::milliseconds(1));
                      completed.push_back(query);
                      co_return std::vector<ChunkPtr>{make_chunk(query, "")};
                    });
  // The lambda is invoked at once, and its frame holds a reference to `store`, which outlives the
  // whole `run` call.
  auto results = zorv_host::run([](RecordingDataStore& s) -> Task<std::vector<std::vector<ChunkPtr>>> {
    std::vector<Task<std::vector<ChunkPtr>>> tasks;
    tasks.push_back(s.vector().retrieve(Kwargs{{"query", "slow"}}));
    tasks.push_back(s.vector().retrieve(Kwargs{{"query", "fast"}}));
    // `gather` returns results in task order, not completion order, so `results[0]` is "slow" even
    // though it finished last.
    co_return co_await zorv_host::gather(std::move(tasks));
  }(store));
  EXPECT_EQ(completed, (std::vector<std::string>{"fast", "slow"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0][0]->id, "slow");
  EXPECT_EQ(results[1][0]->id, "fast");
  ASSERT_EQ(store.calls().size(), 2u);
  EXPECT_EQ(store.calls()[0].kwargs.at("query"), Value("slow"));  // recorded in call order

  // The ValueError from the handler propagates through `retrieve` and `run` with its type
  // unchanged.
  EXPECT_THROW(zorv_host::run(store.vector().retrieve(Kwargs{{"query", "boom"}})), zorv_host::ValueError);
}

}  // namespace
}  // namespace zorv_datastore::testing
