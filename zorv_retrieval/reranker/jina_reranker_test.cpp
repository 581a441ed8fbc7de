/*
 * Tests JinaReranker end to end against a scripted local HTTP server that queues replies and
 * records each request. The fixture points JINA_API_BASE_URL at that server and clears
 * JINA_API_KEY. TestJinaReranker zeroes the back-off delays so attempts can be counted without
 * sleeping. The cases cover key resolution, payload shape, status classification and retry counts,
 * fallback, session reuse, cancellation, TLS verification, size and depth limits. They also check
 * that no error, log record or event text holds the key or a secret carried in the base URL.
 */
#include "zorv_retrieval/reranker/jina_reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_core/testing/secret_search.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/http/testing/tls_certificate.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/environment.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_retrieval/reranker/testing/scripted_rerank_server.hpp"

namespace zorv_retrieval::reranker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ScriptedRerankServer;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Json;

// This must match the constructor's text exactly, because the tests compare with StrEq.
constexpr const char* kKeyMessage =
    "Jina API key is required and cannot be empty. Please provide a valid api_key parameter or set the "
    "JINA_API_KEY environment variable.";

using zorv_host::testing::kOutOfReach;
using zorv_host::testing::kOutOfReachSeconds;
using zorv_host::testing::ScopedEnv;

// Retries without waiting, so that the tests count attempts without sleeping through back-offs.
class TestJinaReranker : public JinaReranker {
 public:
  // Forwards every argument to JinaReranker, then edits only this instance's copy of the policy.
  // The retry count and matchers stay those of JINA_RETRY_CONFIG.
  template <class... Args>
  explicit TestJinaReranker(Args&&... args) : JinaReranker(std::forward<Args>(args)...) {
    _retry_config.base_delay = std::chrono::duration<double>(0);
    _retry_config.max_delay = std::chrono::duration<double>(0);
  }
  // Zero retries means a single attempt, for cases where one failing attempt is enough.
  void set_max_retries(int n) { _retry_config.max_retries = n; }
  // Counts the time-outs the retry policy is asked about: those of every attempt but the last.
  void count_time_outs(int* count) {
    // Inserted at the front so that it sees every exception before the policy's own matchers do.
    _retry_config.retry_on_exceptions.insert(_retry_config.retry_on_exceptions.begin(),
                                             [count](const std::exception_ptr& error) {
                                               try {
                                                 std::rethrow_exception(error);
                                               } catch (const zorv_host::http::ServerTimeoutError&) {
                                                 ++*count;
                                               } catch (...) {
                                               }
                                               return false;  // the policy's own matchers decide
                                             });
  }
  using JinaReranker::_build_request_headers;
  using JinaReranker::_get_session;
};

class JinaRerankerTest : public ::testing::Test {
 protected:
  // A time-out no call expected to answer meets, however busy the machine.
  std::shared_ptr<TestJinaReranker> make(bool fallback = false,
                                         std::optional<std::int64_t> top_n = std::nullopt,
                                         int timeout = kOutOfReachSeconds) {
    // Every reranker gets the same key, k-secret, so tests can look for that string in requests
    // and logs.
    return std::make_shared<TestJinaReranker>("jina-reranker-v3", "k-secret", top_n, timeout, fallback);
  }
  std::vector<ChunkPtr> rerank(JinaReranker& reranker, std::vector<ChunkPtr> input) {
    // Runs the coroutine to completion, with the same query for every call.
    return zorv_host::run(reranker.rerank(std::move(input), "which?"));
  }

  // Declared before base_url: members are built in declaration order, so the server has a URL when
  // the environment is pointed at it.
  ScriptedRerankServer server{"/v1/rerank"};
  ScopedEnv base_url{"JINA_API_BASE_URL", server.url("/").c_str()};
  // With JINA_API_KEY cleared, only explicit keys or per-test overrides are seen.
  ScopedEnv no_key{"JINA_API_KEY", nullptr};
  ChunkPtr a = make_chunk("a", "alpha"), b = make_chunk("b", "beta"), c = make_chunk("c", "gamma");
};

TEST_F(JinaRerankerTest, ConstantsAndRetryPolicy) {
  // The base URL set in the fixture ends in a slash, and JINA_RERANK_API_URL strips it.
  EXPECT_EQ(JINA_RERANK_API_URL(), server.url("/v1/rerank"));  // trailing slash of the setting dropped
  {
    ScopedEnv unset("JINA_API_BASE_URL", nullptr);
    EXPECT_EQ(JINA_RERANK_API_URL(), "https://api.jina.ai/v1/rerank");
  }
  EXPECT_EQ(JINA_RETRY_CONFIG.max_retries, 2);
  EXPECT_EQ(JINA_RETRY_CONFIG.base_delay.count(), 1.0);
  EXPECT_EQ(JINA_RETRY_CONFIG.max_delay.count(), 4.0);
  EXPECT_FALSE(JINA_RETRY_CONFIG.jitter);
  // should_retry is called directly on error values, so the matchers are checked without any
  // request.
  EXPECT_TRUE(JINA_RETRY_CONFIG.should_retry(std::make_exception_ptr(JinaServerError("x"))));
  EXPECT_TRUE(
      JINA_RETRY_CONFIG.should_retry(std::make_exception_ptr(zorv_host::http::ServerTimeoutError("x"))));
  EXPECT_TRUE(
      JINA_RETRY_CONFIG.should_retry(std::make_exception_ptr(zorv_host::http::ContentTypeError("x", 200))));
  // JinaClientError shares a base with JinaServerError but is not matched, and a plain
  // RuntimeError matches neither.
  EXPECT_FALSE(JINA_RETRY_CONFIG.should_retry(std::make_exception_ptr(JinaClientError("x"))));
  EXPECT_FALSE(JINA_RETRY_CONFIG.should_retry(std::make_exception_ptr(zorv_host::RuntimeError("x"))));
  static_assert(std::is_base_of_v<zorv_host::RuntimeError, JinaAPIError>);
}

TEST_F(JinaRerankerTest, TheKeyComesFromTheArgumentElseTheEnvironment) {
  ScopedEnv key("JINA_API_KEY", "env-key ");
  LogCapture capture;
  // Index 1 is the Authorization header, after Content-Type. An argument key beats the
  // environment, and an empty or absent one falls back to it, trailing space kept.
  EXPECT_EQ(TestJinaReranker("m", "arg-key")._build_request_headers()[1].second, "Bearer arg-key");
  EXPECT_EQ(TestJinaReranker("m", "")._build_request_headers()[1].second, "Bearer env-key ");
  EXPECT_EQ(TestJinaReranker("m")._build_request_headers()[1].second, "Bearer env-key ");
  // The whitespace-only argument is refused before logging, so only the three successful
  // constructions leave info lines.
  EXPECT_THAT([] { TestJinaReranker("m", " \t"); }, ThrowsMessage<zorv_host::ValueError>(StrEq(kKeyMessage)));
  EXPECT_THAT(capture.messages(LogLevel::kInfo),
              ElementsAre("Successfully initialized JinaReranker with model m",
                          "Successfully initialized JinaReranker with model m",
                          "Successfully initialized JinaReranker with model m"));
}

TEST_F(JinaRerankerTest, NoKeyAnywhereIsRefused) {
  // With the fixture's JINA_API_KEY unset, the defaults find no key. A blank variable is then
  // refused the same way.
  EXPECT_THAT([] { TestJinaReranker(); }, ThrowsMessage<zorv_host::ValueError>(StrEq(kKeyMessage)));
  ScopedEnv blank("JINA_API_KEY", "  ");
  EXPECT_THAT([] { TestJinaReranker(); }, ThrowsMessage<zorv_host::ValueError>(StrEq(kKeyMessage)));
}

TEST_F(JinaRerankerTest, SendsEveryTextAndReordersByTheReply) {
  // The reply's index order 2, 0, 1 maps a, b, c to c, a, b. The relevance score plays no part in
  // the order.
  server.reply(200, R"({"model":"m","results":[{"index":2,"relevance_score":0.9},{"index":0},{"index":1}]})");
  auto reranker = make();
  LogCapture capture;
  EXPECT_EQ(rerank(*reranker, {a, b, c}), (std::vector<ChunkPtr>{c, a, b}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/rerank");
  EXPECT_EQ(requests[0].authorization, "Bearer k-secret");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // No top_n is set, so the body carries no top_n key.
  EXPECT_EQ(requests[0].body.dump(),
            R"({"model":"jina-reranker-v3","query":"which?","documents":["alpha","beta","gamma"],)"
            R"("return_documents":false})");
  EXPECT_THAT(capture.messages(LogLevel::kDebug),
              ElementsAre("Reranking 3 chunks using query: 'which?' with model jina-reranker-v3"));
  EXPECT_THAT(capture.messages(LogLevel::kInfo),
              ElementsAre("Successfully reranked 3 chunks, returning 3 results"));
  // The key appears in the request header but in no log record.
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find("k-secret"), std::string::npos);
}

// A reply at the size limit is read within eight times that in memory: ranked results fit, empty
// lists by the million are the client's ClientPayloadError (retried) before the memory is spent.
TEST_F(JinaRerankerTest, RepliesAtTheSizeLimitAreReadWithinAMemoryBudget) {
  const std::string head = R"({"model":"m","results":[)";
  const std::string entry = R"({"index":1,"relevance_score":0.98765432})";
  // The body holds copies of the entry up to exactly the size limit. Every copy names index 1, so
  // the result repeats b once per copy.
  server.reply(200, zorv_host::json_texts::filled(head, entry, "]}", JINA_MAX_REPLY_BYTES));
  const std::vector<ChunkPtr> ranked = rerank(*make(), {a, b});
  EXPECT_EQ(ranked.size(), zorv_host::json_texts::copies_filled(head, entry, "]}", JINA_MAX_REPLY_BYTES));
  EXPECT_EQ(ranked.back(), b);

  // Empty arrays are short in text, but each is a separate JSON value, so a body of them hits the
  // client's memory budget for values before the byte limit.
  server.reply(200, zorv_host::json_texts::filled(head, "[]", "]}", JINA_MAX_REPLY_BYTES));
  EXPECT_THAT(
      [&] {
        rerank(*make(), {a, b});
      },
      ThrowsMessage<zorv_host::http::ClientPayloadError>(
          StrEq("Reply body holds more JSON values than fit in 32 MiB of memory")));
  EXPECT_EQ(server.requests().size(), 4u);  // one, then three attempts
}

TEST_F(JinaRerankerTest, TopNIsCappedAtTheChunkCountAndTheReplyDecidesTheResult) {
  // top_n 2 with five chunks sends 2, and the reply's indexes 1 and 3 pick b and d.
  server.reply(200, R"({"results":[{"index":1},{"index":3}]})");
  auto d = make_chunk("d", "delta"), e = make_chunk("e", "epsilon");
  EXPECT_EQ(rerank(*make(false, 2), {a, b, c, d, e}), (std::vector<ChunkPtr>{b, d}));
  // top_n 10 with four chunks sends 4. The reply repeats index 0 and the result repeats a, so the
  // reply alone decides the output.
  server.reply(200, R"({"results":[{"index":0},{"index":0}]})");
  EXPECT_EQ(rerank(*make(false, 10), {a, b, c, d}), (std::vector<ChunkPtr>{a, a}));
  server.reply(200, R"({"results":[]})");
  // An empty results list gives an empty result, not the input.
  EXPECT_TRUE(rerank(*make(), {a, b}).empty());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body["top_n"], 2);
  EXPECT_EQ(requests[0].body["documents"].size(), 5u);
  EXPECT_EQ(requests[1].body["top_n"], 4);
  EXPECT_FALSE(requests[2].body.contains("top_n"));
}

TEST_F(JinaRerankerTest, FewerThanTwoChunksMakeNoRequest) {
  auto reranker = make();
  LogCapture capture;
  std::vector<ChunkPtr> one = {a};
  const ChunkPtr* buffer = one.data();
  // The unchanged buffer shows the input vector itself is handed back.
  EXPECT_EQ(zorv_host::run(reranker->rerank(std::move(one), "q")).data(), buffer);
  EXPECT_TRUE(rerank(*reranker, {}).empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(JinaRerankerTest, StatusesSplitIntoRetriedServerErrorsAndFinalClientErrors) {
  struct Case {
    int status;
    bool server_error;
  };
  // The edges: 500 and 599 are server errors, while 499 and 600 fall outside and, like 201, are
  // client errors.
  const Case cases[] = {{500, true},  {503, true},  {599, true},  {201, false}, {401, false},
                        {404, false}, {429, false}, {499, false}, {600, false}};
  for (const auto& cs : cases) {
    // A fresh server per case keeps the request counts separate. It is declared before the
    // ScopedEnv so that it outlives the override.
    ScriptedRerankServer local("/v1/rerank");
    ScopedEnv url("JINA_API_BASE_URL", local.url().c_str());
    local.reply(cs.status, "busy");
    auto reranker = make();
    const std::string expected = "Jina API returned status [" + std::to_string(cs.status) + "]: busy";
    if (cs.server_error) {
      EXPECT_THAT([&] { rerank(*reranker, {a, b}); }, ThrowsMessage<JinaServerError>(StrEq(expected)));
      EXPECT_EQ(local.requests().size(), 3u) << cs.status;  // the first attempt and two retries
    } else {
      EXPECT_THAT([&] { rerank(*reranker, {a, b}); }, ThrowsMessage<JinaClientError>(StrEq(expected)));
      EXPECT_EQ(local.requests().size(), 1u) << cs.status;
    }
  }
}

TEST_F(JinaRerankerTest, AServerErrorThenSuccessIsRetried) {
  // Queued replies are served in order: the 503 triggers one retry, which receives the 200, so
  // there are two requests.
  server.reply(503, "busy");
  server.reply(200, R"({"results":[{"index":1},{"index":0}]})");
  EXPECT_EQ(rerank(*make(), {a, b}), (std::vector<ChunkPtr>{b, a}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(JinaRerankerTest, WithFallbackTheApiAndClientFailuresGiveTheInputOrder) {
  const ScriptedRerankServer::Reply replies[] = {
      {503, "busy"}, {401, "bad key"}, {200, "<html>", "text/html"}, {200, "{not json"}};
  const std::string texts[] = {
      "Jina API returned status [503]: busy", "Jina API returned status [401]: bad key",
      "Attempt to decode JSON with unexpected mimetype: text/html", "Reply body is not valid JSON (byte 2)"};
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    ScriptedRerankServer local("/v1/rerank");
    ScopedEnv url("JINA_API_BASE_URL", local.url().c_str());
    local.reply(replies[i]);
    auto reranker = make(/*fallback=*/true);
    LogCapture capture;
    EXPECT_EQ(rerank(*reranker, {a, b, c}), (std::vector<ChunkPtr>{a, b, c}));
    EXPECT_THAT(capture.messages(LogLevel::kWarning),
                ElementsAre("Failed to rerank chunks with Jina API: " + texts[i] +
                            ", falling back to original chunks"));
  }
}

TEST_F(JinaRerankerTest, RepliesThatDoNotDecodeAreClientErrorsAndRetried) {
  // The text/html reply fails decoding with ContentTypeError, a client error, so all three
  // attempts are made.
  server.reply({200, "<html>", "text/html"});
  auto reranker = make();
  EXPECT_THROW(rerank(*reranker, {a, b}), zorv_host::http::ContentTypeError);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(JinaRerankerTest, AReplyWithoutResultsIsRaisedEvenWithFallback) {
  // The reply is quoted in the host's printed form, with single quotes and True.
  server.reply(200, R"({"data":[1,"x"],"ok":true})");
  auto reranker = make(/*fallback=*/true);
  LogCapture capture;
  EXPECT_THAT(
      [&] {
        rerank(*reranker, {a, b});
      },
      ThrowsMessage<zorv_host::RuntimeError>(
          StrEq("Unexpected response format from Jina API: {'data': [1, 'x'], 'ok': True}")));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());
}

TEST_F(JinaRerankerTest, BadIndexesAreWrappedOrFallBack) {
  struct Case {
    const char* reply;
    std::string cause;
  };
  // A missing index key is a KeyError whose text is 'index'. Both 5 and -1 are out of range for
  // three chunks, so a negative position does not count from the end.
  const Case cases[] = {{R"({"results":[{"index":0},{"score":1}]})", "'index'"},
                        {R"({"results":[{"index":5}]})", "list index out of range"},
                        {R"({"results":[{"index":-1}]})", "list index out of range"}};
  for (const auto& cs : cases) {
    server.reply(200, cs.reply);
    try {
      rerank(*make(), {a, b, c});
      ADD_FAILURE() << "expected a failure for " << cs.reply;
    } catch (const zorv_host::RuntimeError& error) {
      EXPECT_EQ(error.message(), "Failed to rerank chunks: " + cs.cause);
      EXPECT_EQ(zorv_host::error_message(error.cause()), cs.cause);
      if (cs.cause == "'index'") {
        EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::KeyError);
      } else {
        EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::IndexError);
      }
    }
    LogCapture capture;
    // With fallback, the same replies return the input and log the cause's text once.
    EXPECT_EQ(rerank(*make(/*fallback=*/true), {a, b, c}), (std::vector<ChunkPtr>{a, b, c}));
    EXPECT_THAT(capture.messages(LogLevel::kWarning),
                ElementsAre("Failed to rerank chunks with Jina API: " + cs.cause +
                            ", falling back to original chunks"));
  }
  // A position that is not a number is neither retried nor handled.
  server.reply(200, R"({"results":[{"index":"0"}]})");
  EXPECT_THROW(rerank(*make(/*fallback=*/true), {a, b}), zorv_host::TypeError);
}

TEST_F(JinaRerankerTest, ConnectionFailuresAreRetriedThenRaisedUnchanged) {
  // Port 1 on loopback refuses connections. The ClientConnectionError is retried, then raised as
  // it is, or turned into the fallback.
  ScopedEnv nowhere("JINA_API_BASE_URL", "http://127.0.0.1:1");
  EXPECT_THROW(rerank(*make(), {a, b}), zorv_host::http::ClientConnectionError);
  EXPECT_EQ(rerank(*make(/*fallback=*/true), {a, b}), (std::vector<ChunkPtr>{a, b}));
}

// The first attempt's reply would come only when the test ends it, so that attempt times out. The
// next ones are answered at once, yet within their one-second time-out only as far as the speed of
// the machine allows: an answer from a later attempt, or every attempt's time-out, are both right.
TEST_F(JinaRerankerTest, ATimeOutIsAClientErrorThatIsRetriedAndFallsBack) {
  // kOutOfReach delays the first reply past the one-second time-out, and the second queued reply
  // answers a later attempt.
  server.reply({200, R"({"results":[]})", "application/json", kOutOfReach});
  server.reply(200, R"({"results":[{"index":1}]})");
  auto reranker = make(/*fallback=*/false, std::nullopt, /*timeout=*/1);
  int time_outs = 0;
  reranker->count_time_outs(&time_outs);
  try {
    // The quick reply names only index 1, so the result is b alone.
    EXPECT_EQ(rerank(*reranker, {a, b}), (std::vector<ChunkPtr>{b}));  // a later attempt answered
    EXPECT_GE(time_outs, 1);
  } catch (const zorv_host::http::ServerTimeoutError&) {
    EXPECT_EQ(time_outs, 2);  // all three attempts timed out, and the first two were retried
  }

  server.reply({200, R"({"results":[]})", "application/json", kOutOfReach});
  auto lenient = make(/*fallback=*/true, std::nullopt, /*timeout=*/1);
  // With no retries, the single attempt times out and the fallback returns the input with one
  // warning.
  lenient->set_max_retries(0);
  LogCapture capture;
  EXPECT_EQ(rerank(*lenient, {a, b}), (std::vector<ChunkPtr>{a, b}));
  ASSERT_EQ(capture.messages(LogLevel::kWarning).size(), 1u);
}

TEST_F(JinaRerankerTest, CloseThenRerankOpensANewSession) {
  auto reranker = make();
  // Closing before any request finds no session and returns.
  zorv_host::run(reranker->close());  // nothing open: nothing to do
  server.reply(200, R"({"results":[{"index":0},{"index":1}]})");
  rerank(*reranker, {a, b});
  // After a rerank, `_get_session` returns the session that rerank opened.
  auto first = reranker->_get_session();
  EXPECT_EQ(reranker->_get_session(), first);  // kept across calls
  zorv_host::run(reranker->close());
  // A second close finds the session already closed and does nothing.
  zorv_host::run(reranker->close());
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(rerank(*reranker, {a, b}), (std::vector<ChunkPtr>{a, b}));
  // The rerank after close opened a new session.
  EXPECT_NE(reranker->_get_session(), first);
}

TEST_F(JinaRerankerTest, CancellationPassesThroughTheFallback) {
  server.reply({200, R"({"results":[]})", "application/json", kOutOfReach});
  auto reranker = make(/*fallback=*/true);
  LogCapture capture;
  // wait_for cancels the rerank after 100 ms. The cancellation is not turned into the fallback, so
  // no warning is logged.
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(reranker->rerank({a, b}, "q"), 100ms)),
               zorv_host::TimeoutError);
  EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());
}

TEST_F(JinaRerankerTest, HttpsWithAVerifiedCertificate) {
  zorv_host::http::testing::TlsCertificate certificate({"IP:127.0.0.1"});
  ScriptedRerankServer tls("/v1/rerank", std::make_unique<zorv_host::http::testing::LoopbackServer>(
                                             certificate.cert_file(), certificate.key_file()));
  ScopedEnv url("JINA_API_BASE_URL", tls.url().c_str());
  tls.reply(200, R"({"results":[{"index":1},{"index":0}]})");
  {
    // Trusting the certificate file through SSL_CERT_FILE lets the handshake succeed.
    ScopedEnv trust("SSL_CERT_FILE", certificate.cert_file().c_str());
    EXPECT_EQ(rerank(*make(), {a, b}), (std::vector<ChunkPtr>{b, a}));
  }
  ScopedEnv no_trust("SSL_CERT_FILE", nullptr);
  auto untrusting = make();
  untrusting->set_max_retries(0);
  EXPECT_THROW(rerank(*untrusting, {a, b}), zorv_host::http::ClientConnectionError);  // verification is on
}

// Replies that repeat the request's key (raw or base64) or run long: no error, cause, log record of
// any level or event text holds the key, with or without fallback; the API's wording stays.
TEST_F(JinaRerankerTest, RepliesEchoingTheKeyLeaveNoTraceOfIt) {
  // The key is sent as given, and a server may echo it raw, as base64, or as base64 without its
  // padding.
  const std::string key = "jina_8c1f-secret-key-77";
  const std::string b64 = zorv_host::base64_encode(key);
  struct Case {
    ScriptedRerankServer::Reply reply;
    std::string message;  // without fallback
  };
  // After masking, 290 x characters plus *** make 293, so 7 padding characters reach the
  // 300-character cut before the ellipsis.
  const std::string padding(400, 'p');
  // The {authorization} placeholder has the server echo the request's Authorization header. The
  // expected texts show each echo masked to ***.
  const Case cases[] = {
      {{401, R"({"detail":"bad header: {authorization}"})"},
       R"(Jina API returned status [401]: {"detail":"bad header: Bearer ***"})"},
      {{503, "upstream saw key " + b64 + " and " + b64.substr(0, b64.find('='))},
       "Jina API returned status [503]: upstream saw key *** and ***"},
      {{200, R"({"echo":"{authorization}","b64":")" + b64 + R"("})"},
       "Unexpected response format from Jina API: {'echo': 'Bearer ***', 'b64': '***'}"},
      // The key straddles the cut at 300 characters: masked before the cut, so nothing of it is left.
      {{429, std::string(290, 'x') + key + padding},
       "Jina API returned status [429]: " + std::string(290, 'x') + "***" + std::string(7, 'p') + "..."},
  };
  for (const auto& cs : cases) {
    for (bool fallback : {false, true}) {
      ScriptedRerankServer local("/v1/rerank");
      ScopedEnv url("JINA_API_BASE_URL", local.url().c_str());
      local.reply(cs.reply);
      auto reranker =
          std::make_shared<TestJinaReranker>("m", key, std::nullopt, kOutOfReachSeconds, fallback);
      auto events = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
      reranker->set_event_emitter(events);
      LogCapture capture;
      std::exception_ptr failure;
      try {
        // `run` is used rather than `rerank` so that the attached event emitter records what the
        // call emits.
        zorv_host::run(reranker->run(
            {{"chunks", zorv_host::List{zorv_host::Value(a), zorv_host::Value(b)}}, {"query", "q"}}));
        // Only a fallback on a failed status returns normally. The 200 reply without "results"
        // throws even with fallback.
        EXPECT_TRUE(fallback && cs.reply.status != 200) << cs.message;
      } catch (const zorv_host::Exception& error) {
        EXPECT_EQ(error.message(), cs.message) << fallback;
        failure = std::current_exception();
      }
      const auto texts = zorv_core::testing::texts_left(failure, capture, events->messages());
      // The key must appear in none of the collected failure, log and event texts.
      EXPECT_THAT(zorv_core::testing::leaks(texts, {key}), ::testing::IsEmpty()) << cs.message;
      EXPECT_EQ(local.requests().at(0).authorization, "Bearer " + key);  // sent as given
    }
  }
}

// A key in the base64 alphabet echoed the way servers of other ecosystems write it (JSON escapes,
// HTML references, percent-encoding, upper case, a piece of it, base64 of the header line), in a
// failed status or a 200 reply without "results", with and without fallback: no error text along
// the cause chain, log record or event holds any trace of it, and the API's wording stays.
TEST_F(JinaRerankerTest, EchoesOfTheKeyInAnySpellingLeaveNoTrace) {
  // The key uses +, / and =, which escaping and percent-encoding change, so each spelling differs
  // from the raw key.
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  ScriptedRerankServer local("/v1/rerank");
  ScopedEnv url("JINA_API_BASE_URL", local.url().c_str());
  for (const auto& echo : zorv_core::testing::echoes_of(key)) {
    for (int status : {401, 200}) {
      for (bool fallback : {false, true}) {
        local.reply({status, echo.body, echo.content_type});
        auto reranker =
            std::make_shared<TestJinaReranker>("m", key, std::nullopt, kOutOfReachSeconds, fallback);
        auto events = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
        reranker->set_event_emitter(events);
        LogCapture capture;
        std::exception_ptr failure;
        try {
          zorv_host::run(reranker->run(
              {{"chunks", zorv_host::List{zorv_host::Value(a), zorv_host::Value(b)}}, {"query", "q"}}));
        } catch (const zorv_host::Exception& error) {
          // Only the 401 wording is checked here. The 200 reply's message depends on whether the
          // echo is JSON.
          if (status == 401) {
            EXPECT_THAT(error.message(), ::testing::StartsWith("Jina API returned status [401]: "))
                << echo.name;
          }
          failure = std::current_exception();
        }
        const auto texts = zorv_core::testing::texts_left(failure, capture, events->messages());
        // A 200 reply is quoted when it is JSON of an unexpected shape, not when it is no JSON.
        if (status == 401 || zorv_host::Json::accept(echo.body)) {
          EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("Invalid key ") != std::string::npos;
          })) << echo.name;
        }
        EXPECT_THAT(zorv_core::testing::leaks(texts, {key}), ::testing::IsEmpty())
            << echo.name << " " << status << " " << fallback;
      }
    }
  }
}

// A base URL that carries a secret (user information, a key in the query string) and cannot be
// used: the InvalidURL text, the fallback warning and the events name none of it.
TEST_F(JinaRerankerTest, ABaseUrlHoldingASecretIsNeverRepeated) {
  const std::string secret = "url-secret-5150";
  // Three unusable URLs: credentials in the user part, a port above 65535 with a secret in the
  // query, and an unsupported scheme.
  const std::string urls[] = {"http://admin:" + secret + "@127.0.0.1:8080",
                              "http://127.0.0.1:99999/?key=" + secret, "ftp://" + secret + "@host/"};
  for (const auto& url : urls) {
    for (bool fallback : {false, true}) {
      ScopedEnv base("JINA_API_BASE_URL", url.c_str());
      auto reranker =
          std::make_shared<TestJinaReranker>("m", "key", std::nullopt, kOutOfReachSeconds, fallback);
      auto events = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
      reranker->set_event_emitter(events);
      LogCapture capture;
      std::exception_ptr failure;
      try {
        zorv_host::run(reranker->run(
            {{"chunks", zorv_host::List{zorv_host::Value(a), zorv_host::Value(b)}}, {"query", "q"}}));
        // Every URL fails before any reply, so a normal return means the fallback ran, and a throw
        // means it is off.
        EXPECT_TRUE(fallback) << url;
      } catch (const zorv_host::Exception&) {
        EXPECT_FALSE(fallback) << url;
        failure = std::current_exception();
      }
      const auto texts = zorv_core::testing::texts_left(failure, capture, events->messages());
      // Some text must have been recorded, or the leak check below would pass with nothing to
      // search.
      EXPECT_FALSE(texts.empty()) << url;
      EXPECT_THAT(zorv_core::testing::leaks(texts, {secret}), ::testing::IsEmpty()) << url;
    }
  }
}

// Replies the reranker must survive: past the body limit, a number no double holds, nesting deep
// enough to exhaust the stack of a recursive reader. Each is a host error (the first two a
// retried ClientPayloadError), and the fallback returns the input.
TEST_F(JinaRerankerTest, OversizedAndHostileRepliesAreHostErrors) {
  // The padding alone fills the limit, so the JSON around it puts the body over
  // JINA_MAX_REPLY_BYTES.
  const std::string huge = R"({"results":[],"pad":")" + std::string(JINA_MAX_REPLY_BYTES, 'x') + R"("})";
  const std::string deep = R"({"results":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  struct Case {
    const char* name;
    std::string body;
    bool payload_error;
  };
  const Case cases[] = {
      {"huge", huge, true}, {"1e999", R"({"results":[{"index":1e999}]})", true}, {"deep", deep, false}};
  for (const auto& cs : cases) {
    ScriptedRerankServer local("/v1/rerank");
    ScopedEnv url("JINA_API_BASE_URL", local.url().c_str());
    local.reply(200, cs.body);
    if (cs.payload_error) {
      EXPECT_THROW(rerank(*make(), {a, b}), zorv_host::http::ClientPayloadError) << cs.name;
      // A payload error is a ClientError, so the first attempt and both retries are made.
      EXPECT_EQ(local.requests().size(), 3u) << cs.name;
    } else {
      // The deep reply only has to fail with some host error; its kind and retry count are left
      // open.
      EXPECT_THROW(rerank(*make(), {a, b}), zorv_host::Exception) << cs.name;
    }
    // Only the payload errors are checked against the fallback.
    if (cs.payload_error) {
      LogCapture capture;
      EXPECT_EQ(rerank(*make(/*fallback=*/true), {a, b}), (std::vector<ChunkPtr>{a, b})) << cs.name;
      EXPECT_EQ(capture.messages(LogLevel::kWarning).size(), 1u) << cs.name;
    }
  }
}

}  // namespace
}  // namespace zorv_retrieval::reranker
