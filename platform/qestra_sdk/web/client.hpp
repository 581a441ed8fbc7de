#pragma once
// The client of the web-search service: one instance per endpoint, authenticated once with a
// token that it exchanges for a session token.
//
// Every call is a POST of a JSON body to a path under `base_url` (README.md lists the paths and
// bodies) and returns the reply's JSON object. The session token travels as a bearer header.
//
// Secrets: neither the token nor the session token appears in any text the client builds (error
// messages, `repr`): both are masked in every spelling a server may echo them (a JSON detail as its
// decoded value; see zorv_host::redact_body and zorv_host::redact) before a service-supplied
// text is used, so an error body that echoes a credential does not leak it.
//
// Replies: the default transport reads at most kMaxReplyBytes of a reply body (a longer one is the
// HTTP client's ClientPayloadError); JSON is read by the host's depth-limited reader, within eight
// times that size in memory (past it, the client's ClientPayloadError as well).
//
// REQUIRES: a call in flight keeps the transport alive itself; the client may be destroyed while
// calls are running, but their results then have nowhere to go but the awaiting task.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "qestra_sdk/web/errors.hpp"
#include "qestra_sdk/web/models.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/http/client.hpp"

namespace qestra_sdk::web {

// How a request reaches the service. The default sends it with zorv_host::http; tests may script
// their own. `post` must not use `body` or `headers` after its first suspension unless it copied
// them.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual zorv_host::Task<zorv_host::http::Response> post(std::string url, const Json& body,
                                                          zorv_host::http::Headers headers) = 0;
};

// The default transport over zorv_host::http: certificate and host-name verification always on.
std::shared_ptr<Transport> make_http_transport(zorv_host::http::SessionOptions options);

// The largest reply body the default transport reads: search results and fetched pages with room
// to spare.
inline constexpr std::size_t kMaxReplyBytes = 16u * 1024 * 1024;

struct ClientOptions {
  // Limit on one whole call (used by the default transport, with kMaxReplyBytes).
  zorv_host::Duration timeout = std::chrono::seconds(30);
  // Null: the default HTTP transport with `timeout`.
  std::shared_ptr<Transport> transport = nullptr;
};

class WebSearchClient {
 public:
  // `base_url`: the service endpoint, "http(s)://host[:port][/prefix]"; a trailing "/" is dropped.
  explicit WebSearchClient(std::string base_url, ClientOptions options = {});

  // Exchanges `token` for a session token used by every later call. AuthenticationError when the
  // service refuses the token or replies without a session token.
  zorv_host::Task<void> authenticate(std::string token);
  bool authenticated() const noexcept;

  // Each returns the reply's JSON object. AuthenticationError before `authenticate` (nothing is
  // sent) and on 401/403; APIError on any other status but 2xx; QestraError when a 2xx reply is
  // not a JSON object; zorv_host::http errors unchanged.
  zorv_host::Task<Json> search_web(GetWebSearchResultsRequest request);
  zorv_host::Task<Json> search_web_urls(GetWebSearchUrlsRequest request);
  zorv_host::Task<Json> search_web_map(GetWebSearchMapRequest request);
  zorv_host::Task<Json> fetch_web_page(GetWebPageRequest request);
  zorv_host::Task<Json> get_web_page_snippets(GetWebPageSnippetsRequest request);
  zorv_host::Task<Json> get_web_page_keypoints(GetWebPageKeypointsRequest request);

  const std::string& base_url() const noexcept { return base_url_; }
  // "WebSearchClient(base_url='...')": never a token.
  std::string repr() const;

 private:
  struct Secrets;
  zorv_host::Task<Json> call(std::string path, Json body);
  static zorv_host::Task<void> authenticate_with(std::shared_ptr<Transport> transport,
                                                 std::shared_ptr<Secrets> secrets, std::string url,
                                                 std::string token);
  static zorv_host::Task<Json> call_with(std::shared_ptr<Transport> transport,
                                         std::shared_ptr<Secrets> secrets, std::string url, Json body);

  std::string base_url_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Secrets> secrets_;
};

}  // namespace qestra_sdk::web
