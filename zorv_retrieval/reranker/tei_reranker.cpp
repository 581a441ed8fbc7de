/*
 * Reranks chunks through a TEI endpoint. The constructor fixes the URL and turns the credentials
 * into Basic authentication and/or a bearer header. `_rerank` checks the query, skips the request
 * for fewer than two chunks, and posts the query with every text through a session created lazily
 * by `_get_session`. It then maps the reply's indexes back onto the caller's chunks. Any
 * zorv_host::Exception from that request block is either rethrown as a chained RuntimeError or,
 * with `fallback_to_original`, logged as a warning, and the input is returned.
 */
#include "zorv_retrieval/reranker/tei_reranker.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/redact.hpp"

namespace zorv_retrieval::reranker {

using zorv_host::Json;
namespace http = zorv_host::http;

namespace {

constexpr std::string_view kRoute = "/rerank";

std::string rerank_url(std::string url) {
  if (url.ends_with(kRoute)) return url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(kRoute);
}

// An empty string counts as not given, so an empty user name and an empty password together set no
// authentication.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

Json request_body(const std::vector<ChunkPtr>& chunks, const std::string& query) {
  Json texts = Json::array();
  for (const auto& chunk : chunks) texts.push_back(chunk->content);
  return Json{{"query", query}, {"texts", std::move(texts)}};
}

}  // namespace

TEIReranker::TEIReranker(std::string url_, std::optional<std::string> username,
                         std::optional<std::string> password, std::optional<std::string> api_key,
                         int timeout_, bool fallback_to_original_)
    : url(rerank_url(std::move(url_))), timeout(timeout_), fallback_to_original(fallback_to_original_) {
  if (given(username) || given(password)) {
    // User name "u" with no password gives BasicAuth{"u", ""}.
    auth_kwargs.auth = http::BasicAuth{given(username) ? *username : std::string(),
                                       given(password) ? *password : std::string()};
  }
  if (given(api_key)) auth_kwargs.headers = http::Headers{http::bearer_auth(*api_key)};
}

std::shared_ptr<http::ClientSession> TEIReranker::_get_session() {
  // A closed session is replaced, so a rerank after `close` still works. `timeout` is read only
  // here, so a change to it affects only the next new session.
  if (!_session || _session->closed()) {
    http::SessionOptions options;
    options.total_timeout = std::chrono::seconds(timeout);
    options.max_body_size = TEI_MAX_REPLY_BYTES;
    _session = std::make_shared<http::ClientSession>(std::move(options));
  }
  return _session;
}

std::string TEIReranker::redacted(std::string_view text) const {
  // Basic credentials travel as base64 of "login:password", whatever their parts: the pair is a
  // secret, and so is the password, or the login when there is no password (a key sent as login).
  std::string login_and_password;
  std::string_view password;
  std::string_view login_as_key;
  // With login "k" and an empty password, the texts masked are "k:" and "k".
  if (auth_kwargs.auth) {
    login_and_password = auth_kwargs.auth->login + ":" + auth_kwargs.auth->password;
    password = auth_kwargs.auth->password;
    if (password.empty()) login_as_key = auth_kwargs.auth->login;
  }
  std::string_view bearer;
  if (auth_kwargs.headers) {
    for (const auto& [name, value] : *auth_kwargs.headers) {
      // `substr(7)` drops the "Bearer " prefix, leaving only the key.
      if (name == "Authorization" && value.starts_with("Bearer ")) bearer = std::string_view(value).substr(7);
    }
  }
  return zorv_host::redact_body(text, {login_and_password, password, login_as_key, bearer});
}

zorv_host::Task<void> TEIReranker::close() {
  if (_session && !_session->closed()) co_await _session->close();
}

zorv_host::Task<std::vector<ChunkPtr>> TEIReranker::_rerank(std::vector<ChunkPtr> chunks,
                                                            std::optional<std::string> query) {
  if (!query || query->empty()) {
    throw zorv_host::ValueError("'TEIReranker' requires a non-empty query to rerank the chunks.");
  }
  // This returns before any session is created or any body is built.
  if (chunks.size() <= 1) co_return chunks;
  const Json body = request_body(chunks, *query);

  try {
    const std::shared_ptr<http::ClientSession> session = _get_session();
    const http::Response reply =
        co_await session->post(url, body, auth_kwargs.headers.value_or(http::Headers{}), auth_kwargs.auth);
    // This throw is inside the try block, so a non-200 status also goes through the
    // wrap-or-fallback handling, with its body redacted.
    if (reply.status() != 200) {
      throw zorv_host::RuntimeError("[" + std::to_string(reply.status()) + "] " + redacted(reply.text()));
    }
    Json ranked;
    try {
      // A Json::exception from decoding is rethrown as ClientPayloadError with a fixed message in
      // place of the library's text.
      ranked = reply.json();
    } catch (const Json::exception&) {
      // A value the JSON library cannot hold (a number out of range).
      throw http::ClientPayloadError("Reply body is not valid JSON");
    }
    co_return detail::pick_by_index(chunks,
                                    detail::reply_indexes(ranked, "the reply is not a list of ranked texts"));
  } catch (const zorv_host::Exception& error) {
    if (!fallback_to_original) {
      // `std::current_exception()` keeps the original error as the cause of the RuntimeError.
      throw zorv_host::RuntimeError("Failed to rerank chunks: " + std::string(error.what()),
                                    std::current_exception());
    }
  }
  // This is reached only after a caught error with fallback enabled, because a successful reply
  // returns inside the try block.
  zorv_core::utils::LoggerManager()
      .get_logger(type_name())
      ->warning("Failed to rerank chunks, falling back to original chunks.");
  co_return chunks;
}

}  // namespace zorv_retrieval::reranker
