#pragma once
// The base of every component: the framework's `run` awaits the component's `_run` hook and sends
// the start and finish texts that the optional formatting hooks give to the component's event
// emitter.

#include <memory>
#include <optional>
#include <string>

#include "zorv_core/event/event_emitter.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_core::schema {

// REQUIRES: a component is used from one event loop's thread. A component whose calls may keep
// running after their caller returned (the leftovers of a failed batch) is owned through
// `std::shared_ptr`: its calls then hold it alive through `weak_from_this()`. A component owned
// otherwise must outlive every call started on it, leftovers included.
class Component : public zorv_host::Object, public std::enable_shared_from_this<Component> {
 public:
  // Awaits `_run(kwargs)` and returns its result unchanged; errors reach the caller unchanged.
  // The start text (from `_format_input_event`, given the run's keywords) is emitted before
  // `_run` starts and the finish text (from `_format_output_event`) after it returns; a failed
  // run emits no finish text. Without an event emitter nothing is emitted.
  zorv_host::Task<zorv_host::Value> run(zorv_host::Kwargs kwargs);

  // Where `run` sends its event texts; null (the default) sends them nowhere.
  void set_event_emitter(event::EventEmitterPtr emitter) noexcept { event_emitter_ = std::move(emitter); }
  const event::EventEmitterPtr& event_emitter() const noexcept { return event_emitter_; }

 protected:
  virtual zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) = 0;
  // Texts of the start and finish events; a component without them emits nothing.
  virtual std::optional<std::string> _format_input_event(const zorv_host::Kwargs& input_dict) const;
  virtual std::optional<std::string> _format_output_event(const zorv_host::Value& output) const;

 private:
  event::EventEmitterPtr event_emitter_;
};

}  // namespace zorv_core::schema
