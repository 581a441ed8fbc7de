/*
 * Sends queries to a LightRAG server over HTTP: each query becomes one JSON POST to
 * {base_url}/query, and the reply's string "response" is returned. The HTTP session and API key
 * live in a State that the send coroutine holds by shared_ptr, so a query in flight keeps them
 * alive even after the store is destroyed. A non-2xx status becomes a LightRAGServerError whose
 * detail has the key masked. A 2xx reply without a string "response" becomes a LightRAGError.
 */
#include "zorv_datastore/graph_data_store/light_rag_data_store.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "zorv_host/http/client.hpp"
#include "zorv_host/redact.hpp"

namespace zorv_datastore::graph_data_store {

namespace http = zorv_host::http;
using zorv_host::Json;
using zorv_host::Task;

struct LightRAGDataStore::State {
  // The session caps the whole request at options.timeout and the body at kLightRAGMaxReplyBytes.
  // An absent key is stored as empty, which key_headers treats as no key.
  explicit State(LightRAGDataStoreOptions options)
      : session({.total_timeout = options.timeout, .max_body_size = kLightRAGMaxReplyBytes}),
        api_key(options.api_key.value_or("")) {}

  http::ClientSession session;
  std::string api_key;  // empty: none
};

namespace {

// The "response" of a successful reply.
std::string response_of(const http::Response& reply) {
  Json body;
  try {
    body = reply.json();
  } catch (const Json::exception&) {
    // A value the JSON library cannot hold (a number out of range).
    throw http::ClientPayloadError("Reply body is not valid JSON");
  }
  // A body that is not an object, such as ["response"], is treated as lacking the member.
  auto it = body.is_object() ? body.find("response") : body.end();
  if (it == body.end() || !it->is_string()) {
    throw LightRAGError("The LightRAG server's reply holds no string \"response\"");
  }
  // Moves the string out of the local body, which is dropped anyway, rather than copying a reply
  // of up to kLightRAGMaxReplyBytes.
  return std::move(it->get_ref<std::string&>());
}

// The key header, when there is a key.
http::Headers key_headers(const std::string& api_key) {
  http::Headers headers;
  if (!api_key.empty()) headers.emplace_back("X-API-Key", api_key);
  return headers;
}

Json request_body(std::string query, const lightrag::QueryParam& param) {
  Json body = Json::object();
  body["query"] = std::move(query);
  Json fields = param.to_json();
  // The fields are written after "query", so a field of that name would replace the query text.
  for (auto& [key, value] : fields.items()) body[key] = std::move(value);
  return body;
}

// The error of a failed status: the service's explanation with the key masked in every spelling.
// Built outside the coroutine: g++ 12 mishandles braced lists in coroutine bodies.
LightRAGServerError lightrag_server_error(const http::Response& reply, const std::string& api_key) {
  return LightRAGServerError(
      reply.status(),
      zorv_host::redact_body(reply.text(), {api_key}, zorv_host::kRedactedTextLimit, {{"detail"}}));
}

}  // namespace

LightRAGServerError::LightRAGServerError(int status, std::string detail)
    : LightRAGError("LightRAG server error " + std::to_string(status) + ": " + detail),
      status_(status),
      detail_(std::move(detail)) {}

LightRAGDataStore::LightRAGDataStore(std::string base_url, LightRAGDataStoreOptions options)
    : base_url_(std::move(base_url)), state_(std::make_shared<State>(std::move(options))) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

LightRAGDataStore::~LightRAGDataStore() = default;

std::string LightRAGDataStore::repr() const {
  return "LightRAGDataStore(base_url=" + zorv_host::repr_string(base_url_) + ")";
}

Task<std::string> LightRAGDataStore::query(std::string query, lightrag::QueryParam param) {
  return send(state_, base_url_ + "/query", request_body(std::move(query), param));
}

// Static and taking State by value, so the coroutine frame owns its own reference and never
// touches the store object, which may already be gone.
Task<std::string> LightRAGDataStore::send(std::shared_ptr<State> state, std::string url, Json body) {
  http::Response reply = co_await state->session.post(std::move(url), body, key_headers(state->api_key));
  if (reply.status() < 200 || reply.status() >= 300) {
    throw lightrag_server_error(reply, state->api_key);
  }
  co_return response_of(reply);
}

}  // namespace zorv_datastore::graph_data_store
