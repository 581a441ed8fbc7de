#include "qestra_sdk/web/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zorv_host/redact.hpp"

namespace qestra_sdk::web {

namespace http = zorv_host::http;
using zorv_host::Task;

namespace {

constexpr std::size_t kDetailLimit = 200;  // characters of a service explanation kept in an error

bool is_success(int status) { return status >= 200 && status < 300; }

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(http::SessionOptions options) : session_(std::move(options)) {}
  Task<http::Response> post(std::string url, const Json& body, http::Headers headers) override {
    return session_.post(std::move(url), body, std::move(headers));  // serialises `body` at once
  }

 private:
  http::ClientSession session_;
};

}  // namespace

struct WebSearchClient::Secrets {
  std::string token;
  std::string session_token;

  // The service's explanation, safe to show: secrets removed first, then cut to length (a cut
  // made first could leave part of a secret behind).
  std::string safe_detail(const http::Response& reply, std::string_view extra = {}) const {
    return zorv_host::redact_body(reply.text(), {token, session_token, extra}, kDetailLimit, {{"detail"}});
  }
};

APIError::APIError(int status, std::string detail)
    : QestraError(fmt::format("Qestra API error {}: {}", status, detail)),
      status_(status),
      detail_(std::move(detail)) {}

std::shared_ptr<Transport> make_http_transport(http::SessionOptions options) {
  return std::make_shared<HttpTransport>(std::move(options));
}

WebSearchClient::WebSearchClient(std::string base_url, ClientOptions options)
    : base_url_(std::move(base_url)),
      transport_(options.transport ? std::move(options.transport)
                                   : make_http_transport({.total_timeout = options.timeout,
                                                          .max_body_size = kMaxReplyBytes})),
      secrets_(std::make_shared<Secrets>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

bool WebSearchClient::authenticated() const noexcept { return !secrets_->session_token.empty(); }

std::string WebSearchClient::repr() const { return "WebSearchClient(base_url='" + base_url_ + "')"; }

namespace {

// The steps around each await live in plain functions: they build texts and read JSON by literal
// keys, which the coroutines themselves should not do (g++ 12 rejects some literals there).

Json token_body(const std::string& token) { return Json{{"token", token}}; }

AuthenticationError refused(int status, const std::string& detail) {
  return AuthenticationError("Authentication failed (" + std::to_string(status) + "): " + detail);
}

// The reply's JSON (read by the host's depth-limited reader); a value the JSON library cannot hold
// (a number out of range) is a payload error like any other malformed body.
Json reply_json(const http::Response& reply) {
  try {
    return reply.json();
  } catch (const Json::exception&) {
    throw http::ClientPayloadError("Reply body is not valid JSON");
  }
}

std::string session_token_of(const http::Response& reply) {
  Json data = reply_json(reply);
  auto it = data.is_object() ? data.find("session_token") : data.end();
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw AuthenticationError("Authentication failed: the reply holds no session token");
  }
  return it->get<std::string>();
}

Json object_of(const http::Response& reply) {
  Json data = reply_json(reply);
  if (!data.is_object()) {
    throw QestraError(std::string("Unexpected reply from the service: expected a JSON object, got ") +
                      data.type_name());
  }
  return data;
}

void require_session(const std::string& session_token) {
  if (session_token.empty()) throw AuthenticationError("Not authenticated: call authenticate() first");
}

}  // namespace

Task<void> WebSearchClient::authenticate_with(std::shared_ptr<Transport> transport,
                                              std::shared_ptr<Secrets> secrets, std::string url,
                                              std::string token) {
  Json body = token_body(token);
  http::Response reply = co_await transport->post(std::move(url), body, {});
  if (!is_success(reply.status())) throw refused(reply.status(), secrets->safe_detail(reply, token));
  std::string session_token = session_token_of(reply);
  secrets->token = std::move(token);
  secrets->session_token = std::move(session_token);
}

Task<Json> WebSearchClient::call_with(std::shared_ptr<Transport> transport, std::shared_ptr<Secrets> secrets,
                                      std::string url, Json body) {
  require_session(secrets->session_token);
  http::Headers headers{http::bearer_auth(secrets->session_token)};
  http::Response reply = co_await transport->post(std::move(url), body, std::move(headers));
  int status = reply.status();
  if (status == 401 || status == 403) throw refused(status, secrets->safe_detail(reply));
  if (!is_success(status)) throw APIError(status, secrets->safe_detail(reply));
  co_return object_of(reply);
}

// The public calls are plain functions that hand shared state to the coroutines above, so a call
// in flight does not depend on the client object.
Task<void> WebSearchClient::authenticate(std::string token) {
  return authenticate_with(transport_, secrets_, base_url_ + "/v1/auth", std::move(token));
}

Task<Json> WebSearchClient::call(std::string path, Json body) {
  return call_with(transport_, secrets_, base_url_ + path, std::move(body));
}

Task<Json> WebSearchClient::search_web(GetWebSearchResultsRequest request) {
  return call("/v1/web/search", request.to_json());
}
Task<Json> WebSearchClient::search_web_urls(GetWebSearchUrlsRequest request) {
  return call("/v1/web/search/urls", request.to_json());
}
Task<Json> WebSearchClient::search_web_map(GetWebSearchMapRequest request) {
  return call("/v1/web/search/map", request.to_json());
}
Task<Json> WebSearchClient::fetch_web_page(GetWebPageRequest request) {
  return call("/v1/web/page", request.to_json());
}
Task<Json> WebSearchClient::get_web_page_snippets(GetWebPageSnippetsRequest request) {
  return call("/v1/web/page/snippets", request.to_json());
}
Task<Json> WebSearchClient::get_web_page_keypoints(GetWebPageKeypointsRequest request) {
  return call("/v1/web/page/keypoints", request.to_json());
}

}  // namespace qestra_sdk::web
