#pragma once
// LightRAG knowledge-graph stores: the interface the LightRAG retriever queries, and the client of
// a LightRAG server.
//
//   auto store = std::make_shared<LightRAGDataStore>("http://127.0.0.1:9621",
//                                                    LightRAGDataStoreOptions{.api_key = key});
//   std::string context = co_await store->query("Who designed the engine?",
//                                               lightrag::QueryParam{.only_need_context = true});

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "lightrag/query_param.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_datastore::graph_data_store {

// A LightRAG store: answers a query with LightRAG's retrieval context (when
// `param.only_need_context`) or with LightRAG's synthesised answer.
class BaseLightRAGDataStore : public zorv_host::Object {
 public:
  virtual zorv_host::Task<std::string> query(std::string query, lightrag::QueryParam param) = 0;
};

// A failure reported by, or about the reply of, a LightRAG server.
class LightRAGError : public zorv_host::Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "LightRAGError"; }
};

// A reply with a status other than 2xx: "LightRAG server error <status>: <detail>", the detail being
// the reply's "detail" (its JSON text when not a string), else the body.
class LightRAGServerError : public LightRAGError {
 public:
  LightRAGServerError(int status, std::string detail);
  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* kind() const noexcept override { return "LightRAGServerError"; }

 private:
  int status_;
  std::string detail_;
};

// The largest reply body read: a retrieval context or a synthesised answer with room to spare. A
// longer body is the HTTP client's ClientPayloadError.
inline constexpr std::size_t kLightRAGMaxReplyBytes = 16u * 1024 * 1024;

struct LightRAGDataStoreOptions {
  // Sent as the "X-API-Key" header; none or empty sends no key.
  std::optional<std::string> api_key = std::nullopt;
  // Limit on one whole query, the server's answer synthesis included.
  zorv_host::Duration timeout = std::chrono::minutes(2);
};

// The client of a LightRAG server over HTTP(S).
//
// `query` sends `POST {base_url}/query` with {"query": ..., <every QueryParam field>} and returns
// the reply's "response". Errors: LightRAGServerError for a status other than 2xx; LightRAGError
// for a 2xx reply that is not a JSON object with a string "response"; the HTTP client's errors
// (connection failures, ServerTimeoutError, a reply that is not JSON or longer than
// kLightRAGMaxReplyBytes) unchanged. The API key appears in no error text (an error body echoing it
// in any spelling shows "***", see zorv_host::redact_body; the detail is cut to a few hundred
// characters) and in no log.
//
// REQUIRES: nothing of the caller's outlives a query: a query in flight holds the client's HTTP
// session and key itself, so the store may be destroyed while queries run.
class LightRAGDataStore : public BaseLightRAGDataStore {
 public:
  // `base_url`: "http(s)://host[:port][/prefix]"; a trailing "/" is dropped.
  explicit LightRAGDataStore(std::string base_url, LightRAGDataStoreOptions options = {});
  ~LightRAGDataStore() override;

  zorv_host::Task<std::string> query(std::string query, lightrag::QueryParam param) override;

  const std::string& base_url() const noexcept { return base_url_; }
  std::string type_name() const override { return "LightRAGDataStore"; }
  // "LightRAGDataStore(base_url='...')": never the key.
  std::string repr() const override;

 private:
  struct State;
  static zorv_host::Task<std::string> send(std::shared_ptr<State> state, std::string url,
                                           zorv_host::Json body);

  std::string base_url_;
  std::shared_ptr<State> state_;
};

}  // namespace zorv_datastore::graph_data_store
