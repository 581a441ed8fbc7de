#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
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

bool is_mark(char32_t c) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC ||
         category == UTF8PROC_CATEGORY_ME;
}

// Whether `c` belongs to a script written without spaces between words: Han, Hiragana, Katakana,
// Thai, Lao, Khmer or Myanmar (their blocks and extensions).
bool is_unspaced_script(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x0E00, 0x0EFF},    // Thai, Lao
      {0x1000, 0x109F},    // Myanmar
      {0x1780, 0x17FF},    // Khmer
      {0x19E0, 0x19FF},    // Khmer symbols
      {0x2E80, 0x2FDF},    // CJK and Kangxi radicals
      {0x3005, 0x3007},    // iteration mark, closing mark, ideographic zero
      {0x3021, 0x3029},    // Hangzhou numerals
      {0x3038, 0x303B},    // Hangzhou numerals, vertical iteration mark
      {0x3040, 0x30FF},    // Hiragana, Katakana
      {0x31F0, 0x31FF},    // Katakana phonetic extensions
      {0x3400, 0x4DBF},    // CJK extension A
      {0x4E00, 0x9FFF},    // CJK unified ideographs
      {0xA9E0, 0xA9FF},    // Myanmar extended B
      {0xAA60, 0xAA7F},    // Myanmar extended A
      {0xF900, 0xFAFF},    // CJK compatibility ideographs
      {0xFF66, 0xFF9F},    // half-width Katakana
      {0x116D0, 0x116FF},  // Myanmar extended C
      {0x1AFF0, 0x1B16F},  // Kana extensions and supplement
      {0x20000, 0x323AF},  // CJK extensions B to H, compatibility supplement
  };
  for (const auto& range : kRanges) {
    if (c < range.first) return false;
    if (c <= range.last) return true;
  }
  return false;
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; }));
}

// The extended grapheme clusters of a valid UTF-8 text, with what masking asks of each: whether it
// belongs to a word (it holds a word character, or begins with a combining mark, which continues
// whatever it follows) and whether its script separates words at all.
class GraphemeClusters {
 public:
  struct Traits {
    bool word = false;
    bool unspaced = false;
  };

  explicit GraphemeClusters(std::string_view text) : begin_(text.size()), traits_(text.size()) {
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    std::size_t cluster = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto c = zorv_host::decode_utf8(text.substr(pos));
      if (pos == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                       static_cast<utf8proc_int32_t>(c.code_point), &state)) {
        cluster = pos;
        traits_[cluster].word = is_mark(c.code_point);
      }
      traits_[cluster].word = traits_[cluster].word || is_word(c.code_point);
      traits_[cluster].unspaced = traits_[cluster].unspaced || is_unspaced_script(c.code_point);
      for (std::size_t i = 0; i < c.size; ++i) begin_[pos + i] = cluster;
      previous = c.code_point;
      pos += c.size;
    }
  }

  // Whether byte `pos` (at most the text's size) lies between two clusters.
  bool is_boundary(std::size_t pos) const { return pos == begin_.size() || begin_[pos] == pos; }
  // The cluster that begins at boundary `pos`; none at the end of the text.
  Traits starting_at(std::size_t pos) const { return pos < begin_.size() ? traits_[pos] : Traits{}; }
  // The cluster that ends at boundary `pos`; none at the start of the text.
  Traits ending_at(std::size_t pos) const { return pos > 0 ? traits_[begin_[pos - 1]] : Traits{}; }

 private:
  std::vector<std::size_t> begin_;  // for each byte, where its cluster begins
  std::vector<Traits> traits_;      // meaningful where a cluster begins
};

// Whether the occurrence at bytes [start, end) stands apart from the words around it. It must
// begin and end between grapheme clusters, so a combining mark right after it continues its last
// letter. Then either each end is a word boundary (a word cluster on exactly one side of it) or no
// word cluster touches it on either side; the two rules differ only for an entity that begins or
// ends with a non-word character ("Acme Inc.", "C++"). An end where the occurrence's own cluster
// or its neighbour is in a script written without spaces passes both rules: there the text marks
// no word boundary to look for.
bool stands_apart(const GraphemeClusters& clusters, std::size_t start, std::size_t end) {
  if (!clusters.is_boundary(start) || !clusters.is_boundary(end)) return false;
  const auto before = clusters.ending_at(start);
  const auto first = clusters.starting_at(start);
  const auto last = clusters.ending_at(end);
  const auto after = clusters.starting_at(end);
  const bool open_start = before.unspaced || first.unspaced;
  const bool open_end = last.unspaced || after.unspaced;
  const bool bounded = (open_start || before.word != first.word) && (open_end || last.word != after.word);
  const bool isolated = (open_start || !before.word) && (open_end || !after.word);
  return bounded || isolated;
}

// Aho-Corasick automaton over the bytes of the entities: one pass over a text reports every
// occurrence of every entity, in the order of their ends, whatever the number of entities.
class EntityAutomaton {
  using Edge = std::pair<unsigned char, std::uint32_t>;

 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Adds `entity`, not empty, under `id`; the first id given for a spelling keeps it.
  void add(std::string_view entity, std::uint32_t id) {
    std::uint32_t node = 0;
    for (const char c : entity) {
      const auto byte = static_cast<unsigned char>(c);
      auto& children = nodes_[node].children;
      const auto it = std::lower_bound(children.begin(), children.end(), Edge{byte, 0});
      if (it != children.end() && it->first == byte) {
        node = it->second;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(nodes_.size());
      children.insert(it, Edge{byte, next});  // kept sorted for `child`
      const std::uint32_t depth = nodes_[node].depth + 1;
      nodes_.emplace_back();
      nodes_.back().depth = depth;
      node = next;
    }
    if (nodes_[node].id == kNone) nodes_[node].id = id;
  }

  // Links each node to its longest proper suffix in the automaton and to the nearest such suffix
  // that is an entity. Call once, after the last `add`.
  void link() {
    std::vector<std::uint32_t> queue{0};
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t parent = queue[head];
      for (const auto& [byte, node] : nodes_[parent].children) {
        const std::uint32_t fail = parent == 0 ? 0 : step(nodes_[parent].fail, byte);
        nodes_[node].fail = fail;
        nodes_[node].output = nodes_[fail].id != kNone ? fail : nodes_[fail].output;
        queue.push_back(node);
      }
    }
  }

  // Calls `found(start, end, id)` for every occurrence in `text`.
  template <typename Found>
  void scan(std::string_view text, Found&& found) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = step(node, static_cast<unsigned char>(text[i]));
      for (std::uint32_t hit = nodes_[node].id != kNone ? node : nodes_[node].output; hit != kNone;
           hit = nodes_[hit].output) {
        found(i + 1 - nodes_[hit].depth, i + 1, nodes_[hit].id);
      }
    }
  }

 private:
  struct Node {
    std::uint32_t id = kNone;      // the entity spelled by the path to this node
    std::uint32_t fail = 0;        // longest proper suffix that is a node
    std::uint32_t output = kNone;  // longest proper suffix that is an entity
    std::uint32_t depth = 0;       // bytes from the root
    std::vector<Edge> children;    // by byte
  };

  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    const auto& children = nodes_[node].children;
    const auto it = std::lower_bound(children.begin(), children.end(), Edge{c, 0});
    return it != children.end() && it->first == c ? it->second : kNone;
  }

  // The node reached from `node` on byte `c`, following suffix links where `node` has no edge.
  std::uint32_t step(std::uint32_t node, unsigned char c) const {
    for (;;) {
      const std::uint32_t next = child(node, c);
      if (next != kNone) return next;
      if (node == 0) return 0;
      node = nodes_[node].fail;
    }
  }

  std::vector<Node> nodes_{1};
};

// Masks `text` (valid UTF-8) in one pass. Every occurrence of every entity is found on `text`
// itself and judged there, so a token never meets the entities; where occurrences that stand apart
// overlap, the one earlier in `entities` (longest first) wins, then the earlier one of an entity.
std::string mask_all(std::string_view text, const std::vector<std::string>& entities,
                     const std::vector<const std::string*>& tokens) {
  EntityAutomaton automaton;
  for (std::size_t id = 0; id < entities.size(); ++id)
    automaton.add(entities[id], static_cast<std::uint32_t>(id));
  automaton.link();
  const GraphemeClusters clusters(text);
  std::vector<std::vector<std::size_t>> starts(entities.size());
  automaton.scan(text, [&](std::size_t start, std::size_t end, std::uint32_t id) {
    if (stands_apart(clusters, start, end)) starts[id].push_back(start);
  });

  // Each byte of the text: free, inside a chosen occurrence, or the start of one (its entity).
  constexpr std::uint32_t kFree = UINT32_MAX;
  constexpr std::uint32_t kInside = UINT32_MAX - 1;
  std::vector<std::uint32_t> cover(text.size(), kFree);
  for (std::size_t id = 0; id < entities.size(); ++id) {
    const std::size_t size = entities[id].size();
    for (const std::size_t start : starts[id]) {
      // Every occurrence chosen before has at least as many code points as this one, so one that
      // overlaps it cannot lie strictly inside it: it covers its first or its last byte.
      if (cover[start] != kFree || cover[start + size - 1] != kFree) continue;
      std::fill(cover.begin() + static_cast<std::ptrdiff_t>(start + 1),
                cover.begin() + static_cast<std::ptrdiff_t>(start + size), kInside);
      cover[start] = static_cast<std::uint32_t>(id);
    }
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (cover[i] == kFree) {
      out += text[i++];
    } else {
      out += *tokens[cover[i]];
      i += entities[cover[i]].size();
    }
  }
  return out;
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
      throw zorv_host::TypeError("replace() argument 2 must be str, not " + zorv_host::json_value_type_name(entity));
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
    throw zorv_host::AttributeError("'" + zorv_host::json_value_type_name(*map) + "' object has no attribute 'items'");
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
  std::vector<std::string> entities;
  std::vector<const std::string*> tokens;
  entities.reserve(ordered.size());
  tokens.reserve(ordered.size());
  for (auto& entry : ordered) {
    entities.push_back(std::move(entry.entity));
    tokens.push_back(entry.token);
  }
  return mask_all(composed(query), entities, tokens);
}

zorv_host::Task<ChunkPtr> MetadataPIIResolver::deanonymize_chunk(ChunkPtr chunk) {
  co_return deanonymized(chunk, metadata_field);
}

}  // namespace zorv_retrieval::retriever::pii_resolver
