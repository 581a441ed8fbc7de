#pragma once
// The language-model invoker interface: a rendered prompt in, the model's text out.

#include <string>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_inference::lm_invoker {

// One message of a chat prompt.
struct Message {
  std::string role;  // "system" or "user"
  std::string content;

  friend bool operator==(const Message&, const Message&) = default;
};

// What one model call is given: the rendered messages, and the prompt variables they were rendered
// from, so that an invoker can trace a call by its inputs rather than by its text.
struct LMRequest {
  std::vector<Message> messages;
  zorv_host::Kwargs variables;
};

// A language model behind an asynchronous call. Errors are the host's kinds; cancellation is
// CancelledError.
class BaseLMInvoker : public zorv_host::Object {
 public:
  // The model's answer to `request`, as text.
  virtual zorv_host::Task<std::string> invoke(LMRequest request) = 0;
};

}  // namespace zorv_inference::lm_invoker
