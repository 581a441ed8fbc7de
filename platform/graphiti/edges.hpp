#pragma once
// Facts: the relationships between two entities, each carrying one fact sentence.

#include <optional>
#include <string>

#include "graphiti/datetime.hpp"

namespace graphiti {

// One fact between the entities `source_node_uuid` and `target_node_uuid`. `uuid` identifies it
// (loading a fact whose uuid is already stored replaces it); `group_id` is the graph partition it
// belongs to; `fact` is the sentence fact search matches; `valid_at` and `invalid_at`, when known,
// bound the time in which it held.
struct EntityEdge {
  std::string uuid{};
  std::string group_id{};
  std::string source_node_uuid{};
  std::string target_node_uuid{};
  std::string name{};
  std::string fact{};
  std::optional<DateTime> valid_at{};
  std::optional<DateTime> invalid_at{};

  friend bool operator==(const EntityEdge&, const EntityEdge&) = default;
};

}  // namespace graphiti
