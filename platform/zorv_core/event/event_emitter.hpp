#pragma once
// The type of the `event_emitter` argument that components accept and pass along, and the sink of
// the start and finish texts that `Component::run` produces.

#include <memory>
#include <string>

#include "zorv_host/value.hpp"

namespace zorv_core::event {

// Delivers event texts. The default writes each one to the "zorv_core.event" logger at info
// level and keeps nothing, so a long-lived emitter does not grow. Subclass it to send the texts
// elsewhere (a test records them with `zorv_core::testing::CapturingEventEmitter`).
// REQUIRES: used from the event loop's thread only.
class EventEmitter : public zorv_host::Object {
 public:
  std::string type_name() const override { return "EventEmitter"; }
  virtual void emit(std::string message);
};

using EventEmitterPtr = std::shared_ptr<EventEmitter>;

}  // namespace zorv_core::event
