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

// Whether `c` belongs to a script whose words run on into their neighbours in writing, so that the
// text marks no word boundary to look for: Han, Hiragana, Katakana, Thai, Lao, Khmer and Myanmar,
// written without spaces between words, and Hangul, whose particles attach to the word before them
// (their blocks and extensions).
bool is_open_script(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x0E00, 0x0EFF},    // Thai, Lao
      {0x1000, 0x109F},    // Myanmar
      {0x1100, 0x11FF},    // Hangul jamo
      {0x1780, 0x17FF},    // Khmer
      {0x19E0, 0x19FF},    // Khmer symbols
      {0x2E80, 0x2FDF},    // CJK and Kangxi radicals
      {0x3005, 0x3007},    // iteration mark, closing mark, ideographic zero
      {0x3021, 0x3029},    // Hangzhou numerals
      {0x3038, 0x303B},    // Hangzhou numerals, vertical iteration mark
      {0x3040, 0x30FF},    // Hiragana, Katakana
      {0x3131, 0x318E},    // Hangul compatibility jamo
      {0x31F0, 0x31FF},    // Katakana phonetic extensions
      {0x3400, 0x4DBF},    // CJK extension A
      {0x4E00, 0x9FFF},    // CJK unified ideographs
      {0xA960, 0xA97F},    // Hangul jamo extended A
      {0xA9E0, 0xA9FF},    // Myanmar extended B
      {0xAA60, 0xAA7F},    // Myanmar extended A
      {0xAC00, 0xD7FF},    // Hangul syllables, Hangul jamo extended B
      {0xF900, 0xFAFF},    // CJK compatibility ideographs
      {0xFF66, 0xFF9F},    // half-width Katakana
      {0xFFA0, 0xFFDC},    // half-width Hangul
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

// The scripts whose one-letter proclitics (conjunctions, prepositions, the Hebrew article and
// relative) are written joined to the word they precede.
enum class ProcliticScript : std::uint8_t { kNone, kArabic, kHebrew };

// The script of which `c` is a one-letter proclitic: Arabic و ف ب ل ك, Hebrew ו ה ב כ ל מ ש.
ProcliticScript proclitic_of(char32_t c) {
  switch (c) {
    case U'\u0648':  // waw
    case U'\u0641':  // fa
    case U'\u0628':  // ba
    case U'\u0644':  // lam
    case U'\u0643':  // kaf
      return ProcliticScript::kArabic;
    case U'\u05D5':  // vav
    case U'\u05D4':  // he
    case U'\u05D1':  // bet
    case U'\u05DB':  // kaf
    case U'\u05DC':  // lamed
    case U'\u05DE':  // mem
    case U'\u05E9':  // shin
      return ProcliticScript::kHebrew;
    default:
      return ProcliticScript::kNone;
  }
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; }));
}

// The extended grapheme clusters of a valid UTF-8 text, with what masking asks of each: whether it
// belongs to a word (it holds a word character, or begins with a combining mark, which continues
// whatever it follows), whether its script marks word boundaries at all, and whether it ends a run
// of proclitics that begins a word.
class GraphemeClusters {
 public:
  struct Traits {
    bool word = false;
    bool open = false;
    // A proclitic letter with only combining marks after it (its vowel signs).
    ProcliticScript proclitic = ProcliticScript::kNone;
    // The script of the run of one or more proclitics that begins a word and ends with this
    // cluster; none where the word began otherwise.
    ProcliticScript proclitics_before = ProcliticScript::kNone;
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
        auto& first = traits_[cluster];
        first.word = is_mark(c.code_point);
        first.proclitic = proclitic_of(c.code_point);
      } else if (!is_mark(c.code_point)) {
        traits_[cluster].proclitic = ProcliticScript::kNone;
      }
      traits_[cluster].word = traits_[cluster].word || is_word(c.code_point);
      traits_[cluster].open = traits_[cluster].open || is_open_script(c.code_point);
      for (std::size_t i = 0; i < c.size; ++i) begin_[pos + i] = cluster;
      previous = c.code_point;
      pos += c.size;
    }
    // Proclitic runs, from the start of each word.
    bool word_start = true;
    ProcliticScript run = ProcliticScript::kNone;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (begin_[pos] != pos) continue;
      auto& traits = traits_[pos];
      if (!traits.word) {
        word_start = true;
        run = ProcliticScript::kNone;
      } else if (traits.proclitic != ProcliticScript::kNone &&
                 (word_start || (run != ProcliticScript::kNone && run == traits.proclitic))) {
        word_start = false;
        run = traits.proclitic;
      } else {
        word_start = false;
        run = ProcliticScript::kNone;
      }
      traits.proclitics_before = run;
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
// or its neighbour is in a script that marks no word boundaries (Han, kana, Thai, Hangul...)
// passes both rules: there the text shows no boundary to look for. So does a start preceded only
// by one or more proclitics of one script, the first of them beginning the word (Arabic "وأحمد",
// Hebrew "ולדוד"): nothing else of the word comes before the occurrence.
bool stands_apart(const GraphemeClusters& clusters, std::size_t start, std::size_t end) {
  if (!clusters.is_boundary(start) || !clusters.is_boundary(end)) return false;
  const auto before = clusters.ending_at(start);
  const auto first = clusters.starting_at(start);
  const auto last = clusters.ending_at(end);
  const auto after = clusters.starting_at(end);
  const bool open_start = before.open || first.open || before.proclitics_before != ProcliticScript::kNone;
  const bool open_end = last.open || after.open;
  const bool bounded = (open_start || before.word != first.word) && (open_end || last.word != after.word);
  const bool isolated = (open_start || !before.word) && (open_end || !after.word);
  return bounded || isolated;
}

// Aho-Corasick automaton over a set of byte strings (the entities when masking, the tokens spelled
// backwards when restoring): one pass over a text finds every occurrence of every pattern, whatever
// their number and length.
class PatternAutomaton {
  using Edge = std::pair<unsigned char, std::uint32_t>;

 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kRoot = 0;

  // Room for patterns of `bytes` bytes in all, so that adding them moves no node.
  void reserve(std::size_t bytes) { nodes_.reserve(bytes + 1); }

  // Adds the pattern of chars [first, last), not empty, under `id`; the first id given for a
  // spelling keeps it.
  template <typename Chars>
  void add(Chars first, Chars last, std::uint32_t id) {
    std::uint32_t node = kRoot;
    for (; first != last; ++first) {
      const auto byte = static_cast<unsigned char>(*first);
      const std::uint32_t existing = child(node, byte);
      if (existing != kNone) {
        node = existing;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(nodes_.size());
      auto& parent = nodes_[node];
      if (parent.first_child == kNone) {
        parent.first_byte = byte;
        parent.first_child = next;
      } else {
        if (parent.more_children == kNone) {
          parent.more_children = static_cast<std::uint32_t>(more_children_.size());
          more_children_.emplace_back();
        }
        auto& more = more_children_[parent.more_children];
        more.insert(std::lower_bound(more.begin(), more.end(), Edge{byte, 0}), Edge{byte, next});
      }
      const std::uint32_t depth = parent.depth + 1;
      nodes_.emplace_back();  // `parent` is not used past here
      nodes_.back().depth = depth;
      node = next;
    }
    if (nodes_[node].id == kNone) nodes_[node].id = id;
  }

  // Links each node to its longest proper suffix in the automaton and to the nearest such suffix
  // that is a pattern. Call once, after the last `add`.
  void link() {
    std::vector<std::uint32_t> queue{kRoot};
    queue.reserve(nodes_.size());
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t parent = queue[head];
      const auto link_child = [&](unsigned char byte, std::uint32_t node) {
        const std::uint32_t fail = parent == kRoot ? kRoot : step(nodes_[parent].fail, byte);
        nodes_[node].fail = fail;
        nodes_[node].output = nodes_[fail].id != kNone ? fail : nodes_[fail].output;
        queue.push_back(node);
      };
      if (nodes_[parent].first_child == kNone) continue;
      link_child(nodes_[parent].first_byte, nodes_[parent].first_child);
      if (nodes_[parent].more_children == kNone) continue;
      for (const auto& [byte, node] : more_children_[nodes_[parent].more_children]) link_child(byte, node);
    }
  }

  // The node reached from `node` on byte `c`: the longest suffix of the bytes read so far that
  // begins a pattern. Over a whole text the steps cost its length in all.
  std::uint32_t step(std::uint32_t node, unsigned char c) const {
    for (;;) {
      const std::uint32_t next = child(node, c);
      if (next != kNone) return next;
      if (node == kRoot) return kRoot;
      node = nodes_[node].fail;
    }
  }

  // The longest pattern ending where `node` was reached (a node for `depth` and `id`), or kNone.
  std::uint32_t longest_match(std::uint32_t node) const {
    return nodes_[node].id != kNone ? node : nodes_[node].output;
  }
  std::size_t depth(std::uint32_t node) const { return nodes_[node].depth; }
  std::uint32_t id(std::uint32_t node) const { return nodes_[node].id; }

  // Calls `found(start, end, id)` for every occurrence in `text`, in the order of their ends.
  template <typename Found>
  void scan(std::string_view text, Found&& found) const {
    std::uint32_t node = kRoot;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = step(node, static_cast<unsigned char>(text[i]));
      for (std::uint32_t hit = longest_match(node); hit != kNone; hit = nodes_[hit].output) {
        found(i + 1 - nodes_[hit].depth, i + 1, nodes_[hit].id);
      }
    }
  }

 private:
  struct Node {
    std::uint32_t id = kNone;      // the pattern spelled by the path to this node
    std::uint32_t fail = kRoot;    // longest proper suffix that is a node
    std::uint32_t output = kNone;  // longest proper suffix that is a pattern
    std::uint32_t depth = 0;       // bytes from the root
    // The first edge added is held in the node, since most nodes of a trie have one child; the
    // others are sorted by byte.
    std::uint32_t first_child = kNone;
    std::uint32_t more_children = kNone;  // in `more_children_`
    unsigned char first_byte = 0;
  };

  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    const auto& n = nodes_[node];
    if (n.first_child == kNone) return kNone;
    if (n.first_byte == c) return n.first_child;
    if (n.more_children == kNone) return kNone;
    const auto& more = more_children_[n.more_children];
    const auto it = std::lower_bound(more.begin(), more.end(), Edge{c, 0});
    return it != more.end() && it->first == c ? it->second : kNone;
  }

  std::vector<Node> nodes_{1};
  std::vector<std::vector<Edge>> more_children_;
};

// Masks `text` (valid UTF-8) in one pass. Every occurrence of every entity is found on `text`
// itself and judged there, so a token never meets the entities; where occurrences that stand apart
// overlap, the one earlier in `entities` (longest first) wins, then the earlier one of an entity.
std::string mask_all(std::string_view text, const std::vector<std::string>& entities,
                     const std::vector<const std::string*>& tokens) {
  PatternAutomaton automaton;
  std::size_t bytes = 0;
  for (const auto& entity : entities) bytes += entity.size();
  automaton.reserve(bytes);
  for (std::size_t id = 0; id < entities.size(); ++id)
    automaton.add(entities[id].begin(), entities[id].end(), static_cast<std::uint32_t>(id));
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

// Restores `content` in one pass from left to right: at each position the longest token starting
// there is replaced by its entity, and the entity is not read again. The longest token starting at
// every position comes from one backward pass of an automaton over the tokens spelled backwards:
// after reading content[i..] from its end, the automaton's longest match is the longest reversed
// token that ends there, that is the longest token that content[i..] begins with. Both passes cost
// the content's length, whatever the tokens' number and length.
std::string restore(std::string_view content, const Json& map) {
  std::vector<std::string_view> entities;
  PatternAutomaton reversed_tokens;
  std::size_t bytes = 0;
  for (const auto& [token, entity] : map.items()) bytes += token.size();
  reversed_tokens.reserve(bytes);
  for (const auto& [token, entity] : map.items()) {
    if (!entity.is_string()) {
      throw zorv_host::TypeError("replace() argument 2 must be str, not " +
                                 zorv_host::json_value_type_name(entity));
    }
    if (token.empty()) continue;
    // The first pair wins when a map spells one token twice.
    reversed_tokens.add(token.rbegin(), token.rend(), static_cast<std::uint32_t>(entities.size()));
    entities.push_back(entity.get_ref<const std::string&>());
  }
  reversed_tokens.link();

  // Where a token starts and the automaton's node for the longest one, by decreasing position.
  struct Start {
    std::size_t position;
    std::uint32_t node;
  };
  std::vector<Start> starts;
  std::uint32_t node = PatternAutomaton::kRoot;
  for (std::size_t i = content.size(); i-- > 0;) {
    node = reversed_tokens.step(node, static_cast<unsigned char>(content[i]));
    const std::uint32_t match = reversed_tokens.longest_match(node);
    if (match != PatternAutomaton::kNone) starts.push_back({i, match});
  }

  std::string out;
  out.reserve(content.size());
  std::size_t done = 0;  // content before it is restored
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (it->position < done) continue;  // inside a token already replaced
    out.append(content, done, it->position - done);
    out += entities[reversed_tokens.id(it->node)];
    done = it->position + reversed_tokens.depth(it->node);
  }
  out.append(content, done);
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
    throw zorv_host::AttributeError("'" + zorv_host::json_value_type_name(*map) +
                                    "' object has no attribute 'items'");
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
