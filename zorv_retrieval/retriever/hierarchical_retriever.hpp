#pragma once
// Coarse-to-fine retrieval over levels of a document hierarchy (corpus, document, section,
// chunk...). Each level asks its own retriever; a constrained level only asks for the items whose
// parent-id field (`filter_key`) holds the id of a chunk kept at earlier levels. The result is the
// chunks of one chosen level, optionally capped.

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_host/model.hpp"
#include "zorv_retrieval/retriever/retriever.hpp"

namespace zorv_retrieval::retriever {

using zorv_core::schema::ChunkPtr;
using zorv_datastore::core::filters::FilterNodePtr;

// How earlier levels constrain a level.
enum class ConstraintMode {
  ALL,       // "all": by the ids of the chunks kept at every earlier level
  PREVIOUS,  // "previous": by the ids of the chunks kept at the level just before
};

// "all", "previous".
std::string_view to_string(ConstraintMode mode) noexcept;
// The member whose value is `value`, compared exactly; ValueError "<repr> is not a valid
// ConstraintMode" for anything else (another type included).
ConstraintMode parse_constraint_mode(const zorv_host::Value& value);

// One level of a hierarchical run.
class LevelConfig {
 public:
  using Retriever = BaseRetriever<std::vector<ChunkPtr>>;

  // What `constrain_by` is given: a member, or a raw value (None, or a member's string value) that
  // `validate_constrain_by` converts.
  using ConstrainByInput = std::variant<zorv_host::Value, ConstraintMode>;

  struct Fields {
    zorv_host::Required<std::string> name;
    zorv_host::Required<std::shared_ptr<Retriever>> retriever;
    zorv_host::Required<std::int64_t> top_k;
    zorv_host::Required<std::string> filter_key;
    ConstrainByInput constrain_by = zorv_host::Value();
    std::optional<double> score_threshold = std::nullopt;
  };

  // ValidationError naming LevelConfig and the field: `top_k` not greater than 0, or a
  // `constrain_by` that names no mode. `retriever` is stored as it comes, null included.
  explicit LevelConfig(Fields fields);

  // None stays none; any other value must be the value of a member ("all", "previous"), else
  // ValueError "Invalid constrain_by value: <value>. Must be one of: ['all', 'previous'] or None",
  // caused by the failed lookup.
  static std::optional<ConstraintMode> validate_constrain_by(const zorv_host::Value& value);

  std::string name;                            // unique within a configuration
  std::shared_ptr<Retriever> retriever;        // serves this level
  std::int64_t top_k;                          // most chunks kept; also the retriever's `top_k`
  std::string filter_key;                      // the field compared with the constraint ids
  std::optional<ConstraintMode> constrain_by;  // none: unconstrained
  std::optional<double> score_threshold;       // inclusive; none: no threshold
};

// The levels of a hierarchical run, in the order they run.
class HierarchicalRetrieverConfig : public zorv_host::Object {
 public:
  struct Fields {
    zorv_host::Required<std::vector<LevelConfig>> levels;    // List of level configurations in order
    std::optional<std::string> output_level = std::nullopt;  // Name of the level to output results from
    std::optional<std::int64_t> final_top_k = std::nullopt;  // Maximum number of final results to return
  };

  // ValidationError naming HierarchicalRetrieverConfig and the field: no levels, `final_top_k` not
  // greater than 0, then the checks of `validate_config`.
  explicit HierarchicalRetrieverConfig(Fields fields);

  std::string type_name() const override { return "HierarchicalRetrieverConfig"; }

  // The checks of the whole configuration, duplicates first: "Level names must be unique, got
  // duplicates in: [...]", then "output_level '<name>' not found in level names: [...]".
  const HierarchicalRetrieverConfig& validate_config() const;

  std::vector<LevelConfig> levels;
  std::optional<std::string> output_level;  // none: the last level
  std::optional<std::int64_t> final_top_k;  // none: no cap
};

// Runs the levels of `config` for each query, one after another, and answers with the output
// level's chunks (sorted and cut to `final_top_k` when that is set). A caller's "top_k" and
// "threshold" never reach the levels; "query_filter" is every level's base filter; every other
// keyword reaches every level's retriever unchanged. Errors are not caught; a null entry in a level's
// list is the host's AttributeError ("'NoneType' object has no attribute 'score'", or 'id').
//
// A call runs the configuration it started with to its end, even when `config` is replaced while a
// level is awaited; the configuration and the level retrievers stay alive while a call runs (the
// call holds them through shared pointers).
class HierarchicalRetriever : public BaseRetriever<std::vector<ChunkPtr>> {
 public:
  // Results of one query's levels so far, in the order they ran; a level that reuses an earlier
  // name replaces that entry, so the level run last is always the last entry.
  using ResultsByLevel = std::vector<std::pair<std::string, std::vector<ChunkPtr>>>;

  // TypeError "config must be a HierarchicalRetrieverConfig instance, got NoneType" for a null
  // configuration.
  explicit HierarchicalRetriever(std::shared_ptr<HierarchicalRetrieverConfig> config);

  std::string type_name() const override { return "HierarchicalRetriever"; }

  using BaseRetriever::retrieve;
  // One query (or none, for retrieval by filter alone) or a batch, with the base filter of every level.
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(std::optional<std::string> query,
                                                  FilterNodePtr query_filter, zorv_host::Kwargs kwargs = {});
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve(std::vector<std::string> queries,
                                                               FilterNodePtr query_filter,
                                                               zorv_host::Kwargs kwargs = {});

  // Read once at the start of every call; a replacement applies from the next call on.
  std::shared_ptr<HierarchicalRetrieverConfig> config;

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override;

  // The ids that constrain the level at `level_idx`: none when it is unconstrained (or first);
  // under PREVIOUS the ids of the last entry of `results_by_level` (the level just before) in order,
  // duplicates kept; under ALL the distinct ids of every earlier level.
  virtual std::optional<std::vector<std::string>> _determine_constraint_ids(
      const LevelConfig& level, std::size_t level_idx, const ResultsByLevel& results_by_level) const;

  // The base filter alone when there are no constraint ids; otherwise `in_(filter_key, ids)`, joined
  // after the base filter by AND when there is one.
  virtual FilterNodePtr _build_level_filter(
      const FilterNodePtr& base_filter, const LevelConfig& level,
      const std::optional<std::vector<std::string>>& constraint_ids) const;

  // Asks the level's retriever, keeps the chunks at or above the level's threshold, sorts and cuts
  // them to the level's `top_k`, and logs what it kept.
  virtual zorv_host::Task<std::vector<ChunkPtr>> _retrieve_level(
      LevelConfig level, std::optional<std::string> query, FilterNodePtr level_filter,
      std::optional<std::vector<std::string>> constraint_ids, zorv_host::Kwargs kwargs);

  // A new list, highest score first; ties, and unscored chunks (a NaN score counts as none) after
  // every scored one, by id in byte order; stable. Cut to the first `limit` (a negative `limit`
  // drops that many from the end).
  static std::vector<ChunkPtr> _stable_sort_and_limit(const std::vector<ChunkPtr>& chunks,
                                                      std::int64_t limit);
};

}  // namespace zorv_retrieval::retriever

template <>
struct fmt::formatter<zorv_retrieval::retriever::ConstraintMode> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zorv_retrieval::retriever::ConstraintMode mode, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zorv_retrieval::retriever::to_string(mode), ctx);
  }
};
