#include "zorv_host/http/client.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace zorv_host::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Url {
  bool https = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  std::string host_header() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (https ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
  }
  std::string where() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

Url parse_url(std::string_view url) {
  auto invalid = [&] { return InvalidURL("Invalid URL: " + std::string(url)); };
  if (has_control_or_space(url)) throw invalid();
  Url out;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw invalid();
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") {
    out.https = true;
  } else if (scheme != "http") {
    throw invalid();
  }
  std::string_view rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);

  // Credentials in the URL are not supported: they would end up in error texts and logs.
  if (authority.find('@') != std::string_view::npos) throw invalid();
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw invalid();
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid();
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) throw invalid();
  out.port = out.https ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      throw invalid();
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

void check_header(const Header& header) {
  auto bad = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
  };
  if (header.first.empty() || bad(header.first) || bad(header.second) || has_control_or_space(header.first)) {
    throw ValueError("Invalid HTTP header: newline, control character or empty name in '" + header.first +
                     "'");
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Header bearer_auth(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

// ---- Response ----

std::string_view Response::header(std::string_view name) const noexcept {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::string Response::content_type() const {
  std::string_view value = header("Content-Type");
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string type(value);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

Json Response::json() const {
  std::string type = content_type();
  bool is_json = type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
  if (!is_json) {
    throw ContentTypeError("Attempt to decode JSON with unexpected mimetype: " + type, status_);
  }
  if (std::all_of(body_.begin(), body_.end(), [](unsigned char c) { return std::isspace(c); }))
    return nullptr;
  try {
    return Json::parse(body_);
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the body; say only where it broke.
    throw ClientPayloadError(fmt::format("Reply body is not valid JSON (byte {})", e.byte));
  }
}

// ---- ClientSession ----

struct detail::SessionState {
  explicit SessionState(SessionOptions opts) : options(std::move(opts)), tls(ssl::context::tls_client) {
    error_code ec;
    tls.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) tls.set_default_verify_paths(ec);
    if (!ec && !options.ca_file.empty()) tls.load_verify_file(options.ca_file, ec);
    if (!ec && !options.ca_path.empty()) tls.add_verify_path(options.ca_path, ec);
    if (ec) throw ClientError("Cannot load the trusted certificates: " + ec.message());
  }

  SessionOptions options;
  ssl::context tls;
  bool closed = false;
};

namespace {

// Turns the outcome of one step of a request into the client's error kinds.
class Failure {
 public:
  Failure(const Url& url, std::optional<Duration> timeout) : url_(url), timeout_(timeout) {}

  void connect(const error_code& ec) const {
    if (!ec) return;
    common(ec);
    throw ClientConnectionError(fmt::format("Cannot connect to host {} ssl:{} [{}]", url_.where(),
                                            url_.https ? "True" : "False", describe(ec)));
  }

  void transfer(const error_code& ec) const {
    if (!ec) return;
    common(ec);
    if (ec.category() == make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      throw ClientPayloadError(fmt::format("Malformed reply from {}: {}", url_.where(), ec.message()));
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message ||
        ec == ssl::error::stream_truncated) {
      throw ClientConnectionError(fmt::format("Server disconnected: {}", url_.where()));
    }
    throw ClientConnectionError(fmt::format("Connection to {} failed: {}", url_.where(), describe(ec)));
  }

 private:
  void common(const error_code& ec) const {
    if (ec == asio::error::operation_aborted) throw CancelledError();
    if (ec == beast::error::timeout) {
      throw ServerTimeoutError(fmt::format("Timed out after {:g} s waiting for {}",
                                           timeout_ ? seconds(*timeout_) : 0.0, url_.where()));
    }
  }

  static std::string describe(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
      // OpenSSL's own reason ("certificate verify failed") without the library prefix.
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      if (reason) return reason;
    }
    return ec.message();
  }

  const Url& url_;
  std::optional<Duration> timeout_;
};

using Clock = std::chrono::steady_clock;

template <class Stream>
Task<Response> exchange(Stream& stream, bhttp::request<bhttp::string_body>& request, std::size_t body_limit,
                        const Failure& failure) {
  error_code ec;
  co_await bhttp::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  failure.transfer(ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  failure.transfer(ec);

  auto message = parser.release();
  Headers headers;
  for (const auto& field : message.base())
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  co_return Response(static_cast<int>(message.result_int()), std::move(headers), std::move(message.body()));
}

Task<tcp::resolver::results_type> resolve(const Url& url, Clock::time_point deadline,
                                          const Failure& failure) {
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  auto address = asio::ip::make_address(url.host, ec);
  if (!ec) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                  std::to_string(url.port));
  }
  // The resolver has no deadline of its own: a timer cancels it. Both live in shared state, since
  // the timer's handler may run after this frame is gone.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([resolver, expired](const error_code& wait_ec) {
    if (!wait_ec) {
      *expired = true;
      resolver->cancel();
    }
  });
  auto results = co_await resolver->async_resolve(url.host, std::to_string(url.port),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  timer->cancel();
  failure.connect(*expired ? error_code(beast::error::timeout) : ec);
  co_return results;
}

Task<Response> perform_once(std::shared_ptr<detail::SessionState> state, Url url, std::string body,
                            Headers headers) {
  const auto timeout = state->options.total_timeout;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  Failure failure(url, timeout);
  auto executor = co_await asio::this_coro::executor;

  bhttp::request<bhttp::string_body> request{bhttp::verb::post, url.target, 11};
  request.set(bhttp::field::host, url.host_header());
  request.set(bhttp::field::user_agent, "zorv-http/1");
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::accept, "*/*");
  for (auto& [name, value] : headers) request.set(name, value);
  request.set(bhttp::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();

  auto endpoints = co_await resolve(url, deadline, failure);

  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(deadline);
  error_code ec;
  co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  failure.connect(ec);

  if (!url.https) {
    auto response = co_await exchange(tcp_stream, request, state->options.max_body_size, failure);
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return response;
  }

  ssl::stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), state->tls);
  error_code address_ec;
  asio::ip::make_address(url.host, address_ec);
  if (address_ec && !SSL_ctrl(tls_stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                              TLSEXT_NAMETYPE_host_name, const_cast<char*>(url.host.c_str()))) {
    throw ClientConnectionError(
        fmt::format("Cannot connect to host {} ssl:True [bad server name]", url.where()));
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  co_await tls_stream.async_handshake(ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
  failure.connect(ec);
  auto response = co_await exchange(tls_stream, request, state->options.max_body_size, failure);
  // No TLS close_notify exchange: the connection is not reused and the reply is complete.
  beast::get_lowest_layer(tls_stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return response;
}

// Asio raises operation_aborted from a `co_await` in a task that was cancelled between two steps;
// that is the host's cancellation too.
Task<Response> perform(std::shared_ptr<detail::SessionState> state, Url url, std::string body,
                       Headers headers) {
  try {
    co_return co_await perform_once(std::move(state), std::move(url), std::move(body), std::move(headers));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw CancelledError();
    throw ClientError(e.code().message());
  }
}

}  // namespace

ClientSession::ClientSession(SessionOptions options)
    : state_(std::make_shared<detail::SessionState>(std::move(options))) {}
ClientSession::~ClientSession() = default;

Task<Response> ClientSession::post(std::string url, const Json& json, Headers headers,
                                   std::optional<BasicAuth> auth) {
  if (state_->closed) throw RuntimeError("Session is closed");
  Url parsed = parse_url(url);
  for (const auto& header : headers) check_header(header);
  if (auth) {
    bool has_authorization = std::any_of(headers.begin(), headers.end(),
                                         [](const Header& h) { return iequals(h.first, "Authorization"); });
    if (has_authorization) throw ValueError("Cannot combine AUTHORIZATION header with AUTH argument");
    Header header{"Authorization", "Basic " + base64(auth->login + ":" + auth->password)};
    check_header(header);
    headers.push_back(std::move(header));
  }
  std::string body;
  try {
    body = json.dump();
  } catch (const Json::exception& e) {
    throw ValueError(std::string("Cannot serialise the request body: ") + e.what());
  }
  return perform(state_, std::move(parsed), std::move(body), std::move(headers));
}

bool ClientSession::closed() const noexcept { return state_->closed; }

Task<void> ClientSession::close() {
  state_->closed = true;
  co_return;
}

const SessionOptions& ClientSession::options() const noexcept { return state_->options; }

}  // namespace zorv_host::http
