#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "zorv_host/errors.hpp"
#include "zorv_host/regex.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::pii_resolver {
namespace {

using zorv_host::Json;

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(zorv_host::decode_utf8(text).size);
    ++count;
  }
  return count;
}

// Every match of `pattern` in `text` replaced by `token`, taken literally.
std::string replace_all(const zorv_host::Regex& pattern, std::string_view text, const std::string& token) {
  return pattern.replace(text, [&token](const zorv_host::Match&) { return token; });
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

// Restores `content` in one pass: at each position the longest token starting there is replaced by
// its entity; the entity is not read again.
std::string restore(std::string_view content, const Json& map) {
  struct Pair {
    std::string_view token;
    std::string_view entity;
  };
  std::vector<Pair> pairs;
  for (const auto& [token, entity] : map.items()) {
    if (!entity.is_string()) {
      throw zorv_host::TypeError("replace() argument 2 must be str, not " + json_type_name(entity));
    }
    if (token.empty()) continue;
    pairs.push_back({token, entity.get_ref<const std::string&>()});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.token.size() > b.token.size(); });
  std::array<std::vector<const Pair*>, 256> by_first_byte;
  for (const auto& pair : pairs)
    by_first_byte[static_cast<unsigned char>(pair.token.front())].push_back(&pair);

  std::string out;
  out.reserve(content.size());
  std::size_t i = 0;
  while (i < content.size()) {
    const Pair* found = nullptr;
    for (const Pair* pair : by_first_byte[static_cast<unsigned char>(content[i])]) {
      if (content.substr(i, pair->token.size()) == pair->token) {
        found = pair;
        break;
      }
    }
    if (found) {
      out += found->entity;
      i += found->token.size();
    } else {
      out += content[i++];
    }
  }
  return out;
}

ChunkPtr deanonymized(const ChunkPtr& chunk, const std::string& metadata_field) {
  if (!chunk) throw zorv_host::AttributeError("'NoneType' object has no attribute 'metadata'");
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
  for (const auto& pair : pii_map) result.pii_entities.push_back(pair.first);
  result.anonymized_query = is_masked ? std::move(query) : _anonymize_with_map(query, pii_map);
  co_return result;
}

std::string MetadataPIIResolver::_anonymize_with_map(std::string_view query, const PIIMap& pii_map) const {
  std::vector<const std::pair<std::string, std::string>*> ordered;
  ordered.reserve(pii_map.size());
  for (const auto& pair : pii_map) ordered.push_back(&pair);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return code_points(a->first) > code_points(b->first);
  });

  std::string text(query);
  for (const auto* pair : ordered) {
    const auto& [entity, token] = *pair;
    if (entity.empty()) continue;  // an empty pattern would match between every two characters
    const std::string escaped = zorv_host::Regex::escape(entity);
    const zorv_host::Regex bounded("\\b" + escaped + "\\b");
    if (bounded.search(text)) {
      text = replace_all(bounded, text, token);
    } else {
      text = replace_all(zorv_host::Regex("(?<!\\w)" + escaped + "(?!\\w)"), text, token);
    }
  }
  return text;
}

zorv_host::Task<ChunkPtr> MetadataPIIResolver::deanonymize_chunk(ChunkPtr chunk) {
  co_return deanonymized(chunk, metadata_field);
}

}  // namespace zorv_retrieval::retriever::pii_resolver
