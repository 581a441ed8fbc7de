/*
 * Compiles each template once, at construction, into literal and variable segments and collects
 * the variable names they use. `format` then renders both segment lists against the caller's
 * variables on every call. Template errors therefore surface when the builder is made, and missing
 * variables only when it formats.
 */
#include "zorv_inference/prompt_builder/prompt_builder.hpp"

#include <algorithm>
#include <utility>

namespace zorv_inference::prompt_builder {

PromptBuilder::PromptBuilder(std::string system_template, std::string user_template)
    : system_(parse(system_template)), user_(parse(user_template)), has_system_(!system_template.empty()) {
  // System names come before user names, and the linear search keeps each name once, at its first
  // use.
  for (const auto* segments : {&system_, &user_}) {
    for (const auto& segment : *segments) {
      if (segment.is_variable &&
          std::find(prompt_keys_.begin(), prompt_keys_.end(), segment.text) == prompt_keys_.end()) {
        prompt_keys_.push_back(segment.text);
      }
    }
  }
}

std::vector<PromptBuilder::Segment> PromptBuilder::parse(const std::string& text) {
  std::vector<Segment> segments;
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '}' is legal only when doubled. The closer of a placeholder never reaches this check
    // because the loop jumps past it, so "x}" fails at position 1.
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      throw zorv_host::ValueError("Single '}' in prompt template at position " + std::to_string(i));
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    // The next brace after the opener must be '}': "{a{b}" fails on the inner '{', and "a { b"
    // fails for lack of any closer. The name between them is kept verbatim.
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string::npos || text[close] != '}') {
      throw zorv_host::ValueError("Unmatched '{' in prompt template at position " + std::to_string(i));
    }
    std::string name = text.substr(i + 1, close - i - 1);
    if (name.empty()) {
      throw zorv_host::ValueError("Empty placeholder in prompt template at position " + std::to_string(i));
    }
    // `std::exchange` flushes the pending literal and leaves it empty, so adjacent literal text
    // merges into one segment.
    if (!literal.empty()) segments.push_back({std::exchange(literal, {}), false});
    segments.push_back({std::move(name), true});
    i = close;
  }
  if (!literal.empty()) segments.push_back({std::move(literal), false});
  return segments;
}

std::string PromptBuilder::render(const std::vector<Segment>& segments, const zorv_host::Kwargs& variables) {
  std::string out;
  for (const auto& segment : segments) {
    if (!segment.is_variable) {
      out += segment.text;
      continue;
    }
    const zorv_host::Value* value = variables.find(segment.text);
    if (!value) throw zorv_host::KeyError("Missing prompt variable " + zorv_host::repr_string(segment.text));
    // Strings go in raw, so "it's" stays unquoted. Other values use the host's printed form, for
    // example List{"a", 2} becomes "['a', 2]".
    out += value->is_str() ? value->as_str() : zorv_host::str(*value);
  }
  return out;
}

std::vector<lm_invoker::Message> PromptBuilder::format(const zorv_host::Kwargs& variables) const {
  std::vector<lm_invoker::Message> messages;
  if (has_system_) messages.push_back({"system", render(system_, variables)});
  messages.push_back({"user", render(user_, variables)});
  return messages;
}

}  // namespace zorv_inference::prompt_builder
