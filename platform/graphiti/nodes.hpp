#pragma once
// Episodes: the source texts the graph was built from.

#include <optional>
#include <string>
#include <string_view>

#include "graphiti/datetime.hpp"

namespace graphiti {

// The kind of text an episode holds.
enum class EpisodeType { message, json, text };

// "message", "json" or "text".
constexpr std::string_view to_string(EpisodeType type) noexcept {
  switch (type) {
    case EpisodeType::message: return "message";
    case EpisodeType::json: return "json";
    case EpisodeType::text: return "text";
  }
  return {};
}

// One stored source text. `uuid` identifies it (loading an episode whose uuid is already stored
// replaces it); `group_id` is the graph partition it belongs to; `content` is what episode search
// matches.
struct EpisodicNode {
  std::string uuid{};
  std::string name{};
  std::string group_id{};
  EpisodeType source = EpisodeType::message;
  std::string source_description{};
  std::string content{};
  std::optional<DateTime> valid_at{};

  friend bool operator==(const EpisodicNode&, const EpisodicNode&) = default;
};

}  // namespace graphiti
