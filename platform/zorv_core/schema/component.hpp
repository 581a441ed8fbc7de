#pragma once
// The base of every component: the framework's `run` awaits the component's `_run` hook and
// records the start and finish texts that the optional formatting hooks give.

#include <optional>
#include <string>
#include <vector>

#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_core::schema {

class Component : public zorv_host::Object {
 public:
  // Awaits `_run(kwargs)` and returns its result unchanged; errors reach the caller unchanged.
  // The start text (from `_format_input_event`, given the run's keywords) is recorded before
  // `_run` starts and the finish text (from `_format_output_event`) after it returns.
  zorv_host::Task<zorv_host::Value> run(zorv_host::Kwargs kwargs);

  // The start and finish texts recorded by `run`, oldest first.
  const std::vector<std::string>& event_log() const noexcept { return event_log_; }

 protected:
  virtual zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) = 0;
  // Texts of the start and finish events; a component without them records nothing.
  virtual std::optional<std::string> _format_input_event(const zorv_host::Kwargs& input_dict) const;
  virtual std::optional<std::string> _format_output_event(const zorv_host::Value& output) const;

 private:
  std::vector<std::string> event_log_;
};

}  // namespace zorv_core::schema
