#pragma once
// The graph client: facts and episodes kept in an embedded SQLite database, each kind indexed for
// full-text search (FTS5), searched by BM25 within graph partitions (group ids).
//
// Search text is never read as search syntax: every word of a query is matched as itself (quoted),
// and a query matches an item holding any of its words. Every value reaches SQLite as a bound
// parameter.
//
// REQUIRES: used from the thread of one event loop. Owned by a shared_ptr, the client is held by
// each of its calls until the call ends; owned otherwise, it must outlive every call started on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphiti/edges.hpp"
#include "graphiti/nodes.hpp"
#include "graphiti/search_config.hpp"
#include "zorv_host/event_loop.hpp"

namespace graphiti {

class Graphiti : public std::enable_shared_from_this<Graphiti> {
 public:
  // Opens the graph database at `path`, creating it and its tables when needed; ":memory:" keeps
  // a private database for the client's lifetime. RuntimeError when SQLite cannot open it or has no
  // full-text search.
  explicit Graphiti(const std::string& path = ":memory:");
  Graphiti(const Graphiti&) = delete;
  Graphiti& operator=(const Graphiti&) = delete;
  virtual ~Graphiti();

  // Store `edges` / `episodes`; one whose uuid is stored already replaces the stored one. A load is
  // one transaction: it stores everything or, when it fails or is cancelled, nothing. It yields to
  // the loop between slices of rows, and loads run one at a time; a search running meanwhile may
  // see part of the load. ValueError, before anything is stored, for an item with an empty uuid.
  zorv_host::Task<void> add_entity_edges(std::vector<EntityEdge> edges);
  zorv_host::Task<void> add_episodes(std::vector<EpisodicNode> episodes);

  // Facts whose `fact` holds a word of `query`, best BM25 score first (load order among equals),
  // at most `num_results`. `group_ids` none searches every group, a list only those groups (an
  // empty list none). A query without words finds nothing. ValueError for a negative count.
  virtual zorv_host::Task<std::vector<EntityEdge>> search(
      std::string query, std::optional<std::vector<std::string>> group_ids = std::nullopt,
      std::int64_t num_results = DEFAULT_SEARCH_LIMIT);

  // Episodes whose `content` holds a word of `query`, ranked and filtered as `search` does, at most
  // `config.limit`, when `config.episode_config` lists `EpisodeSearchMethod::bm25`; no episodes
  // otherwise. ValueError for a negative limit.
  virtual zorv_host::Task<SearchResults> search_(std::string query, SearchConfig config,
                                                 std::optional<std::vector<std::string>> group_ids = std::nullopt);

 private:
  struct Database;
  zorv_host::Task<std::vector<EntityEdge>> search_edges(std::string query,
                                                        std::optional<std::vector<std::string>> group_ids,
                                                        std::int64_t num_results);
  zorv_host::Task<SearchResults> search_episodes(std::string query, std::int64_t limit,
                                                 std::optional<std::vector<std::string>> group_ids);
  std::unique_ptr<Database> db_;
};

}  // namespace graphiti
