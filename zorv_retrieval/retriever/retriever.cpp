/*
 * Non-template helpers for the retriever base. They turn the framework's dynamic query into none,
 * one string or a list of strings, refuse a keyword given twice, and dereference a chunk pointer
 * or raise the host's attribute error.
 */
#include "zorv_retrieval/retriever/retriever.hpp"

#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever {

NormalizedQuery normalize_query(const zorv_host::Value& query) {
  if (query.is_none()) return std::nullopt;
  if (query.is_str()) {
    const std::string& text = query.as_str();
    // A blank string counts as no query, but any other string is returned as it is, untrimmed.
    if (zorv_host::is_blank(text)) return std::nullopt;
    return text;
  }
  if (query.is_list()) {
    std::vector<std::string> queries;
    queries.reserve(query.as_list().size());
    for (const auto& element : query.as_list()) {
      if (!element.is_str() || zorv_host::is_blank(element.as_str())) {
        throw zorv_host::ValueError("The `query` list must contain only non-empty strings.");
      }
      queries.push_back(element.as_str());
    }
    return queries;
  }
  throw zorv_host::ValueError("The `query` must be a string, a list of strings, or None.");
}

void reject_duplicate_keyword(const zorv_host::Kwargs& kwargs, std::string_view name) {
  if (kwargs.contains(name)) {
    throw zorv_host::TypeError("got multiple values for keyword argument '" + std::string(name) + "'");
  }
}

const zorv_core::schema::Chunk& checked_chunk(const zorv_core::schema::ChunkPtr& chunk,
                                              std::string_view field) {
  if (!chunk) throw zorv_host::none_has_no_attribute(field);
  return *chunk;
}

// Pairs with the header's extern declaration, so the chunk-list retriever is instantiated only in
// this unit.
template class BaseRetriever<std::vector<zorv_core::schema::ChunkPtr>>;

}  // namespace zorv_retrieval::retriever
