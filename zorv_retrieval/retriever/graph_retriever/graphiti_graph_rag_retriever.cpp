/*
 * Implements GraphitiGraphRAGRetriever. `retrieve` keeps the retriever alive while `_retrieve`
 * runs. `_retrieve` first reads the return type and the counts, and raises on bad values before
 * any search. It then asks the store for facts and, when episodes are included, runs a BM25
 * episode search on the store's client. It cuts each list to its count and converts the result to
 * the chosen shape. Both searches use the same group filter from `_group_ids`. The helpers in the
 * anonymous namespace handle kwargs, counts and section text.
 */
#include "zorv_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "graphiti/graphiti.hpp"
#include "zorv_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

using graphiti::EntityEdge;
using graphiti::EpisodicNode;
using zorv_host::Json;
using zorv_host::Task;
using zorv_host::Value;
using Separators = GraphitiRetrieverSeparators;

namespace {

// Marked noreturn so it can end a function or follow a switch without a return value after it.
[[noreturn]] void invalid_return_type(std::string_view text) {
  throw zorv_host::ValueError(fmt::format("Invalid return type: {}", text));
}

// The shape named by the "return_type" keyword, else `fallback`; ValueError for any value that
// names none of the three shapes this retriever produces.
ReturnType return_type_of(const zorv_host::Kwargs& kwargs, ReturnType fallback) {
  const Value* given = kwargs.find("return_type");
  if (!given) return fallback;
  // A value that is not a string fails the parse, and the message shows its `str` form. For
  // example, None gives "Invalid return type: None" and 3 gives "Invalid return type: 3". A string
  // that parses to DICT is refused the same way.
  const auto parsed = given->is_str() ? parse_return_type(given->as_str()) : std::nullopt;
  if (!parsed || *parsed == ReturnType::DICT) invalid_return_type(zorv_host::str(*given));
  return *parsed;
}

// A count read from the retrieval parameters, named by the key it came from.
struct Count {
  // Refers to the key text passed to `count_param` or to the "num_results" literal; that text must
  // outlive the Count.
  std::string_view key;
  const Value* value = nullptr;  // null: the default
};

// An absent value gives the default. A value that is not an int raises TypeError naming the key
// and the value's type; in the tests a bool or a float is refused this way. A negative value
// raises ValueError. Zero is accepted and asks for nothing.
std::int64_t count_of(const Count& count) {
  if (!count.value) return GraphitiRetrieverConfig::DEFAULT_NUM_RESULTS;
  if (!count.value->is_int()) {
    throw zorv_host::TypeError(fmt::format("`{}` must be an integer, got {}", count.key, count.value->type_name()));
  }
  const std::int64_t n = count.value->as_int();
  if (n < 0) throw zorv_host::ValueError(fmt::format("`{}` must not be negative, got {}", count.key, n));
  return n;
}

// "num_facts" or "num_episodes" when given, else "num_results" when given, else the default.
Count count_param(const zorv_host::Dict& params, std::string_view key) {
  // The kind's own key wins even when its value is invalid, so a bad "num_facts" is reported even
  // if "num_results" is fine. For example, {"num_results": 3, "num_facts": 7} gives 7 facts and 3
  // episodes. When neither key is present the value is null, and `count_of` returns the default.
  if (const Value* own = params.find(key)) return {key, own};
  return {"num_results", params.find("num_results")};
}

// The views point into `facts` and are valid only while it lives. Facts with empty text are
// skipped.
std::vector<std::string_view> fact_texts(const std::vector<EntityEdge>& facts) {
  std::vector<std::string_view> texts;
  for (const auto& fact : facts) {
    if (!fact.fact.empty()) texts.emplace_back(fact.fact);
  }
  return texts;
}

// The same as `fact_texts`, for episode content; the views point into `episodes`.
std::vector<std::string_view> episode_texts(const std::vector<EpisodicNode>& episodes) {
  std::vector<std::string_view> texts;
  for (const auto& episode : episodes) {
    if (!episode.content.empty()) texts.emplace_back(episode.content);
  }
  return texts;
}

// `header`, a newline, then `texts` joined by `separator`; nothing when there are no texts.
std::string section(std::string_view header, const std::vector<std::string_view>& texts, std::string_view separator) {
  if (texts.empty()) return {};
  return fmt::format("{}\n{}", header, fmt::join(texts, separator));
}

}  // namespace

GraphitiGraphRAGRetriever::GraphitiGraphRAGRetriever(std::shared_ptr<GraphitiGraphRAGDataStore> data_store,
                                                     bool include_episodes, ReturnType default_return_type)
    : _data_store(std::move(data_store)),
      _include_episodes(include_episodes),
      _default_return_type(default_return_type) {
  // A null store is refused here, so every later `_data_store->` call can dereference it without a
  // check.
  if (!_data_store) {
    throw zorv_host::TypeError("`data_store` must be an instance of GraphitiGraphRAGDataStore, got NoneType");
  }
  // DICT is refused at construction, so the default can never bring DICT into `_retrieve`'s
  // switch.
  if (_default_return_type == ReturnType::DICT) invalid_return_type(to_string(_default_return_type));
}

Task<GraphResult> GraphitiGraphRAGRetriever::retrieve(std::string query, std::optional<zorv_host::Dict> retrieval_params,
                                                      zorv_core::event::EventEmitterPtr, zorv_host::Kwargs kwargs) {
  // `weak_from_this().lock()` gives the owning pointer, or null when the retriever is not owned by
  // a shared_ptr. Per the header, the retrieval holds that pointer until it ends. The event
  // emitter is unnamed and not used.
  return zorv_host::keep_alive(weak_from_this().lock(),
                               _retrieve(std::move(query), std::move(retrieval_params), std::move(kwargs)));
}

// The parameters are taken by value so the coroutine owns them across each suspension.
Task<GraphResult> GraphitiGraphRAGRetriever::_retrieve(std::string query,
                                                       std::optional<zorv_host::Dict> retrieval_params,
                                                       zorv_host::Kwargs kwargs) {
  // The return type and both counts are read before the first `co_await`, so bad input raises
  // before the store or the client is called.
  const ReturnType return_type = return_type_of(kwargs, _default_return_type);
  // Missing params act as an empty dict, so every count takes its default.
  const zorv_host::Dict params = retrieval_params ? std::move(*retrieval_params) : zorv_host::Dict();
  const std::int64_t num_facts = count_of(count_param(params, "num_facts"));
  // The episode count is read only when episodes are searched.
  const std::int64_t num_episodes = _include_episodes ? count_of(count_param(params, "num_episodes")) : 0;

  // The query is copied here because the episode search still needs it; it is moved only in that
  // last use.
  std::vector<EntityEdge> facts = co_await _data_store->query(query, num_facts, _group_ids());
  // The store may return more than it was asked for, so the list is cut to `num_facts`. The cast
  // is valid because `count_of` refused negative values.
  if (facts.size() > static_cast<std::size_t>(num_facts)) facts.resize(static_cast<std::size_t>(num_facts));

  std::vector<EpisodicNode> episodes;
  // When episodes are excluded, `episodes` stays empty and the client is never called.
  if (_include_episodes) episodes = co_await _search_episodes(std::move(query), num_episodes);

  switch (return_type) {
    case ReturnType::CHUNKS: co_return _convert_to_chunks(facts, episodes);
    case ReturnType::STRINGS: co_return _convert_to_strings(facts, episodes);
    case ReturnType::STRING: co_return _convert_to_string(facts, episodes);
    case ReturnType::DICT: break;
  }
  invalid_return_type(to_string(return_type));  // refused above; kept for the switch's completeness
}

std::optional<std::vector<std::string>> GraphitiGraphRAGRetriever::_group_ids() const {
  const std::string& index_name = _data_store->index_name();
  // An empty index name gives no group filter, so both searches cover every group.
  if (index_name.empty()) return std::nullopt;
  return std::vector<std::string>{index_name};
}

Task<std::vector<EpisodicNode>> GraphitiGraphRAGRetriever::_search_episodes(std::string query,
                                                                            std::int64_t num_episodes) {
  graphiti::SearchConfig config;
  // Only the episode part of the config is set, and only to BM25. The other fields, such as the
  // result limit, keep their defaults, so the client may return fewer episodes than
  // `num_episodes`.
  config.episode_config = graphiti::EpisodeSearchConfig{{graphiti::EpisodeSearchMethod::bm25}};
  // The episode search goes straight to the store's graph client rather than through the store.
  const std::shared_ptr<graphiti::Graphiti> client = _data_store->_graphiti();
  graphiti::SearchResults results = co_await client->search_(std::move(query), std::move(config), _group_ids());
  std::vector<EpisodicNode> episodes = std::move(results.episodes);
  if (num_episodes >= 0 && episodes.size() > static_cast<std::size_t>(num_episodes)) {
    episodes.resize(static_cast<std::size_t>(num_episodes));
  }
  co_return episodes;
}

// The store's fact fields are copied into the metadata as they are. The two timestamps are added
// only when present, and are never set to null.
Json GraphitiGraphRAGRetriever::_build_fact_metadata(const EntityEdge& fact) const {
  Json metadata = Json::object();
  metadata["type"] = "fact";
  metadata["uuid"] = fact.uuid;
  metadata["name"] = fact.name;
  metadata["source_node_uuid"] = fact.source_node_uuid;
  metadata["target_node_uuid"] = fact.target_node_uuid;
  if (fact.valid_at) metadata["valid_at"] = fact.valid_at->isoformat();
  if (fact.invalid_at) metadata["invalid_at"] = fact.invalid_at->isoformat();
  return metadata;
}

Json GraphitiGraphRAGRetriever::_build_episode_metadata(const EpisodicNode& episode) const {
  Json metadata = Json::object();
  metadata["type"] = "episode";
  metadata["uuid"] = episode.uuid;
  metadata["name"] = episode.name;
  // The episode source enum is stored by its string name, such as "message".
  metadata["source"] = std::string(graphiti::to_string(episode.source));
  metadata["source_description"] = episode.source_description;
  metadata["group_id"] = episode.group_id;
  if (episode.valid_at) metadata["valid_at"] = episode.valid_at->isoformat();
  return metadata;
}

std::vector<ChunkPtr> GraphitiGraphRAGRetriever::_convert_to_chunks(const std::vector<EntityEdge>& facts,
                                                                    const std::vector<EpisodicNode>& episodes) const {
  std::vector<ChunkPtr> chunks;
  for (const auto& fact : facts) {
    // Each chunk's id is the fact's uuid and it has no score. Facts with empty text are skipped,
    // in line with the other two shapes.
    if (!fact.fact.empty()) chunks.push_back(zorv_core::schema::make_chunk(fact.uuid, fact.fact, _build_fact_metadata(fact)));
  }
  for (const auto& episode : episodes) {
    if (!episode.content.empty()) {
      chunks.push_back(zorv_core::schema::make_chunk(episode.uuid, episode.content, _build_episode_metadata(episode)));
    }
  }
  return chunks;
}

std::vector<std::string> GraphitiGraphRAGRetriever::_convert_to_strings(const std::vector<EntityEdge>& facts,
                                                                        const std::vector<EpisodicNode>& episodes) const {
  std::vector<std::string> texts;
  // Each view is copied into an owned string, because the views point into the `facts` and
  // `episodes` vectors.
  for (auto text : fact_texts(facts)) texts.emplace_back(text);
  for (auto text : episode_texts(episodes)) texts.emplace_back(text);
  return texts;
}

std::string GraphitiGraphRAGRetriever::_convert_to_string(const std::vector<EntityEdge>& facts,
                                                          const std::vector<EpisodicNode>& episodes) const {
  // For facts "A" and "B" and episode "C", the result is
  // "-----Facts(KG)-----\nA\n\nB\n\n-----Episodes-----\nC".
  std::string facts_section = section(Separators::FACTS, fact_texts(facts), Separators::FACT);
  std::string episodes_section = section(Separators::EPISODES, episode_texts(episodes), Separators::EPISODE);
  // When one section is empty, the other is returned alone with no section separator. When both
  // are empty, the result is "".
  if (facts_section.empty()) return episodes_section;
  if (episodes_section.empty()) return facts_section;
  facts_section += Separators::SECTION;
  return facts_section + episodes_section;
}

}  // namespace zorv_retrieval::retriever::graph_retriever
