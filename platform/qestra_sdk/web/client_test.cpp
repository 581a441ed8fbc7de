/*
 * Drives WebSearchClient against a LoopbackService on the local host, scripting the service's
 * replies per path and reading back the requests it recorded. Most tests authenticate first
 * through authenticated_call, then check what each scripted reply becomes: a JSON object, an
 * AuthenticationError, APIError or QestraError, or an HTTP-layer error passed through unchanged.
 * Scripted replies for a path are used one per call, in the order given. Error texts are gathered
 * and scanned for any spelling of the tokens, and the test with the deepest and largest replies
 * runs in a child process whose exit code carries its verdict.
 */
#include "qestra_sdk/web/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "qestra_sdk/testing/loopback_service.hpp"
#include "zorv_core/testing/secret_search.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/timing.hpp"

namespace qestra_sdk::web {
namespace {

using namespace std::chrono_literals;
using testing::kTestSessionToken;
using testing::kTestToken;
using testing::LoopbackService;
using testing::ScriptedReply;
using zorv_host::run;
using zorv_host::Task;
using zorv_host::Value;
using zorv_host::testing::kOutOfReach;

// A valid urls request: query "rag", size 5, no site and no engine; built fresh wherever a test
// compares the sent body with to_json().
GetWebSearchUrlsRequest urls_request() { return GetWebSearchUrlsRequest("rag", 5, Value(), std::nullopt); }

// The shared_ptr copy keeps the client alive while the coroutine is suspended; the second call
// sends the session token that authenticate stored.
Task<Json> authenticated_call(std::shared_ptr<WebSearchClient> client) {
  co_await client->authenticate(kTestToken);
  co_return co_await client->search_web_urls(urls_request());
}

// Runs the task to completion and returns the text of an error of kind E; an error of any other
// kind escapes to the test, and no error at all is a recorded failure with an empty text.
template <class E>
std::string error_text(Task<Json> task) {
  try {
    run(std::move(task));
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

TEST(QestraClientTest, AuthenticatesThenSendsTheModelWithTheSessionToken) {
  LoopbackService service;
  // The trailing "/" checks that it is dropped: the recorded paths start "/v1" and repr shows the
  // URL without it.
  auto client = std::make_shared<WebSearchClient>(service.base_url() + "/");
  EXPECT_FALSE(client->authenticated());
  Json reply = run(authenticated_call(client));
  EXPECT_TRUE(client->authenticated());
  EXPECT_EQ(reply, Json::parse(LoopbackService::recorded("search_web_urls")));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/auth");
  EXPECT_EQ(requests[0].body, (Json{{"token", kTestToken}}));
  // The exchange itself carries no bearer header; only the call after it does.
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_EQ(requests[1].path, "/v1/web/search/urls");
  EXPECT_EQ(requests[1].authorization, std::string("Bearer ") + kTestSessionToken);
  EXPECT_EQ(requests[1].body, urls_request().to_json());
  EXPECT_EQ(client->repr(), "WebSearchClient(base_url='" + service.base_url() + "')");
}

TEST(QestraClientTest, CallBeforeAuthenticationSendsNothing) {
  LoopbackService service;
  WebSearchClient client(service.base_url());
  EXPECT_EQ(error_text<AuthenticationError>(client.search_web_urls(urls_request())),
            "Not authenticated: call authenticate() first");
  // The check comes before any request is built, so the service records nothing.
  EXPECT_TRUE(service.requests().empty());
}

TEST(QestraClientTest, RefusedTokenIsAnAuthenticationErrorWithoutTheToken) {
  LoopbackService service;
  WebSearchClient client(service.base_url());
  try {
    // An unscripted refusal: its detail "Invalid token" reaches the message as the service wrote
    // it.
    run(client.authenticate("wrong-token"));
    ADD_FAILURE();
  } catch (const AuthenticationError& e) {
    EXPECT_STREQ(e.what(), "Authentication failed (401): Invalid token");
  }
  EXPECT_FALSE(client.authenticated());

  // An error body that echoes the token does not leak it.
  service.script("/v1/auth",
                 {{.status = 403, .body = std::string("{\"detail\":\"token ") + kTestToken + " refused\"}"}});
  try {
    run(client.authenticate(kTestToken));
    ADD_FAILURE();
  } catch (const AuthenticationError& e) {
    // The echoed token becomes *** while the surrounding words stay.
    EXPECT_STREQ(e.what(), "Authentication failed (403): token *** refused");
  }
}

TEST(QestraClientTest, FailedCallsMapToErrorKinds) {
  LoopbackService service;
  // kOutOfReach as the call limit, so no scripted reply is cut short by the timeout.
  auto client = std::make_shared<WebSearchClient>(service.base_url(), ClientOptions{.timeout = kOutOfReach});
  std::string long_detail(300, 'x');
  service.script("/v1/web/search/urls",
                 {
                     {.status = 500, .body = R"({"detail":"upstream engine failed"})"},
                     {.status = 502, .body = "{\"detail\":\"" + long_detail + "\"}"},
                     {.status = 404, .body = "no such route", .content_type = "text/plain"},
                     {.status = 401, .echo_authorization = true},
                     {.status = 500, .echo_authorization = true},
                     {.status = 200, .body = "<html>oops</html>", .content_type = "text/html"},
                     {.status = 200, .body = "[1,2]"},
                 });
  // The first scripted reply meets the call inside authenticated_call; the unscripted exchange
  // before it succeeds.
  EXPECT_EQ(error_text<APIError>(authenticated_call(client)), "Qestra API error 500: upstream engine failed");
  try {
    run(client->search_web_urls(urls_request()));
    ADD_FAILURE();
  } catch (const APIError& e) {
    EXPECT_EQ(e.status(), 502);
    // The 300-character detail keeps its first 200 characters plus "...", 203 in all.
    EXPECT_EQ(e.detail(), std::string(200, 'x') + "...");
  }
  // A text/plain body is taken as the detail itself.
  EXPECT_EQ(error_text<APIError>(client->search_web_urls(urls_request())),
            "Qestra API error 404: no such route");
  // echo_authorization puts the request's Authorization header into the body; the session token in
  // it is masked, and status 401 makes an AuthenticationError where the 500 below makes an
  // APIError.
  EXPECT_EQ(error_text<AuthenticationError>(client->search_web_urls(urls_request())),
            "Authentication failed (401): bad credentials: Bearer ***");
  EXPECT_EQ(error_text<APIError>(client->search_web_urls(urls_request())),
            "Qestra API error 500: bad credentials: Bearer ***");
  // A 2xx reply that is not JSON fails in the HTTP layer, and that error reaches the caller
  // unwrapped.
  EXPECT_EQ(error_text<zorv_host::http::ContentTypeError>(client->search_web_urls(urls_request())),
            "Attempt to decode JSON with unexpected mimetype: text/html");
  // A JSON array with status 200 is the client's own QestraError, naming the kind it got.
  EXPECT_EQ(error_text<QestraError>(client->search_web_urls(urls_request())),
            "Unexpected reply from the service: expected a JSON object, got array");
}

// The token and the session token echoed the way servers of other ecosystems write them (JSON
// escapes, HTML references, percent-encoding, upper case, a piece, base64 of the header line), in
// a JSON error or an HTML page, when the token is refused and when a call fails: the errors keep the
// service's wording and hold no trace of either.
TEST(QestraClientTest, EchoesOfTheTokensInAnySpellingLeaveNoTrace) {
  const std::string token = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  LoopbackService service;
  auto client = std::make_shared<WebSearchClient>(service.base_url(), ClientOptions{.timeout = kOutOfReach});
  std::vector<std::string> texts;
  // Each error text must still hold the service's own wording ("key "), and is kept for the leak
  // scan at the end.
  auto check = [&texts](const std::string& text, const std::string& name) {
    EXPECT_NE(text.find("key "), std::string::npos) << name << ": " << text;
    texts.push_back(text);
  };
  for (const auto& echo : zorv_core::testing::echoes_of(token)) {
    // One 401 reply per echo, used by the single authenticate attempt that follows.
    service.script("/v1/auth", {{.status = 401, .body = echo.body, .content_type = echo.content_type}});
    try {
      run(client->authenticate(token));
      ADD_FAILURE() << echo.name;
    } catch (const AuthenticationError& e) {
      check(e.what(), echo.name);
    }
  }
  // With the scripted refusals used up, this exchange succeeds and sets kTestSessionToken, the
  // token the next loop's echoes spell.
  run(client->authenticate(kTestToken));
  for (const auto& echo : zorv_core::testing::echoes_of(kTestSessionToken)) {
    // Each echo goes through both the 401 path (AuthenticationError) and another status
    // (APIError); catching QestraError takes either.
    for (int status : {401, 500}) {
      service.script("/v1/web/search/urls",
                     {{.status = status, .body = echo.body, .content_type = echo.content_type}});
      try {
        run(client->search_web_urls(urls_request()));
        ADD_FAILURE() << echo.name;
      } catch (const QestraError& e) {
        check(e.what(), echo.name);
      }
    }
  }
  // No collected text may hold any of the three credentials in any form leaks looks for.
  EXPECT_THAT(zorv_core::testing::leaks(texts, {token, kTestToken, kTestSessionToken}), ::testing::IsEmpty());
}

// Details that hold a token encoded, nest deeply enough to exhaust the stack of a recursive writer,
// or replies past the size limit or with a number no double holds: bounded errors, no token.
void hostile_replies_give_bounded_errors() {
  // Runs in a child process started by the test below, so it reports through its exit code instead
  // of returning.
  LoopbackService service;
  auto client = std::make_shared<WebSearchClient>(service.base_url(), ClientOptions{.timeout = kOutOfReach});
  const std::string session_b64 = zorv_host::base64_encode(kTestSessionToken);
  const std::string token_b64 = zorv_host::base64_encode(kTestToken);
  // 400,000 bytes of brackets nested 200,000 deep.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  service.script(
      "/v1/web/search/urls",
      {
          {.status = 500,
           .body = R"({"detail":{"seen":")" + session_b64 + R"(","token":")" +
                   token_b64.substr(0, token_b64.find('=')) + R"("}})"},
          {.status = 500, .body = R"({"detail":)" + deep + "}"},
          {.status = 200, .body = R"({"urls":[1e999]})"},
          {.status = 200, .body = R"({"urls":[],"pad":")" + std::string(kMaxReplyBytes, 'x') + R"("})"},
      });
  std::vector<std::string> texts;
  texts.push_back(error_text<APIError>(authenticated_call(client)));
  texts.push_back(error_text<APIError>(client->search_web_urls(urls_request())));
  texts.push_back(error_text<zorv_host::http::ClientPayloadError>(client->search_web_urls(urls_request())));
  texts.push_back(error_text<zorv_host::http::ClientPayloadError>(client->search_web_urls(urls_request())));
  // Both encoded credentials in the detail object are masked, while the object's keys stay.
  EXPECT_EQ(texts[0], R"(Qestra API error 500: {"seen":"***","token":"***"})");
  // The expected text starts with {"detail": itself: the whole body fills the 200 characters, 10
  // of the key and 190 brackets.
  EXPECT_EQ(texts[1], "Qestra API error 500: " + (R"({"detail":)" + deep).substr(0, 200) + "...");
  const auto leaked = zorv_core::testing::leaks(texts, {kTestToken, kTestSessionToken});
  for (const auto& leak : leaked) std::cerr << leak << "\n";
  // Exit code 1 on any recorded expectation failure or leak; the leaks are printed to stderr first
  // so the parent's output shows them.
  std::exit(::testing::Test::HasFailure() || !leaked.empty() ? 1 : 0);
}

TEST(QestraClientTest, HostileRepliesGiveBoundedErrorsWithoutTokens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  // A crash in the child, such as an exhausted stack, shows up as a wrong exit, not as a crash of
  // the whole test binary.
  EXPECT_EXIT(hostile_replies_give_bounded_errors(), ::testing::ExitedWithCode(0), "");
}

// A reply at the size limit is read within eight times that in memory: a list of URLs fits, a list
// of empty lists is the client's ClientPayloadError before the memory is spent.
TEST(QestraClientTest, RepliesAtTheSizeLimitAreReadWithinAMemoryBudget) {
  LoopbackService service;
  auto client = std::make_shared<WebSearchClient>(service.base_url(), ClientOptions{.timeout = kOutOfReach});
  // Each copy of this quoted URL is one JSON value over many bytes, so a full reply stays inside
  // the memory budget.
  const std::string url = "\"https://example.com/articles/retrieval-augmented-generation?page=1\"";
  const std::string head = R"({"urls":[)";
  // Two replies of kMaxReplyBytes: head, repeated copies of one item, then "]}".
  service.script("/v1/web/search/urls",
                 {{.status = 200, .body = zorv_host::json_texts::filled(head, url, "]}", kMaxReplyBytes)},
                  {.status = 200, .body = zorv_host::json_texts::filled(head, "[]", "]}", kMaxReplyBytes)}});
  Json read = run(authenticated_call(client));
  // Every copy written is read back.
  EXPECT_EQ(read["urls"].size(), zorv_host::json_texts::copies_filled(head, url, "]}", kMaxReplyBytes));
  // Each "[]" is a value per two bytes; a reply of them needs more than eight times 16 MiB, 128
  // MiB, so the read stops with ClientPayloadError.
  EXPECT_EQ(error_text<zorv_host::http::ClientPayloadError>(client->search_web_urls(urls_request())),
            "Reply body holds more JSON values than fit in 128 MiB of memory");
}

TEST(QestraClientTest, SlowServiceTimesOut) {
  LoopbackService service;
  auto client = std::make_shared<WebSearchClient>(service.base_url(), ClientOptions{.timeout = 100ms});
  // The reply waits kOutOfReach, far past the 100 ms limit.
  service.script("/v1/web/search/urls", {{.delay = kOutOfReach}});
  std::string text = error_text<zorv_host::http::ServerTimeoutError>(authenticated_call(client));
  EXPECT_EQ(text, "Timed out after 0.1 s waiting for " + service.base_url().substr(7));
}

TEST(QestraClientTest, UsesTheGivenTransport) {
  struct FailingTransport : Transport {
    // post is not a coroutine here, so it throws at the call itself, before any Task exists; the
    // client lets that error through unchanged.
    Task<zorv_host::http::Response> post(std::string url, const Json&, zorv_host::http::Headers) override {
      urls.push_back(url);
      throw zorv_host::http::ClientConnectionError("refused");
    }
    std::vector<std::string> urls;
  };
  auto transport = std::make_shared<FailingTransport>();
  WebSearchClient client("http://service.invalid/api", {.transport = transport});
  EXPECT_THROW(run(client.authenticate("t")), zorv_host::http::ClientConnectionError);
  // Exactly one request, to the base URL with its "/api" prefix kept and "/v1/auth" appended;
  // after the failure nothing more is sent.
  EXPECT_EQ(transport->urls, std::vector<std::string>{"http://service.invalid/api/v1/auth"});
}

}  // namespace
}  // namespace qestra_sdk::web
