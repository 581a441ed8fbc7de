/*
 * Implements three graph retrievers, each turning a query string into text nodes by awaiting calls
 * on shared graph, vector and model objects. The vector path embeds the query and finds seed nodes
 * in one of two ways: through the vector store followed by a graph lookup by id, or through the
 * graph store's own vector query. It then expands the relations around those seeds and scores each
 * relation from its ends. The Cypher path fills a prompt with the graph schema and the question,
 * optionally passes the model's answer through a validator, and runs it as a structured query. The
 * synonym path asks the model for '^'-separated keywords, parses them, looks them up as node ids
 * and expands relations around the hits.
 */
#include "llama_index/sub_retrievers.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zorv_host/text.hpp"

namespace llama_index {

namespace {

// Relations fetched around the nodes found, at most.
constexpr std::size_t kRelMapLimit = 30;

// The positive integer under `key`, or `fallback` when absent.
std::size_t positive_int(const zorv_host::Kwargs& kwargs, std::string_view key, std::size_t fallback) {
  // A null pointer from find means the key was not passed at all.
  const zorv_host::Value* value = kwargs.find(key);
  if (!value) return fallback;
  if (!value->is_int()) {
    throw zorv_host::TypeError("`" + std::string(key) + "` must be an integer, got " + value->type_name());
  }
  // Rejecting zero and negatives before the cast below matters because a negative value would
  // otherwise wrap to a huge size_t; for example, -1 would become SIZE_MAX.
  if (value->as_int() < 1) {
    throw zorv_host::ValueError("`" + std::string(key) + "` must be at least 1, got " +
                                std::to_string(value->as_int()));
  }
  return static_cast<std::size_t>(value->as_int());
}

// Returns the pointer unchanged so the check can run inside a member initialiser list; `owner`
// only names the class in the message.
BaseLLMPtr checked_llm(BaseLLMPtr llm, const char* owner) {
  if (!llm)
    throw zorv_host::TypeError(std::string(owner) + " needs a language model, got NoneType for `llm`");
  return llm;
}

// Returned rather than thrown, so call sites read `throw count_mismatch(...)`. For example,
// ("vector store", 3, "ids", 2) reads "the vector store returned 3 ids and 2 similarities".
zorv_host::RuntimeError count_mismatch(const char* source, std::size_t found, const char* what,
                                       std::size_t scores) {
  return zorv_host::RuntimeError(std::string("the ") + source + " returned " + std::to_string(found) + " " +
                                 what + " and " + std::to_string(scores) + " similarities");
}

// The rows appear as the compact JSON text that dump() gives with no indent argument.
std::string cypher_node_text(const std::string& cypher, const zorv_host::Json& rows) {
  return "Generated Cypher query:\n" + cypher + "\n\nCypher Response:\n" + rows.dump();
}

// No score is passed to make_text_node, so these nodes carry no similarity.
std::vector<NodeWithScore> triplet_nodes(const std::vector<Triplet>& triplets) {
  std::vector<NodeWithScore> nodes;
  nodes.reserve(triplets.size());
  for (const auto& triplet : triplets) nodes.push_back(make_text_node(to_string(triplet)));
  return nodes;
}

}  // namespace

// ---- VectorContextRetriever ----

VectorContextRetriever::VectorContextRetriever(PropertyGraphStorePtr graph_store,
                                               BasePydanticVectorStorePtr vector_store,
                                               BaseEmbeddingPtr embed_model, const zorv_host::Kwargs& kwargs)
    : BasePGRetriever(std::move(graph_store)),
      vector_store_(std::move(vector_store)),
      embed_model_(std::move(embed_model)),
      similarity_top_k_(positive_int(kwargs, "similarity_top_k", 4)),
      path_depth_(positive_int(kwargs, "path_depth", 1)) {
  if (!embed_model_) throw zorv_host::ValueError("VectorContextRetriever needs an embedding model");
  // Either source of seed nodes is enough; retrieval uses the vector store whenever one was given,
  // even if the graph store could also search.
  if (!vector_store_ && !graph_store_->supports_vector_queries()) {
    throw zorv_host::ValueError(
        "VectorContextRetriever needs a vector store or a graph store that supports vector queries");
  }
}

zorv_host::Task<std::vector<NodeWithScore>> VectorContextRetriever::aretrieve_from_graph(std::string query) {
  VectorStoreQuery search;
  search.query_embedding = co_await embed_model_->aget_query_embedding(std::move(query));
  search.similarity_top_k = similarity_top_k_;
  std::vector<EntityNode> found;
  std::vector<double> similarities;
  if (vector_store_) {
    VectorStoreQueryResult result = co_await vector_store_->aquery(std::move(search));
    // The map below pairs ids with similarities by index, which needs the two lists to have equal
    // length.
    if (result.ids.size() != result.similarities.size()) {
      throw count_mismatch("vector store", result.ids.size(), "ids", result.similarities.size());
    }
    std::unordered_map<std::string, double> by_id;
    // emplace keeps the first similarity when an id repeats.
    for (std::size_t i = 0; i < result.ids.size(); ++i) by_id.emplace(result.ids[i], result.similarities[i]);
    // The graph store may return fewer nodes or a different order than the ids, so similarities
    // are matched back by id rather than by position.
    found = co_await graph_store_->get(result.ids);
    // A node whose id is missing from the search result scores 0.0.
    for (const auto& node : found) similarities.push_back(by_id.count(node.id()) ? by_id[node.id()] : 0.0);
  } else {
    std::tie(found, similarities) = co_await graph_store_->vector_query(std::move(search));
    if (found.size() != similarities.size()) {
      throw count_mismatch("graph store", found.size(), "nodes", similarities.size());
    }
  }
  // Returning here keeps similarities.front() from running on an empty vector and skips the
  // relation lookup.
  if (found.empty()) co_return std::vector<NodeWithScore>{};

  std::unordered_map<std::string, double> seed_score;
  // The best similarity per id is kept, and the lowest over all nodes is tracked. For example,
  // nodes [A, B, A] with [0.9, 0.5, 0.7] give A 0.9, B 0.5 and lowest 0.5.
  double lowest = similarities.front();
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto [it, added] = seed_score.emplace(found[i].id(), similarities[i]);
    if (!added) it->second = std::max(it->second, similarities[i]);
    lowest = std::min(lowest, similarities[i]);
  }
  std::vector<Triplet> triplets =
      co_await graph_store_->get_rel_map(std::move(found), path_depth_, kRelMapLimit);

  std::vector<NodeWithScore> nodes;
  nodes.reserve(triplets.size());
  for (const auto& triplet : triplets) {
    auto source = seed_score.find(triplet.source.id());
    auto target = seed_score.find(triplet.target.id());
    // Worked example with A 0.9 and lowest 0.5. A relation A -> C, where C is not a seed, gets
    // max(0.9, 0.5) = 0.9. A relation C -> D, reached through a further hop, gets 0.5.
    double score = lowest;
    if (source != seed_score.end() || target != seed_score.end()) {
      score = std::max(source != seed_score.end() ? source->second : lowest,
                       target != seed_score.end() ? target->second : lowest);
    }
    nodes.push_back(make_text_node(to_string(triplet), score));
  }
  // The stable sort keeps get_rel_map's order among equal scores. Dereferencing the score is sound
  // because every node above was built with one.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const NodeWithScore& a, const NodeWithScore& b) { return *a.score > *b.score; });
  co_return nodes;
}

// ---- TextToCypherRetriever ----

TextToCypherRetriever::TextToCypherRetriever(PropertyGraphStorePtr graph_store, BaseLLMPtr llm,
                                             CypherValidator cypher_validator, const zorv_host::Kwargs&)
    : BasePGRetriever(std::move(graph_store)),
      llm_(checked_llm(std::move(llm), "TextToCypherRetriever")),
      cypher_validator_(std::move(cypher_validator)),
      prompt_("", std::string(DEFAULT_TEXT_TO_CYPHER_TEMPLATE)) {}

zorv_host::Task<std::vector<NodeWithScore>> TextToCypherRetriever::aretrieve_from_graph(std::string query) {
  zorv_host::Kwargs variables;
  // The schema is fetched again on each retrieval, not cached.
  variables.set("schema", co_await graph_store_->get_schema_str());
  variables.set("question", std::move(query));
  std::string cypher = co_await llm_->apredict(prompt_, std::move(variables));
  // The validator's return value replaces the query, and an exception it throws ends the retrieval
  // before anything runs.
  if (cypher_validator_) cypher = cypher_validator_(cypher);
  // The same text that runs here is the one reported in the node.
  zorv_host::Json rows = co_await graph_store_->structured_query(cypher);
  std::vector<NodeWithScore> nodes;
  nodes.push_back(make_text_node(cypher_node_text(cypher, rows)));
  co_return nodes;
}

// ---- LLMSynonymRetriever ----

LLMSynonymRetriever::LLMSynonymRetriever(PropertyGraphStorePtr graph_store, BaseLLMPtr llm,
                                         const zorv_host::Kwargs& kwargs)
    : BasePGRetriever(std::move(graph_store)),
      llm_(checked_llm(std::move(llm), "LLMSynonymRetriever")),
      max_keywords_(positive_int(kwargs, "max_keywords", 10)),
      path_depth_(positive_int(kwargs, "path_depth", 1)),
      prompt_("", std::string(DEFAULT_SYNONYM_EXPAND_TEMPLATE)) {}

zorv_host::Task<std::vector<NodeWithScore>> LLMSynonymRetriever::aretrieve_from_graph(std::string query) {
  zorv_host::Kwargs variables;
  // The count is cast to std::int64_t to fill the {max_keywords} prompt variable.
  variables.set("max_keywords", static_cast<std::int64_t>(max_keywords_));
  variables.set("query_str", std::move(query));
  std::string answer = co_await llm_->apredict(prompt_, std::move(variables));
  std::vector<std::string> keywords = parse_keywords(answer, max_keywords_);
  if (keywords.empty()) co_return std::vector<NodeWithScore>{};
  // Keywords are used directly as node ids, so only exact id matches are found.
  std::vector<EntityNode> found = co_await graph_store_->get(std::move(keywords));
  // With no matching nodes, the relation lookup is skipped.
  if (found.empty()) co_return std::vector<NodeWithScore>{};
  co_return triplet_nodes(co_await graph_store_->get_rel_map(std::move(found), path_depth_, kRelMapLimit));
}

std::vector<std::string> parse_keywords(std::string_view answer, std::size_t max_keywords) {
  static constexpr std::string_view kMarker = "KEYWORDS:";
  // Only the first marker is cut; without one, the whole answer is split. Example: "KEYWORDS: Cat
  // ^ cats^^Cat" gives ["Cat", "cats"], because the empty piece and the repeated "Cat" are
  // dropped.
  if (auto at = answer.find(kMarker); at != std::string_view::npos) answer.remove_prefix(at + kMarker.size());
  std::vector<std::string> keywords;
  std::unordered_set<std::string> seen;
  // Stops once `max_keywords` are kept, even if text remains.
  while (keywords.size() < max_keywords) {
    const auto cut = answer.find('^');
    std::string keyword(zorv_host::strip(answer.substr(0, cut)));
    if (!keyword.empty() && seen.insert(keyword).second) keywords.push_back(std::move(keyword));
    // The last piece, after the final '^', is stored before the loop ends.
    if (cut == std::string_view::npos) break;
    answer.remove_prefix(cut + 1);
  }
  return keywords;
}

}  // namespace llama_index
