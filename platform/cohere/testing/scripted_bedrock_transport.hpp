#pragma once
// A Bedrock transport for tests: it records every invocation and answers with scripted reply
// bodies or errors, in order.

#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cohere/client.hpp"
#include "zorv_host/errors.hpp"

namespace cohere::testing {

class ScriptedBedrockTransport : public BedrockTransport {
 public:
  struct Call {
    InvokeModelRequest request;
    AwsCredentials credentials;
  };

  // The next invocation answers with `body`.
  void reply(std::string body) { script_.emplace_back(std::move(body)); }
  // The next invocation raises `error`.
  template <class E>
  void fail(E error) {
    script_.emplace_back(std::make_exception_ptr(std::move(error)));
  }

  std::string invoke_model(const InvokeModelRequest& request, const AwsCredentials& credentials) override {
    calls_.push_back({request, credentials});
    if (script_.empty()) throw zorv_host::RuntimeError("no scripted Bedrock reply left");
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
    return std::get<std::string>(std::move(next));
  }

  const std::vector<Call>& calls() const noexcept { return calls_; }

 private:
  std::deque<std::variant<std::string, std::exception_ptr>> script_;
  std::vector<Call> calls_;
};

}  // namespace cohere::testing
