/*
 * Keeps facts and episodes in SQLite tables whose full-text indexes are maintained by triggers,
 * and serves BM25 searches over them. Every SQL text is prepared once when the database opens and
 * reused through Statement::Use, which binds parameters for one call and resets the statement
 * afterwards. Loads go through Database::load, which runs one store callback per row inside a
 * single transaction guarded by an async lock. The public calls hold the client through keep_alive
 * while their tasks run.
 */
#include "graphiti/graphiti.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "zorv_host/text.hpp"
#include "zorv_host/value.hpp"

namespace graphiti {

namespace {

using zorv_host::Task;
using Micros = DateTime::Micros;

// Rows stored between two yields to the loop during a load.
constexpr std::size_t kLoadSlice = 500;

// The FTS tables are external-content tables over the base tables. The insert, delete and update
// triggers keep each index in step with its base table, and the update trigger removes the old
// text before adding the new.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entity_edges (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  group_id TEXT NOT NULL,
  source_node_uuid TEXT NOT NULL,
  target_node_uuid TEXT NOT NULL,
  name TEXT NOT NULL,
  fact TEXT NOT NULL,
  valid_at INTEGER, valid_at_offset INTEGER,
  invalid_at INTEGER, invalid_at_offset INTEGER);
CREATE VIRTUAL TABLE IF NOT EXISTS entity_edges_fts
  USING fts5(fact, content='entity_edges', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS entity_edges_ai AFTER INSERT ON entity_edges BEGIN
  INSERT INTO entity_edges_fts(rowid, fact) VALUES (new.id, new.fact);
END;
CREATE TRIGGER IF NOT EXISTS entity_edges_ad AFTER DELETE ON entity_edges BEGIN
  INSERT INTO entity_edges_fts(entity_edges_fts, rowid, fact) VALUES ('delete', old.id, old.fact);
END;
CREATE TRIGGER IF NOT EXISTS entity_edges_au AFTER UPDATE ON entity_edges BEGIN
  INSERT INTO entity_edges_fts(entity_edges_fts, rowid, fact) VALUES ('delete', old.id, old.fact);
  INSERT INTO entity_edges_fts(rowid, fact) VALUES (new.id, new.fact);
END;

CREATE TABLE IF NOT EXISTS episodes (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  group_id TEXT NOT NULL,
  source TEXT NOT NULL,
  source_description TEXT NOT NULL,
  content TEXT NOT NULL,
  valid_at INTEGER, valid_at_offset INTEGER);
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts
  USING fts5(content, content='episodes', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS episodes_ai AFTER INSERT ON episodes BEGIN
  INSERT INTO episodes_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS episodes_ad AFTER DELETE ON episodes BEGIN
  INSERT INTO episodes_fts(episodes_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS episodes_au AFTER UPDATE ON episodes BEGIN
  INSERT INTO episodes_fts(episodes_fts, rowid, content) VALUES ('delete', old.id, old.content);
  INSERT INTO episodes_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

// An upsert on uuid updates the existing row in place, so its id stays the same. The update
// trigger reindexes the fact, and the e.id tie-break keeps the first load's order.
constexpr const char* kInsertEdge = R"sql(
INSERT INTO entity_edges (uuid, group_id, source_node_uuid, target_node_uuid, name, fact,
                          valid_at, valid_at_offset, invalid_at, invalid_at_offset)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
ON CONFLICT (uuid) DO UPDATE SET
  group_id = excluded.group_id, source_node_uuid = excluded.source_node_uuid,
  target_node_uuid = excluded.target_node_uuid, name = excluded.name, fact = excluded.fact,
  valid_at = excluded.valid_at, valid_at_offset = excluded.valid_at_offset,
  invalid_at = excluded.invalid_at, invalid_at_offset = excluded.invalid_at_offset
)sql";

constexpr const char* kInsertEpisode = R"sql(
INSERT INTO episodes (uuid, name, group_id, source, source_description, content, valid_at, valid_at_offset)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (uuid) DO UPDATE SET
  name = excluded.name, group_id = excluded.group_id, source = excluded.source,
  source_description = excluded.source_description, content = excluded.content,
  valid_at = excluded.valid_at, valid_at_offset = excluded.valid_at_offset
)sql";

// ?1 the match expression, ?2 a JSON array of group ids or NULL for every group, ?3 the limit.
constexpr const char* kSearchEdges = R"sql(
SELECT e.uuid, e.group_id, e.source_node_uuid, e.target_node_uuid, e.name, e.fact,
       e.valid_at, e.valid_at_offset, e.invalid_at, e.invalid_at_offset
FROM entity_edges_fts JOIN entity_edges AS e ON e.id = entity_edges_fts.rowid
WHERE entity_edges_fts MATCH ?1
  AND (?2 IS NULL OR e.group_id IN (SELECT value FROM json_each(?2)))
ORDER BY bm25(entity_edges_fts), e.id
LIMIT ?3
)sql";

// Takes the same three parameters as the fact search. bm25() gives lower values to better matches,
// so ascending order puts the best first.
constexpr const char* kSearchEpisodes = R"sql(
SELECT e.uuid, e.name, e.group_id, e.source, e.source_description, e.content, e.valid_at, e.valid_at_offset
FROM episodes_fts JOIN episodes AS e ON e.id = episodes_fts.rowid
WHERE episodes_fts MATCH ?1
  AND (?2 IS NULL OR e.group_id IN (SELECT value FROM json_each(?2)))
ORDER BY bm25(episodes_fts), e.id
LIMIT ?3
)sql";

// Reports SQLite's latest error message for this connection together with what was being done.
[[noreturn]] void fail(sqlite3* db, std::string_view doing) {
  throw zorv_host::RuntimeError(fmt::format("graph database error while {}: {}", doing, sqlite3_errmsg(db)));
}

// One prepared statement, reset and unbound after each use so that no bound text outlives its call.
class Statement {
 public:
  // SQLITE_PREPARE_PERSISTENT marks the statement as one that will be reused many times.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "preparing a statement");
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds for one use; the returned guard resets the statement when it goes out of scope.
  class Use {
   public:
    explicit Use(Statement& s) : s_(s) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // Reset, then clear the bindings. Text is bound with SQLITE_STATIC, so clearing ensures no
    // pointer to a caller's string stays bound after the call.
    ~Use() {
      sqlite3_reset(s_.stmt_);
      sqlite3_clear_bindings(s_.stmt_);
    }

    // The text must stay alive while this use lasts.
    void text(int index, std::string_view value) {
      // SQLITE_STATIC makes SQLite read the caller's bytes without copying them, which is why they
      // must outlive this use.
      check(sqlite3_bind_text64(s_.stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    void integer(int index, std::int64_t value) { check(sqlite3_bind_int64(s_.stmt_, index, value)); }
    void null(int index) { check(sqlite3_bind_null(s_.stmt_, index)); }
    // A date-time as two columns: the wall time and the offset (microseconds), NULL when absent.
    void date_time(int index, const std::optional<DateTime>& value) {
      if (!value) {
        null(index);
        null(index + 1);
        return;
      }
      // Takes two parameter slots: the wall time's microsecond count at `index` and the offset in
      // microseconds at `index + 1`.
      integer(index, value->wall().time_since_epoch().count());
      if (value->utc_offset()) {
        integer(index + 1, value->utc_offset()->count());
      } else {
        null(index + 1);
      }
    }

    // Whether a row is ready; false once the statement is done.
    bool step(std::string_view doing) {
      const int rc = sqlite3_step(s_.stmt_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      // fail is [[noreturn]], so no return value is needed on this path.
      fail(s_.db_, doing);
    }

    // The text is fetched before the byte count, so the count describes the text just returned. A
    // NULL column reads as an empty string.
    std::string column_text(int index) const {
      const auto* text = sqlite3_column_text(s_.stmt_, index);
      return text ? std::string(reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_column_bytes(s_.stmt_, index)))
                  : std::string();
    }
    // Reading back goes through the DateTime constructor again, so a stored year or offset out of
    // range throws ValueError.
    std::optional<DateTime> column_date_time(int index) const {
      if (sqlite3_column_type(s_.stmt_, index) == SQLITE_NULL) return std::nullopt;
      const std::chrono::local_time<Micros> wall(Micros(sqlite3_column_int64(s_.stmt_, index)));
      if (sqlite3_column_type(s_.stmt_, index + 1) == SQLITE_NULL) return DateTime(wall);
      return DateTime(wall, Micros(sqlite3_column_int64(s_.stmt_, index + 1)));
    }

   private:
    void check(int rc) {
      if (rc != SQLITE_OK) fail(s_.db_, "binding a value");
    }
    Statement& s_;
  };

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The FTS5 expression matching any word of `query`: each word quoted (inner quotes doubled), the
// words joined by OR. Empty when the query has no words. A NUL counts as white space, since FTS5
// would end the expression there.
std::string match_expression(std::string query) {
  // Whitespace splitting would otherwise keep a NUL inside a word.
  for (char& c : query) {
    if (c == '\0') c = ' ';
  }
  std::string expression;
  // For example, the query renew "my" passport becomes "renew" OR """my""" OR "passport".
  for (const auto& word : zorv_host::split_whitespace(query)) {
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    for (char c : word) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
  }
  return expression;
}

// The group filter as a JSON array of strings, or nothing for every group.
std::optional<std::string> group_filter(const std::optional<std::vector<std::string>>& group_ids) {
  if (!group_ids) return std::nullopt;
  // A list becomes a JSON array; an empty list gives "[]", which json_each expands to no rows, so
  // no group matches.
  return zorv_host::Json(*group_ids).dump();
}

EpisodeType parse_episode_type(const std::string& text) {
  // This is the inverse of to_string over the three episode types. Any other stored text is
  // reported as a database error.
  for (EpisodeType type : {EpisodeType::message, EpisodeType::json, EpisodeType::text}) {
    if (to_string(type) == text) return type;
  }
  throw zorv_host::RuntimeError("graph database error while reading an episode: unknown source " +
                                zorv_host::repr_string(text));
}

}  // namespace

struct Graphiti::Database {
  explicit Database(const std::string& path) {
    // sqlite3_open_v2 may hand back a handle even when it fails, so the handle is closed either
    // way. A null handle means SQLite could not allocate one.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw zorv_host::RuntimeError("graph database error while opening " + zorv_host::repr_string(path) + ": " +
                                    message);
    }
    try {
      exec(kSchema, "creating the tables");
      insert_edge.emplace(db, kInsertEdge);
      insert_episode.emplace(db, kInsertEpisode);
      search_edges.emplace(db, kSearchEdges);
      search_episodes.emplace(db, kSearchEpisodes);
    } catch (...) {
      // Closing here releases any prepared statements and the connection, because the destructor
      // does not run when the constructor throws.
      close();
      throw;
    }
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  // Statements are finalised before the connection is closed; sqlite3_close fails with SQLITE_BUSY
  // while prepared statements remain.
  void close() noexcept {
    insert_edge.reset();
    insert_episode.reset();
    search_edges.reset();
    search_episodes.reset();
    sqlite3_close(db);
    db = nullptr;
  }

  void exec(const char* sql, std::string_view doing) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, doing);
  }

  // Runs `store(i)` for i in [0, count) in one transaction, yielding between slices; rolls back on
  // any failure, cancellation included.
  Task<void> load(std::size_t count, std::function<void(std::size_t)> store) {
    // The lock is held across the yields below, so a second load waits instead of issuing a nested
    // BEGIN.
    auto guard = co_await write_lock.scoped();
    exec("BEGIN", "starting a load");
    try {
      for (std::size_t i = 0; i < count; ++i) {
        // The load yields before rows 500, 1000 and so on, never before the first; a load of 1200
        // rows yields twice.
        if (i != 0 && i % kLoadSlice == 0) co_await zorv_host::sleep(zorv_host::Duration::zero());
        store(i);
      }
      exec("COMMIT", "committing a load");
    } catch (...) {
      // The ROLLBACK result is ignored so that the original exception is the one rethrown.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  sqlite3* db = nullptr;
  std::optional<Statement> insert_edge, insert_episode, search_edges, search_episodes;
  zorv_host::AsyncLock write_lock;
};

Graphiti::Graphiti(const std::string& path) : db_(std::make_unique<Database>(path)) {}

Graphiti::~Graphiti() = default;

namespace {

template <class Item>
void require_uuids(const std::vector<Item>& items) {
  for (const auto& item : items) {
    if (item.uuid.empty()) throw zorv_host::ValueError("every stored item needs a non-empty uuid");
  }
}

}  // namespace

Task<void> Graphiti::add_entity_edges(std::vector<EntityEdge> edges) {
  require_uuids(edges);
  // The items live in a shared_ptr copied into the store callback, so the text bound with
  // SQLITE_STATIC stays valid across the load's yields.
  auto shared = std::make_shared<std::vector<EntityEdge>>(std::move(edges));
  Database* db = db_.get();
  // weak_from_this().lock() holds the client while the task runs when a shared_ptr owns it; it
  // yields null otherwise.
  return zorv_host::keep_alive(weak_from_this().lock(), db->load(shared->size(), [db, shared](std::size_t i) {
    const EntityEdge& e = (*shared)[i];
    Statement::Use use(*db->insert_edge);
    use.text(1, e.uuid);
    use.text(2, e.group_id);
    use.text(3, e.source_node_uuid);
    use.text(4, e.target_node_uuid);
    use.text(5, e.name);
    use.text(6, e.fact);
    // valid_at fills parameters 7 and 8, and invalid_at fills 9 and 10.
    use.date_time(7, e.valid_at);
    use.date_time(9, e.invalid_at);
    use.step("storing a fact");
  }));
}

Task<void> Graphiti::add_episodes(std::vector<EpisodicNode> episodes) {
  require_uuids(episodes);
  auto shared = std::make_shared<std::vector<EpisodicNode>>(std::move(episodes));
  Database* db = db_.get();
  return zorv_host::keep_alive(weak_from_this().lock(), db->load(shared->size(), [db, shared](std::size_t i) {
    const EpisodicNode& e = (*shared)[i];
    Statement::Use use(*db->insert_episode);
    use.text(1, e.uuid);
    use.text(2, e.name);
    use.text(3, e.group_id);
    // The source is stored as its to_string text and read back with parse_episode_type.
    use.text(4, to_string(e.source));
    use.text(5, e.source_description);
    use.text(6, e.content);
    use.date_time(7, e.valid_at);
    use.step("storing an episode");
  }));
}

Task<std::vector<EntityEdge>> Graphiti::search(std::string query, std::optional<std::vector<std::string>> group_ids,
                                               std::int64_t num_results) {
  // The check runs before the task is created, so the ValueError reaches the caller directly
  // instead of when the task is awaited.
  if (num_results < 0) throw zorv_host::ValueError(fmt::format("num_results must not be negative, got {}", num_results));
  return zorv_host::keep_alive(weak_from_this().lock(),
                               search_edges(std::move(query), std::move(group_ids), num_results));
}

Task<SearchResults> Graphiti::search_(std::string query, SearchConfig config,
                                      std::optional<std::vector<std::string>> group_ids) {
  if (config.limit < 0) throw zorv_host::ValueError(fmt::format("limit must not be negative, got {}", config.limit));
  bool bm25 = false;
  if (config.episode_config) {
    // Any bm25 entry enables episode search; otherwise a limit of 0 makes search_episodes return
    // without querying.
    for (auto method : config.episode_config->search_methods) bm25 = bm25 || method == EpisodeSearchMethod::bm25;
  }
  return zorv_host::keep_alive(weak_from_this().lock(),
                               search_episodes(std::move(query), bm25 ? config.limit : 0, std::move(group_ids)));
}

Task<std::vector<EntityEdge>> Graphiti::search_edges(std::string query,
                                                     std::optional<std::vector<std::string>> group_ids,
                                                     std::int64_t num_results) {
  std::vector<EntityEdge> edges;
  const std::string expression = match_expression(std::move(query));
  // Returns an empty result without querying when the query has no words or no results are wanted.
  if (expression.empty() || num_results == 0) co_return edges;
  const std::optional<std::string> groups = group_filter(group_ids);
  // No co_await happens while this use lasts, so no other call can bind the shared statement
  // during this read.
  Statement::Use use(*db_->search_edges);
  use.text(1, expression);
  if (groups) {
    use.text(2, *groups);
  } else {
    use.null(2);
  }
  use.integer(3, num_results);
  while (use.step("searching facts")) {
    // Column indexes follow the SELECT list; the two date-times read columns 6–7 and 8–9.
    edges.push_back(EntityEdge{.uuid = use.column_text(0),
                               .group_id = use.column_text(1),
                               .source_node_uuid = use.column_text(2),
                               .target_node_uuid = use.column_text(3),
                               .name = use.column_text(4),
                               .fact = use.column_text(5),
                               .valid_at = use.column_date_time(6),
                               .invalid_at = use.column_date_time(8)});
  }
  co_return edges;
}

Task<SearchResults> Graphiti::search_episodes(std::string query, std::int64_t limit,
                                              std::optional<std::vector<std::string>> group_ids) {
  SearchResults results;
  const std::string expression = match_expression(std::move(query));
  // Returns empty results without querying when the query has no words or the limit is 0, which
  // includes search_ calls that did not ask for bm25.
  if (expression.empty() || limit == 0) co_return results;
  const std::optional<std::string> groups = group_filter(group_ids);
  Statement::Use use(*db_->search_episodes);
  use.text(1, expression);
  if (groups) {
    use.text(2, *groups);
  } else {
    use.null(2);
  }
  use.integer(3, limit);
  while (use.step("searching episodes")) {
    // An unknown stored source makes parse_episode_type throw, which ends the whole search.
    results.episodes.push_back(EpisodicNode{.uuid = use.column_text(0),
                                            .name = use.column_text(1),
                                            .group_id = use.column_text(2),
                                            .source = parse_episode_type(use.column_text(3)),
                                            .source_description = use.column_text(4),
                                            .content = use.column_text(5),
                                            .valid_at = use.column_date_time(6)});
  }
  co_return results;
}

}  // namespace graphiti
