/*
 * Tests the parent-document retriever against two recording stores: a vector-only child store and
 * a full-text-only parent store. Each test sets their results or handlers, and the stores record
 * their calls. The probe subclass exposes the protected steps so validity and result assembly can
 * be checked directly. Cases cover construction order, parent placement and deduplication, prefix
 * cuts, the early returns, keyword routing, batch independence, store lifetime during a failed
 * batch, and errors from null chunks or failing stores.
 */
#include "zorv_retrieval/retriever/parent_document_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/testing/recording_data_store.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/values.hpp"
#include "zorv_retrieval/testing/child_process.hpp"

namespace zorv_retrieval::retriever {
namespace {

using testing::ElementsAre;
using zorv_core::schema::make_chunk;
using zorv_datastore::data_store::CapabilityType;
using zorv_datastore::testing::RecordingDataStore;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::Value;

using zorv_core::testing::ids;

using zorv_host::testing::keys;

// A child naming `parent` (no entry when null), scored 0.5 unless given.
ChunkPtr child(std::string id, Json parent, double score = 0.5) {
  Json metadata = Json::object();
  // nullptr and Json() are both null, so each yields a child with no parent entry at all.
  if (!parent.is_null()) metadata["parent_chunk"] = std::move(parent);
  return make_chunk(std::move(id), "child text", std::move(metadata), score);
}
ChunkPtr parent(std::string id) {
  // Parents carry a distinct score and content so a test can tell a returned parent from a child.
  return make_chunk(std::move(id), "parent text", {{"kind", "parent"}}, 3.0);
}

using zorv_host::testing::error_of;

// Exposes the steps.
class ParentDocumentProbe : public ParentDocumentRetriever {
 public:
  using ParentDocumentRetriever::_build_result_chunks;
  using ParentDocumentRetriever::_is_valid_parent_id;
  using ParentDocumentRetriever::ParentDocumentRetriever;
};

class ParentDocumentTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingDataStore> children =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::VECTOR});
  std::shared_ptr<RecordingDataStore> parents =
      std::make_shared<RecordingDataStore>(std::vector<CapabilityType>{CapabilityType::FULLTEXT});

  // Each call builds a fresh retriever over the same stores, so recorded calls accumulate within a
  // test.
  std::shared_ptr<ParentDocumentProbe> make(std::optional<std::int64_t> parent_top_k = {},
                                            std::optional<std::set<std::string>> blank = {}) {
    return std::make_shared<ParentDocumentProbe>(children, parents, "parent_chunk", std::move(blank), "_id",
                                                 parent_top_k);
  }

  // c1 (P1), c2 (P2), c3 (P1), c4 (no parent entry), c5 (P3), c6 (P2); the parent store has P1 and P2.
  void six_children() {
    // Traced: in_order is P1, P2, P1, none, P3, P2 and the fetch asks for P1, P2, P3. P1 and P2
    // are placed at c1 and c2, and c3 and c6 are dropped. c4 has no id and P3 is absent, so c4 and
    // c5 stand for themselves.
    children->set_result(CapabilityType::VECTOR,
                         {child("c1", "P1"), child("c2", "P2"), child("c3", "P1"), child("c4", nullptr),
                          child("c5", "P3"), child("c6", "P2")});
    // Returned in reverse, so the order of the result follows the children, not the parent store.
    parents->set_result(CapabilityType::FULLTEXT, {parent("P2"), parent("P1")});
  }
};

TEST_F(ParentDocumentTest, ConstructionChecksRunInOrder) {
  using Store = std::shared_ptr<zorv_datastore::data_store::BaseDataStore>;
  const Store none;
  const Store fulltext_only = parents;
  const Store vector_only = children;
  // Each case breaks only the next check, so the message shows which check runs first.
  const std::tuple<Store, Store, std::string> cases[] = {
      {none, parents, "TypeError: `data_store` must be an instance of BaseDataStore, got NoneType"},
      {fulltext_only, none,
       "ValueError: `data_store` must have vector capability registered. Registered capabilities: "
       "[fulltext]"},
      {children, none, "TypeError: `parent_data_store` must be an instance of BaseDataStore, got NoneType"},
      {children, vector_only,
       "ValueError: `parent_data_store` must have fulltext capability registered. Registered capabilities: "
       "[vector]"},
  };
  for (const auto& [child_store, parent_store, message] : cases) {
    EXPECT_EQ(error_of([&child = child_store, &parent = parent_store] {
                ParentDocumentRetriever retriever(child, parent);
              }),
              message);
  }

  // With only the two stores given, every other argument takes its header default.
  ParentDocumentRetriever defaults(children, parents);
  EXPECT_EQ(defaults.data_store, children);
  EXPECT_EQ(defaults.parent_data_store, parents);
  EXPECT_EQ(defaults.parent_metadata_field, "parent_chunk");
  EXPECT_EQ(defaults.blank_id_str_set, (std::set<std::string>{"", " ", "-"}));
  EXPECT_EQ(defaults.filter_key_id, "_id");
  EXPECT_EQ(defaults.parent_top_k, std::nullopt);
  EXPECT_EQ(defaults.type_name(), "ParentDocumentRetriever");
}

TEST_F(ParentDocumentTest, ParentsReplaceTheirChildrenOnceAtTheFirstChild) {
  six_children();
  auto retriever = make();
  // The 6 reaches the child search as the options limit, and the extra namespace keyword passes
  // through.
  auto result =
      zorv_host::run(retriever->retrieve("q", nullptr, 6, std::nullopt, Kwargs{{"namespace", "docs"}}));
  EXPECT_THAT(ids(result), ElementsAre("P1", "P2", "c4", "c5"));
  EXPECT_EQ(result[0]->score, 3.0);  // the parent store's own chunk

  ASSERT_EQ(children->calls().size(), 1u);
  const Kwargs& search = children->calls()[0].kwargs;
  // The caller's extra keyword comes last, after the retriever's own three.
  EXPECT_THAT(keys(search), ElementsAre("query", "filters", "options", "namespace"));
  EXPECT_EQ(zorv_host::repr(search.get("options")), "QueryOptions(limit=6)");
  ASSERT_EQ(parents->calls().size(), 1u);
  EXPECT_EQ(parents->calls()[0].capability, CapabilityType::FULLTEXT);
  const Kwargs& fetch = parents->calls()[0].kwargs;
  EXPECT_THAT(keys(fetch), ElementsAre("filters"));  // no query, no options, no extra keyword
  EXPECT_EQ(zorv_host::repr(fetch.get("filters")),
            "FilterClause(key='_id', value=['P1', 'P2', 'P3'], op='in')");
}

TEST_F(ParentDocumentTest, ParentTopKCutsAsAPrefix) {
  six_children();
  // Against P1, P2, c4, c5: 10 keeps all four, 0 keeps none, and a negative value drops that many
  // from the end, so -4 and -9 leave nothing.
  const std::pair<std::int64_t, std::vector<std::string>> cases[] = {
      {2, {"P1", "P2"}},        {0, {}},  {10, {"P1", "P2", "c4", "c5"}},
      {-1, {"P1", "P2", "c4"}}, {-4, {}}, {-9, {}},
  };
  for (const auto& [cap, expected] : cases)
    EXPECT_EQ(ids(zorv_host::run(make(cap)->retrieve("q"))), expected) << cap;
}

TEST_F(ParentDocumentTest, WithoutValidParentIdsTheChildrenComeBackAsTheyAre) {
  auto duplicate = child("c1", "-");
  // No child has a usable id: no entry, null, blank placeholders, a number or an array. The
  // duplicate reuses c1 to show no deduplication on this path.
  const std::vector<ChunkPtr> given{child("c1", nullptr),
                                    child("c2", Json()),
                                    child("c3", ""),
                                    child("c4", " "),
                                    duplicate,
                                    child("c5", 7),
                                    child("c6", Json::array({"P1"}))};
  children->set_result(CapabilityType::VECTOR, given);
  auto result = zorv_host::run(make(2)->retrieve("q"));
  EXPECT_EQ(result, given);  // the same chunks, duplicate ids included, not cut to parent_top_k
  EXPECT_TRUE(parents->calls().empty());
}

TEST_F(ParentDocumentTest, NoChildLeftMeansNoParentFetch) {
  EXPECT_TRUE(zorv_host::run(make()->retrieve("q")).empty());
  children->set_result(CapabilityType::VECTOR, {child("c1", "P1", 0.2), child("c2", "P2", 0.3)});
  // Both children score below 0.5, so none is left.
  EXPECT_TRUE(zorv_host::run(make()->retrieve("q", nullptr, std::nullopt, 0.5)).empty());
  EXPECT_TRUE(parents->calls().empty());
  // The threshold is inclusive and filters the children before their parents are looked up.
  parents->set_result(CapabilityType::FULLTEXT, {parent("P1"), parent("P2")});
  // c1 at 0.2 drops and c2 at 0.3 stays, so only P2 is fetched and returned.
  EXPECT_THAT(ids(zorv_host::run(make()->retrieve("q", nullptr, std::nullopt, 0.3))), ElementsAre("P2"));
  EXPECT_EQ(zorv_host::repr(parents->calls().at(0).kwargs.get("filters")),
            "FilterClause(key='_id', value=['P2'], op='in')");
}

TEST_F(ParentDocumentTest, ChildrenStandForMissingParentsOncePerId) {
  // GONE is missing, so a and the first b stand for themselves and the second b is dropped by
  // child id. Child P1 places parent P1. The next P1 child has no parent and is kept, since child
  // ids are deduplicated only among children. c's parent is already placed, so c is dropped.
  children->set_result(CapabilityType::VECTOR, {child("a", "GONE"), child("b", "GONE"), child("b", "GONE"),
                                                child("P1", "P1"), child("P1", nullptr), child("c", "P1")});
  parents->set_result(CapabilityType::FULLTEXT, {parent("P1"), parent("UNASKED")});
  auto result = zorv_host::run(make()->retrieve("q"));
  // A child standing for itself is placed even when its id equals a placed parent's.
  EXPECT_THAT(ids(result), ElementsAre("a", "b", "P1", "P1"));
  EXPECT_EQ(result[2]->content, "parent text");
  EXPECT_EQ(result[3]->content, "child text");
}

TEST_F(ParentDocumentTest, ALaterDuplicateParentWins) {
  children->set_result(CapabilityType::VECTOR, {child("c1", "P1")});
  // It has the same id as the first parent and comes after it, so the map keeps this one.
  auto second = make_chunk("P1", "second copy");
  parents->set_result(CapabilityType::FULLTEXT, {parent("P1"), second});
  auto result = zorv_host::run(make()->retrieve("q"));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], second);
}

TEST_F(ParentDocumentTest, ParentIdValidity) {
  auto defaults = make();
  auto empty_set = make({}, std::set<std::string>{});
  // Non-strings fail under both sets. No string fails under an empty set.
  const std::tuple<Json, bool, bool> cases[] = {
      // value, valid under the default set, valid under an empty set
      {"P1", true, true},
      {"  ", true, true},
      {"\t", true, true},
      {"--", true, true},
      {" P1 ", true, true},
      {"", false, true},
      {" ", false, true},
      {"-", false, true},
      {Json(), false, false},
      {5, false, false},
      {1.5, false, false},
      {Json::array({"P1"}), false, false},
      {Json::object(), false, false},
      {true, false, false},
  };
  for (const auto& [value, by_default, by_empty] : cases) {
    EXPECT_EQ(defaults->_is_valid_parent_id(value), by_default) << value.dump();
    EXPECT_EQ(empty_set->_is_valid_parent_id(value), by_empty) << value.dump();
  }
}

TEST_F(ParentDocumentTest, AnEmptyBlankSetSendsBlankIdsToTheParentStore) {
  children->set_result(CapabilityType::VECTOR, {child("c1", ""), child("c2", " P2 "), child("c3", "-")});
  parents->set_result(CapabilityType::FULLTEXT, {parent(" P2 "), parent("-"), parent("")});
  // All three ids pass the empty set and are fetched. " P2 " and "-" find their parents.
  auto result = zorv_host::run(make({}, std::set<std::string>{})->retrieve("q"));
  // The empty string never selects a parent: its child stands for itself.
  EXPECT_THAT(ids(result), ElementsAre("c1", " P2 ", "-"));
  EXPECT_EQ(zorv_host::repr(parents->calls().at(0).kwargs.get("filters")),
            "FilterClause(key='_id', value=['', ' P2 ', '-'], op='in')");
}

TEST_F(ParentDocumentTest, TopKAsksForChildrenNotResults) {
  std::vector<ChunkPtr> five;
  // c0, c2 and c4 name P1, while c1 and c3 name P2, so five children collapse to two results.
  for (int i = 0; i < 5; ++i) five.push_back(child("c" + std::to_string(i), i % 2 ? "P2" : "P1"));
  children->set_result(CapabilityType::VECTOR, five);
  parents->set_result(CapabilityType::FULLTEXT, {parent("P1"), parent("P2")});
  EXPECT_THAT(ids(zorv_host::run(make()->retrieve("q", nullptr, 5))), ElementsAre("P1", "P2"));
}

TEST_F(ParentDocumentTest, KeywordsReachOnlyTheChildSearch) {
  six_children();
  auto retriever = make();
  // tenant is not a retriever parameter; it goes to the child search only.
  zorv_host::run(retriever->run(Kwargs{{"query", "q"}, {"top_k", 3}, {"tenant", "t1"}}));
  EXPECT_EQ(children->calls().at(0).kwargs.get("tenant"), Value("t1"));
  EXPECT_THAT(keys(parents->calls().at(0).kwargs), ElementsAre("filters"));
  // The retriever sets filters and options itself, so passing either as an extra keyword collides
  // with them.
  for (const char* name : {"filters", "options"}) {
    EXPECT_EQ(error_of([&] {
                zorv_host::run(retriever->retrieve("q", Kwargs{{name, Value()}}));
              }),
              std::string("TypeError: got multiple values for keyword argument '") + name + "'");
  }
}

TEST_F(ParentDocumentTest, BatchQueriesAreAnsweredEachOnTheirOwn) {
  // Answers by query; c-both is shared to show that queries are not deduplicated against each
  // other.
  children->set_handler(
      CapabilityType::VECTOR, [](const Kwargs& kwargs) -> zorv_host::Task<std::vector<ChunkPtr>> {
        const bool cats = kwargs.get("query") == Value("cats");
        co_return std::vector<ChunkPtr>{child(cats ? "c-cat" : "c-dog", cats ? "P-cat" : "P-dog"),
                                        child("c-both", "P-both")};
      });
  parents->set_handler(CapabilityType::FULLTEXT, [](const Kwargs&) -> zorv_host::Task<std::vector<ChunkPtr>> {
    co_return std::vector<ChunkPtr>{parent("P-cat"), parent("P-dog"), parent("P-both")};
  });
  auto results = zorv_host::run(make()->retrieve(std::vector<std::string>{"cats", "dogs"}, nullptr));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(ids(results[0]), ElementsAre("P-cat", "P-both"));
  EXPECT_THAT(ids(results[1]), ElementsAre("P-dog", "P-both"));
  // One parent fetch per query, not one per batch.
  EXPECT_EQ(parents->calls().size(), 2u);
}

// The query of a batch that is still running when another one fails keeps the retriever and both
// stores alive after the caller let go of them.
TEST_F(ParentDocumentTest, ALeftoverQueryOfAFailedBatchHoldsBothStores) {
  children->set_handler(CapabilityType::VECTOR,
                        [](const Kwargs& kwargs) -> zorv_host::Task<std::vector<ChunkPtr>> {
                          // The bad query fails at once while slow is still pausing, so the batch
                          // fails with slow unfinished.
                          if (kwargs.get("query") == Value("bad"))
                            throw zorv_host::RuntimeError("child search failed");
                          co_await zorv_host::sleep(std::chrono::milliseconds(200));
                          co_return std::vector<ChunkPtr>{child("c1", "P1")};
                        });
  auto retriever = make();
  std::weak_ptr<ParentDocumentProbe> weak_retriever = retriever;
  std::weak_ptr<RecordingDataStore> weak_parents = parents;
  auto parent_calls = std::make_shared<std::size_t>(0);
  parents->set_handler(CapabilityType::FULLTEXT,
                       [parent_calls](const Kwargs&) -> zorv_host::Task<std::vector<ChunkPtr>> {
                         ++*parent_calls;
                         co_return std::vector<ChunkPtr>{parent("P1")};
                       });
  // After this, the retriever is the only holder of both stores.
  children.reset();
  parents.reset();

  std::string error;
  const std::vector<std::string> batch{"slow", "bad"};  // built outside the coroutine (a g++ 12 fault)
  zorv_host::run([&]() -> zorv_host::Task<void> {
    try {
      co_await retriever->retrieve(batch, nullptr);
    } catch (const zorv_host::RuntimeError& e) {
      error = e.what();
    }
    // Only the still-running slow query can now keep the retriever alive. The loop polls for about
    // ten seconds at most.
    retriever.reset();
    // The leftover ends after its pause; waited for generously, as the machine may be busy.
    for (int i = 0; i < 1000 && !weak_retriever.expired(); ++i)
      co_await zorv_host::sleep(std::chrono::milliseconds(10));
  }());
  EXPECT_EQ(error, "child search failed");
  EXPECT_EQ(*parent_calls, 1u);  // the slow query fetched its parent after the caller let go
  EXPECT_TRUE(weak_retriever.expired());
  // Both expiring shows the leftover released its holds once it finished.
  EXPECT_TRUE(weak_parents.expired());
}

// A null child or parent from a store is the host's AttributeError at the first field read.
TEST_F(ParentDocumentTest, NullChunksFromEitherStoreAreAttributeErrors) {
  zorv_retrieval::child_process::expect_clean([this] {
    struct Case {
      const char* label;
      std::vector<ChunkPtr> children;
      std::vector<ChunkPtr> parents;
      Kwargs kwargs;
      const char* field;
    };
    // field is the first field read from the null chunk. It is metadata during id extraction,
    // score when a threshold filters first, and id when the parent map is built.
    const Case cases[] = {
        {"null child", {nullptr}, {parent("P1")}, {}, "metadata"},
        {"null child after a valid one", {child("c1", "P1"), nullptr}, {parent("P1")}, {}, "metadata"},
        {"null child under a threshold",
         {child("c1", "P1"), nullptr},
         {parent("P1")},
         {{"threshold", 0.1}},
         "score"},
        {"null parent", {child("c1", "P1")}, {nullptr}, {}, "id"},
        {"null parent after a valid one",
         {child("c1", "P1"), child("c2", "P2")},
         {parent("P1"), nullptr},
         {},
         "id"},
    };
    std::string complaints;
    for (const auto& c : cases) {
      children->set_result(CapabilityType::VECTOR, c.children);
      parents->set_result(CapabilityType::FULLTEXT, c.parents);
      auto retriever = make();
      const std::string expected =
          std::string("AttributeError: 'NoneType' object has no attribute '") + c.field + "'";
      complaints += zorv_retrieval::child_process::mismatch(
          c.label, error_of([&] { zorv_host::run(retriever->retrieve("q", c.kwargs)); }), expected);
      // Repeated as a two-query batch to show the error reaches the caller in the same form.
      complaints += zorv_retrieval::child_process::mismatch(
          std::string(c.label) + " (batch)", error_of([&] {
            zorv_host::run(retriever->retrieve(std::vector<std::string>{"a", "b"}, c.kwargs));
          }),
          expected);
    }
    // A subclass's own parent ids with a null child.
    auto retriever = make();
    // With no parent id, the first read of the null child is its id, in the deduplication step.
    complaints += zorv_retrieval::child_process::mismatch(
        "result step", error_of([&] { retriever->_build_result_chunks({nullptr}, {std::nullopt}, {}); }),
        "AttributeError: 'NoneType' object has no attribute 'id'");
    return complaints;
  });
}

TEST_F(ParentDocumentTest, StoreFailuresAndMismatchedStepsReachTheCaller) {
  six_children();
  // The child search succeeds but the fetch fails, and that error reaches the caller unchanged.
  parents->set_error(CapabilityType::FULLTEXT,
                     std::make_exception_ptr(zorv_host::RuntimeError("parents offline")));
  EXPECT_EQ(error_of([&] { zorv_host::run(make()->retrieve("q")); }), "RuntimeError: parents offline");
  auto retriever = make();
  const std::vector<ChunkPtr> two{child("c1", "P1"), child("c2", "P2")};
  // One parent id for two children fails the length check before any chunk is read.
  EXPECT_EQ(error_of([&] { retriever->_build_result_chunks(two, {std::string("P1")}, {}); }),
            "ValueError: zip() argument 2 is shorter than argument 1");
}

}  // namespace
}  // namespace zorv_retrieval::retriever
