/*
 * Exercises the retriever base through a probe subclass whose single-query hook records each query
 * and its keyword arguments, sleeps or fails for chosen ids, and answers with one chunk whose id
 * is the query. The framework tests go through `run` and check how the "query" value is normalised
 * and which keywords reach the hook. The batch tests call the typed batch `retrieve` and check
 * query order, that the first failure propagates, and that unfinished calls keep a shared-owned
 * retriever alive. The last tests cover the abstract hook and keywords given twice.
 */
#include "zorv_retrieval/retriever/retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "zorv_datastore/core/filters.hpp"

namespace zorv_retrieval::retriever {
namespace {

using namespace std::chrono_literals;
using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// Records what reaches `_retrieve_single` and answers with one chunk whose id is the query.
class ProbeRetriever : public BaseRetriever<std::vector<ChunkPtr>> {
 public:
  // A snapshot of one call to the hook: the query and keyword arguments as they arrived, copied
  // before any delay.
  struct Seen {
    std::optional<std::string> query;
    Kwargs kwargs;
  };

  std::string type_name() const override { return "ProbeRetriever"; }

  std::vector<Seen> seen;
  // Ids in the order their calls finished; a failing or still-sleeping call is absent, which lets
  // tests tell what ended before the batch raised.
  std::vector<std::string> completed;
  std::map<std::string, std::chrono::milliseconds> delays;
  // The one id whose call raises RuntimeError after its delay.
  std::string failing_query;

 protected:
  Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query, Kwargs kwargs) override {
    seen.push_back({query, kwargs});
    const std::string id = query.value_or("<none>");
    if (auto it = delays.find(id); it != delays.end()) co_await zorv_host::sleep(it->second);
    // Thrown before `completed` is updated, so a failing id never appears there.
    if (id == failing_query) throw zorv_host::RuntimeError("store down for " + id);
    completed.push_back(id);
    co_return std::vector<ChunkPtr>{make_chunk(id, "")};
  }
};

// Awaits `task` and drops its result.
template <class T>
Task<void> discard(Task<T> task) {
  co_await std::move(task);
}

// Drives the framework road: `run` awaits `_run`, and zorv_host::run waits for the result.
Value run_framework(ProbeRetriever& retriever, Kwargs kwargs) {
  return zorv_host::run(retriever.run(std::move(kwargs)));
}

TEST(BaseRetrieverRun, WithoutQueryOrFilterRetrievesWithNone) {
  ProbeRetriever probe;
  Value result = run_framework(probe, {});
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_FALSE(probe.seen[0].query.has_value());
  // `_run` always sets "query_filter", so a call with no keywords still forwards it as None, and
  // nothing else.
  EXPECT_EQ(probe.seen[0].kwargs, (Kwargs{{"query_filter", Value()}}));
  ASSERT_TRUE(result.is_list());
  EXPECT_EQ(result.as_list().at(0).as<zorv_core::schema::Chunk>()->id, "<none>");
}

TEST(BaseRetrieverRun, BlankStringsBecomeNoQueryAndOtherStringsPassUnstripped) {
  struct Case {
    const char* query;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u3000\u00a0\u2028", std::nullopt},  // Unicode white space only
      {"  padded words  ", "  padded words  "},
      {"\u200bword", "\u200bword"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    ProbeRetriever probe;
    run_framework(probe, {{"query", c.query}});
    ASSERT_EQ(probe.seen.size(), 1u) << c.query;
    EXPECT_EQ(probe.seen[0].query, c.expected) << c.query;
  }
}

TEST(BaseRetrieverRun, ForwardsTheFilterAndEveryOtherKeyUnchanged) {
  ProbeRetriever probe;
  auto filter = zorv_datastore::core::filters::eq("metadata.source", "a.txt");
  run_framework(probe, {{"query", "q"}, {"top_k", 3}, {"query_filter", filter}, {"store_only", "x"}});
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].query, "q");
  const Kwargs& forwarded = probe.seen[0].kwargs;
  // Three, not four: "query" is popped and travels as the hook's first argument.
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded.at("query_filter").as_object(), filter);  // the very filter object
  EXPECT_EQ(forwarded.at("top_k"), Value(3));
  EXPECT_EQ(forwarded.at("store_only"), Value("x"));
}

TEST(BaseRetrieverRun, AListIsABatchWithOneResultPerQueryInOrder) {
  ProbeRetriever probe;
  // List elements are only checked for blankness, so " a " keeps its spaces as the first result's
  // id.
  Value result = run_framework(probe, {{"query", List{" a ", "b"}}});
  ASSERT_EQ(result.as_list().size(), 2u);
  EXPECT_EQ(result.as_list()[0].as_list()[0].as<zorv_core::schema::Chunk>()->id, " a ");  // blanks kept
  EXPECT_EQ(result.as_list()[1].as_list()[0].as<zorv_core::schema::Chunk>()->id, "b");

  ProbeRetriever empty;
  // An empty list is a batch of zero queries: an empty result and no hook call.
  Value none = run_framework(empty, {{"query", List{}}});
  EXPECT_EQ(none, Value(List{}));
  EXPECT_TRUE(empty.seen.empty());
}

TEST(BaseRetrieverRun, RefusesBadQueriesBeforeRetrieving) {
  struct Case {
    Value query;
    const char* message;
  };
  const char* list_message = "The `query` list must contain only non-empty strings.";
  const char* type_message = "The `query` must be a string, a list of strings, or None.";
  const Case cases[] = {
      {List{"ok", "  "}, list_message},
      {List{"ok", 3}, list_message},
      {List{Value(), "ok"}, list_message},
      {42, type_message},
      {2.5, type_message},
      {true, type_message},
      {zorv_host::Dict{{"q", "x"}}, type_message},
  };
  for (const auto& c : cases) {
    ProbeRetriever probe;
    try {
      run_framework(probe, {{"query", c.query}});
      ADD_FAILURE() << "no error for " << zorv_host::repr(c.query);
    } catch (const zorv_host::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << zorv_host::repr(c.query);
    }
    // Normalisation raises inside `_run` before `retrieve` is reached, so the hook never runs.
    EXPECT_TRUE(probe.seen.empty());
  }
}

TEST(BaseRetrieverBatch, KeepsQueryOrderWhateverTheCompletionOrder) {
  ProbeRetriever probe;
  // "second" has no delay, so it finishes before either 20 ms "first" call, yet results stay in
  // query order.
  probe.delays = {{"first", 20ms}, {"third", 1ms}};
  auto filter = zorv_datastore::core::filters::eq("k", 1);
  auto results = zorv_host::run(
      probe.retrieve(std::vector<std::string>{"first", "second", "first"}, Kwargs{{"query_filter", filter}}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0][0]->id, "first");
  EXPECT_EQ(results[1][0]->id, "second");
  EXPECT_EQ(results[2][0]->id, "first");
  EXPECT_EQ(probe.completed.front(), "second");
  // Every call of the batch received the same filter object.
  for (const auto& seen : probe.seen) EXPECT_EQ(seen.kwargs.at("query_filter").as_object(), filter);
}

TEST(BaseRetrieverBatch, OneFailingQueryFailsTheBatchAndTheOthersRunToTheirEnd) {
  auto probe = std::make_shared<ProbeRetriever>();
  probe->failing_query = "bad";
  // "fast" ends at once and "bad" raises at once, while "slow" is still sleeping its 100 ms when
  // the batch fails.
  probe->delays = {{"slow", 100ms}};
  std::vector<std::string> completed_when_raised;
  auto batch = probe->retrieve(std::vector<std::string>{"slow", "bad", "fast"});
  zorv_host::run([](std::shared_ptr<ProbeRetriever> p, Task<std::vector<std::vector<ChunkPtr>>> call,
                    std::vector<std::string>* seen) -> Task<void> {
    // The batch raises the first failure, the RuntimeError from "bad".
    EXPECT_THROW(co_await std::move(call), zorv_host::RuntimeError);
    *seen = p->completed;
    co_await zorv_host::sleep(250ms);  // the leftover goes on after the batch failed
  }(probe, std::move(batch), &completed_when_raised));
  // Snapshot taken when the batch raised: only "fast" had finished.
  EXPECT_THAT(completed_when_raised, testing::ElementsAre("fast"));
  // By the end of the 250 ms wait, the 100 ms "slow" call has finished too.
  EXPECT_THAT(probe->completed, testing::UnorderedElementsAre("slow", "fast"));
}

// A leftover of a failed batch keeps its retriever alive after the caller dropped it (a
// use-after-free under the sanitizers otherwise).
TEST(BaseRetrieverBatch, LeftoversHoldTheirRetrieverAfterTheCallerDroppedIt) {
  std::weak_ptr<ProbeRetriever> watch;
  auto probe = std::make_shared<ProbeRetriever>();
  watch = probe;
  probe->failing_query = "bad";
  probe->delays = {{"slow", 200ms}};
  // `retrieve` wraps the batch in `keep_alive` with a shared owner taken from `weak_from_this`,
  // and each single call holds one too.
  auto pending = probe->retrieve(std::vector<std::string>{"slow", "bad"});
  probe.reset();  // the caller drops the retriever while its batch is pending
  zorv_host::run(
      [](std::weak_ptr<ProbeRetriever>* w, Task<std::vector<std::vector<ChunkPtr>>> batch) -> Task<void> {
        EXPECT_THROW(co_await std::move(batch), zorv_host::RuntimeError);
        EXPECT_FALSE(w->expired());  // the slow call still runs on it
        // Outlasts the 200 ms delay, so the slow call ends and drops its hold.
        co_await zorv_host::sleep(400ms);
      }(&watch, std::move(pending)));
  EXPECT_TRUE(watch.expired());  // released once the leftover ended
}

TEST(BaseRetrieverRetrieve, CallingUpToTheAbstractHookIsNotImplemented) {
  class CallsUp : public ProbeRetriever {
   protected:
    Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query, Kwargs kwargs) override {
      // Delegates to the base hook, which throws NotImplementedError.
      return BaseRetriever::_retrieve_single(std::move(query), std::move(kwargs));
    }
  };
  CallsUp retriever;
  EXPECT_THROW(zorv_host::run(retriever.retrieve("q")), zorv_host::NotImplementedError);
}

TEST(BaseRetrieverRetrieve, AKeywordGivenTwiceIsATypeErrorBeforeAnyQueryRuns) {
  const std::vector<std::string> two{"q1", "q2"};
  struct Case {
    const char* label;
    std::function<Task<void>(ProbeRetriever&)> call;
    const char* key;
  };
  // Each case reaches a TypeError through a different entry; the hook must not run in any of them.
  const Case cases[] = {
      {"single, query",
       [](ProbeRetriever& r) -> Task<void> {
         return discard(r.retrieve("q", Kwargs{{"query", "again"}}));
       },
       "query"},
      {"batch, query",
       [&two](ProbeRetriever& r) -> Task<void> {
         return discard(r.retrieve(two, Kwargs{{"query", "again"}}));
       },
       "query"},
      {"batch, queries",
       [&two](ProbeRetriever& r) -> Task<void> {
         return discard(r.retrieve(two, Kwargs{{"queries", List{"x"}}}));
       },
       "queries"},
      {"empty batch, queries",
       [](ProbeRetriever& r) -> Task<void> {
         // An empty batch calls nothing, but the keyword check comes first, so it still raises.
         return discard(r.retrieve(std::vector<std::string>{}, Kwargs{{"queries", 1}}));
       },
       "queries"},
      {"batch, both",
       [&two](ProbeRetriever& r) -> Task<void> {
         // "query" is checked before "queries", so the message names "query" when both are
         // present.
         return discard(r.retrieve(two, Kwargs{{"queries", 1}, {"query", 1}}));
       },
       "query"},
      {"framework batch, queries",
       [](ProbeRetriever& r) -> Task<void> {
         // On the framework road, `_run` forwards "queries" unchanged to the batch `retrieve`,
         // which rejects it.
         return discard(r.run(Kwargs{{"query", List{"q1", "q2"}}, {"queries", List{"x"}}}));
       },
       "queries"},
  };
  for (const auto& c : cases) {
    ProbeRetriever probe;
    try {
      zorv_host::run(c.call(probe));
      ADD_FAILURE() << c.label << ": no error";
    } catch (const zorv_host::TypeError& e) {
      // The message copies the host's wording for a keyword given twice, quoting the key.
      EXPECT_EQ(std::string(e.what()),
                std::string("got multiple values for keyword argument '") + c.key + "'")
          << c.label;
    }
    EXPECT_TRUE(probe.seen.empty()) << c.label;
  }

  // One query passes "queries" on like any other keyword: it is not the name of anything here.
  ProbeRetriever probe;
  zorv_host::run(probe.retrieve("q", Kwargs{{"queries", 1}}));
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].kwargs.get("queries"), Value(1));
}

}  // namespace
}  // namespace zorv_retrieval::retriever
