#pragma once
// Prompt templates: a system and a user template whose `{name}` placeholders are filled from the
// prompt variables.

#include <string>
#include <vector>

#include "zorv_host/value.hpp"
#include "zorv_inference/lm_invoker/lm_invoker.hpp"

namespace zorv_inference::prompt_builder {

// Renders a chat prompt from two templates. A placeholder `{name}` takes the text form of the
// variable `name` (a string as it is, other values as the host prints them); `{{` and `}}` stand for
// literal braces. Variables that no placeholder names are ignored.
class PromptBuilder {
 public:
  // ValueError when a template has an unmatched brace or an empty placeholder. An empty system
  // template gives no system message.
  PromptBuilder(std::string system_template, std::string user_template);

  // The system message (when its template is not empty), then the user message. KeyError when a
  // placeholder names a variable that `variables` lacks.
  std::vector<lm_invoker::Message> format(const zorv_host::Kwargs& variables) const;

  // The variable names the templates use, each once, in order of first use.
  const std::vector<std::string>& prompt_keys() const noexcept { return prompt_keys_; }

 private:
  struct Segment {
    std::string text;  // literal text, or the variable name when `is_variable`
    bool is_variable;
  };
  static std::vector<Segment> parse(const std::string& text);
  static std::string render(const std::vector<Segment>& segments, const zorv_host::Kwargs& variables);

  std::vector<Segment> system_;
  std::vector<Segment> user_;
  bool has_system_;
  std::vector<std::string> prompt_keys_;
};

}  // namespace zorv_inference::prompt_builder
