#pragma once
// Output parsers: the model's text turned into a value.

#include <string>

#include "zorv_host/value.hpp"

namespace zorv_inference::output_parser {

class BaseOutputParser : public zorv_host::Object {
 public:
  // The value that `text` stands for. Raises a host error when the text cannot be read.
  virtual zorv_host::Value parse(const std::string& text) const = 0;
};

// Reads the model's answer as JSON: a string, number, list, dictionary, boolean or null. The JSON may
// stand alone, inside a fenced code block (``` or ```json), or amid prose, where the span from the
// first opening bracket or brace to the last matching closer is read. ValueError when no JSON can be
// read.
class JSONOutputParser : public BaseOutputParser {
 public:
  std::string type_name() const override { return "JSONOutputParser"; }
  zorv_host::Value parse(const std::string& text) const override;
};

}  // namespace zorv_inference::output_parser
