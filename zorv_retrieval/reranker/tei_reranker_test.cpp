/*
 * Tests the TEI reranker against a scripted loopback server that records each request and answers
 * from a queue of replies, repeating the last one once the queue is empty. The fixture builds
 * rerankers with no credentials, a time-out that no expected call reaches and an optional
 * fallback, and runs the public rerank with one fixed query. Tests check how the address and
 * authentication options are built, that credentials echoed back in error bodies are masked in
 * errors and logs, and how a reply reorders the chunks. They also check that failed requests are
 * either wrapped in a RuntimeError or, with fallback on, return the input unchanged with one
 * warning.
 */
#include "zorv_retrieval/reranker/tei_reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "zorv_core/testing/secret_search.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_retrieval/reranker/testing/scripted_rerank_server.hpp"

namespace zorv_retrieval::reranker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedRerankServer;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::testing::kOutOfReach;
using zorv_host::testing::kOutOfReachSeconds;

// The one warning a fallback logs; the tests compare the whole warning list against this single
// text, so any extra warning fails them.
constexpr const char* kFallbackWarning = "Failed to rerank chunks, falling back to original chunks.";

// Exposes the hook and the session for the tests.
class TestTEIReranker : public TEIReranker {
 public:
  using TEIReranker::_get_session;
  using TEIReranker::_rerank;
  using TEIReranker::TEIReranker;
};

// Each test gets its own server and three chunks; their texts, in input order, become the
// request's "texts" list.
class TEIRerankerTest : public ::testing::Test {
 protected:
  // A time-out no call expected to answer meets, however busy the machine.
  std::shared_ptr<TestTEIReranker> make(bool fallback = false, int timeout = kOutOfReachSeconds) {
    // The three nullopts are the username, password and API key, so requests from these rerankers
    // carry no Authorization header.
    return std::make_shared<TestTEIReranker>(server.url(), std::nullopt, std::nullopt, std::nullopt, timeout,
                                             fallback);
  }
  // Runs the coroutine to completion with the query "which?", which is the query the request-body
  // check in ReordersByTheReply expects.
  std::vector<ChunkPtr> rerank(TEIReranker& reranker, std::vector<ChunkPtr> input) {
    return zorv_host::run(reranker.rerank(std::move(input), "which?"));
  }

  // Serves only the "/rerank" route, so a reranker whose address does not end there would get no
  // scripted reply.
  ScriptedRerankServer server{"/rerank"};
  ChunkPtr a = make_chunk("a", "alpha"), b = make_chunk("b", "beta"), c = make_chunk("c", "gamma");
};

// "/rerank" is appended unless the address already ends in exactly "/rerank". Trailing slashes are
// dropped before appending, and the comparison is case-sensitive.
TEST_F(TEIRerankerTest, TheAddressEndsInTheRerankRoute) {
  // A trailing slash after "rerank" does not count as ending in the route: that address gets a
  // second "/rerank". An empty address gives just the route.
  const std::pair<const char*, const char*> cases[] = {
      {"http://tei:8080", "http://tei:8080/rerank"},
      {"http://tei:8080//", "http://tei:8080/rerank"},
      {"http://tei:8080/rerank", "http://tei:8080/rerank"},
      {"http://tei:8080/rerank/", "http://tei:8080/rerank/rerank"},
      {"http://tei:8080/RERANK", "http://tei:8080/RERANK/rerank"},
      {"", "/rerank"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(TEIReranker(given).url, expected);
}

// Which of Basic auth and the Bearer header exist depends only on which credentials are given; an
// absent login or password becomes an empty string.
TEST_F(TEIRerankerTest, AuthenticationOptionsFollowTheGivenCredentials) {
  TEIReranker none("u", "", "", "");
  // Empty strings count as no credential at all, so neither option is set.
  EXPECT_FALSE(none.auth_kwargs.auth || none.auth_kwargs.headers);

  TEIReranker password_only("u", std::nullopt, "pw");
  ASSERT_TRUE(password_only.auth_kwargs.auth);
  // A password alone still makes Basic auth, with an empty login.
  EXPECT_EQ(password_only.auth_kwargs.auth->login, "");
  EXPECT_EQ(password_only.auth_kwargs.auth->password, "pw");
  EXPECT_FALSE(password_only.auth_kwargs.headers);

  TEIReranker user_and_key("u", "user", std::nullopt, "key");
  ASSERT_TRUE(user_and_key.auth_kwargs.auth);
  EXPECT_EQ(user_and_key.auth_kwargs.auth->login, "user");
  EXPECT_EQ(user_and_key.auth_kwargs.auth->password, "");
  ASSERT_TRUE(user_and_key.auth_kwargs.headers);
  // The API key becomes a Bearer Authorization header, separate from the Basic auth object.
  EXPECT_EQ(*user_and_key.auth_kwargs.headers, (zorv_host::http::Headers{{"Authorization", "Bearer key"}}));
}

// One reranker sends Basic credentials and one sends a key; the server's record shows the header
// each request carried.
TEST_F(TEIRerankerTest, CredentialsReachTheServerAndNeverAnErrorText) {
  server.reply(200, R"([{"index":1},{"index":0}])");
  TEIReranker basic(server.url(), "user", "s3cret");
  TEIReranker bearer(server.url(), std::nullopt, std::nullopt, "k-123");
  rerank(basic, {a, b});
  rerank(bearer, {a, b});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request is the Basic one, so its header holds the encoded login and password.
  EXPECT_EQ(requests[0].authorization, "Basic dXNlcjpzM2NyZXQ=");
  EXPECT_EQ(requests[1].authorization, "Bearer k-123");

  // Both at once: the client refuses to send two authorisations, which is a failed request.
  TEIReranker both(server.url(), "user", "s3cret", "k-123");
  try {
    rerank(both, {a, b});
    ADD_FAILURE() << "expected a failure";
  } catch (const zorv_host::RuntimeError& error) {
    EXPECT_THAT(error.message(), StartsWith("Failed to rerank chunks: "));
    EXPECT_THAT(error.message(), ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(error.message(), ::testing::Not(HasSubstr("k-123")));
  }
  // Still two: the conflicting request never reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Error bodies that repeat the credentials (the Authorization header, the password, the key in
// base64) or run long: the error, its cause and every log record are free of them, with or without
// fallback, and the status wording stays.
TEST_F(TEIRerankerTest, ErrorBodiesEchoingCredentialsLeaveNoTraceOfThem) {
  // Distinct strings, so a leak of any of them can be found by plain search.
  const std::string user = "tei-user", password = "pw-91f3-secret", key = "tei_key-4b2d-secret";
  // One reply and the exact cause text expected after the "Failed to rerank chunks: " prefix.
  struct Case {
    bool basic;  // Basic credentials, else the bearer key
    ScriptedRerankServer::Reply reply;
    std::string cause;
  };
  // "{authorization}" makes the server echo the received header: the scheme word stays and the
  // credential becomes "***". In the last case the key starts at character 298 of the body; the
  // cause keeps the 298 x's, shows the cut-off part of the key only as "**", then "...".
  const Case cases[] = {
      {true,
       {401, R"({"detail":"bad header {authorization}"})"},
       R"([401] {"detail":"bad header Basic ***"})"},
      {true,
       {403, "Invalid password '" + password + "' for user " + user},
       "[403] Invalid password '***' for user tei-user"},
      {true, {500, "creds " + zorv_host::base64_encode(user + ":" + password)}, "[500] creds ***"},
      {false, {401, "{authorization} refused"}, "[401] Bearer *** refused"},
      {false, {502, "key=" + zorv_host::base64_encode(key)}, "[502] key=***"},
      {false,
       {500, std::string(298, 'x') + key + std::string(50, 'y')},
       "[500] " + std::string(298, 'x') + "**..."},
  };
  // Each case appends one reply; the fallback run after it gets the same reply again, because the
  // server repeats its last reply once the script is empty.
  for (const auto& cs : cases) {
    server.reply(cs.reply);
    for (bool fallback : {false, true}) {
      // The basic flag picks either login and password or the key, never both.
      TEIReranker reranker(server.url(), cs.basic ? std::optional(user) : std::nullopt,
                           cs.basic ? std::optional(password) : std::nullopt,
                           cs.basic ? std::nullopt : std::optional(key), kOutOfReachSeconds, fallback);
      // A fresh capture per run, so the leak search sees only this run's log records.
      LogCapture capture;
      std::exception_ptr failure;
      try {
        // Reached only with fallback on, which returns the input chunks in their order.
        EXPECT_EQ(rerank(reranker, {a, b}), (std::vector<ChunkPtr>{a, b}));
        EXPECT_TRUE(fallback);
      } catch (const zorv_host::RuntimeError& error) {
        EXPECT_FALSE(fallback);
        EXPECT_EQ(error.message(), "Failed to rerank chunks: " + cs.cause);
        failure = std::current_exception();
        // The error and its cause make two texts along the chain.
        EXPECT_EQ(zorv_core::testing::error_texts(failure).size(), 2u);
      }
      // Gathers the error texts (none when the fallback ran) and every captured log record, then
      // searches them for each credential and the login:password pair.
      const auto texts = zorv_core::testing::texts_left(failure, capture);
      EXPECT_THAT(zorv_core::testing::leaks(texts, {password, user + ":" + password, key}),
                  ::testing::IsEmpty())
          << cs.cause;
    }
  }
}

// The credentials echoed the way servers of other ecosystems write them (JSON escapes, HTML
// references, percent-encoding, upper case, a piece, base64 at another alignment), and the
// Authorization header echoed whole, for each way of sending them: a bearer key, a key sent as the
// Basic login with no password, a Basic login and password. No error text along the cause chain or
// log record holds a trace of the credential sent.
TEST_F(TEIRerankerTest, EchoesOfTheCredentialsInAnySpellingLeaveNoTrace) {
  // A key containing '/', '+' and '=', characters that JSON escapes, percent-encoding and base64
  // spell differently.
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  // A password whose bytes go past ASCII, so upper-casing and escaping change its spelling.
  const std::string umlaut = "Kennwort-f\xc3\xbcr-Zugang-7";
  struct Scheme {
    const char* name;
    std::optional<std::string> username, password, api_key;
    // Every string that appears in the request, searched for in each leftover text.
    std::vector<std::string> secrets;  // what was sent
  };
  // A key sent as a login with no password is encoded together with its ":" separator, so that
  // form is searched for as well.
  const Scheme schemes[] = {
      {"bearer", std::nullopt, std::nullopt, key, {key}},
      {"key as login", key, std::nullopt, std::nullopt, {key, key + ":"}},
      {"password past ASCII", "tei-user", umlaut, std::nullopt, {umlaut, "tei-user:" + umlaut}},
      {"login and password", "tei-user", key, std::nullopt, {key, "tei-user:" + key}},
  };
  for (const auto& scheme : schemes) {
    // Spellings are built from the first secret only; two extra echoes repeat the whole header, as
    // plain text and inside JSON.
    std::vector<zorv_core::testing::Echo> echoes = zorv_core::testing::echoes_of(scheme.secrets.front());
    echoes.push_back({"the header", "text/plain", "got {authorization}"});
    echoes.push_back({"the header in JSON", "application/json", R"({"detail":"got {authorization}"})"});
    for (const auto& echo : echoes) {
      // The echo's content type is sent as well, so JSON and non-JSON error bodies take their own
      // paths.
      server.reply({401, echo.body, echo.content_type});
      for (bool fallback : {false, true}) {
        TEIReranker reranker(server.url(), scheme.username, scheme.password, scheme.api_key,
                             kOutOfReachSeconds, fallback);
        LogCapture capture;
        std::exception_ptr failure;
        try {
          EXPECT_EQ(rerank(reranker, {a, b}), (std::vector<ChunkPtr>{a, b}));
          EXPECT_TRUE(fallback);
        } catch (const zorv_host::RuntimeError& error) {
          EXPECT_THAT(error.message(), StartsWith("Failed to rerank chunks: [401] ")) << echo.name;
          failure = std::current_exception();
        }
        EXPECT_THAT(
            zorv_core::testing::leaks(zorv_core::testing::texts_left(failure, capture), scheme.secrets),
            ::testing::IsEmpty())
            << scheme.name << ", " << echo.name;
      }
    }
  }
  // What the server received is what was configured.
  const auto requests = server.requests();
  // The first request came from the bearer scheme and the last from the login-and-password scheme,
  // so both ends of the run show the configured header.
  EXPECT_EQ(requests.front().authorization, "Bearer " + key);
  EXPECT_EQ(requests.back().authorization, "Basic " + zorv_host::base64_encode("tei-user:" + key));
}

// Replies past the body limit, with a number no double holds, or nested deep enough to exhaust the
// stack of a recursive reader are failed requests like any other: wrapped, or the fallback.
TEST_F(TEIRerankerTest, OversizedAndHostileRepliesAreFailedRequests) {
  // The cause's type is checked only for the cases marked payload_error.
  struct Case {
    const char* name;
    std::string body;
    bool payload_error;  // the cause is the client's ClientPayloadError
  };
  // The first body is two bytes over the limit, the second holds a number that overflows a double,
  // and the third nests 200000 arrays.
  const Case cases[] = {
      {"huge", "[" + std::string(TEI_MAX_REPLY_BYTES, ' ') + "]", true},
      {"1e999", R"([{"index":1e999}])", true},
      {"deep", std::string(200000, '[') + std::string(200000, ']'), false},
  };
  for (const auto& cs : cases) {
    server.reply(200, cs.body);
    try {
      rerank(*make(), {a, b});
      ADD_FAILURE() << "expected a failure for " << cs.name;
    } catch (const zorv_host::RuntimeError& error) {
      EXPECT_THAT(error.message(), StartsWith("Failed to rerank chunks: ")) << cs.name;
      // The deep case is checked only by its message prefix, not by the type of its cause.
      if (cs.payload_error) {
        EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::http::ClientPayloadError) << cs.name;
      }
    }
    LogCapture capture;
    // The same reply with fallback on returns the input and logs exactly one warning.
    EXPECT_EQ(rerank(*make(/*fallback=*/true), {a, b}), (std::vector<ChunkPtr>{a, b})) << cs.name;
    EXPECT_THAT(capture.messages(LogLevel::kWarning), ElementsAre(kFallbackWarning));
  }
}

// A reply at the size limit is read within eight times that in memory: ranked entries fit, empty
// lists by the million are the client's ClientPayloadError before the memory is spent.
TEST_F(TEIRerankerTest, RepliesAtTheSizeLimitAreReadWithinAMemoryBudget) {
  // Every copy points at index 1, so every ranked result is chunk b.
  const std::string entry = R"({"index":1,"score":0.98765432})";
  // Copies of the entry fill the body up to the reply limit.
  server.reply(200, zorv_host::json_texts::filled("[", entry, "]", TEI_MAX_REPLY_BYTES));
  const std::vector<ChunkPtr> ranked = rerank(*make(), {a, b});
  // One result per entry, which shows that a body at the limit is read in full.
  EXPECT_EQ(ranked.size(), zorv_host::json_texts::copies_filled("[", entry, "]", TEI_MAX_REPLY_BYTES));
  EXPECT_EQ(ranked.back(), b);

  // Empty lists are the smallest JSON values, so a body at the limit holds the most values; this
  // exceeds the memory budget named in the message.
  server.reply(200, zorv_host::json_texts::filled("[", "[]", "]", TEI_MAX_REPLY_BYTES));
  try {
    rerank(*make(), {a, b});
    ADD_FAILURE() << "no error";
  } catch (const zorv_host::RuntimeError& error) {
    EXPECT_EQ(error.message(),
              "Failed to rerank chunks: Reply body holds more JSON values than fit in 32 MiB of memory");
    EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::http::ClientPayloadError);
  }
}

// Output follows the reply's order of indexes and ignores scores. A reply may drop chunks, repeat
// one or be empty.
TEST_F(TEIRerankerTest, ReordersByTheReply) {
  struct Case {
    const char* reply;
    std::vector<ChunkPtr> expected;
  };
  const Case cases[] = {
      {R"([{"index":2,"score":0.9},{"index":0,"score":0.5},{"index":1,"score":0.1}])", {c, a, b}},
      {R"([{"index":1}])", {b}},
      {R"([{"index":0},{"index":0}])", {a, a}},
      {"[]", {}},
  };
  // One capture over every case, all with fallback on, to show that no success logs anything.
  LogCapture capture;
  for (const auto& cs : cases) {
    server.reply(200, cs.reply);
    EXPECT_EQ(rerank(*make(true), {a, b, c}), cs.expected) << cs.reply;
  }
  EXPECT_TRUE(capture.records().empty());  // a success logs nothing
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Body keys are the query and the chunk texts in input order.
  EXPECT_EQ(requests[0].body.dump(), R"({"query":"which?","texts":["alpha","beta","gamma"]})");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // No credentials, so the Authorization header is empty.
  EXPECT_EQ(requests[0].authorization, "");
}

// The query check throws ValueError before any other work, even with fallback on.
TEST_F(TEIRerankerTest, TheEmptyQueryCheckComesFirstAndIsNeverAFallback) {
  auto reranker = make(/*fallback=*/true);
  // An absent query and an empty one are both rejected.
  for (std::optional<std::string> query : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_THAT([&] { zorv_host::run(reranker->_rerank({}, query)); },
                ThrowsMessage<zorv_host::ValueError>(
                    StrEq("'TEIReranker' requires a non-empty query to rerank the chunks.")));
  }
  // Blanks pass this check; a single chunk comes back as it is, with no request.
  std::vector<ChunkPtr> one = {a};
  // Remembers the vector's buffer, to show that a single chunk comes back in the same storage
  // rather than as a copy.
  const ChunkPtr* buffer = one.data();
  // A blank query passes, and one chunk needs no ranking.
  EXPECT_EQ(zorv_host::run(reranker->_rerank(std::move(one), " ")).data(), buffer);
  EXPECT_TRUE(rerank(*reranker, {}).empty());
  // Neither the single chunk nor the empty input caused a request.
  EXPECT_TRUE(server.requests().empty());
}

// The cause text must appear unchanged after the prefix, and the same reply with fallback on must
// give back the input with one warning.
TEST_F(TEIRerankerTest, EveryFailureOfTheRequestIsWrappedOrFallsBack) {
  struct Case {
    ScriptedRerankServer::Reply reply;
    std::string cause;
  };
  // Any status but 200 fails with "[status] body", even 201. The other causes: a missing "index"
  // key, an index outside the three chunks (5 or -1), a reply that is not a list of objects, and a
  // non-JSON content type.
  const Case cases[] = {
      {{500, "boom"}, "[500] boom"},
      {{201, "[]"}, "[201] []"},
      {{200, R"([{"index":0},{"score":1}])"}, "'index'"},
      {{200, R"([{"index":5}])"}, "list index out of range"},
      {{200, R"([{"index":-1}])"}, "list index out of range"},
      {{200, "{}"}, "the reply is not a list of ranked texts, got dict"},
      {{200, "\"\""}, "the reply is not a list of ranked texts, got str"},
      {{200, ""}, "the reply is not a list of ranked texts, got NoneType"},
      {{200, "[1]"}, "a reply entry is not an object, got int"},
      {{200, "ok", "text/plain"}, "Attempt to decode JSON with unexpected mimetype: text/plain"},
  };
  for (const auto& cs : cases) {
    server.reply(cs.reply);
    try {
      rerank(*make(), {a, b, c});
      ADD_FAILURE() << "expected a failure for " << cs.cause;
    } catch (const zorv_host::RuntimeError& error) {
      EXPECT_EQ(error.message(), "Failed to rerank chunks: " + cs.cause);
      // The cause carries the same text on its own, without the prefix.
      EXPECT_EQ(zorv_host::error_message(error.cause()), cs.cause);
    }
    LogCapture capture;
    EXPECT_EQ(rerank(*make(/*fallback=*/true), {a, b, c}), (std::vector<ChunkPtr>{a, b, c})) << cs.cause;
    EXPECT_THAT(capture.messages(LogLevel::kWarning), ElementsAre(kFallbackWarning));
  }
}

// A non-200 status is caused by a RuntimeError of its own, which the outer error then wraps.
TEST_F(TEIRerankerTest, AStatusErrorIsCausedByItsOwnRuntimeError) {
  server.reply(500, "boom");
  try {
    rerank(*make(), {a, b});
    ADD_FAILURE() << "expected a failure";
  } catch (const zorv_host::RuntimeError& error) {
    EXPECT_THROW(std::rethrow_exception(error.cause()), zorv_host::RuntimeError);
  }
  // One request for one call, so a failure is not retried.
  EXPECT_EQ(server.requests().size(), 1u);  // no retries
}

TEST_F(TEIRerankerTest, ConnectionFailuresAndTimeOutsAreFailedRequests) {
  // Nothing listens on that loopback port, so the connection fails before any reply.
  TEIReranker nowhere("http://127.0.0.1:1");
  EXPECT_THAT(
      [&] {
        rerank(nowhere, {a, b});
      },
      ThrowsMessage<zorv_host::RuntimeError>(StartsWith("Failed to rerank chunks: Cannot connect to host")));

  // The delay is out of reach, so the reply arrives only when the server stops at the end of the
  // test.
  server.reply({200, "[]", "application/json", kOutOfReach});  // answered when the test ends
  // A one-second time-out, which the delayed reply cannot meet.
  auto slow = make(/*fallback=*/true, /*timeout=*/1);
  LogCapture capture;
  EXPECT_EQ(rerank(*slow, {a, b}), (std::vector<ChunkPtr>{a, b}));
  EXPECT_THAT(capture.messages(LogLevel::kWarning), ElementsAre(kFallbackWarning));
}

TEST_F(TEIRerankerTest, CloseThenRerankOpensANewSession) {
  auto reranker = make();
  // Closing before any session exists must not fail.
  zorv_host::run(reranker->close());
  server.reply(200, R"([{"index":1},{"index":0}])");
  rerank(*reranker, {a, b});
  // The session the first rerank opened.
  auto first = reranker->_get_session();
  zorv_host::run(reranker->close());
  // A second close of the same session must not fail either.
  zorv_host::run(reranker->close());
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(rerank(*reranker, {a, b}), (std::vector<ChunkPtr>{b, a}));
  // The rerank after the close opened a new session instead of reusing the closed one.
  EXPECT_NE(reranker->_get_session(), first);
}

// The 100 ms wait cancels the pending rerank; the cancellation ends the call as a TimeoutError
// rather than being caught by the fallback, and no warning is logged.
TEST_F(TEIRerankerTest, CancellationPassesThroughTheFallback) {
  server.reply({200, "[]", "application/json", kOutOfReach});
  auto reranker = make(/*fallback=*/true);
  LogCapture capture;
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(reranker->rerank({a, b}, "q"), 100ms)),
               zorv_host::TimeoutError);
  EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());
}

}  // namespace
}  // namespace zorv_retrieval::reranker
