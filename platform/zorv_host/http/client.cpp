#include "zorv_host/http/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "zorv_host/json_memory.hpp"
#include "zorv_host/redact.hpp"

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

  std::string bracketed_host() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }
  std::string host_header() const {
    std::string h = bracketed_host();
    if (port != (https ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
  }
  std::string where() const { return bracketed_host() + ":" + std::to_string(port); }
};

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view text) {
  if (text.empty() || text.size() > 32 || !is_alpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// RFC 3986 reg-name characters (unreserved, percent-encoded and sub-delims).
bool is_reg_name(std::string_view text) {
  static constexpr std::string_view extra = "-._~%!$&'()*+,;=";
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return is_alpha(c) || is_digit(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Error texts name what is known to be the URL's scheme, host and port, and never its user
// information, path, query or fragment: those may hold credentials or keys. A part that does not
// parse is not repeated either.
Url parse_url(std::string_view url) {
  std::string known;  // "scheme://host:port" as far as parsed and checked
  auto invalid = [&](std::string_view reason) {
    return InvalidURL(known.empty() ? fmt::format("Invalid URL: {}", reason)
                                    : fmt::format("Invalid URL {}: {}", known, reason));
  };
  Url out;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end))) {
    throw invalid("no scheme");
  }
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") {
    out.https = true;
  } else if (scheme != "http") {
    throw invalid(fmt::format("unsupported scheme '{}' (http or https expected)", scheme));
  }
  known = scheme + "://";

  std::string_view rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

  // User information is refused: credentials in a URL end up in texts and logs; they belong in
  // `auth`. What follows the last "@" is still the host.
  bool has_user_info = false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    has_user_info = true;
    authority = authority.substr(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw invalid("bad host");
    std::string_view host = authority.substr(1, close - 1);
    error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec || host.empty()) throw invalid("bad host");
    out.host = std::string(host);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid("bad host");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (!is_reg_name(host)) throw invalid("bad host");
    out.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) throw invalid("no host");
  known += out.bracketed_host();

  out.port = out.https ? 443 : 80;
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      throw invalid("bad port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  known += ":" + std::to_string(out.port);

  if (has_user_info) throw invalid("credentials in the URL are not supported (pass them as `auth`)");
  if (has_control_or_space(target)) throw invalid("white space or control character in the path or query");
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

// RFC 9110 token characters.
bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return is_alpha(c) || is_digit(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A field value holds no control character but horizontal tab.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Neither text repeats the value, nor a name that is not a token (it may be a whole header line,
// secret included).
void check_header(const Header& header) {
  if (!is_token(header.first)) {
    throw ValueError(
        "Invalid HTTP header name: a name is a non-empty token of letters, digits and !#$%&'*+-.^_`|~");
  }
  if (!is_field_value(header.second)) {
    throw ValueError("Invalid HTTP header value for '" + header.first + "': control character");
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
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
    throw ContentTypeError("Attempt to decode JSON with unexpected mimetype: " + redact(type, {}), status_);
  }
  if (std::all_of(body_.begin(), body_.end(), [](unsigned char c) { return std::isspace(c); }))
    return nullptr;
  // Read once; a refusal is told by its position, never by the token the reader stopped at.
  JsonFault fault;
  if (std::optional<Json> value = try_parse_json(body_, max_json_memory_, fault)) return std::move(*value);
  switch (fault.kind) {
    case JsonFault::Kind::kTooLarge:
      throw ClientPayloadError("Reply body holds more JSON values than fit in " +
                               json_memory::amount_text(max_json_memory_) + " of memory");
    case JsonFault::Kind::kTooDeep:
      throw ClientPayloadError(
          fmt::format("Reply body is not valid JSON: nested deeper than {} levels", kMaxJsonDepth));
    case JsonFault::Kind::kMalformed:
      break;
  }
  throw ClientPayloadError(fmt::format("Reply body is not valid JSON (byte {})", fault.offset));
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

// The longest reply header (status line and fields) read, for interim replies and trailers too.
constexpr std::uint32_t kMaxHeaderSize = 64 * 1024;
// The read buffer holds at most a header, a chunk's size line with its extensions, or a trailer:
// the body goes straight into the reply, bounded by `max_body_size`.
constexpr std::size_t kMaxReadBuffer = 2 * kMaxHeaderSize;
// Interim (1xx) replies skipped before the final one; a server that sends more is misbehaving.
constexpr int kMaxInterimReplies = 32;

// Thrown inside a request whose task was cancelled; `perform` raises CancelledError for it.
struct RequestCancelled {};

enum class Stage { connect, transfer };

// Awaits an operation with its error code in `ec` and no cancellation slot (see Exchange).
auto token(error_code& ec) {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::redirect_error(asio::use_awaitable, ec));
}

// One request: the resolver and the connection, which its task's cancellation and its deadline
// close so that every pending and later operation ends at once.
//
// Every operation is awaited with no cancellation slot of its own. Instead, before each one the
// request puts its own handler into the task's cancellation slot (Asio empties that slot whenever
// an awaited operation completes); the handler closes the connection. After each operation the
// task's cancellation state is read, so a cancellation that arrived while the completion of an
// operation was already queued is not lost either.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const asio::any_io_executor& executor, std::shared_ptr<detail::SessionState> session, Url url,
           asio::cancellation_state cancellation)
      : session_(std::move(session)),
        url_(std::move(url)),
        cancellation_(cancellation),
        resolver_(executor),
        timer_(executor),
        stream_(executor, session_->tls) {}

  Task<Response> run(bhttp::request<bhttp::string_body>& request) {
    if (auto timeout = session_->options.total_timeout) {
      timer_.expires_after(*timeout);
      timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
        if (auto self = weak.lock(); self && !ec) {
          self->timed_out_ = true;
          self->abort();
        }
      });
    }
    settle({}, Stage::connect);  // a cancellation that came before the request started

    error_code ec;
    tcp::resolver::results_type endpoints;
    if (auto address = asio::ip::make_address(url_.host, ec); !ec) {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, url_.port), url_.host,
                                                      std::to_string(url_.port));
    } else {
      arm();
      endpoints = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), token(ec));
      settle(ec, Stage::connect);
    }

    // Each address in turn, the socket opened here: Asio's own range connect reports a socket it
    // could not open (no descriptor left) as an aborted operation.
    ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      tcp::socket& socket = stream_.next_layer();
      error_code ignored;
      socket.close(ignored);
      socket.open(entry.endpoint().protocol(), ec);
      if (ec) continue;
      arm();
      co_await socket.async_connect(entry.endpoint(), token(ec));
      if (!ec || cancelled_ || timed_out_) break;
    }
    settle(ec, Stage::connect);

    if (!url_.https) co_return co_await exchange(stream_.next_layer(), request);

    error_code address_ec;
    asio::ip::make_address(url_.host, address_ec);
    if (address_ec && !SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                TLSEXT_NAMETYPE_host_name, const_cast<char*>(url_.host.c_str()))) {
      throw ClientConnectionError(
          fmt::format("Cannot connect to host {} ssl:True [bad server name]", url_.where()));
    }
    stream_.set_verify_callback(ssl::host_name_verification(url_.host));
    arm();
    co_await stream_.async_handshake(ssl::stream_base::client, token(ec));
    settle(ec, Stage::connect);
    // No TLS close_notify exchange afterwards: the connection is not reused and the reply is whole.
    co_return co_await exchange(stream_, request);
  }

  // Ends the request's own handlers: the deadline and the one in the task's cancellation slot.
  void finish() {
    timer_.cancel();
    if (auto slot = cancellation_.slot(); slot.is_connected()) slot.clear();
    error_code ignored;
    stream_.next_layer().close(ignored);
  }

  bool cancelled() const noexcept { return cancelled_; }

 private:
  template <class Stream>
  Task<Response> exchange(Stream& stream, bhttp::request<bhttp::string_body>& request) {
    error_code ec;
    arm();
    co_await bhttp::async_write(stream, request, token(ec));
    settle(ec, Stage::transfer);

    beast::flat_buffer buffer(kMaxReadBuffer);
    for (int interim = 0;; ++interim) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.header_limit(kMaxHeaderSize);
      parser.body_limit(session_->options.max_body_size);
      arm();
      co_await bhttp::async_read_header(stream, buffer, parser, token(ec));
      settle(ec, Stage::transfer);
      const unsigned status = parser.get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        if (interim + 1 >= kMaxInterimReplies) {
          throw ClientPayloadError(fmt::format("Malformed reply from {}: more than {} interim replies",
                                               url_.where(), kMaxInterimReplies - 1));
        }
        continue;
      }
      arm();
      co_await bhttp::async_read(stream, buffer, parser, token(ec));
      settle(ec, Stage::transfer);

      auto message = parser.release();
      Headers headers;
      for (const auto& field : message.base())
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      co_return Response(
          static_cast<int>(status), std::move(headers), std::move(message.body()),
          session_->options.max_json_memory.value_or(json_memory_for(session_->options.max_body_size)));
    }
  }

  // Puts the closing handler into the task's cancellation slot for the next operation.
  void arm() {
    auto slot = cancellation_.slot();
    if (!slot.is_connected()) return;  // a task nobody can cancel
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      auto self = weak.lock();
      if (!self || type == asio::cancellation_type::none) return;
      self->cancelled_ = true;
      self->abort();
    });
  }

  void abort() {
    resolver_.cancel();
    error_code ignored;
    stream_.next_layer().close(ignored);
  }

  // Judges one finished step. Cancellation wins over everything, then the deadline; an aborted
  // operation of a task that was not cancelled is a connection failure like any other.
  void settle(const error_code& ec, Stage stage) {
    if (cancelled_ || cancellation_.cancelled() != asio::cancellation_type::none) {
      cancelled_ = true;
      throw RequestCancelled{};
    }
    if (timed_out_) {
      const auto timeout = session_->options.total_timeout;
      throw ServerTimeoutError(fmt::format("Timed out after {:g} s waiting for {}",
                                           timeout ? seconds(*timeout) : 0.0, url_.where()));
    }
    if (!ec) return;
    if (stage == Stage::connect) {
      throw ClientConnectionError(fmt::format("Cannot connect to host {} ssl:{} [{}]", url_.where(),
                                              url_.https ? "True" : "False", describe(ec)));
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message ||
        ec == ssl::error::stream_truncated) {
      throw ClientConnectionError(fmt::format("Server disconnected: {}", url_.where()));
    }
    if (ec == bhttp::error::body_limit) {
      throw ClientPayloadError(fmt::format("Malformed reply from {}: body longer than {} bytes", url_.where(),
                                           session_->options.max_body_size));
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      throw ClientPayloadError(fmt::format(
          "Malformed reply from {}: header, chunk size line or trailer longer than {} bytes", url_.where(),
          ec == bhttp::error::header_limit ? std::size_t{kMaxHeaderSize} : kMaxReadBuffer));
    }
    if (ec.category() == make_error_code(bhttp::error::end_of_stream).category()) {
      throw ClientPayloadError(fmt::format("Malformed reply from {}: {}", url_.where(), ec.message()));
    }
    throw ClientConnectionError(fmt::format("Connection to {} failed: {}", url_.where(), describe(ec)));
  }

  static std::string describe(const error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
      // OpenSSL's own reason ("certificate verify failed") without the library prefix.
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      if (reason) return reason;
    }
    return ec.message();
  }

  std::shared_ptr<detail::SessionState> session_;
  Url url_;
  asio::cancellation_state cancellation_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  ssl::stream<tcp::socket> stream_;  // plain HTTP uses only the socket beneath
  bool cancelled_ = false;
  bool timed_out_ = false;
};

Task<Response> perform(std::shared_ptr<detail::SessionState> state, Url url, std::string body,
                       Headers headers) {
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, url.target, 11};
  request.set(bhttp::field::host, url.host_header());
  request.set(bhttp::field::user_agent, "zorv-http/1");
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::accept, "*/*");
  for (auto& [name, value] : headers) request.set(name, value);
  request.set(bhttp::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();

  const std::string where = url.where();
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  auto exchange = std::make_shared<Exchange>(co_await asio::this_coro::executor, std::move(state),
                                             std::move(url), cancellation);
  std::exception_ptr error;
  try {
    Response response = co_await exchange->run(request);
    exchange->finish();
    co_return response;
  } catch (...) {
    error = std::current_exception();
  }
  exchange->finish();
  if (exchange->cancelled() || cancellation.cancelled() != asio::cancellation_type::none) {
    // Cleared so that the task may await again (clean-up) and a later cancellation is delivered anew.
    co_await asio::this_coro::reset_cancellation_state();
    throw CancelledError();
  }
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // An Asio failure raised rather than returned: a connection failure naming its cause.
    throw ClientConnectionError(fmt::format("Connection to {} failed: {}", where, e.code().message()));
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
    Header header{"Authorization", "Basic " + base64_encode(auth->login + ":" + auth->password)};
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
