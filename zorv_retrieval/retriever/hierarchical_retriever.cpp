/*
 * Runs a chain of retrievers level by level, where each level can be narrowed to the IDs found by
 * earlier levels through an "in" filter on its filter_key. _retrieve_single walks the levels in
 * order. For each one, _determine_constraint_ids collects IDs from the level before or from all
 * levels so far, _build_level_filter ANDs them with the caller's query_filter, and _retrieve_level
 * calls the level's retriever, drops chunks under score_threshold and keeps the top_k best. An
 * empty ID list ends the run with no results. The chunks of output_level, or of the last level,
 * are returned, optionally cut again to final_top_k, while the config classes check names, counts
 * and output_level up front.
 */
#include "zorv_retrieval/retriever/hierarchical_retriever.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "zorv_datastore/core/filters.hpp"
#include "zorv_retrieval/constants.hpp"

namespace zorv_retrieval::retriever {

namespace {

namespace filters = zorv_datastore::core::filters;
using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::Value;

// The names in the host's list notation: ['a', 'b'].
std::string name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (const auto& name : names) {
    // A separator goes in before every name but the first, since until then the text holds only
    // the opening bracket.
    if (text.size() > 1) text += ", ";
    text += zorv_host::repr_string(name);
  }
  return text + "]";
}

using zorv_host::prefix_length;

// None means there is no base filter, and any FilterNode is passed on as is. Every other type is a
// TypeError, so a bad query_filter fails before any level runs.
FilterNodePtr filter_argument(const Value& value) {
  if (value.is_none()) return nullptr;
  if (value.is<filters::FilterNode>()) return value.as<filters::FilterNode>();
  throw zorv_host::TypeError("`query_filter` must be a FilterClause, a QueryFilter or None, got " +
                             value.type_name());
}

const std::vector<ChunkPtr>* level_results(const HierarchicalRetriever::ResultsByLevel& results,
                                           std::string_view name) {
  // Returns a pointer into the results so no copy is made, or null when no entry carries that
  // name.
  for (const auto& [level_name, chunks] : results) {
    if (level_name == name) return &chunks;
  }
  return nullptr;
}

// The log lines of one level; built outside the coroutines, which g++ 12 miscompiles when they pass
// string literals to function templates.
std::string short_circuit_line(const std::string& name) {
  return "[Level '" + name + "'] Short-circuit: no constraint IDs available from prior levels";
}

std::string no_results_line(const std::string& name) {
  return "[Level '" + name + "'] No results after retrieval and filtering";
}

std::string level_line(const LevelConfig& level,
                       const std::optional<std::vector<std::string>>& constraint_ids, std::size_t before,
                       std::size_t kept) {
  // For example, level "docs" with 3 IDs, a threshold, 10 fetched and 4 kept gives "[Level 'docs']
  // constrained, constraint_ids=3 IDs, before_threshold=10, after_threshold=4".
  std::string text = "[Level '" + level.name + "'] " + (constraint_ids ? "constrained" : "unconstrained");
  text += ", constraint_ids=";
  text +=
      constraint_ids && !constraint_ids->empty() ? std::to_string(constraint_ids->size()) + " IDs" : "N/A";
  text += ", ";
  if (level.score_threshold) {
    text += "before_threshold=" + std::to_string(before) + ", after_threshold=" + std::to_string(kept);
  } else {
    text += "count=" + std::to_string(kept);
  }
  return text;
}

// The level retriever's keywords: the caller's, without the three that each level sets itself.
Kwargs level_keywords(Kwargs kwargs, const LevelConfig& level, const FilterNodePtr& level_filter) {
  // The caller's threshold is never forwarded. score_threshold is applied here after the call
  // instead, and without a level filter no query_filter key is set at all.
  Kwargs call;
  for (auto& [key, value] : kwargs) {
    if (key != PARAM_TOP_K && key != PARAM_THRESHOLD && key != PARAM_QUERY_FILTER)
      call.set(key, std::move(value));
  }
  call.set(std::string(PARAM_TOP_K), Value(level.top_k));
  if (level_filter) call.set(std::string(PARAM_QUERY_FILTER), Value(level_filter));
  return call;
}

// "query_filter" ahead of the caller's keywords; a second one is the host's TypeError.
Kwargs with_query_filter(FilterNodePtr query_filter, Kwargs extra) {
  Kwargs kwargs;
  kwargs.set(std::string(PARAM_QUERY_FILTER), Value(std::move(query_filter)));
  kwargs.merge_new(std::move(extra));
  return kwargs;
}

std::vector<ChunkPtr> at_or_above(std::vector<ChunkPtr> chunks, double threshold) {
  std::vector<ChunkPtr> kept;
  for (auto& chunk : chunks) {
    // A chunk with no score is dropped. The test keeps equal scores, so a threshold of 0.5 keeps
    // 0.5, while NaN fails the comparison and is dropped.
    const auto& score = checked_chunk(chunk, "score").score;
    if (score && *score >= threshold) kept.push_back(std::move(chunk));
  }
  return kept;
}

}  // namespace

// These strings are also the only spellings parse_constraint_mode accepts. An enum value outside
// the two cases yields an empty view.
std::string_view to_string(ConstraintMode mode) noexcept {
  switch (mode) {
    case ConstraintMode::ALL:
      return "all";
    case ConstraintMode::PREVIOUS:
      return "previous";
  }
  return "";
}

// Only the exact strings "all" and "previous" parse. Other strings, including other casing, and
// every non-string raise ValueError.
ConstraintMode parse_constraint_mode(const Value& value) {
  if (value.is_str()) {
    for (auto mode : {ConstraintMode::ALL, ConstraintMode::PREVIOUS}) {
      if (value.as_str() == to_string(mode)) return mode;
    }
  }
  throw zorv_host::ValueError(zorv_host::repr(value) + " is not a valid ConstraintMode");
}

// ---- LevelConfig ----

LevelConfig::LevelConfig(Fields fields)
    : name(std::move(*fields.name)),
      retriever(std::move(*fields.retriever)),
      top_k(*fields.top_k),
      filter_key(std::move(*fields.filter_key)),
      score_threshold(fields.score_threshold) {
  if (top_k <= 0) zorv_host::raise_validation_error("LevelConfig", "top_k", "Input should be greater than 0");
  // A ready ConstraintMode is taken as is. A raw host value goes through validate_constrain_by,
  // and its ValueError becomes a validation error for constrain_by that keeps the cause.
  if (auto* mode = std::get_if<ConstraintMode>(&fields.constrain_by)) {
    constrain_by = *mode;
  } else {
    try {
      constrain_by = validate_constrain_by(std::get<Value>(fields.constrain_by));
    } catch (const zorv_host::ValueError& error) {
      zorv_host::raise_validation_error("LevelConfig", "constrain_by", error.message(), error.cause());
    }
  }
}

std::optional<ConstraintMode> LevelConfig::validate_constrain_by(const Value& value) {
  // None leaves constrain_by empty, so the level always searches without an ID constraint.
  if (value.is_none()) return std::nullopt;
  try {
    return parse_constraint_mode(value);
  } catch (const zorv_host::ValueError&) {
    // The original parse error is carried along as the cause of this message, which lists the
    // accepted choices.
    throw zorv_host::ValueError("Invalid constrain_by value: " + zorv_host::str(value) +
                                    ". Must be one of: ['all', 'previous'] or None",
                                std::current_exception());
  }
}

// ---- HierarchicalRetrieverConfig ----

HierarchicalRetrieverConfig::HierarchicalRetrieverConfig(Fields fields)
    : levels(std::move(*fields.levels)),
      output_level(std::move(fields.output_level)),
      final_top_k(fields.final_top_k) {
  if (levels.empty()) {
    zorv_host::raise_validation_error("HierarchicalRetrieverConfig", "levels",
                                      "List should have at least 1 item after validation, not 0");
  }
  // An unset final_top_k means the output level is returned without a further cut.
  if (final_top_k && *final_top_k <= 0) {
    zorv_host::raise_validation_error("HierarchicalRetrieverConfig", "final_top_k",
                                      "Input should be greater than 0");
  }
  validate_config();
}

const HierarchicalRetrieverConfig& HierarchicalRetrieverConfig::validate_config() const {
  std::vector<std::string> names;
  names.reserve(levels.size());
  for (const auto& level : levels) names.push_back(level.name);
  // A duplicate shrinks the set. For example, ["a", "b", "a"] gives a set of 2 against 3 names,
  // and the message then lists all names.
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) {
    zorv_host::raise_validation_error("HierarchicalRetrieverConfig", "levels",
                                      "Level names must be unique, got duplicates in: " + name_list(names));
  }
  // Must match a level name exactly. When unset, the last level is chosen at retrieval time.
  if (output_level && std::find(names.begin(), names.end(), *output_level) == names.end()) {
    zorv_host::raise_validation_error(
        "HierarchicalRetrieverConfig", "output_level",
        "output_level '" + *output_level + "' not found in level names: " + name_list(names));
  }
  return *this;
}

// ---- HierarchicalRetriever ----

HierarchicalRetriever::HierarchicalRetriever(std::shared_ptr<HierarchicalRetrieverConfig> config_)
    : config(std::move(config_)) {
  // Only construction is checked here. The pointer can still be cleared later, which
  // _retrieve_single checks again.
  if (!config)
    throw zorv_host::TypeError("config must be a HierarchicalRetrieverConfig instance, got NoneType");
}

Task<std::vector<ChunkPtr>> HierarchicalRetriever::retrieve(std::optional<std::string> query,
                                                            FilterNodePtr query_filter, Kwargs kwargs) {
  // Folds the explicit filter into the keywords and hands both to the keyword-taking overload of
  // the same name.
  return retrieve(std::move(query), with_query_filter(std::move(query_filter), std::move(kwargs)));
}

Task<std::vector<std::vector<ChunkPtr>>> HierarchicalRetriever::retrieve(std::vector<std::string> queries,
                                                                         FilterNodePtr query_filter,
                                                                         Kwargs kwargs) {
  return retrieve(std::move(queries), with_query_filter(std::move(query_filter), std::move(kwargs)));
}

Task<std::vector<ChunkPtr>> HierarchicalRetriever::_retrieve_single(std::optional<std::string> query,
                                                                    Kwargs kwargs) {
  // Held for the whole call, so that replacing `config` meanwhile neither frees it nor mixes two.
  const std::shared_ptr<HierarchicalRetrieverConfig> run_config = config;
  if (!run_config) throw zorv_host::none_has_no_attribute("levels");
  // Popped so it is not forwarded as a plain keyword. It serves as the base filter of every level.
  const FilterNodePtr base_filter = filter_argument(kwargs.pop(PARAM_QUERY_FILTER));

  ResultsByLevel results_by_level;
  for (std::size_t index = 0; index < run_config->levels.size(); ++index) {
    // A copy: the caller may edit the configuration while this level is awaited.
    LevelConfig level = run_config->levels[index];
    auto constraint_ids = _determine_constraint_ids(level, index, results_by_level);
    // No later level could match an empty ID list, so the whole call returns empty without
    // querying. This holds even when output_level names an earlier level that did find results.
    if (constraint_ids && constraint_ids->empty()) {
      _logger().info(short_circuit_line(level.name));
      co_return std::vector<ChunkPtr>{};
    }
    auto level_filter = _build_level_filter(base_filter, level, constraint_ids);
    // Copied because `level` is moved into _retrieve_level on the next line.
    const std::string name = level.name;
    // `kwargs` is passed by copy, so every level receives the same caller keywords.
    auto chunks = co_await _retrieve_level(std::move(level), query, std::move(level_filter),
                                           std::move(constraint_ids), kwargs);
    const bool empty = chunks.empty();
    // A level that reuses an earlier name replaces that entry; the level just run is always last.
    auto found = std::find_if(results_by_level.begin(), results_by_level.end(),
                              [&name](const auto& entry) { return entry.first == name; });
    if (found != results_by_level.end()) results_by_level.erase(found);
    results_by_level.emplace_back(name, std::move(chunks));
    if (empty) _logger().info(no_results_line(name));
  }

  std::string output_level;
  // An empty output_level string counts as unset.
  if (run_config->output_level && !run_config->output_level->empty()) {
    output_level = *run_config->output_level;
  } else if (!run_config->levels.empty()) {
    output_level = run_config->levels.back().name;
  }
  const auto* kept = level_results(results_by_level, output_level);
  // A copy of the chosen level's chunks, or empty when no entry has that name.
  std::vector<ChunkPtr> candidates = kept ? *kept : std::vector<ChunkPtr>{};
  // Re-sorts the output level by score with the same tie rule before cutting.
  if (run_config->final_top_k) candidates = _stable_sort_and_limit(candidates, *run_config->final_top_k);
  co_return candidates;
}

std::optional<std::vector<std::string>> HierarchicalRetriever::_determine_constraint_ids(
    const LevelConfig& level, std::size_t level_idx, const ResultsByLevel& results_by_level) const {
  // The first level is never constrained, whatever its constrain_by says.
  if (!level.constrain_by || level_idx == 0) return std::nullopt;
  std::vector<std::string> ids;
  // PREVIOUS keeps the previous level's IDs in order, duplicates included.
  if (*level.constrain_by == ConstraintMode::PREVIOUS) {
    // The level just before is the last entry: the call's own levels decide, never `config`, which
    // may have been replaced while a level was awaited.
    if (!results_by_level.empty()) {
      const auto& previous = results_by_level.back().second;
      ids.reserve(previous.size());
      for (const auto& chunk : previous) ids.push_back(checked_chunk(chunk, "id").id);
    }
    return ids;
  }
  // ALL dedups in first-seen order across levels. For example, levels giving [x, y] and [y, z]
  // yield [x, y, z]. The views point into chunk IDs that results_by_level keeps alive for this
  // loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, chunks] : results_by_level) {
    for (const auto& chunk : chunks) {
      const std::string& id = checked_chunk(chunk, "id").id;
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  return ids;
}

FilterNodePtr HierarchicalRetriever::_build_level_filter(
    const FilterNodePtr& base_filter, const LevelConfig& level,
    const std::optional<std::vector<std::string>>& constraint_ids) const {
  // Without constraints the base filter passes through unchanged and may be null. Otherwise the
  // IDs become an "in" test on the level's filter_key, ANDed with the base when one exists.
  if (!constraint_ids) return base_filter;
  FilterNodePtr constraint =
      filters::in_(level.filter_key, zorv_host::List(constraint_ids->begin(), constraint_ids->end()));
  if (!base_filter) return constraint;
  return std::make_shared<filters::QueryFilter>(
      std::vector<FilterNodePtr>{base_filter, std::move(constraint)}, filters::FilterCondition::AND);
}

Task<std::vector<ChunkPtr>> HierarchicalRetriever::_retrieve_level(
    LevelConfig level, std::optional<std::string> query, FilterNodePtr level_filter,
    std::optional<std::vector<std::string>> constraint_ids, Kwargs kwargs) {
  Kwargs call = level_keywords(std::move(kwargs), level, level_filter);
  if (!level.retriever) throw zorv_host::none_has_no_attribute("retrieve");
  // `level` holds the retriever alive while it runs.
  auto chunks = co_await level.retriever->retrieve(std::move(query), std::move(call));
  // Counted before the threshold, so the log line can show both sizes.
  const std::size_t before = chunks.size();
  if (level.score_threshold) chunks = at_or_above(std::move(chunks), *level.score_threshold);
  // Sorting and the top_k cut apply even when no threshold is set.
  chunks = _stable_sort_and_limit(chunks, level.top_k);
  _logger().info(level_line(level, constraint_ids, before, chunks.size()));
  co_return chunks;
}

std::vector<ChunkPtr> HierarchicalRetriever::_stable_sort_and_limit(const std::vector<ChunkPtr>& chunks,
                                                                    std::int64_t limit) {
  // A missing score ranks as -inf; so does NaN, which would otherwise break the strict weak order
  // the sort relies on.
  auto rank = [](const ChunkPtr& chunk) {
    return chunk->score && !std::isnan(*chunk->score) ? *chunk->score
                                                      : -std::numeric_limits<double>::infinity();
  };
  // Every entry is checked before the sort, which would otherwise read through a null one.
  for (const auto& chunk : chunks) checked_chunk(chunk, "score");
  std::vector<ChunkPtr> sorted = chunks;
  std::stable_sort(sorted.begin(), sorted.end(), [&rank](const ChunkPtr& a, const ChunkPtr& b) {
    const double rank_a = rank(a);
    const double rank_b = rank(b);
    // Higher rank comes first, and ties go by ascending ID. For example, scores 0.9 "b", 0.9 "a"
    // and none "c" order as a, b, c, so the stable order only matters when rank and ID are both
    // equal.
    if (rank_a != rank_b) return rank_a > rank_b;
    return a->id < b->id;
  });
  // prefix_length bounds the kept count by the limit and the vector's size.
  sorted.resize(prefix_length(sorted.size(), limit));
  return sorted;
}

}  // namespace zorv_retrieval::retriever
