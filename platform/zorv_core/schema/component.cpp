#include "zorv_core/schema/component.hpp"

#include <utility>

namespace zorv_core::schema {

zorv_host::Task<zorv_host::Value> Component::run(zorv_host::Kwargs kwargs) {
  // Held for the whole run, so replacing the emitter meanwhile cannot free it under us.
  event::EventEmitterPtr emitter = event_emitter_;
  // The start text is taken from the keywords as the caller gave them, before `_run` may consume
  // them.
  if (emitter) {
    if (auto text = _format_input_event(kwargs)) emitter->emit(std::move(*text));
  }
  zorv_host::Value result = co_await _run(std::move(kwargs));
  if (emitter) {
    if (auto text = _format_output_event(result)) emitter->emit(std::move(*text));
  }
  co_return result;
}

std::optional<std::string> Component::_format_input_event(const zorv_host::Kwargs&) const {
  return std::nullopt;
}

std::optional<std::string> Component::_format_output_event(const zorv_host::Value&) const {
  return std::nullopt;
}

}  // namespace zorv_core::schema
