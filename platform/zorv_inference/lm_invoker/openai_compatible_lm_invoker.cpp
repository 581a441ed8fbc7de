/*
 * Turns one LMRequest into one POST to the chat-completions URL and turns the reply into text. The
 * constructor resolves the base URL, model name and key, from the options or else the environment,
 * then builds the URL and one shared HTTP session with the time-out and the reply size cap. invoke
 * sends a body built by request_body, adds the header from authorization, and hands the response
 * to answer_of, which returns the first choice's content or throws. Only the messages and the
 * model name go on the wire; the request's variables are not sent.
 */
#include "zorv_inference/lm_invoker/openai_compatible_lm_invoker.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "zorv_host/http/client.hpp"
#include "zorv_host/redact.hpp"

namespace zorv_inference::lm_invoker {

namespace {

// A non-empty given value wins; otherwise the environment variable is read. An unset variable and
// one set to "" both give "", which the constructor treats as missing.
std::string setting(std::string given, const char* variable) {
  if (!given.empty()) return given;
  const char* value = std::getenv(variable);
  return value ? std::string(value) : std::string();
}

// The server's own account of a failed request, `api_key` masked and cut to length:
// "error.message" (or a string "error"), else the body.
std::string error_detail(const zorv_host::http::Response& response, const std::string& api_key) {
  // The key is the only secret passed for masking, and kRedactedTextLimit bounds the result: in
  // the test a 5000-character message comes back as its first 300 characters followed by "...".
  return zorv_host::redact_body(response.text(), {api_key}, zorv_host::kRedactedTextLimit,
                                {{"error", "message"}, {"error"}});
}

// Messages are taken by value so each role and content string is moved into the JSON rather than
// copied. The body holds exactly "model" and "messages", in the order the messages were given.
zorv_host::Json request_body(const std::string& model_name, std::vector<Message> messages) {
  zorv_host::Json list = zorv_host::Json::array();
  for (auto& message : messages) {
    list.push_back({{"role", std::move(message.role)}, {"content", std::move(message.content)}});
  }
  return {{"model", model_name}, {"messages", std::move(list)}};
}

// With an empty key no Authorization header is sent at all, so a server that needs no key gets a
// plain request.
zorv_host::http::Headers authorization(const std::string& api_key) {
  zorv_host::http::Headers headers;
  if (!api_key.empty()) headers.push_back(zorv_host::http::bearer_auth(api_key));
  return headers;
}

// The first choice's message content; RuntimeError for a failed status or a reply without one.
std::string answer_of(const zorv_host::http::Response& response, const std::string& api_key) {
  // Only exactly 200 counts as success. Any other status, 2xx included, becomes a RuntimeError
  // built from the status and the masked server detail.
  if (response.status() != 200) {
    throw zorv_host::RuntimeError("Chat completion failed with status " + std::to_string(response.status()) +
                                  ": " + error_detail(response, api_key));
  }
  zorv_host::Json reply;
  try {
    reply = response.json();
  } catch (const zorv_host::Json::exception&) {
    // A value the JSON library cannot hold (a number out of range).
    throw zorv_host::http::ClientPayloadError("Reply body is not valid JSON");
  }
  // Each level's kind is checked before descending. Empty choices, a null or numeric content, a
  // choice holding only "text", or "{}" all fall through to the error below. An empty string
  // content is still returned as an answer.
  if (reply.is_object()) {
    const auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
      const auto message = choices->front().find("message");
      if (message != choices->front().end() && message->is_object()) {
        const auto content = message->find("content");
        if (content != message->end() && content->is_string()) return content->get<std::string>();
      }
    }
  }
  throw zorv_host::RuntimeError("The model's reply holds no message content.");
}

}  // namespace

OpenAICompatibleLMInvoker::OpenAICompatibleLMInvoker(Options options)
    : base_url_(setting(std::move(options.base_url), "ZORV_LM_BASE_URL")),
      model_name_(setting(std::move(options.model_name), "ZORV_LM_MODEL")),
      api_key_(setting(std::move(options.api_key), "ZORV_LM_API_KEY")) {
  // These checks run after the environment fallback, so only a value missing from both throws. The
  // base URL is checked first, so when both are missing the error names it.
  if (base_url_.empty()) {
    throw zorv_host::ValueError("The model server's base URL must be given or set in ZORV_LM_BASE_URL.");
  }
  if (model_name_.empty())
    throw zorv_host::ValueError("The model name must be given or set in ZORV_LM_MODEL.");
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  completions_url_ = base_url_ + "/chat/completions";
  // The session's total_timeout covers one whole request, and max_body_size caps the reply at
  // kMaxReplyBytes.
  session_ = std::make_shared<zorv_host::http::ClientSession>(
      zorv_host::http::SessionOptions{.total_timeout = options.timeout, .max_body_size = kMaxReplyBytes});
}

OpenAICompatibleLMInvoker::~OpenAICompatibleLMInvoker() = default;

zorv_host::Task<std::string> OpenAICompatibleLMInvoker::invoke(LMRequest request) {
  // Copies keep what the request needs alive even if the invoker goes first.
  std::shared_ptr<zorv_host::http::ClientSession> session = session_;
  const std::string api_key = api_key_;
  const std::string url = completions_url_;
  // The body is built before the first suspension, so the request's messages are consumed here;
  // the request's variables are dropped.
  const zorv_host::Json body = request_body(model_name_, std::move(request.messages));
  // The call may suspend here for a long time. The local copies above keep the session, key and
  // URL alive even if the invoker is destroyed meanwhile.
  zorv_host::http::Response response = co_await session->post(url, body, authorization(api_key));
  // Masking uses the local copy of the key, not the member.
  co_return answer_of(response, api_key);
}

}  // namespace zorv_inference::lm_invoker
