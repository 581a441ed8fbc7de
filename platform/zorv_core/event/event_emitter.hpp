#pragma once
// The type of the `event_emitter` argument that components accept and pass along.

#include <string>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_core::event {

// Records the messages emitted to it, oldest first. Components never emit by themselves; an
// emitter handed to them is passed along or ignored, and callers can inspect what reached it.
class EventEmitter : public zorv_host::Object {
 public:
  std::string type_name() const override { return "EventEmitter"; }

  void emit(std::string message) { messages_.push_back(std::move(message)); }
  const std::vector<std::string>& messages() const noexcept { return messages_; }

 private:
  std::vector<std::string> messages_;
};

using EventEmitterPtr = std::shared_ptr<EventEmitter>;

}  // namespace zorv_core::event
