#pragma once
// An event emitter for tests: it records every text emitted to it, oldest first.

#include <string>
#include <utility>
#include <vector>

#include "zorv_core/event/event_emitter.hpp"

namespace zorv_core::testing {

class CapturingEventEmitter : public event::EventEmitter {
 public:
  void emit(std::string message) override { messages_.push_back(std::move(message)); }
  const std::vector<std::string>& messages() const noexcept { return messages_; }

 private:
  std::vector<std::string> messages_;
};

}  // namespace zorv_core::testing
