// The hierarchical and parent-document retrievers over two embedded in-memory stores each: vector
// search, BM25, metadata filters, "_id" as the chunk id and filter-only look-ups by id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zorv_core/testing/chunks.hpp"
#include "zorv_datastore/constants.hpp"
#include "zorv_datastore/core/filters.hpp"
#include "zorv_datastore/data_store/in_memory_data_store.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_retrieval/retriever.hpp"

namespace zorv_retrieval::retriever {
namespace {

using testing::ElementsAre;
using zorv_core::schema::Chunk;
using zorv_core::schema::make_chunk;
using zorv_datastore::data_store::InMemoryDataStore;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::Value;
namespace filters = zorv_datastore::core::filters;

// One subject: `name` becomes part of the chunk ids, `group` is written as metadata, and there are
// exactly three sentences.
struct Topic {
  const char* name;
  const char* group;
  const char* sentences[3];
};

// Six topics in three groups of two. The sentences of a topic share its keyword.
const Topic kTopics[] = {
    {"cats", "pets", {"Cats purr on the sofa.", "A cat chases mice in the barn.", "Kittens sleep all day."}},
    {"dogs", "pets", {"Dogs bark at the mail carrier.", "A dog fetches sticks.", "Puppies chew old shoes."}},
    {"tax",
     "money",
     {"File the annual tax return.", "The tax deadline is in April.", "Tax forms list income."}},
    {"budget",
     "money",
     {"A monthly budget tracks spending.", "Budget categories cap costs.", "Saving beats spending."}},
    {"rain",
     "weather",
     {"Rain clouds gather at dusk.", "Heavy rain floods the streets.", "Umbrellas keep rain off."}},
    {"snow",
     "weather",
     {"Snow covers the mountain pass.", "Fresh snow squeaks underfoot.", "Snowplows clear roads."}},
};

// A fresh store on each call, so fixtures and tests never share indexed chunks.
std::shared_ptr<InMemoryDataStore> new_store() {
  return std::make_shared<InMemoryDataStore>(
      std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(256));
}

using zorv_core::testing::ids;

// Two parents per topic ("<topic>-0", "<topic>-1") of three one-sentence children each.
class ParentDocumentOverStores : public testing::Test {
 protected:
  // 6 topics times 2 halves gives 12 parents, each with 3 children, so 36 children in all. A
  // child's id is "<parent>#<s>" and its "parent_chunk" metadata names its parent. Both halves of
  // a topic hold the same text.
  void SetUp() override {
    std::vector<zorv_core::schema::ChunkPtr> parent_chunks, child_chunks;
    for (const auto& topic : kTopics) {
      for (int half = 0; half < 2; ++half) {
        const std::string parent_id = std::string(topic.name) + "-" + std::to_string(half);
        std::string passage;
        for (int s = 0; s < 3; ++s) {
          passage += std::string(topic.sentences[s]) + " ";
          child_chunks.push_back(make_chunk(parent_id + "#" + std::to_string(s), topic.sentences[s],
                                            {{"parent_chunk", parent_id}, {"group", topic.group}}));
        }
        parent_chunks.push_back(make_chunk(parent_id, passage, {{"group", topic.group}}));
      }
    }
    // Both stores are filled synchronously before any test body runs.
    zorv_host::run(children->add_chunks(child_chunks));
    zorv_host::run(parents->add_chunks(parent_chunks));
  }

  std::shared_ptr<InMemoryDataStore> children = new_store();
  std::shared_ptr<InMemoryDataStore> parents = new_store();
};

TEST_F(ParentDocumentOverStores, AnswersWithThePassagesOfTheBestChildren) {
  auto retriever = std::make_shared<ParentDocumentRetriever>(children, parents);
  Value result = zorv_host::run(retriever->run(Kwargs{{"query", "when is the tax deadline"}, {"top_k", 4}}));
  std::vector<std::string> found;
  for (const auto& item : result.as_list()) found.push_back(item.as<Chunk>()->id);
  ASSERT_FALSE(found.empty());
  // The best-matching child is a tax sentence, so the first parent is "tax-0" or "tax-1".
  EXPECT_TRUE(found.front().starts_with("tax-")) << found.front();
  // Several children may point to one parent, but each parent appears only once.
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size());  // each once
  // `top_k` 4 caps how many parents come back.
  EXPECT_LE(found.size(), 4u);
  auto first = result.as_list().front().as<Chunk>();
  EXPECT_THAT(first->content, testing::HasSubstr("The tax deadline is in April."));
}

// Asking for every child makes the parent fetch a filter-only look-up of more parents than the
// store's default result count: all of them must come back.
TEST_F(ParentDocumentOverStores, EveryParentComesBackOnceWhenEveryChildMatches) {
  auto retriever = std::make_shared<ParentDocumentRetriever>(children, parents);
  // 36 is the total number of children, so every child is matched and all 12 parents are looked
  // up.
  auto result = zorv_host::run(retriever->retrieve("rain and snow", nullptr, 36));
  ASSERT_GT(result.size(), static_cast<std::size_t>(zorv_datastore::DEFAULT_TOP_K));
  EXPECT_EQ(result.size(), 12u);
  // No id contains '#', so the results are parents, not children.
  for (const auto& chunk : result) EXPECT_EQ(chunk->id.find('#'), std::string::npos) << chunk->id;
}

TEST_F(ParentDocumentOverStores, AMetadataFilterNarrowsTheChildSearch) {
  // The weather group holds four parents (rain-0, rain-1, snow-0, snow-1). The assertion below
  // expects three, so something other than the filter limits the count.
  auto retriever =
      std::make_shared<ParentDocumentRetriever>(children, parents, "parent_chunk", std::nullopt, "_id", 3);
  auto result =
      zorv_host::run(retriever->retrieve("tax deadline", filters::eq("metadata.group", "weather"), 36));
  ASSERT_EQ(result.size(), 3u);
  for (const auto& chunk : result) EXPECT_EQ(chunk->metadata.value("group", ""), "weather") << chunk->id;
}

// One document per topic, searched by BM25; its sentences, searched by vector, constrained to the
// documents kept.
class HierarchicalOverStores : public testing::Test {
 protected:
  // Six documents "doc-<topic>" and 18 passages whose "source" metadata names their document. Each
  // document's third passage is tagged "fr" and all other chunks "en".
  void SetUp() override {
    std::vector<zorv_core::schema::ChunkPtr> documents, passages;
    for (const auto& topic : kTopics) {
      const std::string document_id = std::string("doc-") + topic.name;
      std::string text;
      for (int s = 0; s < 3; ++s) {
        text += std::string(topic.sentences[s]) + " ";
        passages.push_back(make_chunk(document_id + "#" + std::to_string(s), topic.sentences[s],
                                      {{"source", document_id}, {"lang", s == 2 ? "fr" : "en"}}));
      }
      documents.push_back(make_chunk(document_id, text, {{"lang", "en"}}));
    }
    zorv_host::run(document_store->add_chunks(documents));
    zorv_host::run(passage_store->add_chunks(passages));
  }

  // `documents` is the first level's `top_k`. `final_top_k` stays unset unless given.
  std::shared_ptr<HierarchicalRetriever> make(std::int64_t documents,
                                              std::optional<std::int64_t> final_top_k = {}) {
    // The first level runs full-text search over documents and exposes their "id". The second
    // level runs vector search over passages, limited to those whose "source" is among the
    // documents the previous level kept.
    return std::make_shared<HierarchicalRetriever>(
        std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig::Fields{
            .levels = {LevelConfig({.name = "document",
                                    .retriever = std::make_shared<FulltextRetriever>(document_store),
                                    .top_k = documents,
                                    .filter_key = "id"}),
                       LevelConfig({.name = "passage",
                                    .retriever = std::make_shared<VectorRetriever>(passage_store),
                                    .top_k = 10,
                                    .filter_key = "source",
                                    .constrain_by = ConstraintMode::PREVIOUS})},
            .final_top_k = final_top_k}));
  }

  std::shared_ptr<InMemoryDataStore> document_store = new_store();
  std::shared_ptr<InMemoryDataStore> passage_store = new_store();
};

TEST_F(HierarchicalOverStores, PassagesComeOnlyFromTheDocumentsKept) {
  // One document is kept, and all three of its passages come back.
  Value result = zorv_host::run(make(1)->run(Kwargs{{"query", "rain floods the streets"}}));
  std::vector<std::string> sources;
  for (const auto& item : result.as_list()) sources.push_back(item.as<Chunk>()->metadata.value("source", ""));
  EXPECT_THAT(sources, ElementsAre("doc-rain", "doc-rain", "doc-rain"));

  auto two = zorv_host::run(make(2)->retrieve("rain snow", nullptr));
  std::set<std::string> two_sources;
  for (const auto& chunk : two) two_sources.insert(chunk->metadata.value("source", ""));
  EXPECT_EQ(two_sources, (std::set<std::string>{"doc-rain", "doc-snow"}));
  // Two documents times three passages gives 6, which is under the passage level's `top_k` of 10.
  EXPECT_EQ(two.size(), 6u);
  // The merged passages are ordered by descending score.
  for (std::size_t i = 1; i < two.size(); ++i) EXPECT_GE(*two[i - 1]->score, *two[i]->score);
}

TEST_F(HierarchicalOverStores, TheCallersFilterAppliesAtEveryLevel) {
  // The "en" filter keeps every document, but it removes each "#2" passage. Only two passages of
  // the tax document remain, and `final_top_k` 5 does not limit them.
  auto result = zorv_host::run(make(1, 5)->retrieve("tax return deadline", filters::eq("lang", "en")));
  EXPECT_THAT(ids(result), testing::UnorderedElementsAre("doc-tax#0", "doc-tax#1"));
  // A query that no document matches by keyword leaves the passages unasked.
  EXPECT_TRUE(zorv_host::run(make(1)->retrieve("zebra", nullptr)).empty());
}

}  // namespace
}  // namespace zorv_retrieval::retriever
