#pragma once
// Constants of the graph retrievers: the result shapes, the section markers of a LightRAG
// retrieval context, and the defaults and separators of a Graphiti retrieval.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zorv_retrieval::retriever::graph_retriever {

// The shapes a graph retrieval can return. Each concrete retriever accepts a subset.
enum class ReturnType {
  CHUNKS,   // "chunks": a list of chunks
  STRINGS,  // "strings": one text per result item
  STRING,   // "string": the whole result as one text
  DICT,     // "dict": a dictionary of the result's parts
};

std::string_view to_string(ReturnType type) noexcept;
// The member whose value equals `value` exactly, or nothing: a plain string equal to a value acts
// as that member.
std::optional<ReturnType> parse_return_type(std::string_view value) noexcept;

// The markers opening the sections of a LightRAG retrieval context, in their expected order.
enum class LightRAGRetrievalSection {
  ENTITIES,         // "-----Entities(KG)-----"
  RELATIONSHIPS,    // "-----Relationships(KG)-----"
  DOCUMENT_CHUNKS,  // "-----Document Chunks(DC)-----"
};

std::string_view to_string(LightRAGRetrievalSection section) noexcept;
std::optional<LightRAGRetrievalSection> parse_light_rag_retrieval_section(std::string_view value) noexcept;

// The defaults of a Graphiti retrieval.
struct GraphitiRetrieverConfig {
  GraphitiRetrieverConfig() = delete;
  // Facts, and episodes, per retrieval when the caller names no count.
  static constexpr std::int64_t DEFAULT_NUM_RESULTS = 5;
};

// The pieces of a Graphiti retrieval written as one text.
struct GraphitiRetrieverSeparators {
  GraphitiRetrieverSeparators() = delete;
  static constexpr std::string_view FACTS = "-----Facts(KG)-----";   // header of the facts section
  static constexpr std::string_view EPISODES = "-----Episodes-----";  // header of the episodes section
  static constexpr std::string_view SECTION = "\n\n";                // between the two sections
  static constexpr std::string_view FACT = "\n\n";                   // between two fact texts
  static constexpr std::string_view EPISODE = "\n\n";                // between two episode texts
};

}  // namespace zorv_retrieval::retriever::graph_retriever

template <>
struct fmt::formatter<zorv_retrieval::retriever::graph_retriever::ReturnType> : fmt::formatter<std::string_view> {
  auto format(zorv_retrieval::retriever::graph_retriever::ReturnType type, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(type), ctx);
  }
};

template <>
struct fmt::formatter<zorv_retrieval::retriever::graph_retriever::LightRAGRetrievalSection>
    : fmt::formatter<std::string_view> {
  auto format(zorv_retrieval::retriever::graph_retriever::LightRAGRetrievalSection section,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(section), ctx);
  }
};
