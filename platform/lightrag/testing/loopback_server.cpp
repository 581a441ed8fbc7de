/*
 * Serves a fake LightRAG query endpoint on loopback for tests, answering POST /query either from a
 * knowledge base or from queued scripted replies. The constructor registers `handle` on the query
 * path and then starts the server. `handle` checks the X-API-Key, records each request that
 * passes, then takes the next scripted reply or copies the knowledge base under the mutex, and
 * builds a context or an answer from that copy outside the lock. `set_knowledge_base`, `script`
 * and `requests` share the mutex with the handler, so tests can call them while requests are being
 * served; requests refused with 401 are never recorded.
 */
#include "lightrag/testing/loopback_server.hpp"

#include <algorithm>
#include <utility>

namespace lightrag::testing {

namespace {

// The only registered route.
constexpr const char* kQueryPath = "/query";

// Sets the status and a JSON body with the JSON content type.
void reply_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// One section: its marker, then its first `limit` records as a JSON array in a fence, one record a
// line.
void append_section(std::string& out, std::string_view marker, const Json& records, std::size_t limit) {
  out += marker;
  out += "\n\n```json\n[";
  // A limit above the record count takes them all; zero gives an empty array "[\n]".
  std::size_t count = std::min(limit, records.size());
  for (std::size_t i = 0; i < count; ++i) {
    // E.g. two records give "[\n{...},\n{...}\n]".
    out += i == 0 ? "\n" : ",\n";
    out += records[i].dump();
  }
  out += "\n]\n```\n\n";
}

// A missing, non-integer or negative value gives the fallback, e.g. top_k -1 gives 40.
std::size_t setting(const Json& body, const char* key, std::size_t fallback) {
  auto it = body.find(key);
  // The sign check comes first because a negative value read as `size_t` would become huge.
  if (it == body.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return fallback;
  return it->get<std::size_t>();
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool flag(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The distinct file paths of the first `limit` chunks, in order.
std::vector<std::string> reference_files(const Json& chunks, std::size_t limit) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::min(limit, chunks.size()); ++i) {
    auto it = chunks[i].find("file_path");
    // A chunk without a string `file_path` is skipped but still counts toward the limit.
    if (it == chunks[i].end() || !it->is_string()) continue;
    std::string file = it->get<std::string>();
    // Duplicates are dropped and first appearance kept, e.g. ada, ada, engine gives ada, engine.
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
  }
  return files;
}

// E.g. query "who" with top_k 1 gives "Answer to 'who' in mix mode: Ada Lovelace is a
// mathematician.".
std::string answer(const KnowledgeBase& knowledge, const std::string& query, const Json& body) {
  std::string text = "Answer to '" + query + "' in " + body.value("mode", std::string("mix")) + " mode:";
  std::size_t top_k = setting(body, "top_k", 40);
  for (std::size_t i = 0; i < std::min(top_k, knowledge.entities.size()); ++i) {
    const Json& entity = knowledge.entities[i];
    text += ' ';
    text += entity.value("entity", std::string());
    text += " is ";
    text += entity.value("description", std::string());
  }
  return text;
}

}  // namespace

// Three entities, relationships and chunks, with each chunk from a different file.
KnowledgeBase sample_knowledge_base() {
  KnowledgeBase knowledge;
  knowledge.entities = Json::parse(R"([
    {"id": 1, "entity": "Ada Lovelace", "type": "person", "description": "a mathematician.",
     "created_at": "2024-05-01 10:00:00", "file_path": "ada.txt"},
    {"id": 2, "entity": "Charles Babbage", "type": "person", "description": "an inventor.",
     "created_at": "2024-05-01 10:00:01", "file_path": "babbage.txt"},
    {"id": 3, "entity": "Analytical Engine", "type": "machine", "description": "a mechanical computer.",
     "created_at": "2024-05-01 10:00:02", "file_path": "engine.txt"}
  ])");
  knowledge.relationships = Json::parse(R"([
    {"id": 1, "entity1": "Ada Lovelace", "entity2": "Analytical Engine", "description": "wrote programs for",
     "keywords": "programming", "weight": 9.0, "created_at": "2024-05-01 10:00:03", "file_path": "ada.txt"},
    {"id": 2, "entity1": "Charles Babbage", "entity2": "Analytical Engine", "description": "designed",
     "keywords": "design", "weight": 10.0, "created_at": "2024-05-01 10:00:04", "file_path": "babbage.txt"},
    {"id": 3, "entity1": "Ada Lovelace", "entity2": "Charles Babbage", "description": "corresponded with",
     "keywords": "letters", "weight": 7.5, "created_at": "2024-05-01 10:00:05", "file_path": "ada.txt"}
  ])");
  knowledge.chunks = Json::parse(R"([
    {"id": 1, "content": "Ada Lovelace wrote the first published program.", "file_path": "ada.txt"},
    {"id": 2, "content": "Babbage designed the Analytical Engine.", "file_path": "babbage.txt"},
    {"id": 3, "content": "The engine was never completed.", "file_path": "engine.txt"}
  ])");
  return knowledge;
}

// Entities and relationships are both capped by `top_k`, chunks and references by `chunk_top_k`;
// e.g. chunk_top_k 2 ends with "[1] ada.txt\n[2] babbage.txt\n".
std::string format_context(const KnowledgeBase& knowledge, std::size_t top_k, std::size_t chunk_top_k) {
  std::string context;
  append_section(context, "-----Entities(KG)-----", knowledge.entities, top_k);
  append_section(context, "-----Relationships(KG)-----", knowledge.relationships, top_k);
  append_section(context, "-----Document Chunks(DC)-----", knowledge.chunks, chunk_top_k);
  context += "-----Reference Document List-----\n\n";
  std::size_t number = 0;
  for (const auto& file : reference_files(knowledge.chunks, chunk_top_k)) {
    context += "[" + std::to_string(++number) + "] " + file + "\n";
  }
  return context;
}

LoopbackServer::LoopbackServer(std::string api_key, KnowledgeBase knowledge)
    : api_key_(std::move(api_key)), knowledge_(std::move(knowledge)) {
  // The route is registered before `start`, so no request arrives before the handler exists.
  server_.server().Post(kQueryPath, [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  server_.start();
}

LoopbackServer::~LoopbackServer() = default;

std::string LoopbackServer::base_url() const { return server_.url(); }

void LoopbackServer::set_knowledge_base(KnowledgeBase knowledge) {
  std::lock_guard lock(mutex_);
  knowledge_ = std::move(knowledge);
}

// Queued replies are used first in, first out, one per request, ahead of the knowledge base.
void LoopbackServer::script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  for (auto& reply : replies) scripted_.push_back(std::move(reply));
}

// Returns a copy under the lock, so the caller can read it while the server keeps recording.
std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::handle(const httplib::Request& request, httplib::Response& response) {
  std::optional<std::string> api_key;
  // A missing header stays distinct from an empty one.
  if (request.has_header("X-API-Key")) api_key = request.get_header_value("X-API-Key");
  // An empty configured key turns the check off; otherwise a missing or different key gets 401 and
  // returns before being recorded.
  if (!api_key_.empty() && api_key != api_key_) {
    reply_json(response, 401, Json{{"detail", "Invalid API Key"}});
    return;
  }
  // An unparsable body is kept as null instead of failing here; it then gets the 422 below unless
  // a scripted reply comes first.
  Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) body = nullptr;

  std::optional<ScriptedReply> scripted;
  KnowledgeBase knowledge;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any reply is chosen, so scripted replies' requests appear too.
    requests_.push_back({request.path, api_key, request.get_header_value("Content-Type"), body});
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      // A copy, so the context or answer is built outside the lock.
      knowledge = knowledge_;
    }
  }
  if (scripted) {
    // A scripted reply ignores the body entirely; the delay runs outside the lock, so other
    // requests can proceed meanwhile.
    if (scripted->delay.count() > 0) server_.sleep_unless_stopped(scripted->delay);
    response.status = scripted->status;
    response.set_content(scripted->body, scripted->content_type);
    return;
  }

  auto query = body.is_object() ? body.find("query") : body.end();
  if (!body.is_object() || query == body.end() || !query->is_string()) {
    reply_json(response, 422, Json{{"detail", "the body must be a JSON object with a string \"query\""}});
    return;
  }
  // The fallbacks 40 and 20 match `QueryParam`'s defaults.
  std::size_t top_k = setting(body, "top_k", 40);
  std::size_t chunk_top_k = setting(body, "chunk_top_k", 20);
  // Context-only replies skip the answer, so `include_references` has no effect here.
  if (flag(body, "only_need_context")) {
    reply_json(response, 200, Json{{"response", format_context(knowledge, top_k, chunk_top_k)}});
    return;
  }
  Json reply{{"response", answer(knowledge, query->get<std::string>(), body)}};
  if (flag(body, "include_references")) {
    Json references = Json::array();
    std::size_t number = 0;
    // Numbering follows the same file order as the context's reference list, with ids as strings.
    for (const auto& file : reference_files(knowledge.chunks, chunk_top_k)) {
      references.push_back(Json{{"reference_id", std::to_string(++number)}, {"file_path", file}});
    }
    reply["references"] = std::move(references);
  }
  reply_json(response, 200, reply);
}

}  // namespace lightrag::testing
