#pragma once
// A stand-in LightRAG server on 127.0.0.1 (ephemeral port), run by test fixtures.
//
// `POST /query` takes {"query": ..., <QueryParam fields>}. With "only_need_context" true it answers
// {"response": <context>}, where the context holds the knowledge base's entities and relationships
// (the first "top_k" of each) and document chunks (the first "chunk_top_k"), each section's records
// as JSON in a ```json fence under its marker, then a reference-list section naming the chunks'
// files. Otherwise it answers {"response": <answer>} with an answer text built from the same
// records (and "references" when "include_references" is true). A body that is not a JSON object
// with a string "query" gets 422.
//
// With an API key, a request whose "X-API-Key" header is missing or different gets 401 and is not
// recorded. Every other request is recorded. Scripted replies (status, body, delay) take the place
// of the normal answer, one per request, while any are left.

#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zorv_host/http/testing/loopback_server.hpp"

namespace lightrag::testing {

using Json = nlohmann::ordered_json;

// The records a LightRAG server retrieves, in its context format: entities with "id", "entity",
// "type", "description", "created_at", "file_path"; relationships with "id", "entity1", "entity2",
// "description", "keywords", "weight", "created_at", "file_path"; chunks with "id", "content",
// "file_path".
struct KnowledgeBase {
  Json entities = Json::array();
  Json relationships = Json::array();
  Json chunks = Json::array();
};

// A small knowledge base about two people and a machine, three records of each kind.
KnowledgeBase sample_knowledge_base();

// The context text of `knowledge`, with at most `top_k` entities and relationships and at most
// `chunk_top_k` chunks.
std::string format_context(const KnowledgeBase& knowledge, std::size_t top_k, std::size_t chunk_top_k);

struct RecordedRequest {
  std::string path;
  std::optional<std::string> api_key;  // the "X-API-Key" header, when sent
  std::string content_type;
  Json body;  // null when the body was not JSON
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

class LoopbackServer {
 public:
  // An empty `api_key` accepts every request.
  explicit LoopbackServer(std::string api_key = "", KnowledgeBase knowledge = sample_knowledge_base());
  ~LoopbackServer();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  void set_knowledge_base(KnowledgeBase knowledge);
  // The next requests get these replies, one each, in order; then the normal answer again.
  void script(std::vector<ScriptedReply> replies);
  std::vector<RecordedRequest> requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  const std::string api_key_;
  mutable std::mutex mutex_;
  KnowledgeBase knowledge_;
  std::deque<ScriptedReply> scripted_;
  std::vector<RecordedRequest> requests_;
  zorv_host::http::testing::LoopbackServer server_;  // last: stopped first
};

}  // namespace lightrag::testing
