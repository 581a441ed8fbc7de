#include "zorv_core/schema/component.hpp"

#include <utility>

namespace zorv_core::schema {

zorv_host::Task<zorv_host::Value> Component::run(zorv_host::Kwargs kwargs) {
  // The start text is taken from the keywords as the caller gave them, before `_run` may consume
  // them.
  if (auto text = _format_input_event(kwargs)) event_log_.push_back(std::move(*text));
  zorv_host::Value result = co_await _run(std::move(kwargs));
  if (auto text = _format_output_event(result)) event_log_.push_back(std::move(*text));
  co_return result;
}

std::optional<std::string> Component::_format_input_event(const zorv_host::Kwargs&) const {
  return std::nullopt;
}

std::optional<std::string> Component::_format_output_event(const zorv_host::Value&) const {
  return std::nullopt;
}

}  // namespace zorv_core::schema
