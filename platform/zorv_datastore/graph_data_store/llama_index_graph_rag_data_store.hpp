#pragma once
// A property graph held by a Neo4j server, read through its HTTP API, together with the language
// model and the embedding model that the graph retriever uses over it.
//
// Every call is one read transaction: a POST of {"statements": [{"statement", "parameters"}]} to
// {url}/db/{database}/tx/commit with Basic authentication and "access-mode: READ". The rows of a
// result come from results[].data[].row; an entry of the reply's "errors" is raised as
// RuntimeError "<code>: <message>". `get`, `get_rel_map`, `vector_query` and `get_schema_str` send
// fixed statements whose values travel as parameters, never inside the Cypher text.
// `structured_query` runs the caller's statement as given: callers check model-written Cypher
// before it gets here, and the read-only transaction is the server's own guard.
//
// The stored graph: nodes carry an `id` property (an entity's name), any labels (the first is the
// node's label) and an optional `embedding` list; relations of any type join them.
//
// The password is sent in the Authorization header only; no log line and no error text of the
// store holds it: a server message in an error has the password and the Basic credentials (the pair
// "login:password" whatever its parts; the login too when the password is empty) masked in every
// spelling a server may echo them (zorv_host::redact_reply_text), and is cut to a few hundred characters.
//
// Replies: at most kNeo4jMaxReplyBytes of body (a longer one is the HTTP client's
// ClientPayloadError), read by the host's depth-limited JSON reader within eight times that size
// in memory (past it, the client's ClientPayloadError as well).
//
// REQUIRES: the store outlives every call started on it (the graph retriever holds it through
// shared_ptr). Calls may overlap; each request runs on the awaiting task's executor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llama_index/graph_stores.hpp"
#include "llama_index/llms.hpp"
#include "zorv_inference/em_invoker/em_invoker.hpp"
#include "zorv_inference/lm_invoker/lm_invoker.hpp"

namespace zorv_host::http {
class ClientSession;
}

namespace zorv_datastore::graph_data_store {

// The largest reply body read: result rows of a graph query, with room for large ones.
inline constexpr std::size_t kNeo4jMaxReplyBytes = 32u * 1024 * 1024;

class LlamaIndexGraphRAGDataStore : public llama_index::PropertyGraphStore {
 public:
  // `url`: the server's HTTP address ("http://localhost:7474"). `lm_invoker` and `em_invoker`
  // become `llm` and `embed_model` (none without them). With an empty `username` no credentials
  // are sent. ValueError for a URL that is not http:// or https://, or a database name that is not
  // letters, digits, '.', '-' and '_' (it becomes part of the request path). `timeout` limits each
  // whole request (the client's ServerTimeoutError after it); none waits as long as the server
  // takes. Contacts nobody.
  LlamaIndexGraphRAGDataStore(std::string url, std::string username, std::string password,
                              std::string database = "neo4j",
                              std::shared_ptr<zorv_inference::lm_invoker::BaseLMInvoker> lm_invoker = nullptr,
                              std::shared_ptr<zorv_inference::em_invoker::BaseEMInvoker> em_invoker = nullptr,
                              std::optional<zorv_host::Duration> timeout = std::chrono::seconds(60));
  ~LlamaIndexGraphRAGDataStore() override;

  std::string type_name() const override { return "LlamaIndexGraphRAGDataStore"; }

  const std::string& url() const noexcept { return url_; }
  const std::string& database() const noexcept { return database_; }
  const llama_index::BaseLLMPtr& llm() const noexcept { return llm_; }
  const llama_index::BaseEmbeddingPtr& embed_model() const noexcept { return embed_model_; }
  // True with an embedding model.
  bool supports_vector_queries() const override { return embed_model_ != nullptr; }

  zorv_host::Task<std::vector<llama_index::EntityNode>> get(std::vector<std::string> ids) override;
  // One statement per hop: the relations touching the hop's nodes and not touching a node already
  // expanded, up to what remains of `limit`.
  zorv_host::Task<std::vector<llama_index::Triplet>> get_rel_map(std::vector<llama_index::EntityNode> nodes,
                                                                 std::size_t depth = 2,
                                                                 std::size_t limit = 30) override;
  // The nodes with an embedding, by cosine similarity to the query's, best first.
  zorv_host::Task<llama_index::ScoredNodes> vector_query(llama_index::VectorStoreQuery query) override;
  zorv_host::Task<zorv_host::Json> structured_query(
      std::string query, zorv_host::Json param_map = zorv_host::Json::object()) override;
  // "Node properties:" with one "- <label>: <properties>" line per label, then "Relationships:"
  // with one "(:<label>)-[:<TYPE>]->(:<label>)" line per pattern; embeddings are left out.
  zorv_host::Task<std::string> get_schema_str() override;

 private:
  struct Statement {
    std::string text;
    zorv_host::Json parameters;
  };
  static std::vector<Statement> statements(std::string_view text, zorv_host::Json parameters);
  // Runs `statements` in one read transaction; per statement, its rows as objects keyed by column.
  zorv_host::Task<std::vector<zorv_host::Json>> run(std::vector<Statement> statements);

  std::string url_;
  std::string database_;
  std::string endpoint_;
  std::string username_;
  std::string password_;
  llama_index::BaseLLMPtr llm_;
  llama_index::BaseEmbeddingPtr embed_model_;
  std::unique_ptr<zorv_host::http::ClientSession> session_;
};

}  // namespace zorv_datastore::graph_data_store
