#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "zorv_host/errors.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::pii_resolver {
namespace {

using zorv_host::Json;

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto c = zorv_host::decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

// `text` in canonical composed form (NFC). `text` must be valid UTF-8.
std::string composed(std::string_view text) {
  if (text.empty()) return {};
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t size = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  // Only a failed allocation is left once the text is known to be valid; the library's message
  // names the failure, never the text.
  if (size < 0)
    throw zorv_host::RuntimeError(std::string("Unicode normalization failed: ") + utf8proc_errmsg(size));
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(size)};
}

// A letter or digit of any script, or the underscore.
bool is_word(char32_t c) {
  if (c == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_word_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && is_word(zorv_host::decode_utf8(text.substr(pos)).code_point);
}

// Whether the character that ends right before byte `pos` is a word character.
bool is_word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
  return is_word_at(text.substr(0, pos), start);
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; }));
}

// `text` with every occurrence of `entity` that stands apart from the words around it replaced by
// `token`, left to right, without overlaps. An occurrence stands apart when either of two rules
// holds: each of its ends is a word boundary (a word character on exactly one side), or no word
// character touches it on either side. The rules differ only for an entity that begins or ends
// with a non-word character ("Acme Inc.", "C++"), and masking must not depend on which one a
// particular occurrence happens to satisfy.
std::string mask(std::string_view text, std::string_view entity, std::string_view token) {
  const bool first_is_word = is_word_at(entity, 0);
  const bool last_is_word = is_word_before(entity, entity.size());
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find(entity, pos)) != std::string_view::npos) {
    const std::size_t end = pos + entity.size();
    const bool word_before = is_word_before(text, pos);
    const bool word_after = is_word_at(text, end);
    const bool bounded = word_before != first_is_word && last_is_word != word_after;
    if (bounded || (!word_before && !word_after)) {
      out.append(text.substr(copied, pos - copied));
      out.append(token);
      pos = copied = end;
    } else {
      ++pos;  // `entity` begins with a lead byte, so the next match is at a character boundary
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    default:
      return "dict";
  }
}

// The tokens of a chunk-side map in a byte trie, so that the longest token starting at a position
// is found by one walk from the root, whatever the number of tokens.
class TokenTrie {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  void add(std::string_view token, std::uint32_t entity) {
    std::uint32_t node = 0;
    for (const char c : token) {
      std::uint32_t child = find_child(node, static_cast<unsigned char>(c));
      if (child == kNone) {
        child = static_cast<std::uint32_t>(nodes_.size());
        nodes_[node].children.emplace_back(static_cast<unsigned char>(c), child);
        nodes_.emplace_back();
      }
      node = child;
    }
    // The first pair wins when a map spells one token twice.
    if (nodes_[node].entity == kNone) nodes_[node].entity = entity;
  }

  // The longest token that `text` starts with: its length and entity, or (0, kNone).
  std::pair<std::size_t, std::uint32_t> longest_prefix(std::string_view text) const {
    std::pair<std::size_t, std::uint32_t> best{0, kNone};
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = find_child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) break;
      if (nodes_[node].entity != kNone) best = {i + 1, nodes_[node].entity};
    }
    return best;
  }

 private:
  struct Node {
    std::uint32_t entity = kNone;
    std::vector<std::pair<unsigned char, std::uint32_t>> children;
  };

  std::uint32_t find_child(std::uint32_t node, unsigned char c) const {
    for (const auto& [byte, child] : nodes_[node].children) {
      if (byte == c) return child;
    }
    return kNone;
  }

  std::vector<Node> nodes_{1};
};

// Restores `content` in one pass: at each position the longest token starting there is replaced by
// its entity; the entity is not read again.
std::string restore(std::string_view content, const Json& map) {
  std::vector<std::string_view> entities;
  TokenTrie trie;
  for (const auto& [token, entity] : map.items()) {
    if (!entity.is_string()) {
      throw zorv_host::TypeError("replace() argument 2 must be str, not " + json_type_name(entity));
    }
    if (token.empty()) continue;
    trie.add(token, static_cast<std::uint32_t>(entities.size()));
    entities.push_back(entity.get_ref<const std::string&>());
  }

  std::string out;
  out.reserve(content.size());
  std::size_t i = 0;
  while (i < content.size()) {
    const auto [length, entity] = trie.longest_prefix(content.substr(i));
    if (entity != TokenTrie::kNone) {
      out += entities[entity];
      i += length;
    } else {
      out += content[i++];
    }
  }
  return out;
}

ChunkPtr deanonymized(const ChunkPtr& chunk, const std::string& metadata_field) {
  if (!chunk) throw zorv_host::none_has_no_attribute("metadata");
  const Json* map = nullptr;
  if (chunk->metadata.is_object()) {
    auto it = chunk->metadata.find(metadata_field);
    if (it != chunk->metadata.end()) map = &*it;
  }
  if (!map || !zorv_host::truthy(*map)) return chunk;
  if (!map->is_object()) {
    throw zorv_host::AttributeError("'" + json_type_name(*map) + "' object has no attribute 'items'");
  }
  return zorv_core::schema::make_chunk(chunk->id, restore(chunk->content, *map), chunk->metadata);
}

}  // namespace

zorv_host::Task<AnonymizationResult> MetadataPIIResolver::process_query(std::string query, PIIMap pii_map,
                                                                        bool is_masked) {
  AnonymizationResult result;
  result.pii_entities.reserve(pii_map.size());
  for (std::size_t i = 0; i < pii_map.size(); ++i) {
    // The message says where the entity is, never what it is.
    if (!valid_utf8(pii_map[i].first)) {
      throw zorv_host::ValueError("the PII entity at index " + std::to_string(i) +
                                  " of `pii_map` is not valid UTF-8");
    }
    result.pii_entities.push_back(pii_map[i].first);
  }
  result.anonymized_query = is_masked ? std::move(query) : _anonymize_with_map(query, pii_map);
  co_return result;
}

std::string MetadataPIIResolver::_anonymize_with_map(std::string_view query, const PIIMap& pii_map) const {
  struct Entry {
    std::string entity;  // composed
    const std::string* token;
    std::size_t length;  // in code points
  };
  std::vector<Entry> ordered;
  ordered.reserve(pii_map.size());
  for (std::size_t i = 0; i < pii_map.size(); ++i) {
    const auto& [entity, token] = pii_map[i];
    // An empty entity would match at every boundary; it replaces nothing.
    if (entity.empty()) continue;
    if (!valid_utf8(entity)) {
      throw zorv_host::ValueError("the PII entity at index " + std::to_string(i) +
                                  " of `pii_map` is not valid UTF-8");
    }
    std::string normal = composed(entity);
    const std::size_t length = code_points(normal);
    ordered.push_back({std::move(normal), &token, length});
  }
  if (ordered.empty()) return std::string(query);
  if (!valid_utf8(query)) throw zorv_host::ValueError("the query is not valid UTF-8");

  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Entry& a, const Entry& b) { return a.length > b.length; });
  std::string text = composed(query);
  for (const auto& entry : ordered) text = mask(text, entry.entity, *entry.token);
  return text;
}

zorv_host::Task<ChunkPtr> MetadataPIIResolver::deanonymize_chunk(ChunkPtr chunk) {
  co_return deanonymized(chunk, metadata_field);
}

}  // namespace zorv_retrieval::retriever::pii_resolver
