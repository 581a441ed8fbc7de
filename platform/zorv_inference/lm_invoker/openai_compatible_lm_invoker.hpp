#pragma once
// A language model behind an OpenAI-compatible chat-completions endpoint.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zorv_host/event_loop.hpp"
#include "zorv_inference/lm_invoker/lm_invoker.hpp"

namespace zorv_host::http {
class ClientSession;
}

namespace zorv_inference::lm_invoker {

// Sends each request as one POST to "<base_url>/chat/completions" with the model name and the
// messages, and answers with the first choice's message content.
//
// Settings left empty come from the environment: ZORV_LM_BASE_URL, ZORV_LM_MODEL and
// ZORV_LM_API_KEY. The API key travels only in the "Authorization: Bearer" header; no error text
// holds it, and nothing is logged.
//
// Failures: a reply whose status is not 200 is a RuntimeError naming the status and the server's
// error message (the key masked in every spelling a server may echo it, see zorv_host::redact; a
// JSON body quoted as its masked value written back; cut to a few hundred characters); a reply
// body longer than kMaxReplyBytes is the HTTP client's ClientPayloadError; a reply without a message content
// string is a RuntimeError (never an empty answer); transport failures and the time-out are the HTTP client's
// errors; cancellation is CancelledError.
//
// REQUIRES: nothing; a request in flight holds the HTTP session itself.
class OpenAICompatibleLMInvoker : public BaseLMInvoker {
 public:
  // The largest reply body read: one completion with room to spare.
  static constexpr std::size_t kMaxReplyBytes = 8u * 1024 * 1024;

  struct Options {
    std::string base_url = {};    // "http://127.0.0.1:8000/v1"; ZORV_LM_BASE_URL when empty
    std::string model_name = {};  // ZORV_LM_MODEL when empty
    std::string api_key = {};     // ZORV_LM_API_KEY when empty; no Authorization header when both are
    std::optional<zorv_host::Duration> timeout = std::chrono::seconds(60);  // one whole request
  };

  // ValueError when neither the options nor the environment give a base URL or a model name.
  explicit OpenAICompatibleLMInvoker(Options options);
  ~OpenAICompatibleLMInvoker() override;

  std::string type_name() const override { return "OpenAICompatibleLMInvoker"; }
  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& model_name() const noexcept { return model_name_; }

  zorv_host::Task<std::string> invoke(LMRequest request) override;

 private:
  std::string base_url_;
  std::string model_name_;
  std::string api_key_;
  std::string completions_url_;
  std::shared_ptr<zorv_host::http::ClientSession> session_;
};

}  // namespace zorv_inference::lm_invoker
