/*
 * Converts the return-type and LightRAG section enums to and from their string values. It uses two
 * fixed tables, scanned linearly by one pair of templates.
 */
#include "zorv_retrieval/retriever/graph_retriever/constants.hpp"

#include <array>
#include <utility>

namespace zorv_retrieval::retriever::graph_retriever {

namespace {

constexpr std::array<std::pair<ReturnType, std::string_view>, 4> kReturnTypes{{
    {ReturnType::CHUNKS, "chunks"},
    {ReturnType::STRINGS, "strings"},
    {ReturnType::STRING, "string"},
    {ReturnType::DICT, "dict"},
}};

constexpr std::array<std::pair<LightRAGRetrievalSection, std::string_view>, 3> kSections{{
    {LightRAGRetrievalSection::ENTITIES, "-----Entities(KG)-----"},
    {LightRAGRetrievalSection::RELATIONSHIPS, "-----Relationships(KG)-----"},
    {LightRAGRetrievalSection::DOCUMENT_CHUNKS, "-----Document Chunks(DC)-----"},
}};

// Returns the table's value for member, or an empty view when the member has no entry.
template <class Enum, std::size_t N>
std::string_view value_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum member) noexcept {
  for (const auto& [m, value] : table) {
    if (m == member) return value;
  }
  return {};
}

// Returns the first member whose value equals value exactly, with case and spacing counted, or
// nothing; the input is not trimmed.
template <class Enum, std::size_t N>
std::optional<Enum> member_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
                              std::string_view value) noexcept {
  for (const auto& [member, v] : table) {
    if (v == value) return member;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ReturnType type) noexcept { return value_of(kReturnTypes, type); }

std::optional<ReturnType> parse_return_type(std::string_view value) noexcept {
  return member_of(kReturnTypes, value);
}

std::string_view to_string(LightRAGRetrievalSection section) noexcept { return value_of(kSections, section); }

std::optional<LightRAGRetrievalSection> parse_light_rag_retrieval_section(std::string_view value) noexcept {
  return member_of(kSections, value);
}

}  // namespace zorv_retrieval::retriever::graph_retriever
