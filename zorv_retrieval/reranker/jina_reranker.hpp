#pragma once
// A reranker over the Jina rerank API.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/utils/retry.hpp"
#include "zorv_host/http/client.hpp"
#include "zorv_retrieval/reranker/reranker.hpp"

namespace zorv_retrieval::reranker {

// Where the rerank API is served: the environment's JINA_API_BASE_URL, else this address.
inline constexpr std::string_view JINA_DEFAULT_API_BASE_URL = "https://api.jina.ai";
inline constexpr std::string_view JINA_RERANK_API_PATH = "/v1/rerank";

// The address every request goes to: the base address (trailing slashes removed) followed by
// JINA_RERANK_API_PATH. Read at each request, so the setting may change while the process runs.
std::string JINA_RERANK_API_URL();

// The largest reply body read: a rerank reply is an index and a score per chunk, kilobytes for
// thousands of chunks. A longer body is the HTTP client's ClientPayloadError (retried).
inline constexpr std::size_t JINA_MAX_REPLY_BYTES = 4u * 1024 * 1024;

// Reply statuses from MIN (inclusive) to MAX (exclusive) are server errors.
inline constexpr int HTTP_SERVER_ERROR_MIN = 500;
inline constexpr int HTTP_SERVER_ERROR_MAX = 600;

// The common base of the API's error replies.
class JinaAPIError : public zorv_host::RuntimeError {
 public:
  using zorv_host::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "JinaAPIError"; }
};
// A reply status from HTTP_SERVER_ERROR_MIN up to HTTP_SERVER_ERROR_MAX; retried.
class JinaServerError : public JinaAPIError {
 public:
  using JinaAPIError::JinaAPIError;
  const char* kind() const noexcept override { return "JinaServerError"; }
};
// Any other status but 200; not retried.
class JinaClientError : public JinaAPIError {
 public:
  using JinaAPIError::JinaAPIError;
  const char* kind() const noexcept override { return "JinaClientError"; }
};

// Two more attempts after the first, waiting 1 s then 2 s (at most 4 s), without jitter, after a
// JinaServerError or any failure of the HTTP client (a ClientError: connection, time-out, a reply
// that is not JSON).
extern const zorv_core::utils::RetryConfig JINA_RETRY_CONFIG;

// Sends the query and every chunk's content in one request and returns the caller's chunks in the
// reply's order, cut to the best `top_n` when one is set. Server errors and client failures are
// retried under JINA_RETRY_CONFIG. With `fallback_to_original`, the API's errors, the client's
// failures and a reply naming a missing position return the input list after a warning.
//
// The API key is sent only in the "Authorization" header: it never appears in a log line or an
// error text. A reply in an error (an error body, the printed form of an unexpected reply) has the
// key masked in every spelling a server may echo it: a JSON body as its decoded values, written
// back (zorv_host::redact_body, redact_values); then it is cut to a few hundred characters.
//
// REQUIRES: the reranker outlives its calls and is used from one event loop's thread. Await
// `close` when it is no longer needed.
class JinaReranker : public BaseReranker {
 public:
  // The key is `api_key`, or the environment's JINA_API_KEY when that is none or empty.
  // ValueError "Jina API key is required ..." when there is none or it is blank.
  explicit JinaReranker(std::string model = "jina-reranker-v3",
                        std::optional<std::string> api_key = std::nullopt,
                        std::optional<std::int64_t> top_n = std::nullopt, int timeout = 30,
                        bool fallback_to_original = false);

  std::string type_name() const override { return "JinaReranker"; }

  // Closes the session if one is open. A later rerank opens a new one.
  zorv_host::Task<void> close();

  std::string model;
  std::optional<std::int64_t> top_n;  // none ranks every chunk
  int timeout;                        // seconds per request, taken when a session is opened
  bool fallback_to_original;

 protected:
  zorv_host::Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                                 std::optional<std::string> query) override;

  void _validate_and_store_api_key(std::optional<std::string> api_key);
  // The held session, or a new one when there is none or it was closed. Never suspends.
  std::shared_ptr<zorv_host::http::ClientSession> _get_session();
  zorv_host::Json _build_request_payload(const std::vector<ChunkPtr>& chunks, const std::string& query) const;
  zorv_host::http::Headers _build_request_headers() const;
  // One request. JinaServerError / JinaClientError for a status other than 200; RuntimeError
  // "Unexpected response format from Jina API: ..." for a reply without "results".
  zorv_host::Task<zorv_host::Json> _call_jina_api_once(zorv_host::Json payload,
                                                       zorv_host::http::Headers headers);
  // `_call_jina_api_once` under `_retry_config`.
  zorv_host::Task<zorv_host::Json> _call_jina_api(zorv_host::Json payload, zorv_host::http::Headers headers);
  // The chunks at the reply's "index" positions, in reply order. KeyError for an entry without
  // "index", TypeError for one that is not an integer, IndexError for a position outside the list.
  static std::vector<ChunkPtr> _reorder_chunks(const std::vector<ChunkPtr>& chunks,
                                               const zorv_host::Json& response_json);

  // The retry policy of every request: JINA_RETRY_CONFIG.
  zorv_core::utils::RetryConfig _retry_config = JINA_RETRY_CONFIG;

 private:
  std::string _api_key;
  std::shared_ptr<zorv_host::http::ClientSession> _session;
};

}  // namespace zorv_retrieval::reranker
