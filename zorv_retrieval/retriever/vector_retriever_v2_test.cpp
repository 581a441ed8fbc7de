// The vector and hybrid retrievers differ only in the capability they search: one typed suite
// covers both.
#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_datastore/testing/recording_data_store.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever/hybrid_retriever.hpp"

namespace zorv_retrieval::retriever {
namespace {

using zorv_core::schema::make_chunk;
using zorv_datastore::core::filters::QueryOptions;
using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Value;

// Maps each retriever type to the capability it must find on the store and the word its refusal
// message uses.
template <class R>
struct Traits;
template <>
struct Traits<VectorRetriever> {
  static constexpr CapabilityType capability = CapabilityType::VECTOR;
  static constexpr const char* name = "vector";
};
template <>
struct Traits<HybridRetriever> {
  static constexpr CapabilityType capability = CapabilityType::HYBRID;
  static constexpr const char* name = "hybrid";
};

// Each test gets a fresh recording store registered with only the capability under test, and a
// retriever built on it. `keys` lists the keyword names of one recorded store call in their order,
// so the tests can check that order.
template <class R>
class ScoredRetrieverTest : public testing::Test {
 protected:
  static constexpr CapabilityType capability = Traits<R>::capability;

  std::shared_ptr<RecordingDataStore> store =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{capability});
  // Declared after `store`, so the store already exists when the retriever is constructed from it.
  R retriever{store};

  std::vector<std::string> keys(std::size_t call) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : store->calls().at(call).kwargs) out.push_back(k);
    return out;
  }
  const Kwargs& call(std::size_t i) const { return store->calls().at(i).kwargs; }
};

using ScoredRetrievers = testing::Types<VectorRetriever, HybridRetriever>;
TYPED_TEST_SUITE(ScoredRetrieverTest, ScoredRetrievers);

// The refusal message appends the store's registered capabilities, and a store with none is
// refused too. Wrong argument types fail at compile time, while a null pointer is a TypeError at
// run time.
TYPED_TEST(ScoredRetrieverTest, RefusesAStoreWithoutTheCapability) {
  const std::string name = Traits<TypeParam>::name;
  auto other = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  try {
    TypeParam retriever(other);
    FAIL();
  } catch (const zorv_host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "`data_store` must have " + name +
                                         " capability registered. Registered capabilities: " +
                                         other->registered_capabilities().to_string());
  }
  auto empty = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{});
  EXPECT_THROW(TypeParam{empty}, zorv_host::ValueError);
  // Typed collaborators: anything but a data-store pointer does not compile; a null one is the
  // documented TypeError.
  static_assert(!std::is_constructible_v<TypeParam, int>);
  static_assert(!std::is_constructible_v<TypeParam, Value>);
  static_assert(!std::is_constructible_v<TypeParam, zorv_core::schema::ChunkPtr>);
  try {
    TypeParam{nullptr};
    FAIL();
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "`data_store` must be an instance of BaseDataStore, got NoneType");
  }
}

// Keywords reach the store in this order: query, filters, options, then the caller's own. top_k 5
// travels as the QueryOptions limit. With neither a filter nor a top_k, the retriever still sends
// `filters` and `options`, as None.
TYPED_TEST(ScoredRetrieverTest, HandsQueryFiltersAndOptionsToTheStoreThenTheCallersKeywords) {
  auto filter = zorv_datastore::core::filters::eq("metadata.lang", "en");
  zorv_host::run(this->retriever.retrieve("what", filter, 5, std::nullopt, Kwargs{{"ef_search", 64}}));
  ASSERT_EQ(this->store->calls().size(), 1u);
  EXPECT_EQ(this->store->calls()[0].capability, this->capability);
  EXPECT_EQ(this->keys(0), (std::vector<std::string>{"query", "filters", "options", "ef_search"}));
  EXPECT_EQ(this->call(0).at("query"), Value("what"));
  EXPECT_EQ(this->call(0).at("filters").as_object(), filter);
  EXPECT_EQ(this->call(0).at("options").template as<QueryOptions>()->limit, 5);
  EXPECT_EQ(this->call(0).at("ef_search"), Value(64));

  zorv_host::run(this->retriever.retrieve("what"));
  EXPECT_TRUE(this->call(1).at("options").is_none());
  EXPECT_TRUE(this->call(1).at("filters").is_none());
}

// Through `run`, a missing query goes to the store as None and a blank-only query becomes None.
// The typed `retrieve` passes "   " through as it is.
TYPED_TEST(ScoredRetrieverTest, QueryOfNoneIsPassedAndBlankOnlyBecomesNoneOnTheFrameworkRoad) {
  auto filter = zorv_datastore::core::filters::eq("id", "x");
  zorv_host::run(this->retriever.run(Kwargs{{"query_filter", filter}}));
  zorv_host::run(this->retriever.retrieve("   "));
  zorv_host::run(this->retriever.run(Kwargs{{"query", "   "}}));
  ASSERT_EQ(this->store->calls().size(), 3u);
  EXPECT_TRUE(this->call(0).at("query").is_none());
  EXPECT_EQ(this->call(0).at("filters").as_object(), filter);
  EXPECT_EQ(this->call(1).at("query"), Value("   "));
  EXPECT_TRUE(this->call(2).at("query").is_none());
}

// Store reply scores are 0.9, 0.79, 0.8 and none. top_k 2 only sets the store's limit, so all four
// come back. Threshold 0.8 keeps 0.9 and 0.8, since the cut is inclusive, and drops 0.79 and the
// unscored chunk.
TYPED_TEST(ScoredRetrieverTest, ThresholdIsInclusiveAndNothingElseIsCut) {
  auto scored = [](const char* id, std::optional<double> s) {
    return make_chunk(id, "", zorv_host::Json::object(), s);
  };
  std::vector<ChunkPtr> reply{scored("a", 0.9), scored("b", 0.79), scored("c", 0.8),
                              scored("d", std::nullopt)};
  this->store->set_result(this->capability, reply);

  auto all = zorv_host::run(this->retriever.retrieve("q", nullptr, 2));
  EXPECT_EQ(all, reply);  // the store's chunks, uncut although more than top_k

  auto kept = zorv_host::run(this->retriever.retrieve("q", nullptr, std::nullopt, 0.8));
  EXPECT_EQ(kept, (std::vector<ChunkPtr>{reply[0], reply[2]}));

  Value through_run = zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {"threshold", 0.8}}));
  ASSERT_EQ(through_run.as_list().size(), 2u);
  EXPECT_EQ(through_run.as_list()[1].as_object(), reply[2]);
  // The third store call is the one made through `run`.
  EXPECT_FALSE(this->call(2).contains("threshold"));  // the threshold is applied here, not sent
}

// The handler echoes each query as a chunk id, so the ids show one list per query in input order.
// An empty batch, given either as a vector or as an empty List to `run`, returns empty without any
// store call.
TYPED_TEST(ScoredRetrieverTest, BatchesGiveOneListPerQueryAndEmptyBatchesCallNothing) {
  this->store->set_handler(this->capability,
                           [](const Kwargs& kwargs) -> zorv_host::Task<std::vector<ChunkPtr>> {
                             co_return std::vector<ChunkPtr>{make_chunk(kwargs.at("query").as_str(), "")};
                           });
  auto results = zorv_host::run(this->retriever.retrieve(std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0][0]->id, "one");
  EXPECT_EQ(results[1][0]->id, "two");

  this->store->clear_calls();
  EXPECT_TRUE(zorv_host::run(this->retriever.retrieve(std::vector<std::string>{})).empty());
  EXPECT_EQ(zorv_host::run(this->retriever.run(Kwargs{{"query", List{}}})), Value(List{}));
  EXPECT_TRUE(this->store->calls().empty());
}

// The retriever builds `filters` and `options` itself, so a caller's copy collides. This is
// refused with the duplicate-keyword TypeError before the store is reached.
TYPED_TEST(ScoredRetrieverTest, CallersFiltersOrOptionsKeywordIsATypeErrorBeforeTheStore) {
  for (const char* key : {"filters", "options"}) {
    try {
      zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {key, 1}}));
      ADD_FAILURE() << key;
    } catch (const zorv_host::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("got multiple values for keyword argument '") + key + "'");
    }
  }
  EXPECT_TRUE(this->store->calls().empty());
}

// On the batch path the retriever supplies `queries` itself, so a caller's `queries` collides in
// the same way.
TYPED_TEST(ScoredRetrieverTest, ABatchRefusesAQueriesKeywordBeforeTheStore) {
  try {
    zorv_host::run(this->retriever.run(Kwargs{{"query", List{"one", "two"}}, {"queries", List{"x"}}}));
    ADD_FAILURE() << "no error";
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "got multiple values for keyword argument 'queries'");
  }
  EXPECT_TRUE(this->store->calls().empty());
}

// A string top_k or threshold fails here as a TypeError.
TYPED_TEST(ScoredRetrieverTest, BadTypesOfTopKOrThresholdAreTypeErrors) {
  EXPECT_THROW(zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {"top_k", "5"}})),
               zorv_host::TypeError);
  EXPECT_THROW(zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}, {"threshold", "high"}})),
               zorv_host::TypeError);
}

// The store's exception reaches the caller with the same type and text; it is not logged away or
// turned into an empty list.
TYPED_TEST(ScoredRetrieverTest, StoreErrorsReachTheCallerUnchanged) {
  this->store->set_error(this->capability,
                         std::make_exception_ptr(zorv_host::RuntimeError("connection refused")));
  try {
    zorv_host::run(this->retriever.run(Kwargs{{"query", "q"}}));
    FAIL();
  } catch (const zorv_host::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "connection refused");
  }
}

// ---- batches through the store's multi-query pass ----

using zorv_datastore::data_store::InMemoryDataStore;
using zorv_datastore::data_store::RetrievalCapability;

// The in-memory store's vector capability behind a counter of the calls that reach it.
class CountingStore : public zorv_datastore::data_store::BaseDataStore {
 public:
  // Registers only the vector capability, wrapping the inner store's own. The wrapper keeps a raw
  // pointer back to this store for the counters, so the store must outlive it.
  explicit CountingStore(std::shared_ptr<InMemoryDataStore> inner) {
    register_capability(CapabilityType::VECTOR, std::make_shared<Counting>(std::move(inner), this));
  }
  std::string type_name() const override { return "CountingStore"; }
  // Count the calls that reach the capability; the tests reset them by hand.
  int singles = 0;
  int batches = 0;

 private:
  class Counting : public RetrievalCapability {
   public:
    Counting(std::shared_ptr<InMemoryDataStore> inner, CountingStore* counts)
        : inner_(std::move(inner)), counts_(counts) {}
    zorv_host::Task<std::vector<ChunkPtr>> retrieve(Kwargs kwargs) override {
      ++counts_->singles;
      return inner_->vector().retrieve(std::move(kwargs));
    }
    zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve_batch(std::vector<std::string> queries,
                                                                       Kwargs kwargs) override {
      ++counts_->batches;
      return inner_->vector().retrieve_batch(std::move(queries), std::move(kwargs));
    }
    // Forwarded, so VectorRetriever chooses the same path it would choose for the inner store.
    bool answers_batches_together() const noexcept override {
      return inner_->vector().answers_batches_together();
    }

   private:
    std::shared_ptr<InMemoryDataStore> inner_;
    CountingStore* counts_;
  };
};

// Embeds by feature hashing through the invoker's ordinary calls (not the store's shortcut for the
// hashing embedder); fails for the text "bad" and first waits `delay` when one is set.
class SlowOrFailingInvoker : public zorv_inference::em_invoker::BaseEMInvoker {
 public:
  std::string type_name() const override { return "SlowOrFailingInvoker"; }
  using BaseEMInvoker::invoke;
  // The delay comes before embedding, so a deadline can cancel a batch while its queries are being
  // embedded. The text "bad" fails after that delay.
  zorv_host::Task<std::vector<float>> invoke(std::string text) override {
    if (delay > zorv_host::Duration::zero()) co_await zorv_host::sleep(delay);
    if (text == "bad") throw zorv_host::ValueError("cannot embed 'bad'");
    // Unnormalised on purpose: the store normalises what an invoker returns.
    auto v = hashing_.embed(text);
    for (auto& x : v) x *= 3.0f;
    co_return v;
  }

  zorv_host::Duration delay{};

 private:
  zorv_inference::em_invoker::HashingEMInvoker hashing_{48};
};

// Builds 120 chunks, c0 to c119, each made of three words picked by i%10, (i*7)%10 and (i*3)%10.
// For example, i=3 gives "cyan green onyx". Contents therefore repeat every 10 chunks and produce
// tied scores. The metadata `n` = i serves the `lt` filter.
std::shared_ptr<InMemoryDataStore> filled(
    std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> invoker) {
  auto store = std::make_shared<InMemoryDataStore>(std::move(invoker));
  std::vector<ChunkPtr> chunks;
  const char* words[] = {"red", "green", "blue", "cyan", "plum", "teal", "gold", "ruby", "jade", "onyx"};
  for (int i = 0; i < 120; ++i) {
    chunks.push_back(
        make_chunk("c" + std::to_string(i),
                   std::string(words[i % 10]) + " " + words[(i * 7) % 10] + " " + words[(i * 3) % 10],
                   zorv_host::Json{{"n", i}}));
  }
  zorv_host::run(store->add_chunks(std::move(chunks)));
  return store;
}

// Compares ids in order and scores with exact equality, so the batch pass must reproduce the
// single-query scores bit for bit.
void expect_same(const std::vector<ChunkPtr>& got, const std::vector<ChunkPtr>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->id, want[i]->id) << what << " #" << i;
    EXPECT_EQ(got[i]->score, want[i]->score) << what << " #" << i;  // exactly
  }
}

// The queries include a duplicate "red", an empty string and words absent from the store. The
// cases are: no limit, top_k 3, top_k 50 with threshold 0.3, the filter n < 40 with 7, and top_k
// 0. Each batch must take exactly one batch call and no single calls. Its lists are then compared
// with each query retrieved alone, under both the hashing invoker and the ordinary-invoke invoker.
TEST(VectorRetrieverBatchTest, OneStorePassGivesExactlyTheSingleResults) {
  namespace F = zorv_datastore::core::filters;
  const std::vector<std::string> queries = {"red",       "green blue",     "plum plum", "nothing here",
                                            "",          "ruby jade onyx", "red",       "teal",
                                            "gold cyan", "blue",           "onyx"};
  struct Case {
    F::FilterNodePtr filter;
    std::optional<std::int64_t> top_k;
    std::optional<double> threshold;
  };
  const Case cases[] = {{nullptr, std::nullopt, std::nullopt},
                        {nullptr, 3, std::nullopt},
                        {nullptr, 50, 0.3},
                        {F::lt("n", 40), 7, std::nullopt},
                        {nullptr, 0, std::nullopt}};
  for (auto invoker : {std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker>(
                           std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(48)),
                       std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker>(
                           std::make_shared<SlowOrFailingInvoker>())}) {
    auto counting = std::make_shared<CountingStore>(filled(invoker));
    auto retriever = std::make_shared<VectorRetriever>(counting);
    for (const auto& c : cases) {
      // Reset per case, because the single retrievals below also raise `singles`.
      counting->singles = counting->batches = 0;
      auto batch = zorv_host::run(retriever->retrieve(queries, c.filter, c.top_k, c.threshold));
      EXPECT_EQ(counting->batches, 1);
      EXPECT_EQ(counting->singles, 0);
      ASSERT_EQ(batch.size(), queries.size());
      for (std::size_t q = 0; q < queries.size(); ++q) {
        auto single = zorv_host::run(retriever->retrieve(queries[q], c.filter, c.top_k, c.threshold));
        expect_same(batch[q], single, invoker->type_name() + " '" + queries[q] + "'");
      }
    }
  }
}

// A subclass has a different dynamic type, so it takes the per-query path: 3 single calls and no
// batch. The plain retriever then makes one batch call, and its results must equal those of the
// per-query path.
TEST(VectorRetrieverBatchTest, SubclassesAndOtherStoresKeepTheQueryByQueryForm) {
  class Tagged : public VectorRetriever {
   public:
    using VectorRetriever::VectorRetriever;
  };
  auto counting = std::make_shared<CountingStore>(
      filled(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(48)));
  auto tagged = std::make_shared<Tagged>(counting);
  auto via_singles = zorv_host::run(tagged->retrieve(std::vector<std::string>{"red", "blue", "gold"}));
  EXPECT_EQ(counting->singles, 3);
  EXPECT_EQ(counting->batches, 0);
  auto plain = std::make_shared<VectorRetriever>(counting);
  auto via_pass = zorv_host::run(plain->retrieve(std::vector<std::string>{"red", "blue", "gold"}));
  EXPECT_EQ(counting->batches, 1);
  ASSERT_EQ(via_pass.size(), 3u);
  for (std::size_t q = 0; q < 3; ++q) expect_same(via_pass[q], via_singles[q], std::to_string(q));

  // A store whose batch form is the default one-by-one loop is searched query by query, concurrently.
  auto recording = std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::VECTOR});
  zorv_host::run(VectorRetriever(recording).retrieve(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(recording->calls().size(), 2u);
}

// For the batch containing "bad", the error text matches the one for "bad" alone. A bad top_k and
// an unknown keyword give the same TypeError text as in a single retrieval.
TEST(VectorRetrieverBatchTest, FailuresAndCancellationAreThoseOfSingleRetrievals) {
  using zorv_host::testing::message_of;
  auto counting = std::make_shared<CountingStore>(filled(std::make_shared<SlowOrFailingInvoker>()));
  auto retriever = std::make_shared<VectorRetriever>(counting);
  const std::vector<std::string> queries = {"red", "bad", "blue"};
  // The same errors with the same texts, batch or single.
  EXPECT_EQ(message_of<zorv_host::ValueError>(retriever->retrieve(queries)),
            message_of<zorv_host::ValueError>(retriever->retrieve(std::optional<std::string>("bad"))));
  EXPECT_EQ(message_of<zorv_host::ValueError>(retriever->retrieve(queries)), "cannot embed 'bad'");
  const Kwargs bad_top_k{{"top_k", "5"}};
  EXPECT_EQ(
      message_of<zorv_host::TypeError>(retriever->retrieve(queries, bad_top_k)),
      message_of<zorv_host::TypeError>(retriever->retrieve(std::optional<std::string>("red"), bad_top_k)));
  const Kwargs unknown{{"colour", "red"}};
  EXPECT_EQ(message_of<zorv_host::TypeError>(retriever->retrieve(queries, unknown)),
            "retrieve() got an unexpected keyword argument 'colour'");
  EXPECT_EQ(
      message_of<zorv_host::TypeError>(retriever->retrieve(queries, unknown)),
      message_of<zorv_host::TypeError>(retriever->retrieve(std::optional<std::string>("red"), unknown)));
  // An empty batch calls nothing, whatever its keywords.
  counting->singles = counting->batches = 0;
  // The bad top_k is not even checked when the batch is empty.
  EXPECT_TRUE(zorv_host::run(retriever->retrieve(std::vector<std::string>{}, bad_top_k)).empty());
  EXPECT_EQ(counting->batches + counting->singles, 0);

  // A deadline cancels the batch while its queries are being embedded.
  auto slow_invoker = std::make_shared<SlowOrFailingInvoker>();
  auto slow = std::make_shared<VectorRetriever>(std::make_shared<CountingStore>(filled(slow_invoker)));
  // Set only after `filled` has embedded the chunks, so only the batch's own queries sleep and the
  // 5 ms deadline ends the call.
  slow_invoker->delay = zorv_host::testing::kOutOfReach;
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(slow->retrieve(std::vector<std::string>{"red", "blue"}),
                                                  std::chrono::milliseconds(5))),
               zorv_host::TimeoutError);
}

}  // namespace
}  // namespace zorv_retrieval::retriever
