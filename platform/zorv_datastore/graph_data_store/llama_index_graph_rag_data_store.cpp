/*
 * Reads a Neo4j graph through its HTTP transaction endpoint to serve the LlamaIndex graph-RAG
 * interface. Each operation builds one or more Cypher statements and sends them in a single POST
 * to {url}/db/{database}/tx/commit with an "access-mode: READ" header. Each statement's result
 * comes back as an array of row objects keyed by column. run is the only path to the server: get,
 * get_rel_map, vector_query, structured_query and get_schema_str build statements, await run, and
 * shape the rows into nodes, triplets, scored nodes, raw rows or a schema text. The session,
 * endpoint and credentials are fixed at construction, and errors the server reports are raised
 * with the credentials masked.
 */
#include "zorv_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "zorv_host/http/client.hpp"
#include "zorv_host/redact.hpp"

namespace zorv_datastore::graph_data_store {

namespace {

using llama_index::EntityNode;
using llama_index::Triplet;
using zorv_host::Json;

// The fixed statements. A node's properties come back without its embedding.
constexpr std::string_view kGetNodes =
    "MATCH (e) WHERE e.id IN $ids "
    "RETURN e.id AS id, labels(e) AS labels, e {.*, embedding: null} AS properties";
// Finds edges that touch the frontier in either direction, skipping any edge with an end expanded
// in an earlier hop. $limit is the number of triplets still wanted.
constexpr std::string_view kRelations =
    "MATCH (s)-[r]->(t) WHERE (s.id IN $ids OR t.id IN $ids) AND NOT s.id IN $expanded AND NOT t.id IN "
    "$expanded "
    "RETURN s.id AS source, labels(s) AS source_labels, type(r) AS relation, properties(r) AS "
    "relation_properties, "
    "t.id AS target, labels(t) AS target_labels LIMIT $limit";
// Scores every node that has an embedding by cosine similarity to the query embedding and keeps
// the $limit best, highest first.
constexpr std::string_view kVectorQuery =
    "MATCH (e) WHERE e.embedding IS NOT NULL "
    "WITH e, vector.similarity.cosine(e.embedding, $embedding) AS score ORDER BY score DESC LIMIT $limit "
    "RETURN e.id AS id, labels(e) AS labels, e {.*, embedding: null} AS properties, score";
// For each label, lists the distinct property names of nodes carrying it, embedding excluded. A
// node with two labels counts toward both.
constexpr std::string_view kNodeProperties =
    "MATCH (n) UNWIND labels(n) AS label UNWIND keys(n) AS property WITH label, property "
    "WHERE property <> 'embedding' RETURN label, collect(DISTINCT property) AS properties ORDER BY label";
// Each distinct (source label, relation type, target label) triple, sorted, for the schema's
// Relationships section.
constexpr std::string_view kRelationPatterns =
    "MATCH (s)-[r]->(t) UNWIND labels(s) AS source UNWIND labels(t) AS target "
    "RETURN DISTINCT source, type(r) AS relation, target ORDER BY source, relation, target";

// A function-local static, built on the first call and returned by reference, so every post
// receives the same header list.
const zorv_host::http::Headers& read_headers() {
  static const zorv_host::http::Headers headers{{"access-mode", "READ"}};
  return headers;
}

// Rejects the empty name and any character outside ASCII letters, digits, '.', '-' and '_',
// because the name goes into the endpoint path as it is. For example, "neo4j" passes, while "a/b"
// and "" do not.
bool valid_database_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The member `key` of `value` when it is an object that has one, else null.
Json* member_of(Json& value, std::string_view key) {
  // Returns a pointer into `value` so read_reply can move the member out instead of copying it.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A string as it is, a number or a boolean in its JSON form, null as nothing.
std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Arrays and objects also give nothing, so a structured id or label is skipped. For example, 3
  // gives "3" and true gives "true".
  if (value.is_null() || value.is_structured()) return std::nullopt;
  return value.dump();
}

// Returns the first string in the labels array, so ["Person", "Author"] gives "Person". A missing
// array, or one with no strings, gives "entity".
std::string label_of(const Json& labels) {
  if (labels.is_array()) {
    for (const auto& label : labels) {
      if (label.is_string()) return label.get<std::string>();
    }
  }
  return "entity";
}

// A node of a get or vector-query row; nothing for a node without an id.
std::optional<EntityNode> node_of(const Json& row) {
  // A numeric id is kept as text, so 42 becomes "42". A missing or null id drops the row.
  auto id = text_of(row.value("id", Json()));
  if (!id) return std::nullopt;
  Json properties = row.value("properties", Json::object());
  if (!properties.is_object()) properties = Json::object();
  // The id is carried separately, and the statements turn the embedding into null, so both keys
  // are removed from the properties.
  properties.erase("id");
  properties.erase("embedding");
  return EntityNode{std::move(*id), label_of(row.value("labels", Json())), std::move(properties)};
}

std::vector<EntityNode> nodes_of(const Json& rows) {
  std::vector<EntityNode> nodes;
  for (const auto& row : rows) {
    if (auto node = node_of(row)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

// Builds one entry per statement, in order. A null parameter set is sent as {}.
Json request_body(const std::vector<std::pair<std::string, Json>>& statements) {
  Json list = Json::array();
  for (const auto& [text, parameters] : statements) {
    list.push_back(
        Json{{"statement", text}, {"parameters", parameters.is_null() ? Json::object() : parameters}});
  }
  return Json{{"statements", std::move(list)}};
}

// Per statement, its rows as objects keyed by column. RuntimeError for an "errors" entry (its code
// and message, with the credentials masked and cut to length), another status than 200, or a reply
// of another shape. `auth` tells whether the credentials were sent as Basic ones.
std::vector<Json> read_reply(const zorv_host::http::Response& reply, std::size_t statements,
                             const std::optional<zorv_host::http::BasicAuth>& auth,
                             std::string_view password) {
  const std::string status = std::to_string(reply.status());
  // A non-200 reply that is not JSON has no "errors" entry to read, so it fails on the status
  // alone. A non-200 JSON reply is parsed first so its error entry can give the message.
  if (reply.status() != 200 && reply.content_type() != "application/json") {
    throw zorv_host::RuntimeError("Neo4j answered HTTP status " + status);
  }
  Json data;
  try {
    data = reply.json();
  } catch (const Json::exception&) {
    // A value the JSON library cannot hold (a number out of range).
    throw zorv_host::http::ClientPayloadError("Reply body is not valid JSON");
  }
  // Only the first error is reported. A missing code keeps "Neo4jError", and a missing message
  // leaves it empty.
  if (data.is_object() && data.contains("errors") && data["errors"].is_array() && !data["errors"].empty()) {
    const Json& error = data["errors"][0];
    std::string code = "Neo4jError";
    std::string message;
    if (error.is_object()) {
      code = text_of(error.value("code", Json())).value_or(code);
      message = text_of(error.value("message", Json())).value_or("");
    }
    // The server words its own messages and may repeat what it was sent ("Invalid password ...").
    // Basic credentials travel as base64 of "login:password", whatever their parts: the pair is a
    // secret, and so is the login when there is no password (then the login is the key).
    const std::string pair = auth ? auth->login + ":" + auth->password : std::string();
    const std::string_view login_as_key = auth && auth->password.empty() ? auth->login : std::string_view();
    // Two fields of the reply make the text, each shown as any reply text is.
    throw zorv_host::RuntimeError(zorv_host::redact_reply_text(code, {password, pair, login_as_key}, 100) +
                                  ": " +
                                  zorv_host::redact_reply_text(message, {password, pair, login_as_key}));
  }
  // Reached by a non-200 JSON reply that carries no errors.
  if (reply.status() != 200) throw zorv_host::RuntimeError("Neo4j answered HTTP status " + status);
  // The count must match the statements sent, because callers read results by position, such as
  // results[0] and results[1] in get_schema_str.
  if (!data.is_object() || !data.contains("results") || !data["results"].is_array() ||
      data["results"].size() != statements) {
    throw zorv_host::RuntimeError("Neo4j's reply does not hold one result per statement");
  }
  std::vector<Json> results;
  for (auto& result : data["results"]) {
    // Read in place and moved out, so a large reply is never copied.
    Json* columns = member_of(result, "columns");
    Json* data_rows = member_of(result, "data");
    if (!columns || !columns->is_array() || !data_rows || !data_rows->is_array()) {
      throw zorv_host::RuntimeError("Neo4j's reply holds a result without columns and data");
    }
    // Each column's place in a row object, found once: a repeated name keeps its first place and
    // takes the last value.
    std::vector<std::string> names;
    std::vector<std::size_t> places;
    std::map<std::string, std::size_t, std::less<>> place_of;
    // names holds each distinct column name once, in first-seen order, and places gives each
    // column's slot in names. For example, columns ["a","b","a"] give names ["a","b"] and places
    // [0,1,0], so the row [1,2,3] becomes {"a":3,"b":2}.
    for (std::size_t i = 0; i < columns->size(); ++i) {
      // A column name that is not text, such as null or an array, falls back to its index as a
      // string.
      std::string name = text_of((*columns)[i]).value_or(std::to_string(i));
      auto [at, added] = place_of.emplace(name, names.size());
      if (added) names.push_back(std::move(name));
      places.push_back(at->second);
    }
    Json rows = Json::array();
    // Reserved up front so that pushing the rows does not reallocate.
    rows.get_ref<Json::array_t&>().reserve(data_rows->size());
    for (auto& entry : *data_rows) {
      Json* row = member_of(entry, "row");
      // A row whose length differs from the column count would put values in the wrong slots, so
      // the whole reply is rejected.
      if (!row || !row->is_array() || row->size() != columns->size()) {
        throw zorv_host::RuntimeError("Neo4j's reply holds a row that does not match its columns");
      }
      Json object = Json::object();
      // Entries are written by position: every name is first added with null, then each column's
      // value is moved into its slot.
      Json::object_t::Container& entries = object.get_ref<Json::object_t&>();
      entries.reserve(names.size());
      for (const auto& name : names) entries.emplace_back(name, nullptr);
      for (std::size_t i = 0; i < places.size(); ++i) entries[places[i]].second = std::move((*row)[i]);
      rows.push_back(std::move(object));
    }
    results.push_back(std::move(rows));
  }
  return results;
}

Json ids_parameters(const std::vector<std::string>& ids) { return Json{{"ids", ids}}; }

Json relation_parameters(const std::set<std::string>& frontier, const std::set<std::string>& expanded,
                         std::size_t limit) {
  // The sets become sorted arrays for $ids and $expanded, and `limit` caps the rows the statement
  // returns.
  return Json{{"ids", std::vector<std::string>(frontier.begin(), frontier.end())},
              {"expanded", std::vector<std::string>(expanded.begin(), expanded.end())},
              {"limit", limit}};
}

// Adds the new triplets of `rows` to `triplets` (at most `limit` in all) and the ends they reach
// that are neither in `frontier` nor in `expanded` to `next`.
void add_triplets(const Json& rows, const std::set<std::string>& frontier,
                  const std::set<std::string>& expanded, std::size_t limit, std::vector<Triplet>& triplets,
                  std::set<std::string>& next) {
  for (const auto& row : rows) {
    // Checked before each row, so no more than `limit` triplets are ever kept, even if the server
    // returns more rows.
    if (triplets.size() >= limit) return;
    auto source = text_of(row.value("source", Json()));
    auto target = text_of(row.value("target", Json()));
    auto relation = text_of(row.value("relation", Json()));
    // A row lacking a source, target or relation as text is skipped and does not count toward the
    // limit.
    if (!source || !target || !relation) continue;
    Json properties = row.value("relation_properties", Json::object());
    Triplet triplet{EntityNode{*source, label_of(row.value("source_labels", Json()))},
                    llama_index::Relation{*relation, *source, *target,
                                          properties.is_object() ? properties : Json::object()},
                    EntityNode{*target, label_of(row.value("target_labels", Json()))}};
    // Compares with every triplet kept so far, so each addition costs time linear in their number.
    // An equal triplet is skipped and reaches no new ends.
    if (std::find(triplets.begin(), triplets.end(), triplet) != triplets.end()) continue;
    triplets.push_back(std::move(triplet));
    // Ends already in this hop's frontier or already expanded are left out, so `next` holds only
    // nodes not yet visited.
    for (const auto& end : {*source, *target}) {
      if (!frontier.count(end) && !expanded.count(end)) next.insert(end);
    }
  }
}

Json vector_parameters(const llama_index::VectorStoreQuery& query) {
  // The query embedding and similarity_top_k fill $embedding and $limit of kVectorQuery.
  return Json{{"embedding", query.query_embedding}, {"limit", query.similarity_top_k}};
}

llama_index::ScoredNodes scored_nodes(const Json& rows) {
  llama_index::ScoredNodes scored;
  for (const auto& row : rows) {
    auto node = node_of(row);
    if (!node) continue;
    const Json score = row.value("score", Json());
    scored.first.push_back(std::move(*node));
    // A missing or non-numeric score counts as 0.0, which keeps the node list and the score list
    // the same length.
    scored.second.push_back(score.is_number() ? score.get<double>() : 0.0);
  }
  return scored;
}

// Example: a node row {label:"Person", properties:["name","age"]} and a relation row
// {source:"Person", relation:"KNOWS", target:"Person"} give "Node properties:\n- Person: age,
// name\nRelationships:\n(:Person)-[:KNOWS]->(:Person)". A label with no properties ends as "-
// Person:".
std::string schema_text(const Json& node_rows, const Json& relation_rows) {
  std::string text = "Node properties:";
  for (const auto& row : node_rows) {
    auto label = text_of(row.value("label", Json()));
    if (!label) continue;
    std::vector<std::string> properties;
    for (const auto& property : row.value("properties", Json::array())) {
      if (auto name = text_of(property)) properties.push_back(*name);
    }
    std::sort(properties.begin(), properties.end());
    text += "\n- " + *label + ":";
    for (std::size_t i = 0; i < properties.size(); ++i) text += (i ? ", " : " ") + properties[i];
  }
  text += "\nRelationships:";
  for (const auto& row : relation_rows) {
    auto source = text_of(row.value("source", Json()));
    auto relation = text_of(row.value("relation", Json()));
    auto target = text_of(row.value("target", Json()));
    if (source && relation && target) text += "\n(:" + *source + ")-[:" + *relation + "]->(:" + *target + ")";
  }
  return text;
}

}  // namespace

LlamaIndexGraphRAGDataStore::LlamaIndexGraphRAGDataStore(
    std::string url, std::string username, std::string password, std::string database,
    std::shared_ptr<zorv_inference::lm_invoker::BaseLMInvoker> lm_invoker,
    std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker,
    std::optional<zorv_host::Duration> timeout)
    : url_(std::move(url)),
      database_(std::move(database)),
      username_(std::move(username)),
      password_(std::move(password)) {
  // Checked on the URL as given, before the trailing slashes are stripped.
  if (!url_.starts_with("http://") && !url_.starts_with("https://")) {
    throw zorv_host::ValueError("`url` must start with http:// or https://");
  }
  if (!valid_database_name(database_)) {
    throw zorv_host::ValueError("`database` must be letters, digits, '.', '-' and '_', got " +
                                zorv_host::repr_string(database_));
  }
  while (url_.ends_with('/')) url_.pop_back();
  endpoint_ = url_ + "/db/" + database_ + "/tx/commit";
  // The invokers are optional: with a null one, llm_ or embed_model_ stays null.
  if (lm_invoker) llm_ = std::make_shared<llama_index::BaseLLM>(std::move(lm_invoker));
  if (em_invoker) embed_model_ = std::make_shared<llama_index::BaseEmbedding>(std::move(em_invoker));
  // Every request on this session is held to `timeout` (none when absent) and to a body of at most
  // kNeo4jMaxReplyBytes.
  session_ = std::make_unique<zorv_host::http::ClientSession>(
      zorv_host::http::SessionOptions{.total_timeout = timeout, .max_body_size = kNeo4jMaxReplyBytes});
}

LlamaIndexGraphRAGDataStore::~LlamaIndexGraphRAGDataStore() = default;

// Statement lists are built here, outside the coroutines: g++ 12 miscompiles braced lists of
// temporaries inside coroutine bodies.
std::vector<LlamaIndexGraphRAGDataStore::Statement> LlamaIndexGraphRAGDataStore::statements(
    std::string_view text, Json parameters) {
  std::vector<Statement> list;
  list.push_back(Statement{std::string(text), std::move(parameters)});
  return list;
}

zorv_host::Task<std::vector<Json>> LlamaIndexGraphRAGDataStore::run(std::vector<Statement> statements) {
  std::vector<std::pair<std::string, Json>> parts;
  // The statements are moved into plain pairs for request_body. parts.size() is then the result
  // count that read_reply requires.
  for (auto& statement : statements)
    parts.emplace_back(std::move(statement.text), std::move(statement.parameters));
  std::optional<zorv_host::http::BasicAuth> auth;
  // Basic credentials are sent only when a username is set. The password is still passed to
  // read_reply to be masked in error text.
  if (!username_.empty()) auth = zorv_host::http::BasicAuth{username_, password_};
  zorv_host::http::Response reply =
      co_await session_->post(endpoint_, request_body(parts), read_headers(), auth);
  co_return read_reply(reply, parts.size(), auth, password_);
}

zorv_host::Task<std::vector<EntityNode>> LlamaIndexGraphRAGDataStore::get(std::vector<std::string> ids) {
  // With no ids, no request is made.
  if (ids.empty()) co_return std::vector<EntityNode>{};
  std::vector<Json> results = co_await run(statements(kGetNodes, ids_parameters(ids)));
  // front() holds the rows of the single statement sent.
  co_return nodes_of(results.front());
}

zorv_host::Task<std::vector<Triplet>> LlamaIndexGraphRAGDataStore::get_rel_map(std::vector<EntityNode> nodes,
                                                                               std::size_t depth,
                                                                               std::size_t limit) {
  // Breadth-first expansion: each hop queries the edges touching the frontier, moves the frontier
  // into expanded, and makes the newly reached ends the next frontier. Example: with depth 2 from
  // {A} and edges A→B and B→C, hop 0 keeps A→B with next frontier {B}, and hop 1 keeps B→C while
  // A→B is excluded because A is expanded.
  std::set<std::string> frontier;
  for (const auto& node : nodes) frontier.insert(node.id());
  std::set<std::string> expanded;
  std::vector<Triplet> triplets;
  // Stops after `depth` hops, when a hop reaches no new ends, or once `limit` triplets are held.
  // Depth 0 or limit 0 sends no request.
  for (std::size_t hop = 0; hop < depth && !frontier.empty() && triplets.size() < limit; ++hop) {
    std::vector<Json> results = co_await run(
        statements(kRelations, relation_parameters(frontier, expanded, limit - triplets.size())));
    std::set<std::string> next;
    add_triplets(results.front(), frontier, expanded, limit, triplets, next);
    expanded.insert(frontier.begin(), frontier.end());
    frontier = std::move(next);
  }
  co_return triplets;
}

zorv_host::Task<llama_index::ScoredNodes> LlamaIndexGraphRAGDataStore::vector_query(
    llama_index::VectorStoreQuery query) {
  std::vector<Json> results = co_await run(statements(kVectorQuery, vector_parameters(query)));
  co_return scored_nodes(results.front());
}

zorv_host::Task<Json> LlamaIndexGraphRAGDataStore::structured_query(std::string query, Json param_map) {
  // Runs the caller's statement text as given, with param_map as its parameters (null is sent as
  // {}). The rows come back as objects keyed by column.
  std::vector<Json> results = co_await run(statements(query, std::move(param_map)));
  co_return std::move(results.front());
}

zorv_host::Task<std::string> LlamaIndexGraphRAGDataStore::get_schema_str() {
  // Both statements go in one request. results[0] holds the node properties and results[1] the
  // relation patterns, in the order they are pushed.
  std::vector<Statement> schema = statements(kNodeProperties, Json::object());
  schema.push_back(std::move(statements(kRelationPatterns, Json::object()).front()));
  std::vector<Json> results = co_await run(std::move(schema));
  co_return schema_text(results[0], results[1]);
}

}  // namespace zorv_datastore::graph_data_store
