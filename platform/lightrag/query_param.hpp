#pragma once
// The settings of one LightRAG query, with LightRAG's field names and defaults.
//
//   lightrag::QueryParam param{.mode = "local", .only_need_context = true, .top_k = 10};
//   auto same = lightrag::QueryParam::from_kwargs({{"mode", "local"}, {"only_need_context", true},
//                                                  {"top_k", 10}});

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv_host/value.hpp"

namespace lightrag {

// One earlier turn of a conversation: string keys to string values in order, such as
// {"role": "user", "content": "..."}.
using ConversationTurn = std::vector<std::pair<std::string, std::string>>;

struct QueryParam {
  // Retrieval mode: "local", "global", "hybrid", "naive", "mix" or "bypass".
  std::string mode = "mix";
  // Return only the retrieval context, not an answer synthesised from it.
  bool only_need_context = false;
  // Return only the prompt the answer would be synthesised from.
  bool only_need_prompt = false;
  // The form of the synthesised answer.
  std::string response_type = "Multiple Paragraphs";
  // Stream the answer (a streaming endpoint's concern; the plain query endpoint answers whole).
  bool stream = false;
  // Entities (local modes) or relationships (global modes) to retrieve.
  std::int64_t top_k = 40;
  // Document chunks to keep after retrieval (and reranking).
  std::int64_t chunk_top_k = 20;
  // Token budgets of the entity context, the relationship context and the whole prompt.
  std::int64_t max_entity_tokens = 6000;
  std::int64_t max_relation_tokens = 8000;
  std::int64_t max_total_tokens = 30000;
  // High- and low-level keywords; empty lets LightRAG extract them from the query.
  std::vector<std::string> hl_keywords = {};
  std::vector<std::string> ll_keywords = {};
  // Earlier turns of the conversation, oldest first.
  std::vector<ConversationTurn> conversation_history = {};
  // Extra instructions for the answer; none by default.
  std::optional<std::string> user_prompt = std::nullopt;
  // Rerank the retrieved chunks when a reranker is configured.
  bool enable_rerank = true;
  // Include the reference list with the answer.
  bool include_references = false;

  // Builds the settings from keyword arguments named after the fields, the others keeping their
  // defaults. An unknown keyword is the host's TypeError "QueryParam.__init__() got an unexpected
  // keyword argument 'x'"; a value of the wrong type is TypeError "QueryParam.<field> expects
  // <type>, got <type>" (`user_prompt` also takes None).
  static QueryParam from_kwargs(const zorv_host::Kwargs& kwargs);

  // Every field, in declaration order, under its own name.
  zorv_host::Json to_json() const;

  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

}  // namespace lightrag
