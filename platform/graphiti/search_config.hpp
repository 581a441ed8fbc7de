#pragma once
// What `Graphiti::search_` searches for, how, and how much it returns.

#include <cstdint>
#include <optional>
#include <vector>

#include "graphiti/nodes.hpp"

namespace graphiti {

// The number of items a search returns when nobody says otherwise.
inline constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 10;

// How episodes are searched: `bm25` ranks them by BM25 over their content.
enum class EpisodeSearchMethod { bm25 };

struct EpisodeSearchConfig {
  std::vector<EpisodeSearchMethod> search_methods{};
};

// A search without an `episode_config` (or one without methods) finds no episodes. `limit` is the
// most items of each kind returned.
struct SearchConfig {
  std::optional<EpisodeSearchConfig> episode_config{};
  std::int64_t limit = DEFAULT_SEARCH_LIMIT;
};

// The episodes found, best first.
struct SearchResults {
  std::vector<EpisodicNode> episodes{};
};

}  // namespace graphiti
