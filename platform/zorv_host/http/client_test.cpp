#include "zorv_host/http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "zorv_host/http/testing/loopback_server.hpp"
#include "zorv_host/http/testing/tls_certificate.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_host::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RawServer;
using testing::TlsCertificate;
using zorv_host::testing::kOutOfReach;

// Replies with what it received, as JSON.
void add_echo(httplib::Server& server) {
  server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    Json seen{{"method", request.method},
              {"path", request.path},
              {"content_type", request.get_header_value("Content-Type")},
              {"authorization", request.get_header_value("Authorization")},
              {"x_custom", request.get_header_value("X-Custom")},
              {"body", Json::parse(request.body)}};
    response.set_content(seen.dump(), "application/json");
  });
}

template <class E>
std::string expect_error(Task<Response> task) {
  try {
    run(std::move(task));
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

TEST(HttpClientTest, PostsJsonWithHeadersAndReadsTheReply) {
  LoopbackServer server;
  add_echo(server.server());
  server.start();
  ClientSession session;

  Json body{{"query", "q"}, {"documents", {"a", "b"}}};
  Response reply =
      run(session.post(server.url("/echo?x=1"), body, {{"X-Custom", "yes"}, bearer_auth("k-123")}));
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.content_type(), "application/json");
  Json seen = reply.json();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_EQ(seen["content_type"], "application/json");
  EXPECT_EQ(seen["authorization"], "Bearer k-123");
  EXPECT_EQ(seen["x_custom"], "yes");
  EXPECT_EQ(seen["body"], body);
  EXPECT_EQ(Json::parse(reply.text()), seen);

  Response basic = run(session.post(server.url("/echo"), Json::object(), {}, BasicAuth{"user", "pa:ss"}));
  EXPECT_EQ(basic.json()["authorization"], "Basic dXNlcjpwYTpzcw==");
}

TEST(HttpClientTest, AnyStatusIsAReply) {
  LoopbackServer server;
  server.server().Post("/fail", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_content("{\"detail\":\"busy\"}", "application/json");
  });
  server.start();
  ClientSession session;
  Response reply = run(session.post(server.url("/fail"), Json::object()));
  EXPECT_EQ(reply.status(), 503);
  EXPECT_EQ(reply.text(), "{\"detail\":\"busy\"}");
  EXPECT_EQ(reply.json()["detail"], "busy");
}

TEST(HttpClientTest, JsonOfTheReplyChecksContentTypeAndSyntax) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string outcome;  // "ok", "content-type", or the ClientPayloadError text
  };
  const std::string nested_1000 = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string nested_1001 = "[" + nested_1000 + "]";
  const Case cases[] = {
      {"application/json; charset=utf-8", "[1,2]", "ok"},
      {"application/problem+json", "{\"a\":null}", "ok"},
      {"application/json", "  ", "ok"},
      {"application/json", nested_1000, "ok"},
      {"text/html", "<html>Bearer secret</html>", "content-type"},
      {"text/plain", "{}", "content-type"},
      {"application/json", "<html>Bearer secret</html>", "Reply body is not valid JSON (byte 1)"},
      {"application/json", "{\"a\":", "Reply body is not valid JSON (byte 6)"},
      {"application/json", "{\"secret\": tru}", "Reply body is not valid JSON (byte 15)"},
      // Numbers beyond the range of a double.
      {"application/json", "[1e999]", "Reply body is not valid JSON (byte 6)"},
      {"application/json", "{\"a\": -1e999}", "Reply body is not valid JSON (byte 12)"},
      {"application/json", nested_1001, "Reply body is not valid JSON: nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 40));
    Response reply(200, {{"content-type", c.content_type}}, c.body);
    if (c.outcome == "ok") {
      Json value = reply.json();
      EXPECT_EQ(value, c.body == "  " ? Json(nullptr) : Json::parse(c.body));
    } else if (c.outcome == "content-type") {
      try {
        (void)reply.json();
        ADD_FAILURE();
      } catch (const ContentTypeError& e) {
        EXPECT_EQ(e.status(), 200);
        EXPECT_EQ(std::string(e.what()),
                  "Attempt to decode JSON with unexpected mimetype: " + reply.content_type());
      }
    } else {
      try {
        (void)reply.json();
        ADD_FAILURE();
      } catch (const ClientPayloadError& e) {
        // The body is never quoted in the error.
        EXPECT_EQ(std::string(e.what()), c.outcome);
      }
    }
  }
}

// A reply nested far deeper than the limit, every level followed by another key, is refused while
// it is read; building it would exhaust the stack. Run in a child process so a crash fails one test.
void refuse_deep_replies() {
  const std::size_t depth = 60000;
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "{}";
  for (std::size_t i = 0; i < depth; ++i) objects += ",\"b\":1}";
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  bool all_refused = true;
  for (const std::string* body : std::initializer_list<const std::string*>{&objects, &arrays}) {
    RawServer server([body](RawServer::Connection& connection) {
      connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body->size()) + "\r\n\r\n" + *body);
    });
    ClientSession session;
    Response reply = run(session.post(server.url("/deep"), Json::object()));
    try {
      (void)reply.json();
      std::cerr << "accepted\n";
      all_refused = false;
    } catch (const ClientPayloadError& e) {
      if (std::string(e.what()) != "Reply body is not valid JSON: nested deeper than 1000 levels") {
        std::cerr << e.what() << "\n";
        all_refused = false;
      }
    }
  }
  std::exit(all_refused ? 0 : 1);
}

TEST(HttpClientDeathTest, DeeplyNestedReplyIsRefusedNotACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  EXPECT_EXIT(refuse_deep_replies(), ::testing::ExitedWithCode(0), "");
}

// A reply within the body limit whose values would take more memory than the session allows is
// refused while it is read. The allowance is eight times the body limit unless the session names
// one; a reply built by other means (a transport of the caller's) gets eight times its own size.
TEST(HttpClientTest, JsonOfAReplyIsReadWithinTheSessionsMemoryBudget) {
  const std::size_t limit = std::size_t{1} << 20;
  const std::string hostile = json_texts::filled("[", "[]", "]", limit);
  const std::string ordinary = json_texts::filled("[", R"({"index":12,"relevance_score":0.5})", "]", limit);
  LoopbackServer server;
  server.server().Post("/hostile", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(hostile, "application/json");
  });
  server.server().Post("/ordinary", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(ordinary, "application/json");
  });
  server.start();

  ClientSession session({.max_body_size = limit});
  Response reply = run(session.post(server.url("/hostile"), Json::object()));
  EXPECT_EQ(reply.max_json_memory(), 8 * limit);
  try {
    (void)reply.json();
    ADD_FAILURE() << "no error";
  } catch (const ClientPayloadError& e) {
    EXPECT_STREQ(e.what(), "Reply body holds more JSON values than fit in 8 MiB of memory");
  }
  EXPECT_EQ(run(session.post(server.url("/ordinary"), Json::object())).json(), Json::parse(ordinary));

  ClientSession generous({.max_body_size = limit, .max_json_memory = 40 * limit});
  EXPECT_EQ(run(generous.post(server.url("/hostile"), Json::object())).json().size(),
            json_texts::copies_filled("[", "[]", "]", limit));
  ClientSession strict({.max_body_size = limit, .max_json_memory = 1000});
  try {
    (void)run(strict.post(server.url("/ordinary"), Json::object())).json();
    ADD_FAILURE() << "no error";
  } catch (const ClientPayloadError& e) {
    EXPECT_STREQ(e.what(), "Reply body holds more JSON values than fit in 1000 bytes of memory");
  }

  const Response built(200, {{"Content-Type", "application/json"}},
                       json_texts::filled("[", "[]", "]", limit / 2));
  try {
    (void)built.json();
    ADD_FAILURE() << "no error";
  } catch (const ClientPayloadError& e) {
    EXPECT_STREQ(e.what(), "Reply body holds more JSON values than fit in 4 MiB of memory");
  }
}

TEST(HttpClientTest, UnreachableServerIsAConnectionError) {
  int port;
  {
    LoopbackServer server;
    server.start();
    port = server.port();
  }
  ClientSession session;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  std::string message = expect_error<ClientConnectionError>(session.post(url, Json::object()));
  EXPECT_EQ(message,
            "Cannot connect to host 127.0.0.1:" + std::to_string(port) + " ssl:False [Connection refused]");
}

// The server answers only when the test ends it; the call ends at its time-out, long before.
TEST(HttpClientTest, TotalTimeoutIsAServerTimeoutError) {
  LoopbackServer server;
  server.server().Post("/slow", [&](const httplib::Request&, httplib::Response& response) {
    server.sleep_unless_stopped(kOutOfReach);
    response.set_content("{}", "application/json");
  });
  server.start();
  ClientSession session({.total_timeout = 100ms});
  auto started = std::chrono::steady_clock::now();
  try {
    run(session.post(server.url("/slow"), Json::object()));
    ADD_FAILURE();
  } catch (const ClientError& e) {  // the family catches it
    EXPECT_STREQ(e.kind(), "ServerTimeoutError");
    EXPECT_NE(dynamic_cast<const ServerTimeoutError*>(&e), nullptr);
    EXPECT_EQ(std::string(e.what()),
              "Timed out after 0.1 s waiting for 127.0.0.1:" + std::to_string(server.port()));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kOutOfReach / 2);  // not when the server answered
}

TEST(HttpClientTest, CancellationIsNeverAClientError) {
  LoopbackServer server;
  server.server().Post("/slow", [&](const httplib::Request&, httplib::Response& response) {
    server.sleep_unless_stopped(kOutOfReach);
    response.set_content("{}", "application/json");
  });
  server.start();
  auto session = std::make_shared<ClientSession>(SessionOptions{.total_timeout = std::nullopt});
  std::string inner;
  auto call = [](std::shared_ptr<ClientSession> s, std::string url, std::string* seen) -> Task<void> {
    try {
      co_await s->post(url, Json::object());
    } catch (const CancelledError&) {
      *seen = "cancelled";
      throw;
    } catch (const ClientError& e) {
      *seen = std::string("client error: ") + e.what();
      throw;
    }
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run(wait_for(call(session, server.url("/slow"), &inner), 100ms)), TimeoutError);
  EXPECT_EQ(inner, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kOutOfReach / 2);  // not when the server answered
}

TEST(HttpClientTest, ClosedSessionRefusesRequests) {
  ClientSession session;
  EXPECT_FALSE(session.closed());
  run(session.close());
  EXPECT_TRUE(session.closed());
  try {
    (void)session.post("http://127.0.0.1:1/", Json::object());
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Session is closed");
  }
}

TEST(HttpClientTest, RequestOutlivesItsSession) {
  LoopbackServer server;
  add_echo(server.server());
  server.start();
  std::optional<ClientSession> session(std::in_place);
  Task<Response> pending = session->post(server.url("/echo"), Json{{"k", 1}});
  session.reset();
  EXPECT_EQ(run(std::move(pending)).json()["body"], (Json{{"k", 1}}));
}

TEST(HttpClientTest, BadUrlsAreRefusedNamingOnlySchemeHostAndPort) {
  ClientSession session;
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/", "Invalid URL: unsupported scheme 'ftp' (http or https expected)"},
      {"127.0.0.1:80/", "Invalid URL: no scheme"},
      {"sk-secret-key", "Invalid URL: no scheme"},
      {"http://", "Invalid URL http://: no host"},
      {"http://user:secret@", "Invalid URL http://: no host"},
      {"http://user:secret@127.0.0.1/a?key=secret",
       "Invalid URL http://127.0.0.1:80: credentials in the URL are not supported (pass them as `auth`)"},
      {"https://user:secret@[::1]:8443/x",
       "Invalid URL https://[::1]:8443: credentials in the URL are not supported (pass them as `auth`)"},
      {"http://127.0.0.1:0/", "Invalid URL http://127.0.0.1: bad port"},
      {"http://127.0.0.1:70000/", "Invalid URL http://127.0.0.1: bad port"},
      {"http://127.0.0.1:8x/?token=secret", "Invalid URL http://127.0.0.1: bad port"},
      {"http://ho st/", "Invalid URL http://: bad host"},
      {"http://secret\x01host/", "Invalid URL http://: bad host"},
      {"http://[::1/", "Invalid URL http://: bad host"},
      {"http://[not-an-address]/", "Invalid URL http://: bad host"},
      {"http://127.0.0.1:8080/a b?key=secret",
       "Invalid URL http://127.0.0.1:8080: white space or control character in the path or query"},
      {"https://example.com/q?key=secret\x7f",
       "Invalid URL https://example.com:443: white space or control character in the path or query"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      (void)session.post(url, Json::object());
      ADD_FAILURE() << "accepted";
    } catch (const InvalidURL& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(HttpClientTest, HeadersAreTokensAndValuesWithoutControlCharacters) {
  ClientSession session;
  const std::string name_error =
      "Invalid HTTP header name: a name is a non-empty token of letters, digits and !#$%&'*+-.^_`|~";
  const std::string value_error = "Invalid HTTP header value for 'X-A': control character";
  const std::pair<Header, std::string> cases[] = {
      {{"X-A", "1\r\nX-Injected: secret"}, value_error},
      {{"X-A", "secret\n"}, value_error},
      {{"X-A", std::string("se\0cret", 7)}, value_error},
      {{"X-A",
        "se\x0b"
        "cret"},
       value_error},                            // VT
      {{"X-A", "secret\x7f"}, value_error},     // DEL
      {{"X-A", "\x07secret"}, value_error},     // BEL
      {{"X-A", "\x1b[0msecret"}, value_error},  // ESC
      {{"Authorization: Bearer secret", "x"}, name_error},
      {{"Bad Name", "secret"}, name_error},
      {{"", "secret"}, name_error},
      {{"X-\xc3\xa9", "secret"}, name_error},
      {{"X-A\t", "secret"}, name_error},
  };
  for (const auto& [header, message] : cases) {
    SCOPED_TRACE(header.first);
    try {
      (void)session.post("http://127.0.0.1/", Json::object(), {header});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(
      (void)session.post("http://127.0.0.1/", Json::object(), {bearer_auth("t")}, BasicAuth{"u", "p"}),
      ValueError);

  // Horizontal tab and bytes past ASCII are allowed in a value; every token character in a name.
  LoopbackServer server;
  server.server().Post("/", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(Json{{"value", request.get_header_value("X-Custom")},
                              {"token", request.get_header_value("!#$%&'*+-.^_`|~09az")}}
                             .dump(),
                         "application/json");
  });
  server.start();
  Response reply = run(session.post(server.url("/"), Json::object(),
                                    {{"X-Custom", "a\tb \xc3\xa9"}, {"!#$%&'*+-.^_`|~09az", "t"}}));
  EXPECT_EQ(reply.json(), (Json{{"value", "a\tb \xc3\xa9"}, {"token", "t"}}));
}

// A reply that never ends: a header and a body that arrives one byte at a time.
RawServer::Script trickle(std::string head, std::string piece, std::chrono::milliseconds every) {
  return [head, piece, every](RawServer::Connection& connection) {
    if (!connection.send(head)) return;
    while (connection.send(piece) && connection.pause(every)) {
    }
  };
}

Task<std::string> cancellation_seen(std::shared_ptr<ClientSession> session, std::string url) {
  try {
    co_await session->post(url, Json::object());
    co_return "reply";
  } catch (const CancelledError&) {
    co_return "cancelled";
  } catch (const ClientError& e) {
    co_return std::string("client error: ") + e.what();
  }
}

TEST(HttpClientTest, CancellationDuringATricklingReplyIsNeverLost) {
  RawServer server(
      trickle("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n", " ",
              std::chrono::milliseconds(1)));
  for (std::optional<Duration> total_timeout :
       {std::optional<Duration>(kOutOfReach), std::optional<Duration>()}) {
    auto session = std::make_shared<ClientSession>(SessionOptions{.total_timeout = total_timeout});
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      std::string inner;
      auto call = [](std::shared_ptr<ClientSession> s, std::string url, std::string* seen) -> Task<void> {
        *seen = co_await cancellation_seen(std::move(s), std::move(url));
        if (*seen == "cancelled") throw CancelledError();
      };
      EXPECT_THROW(run(wait_for(call(session, server.url(), &inner), 30ms)), TimeoutError);
      EXPECT_EQ(inner, "cancelled");
    }
  }
}

TEST(HttpClientTest, CancellationAndTimeOutEndAStalledTlsHandshake) {
  RawServer server([](RawServer::Connection& connection) { connection.pause(kOutOfReach); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto session = std::make_shared<ClientSession>(SessionOptions{.total_timeout = std::nullopt});
  std::string inner;
  auto call = [](std::shared_ptr<ClientSession> s, std::string target, std::string* seen) -> Task<void> {
    *seen = co_await cancellation_seen(std::move(s), std::move(target));
    if (*seen == "cancelled") throw CancelledError();
  };
  EXPECT_THROW(run(wait_for(call(session, url, &inner), 50ms)), TimeoutError);
  EXPECT_EQ(inner, "cancelled");

  ClientSession limited({.total_timeout = 200ms});
  EXPECT_EQ(expect_error<ServerTimeoutError>(limited.post(url, Json::object())),
            "Timed out after 0.2 s waiting for 127.0.0.1:" + std::to_string(server.port()));
}

// Pieces arrive more often than the time-out, so a time-out that each read restarted would never
// end the call. Nothing else ends it: the body never ends, and at 11 bytes every 100 ms the header
// reaches its 64 KiB limit only after ten minutes.
TEST(HttpClientTest, TotalTimeoutHoldsDuringATricklingReply) {
  const std::pair<const char*, RawServer::Script> cases[] = {
      {"body", trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n", 100ms)},
      {"header", trickle("HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", 100ms)},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    RawServer server(script);
    ClientSession session({.total_timeout = 300ms});
    auto started = std::chrono::steady_clock::now();
    std::string message = expect_error<ServerTimeoutError>(session.post(server.url(), Json::object()));
    EXPECT_EQ(message, "Timed out after 0.3 s waiting for 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kOutOfReach / 2);
  }
}

// Sends `head`, then `filler` again and again up to 4 MB, far past every limit, then closes the
// connection: a client that buffers without bound reads it all and ends with some other outcome
// than the limit's error.
RawServer::Script endless(std::string head, std::string filler) {
  return [head, filler](RawServer::Connection& connection) {
    if (!connection.send(head)) return;
    std::string block;
    while (block.size() < 16 * 1024) block += filler;
    for (std::size_t sent = 0; sent < 4u * 1024 * 1024; sent += block.size()) {
      if (!connection.send(block)) return;
    }
  };
}

TEST(HttpClientTest, MisbehavingRepliesAreBoundedPayloadErrors) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string framing = "header, chunk size line or trailer longer than 131072 bytes";
  const std::string header = "header, chunk size line or trailer longer than 65536 bytes";
  const std::string body = "body longer than 4096 bytes";
  struct Case {
    const char* name;
    RawServer::Script script;
    std::string expected;
  };
  const Case cases[] = {
      {"endless chunk size", endless(chunked, "1"), framing},
      {"endless chunk extension", endless(chunked + "5;ext=", "a"), framing},
      {"endless trailer", endless(chunked + "1\r\nx\r\n0\r\nX-Trailer: ", "a"), framing},
      {"endless header", endless("HTTP/1.1 200 OK\r\nX-Long: ", "a"), header},
      {"endless header fields", endless("HTTP/1.1 200 OK\r\n", "X-A: 1\r\n"), header},
      {"endless interim replies", endless("", "HTTP/1.1 100 Continue\r\n\r\n"),
       "more than 31 interim replies"},
      {"endless chunks past the body limit", endless(chunked, "10\r\n0123456789abcdef\r\n"), body},
      {"declared length past the body limit", endless("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", "a"),
       body},
      {"body past the limit until close", endless("HTTP/1.1 200 OK\r\n\r\n", "a"), body},
  };
  for (const auto& [name, script, expected] : cases) {
    SCOPED_TRACE(name);
    RawServer server(script);
    // No time-out: only the limits may end the read.
    ClientSession session({.total_timeout = std::nullopt, .max_body_size = 4096});
    std::string message = expect_error<ClientPayloadError>(session.post(server.url(), Json::object()));
    EXPECT_EQ(message, "Malformed reply from 127.0.0.1:" + std::to_string(server.port()) + ": " + expected);
  }
}

TEST(HttpClientTest, InterimRepliesAreSkippedUntilTheFinalOne) {
  const std::string final_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"early hints", {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", final_reply}},
      {"continue twice, apart",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n", final_reply}},
      {"in one packet", {"HTTP/1.1 102 Processing\r\n\r\n" + final_reply}},
      {"final reply alone", {final_reply}},
  };
  for (const auto& [name, parts] : cases) {
    SCOPED_TRACE(name);
    RawServer server([&parts = parts](RawServer::Connection& connection) {
      for (const auto& part : parts) {
        if (!connection.send(part) || !connection.pause(20ms)) return;
      }
    });
    ClientSession session;
    Response reply = run(session.post(server.url(), Json::object()));
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.json(), (Json{{"a", 1}}));
  }
}

// Runs many requests at once with too few descriptors left for them in a child process, so the
// test binary's own limit is untouched.
void run_out_of_descriptors() {
  // A server that never answers: connections wait in its backlog until their time-out.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 512) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::exit(2);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto session = std::make_shared<ClientSession>(SessionOptions{.total_timeout = 300ms});

  // The failures' texts once before the descriptors run out: the sanitizers' runtime checks of a
  // new type need a descriptor of their own.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in closed_address = address;
  closed_address.sin_port = 0;
  socklen_t closed_length = sizeof closed_address;
  if (closed < 0 ||
      ::bind(closed, reinterpret_cast<sockaddr*>(&closed_address), sizeof closed_address) != 0 ||
      ::getsockname(closed, reinterpret_cast<sockaddr*>(&closed_address), &closed_length) != 0) {
    std::exit(2);
  }
  ::close(closed);
  auto round = [&](std::vector<std::string> urls) {
    std::vector<Task<std::string>> calls;
    for (auto& one : urls) calls.push_back(cancellation_seen(session, std::move(one)));
    return run(gather(std::move(calls)));
  };
  (void)round({"http://127.0.0.1:" + std::to_string(ntohs(closed_address.sin_port)) + "/", url});

  // The event loop needs a few descriptors of its own; few are left for the sockets.
  const auto in_use = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(in_use) + 8;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::exit(2);

  std::vector<std::string> outcomes = round(std::vector<std::string>(64, url));
  int cancelled = 0, out_of_descriptors = 0, timed_out = 0, other = 0;
  const std::string port = std::to_string(ntohs(address.sin_port));
  for (const auto& outcome : outcomes) {
    if (outcome == "cancelled") {
      ++cancelled;
    } else if (outcome == "client error: Cannot connect to host 127.0.0.1:" + port +
                              " ssl:False [Too many open files]") {
      ++out_of_descriptors;
    } else if (outcome == "client error: Timed out after 0.3 s waiting for 127.0.0.1:" + port) {
      ++timed_out;
    } else {
      ++other;
      std::cerr << outcome << "\n";
    }
  }
  std::cerr << cancelled << " cancelled, " << out_of_descriptors << " out of descriptors, " << timed_out
            << " timed out\n";
  std::exit(cancelled == 0 && other == 0 && out_of_descriptors > 0 && timed_out > 0 ? 0 : 1);
}

TEST(HttpClientDeathTest, RunningOutOfDescriptorsIsAConnectionErrorNotCancellation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  EXPECT_EXIT(run_out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static Task<Response> post(ClientSession& session, const LoopbackServer& server) {
    return session.post(server.url("/echo"), Json{{"secure", true}});
  }
};

TEST_F(HttpsClientTest, VerifiesTheServerAgainstTheConfiguredAuthority) {
  TlsCertificate certificate({"IP:127.0.0.1"});
  LoopbackServer server(certificate.cert_file(), certificate.key_file());
  add_echo(server.server());
  server.start();

  ClientSession trusting({.ca_file = certificate.cert_file()});
  Response reply = run(post(trusting, server));
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.json()["body"]["secure"], true);

  // Without the authority the certificate is not trusted.
  ClientSession default_trust;
  std::string message = expect_error<ClientConnectionError>(post(default_trust, server));
  EXPECT_EQ(message, "Cannot connect to host 127.0.0.1:" + std::to_string(server.port()) +
                         " ssl:True [certificate verify failed]");
}

TEST_F(HttpsClientTest, RefusesACertificateForAnotherHost) {
  TlsCertificate certificate({"DNS:localhost"});
  LoopbackServer server(certificate.cert_file(), certificate.key_file());
  add_echo(server.server());
  server.start();
  ClientSession session({.ca_file = certificate.cert_file()});
  std::string message = expect_error<ClientConnectionError>(post(session, server));
  EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

TEST_F(HttpsClientTest, UnreadableAuthorityFileIsAClientError) {
  EXPECT_THROW(ClientSession({.ca_file = "/nonexistent/ca.pem"}), ClientError);
}

}  // namespace
}  // namespace zorv_host::http
