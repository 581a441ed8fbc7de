/*
 * Exercises the Qestra web retriever against a loopback service that records every request body
 * and answers from recorded replies or from replies scripted per path, which are used in order
 * before the recorded reply returns. Most tests build the retriever with `make`, drive it to
 * completion with `zorv_host::run`, and then check the request bodies sent, the number of
 * authentication calls, the chunks or URLs returned and the captured log records. `SetUp` clears
 * both environment variables before each test. Several tests also confirm that neither the
 * configured token nor the session token shows up in log records, error texts or `repr` output.
 */
#include "zorv_retrieval/retriever/qestra_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "qestra_sdk/testing/loopback_service.hpp"
#include "qestra_sdk/web/client.hpp"
#include "zorv_core/testing/secret_search.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_retrieval::retriever {
namespace {

using namespace std::chrono_literals;
using qestra_sdk::testing::kTestSessionToken;
using qestra_sdk::testing::kTestToken;
using qestra_sdk::testing::LoopbackService;
using qestra_sdk::testing::ScriptedReply;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_host::testing::kOutOfReach;
namespace paths = qestra_sdk::testing;

// Builds the same suffix the retriever puts on generated chunk ids: `std::hash` of the source,
// cast to a signed 64-bit integer and printed in decimal, so a hash with its top bit set prints as
// a negative number.
std::string hash_of(const std::string& source) {
  return std::to_string(static_cast<std::int64_t>(std::hash<std::string>{}(source)));
}

// Sends the authentication with a time-out no call meets and every other call with `timeout`: only
// the calls under test can meet the time-out, however busy the machine.
class PatientAuthentication : public qestra_sdk::web::Transport {
 public:
  // Keeps two separate transports. The authentication transport's time-out is never reached, while
  // the transport for every other call uses `timeout` and the client's reply size limit.
  explicit PatientAuthentication(zorv_host::Duration timeout)
      : authentication_(qestra_sdk::web::make_http_transport({.total_timeout = kOutOfReach})),
        calls_(qestra_sdk::web::make_http_transport(
            {.total_timeout = timeout, .max_body_size = qestra_sdk::web::kMaxReplyBytes})) {}

  Task<zorv_host::http::Response> post(std::string url, const Json& body,
                                       zorv_host::http::Headers headers) override {
    // The choice depends only on the URL suffix, so any request to the authentication path goes to
    // the patient transport.
    auto& transport = url.ends_with(paths::kAuthPath) ? authentication_ : calls_;
    return transport->post(std::move(url), body, std::move(headers));
  }

 private:
  std::shared_ptr<qestra_sdk::web::Transport> authentication_;
  std::shared_ptr<qestra_sdk::web::Transport> calls_;
};

class QestraWebRetrieverTest : public ::testing::Test {
 protected:
  // Each test starts with both variables unset, so a value from the shell or from an earlier test
  // cannot fill in a missing constructor argument.
  void SetUp() override {
    unsetenv("QESTRA_BASE_URL");
    unsetenv("QESTRA_TOKEN");
  }
  // Its client's time-out is one no call meets, however busy the machine.
  std::shared_ptr<QestraWebRetriever> make() {
    // The argument is the loopback URL and the test token, so the environment is never consulted.
    auto retriever = std::make_shared<QestraWebRetriever>(service.base_url(), kTestToken);
    // The client is replaced before the first operation, which the header allows, so
    // authentication also goes through this client.
    retriever->client = std::make_shared<qestra_sdk::web::WebSearchClient>(
        service.base_url(), qestra_sdk::web::ClientOptions{.timeout = kOutOfReach});
    return retriever;
  }
  Json last_body(const std::string& path) {
    // Returns the body of the latest request sent on `path`, or a null `Json` when no request was
    // sent there.
    auto requests = service.requests(path);
    return requests.empty() ? Json() : requests.back().body;
  }
  // No captured record and no given text holds either token.
  void expect_no_secret(const LogCapture& logs, const std::vector<std::string>& texts = {}) {
    std::vector<std::string> all = texts;
    // Both the message and the extra field of each record are searched, so a token is caught in
    // either one.
    for (const auto& record : logs.records()) all.push_back(record.message + record.extra);
    for (const auto& text : all) {
      EXPECT_EQ(text.find(kTestToken), std::string::npos) << text;
      EXPECT_EQ(text.find(kTestSessionToken), std::string::npos) << text;
    }
  }

  LoopbackService service;
};

TEST_F(QestraWebRetrieverTest, ConstructorFallsBackToTheEnvironmentBaseUrlFirst) {
  // Each row gives the arguments, the environment values and the expected outcome. For example,
  // row two passes an empty base URL with no environment URL set, so construction fails on the URL
  // even though a token is given. Row five takes the URL from the environment and then fails on
  // the missing token. The last row shows that an argument wins over the environment.
  struct Case {
    std::optional<std::string> base_url, token;
    const char *env_url, *env_token;
    std::string outcome;  // the error text, or the base URL in use
  };
  const std::string url_error =
      "base_url must be provided or QESTRA_BASE_URL environment variable must be set";
  const std::string token_error = "token must be provided or QESTRA_TOKEN environment variable must be set";
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr, nullptr, url_error},
      {"", "tok", nullptr, nullptr, url_error},
      {"", "tok", "", nullptr, url_error},
      {"http://arg", "", nullptr, nullptr, token_error},
      {"", "", "http://env", nullptr, token_error},
      {"", "", "http://env", "tok", "http://env"},
      {"http://arg", std::nullopt, "http://env", "tok", "http://arg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Each row sets or clears both variables, so nothing carries over from the previous row.
    c.env_url ? setenv("QESTRA_BASE_URL", c.env_url, 1) : unsetenv("QESTRA_BASE_URL");
    c.env_token ? setenv("QESTRA_TOKEN", c.env_token, 1) : unsetenv("QESTRA_TOKEN");
    try {
      QestraWebRetriever retriever(c.base_url, c.token);
      EXPECT_EQ(retriever.base_url, c.outcome);
      // The client is built on the same resolved URL as the retriever.
      EXPECT_EQ(retriever.client->base_url(), c.outcome);
    } catch (const zorv_host::ValueError& e) {
      EXPECT_EQ(e.what(), c.outcome);
    }
  }
  // None of the constructions, whether it succeeded or failed, sent a request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(QestraWebRetrieverTest, SearchTurnsTheRecordedReplyIntoChunks) {
  auto retriever = make();
  EXPECT_TRUE(service.requests().empty());  // construction contacts nobody
  auto chunks = zorv_host::run(retriever->retrieve("what is rag"));

  // Exactly one authentication happens, and it happens on the first operation.
  EXPECT_EQ(service.auth_calls(), 1);
  // The default `top_k` is sent as "size" 5, and an absent site and engine are sent as JSON null.
  EXPECT_EQ(last_body(paths::kSearchPath).dump(),
            R"({"query":"what is rag","result_type":"snippets","size":5,"site":null,"engine":null})");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]->id, "res-001");
  EXPECT_EQ(chunks[0]->content, "Retrieval-augmented generation combines search with a language model.");
  EXPECT_EQ(chunks[0]->score, 0.92);
  EXPECT_EQ(chunks[0]->metadata.dump(),
            R"({"source":"https://example.org/rag","title":"RAG overview","query":"what is rag","rank":1,)"
            R"("id":"res-001","source_type":"web","file_id":"file-17","created_at":"2024-03-01T10:00:00Z",)"
            R"("updated_at":"2024-03-02T08:30:00Z","published_date":"2024-03-01","author":"A. Writer"})");

  // This item has no id, so its id is "web_search_<idx>_<hash>". The index is zero-based while the
  // rank is one-based, so the second item gets index 1 and rank 2, and its metadata id is "".
  EXPECT_EQ(chunks[1]->id, "web_search_1_" + hash_of("https://example.net/second"));
  EXPECT_EQ(chunks[1]->score, std::nullopt);  // a null confidence_score wins over score
  EXPECT_EQ(chunks[1]->metadata.dump(),
            R"({"source":"https://example.net/second","title":null,"query":"what is rag","rank":2,"id":""})");

  // An item with empty content and an empty source still becomes a chunk. Its metadata holds only
  // the optional fields the item carries, here "author".
  EXPECT_EQ(chunks[2]->id, "res-003");
  EXPECT_EQ(chunks[2]->content, "");
  EXPECT_EQ(chunks[2]->score, 0.41);
  EXPECT_EQ(chunks[2]->metadata.dump(),
            R"({"source":"","title":"","query":"what is rag","rank":3,"id":"res-003","author":"B. Author"})");
}

TEST_F(QestraWebRetrieverTest, ItemListComesFromDataElseResults) {
  auto retriever = make();
  // This reply yields no chunks at all.
  service.serve(paths::kSearchPath, "search_web_empty_data");
  EXPECT_TRUE(zorv_host::run(retriever->retrieve("q")).empty());
  service.serve(paths::kSearchPath, "search_web_results_only");
  // The second reply has its items only under "results", and those items are read. The list passed
  // as `site` reaches the body as a JSON array, and `top_k` 1 is sent as size 1.
  auto chunks =
      zorv_host::run(retriever->retrieve("q", nullptr, 1, "summary", Value(List{"example.com"}), "fast"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->id, "r-1");
  EXPECT_EQ(chunks[0]->score, 0.3);
  EXPECT_EQ(last_body(paths::kSearchPath).dump(),
            R"({"query":"q","result_type":"summary","size":1,"site":["example.com"],"engine":"fast"})");
}

TEST_F(QestraWebRetrieverTest, NullAndNumericItemFieldsDoNotSpoilTheAnswer) {
  auto retriever = make();
  service.serve(paths::kSearchPath, "search_web_malformed");
  LogCapture logs;
  auto chunks = zorv_host::run(retriever->retrieve("q"));
  // Null and numeric fields are not failures, so nothing is logged at error level.
  EXPECT_TRUE(logs.messages(LogLevel::kError).empty());
  ASSERT_EQ(chunks.size(), 3u);
  // A null id, content and score give the generated id, empty text and no score.
  EXPECT_EQ(chunks[0]->id, "web_search_0_" + hash_of("https://example.com/nulls"));
  EXPECT_EQ(chunks[0]->content, "");
  EXPECT_EQ(chunks[0]->score, std::nullopt);
  EXPECT_EQ(chunks[0]->metadata.dump(),
            R"({"source":"https://example.com/nulls","title":"","query":"q","rank":1,"id":""})");
  // A numeric id of 4217 becomes the string "4217" in both the chunk id and the metadata.
  EXPECT_EQ(chunks[1]->id, "4217");
  EXPECT_EQ(chunks[1]->metadata["id"], "4217");
  EXPECT_EQ(chunks[1]->score, 0.8);
  EXPECT_EQ(chunks[2]->id, "ok-3");
  EXPECT_EQ(chunks[2]->score, 0.75);
}

TEST_F(QestraWebRetrieverTest, ConcurrentFirstCallsAuthenticateOnce) {
  auto retriever = make();
  // A batch of three queries and a URL search start together before any authentication. The single
  // authentication call shows that the lock makes every waiter reuse the first success.
  auto [batch, urls] = zorv_host::run(zorv_host::gather(
      retriever->retrieve(std::vector<std::string>{"a", "b", "c"}), retriever->search_urls("d")));
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(urls.size(), 7u);
  EXPECT_EQ(service.auth_calls(), 1);
  // The batch sends one search request per query.
  EXPECT_EQ(service.requests(paths::kSearchPath).size(), 3u);
}

TEST_F(QestraWebRetrieverTest, CallsHoldTheirRetriever) {
  auto retriever = make();
  // Both tasks are created while the pointer still lives, and they run only after the last outside
  // reference is dropped. They complete because each call holds its retriever.
  Task<std::vector<std::string>> urls = retriever->search_urls("q");
  Task<std::vector<ChunkPtr>> chunks = retriever->retrieve("q");
  retriever.reset();
  EXPECT_EQ(zorv_host::run(std::move(urls)).size(), 7u);
  EXPECT_EQ(zorv_host::run(std::move(chunks)).size(), 3u);
}

TEST_F(QestraWebRetrieverTest, FailedAuthenticationReachesTheCallerAndIsTriedAgain) {
  auto retriever = make();
  // The next authentication attempt gets a single scripted 401.
  service.script(paths::kAuthPath, {{.status = 401, .body = R"({"detail":"nope"})"}});
  LogCapture logs;
  try {
    zorv_host::run(retriever->retrieve("q"));
    ADD_FAILURE() << "no error";
  } catch (const qestra_sdk::web::AuthenticationError& e) {
    EXPECT_STREQ(e.what(), "Authentication failed (401): nope");
  }
  // An authentication failure is raised to the caller and is not logged.
  EXPECT_TRUE(logs.records().empty());
  // No search is sent without authentication.
  EXPECT_TRUE(service.requests(paths::kSearchPath).empty());

  // A direct operation raises the same way, then the next call authenticates.
  service.script(paths::kAuthPath, {{.status = 500, .body = R"({"detail":"down"})"}});
  EXPECT_THROW(zorv_host::run(retriever->map_website("https://example.org")),
               qestra_sdk::web::AuthenticationError);
  EXPECT_EQ(zorv_host::run(retriever->map_website("https://example.org")).size(), 3u);
  // The count is three: the 401, then the 500, then the success that let the map call through.
  EXPECT_EQ(service.auth_calls(), 3);

  // `create` hands back an authenticated retriever, or the error.
  service.script(paths::kAuthPath, {{.status = 403, .body = R"({"detail":"no"})"}});
  EXPECT_THROW(zorv_host::run(QestraWebRetriever::create(service.base_url(), kTestToken)),
               qestra_sdk::web::AuthenticationError);
  auto ready = zorv_host::run(QestraWebRetriever::create(service.base_url(), kTestToken));
  // Two more calls are added: the 403 inside the first `create`, then the success inside the
  // second.
  EXPECT_EQ(service.auth_calls(), 5);
  zorv_host::run(ready->search_urls("q"));
  // An operation on a retriever returned by `create` does not authenticate again.
  EXPECT_EQ(service.auth_calls(), 5);
}

TEST_F(QestraWebRetrieverTest, WaitersRetryAfterAFailedAuthentication) {
  auto retriever = make();
  // The delay keeps the first authentication in flight, so the second call is still waiting on the
  // lock when the first one fails.
  service.script(paths::kAuthPath, {{.status = 500, .delay = 50ms}});
  int failures = 0;
  auto one = [](std::shared_ptr<QestraWebRetriever> r, std::string query, int* failed) -> Task<void> {
    try {
      co_await r->retrieve(query);
    } catch (const qestra_sdk::web::AuthenticationError&) {
      ++*failed;
    }
  };
  std::vector<Task<void>> calls;
  calls.push_back(one(retriever, "a", &failures));
  calls.push_back(one(retriever, "b", &failures));
  zorv_host::run(zorv_host::gather(std::move(calls)));
  // The first call failed; the second waited for the lock, tried again and succeeded.
  EXPECT_EQ(failures, 1);
  // Two authentication calls: the scripted 500, then the default success for the waiter.
  EXPECT_EQ(service.auth_calls(), 2);
  EXPECT_EQ(service.requests(paths::kSearchPath).size(), 1u);
}

TEST_F(QestraWebRetrieverTest, EmptyQueriesAskNothing) {
  auto retriever = make();
  LogCapture logs;
  // An empty string is answered empty with a warning, and nothing is sent.
  EXPECT_TRUE(zorv_host::run(retriever->retrieve("")).empty());
  // Through the framework path, a query of only whitespace is treated as empty too.
  Value through_framework = zorv_host::run(retriever->run(Kwargs{{"query", "  \t"}}));
  EXPECT_TRUE(through_framework.as_list().empty());
  // An empty batch has no query to warn about, so the three calls produce only two warnings.
  EXPECT_TRUE(zorv_host::run(retriever->retrieve(std::vector<std::string>{})).empty());
  EXPECT_EQ(logs.messages(LogLevel::kWarning),
            (std::vector<std::string>{"Empty query provided to QestraWebRetriever",
                                      "Empty query provided to QestraWebRetriever"}));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(QestraWebRetrieverTest, FrameworkValuesReachTheRequestInsideTheGuard) {
  auto retriever = make();
  // A string `top_k`, an unknown result type, a zero `top_k` and a numeric `site` are each refused
  // before a request is sent. Each one logs only the fixed error text, without any detail.
  const Kwargs cases[] = {
      Kwargs{{"query", "q"}, {"top_k", "five"}},
      Kwargs{{"query", "q"}, {"result_type", "pictures"}},
      Kwargs{{"query", "q"}, {"top_k", 0}},
      Kwargs{{"query", "q"}, {"site", 3}},
  };
  for (const auto& kwargs : cases) {
    LogCapture logs;
    Value result = zorv_host::run(retriever->run(kwargs));
    EXPECT_TRUE(result.as_list().empty());
    EXPECT_EQ(logs.messages(LogLevel::kError),
              std::vector<std::string>{"Error retrieving web search results"});
  }
  EXPECT_TRUE(service.requests(paths::kSearchPath).empty());

  Value result = zorv_host::run(retriever->run(Kwargs{{"query", "q"}, {"top_k", 2}, {"engine", "fast"}}));
  // Three chunks come back even though `top_k` is 2, because the service's count is kept as it is.
  EXPECT_EQ(result.as_list().size(), 3u);
  EXPECT_EQ(last_body(paths::kSearchPath).dump(),
            R"({"query":"q","result_type":"snippets","size":2,"site":null,"engine":"fast"})");
}

TEST_F(QestraWebRetrieverTest, DirectOperationsSendTheirDefaultRequests) {
  auto retriever = make();
  auto urls = zorv_host::run(retriever->search_urls("rag"));
  EXPECT_EQ(urls.size(), 7u);  // more than top_k: all kept, in order
  EXPECT_EQ(urls.front(), "https://example.org/a");
  EXPECT_EQ(last_body(paths::kUrlsPath).dump(), R"({"query":"rag","size":5,"site":null,"engine":null})");

  EXPECT_EQ(zorv_host::run(retriever->map_website("https://example.org")),
            (std::vector<std::string>{"https://example.org/", "https://example.org/docs",
                                      "https://docs.example.org/start"}));
  // The map defaults are size 20, no subdomains and a null query. The website URL is sent as
  // "base_url".
  EXPECT_EQ(last_body(paths::kMapPath).dump(),
            R"({"base_url":"https://example.org","size":20,"include_subdomains":false,"query":null})");

  // The page reply is returned whole, so it equals the recorded JSON.
  EXPECT_EQ(zorv_host::run(retriever->fetch_page("https://example.org/rag")),
            Json::parse(LoopbackService::recorded("fetch_web_page")));
  EXPECT_EQ(last_body(paths::kPagePath).dump(),
            R"({"source":"https://example.org/rag","return_html":false,"json_schema":null})");
  // `return_html` and a schema object are forwarded as given.
  zorv_host::run(retriever->fetch_page("https://example.org/rag", true, Json{{"type", "object"}}));
  EXPECT_EQ(last_body(paths::kPagePath)["json_schema"], (Json{{"type", "object"}}));

  const std::string source = "https://example.org/rag";
  auto snippets = zorv_host::run(retriever->get_page_snippets("models", source));
  EXPECT_EQ(
      last_body(paths::kSnippetsPath).dump(),
      R"({"query":"models","source":"https://example.org/rag","size":3,"snippet_style":"paragraph","json_schema":null})");
  ASSERT_EQ(snippets.size(), 3u);
  // Snippet ids use the zero-based index and the hash of the source.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(snippets[i]->id, "snippet_" + std::to_string(i) + "_" + hash_of(source));
  EXPECT_EQ(snippets[1]->content, "The model writes the answer.");
  EXPECT_EQ(snippets[1]->score, 0.83);
  // A snippet without a score gets no score. The metadata carries a one-based rank and the snippet
  // style that was used.
  EXPECT_EQ(snippets[2]->score, std::nullopt);
  EXPECT_EQ(snippets[2]->metadata.dump(),
            R"({"source":"https://example.org/rag","query":"models","rank":3,"snippet_style":"paragraph"})");
  auto sentences = zorv_host::run(retriever->get_page_snippets("other", source, 1, "sentence"));
  EXPECT_EQ(last_body(paths::kSnippetsPath)["snippet_style"], "sentence");
  EXPECT_EQ(sentences[0]->metadata["snippet_style"], "sentence");
  EXPECT_EQ(sentences[0]->id, snippets[0]->id);  // same page, same position: same id

  auto keypoints = zorv_host::run(retriever->get_page_keypoints("rag", source));
  EXPECT_EQ(last_body(paths::kKeypointsPath).dump(),
            R"({"query":"rag","source":"https://example.org/rag","size":3,"json_schema":null})");
  // A keypoint with empty text is still returned, and its metadata carries "type": "keypoint".
  ASSERT_EQ(keypoints.size(), 2u);
  EXPECT_EQ(keypoints[1]->id, "keypoint_1_" + hash_of(source));
  EXPECT_EQ(keypoints[1]->content, "");
  EXPECT_EQ(keypoints[1]->metadata.dump(),
            R"({"source":"https://example.org/rag","query":"rag","rank":2,"type":"keypoint"})");
  // All six operations share the single authentication.
  EXPECT_EQ(service.auth_calls(), 1);
}

TEST_F(QestraWebRetrieverTest, MissingOrNullUrlListsGiveANewEmptyList) {
  auto retriever = make();
  // A null "urls" and a reply that has no "urls" key at all both give an empty list. Neither one
  // counts as a failure, so nothing is logged.
  service.serve(paths::kUrlsPath, "search_web_urls_null");
  service.serve(paths::kMapPath, "fetch_web_page");  // a reply without "urls"
  LogCapture logs;
  EXPECT_TRUE(zorv_host::run(retriever->search_urls("q")).empty());
  EXPECT_TRUE(zorv_host::run(retriever->map_website("https://example.org")).empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(QestraWebRetrieverTest, FailuresAfterAuthenticationAreLoggedAndAnsweredEmpty) {
  auto retriever = make();
  const std::string where = service.base_url().substr(std::string("http://").size());
  // These three replies are used in order: a service error with detail, an HTML body the client
  // will not decode as JSON, and a 500 that echoes the authorization header, which shows up
  // redacted as "Bearer ***".
  service.script(paths::kUrlsPath, {{.status = 500, .body = R"({"detail":"upstream engine failed"})"},
                                    {.status = 200, .body = "<html>busy</html>", .content_type = "text/html"},
                                    {.status = 500, .echo_authorization = true}});
  service.script(paths::kSnippetsPath,
                 {{.body = LoopbackService::recorded("get_web_page_snippets_bad_item")}});
  service.script(paths::kKeypointsPath, {{.status = 200, .body = R"({"keypoints": 7})"}});
  service.script(paths::kSearchPath, {{.status = 503}});

  LogCapture logs;
  EXPECT_TRUE(zorv_host::run(retriever->search_urls("q")).empty());
  EXPECT_TRUE(zorv_host::run(retriever->search_urls("q")).empty());
  EXPECT_TRUE(zorv_host::run(retriever->search_urls("q")).empty());
  EXPECT_TRUE(zorv_host::run(retriever->get_page_snippets("q", "https://example.org")).empty());
  EXPECT_TRUE(zorv_host::run(retriever->get_page_keypoints("q", "https://example.org")).empty());
  // The search failure logs only the fixed text, without the 503 detail.
  EXPECT_TRUE(zorv_host::run(retriever->retrieve("q")).empty());
  EXPECT_TRUE(zorv_host::run(retriever->search_urls("")).empty());  // the model refuses an empty query
  EXPECT_EQ(logs.messages(LogLevel::kError),
            (std::vector<std::string>{
                "Error retrieving web URLs: Qestra API error 500: upstream engine failed",
                "Error retrieving web URLs: Attempt to decode JSON with unexpected mimetype: text/html",
                "Error retrieving web URLs: Qestra API error 500: bad credentials: Bearer ***",
                "Error extracting page snippets: An item must be a JSON object, got string",
                "Error extracting page keypoints: \"keypoints\" must be a list, got number",
                "Error retrieving web search results",
                "Error retrieving web URLs: query: must not be empty",
            }));
  // Failures after authentication leave the retriever authenticated.
  EXPECT_EQ(service.auth_calls(), 1);  // still authenticated
  // The scripts are used up, so the recorded reply comes back with seven URLs.
  EXPECT_EQ(zorv_host::run(retriever->search_urls("q")).size(), 7u);
  expect_no_secret(logs);
}

TEST_F(QestraWebRetrieverTest, SlowServiceTimesOutIntoTheErrorLog) {
  auto retriever = make();
  // Only the page request is held to the 100 ms time-out. Authentication uses the patient
  // transport, so a slow machine cannot fail it.
  retriever->client = std::make_shared<qestra_sdk::web::WebSearchClient>(
      service.base_url(),
      qestra_sdk::web::ClientOptions{.transport = std::make_shared<PatientAuthentication>(100ms)});
  service.script(paths::kPagePath, {{.delay = kOutOfReach}});  // answered when the test ends
  LogCapture logs;
  // The time-out is caught and logged, and the caller gets an empty object.
  Json page = zorv_host::run(retriever->fetch_page("https://example.org"));
  EXPECT_EQ(page, Json::object());
  // The time-out message names the host and port, which is the base URL with the scheme removed.
  const std::string where = service.base_url().substr(std::string("http://").size());
  EXPECT_EQ(logs.messages(LogLevel::kError),
            std::vector<std::string>{"Error fetching web page: Timed out after 0.1 s waiting for " + where});
}

TEST_F(QestraWebRetrieverTest, CancellationPassesWithoutLogOrEmptyResult) {
  auto retriever = make();
  // The warm-up authenticates, so each 100 ms budget below covers only the delayed call.
  zorv_host::run(retriever->search_urls("warm up"));             // authenticated
  service.script(paths::kSearchPath, {{.delay = kOutOfReach}});  // answered when the test ends
  service.script(paths::kUrlsPath, {{.delay = kOutOfReach}});
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  // `wait_for` cancels the inner call, and the resulting `TimeoutError` passes through. It is not
  // turned into an empty result.
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(retriever->retrieve("q"), 100ms)), zorv_host::TimeoutError);
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(retriever->search_urls("q"), 100ms)),
               zorv_host::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kOutOfReach / 2);  // not when the service answered
  // Neither cancellation left a log record.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(QestraWebRetrieverTest, TokensNeverReachLogsOrErrors) {
  auto retriever = make();
  LogCapture logs;
  std::vector<std::string> errors;
  // The two scripted authentication replies are used by the two calls below, in order.
  service.script(paths::kAuthPath, {{.status = 401, .echo_authorization = true}});
  // The token exchange carries the token in its body: make the service echo it back.
  service.script(paths::kAuthPath,
                 {{.status = 400, .body = std::string(R"({"detail":"bad token )") + kTestToken + "\"}"}});
  // Both calls fail at authentication and raise, and the error texts are collected for the final
  // check.
  for (int i = 0; i < 2; ++i) {
    try {
      zorv_host::run(retriever->retrieve("q"));
    } catch (const qestra_sdk::web::QestraError& e) {
      errors.push_back(e.what());
    }
  }
  ASSERT_EQ(errors.size(), 2u);
  // The token that the service echoed inside the detail text is replaced by "***".
  EXPECT_EQ(errors[1], "Authentication failed (400): bad token ***");
  service.script(paths::kSearchPath, {{.status = 401, .echo_authorization = true}});
  service.script(paths::kPagePath, {{.status = 502, .echo_authorization = true}});
  // This call authenticates by default and then gets a 401 that echoes the header. The failure is
  // logged, not raised.
  zorv_host::run(retriever->retrieve("q"));
  zorv_host::run(retriever->fetch_page("https://example.org"));
  EXPECT_EQ(logs.messages(LogLevel::kError).back(),
            "Error fetching web page: Qestra API error 502: bad credentials: Bearer ***");
  // Neither `repr` output reveals the configured token or the session token.
  EXPECT_EQ(retriever->repr().find(kTestToken), std::string::npos);
  EXPECT_EQ(retriever->client->repr().find(kTestSessionToken), std::string::npos);
  expect_no_secret(logs, errors);
}

// A service that echoes the session token in base64, answers with a number no double holds or with
// more than the client reads: each call is logged at error level and answered empty; no record of
// any level holds a token in any form.
TEST_F(QestraWebRetrieverTest, HostileRepliesAreLoggedWithoutTokens) {
  auto retriever = make();
  // The redaction also has to catch the session token in base64 form.
  const std::string session_b64 = zorv_host::base64_encode(kTestSessionToken);
  service.script(
      paths::kUrlsPath,
      {{.status = 502, .body = R"({"detail":"proxy saw Bearer )" + session_b64 + "\"}"},
       {.status = 200, .body = R"({"urls":[1e999]})"},
       {.status = 200,
        .body = R"({"urls":[],"pad":")" + std::string(qestra_sdk::web::kMaxReplyBytes, 'x') + "\"}"}});
  LogCapture logs;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(zorv_host::run(retriever->search_urls("q")).empty());
  const auto errors = logs.messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 3u);
  // The encoded token is redacted in the same way as the plain one.
  EXPECT_EQ(errors[0], "Error retrieving web URLs: Qestra API error 502: proxy saw Bearer ***");
  // Only the prefix is fixed for the overflowing number and the oversized reply.
  EXPECT_THAT(errors[1], ::testing::StartsWith("Error retrieving web URLs: "));
  EXPECT_THAT(errors[2], ::testing::StartsWith("Error retrieving web URLs: "));
  // The check covers log texts of every level and looks for both tokens.
  EXPECT_THAT(zorv_core::testing::leaks(zorv_core::testing::log_texts(logs), {kTestToken, kTestSessionToken}),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace zorv_retrieval::retriever
