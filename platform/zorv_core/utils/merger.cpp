#include "zorv_core/utils/merger.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>

namespace zorv_core::utils {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length in bytes of the longest prefix of `next` that `text` ends with and that starts on a
// code point boundary of `text`. Knuth-Morris-Pratt over the tail of `text`: linear in the size of
// `next`.
std::size_t overlap_length(std::string_view text, std::string_view next) {
  if (next.empty() || text.empty()) return 0;
  std::vector<std::size_t> failure(next.size(), 0);
  for (std::size_t i = 1, k = 0; i < next.size(); ++i) {
    while (k > 0 && next[i] != next[k]) k = failure[k - 1];
    if (next[i] == next[k]) ++k;
    failure[i] = k;
  }
  const std::string_view tail = text.substr(text.size() - std::min(text.size(), next.size()));
  std::size_t matched = 0;
  for (char c : tail) {
    while (matched > 0 && (matched == next.size() || c != next[matched])) matched = failure[matched - 1];
    if (c == next[matched]) ++matched;
  }
  // A match is only usable when it begins on a code point boundary; fall back to shorter ones.
  while (matched > 0 && is_continuation_byte(text[text.size() - matched])) matched = failure[matched - 1];
  return matched;
}

}  // namespace

StringMerger MergerMethod::concatenate(std::string delimiter) {
  return [delimiter = std::move(delimiter)](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += delimiter;
      out += items[i];
    }
    return out;
  };
}

StringMerger MergerMethod::merge_overlapping_strings() {
  return [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
      out.append(item, overlap_length(out, item));
    }
    return out;
  };
}

ChunkMetadataMerger::ChunkMetadataMerger(std::string prev_chunk_id_key, std::string next_chunk_id_key)
    : prev_chunk_id_key_(std::move(prev_chunk_id_key)), next_chunk_id_key_(std::move(next_chunk_id_key)) {}

zorv_host::Json ChunkMetadataMerger::merge(const std::vector<zorv_host::Json>& metadatas) const {
  std::vector<const zorv_host::Json*> views;
  views.reserve(metadatas.size());
  for (const auto& metadata : metadatas) views.push_back(&metadata);
  return merge(views);
}

zorv_host::Json ChunkMetadataMerger::merge(const std::vector<const zorv_host::Json*>& metadatas) const {
  zorv_host::Json merged = zorv_host::Json::object();
  for (const zorv_host::Json* entry : metadatas) {
    const zorv_host::Json& metadata = *entry;
    if (!metadata.is_object()) {
      throw zorv_host::TypeError("chunk metadata must be a dict, got " +
                                 zorv_host::Value::from_json(metadata).type_name());
    }
    for (const auto& [key, value] : metadata.items()) {
      if (key == next_chunk_id_key_ || !merged.contains(key)) merged[key] = value;
    }
  }
  return merged;
}

}  // namespace zorv_core::utils
