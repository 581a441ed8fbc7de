#include "zorv_datastore/graph_data_store/light_rag_data_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lightrag/testing/loopback_server.hpp"
#include "zorv_core/testing/secret_search.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/http/client.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_datastore::graph_data_store {
namespace {

using lightrag::QueryParam;
using lightrag::testing::LoopbackServer;
using lightrag::testing::ScriptedReply;
using zorv_host::testing::message_of;

const std::string kKey = "lr-9d41c7-secret-key";

std::string query(LightRAGDataStore& store, std::string text, QueryParam param = {}) {
  return zorv_host::run(store.query(std::move(text), std::move(param)));
}

TEST(LightRAGDataStoreTest, SendsTheQueryAndEveryParameterWithTheKey) {
  LoopbackServer server(kKey);
  LightRAGDataStore store(server.base_url() + "/", {.api_key = kKey});
  QueryParam param{
      .mode = "local", .only_need_context = true, .top_k = 2, .chunk_top_k = 1, .ll_keywords = {"Ada"}};
  std::string context = query(store, "Who wrote programs?", param);
  EXPECT_EQ(context, lightrag::testing::format_context(lightrag::testing::sample_knowledge_base(), 2, 1));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/query");
  EXPECT_EQ(requests[0].api_key, kKey);
  EXPECT_EQ(requests[0].content_type, "application/json");
  zorv_host::Json expected = {{"query", "Who wrote programs?"}};
  zorv_host::Json fields = param.to_json();
  for (const auto& [key, value] : fields.items()) expected[key] = value;
  EXPECT_EQ(requests[0].body.dump(), expected.dump());

  std::string answer = query(store, "Who is Ada?", {.top_k = 1});
  EXPECT_EQ(answer, "Answer to 'Who is Ada?' in mix mode: Ada Lovelace is a mathematician.");
}

TEST(LightRAGDataStoreTest, NoKeyNoHeader) {
  LoopbackServer server;
  LightRAGDataStore store(server.base_url());
  query(store, "q");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].api_key, std::nullopt);
  LightRAGDataStore empty_key(server.base_url(), {.api_key = ""});
  query(empty_key, "q");
  EXPECT_EQ(server.requests()[1].api_key, std::nullopt);
}

TEST(LightRAGDataStoreTest, FailedRepliesAreErrorsThatNeverShowTheKey) {
  zorv_core::utils::LogCapture capture;
  LoopbackServer server(kKey);
  LightRAGDataStore store(server.base_url(), {.api_key = kKey});
  LightRAGDataStore keyless(server.base_url());
  LightRAGDataStore wrong_key(server.base_url(), {.api_key = "not-" + kKey});

  EXPECT_EQ(message_of<LightRAGServerError>(keyless.query("q", {})),
            "LightRAG server error 401: Invalid API Key");
  EXPECT_EQ(message_of<LightRAGServerError>(wrong_key.query("q", {})),
            "LightRAG server error 401: Invalid API Key");

  server.script({{.status = 500, .body = R"({"detail": "bad key )" + kKey + R"( given"})"},
                 {.status = 422, .body = R"({"detail": [{"loc": ["body", "top_k"], "msg": "bad"}]})"},
                 {.status = 503, .body = "down for maintenance", .content_type = "text/plain"},
                 {.status = 200, .body = R"({"answer": "x"})"},
                 {.status = 200, .body = R"({"response": null})"},
                 {.status = 200, .body = R"(["response"])"},
                 {.status = 200, .body = "plain text", .content_type = "text/plain"}});
  EXPECT_EQ(message_of<LightRAGServerError>(store.query("q", {})),
            "LightRAG server error 500: bad key *** given");
  EXPECT_EQ(message_of<LightRAGServerError>(store.query("q", {})),
            R"(LightRAG server error 422: [{"loc":["body","top_k"],"msg":"bad"}])");
  EXPECT_EQ(message_of<LightRAGServerError>(store.query("q", {})),
            "LightRAG server error 503: down for maintenance");
  const std::string no_response = "The LightRAG server's reply holds no string \"response\"";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(message_of<LightRAGError>(store.query("q", {})), no_response);
  EXPECT_NE(message_of<zorv_host::http::ContentTypeError>(store.query("q", {})), "<no error>");
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(kKey), std::string::npos);
  EXPECT_EQ(store.repr(), "LightRAGDataStore(base_url='" + server.base_url() + "')");
}

// A key in the base64 alphabet echoed the way servers of other ecosystems write it (JSON escapes,
// HTML references, percent-encoding, upper case, a piece, base64 of the header line), in a JSON
// error or an HTML page: the error keeps the server's wording and no error text or log record holds
// any trace of the key.
TEST(LightRAGDataStoreTest, EchoesOfTheKeyInAnySpellingLeaveNoTrace) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  LoopbackServer server(key);
  LightRAGDataStore store(server.base_url(), {.api_key = key});
  for (const auto& echo : zorv_core::testing::echoes_of(key)) {
    server.script({{.status = 401, .body = echo.body, .content_type = echo.content_type}});
    zorv_core::utils::LogCapture capture;
    std::exception_ptr failure;
    try {
      query(store, "q");
      ADD_FAILURE() << echo.name;
    } catch (const LightRAGServerError& error) {
      EXPECT_EQ(error.status(), 401);
      EXPECT_NE(error.detail().find("key "), std::string::npos) << echo.name;
      failure = std::current_exception();
    }
    EXPECT_THAT(zorv_core::testing::leaks(zorv_core::testing::texts_left(failure, capture), {key}),
                ::testing::IsEmpty())
        << echo.name;
  }
}

// Error details that carry the key encoded or run long, nest deeply enough to exhaust the stack of a
// recursive writer, or hold what the JSON library cannot: each ends as a bounded host error without
// the key.
void hostile_replies_give_bounded_errors() {
  LoopbackServer server(kKey);
  // A time-out no request meets, the read of a reply past the size limit included.
  LightRAGDataStore store(server.base_url(), {.api_key = kKey, .timeout = zorv_host::testing::kOutOfReach});
  const std::string b64 = zorv_host::base64_encode(kKey);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  server.script(
      {{.status = 500, .body = R"({"detail": "key )" + b64 + " " + std::string(400, 'x') + R"("})"},
       {.status = 400, .body = R"({"detail": )" + deep + "}"},
       {.status = 200, .body = R"({"response": "x", "score": 1e999})"},
       {.status = 200, .body = R"({"response": ")" + std::string(kLightRAGMaxReplyBytes, 'r') + R"("})"}});
  EXPECT_EQ(message_of<LightRAGServerError>(store.query("q", {})),
            "LightRAG server error 500: key *** " + std::string(292, 'x') + "...");
  // Too deep to read as JSON: the body itself, cut.
  EXPECT_EQ(message_of<LightRAGServerError>(store.query("q", {})),
            "LightRAG server error 400: " + (R"({"detail": )" + deep).substr(0, 300) + "...");
  EXPECT_NE(message_of<zorv_host::http::ClientPayloadError>(store.query("q", {})), "<no error>");
  EXPECT_NE(message_of<zorv_host::http::ClientPayloadError>(store.query("q", {})), "<no error>");
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(LightRAGDataStoreTest, HostileRepliesAreBoundedErrorsWithoutTheKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  EXPECT_EXIT(hostile_replies_give_bounded_errors(), ::testing::ExitedWithCode(0), "");
}

// A reply at the size limit is read within eight times that in memory: a long answer fits, an answer
// padded with empty lists is the client's ClientPayloadError before the memory is spent.
TEST(LightRAGDataStoreTest, RepliesAtTheSizeLimitAreReadWithinAMemoryBudget) {
  LoopbackServer server;
  // A time-out no request meets, the reads of replies at the size limit included.
  LightRAGDataStore store(server.base_url(), {.timeout = zorv_host::testing::kOutOfReach});
  const std::string answer(kLightRAGMaxReplyBytes - 20, 'a');
  server.script({{.status = 200, .body = R"({"response": ")" + answer + R"("})"},
                 {.status = 200,
                  .body = zorv_host::json_texts::filled(R"({"response": "a", "pad": [)", "[]", "]}",
                                                        kLightRAGMaxReplyBytes)}});
  EXPECT_EQ(query(store, "q"), answer);
  EXPECT_EQ(message_of<zorv_host::http::ClientPayloadError>(store.query("q", {})),
            "Reply body holds more JSON values than fit in 128 MiB of memory");
}

TEST(LightRAGDataStoreTest, ATimeOutIsTheClientsTimeOutError) {
  LoopbackServer server;
  LightRAGDataStore store(server.base_url(), {.timeout = std::chrono::milliseconds(100)});
  server.script({{.body = R"({"response": "late"})", .delay = zorv_host::testing::kOutOfReach}});
  EXPECT_NE(message_of<zorv_host::http::ServerTimeoutError>(store.query("q", {})), "<no error>");
}

TEST(LightRAGDataStoreTest, AQueryOutlivesItsStore) {
  LoopbackServer server;
  auto store = std::make_shared<LightRAGDataStore>(server.base_url());
  auto call = store->query("q", {.only_need_context = true});
  store.reset();
  EXPECT_NE(zorv_host::run(std::move(call)).find("-----Entities(KG)-----"), std::string::npos);
}

}  // namespace
}  // namespace zorv_datastore::graph_data_store
