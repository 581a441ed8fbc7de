#pragma once
// An asynchronous HTTP/1.1 client on the event loop.
//
// A `ClientSession` sends requests from whatever task awaits it; each request runs on that task's
// executor, so one session serves any number of concurrent requests. The session holds the
// settings every request shares: a total time-out and the trust store used for HTTPS.
//
//   zorv_host::http::ClientSession session({.total_timeout = std::chrono::seconds(30)});
//   auto reply = co_await session.post("https://host/v1/rerank", body, {zorv_host::http::bearer_auth(key)});
//   if (reply.status() == 200) zorv_host::Json data = reply.json();
//
// Contract:
// - `post` sends the JSON body with "Content-Type: application/json", the caller's headers, and an
//   "Authorization: Basic ..." header when `auth` is given. The reply is read whole before `post`
//   returns; a `Response` owns its status, headers and body and needs nothing else to live on.
// - Every status is a reply, not an error: the caller decides what a 4xx or 5xx means. Interim
//   replies (1xx but 101) are skipped until the final one; more than 31 is a ClientPayloadError.
// - Reads are bounded: a reply header (and each interim reply's, and the trailer) of at most 64 KiB,
//   a chunk size line with its extensions of at most 128 KiB, a body of at most `max_body_size`.
//   Past any of them the request fails with ClientPayloadError at once. `Response::json` builds at
//   most `max_json_memory` of values (by default eight times `max_body_size`).
// - HTTPS always verifies the server's certificate chain and that the certificate names the host
//   of the URL (DNS name or IP address). Nothing turns verification off; `ca_file` / `ca_path` add
//   trust anchors to the system's default ones.
// - Failures are `ClientError` kinds (below), with texts that name the scheme, host and port but
//   never a path, a query, a header, a body or credentials.
// - Cancelling the awaiting task closes the request's connection, so the request ends at once
//   whatever it was waiting for, and raises `CancelledError`, never a client error. The total
//   time-out closes it the same way. `CancelledError` comes only from cancellation of the task: an
//   operation aborted for another reason is a ClientConnectionError naming the cause.
// - One connection per request ("Connection: close"): no pooling, so `close` never interrupts a
//   request that is already running; it only refuses new ones.
//
// REQUIRES: nothing of the caller's outlives the call: a running request holds the session's
// shared state itself, so a session may be destroyed while its requests are in flight.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_host/errors.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/value.hpp"

namespace zorv_host::http {

namespace detail {
struct SessionState;
}

// ---- Errors ----

// The base of every failure of the client.
class ClientError : public Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "ClientError"; }
};

// The server could not be reached or the connection broke: refused, reset, name resolution,
// TLS handshake or certificate verification.
class ClientConnectionError : public ClientError {
 public:
  using ClientError::ClientError;
  const char* kind() const noexcept override { return "ClientConnectionError"; }
};

// The session's total time-out passed before the reply was read whole.
class ServerTimeoutError : public ClientConnectionError {
 public:
  using ClientConnectionError::ClientConnectionError;
  const char* kind() const noexcept override { return "ServerTimeoutError"; }
};

// A reply arrived but cannot be used as asked; carries the reply's status.
class ClientResponseError : public ClientError {
 public:
  ClientResponseError(std::string message, int status) : ClientError(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "ClientResponseError"; }

 private:
  int status_;
};

// `Response::json` on a reply whose content type is not JSON.
class ContentTypeError : public ClientResponseError {
 public:
  using ClientResponseError::ClientResponseError;
  const char* kind() const noexcept override { return "ContentTypeError"; }
};

// The reply's body is malformed: not valid HTTP, too large, or not valid JSON when decoded.
class ClientPayloadError : public ClientError {
 public:
  using ClientError::ClientError;
  const char* kind() const noexcept override { return "ClientPayloadError"; }
};

// A URL the client cannot use (no http/https scheme, no host, a bad port, user information). The
// text names the scheme, host and port as far as they could be read, nothing else of the URL.
class InvalidURL : public ClientError {
 public:
  using ClientError::ClientError;
  const char* kind() const noexcept override { return "InvalidURL"; }
};

// ---- Requests and replies ----

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// HTTP Basic credentials; sent as "Authorization: Basic base64(login:password)".
struct BasicAuth {
  std::string login;
  std::string password;
};

// The "Authorization: Bearer <token>" header.
Header bearer_auth(std::string_view token);

class Response {
 public:
  // `max_json_memory` bounds what `json` may build (json_memory_for(body.size()) when not given).
  Response(int status, Headers headers, std::string body,
           std::optional<std::size_t> max_json_memory = std::nullopt)
      : status_(status),
        headers_(std::move(headers)),
        body_(std::move(body)),
        max_json_memory_(max_json_memory.value_or(json_memory_for(body_.size()))) {}

  int status() const noexcept { return status_; }
  // The reply's headers, in the order received.
  const Headers& headers() const noexcept { return headers_; }
  // The first header of that name (case-insensitive), or empty.
  std::string_view header(std::string_view name) const noexcept;
  // The media type without parameters, lower-cased ("application/json").
  std::string content_type() const;
  // The body as received.
  const std::string& text() const noexcept { return body_; }
  // The body decoded as JSON by the host's depth-limited reader, keys in the order received; an
  // empty body is null. ContentTypeError when the content type is not application/json (or
  // application/...+json); ClientPayloadError when the body is not valid JSON, holds a number
  // beyond the range of a double, nests deeper than kMaxJsonDepth, or holds values that would take
  // more than `max_json_memory` bytes ("Reply body holds more JSON values than fit in 256 MiB of
  // memory"): the last two are refused while reading, before the memory is spent. The body is
  // read once, and a refusal names the byte where reading stopped ("Reply body is not valid JSON
  // (byte 6)"), never the text there.
  Json json() const;
  std::size_t max_json_memory() const noexcept { return max_json_memory_; }

 private:
  int status_;
  Headers headers_;
  std::string body_;
  std::size_t max_json_memory_;
};

struct SessionOptions {
  // Limit on one whole request: resolving, connecting, the TLS handshake, sending and reading the
  // reply. None waits as long as the server takes.
  std::optional<Duration> total_timeout = std::chrono::minutes(5);
  // The largest reply body read; a longer one (declared or received) is a ClientPayloadError. Callers set a
  // limit that fits the replies they expect.
  std::size_t max_body_size = 64u * 1024 * 1024;
  // The most memory the JSON of one reply may take once read by `Response::json`: a reply within
  // `max_body_size` can still hold tens of bytes of values per byte of text (`[[],[],...]`). None:
  // kJsonMemoryPerTextByte times `max_body_size`, so a reply at the size limit costs at most that
  // multiple of its size.
  std::optional<std::size_t> max_json_memory = std::nullopt;
  // Extra certificates to trust for HTTPS: a PEM file and/or an OpenSSL hashed directory.
  std::string ca_file = {};
  std::string ca_path = {};
};

class ClientSession {
 public:
  // Opens nothing: connections are made per request. An unreadable `ca_file` / `ca_path` raises
  // ClientError here.
  explicit ClientSession(SessionOptions options = {});
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Sends `json` by POST to `url` ("http://" or "https://"). The body is serialised before this
  // returns, so the caller's value need not outlive the task. Raised by the call itself, before a
  // task exists: RuntimeError "Session is closed" after `close`; InvalidURL for a URL it cannot use
  // (credentials in a URL included: they belong in `auth`); ValueError for a header whose name is
  // not a token (RFC 9110) or whose value holds a control character other than horizontal tab
  // (the text repeats neither the value nor a bad name), or an Authorization header together with
  // `auth`.
  Task<Response> post(std::string url, const Json& json, Headers headers = {},
                      std::optional<BasicAuth> auth = std::nullopt);

  bool closed() const noexcept;
  // Refuses further requests. Requests already running complete.
  Task<void> close();

  const SessionOptions& options() const noexcept;

 private:
  std::shared_ptr<detail::SessionState> state_;
};

}  // namespace zorv_host::http
