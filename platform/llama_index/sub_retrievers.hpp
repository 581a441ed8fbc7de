#pragma once
// The three graph sub-retrievers: by embedding (vector context), by a model-written Cypher query
// (text to Cypher) and by model-written keywords (LLM synonyms).
//
// Each takes its collaborators as typed arguments and its settings as keywords. The composite
// retriever's set-up hands one set of keywords to every sub-retriever, so each reads the keywords
// it knows and ignores the others.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llama_index/property_graph.hpp"
#include "zorv_inference/prompt_builder/prompt_builder.hpp"

namespace llama_index {

// The nodes nearest to the query embedding, from the vector store when one is given, else from the
// graph store's own vector query; then the relations around them, each as a node whose text is
// "A -> REL -> B" and whose score is the best similarity among its ends that were found (the
// lowest similarity found for a relation reached through further hops), best first.
// Keywords read: "similarity_top_k" (nodes searched, default 4), "path_depth" (hops, default 1).
class VectorContextRetriever : public BasePGRetriever {
 public:
  // ValueError when `embed_model` is null, or when there is no `vector_store` and the graph store
  // does not support vector queries. A keyword value must be an integer (TypeError) of at least 1
  // (ValueError).
  VectorContextRetriever(PropertyGraphStorePtr graph_store, BasePydanticVectorStorePtr vector_store,
                         BaseEmbeddingPtr embed_model, const zorv_host::Kwargs& kwargs = {});

  std::string type_name() const override { return "VectorContextRetriever"; }
  zorv_host::Task<std::vector<NodeWithScore>> aretrieve_from_graph(std::string query) override;

  const BasePydanticVectorStorePtr& vector_store() const noexcept { return vector_store_; }
  const BaseEmbeddingPtr& embed_model() const noexcept { return embed_model_; }
  std::size_t similarity_top_k() const noexcept { return similarity_top_k_; }
  std::size_t path_depth() const noexcept { return path_depth_; }

 private:
  BasePydanticVectorStorePtr vector_store_;
  BaseEmbeddingPtr embed_model_;
  std::size_t similarity_top_k_;
  std::size_t path_depth_;
};

// Has the model write a Cypher query from the graph's schema and the question, passes it through
// the validator (which returns the query to run, or raises to refuse it), runs it on the graph
// store and answers one unscored node holding the query and its rows:
// "Generated Cypher query:\n<query>\n\nCypher Response:\n<rows as JSON>".
class TextToCypherRetriever : public BasePGRetriever {
 public:
  using CypherValidator = std::function<std::string(std::string_view)>;

  // The prompt; its variables are {schema} and {question}.
  static constexpr std::string_view DEFAULT_TEXT_TO_CYPHER_TEMPLATE =
      "Task: Write a Cypher statement that answers the question from a graph database.\n"
      "Use only the node labels, relationship types and properties of this schema:\n"
      "{schema}\n"
      "Answer with the Cypher statement alone, without explanations.\n"
      "Question: {question}";

  // TypeError when `llm` is null. Without a validator, the model's query runs as written.
  // No keyword is read.
  TextToCypherRetriever(PropertyGraphStorePtr graph_store, BaseLLMPtr llm,
                        CypherValidator cypher_validator = {}, const zorv_host::Kwargs& kwargs = {});

  std::string type_name() const override { return "TextToCypherRetriever"; }
  zorv_host::Task<std::vector<NodeWithScore>> aretrieve_from_graph(std::string query) override;

  const BaseLLMPtr& llm() const noexcept { return llm_; }
  const CypherValidator& cypher_validator() const noexcept { return cypher_validator_; }

 private:
  BaseLLMPtr llm_;
  CypherValidator cypher_validator_;
  zorv_inference::prompt_builder::PromptBuilder prompt_;
};

// Has the model list keywords and synonyms of the query ("KEYWORDS: a^b^c"), fetches the nodes
// named so and answers the relations around them, one unscored node per relation, "A -> REL -> B".
// Keywords read: "max_keywords" (default 10), "path_depth" (hops, default 1).
class LLMSynonymRetriever : public BasePGRetriever {
 public:
  // The prompt; its variables are {max_keywords} and {query_str}.
  static constexpr std::string_view DEFAULT_SYNONYM_EXPAND_TEMPLATE =
      "Given a query, write up to {max_keywords} keywords and synonyms of it that could name entities "
      "of a knowledge graph, thinking of other spellings, plural forms and common expressions.\n"
      "Separate them with '^' and begin the answer with 'KEYWORDS: '.\n"
      "----\n"
      "QUERY: {query_str}\n"
      "----";

  // TypeError when `llm` is null. A keyword value must be an integer (TypeError) of at least 1
  // (ValueError).
  LLMSynonymRetriever(PropertyGraphStorePtr graph_store, BaseLLMPtr llm,
                      const zorv_host::Kwargs& kwargs = {});

  std::string type_name() const override { return "LLMSynonymRetriever"; }
  zorv_host::Task<std::vector<NodeWithScore>> aretrieve_from_graph(std::string query) override;

  const BaseLLMPtr& llm() const noexcept { return llm_; }
  std::size_t max_keywords() const noexcept { return max_keywords_; }
  std::size_t path_depth() const noexcept { return path_depth_; }

 private:
  BaseLLMPtr llm_;
  std::size_t max_keywords_;
  std::size_t path_depth_;
  zorv_inference::prompt_builder::PromptBuilder prompt_;
};

// The keywords of a model's answer: the text after the first "KEYWORDS:" (or all of it), split at
// "^", each stripped of white space; empty ones and repeats dropped, at most `max_keywords` kept.
std::vector<std::string> parse_keywords(std::string_view answer, std::size_t max_keywords);

using VectorContextRetrieverPtr = std::shared_ptr<VectorContextRetriever>;
using TextToCypherRetrieverPtr = std::shared_ptr<TextToCypherRetriever>;
using LLMSynonymRetrieverPtr = std::shared_ptr<LLMSynonymRetriever>;

}  // namespace llama_index
