/*
 * Tests drive the invoker against ChatServer, a loopback HTTP server whose handler replies with a
 * scripted status, body, content type and delay, and records every request body and Authorization
 * header. Each test scripts the reply with answer before invoking. message_of runs one call and
 * returns the text of the expected error type, or "<no error>". The cases cover the request's
 * shape, the environment fallback, key masking in error text and logs, replies without content,
 * the time-out, and bounds on hostile or oversized replies.
 */
#include "zorv_inference/lm_invoker/openai_compatible_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "zorv_core/testing/secret_search.hpp"
#include "zorv_host/http/client.hpp"
#include "zorv_host/http/testing/loopback_server.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/process.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/output_parser/output_parser.hpp"
#include "zorv_inference/request_processor/lm_request_processor.hpp"

namespace zorv_inference::lm_invoker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zorv_host::Json;

constexpr const char* kKey = "sk-secret-123";

// A chat-completions server on 127.0.0.1 that answers with a scripted status and body, and records
// what it was sent.
class ChatServer {
 public:
  // The handler runs on the server's thread. It records the request and copies the scripted reply
  // under the lock, then sleeps outside it, so answer() and the readers on the test thread are not
  // held up by a delay.
  ChatServer() {
    loopback_.server().Post("/v1/chat/completions",
                            [this](const httplib::Request& request, httplib::Response& reply) {
                              std::chrono::milliseconds delay;
                              {
                                std::lock_guard lock(mutex_);
                                bodies_.push_back(Json::parse(request.body));
                                authorizations_.push_back(request.get_header_value("Authorization"));
                                reply.status = status_;
                                reply.set_content(reply_body_, content_type_);
                                delay = delay_;
                              }
                              if (delay > 0ms) loopback_.sleep_unless_stopped(delay);
                            });
    // Started only after the route is registered, so no request can arrive before its handler
    // exists.
    loopback_.start();
  }

  // Replaces all four reply settings at once. The defaults reset delay and content type, so each
  // call describes a whole reply.
  void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms,
              std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_body_ = std::move(body);
    delay_ = delay;
    content_type_ = std::move(content_type);
  }
  // The URL ends in a slash, which the invoker is expected to strip (checked in the first test).
  std::string base_url() const { return loopback_.url("/v1/"); }
  // Returns copies taken under the lock, so the test thread reads a consistent snapshot while the
  // handler may still append.
  std::vector<Json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string reply_body_;
  std::string content_type_ = "application/json";
  std::chrono::milliseconds delay_{0};
  std::vector<Json> bodies_;
  std::vector<std::string> authorizations_;
  // Declared last, so it is destroyed before the mutex and vectors its handler uses.
  zorv_host::http::testing::LoopbackServer loopback_;
};

// A minimal reply with one choice. `content` is any JSON value, so tests can pass null or a number
// as well as strings.
std::string completion(const Json& content) {
  return Json{
      {"id", "c1"},
      {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

// A system and a user message with no variables.
LMRequest request(std::string text) {
  return LMRequest{{{"system", "Be brief."}, {"user", std::move(text)}}, {}};
}

// Only E is caught; any other exception escapes and fails the test. "<no error>" means the call
// succeeded, which is what EXPECT_NE against it rules out.
template <class E>
std::string message_of(OpenAICompatibleLMInvoker& invoker, LMRequest r) {
  try {
    zorv_host::run(invoker.invoke(std::move(r)));
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(OpenAICompatibleLMInvoker, SendsTheModelAndMessagesWithTheKeyAndReturnsTheContent) {
  ChatServer server;
  server.answer(200, completion("[\"rewritten\"]"));
  // The invoker is shared because LMRequestProcessor takes it with a prompt builder and a JSON
  // output parser, so this checks the whole path from variables to a parsed list.
  auto invoker = std::make_shared<OpenAICompatibleLMInvoker>(OpenAICompatibleLMInvoker::Options{
      .base_url = server.base_url(), .model_name = "small-chat", .api_key = kKey});
  EXPECT_EQ(invoker->base_url(), server.base_url().substr(0, server.base_url().size() - 1));

  request_processor::LMRequestProcessor processor(
      std::make_shared<prompt_builder::PromptBuilder>("Be brief.", "Rewrite: {query}"), invoker,
      std::make_shared<output_parser::JSONOutputParser>());
  EXPECT_EQ(zorv_host::run(processor.process(zorv_host::Kwargs{{"query", "cats"}})),
            zorv_host::Value(zorv_host::List{"rewritten"}));
  ASSERT_EQ(server.bodies().size(), 1u);
  // The body must equal exactly this: model and rendered messages, without the "query" variable.
  EXPECT_EQ(server.bodies()[0],
            (Json{{"model", "small-chat"},
                  {"messages", Json::array({{{"role", "system"}, {"content", "Be brief."}},
                                            {{"role", "user"}, {"content", "Rewrite: cats"}}})}}));
  EXPECT_EQ(server.authorizations(), std::vector<std::string>{std::string("Bearer ") + kKey});
}

// Settings are read from the process environment at construction, so each setenv or unsetenv must
// come before the constructor it is meant to affect.
TEST(OpenAICompatibleLMInvoker, SettingsComeFromTheEnvironmentWhenLeftEmpty) {
  ChatServer server;
  server.answer(200, completion(""));
  ::setenv("ZORV_LM_BASE_URL", server.base_url().c_str(), 1);
  ::setenv("ZORV_LM_MODEL", "env-model", 1);
  ::unsetenv("ZORV_LM_API_KEY");
  OpenAICompatibleLMInvoker invoker({});
  EXPECT_EQ(invoker.model_name(), "env-model");
  EXPECT_EQ(zorv_host::run(invoker.invoke(request("q"))), "");       // an empty content is an answer
  // An absent header reads back from the server as "".
  EXPECT_EQ(server.authorizations(), std::vector<std::string>{""});  // no key, no header

  ::unsetenv("ZORV_LM_MODEL");
  // A base URL in the environment does not save a missing model name.
  EXPECT_THROW(OpenAICompatibleLMInvoker({}), zorv_host::ValueError);
  ::unsetenv("ZORV_LM_BASE_URL");
  EXPECT_THROW(OpenAICompatibleLMInvoker({.model_name = "m"}), zorv_host::ValueError);
}

TEST(OpenAICompatibleLMInvoker, FailedStatusesNameTheServersErrorWithoutTheKey) {
  ChatServer server;
  OpenAICompatibleLMInvoker invoker({.base_url = server.base_url(), .model_name = "m", .api_key = kKey});
  server.answer(401,
                Json{{"error", {{"message", std::string("Incorrect API key provided: ") + kKey}}}}.dump());
  // The key inside the server's error message comes back as "***", while the rest of the wording
  // is kept.
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(invoker, request("q")),
            "Chat completion failed with status 401: Incorrect API key provided: ***");
  // A plain-text body is not JSON, so the whole body is the detail.
  server.answer(503, "overloaded");
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(invoker, request("q")),
            "Chat completion failed with status 503: overloaded");
}

// A key in the base64 alphabet echoed the way servers of other ecosystems write it (JSON escapes,
// HTML references, percent-encoding, upper case, a piece of it, base64 of the header line), in a
// JSON error or an HTML page: the error names the status and keeps the server's wording, and no
// error text or log record holds any trace of the key.
TEST(OpenAICompatibleLMInvoker, EchoesOfTheKeyInAnySpellingLeaveNoTrace) {
  ChatServer server;
  // One key is plain ASCII in the base64 alphabet; the other also ends in a non-ASCII UTF-8
  // letter.
  for (const std::string key :
       {"sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=", "sk-proj-Qm7vT2x/9Lp+Wd3Rz8Kc/Yb4Nf+H\xc3\xa9Jt"}) {
    OpenAICompatibleLMInvoker invoker({.base_url = server.base_url(), .model_name = "m", .api_key = key});
    for (const auto& echo : zorv_core::testing::echoes_of(key)) {
      server.answer(401, echo.body, 0ms, echo.content_type);
      // Collects log records for the duration of one call, so they can be searched together with
      // the exception.
      zorv_core::utils::LogCapture capture;
      std::exception_ptr failure;
      try {
        zorv_host::run(invoker.invoke(request("q")));
        ADD_FAILURE() << echo.name;
      } catch (const zorv_host::RuntimeError& error) {
        EXPECT_THAT(error.message(), StartsWith("Chat completion failed with status 401: ")) << echo.name;
        EXPECT_THAT(error.message(), HasSubstr("Invalid key ")) << echo.name;
        // The exception is kept so texts_left can search its text along with the captured logs.
        failure = std::current_exception();
      }
      EXPECT_THAT(zorv_core::testing::leaks(zorv_core::testing::texts_left(failure, capture), {key}),
                  IsEmpty())
          << echo.name;
    }
  }
}

TEST(OpenAICompatibleLMInvoker, AReplyWithoutAMessageIsAnError) {
  ChatServer server;
  OpenAICompatibleLMInvoker invoker({.base_url = server.base_url(), .model_name = "m"});
  for (const std::string& body :
       {Json{{"choices", Json::array()}}.dump(), completion(nullptr), completion(3),
        Json{{"choices", Json::array({{{"text", "legacy"}}})}}.dump(), std::string("{}")}) {
    server.answer(200, body);
    EXPECT_EQ(message_of<zorv_host::RuntimeError>(invoker, request("q")),
              "The model's reply holds no message content.")
        << body;
  }
}

TEST(OpenAICompatibleLMInvoker, TheTimeoutIsTheClientsError) {
  ChatServer server;
  // The reply is delayed beyond any test's reach, so the 100 ms time-out must end the call first.
  server.answer(200, completion("late"), zorv_host::testing::kOutOfReach);
  OpenAICompatibleLMInvoker invoker(
      {.base_url = server.base_url(), .model_name = "m", .api_key = kKey, .timeout = 100ms});
  const std::string message = message_of<zorv_host::http::ServerTimeoutError>(invoker, request("q"));
  EXPECT_NE(message, "<no error>");
  // Even the client's time-out error must not carry the key.
  EXPECT_EQ(message.find(kKey), std::string::npos);
}

// Each key echoed by the server, raw and in base64, comes back masked; keys that look like the mask
// itself once made the masking loop run forever. Runs in a child process, whose watchdog turns such
// a loop into a failure.
int mask_keys_echoed_in_errors() {
  ChatServer server;
  bool ok = true;
  // Keys made only of asterisks coincide with the mask itself. For them the raw key trivially
  // appears in "***", so only their base64 form and the message prefix are checked.
  for (const std::string key : {"*", "**", "***", kKey}) {
    const std::string b64 = zorv_host::base64_encode(key);
    server.answer(401, Json{{"error", {{"message", "bad key " + key + ", " + b64}}}}.dump());
    OpenAICompatibleLMInvoker invoker({.base_url = server.base_url(), .model_name = "m", .api_key = key});
    const std::string message = message_of<zorv_host::RuntimeError>(invoker, request("q"));
    const bool leaked =
        message.find(b64) != std::string::npos ||
        (key == kKey && message != "Chat completion failed with status 401: bad key ***, ***");
    if (leaked || message.rfind("Chat completion failed with status 401: bad key ***", 0) != 0) {
      std::cerr << "key " << key << ": " << message << "\n";
      ok = false;
    }
  }
  // The return value becomes the child process's exit status.
  return ok ? 0 : 1;
}

TEST(OpenAICompatibleLMInvoker, KeysLikeTheMaskAreMaskedAndTheCallEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  zorv_host::testing::expect_clean_exit(mask_keys_echoed_in_errors);
}

// Long, deep and hostile replies: the error text is cut, the detail is read without recursion
// trouble, and a number no double holds is the client's ClientPayloadError.
TEST(OpenAICompatibleLMInvoker, HostileRepliesAreBoundedHostErrors) {
  ChatServer server;
  OpenAICompatibleLMInvoker invoker(
      {.base_url = server.base_url(),
       .model_name = "m",
       .api_key = kKey,
       .timeout = zorv_host::testing::kOutOfReach});  // reads of megabytes end first
  server.answer(500, Json{{"error", {{"message", std::string(5000, 'e') + kKey}}}}.dump());
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(invoker, request("q")),
            "Chat completion failed with status 500: " + std::string(300, 'e') + "...");
  // The "error" value here is nested arrays, neither a message nor a string, so the detail is the
  // raw body cut at 300 characters.
  const std::string deep = R"({"error":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  server.answer(500, deep);
  const std::string deep_message = message_of<zorv_host::RuntimeError>(invoker, request("q"));
  EXPECT_EQ(deep_message, "Chat completion failed with status 500: " + deep.substr(0, 300) + "...");
  // The status is 200, but 1e999 fits no double, so parsing fails and answer_of maps that to
  // ClientPayloadError.
  server.answer(200, R"({"choices":[{"message":{"content":"x"}}],"usage":1e999})");
  EXPECT_NE(message_of<zorv_host::http::ClientPayloadError>(invoker, request("q")), "<no error>");
  // The content alone is kMaxReplyBytes long, so the body exceeds the session's cap.
  server.answer(200, completion(std::string(OpenAICompatibleLMInvoker::kMaxReplyBytes, 'x')));
  EXPECT_NE(message_of<zorv_host::http::ClientPayloadError>(invoker, request("q")), "<no error>");
}

// A reply at the size limit is read within eight times that in memory: a long answer fits, one whose
// usage holds empty lists by the million is the client's ClientPayloadError before the memory is
// spent.
TEST(OpenAICompatibleLMInvoker, RepliesAtTheSizeLimitAreReadWithinAMemoryBudget) {
  ChatServer server;
  OpenAICompatibleLMInvoker invoker(
      {.base_url = server.base_url(), .model_name = "m", .timeout = zorv_host::testing::kOutOfReach});
  const std::size_t limit = OpenAICompatibleLMInvoker::kMaxReplyBytes;
  // 'a' needs no JSON escaping, so the reply body is exactly `limit` bytes long: the empty
  // completion plus the answer.
  const std::string answer(limit - completion("").size(), 'a');
  server.answer(200, completion(answer));
  EXPECT_EQ(zorv_host::run(invoker.invoke(request("q"))), answer);
  // The same size, but filled with tiny "[]" values, so the number of JSON values, not the byte
  // count, exhausts the memory budget.
  server.answer(200, zorv_host::json_texts::filled(R"({"choices":[{"message":{"content":"x"}}],"usage":[)",
                                                   "[]", "]}", limit));
  EXPECT_EQ(message_of<zorv_host::http::ClientPayloadError>(invoker, request("q")),
            "Reply body holds more JSON values than fit in 64 MiB of memory");
}

}  // namespace
}  // namespace zorv_inference::lm_invoker
