/*
 * Implements the Jina rerank client. The constructor resolves the key. `_rerank` builds a JSON
 * payload and a bearer header, sends them through `_call_jina_api`, which retries
 * `_call_jina_api_once` on a lazily opened session, then maps the reply's indexes back to the
 * caller's chunks. Failures are sorted in the catch of `_rerank`: unhandled kinds propagate, and
 * handled ones either propagate or, with `fallback_to_original`, return the input after a warning.
 * The session persists across calls until `close`, and replies quoted in the status and
 * unexpected-format messages have the key masked.
 */
#include "zorv_retrieval/reranker/jina_reranker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::reranker {

using zorv_host::Json;
namespace http = zorv_host::http;

std::string JINA_RERANK_API_URL() {
  std::string base(JINA_DEFAULT_API_BASE_URL);
  if (const char* configured = std::getenv("JINA_API_BASE_URL"); configured && *configured) base = configured;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(JINA_RERANK_API_PATH);
}

// Built once by an immediately invoked lambda. Each reranker copies it into `_retry_config`, so
// editing one instance's copy leaves the others alone.
const zorv_core::utils::RetryConfig JINA_RETRY_CONFIG = [] {
  zorv_core::utils::RetryConfig config;
  config.max_retries = 2;
  config.base_delay = std::chrono::duration<double>(1.0);
  config.max_delay = std::chrono::duration<double>(4.0);
  config.jitter = false;
  // ClientError is the base of the HTTP client's failures, so time-outs, payload errors and
  // undecodable replies match it too.
  config.retry_on_exceptions = {zorv_core::utils::RetryConfig::on<JinaServerError>(),
                                zorv_core::utils::RetryConfig::on<http::ClientError>()};
  return config;
}();

namespace {

const zorv_core::utils::Logger& logger_of(const JinaReranker& reranker) {
  return *zorv_core::utils::LoggerManager().get_logger(reranker.type_name());
}

// The failures a rerank turns into the fallback: the API's errors, the HTTP client's failures and
// a reply naming a position that is missing or outside the list.
bool is_handled(const zorv_host::Exception& error) {
  // KeyError and IndexError come only from a bad reply's positions. TypeError for a non-integer
  // index and the plain RuntimeError for a reply without "results" match none of these checks, so
  // they always propagate.
  return dynamic_cast<const JinaAPIError*>(&error) != nullptr ||
         dynamic_cast<const http::ClientError*>(&error) != nullptr ||
         dynamic_cast<const zorv_host::KeyError*>(&error) != nullptr ||
         dynamic_cast<const zorv_host::IndexError*>(&error) != nullptr;
}

// The texts below are built outside the coroutines: g++ 12 mishandles braced lists in their bodies.

// A failed status with the body, which may echo the request (the key included, in any spelling)
// and be of any length: a JSON body is quoted as its masked value written back, other text masked
// as it stands.
std::string jina_status_message(const http::Response& reply, const std::string& api_key) {
  // Example: a 503 with body busy reads "Jina API returned status [503]: busy", after the body has
  // passed through redact_body with this reranker's key as the value to mask.
  return "Jina API returned status [" + std::to_string(reply.status()) +
         "]: " + zorv_host::redact_body(reply.text(), {api_key});
}

// The reply in the host's printed form, its keys and strings masked before it is printed.
std::string jina_unexpected_format_message(const Json& data, const std::string& api_key) {
  return "Unexpected response format from Jina API: " + zorv_host::redact_repr(data, {api_key});
}

}  // namespace

JinaReranker::JinaReranker(std::string model_, std::optional<std::string> api_key,
                           std::optional<std::int64_t> top_n_, int timeout_, bool fallback_to_original_)
    : model(std::move(model_)),
      top_n(top_n_),
      timeout(timeout_),
      fallback_to_original(fallback_to_original_) {
  // The key check runs after the fields are set and before the info line, so a refused key logs
  // nothing.
  _validate_and_store_api_key(std::move(api_key));
  logger_of(*this).info("Successfully initialized JinaReranker with model " + model);
}

void JinaReranker::_validate_and_store_api_key(std::optional<std::string> api_key) {
  // Only an absent or empty argument defers to JINA_API_KEY. A non-empty argument wins even when
  // the variable is set, and a whitespace-only argument is not replaced but refused below.
  if (!api_key || api_key->empty()) {
    api_key.reset();
    if (const char* value = std::getenv("JINA_API_KEY")) api_key = value;
  }
  // A key of only spaces or tabs is refused. Other keys are stored as given, trailing spaces
  // included.
  if (!api_key || zorv_host::is_blank(*api_key)) {
    throw zorv_host::ValueError(
        "Jina API key is required and cannot be empty. Please provide a valid api_key parameter or set the "
        "JINA_API_KEY environment variable.");
  }
  _api_key = std::move(*api_key);
}

std::shared_ptr<http::ClientSession> JinaReranker::_get_session() {
  // A closed session is replaced, so `close` followed by a rerank works. `timeout` is read only
  // here, so changing the field affects only sessions opened afterwards.
  if (!_session || _session->closed()) {
    http::SessionOptions options;
    options.total_timeout = std::chrono::seconds(timeout);
    options.max_body_size = JINA_MAX_REPLY_BYTES;
    _session = std::make_shared<http::ClientSession>(std::move(options));
  }
  return _session;
}

zorv_host::Task<void> JinaReranker::close() {
  if (_session && !_session->closed()) co_await _session->close();
}

Json JinaReranker::_build_request_payload(const std::vector<ChunkPtr>& chunks,
                                          const std::string& query) const {
  Json documents = Json::array();
  for (const auto& chunk : chunks) documents.push_back(chunk->content);
  Json payload = {
      {"model", model}, {"query", query}, {"documents", std::move(documents)}, {"return_documents", false}};
  // top_n is capped at the chunk count: top_n 10 with 4 chunks sends 4. When top_n is unset, the
  // key is left out of the payload.
  if (top_n) payload["top_n"] = std::min<std::int64_t>(*top_n, static_cast<std::int64_t>(chunks.size()));
  return payload;
}

http::Headers JinaReranker::_build_request_headers() const {
  return {{"Content-Type", "application/json"}, http::bearer_auth(_api_key)};
}

zorv_host::Task<Json> JinaReranker::_call_jina_api_once(Json payload, http::Headers headers) {
  // The local shared_ptr keeps this attempt's session alive even if `_session` is replaced while
  // the request is suspended.
  const std::shared_ptr<http::ClientSession> session = _get_session();
  const http::Response reply = co_await session->post(JINA_RERANK_API_URL(), payload, std::move(headers));
  if (reply.status() != 200) {
    const std::string message = jina_status_message(reply, _api_key);
    // Statuses 500 through 599 become the retried JinaServerError. Every other status, including
    // 201 and 600, is a final JinaClientError.
    if (reply.status() >= HTTP_SERVER_ERROR_MIN && reply.status() < HTTP_SERVER_ERROR_MAX) {
      throw JinaServerError(message);
    }
    throw JinaClientError(message);
  }
  Json data;
  // Only the JSON library's own exceptions are converted here. The resulting ClientPayloadError is
  // a ClientError, so the retry policy retries it.
  try {
    data = reply.json();
  } catch (const Json::exception&) {
    // A value the JSON library cannot hold (a number out of range).
    throw http::ClientPayloadError("Reply body is not valid JSON");
  }
  const std::string results_key = "results";  // a variable: g++ 12 mishandles literals here
  // A reply without "results" is a plain RuntimeError: it is neither retried nor turned into the
  // fallback.
  if (!data.is_object() || !data.contains(results_key)) {
    throw zorv_host::RuntimeError(jina_unexpected_format_message(data, _api_key));
  }
  co_return data;
}

zorv_host::Task<Json> JinaReranker::_call_jina_api(Json payload, http::Headers headers) {
  // The lambda captures `this`, which is one reason the reranker must outlive its calls. `retry`
  // calls it for each attempt.
  auto attempt = [this](const Json& body, const http::Headers& header_list) {
    return _call_jina_api_once(body, header_list);
  };
  co_return co_await zorv_core::utils::retry(attempt, _retry_config, std::move(payload), std::move(headers));
}

std::vector<ChunkPtr> JinaReranker::_reorder_chunks(const std::vector<ChunkPtr>& chunks,
                                                    const Json& response_json) {
  // Duplicate indexes repeat a chunk, and an empty "results" list gives an empty output.
  return detail::pick_by_index(
      chunks, detail::reply_indexes(response_json.at("results"), "the reply's \"results\" is not a list"));
}

zorv_host::Task<std::vector<ChunkPtr>> JinaReranker::_rerank(std::vector<ChunkPtr> chunks,
                                                             std::optional<std::string> query) {
  // Zero or one chunk returns before any payload, log line or request is made.
  if (chunks.size() <= 1) co_return chunks;
  const std::string query_text = query.value_or(std::string());
  Json payload = _build_request_payload(chunks, query_text);
  http::Headers headers = _build_request_headers();
  logger_of(*this).debug("Reranking " + std::to_string(chunks.size()) + " chunks using query: '" +
                         query_text + "' with model " + model);

  try {
    const Json reply = co_await _call_jina_api(std::move(payload), std::move(headers));
    std::vector<ChunkPtr> reranked = _reorder_chunks(chunks, reply);
    logger_of(*this).info("Successfully reranked " + std::to_string(chunks.size()) + " chunks, returning " +
                          std::to_string(reranked.size()) + " results");
    co_return reranked;
  } catch (const zorv_host::Exception& error) {
    // Errors outside is_handled, such as TypeError or the missing-results RuntimeError, are
    // rethrown untouched even with fallback on.
    if (!is_handled(error)) throw;
    if (!fallback_to_original) {
      // Without fallback, API and client errors propagate as they are. Only KeyError and
      // IndexError are wrapped, with the original kept as the cause.
      if (dynamic_cast<const JinaAPIError*>(&error) || dynamic_cast<const http::ClientError*>(&error)) throw;
      throw zorv_host::RuntimeError("Failed to rerank chunks: " + std::string(error.what()),
                                    std::current_exception());
    }
    logger_of(*this).warning("Failed to rerank chunks with Jina API: " + std::string(error.what()) +
                             ", falling back to original chunks");
  }
  co_return chunks;
}

}  // namespace zorv_retrieval::reranker
