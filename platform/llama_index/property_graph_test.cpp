/*
 * Tests the property-graph index, the composite retriever and the three graph sub-retrievers
 * against in-memory graph and vector stores, a hashing embedder and a scripted language model.
 * FixedSubRetriever answers fixed texts after a delay and counts overlapping calls, so the tests
 * can check that the composite runs its sub-retrievers together. people_graph builds a five-node
 * graph shared by the vector and synonym tests. Besides results, the tests check which store calls
 * and model requests were made.
 */
#include "llama_index/property_graph.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "llama_index/sub_retrievers.hpp"
#include "llama_index/testing/memory_stores.hpp"
#include "zorv_host/sha256.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace llama_index {
namespace {

using namespace std::chrono_literals;
using testing::MemoryGraphStore;
using testing::MemoryVectorStore;
using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::testing::message_of;
using zorv_inference::testing::ScriptedLMInvoker;
using Step = ScriptedLMInvoker::Step;

// Collects node texts in order, so results compare as plain string lists.
std::vector<std::string> texts(const std::vector<NodeWithScore>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node.text());
  return out;
}

// Answers `texts` after `delay`, or fails; counts the calls running at once.
class FixedSubRetriever : public BasePGRetriever {
 public:
  FixedSubRetriever(std::vector<std::string> answer, zorv_host::Duration delay, int* running, int* most)
      : BasePGRetriever(std::make_shared<MemoryGraphStore>()),
        answer_(std::move(answer)),
        delay_(delay),
        running_(running),
        most_(most) {}
  std::string type_name() const override { return "FixedSubRetriever"; }
  // When set, each call fails with this error once its delay has passed.
  std::exception_ptr error;

  Task<std::vector<NodeWithScore>> aretrieve_from_graph(std::string) override {
    *most_ = std::max(*most_, ++*running_);
    // running counts calls now inside this method and most keeps its peak, so two calls sleeping
    // at once make most 2.
    co_await zorv_host::sleep(delay_);
    // The count drops before the error is rethrown, so a failing call still brings running back to
    // zero.
    --*running_;
    if (error) std::rethrow_exception(error);
    std::vector<NodeWithScore> nodes;
    for (const auto& text : answer_) nodes.push_back(make_text_node(text, 1.0));
    co_return nodes;
  }

 private:
  std::vector<std::string> answer_;
  zorv_host::Duration delay_;
  int* running_;
  int* most_;
};

// from_existing must keep each argument and each extra keyword unchanged, and must refuse a
// keyword that repeats a named parameter.
TEST(PropertyGraphIndexTest, OpensOverTheStoreAndKeepsEveryKeyword) {
  auto store = std::make_shared<MemoryGraphStore>();
  auto vectors = std::make_shared<MemoryVectorStore>();
  auto extractor = std::make_shared<ImplicitPathExtractor>();
  auto index =
      PropertyGraphIndex::from_existing(store, nullptr, nullptr, false, vectors, {extractor},
                                        Kwargs{{"default_return_type", "strings"}, {"show_progress", true}});
  EXPECT_EQ(index->property_graph_store(), store);
  EXPECT_EQ(index->vector_store(), vectors);
  EXPECT_FALSE(index->embed_kg_nodes());
  EXPECT_EQ(index->kg_extractors(), std::vector<ImplicitPathExtractorPtr>{extractor});
  EXPECT_EQ(index->kwargs(), (Kwargs{{"default_return_type", "strings"}, {"show_progress", true}}));

  // Each named parameter passed again as a keyword must raise the duplicate-keyword TypeError
  // naming it; ADD_FAILURE flags a key that got through.
  for (std::string key :
       {"llm", "embed_model", "embed_kg_nodes", "property_graph_store", "vector_store", "kg_extractors"}) {
    try {
      PropertyGraphIndex::from_existing(store, nullptr, nullptr, true, nullptr, {}, Kwargs{{key, 1}});
      ADD_FAILURE() << key;
    } catch (const zorv_host::TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "PropertyGraphIndex.from_existing() got multiple values for keyword argument '" + key + "'");
    }
  }
  EXPECT_THROW(PropertyGraphIndex::from_existing(nullptr), zorv_host::TypeError);
}

TEST(PGRetrieverTest, AsksSubRetrieversAtOnceAndJoinsInTheirOrderWithoutRepeatedTexts) {
  int running = 0, most = 0;
  auto slow = std::make_shared<FixedSubRetriever>(std::vector<std::string>{"a", "b"}, 30ms, &running, &most);
  auto fast = std::make_shared<FixedSubRetriever>(std::vector<std::string>{"b", "c"}, 1ms, &running, &most);
  PGRetriever composite({slow, fast});
  auto nodes = zorv_host::run(composite.aretrieve("q"));
  // slow answers [a, b] after 30 ms and fast answers [b, c] after 1 ms. The join follows
  // sub-retriever order, not finish order, so fast's b is dropped even though it arrived first.
  EXPECT_EQ(texts(nodes), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(most, 2);

  // Of the two keywords given, only the first, top_k, is named in the error.
  EXPECT_EQ(message_of<zorv_host::TypeError>(composite.aretrieve("q", Kwargs{{"top_k", 3}, {"mode", "x"}})),
            "aretrieve() got an unexpected keyword argument 'top_k'");

  fast->error = std::make_exception_ptr(zorv_host::RuntimeError("store down"));
  // fast now fails after 1 ms while slow still sleeps. The composite fails with fast's message,
  // and the 50 ms given exceeds slow's 30 ms delay, which the next check relies on.
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(composite.aretrieve("q"), 50ms), "store down");
  EXPECT_EQ(running, 0);  // the slow call ran to its end on its own
  // A composite with no sub-retrievers returns an empty list rather than failing.
  EXPECT_TRUE(zorv_host::run(PGRetriever({}).aretrieve("q")).empty());
  EXPECT_THROW(PGRetriever({nullptr}), zorv_host::TypeError);
}

TEST(PGRetrieverTest, AScoredNodeWithoutANodeIsAnAttributeError) {
  NodeWithScore empty;
  // Reading text or id through a NodeWithScore with no node raises AttributeError instead of
  // dereferencing null.
  EXPECT_THROW(empty.text(), zorv_host::AttributeError);
  EXPECT_THROW(empty.id_(), zorv_host::AttributeError);
  auto node = make_text_node("x -> R -> y", 0.5, {{"k", 1}});
  // The id is the SHA-256 hex of the text, so equal texts always get equal ids.
  EXPECT_EQ(node.id_(), zorv_host::sha256_hex("x -> R -> y"));
  EXPECT_EQ(node.node->metadata, (zorv_host::Json{{"k", 1}}));
}

// Alice knows Bob, Bob works at Acme, Carol lives in Paris; each node embedded by the hashing embedder.
std::shared_ptr<MemoryGraphStore> people_graph(bool vector_queries,
                                               const zorv_inference::em_invoker::HashingEMInvoker& embedder) {
  // vector_queries sets whether the store answers vector queries itself, which decides the path
  // VectorContextRetriever takes.
  auto store = std::make_shared<MemoryGraphStore>(vector_queries);
  for (std::string name : {"Alice", "Bob", "Acme", "Carol", "Paris"})
    store->add(EntityNode{name}, embedder.embed(name));
  store->relate("Alice", "KNOWS", "Bob");
  store->relate("Bob", "WORKS_AT", "Acme");
  store->relate("Carol", "LIVES_IN", "Paris");
  return store;
}

TEST(VectorContextRetrieverTest, FindsNearestNodesAndAnswersTheirRelationsBestFirst) {
  auto embedder = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(64);
  auto embed_model = std::make_shared<BaseEmbedding>(embedder);
  auto store = people_graph(true, *embedder);

  // similarity_top_k 1 keeps only the nearest node, and the unknown keyword "other" is accepted.
  VectorContextRetriever by_graph(store, nullptr, embed_model,
                                  Kwargs{{"similarity_top_k", 1}, {"other", "x"}});
  auto nodes = zorv_host::run(by_graph.aretrieve_from_graph("Carol"));
  EXPECT_EQ(texts(nodes), std::vector<std::string>{"Carol -> LIVES_IN -> Paris"});
  // The query text equals Carol's name, so the score is 1 within rounding.
  EXPECT_NEAR(*nodes[0].score, 1.0, 1e-6);
  // A store that searches vectors itself is asked vector_query and then get_rel_map, once each.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"vector_query", "get_rel_map"}));

  // Two hops from Alice reach Bob's employer, scored below the relation Alice is an end of.
  VectorContextRetriever deeper(store, nullptr, embed_model,
                                Kwargs{{"similarity_top_k", 1}, {"path_depth", 2}});
  nodes = zorv_host::run(deeper.aretrieve_from_graph("Alice"));
  EXPECT_EQ(texts(nodes), (std::vector<std::string>{"Alice -> KNOWS -> Bob", "Bob -> WORKS_AT -> Acme"}));

  // With a vector store of its own, the graph store is only read by id.
  auto plain = people_graph(false, *embedder);
  auto vectors = std::make_shared<MemoryVectorStore>();
  vectors->add("Bob", embedder->embed("Bob"));
  vectors->add("Paris", embedder->embed("Paris"));
  // vectors holds only Bob and Paris. The query Paris matches the Paris entry in a single search,
  // and the graph then supplies Carol's relation to Paris.
  VectorContextRetriever by_vectors(plain, vectors, embed_model, Kwargs{{"similarity_top_k", 1}});
  nodes = zorv_host::run(by_vectors.aretrieve_from_graph("Paris"));
  EXPECT_EQ(texts(nodes), std::vector<std::string>{"Carol -> LIVES_IN -> Paris"});
  EXPECT_EQ(vectors->queries, 1);
  EXPECT_EQ(plain->calls, (std::vector<std::string>{"get", "get_rel_map"}));
}

TEST(VectorContextRetrieverTest, RefusesWhatCannotSearch) {
  auto embed_model =
      std::make_shared<BaseEmbedding>(std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(8));
  auto plain = std::make_shared<MemoryGraphStore>(false);
  // A store that cannot search, given no vector store, is refused.
  EXPECT_THROW(VectorContextRetriever(plain, nullptr, embed_model), zorv_host::ValueError);
  // A store that can search is still refused when no embedding model is given.
  EXPECT_THROW(VectorContextRetriever(std::make_shared<MemoryGraphStore>(true), nullptr, nullptr),
               zorv_host::ValueError);
  auto vectors = std::make_shared<MemoryVectorStore>();
  // similarity_top_k given as a string is a TypeError, and path_depth 0 is a ValueError.
  EXPECT_THROW(VectorContextRetriever(plain, vectors, embed_model, Kwargs{{"similarity_top_k", "4"}}),
               zorv_host::TypeError);
  EXPECT_THROW(VectorContextRetriever(plain, vectors, embed_model, Kwargs{{"path_depth", 0}}),
               zorv_host::ValueError);
}

TEST(TextToCypherRetrieverTest, RunsTheValidatedQueryOfTheModel) {
  auto store = std::make_shared<MemoryGraphStore>();
  // These are the rows the store returns for the structured query.
  store->structured_rows = zorv_host::Json::parse(R"([{"name": "Bob"}])");
  auto invoker = std::make_shared<ScriptedLMInvoker>(
      std::vector<Step>{Step::answer("```cypher\nmatch (p:Person) return p.name\n```")});
  std::vector<std::string> validated;
  // The validator receives the model's raw answer, fence and all, and its return value is the
  // query the store runs; here it returns an upper-cased rewrite.
  TextToCypherRetriever retriever(store, std::make_shared<BaseLLM>(invoker), [&](std::string_view cypher) {
    validated.emplace_back(cypher);
    return std::string("MATCH (p:Person) RETURN p.name");
  });
  auto nodes = zorv_host::run(retriever.aretrieve_from_graph("Who is there?"));
  // The single node holds the query that ran and the rows as compact JSON.
  EXPECT_EQ(texts(nodes),
            std::vector<std::string>{"Generated Cypher query:\nMATCH (p:Person) RETURN p.name\n\n"
                                     "Cypher Response:\n[{\"name\":\"Bob\"}]"});
  // Nodes from a Cypher query carry no score.
  EXPECT_FALSE(nodes[0].score.has_value());
  EXPECT_EQ(validated, std::vector<std::string>{"```cypher\nmatch (p:Person) return p.name\n```"});
  EXPECT_EQ(store->structured_queries, std::vector<std::string>{"MATCH (p:Person) RETURN p.name"});
  ASSERT_EQ(invoker->requests().size(), 1u);
  // The model receives the store's schema and the question, both as variables and inside the
  // rendered prompt.
  EXPECT_EQ(invoker->variables()[0], (Kwargs{{"schema", store->schema}, {"question", "Who is there?"}}));
  const std::string& prompt = invoker->requests()[0].messages.at(0).content;
  EXPECT_NE(prompt.find(store->schema), std::string::npos);
  EXPECT_NE(prompt.find("Question: Who is there?"), std::string::npos);

  // A validator that refuses stops the query before the store sees it.
  invoker->push(Step::answer("MATCH (n) DETACH DELETE n"));
  // The next scripted answer is a destructive query. The validator throws, so the store's query
  // count stays at 1 from the first retriever.
  TextToCypherRetriever refusing(
      store, std::make_shared<BaseLLM>(invoker),
      [](std::string_view) -> std::string { throw zorv_host::ValueError("refused"); });
  EXPECT_EQ(message_of<zorv_host::ValueError>(refusing.aretrieve_from_graph("q")), "refused");
  EXPECT_EQ(store->structured_queries.size(), 1u);
  EXPECT_THROW(TextToCypherRetriever(store, nullptr), zorv_host::TypeError);
}

TEST(LLMSynonymRetrieverTest, ParsesKeywords) {
  // Text after the KEYWORDS: marker, or the whole answer when there is no marker, is split on ^,
  // trimmed, and cleared of empty parts and exact repeats, keeping case. It is then cut to the
  // limit: "a^^a^b^c" with limit 2 gives [a, b].
  const std::tuple<std::string, std::size_t, std::vector<std::string>> cases[] = {
      {"KEYWORDS: Alice^alice ^ Bob", 10, {"Alice", "alice", "Bob"}},
      {"Sure. KEYWORDS:  a^^a^b^c", 2, {"a", "b"}},
      {"no marker^here", 10, {"no marker", "here"}},
      {"KEYWORDS:", 10, {}},
      {"  ^ \t^", 10, {}},
  };
  for (const auto& [answer, most, expected] : cases)
    EXPECT_EQ(parse_keywords(answer, most), expected) << answer;
}

TEST(LLMSynonymRetrieverTest, AnswersTheRelationsOfTheNodesNamed) {
  zorv_inference::em_invoker::HashingEMInvoker embedder(8);
  auto store = people_graph(false, embedder);
  auto invoker = std::make_shared<ScriptedLMInvoker>(
      std::vector<Step>{Step::answer("KEYWORDS: Carol^Dave"), Step::answer("KEYWORDS: nobody")});
  // max_keywords reaches the prompt. Dave is not in the graph and is skipped, so only Carol's
  // relation comes back, with no score.
  LLMSynonymRetriever retriever(store, std::make_shared<BaseLLM>(invoker), Kwargs{{"max_keywords", 5}});
  auto nodes = zorv_host::run(retriever.aretrieve_from_graph("Where does Carol live?"));
  EXPECT_EQ(texts(nodes), std::vector<std::string>{"Carol -> LIVES_IN -> Paris"});
  EXPECT_FALSE(nodes[0].score.has_value());
  EXPECT_EQ(invoker->variables()[0], (Kwargs{{"max_keywords", 5}, {"query_str", "Where does Carol live?"}}));
  EXPECT_NE(invoker->requests()[0].messages.at(0).content.find("up to 5 keywords"), std::string::npos);

  store->calls.clear();
  // The second scripted answer names no known node, so the store is only read by id and no
  // relation map is asked for.
  EXPECT_TRUE(zorv_host::run(retriever.aretrieve_from_graph("q")).empty());
  EXPECT_EQ(store->calls, std::vector<std::string>{"get"});
}

}  // namespace
}  // namespace llama_index
