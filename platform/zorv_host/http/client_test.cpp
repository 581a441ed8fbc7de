#include "zorv_host/http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "zorv_host/http/testing/loopback_server.hpp"
#include "zorv_host/http/testing/tls_certificate.hpp"

namespace zorv_host::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::TlsCertificate;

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
    std::string outcome;  // "ok", "content-type", "payload"
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", "[1,2]", "ok"},
      {"application/problem+json", "{\"a\":null}", "ok"},
      {"application/json", "  ", "ok"},
      {"text/html", "<html>Bearer secret</html>", "content-type"},
      {"text/plain", "{}", "content-type"},
      {"application/json", "<html>Bearer secret</html>", "payload"},
      {"application/json", "{\"a\":", "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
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
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        EXPECT_TRUE(std::string(e.what()).starts_with("Reply body is not valid JSON")) << e.what();
      }
    }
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

TEST(HttpClientTest, TotalTimeoutIsAServerTimeoutError) {
  LoopbackServer server;
  server.server().Post("/slow", [&](const httplib::Request&, httplib::Response& response) {
    server.sleep_unless_stopped(5s);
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpClientTest, CancellationIsNeverAClientError) {
  LoopbackServer server;
  server.server().Post("/slow", [&](const httplib::Request&, httplib::Response& response) {
    server.sleep_unless_stopped(5s);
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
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

TEST(HttpClientTest, RefusesBadUrlsAndHeaders) {
  ClientSession session;
  for (const char* url : {"ftp://127.0.0.1/", "http://", "127.0.0.1:80/", "http://user:pw@127.0.0.1/",
                          "http://127.0.0.1:0/", "http://127.0.0.1:70000/", "http://127.0.0.1/a b"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW((void)session.post(url, Json::object()), InvalidURL);
  }
  EXPECT_THROW((void)session.post("http://127.0.0.1/", Json::object(), {{"X-A", "1\r\nX-Injected: 2"}}),
               ValueError);
  EXPECT_THROW((void)session.post("http://127.0.0.1/", Json::object(), {{"Bad Name", "1"}}), ValueError);
  EXPECT_THROW(
      (void)session.post("http://127.0.0.1/", Json::object(), {bearer_auth("t")}, BasicAuth{"u", "p"}),
      ValueError);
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
