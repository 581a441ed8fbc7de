/*
 * Turns a model's reply into a host value by trying three readings in turn: the whole stripped
 * text as JSON, then the body of the first fenced code block, then the span from the first opening
 * bracket or brace to the last closer of that kind. The first reading that parses is converted
 * with `Value::from_json`. If none parses, a ValueError quotes an excerpt of the original text.
 */
#include "zorv_inference/output_parser/output_parser.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "zorv_host/text.hpp"

namespace zorv_inference::output_parser {

namespace {

std::optional<zorv_host::Json> try_parse(std::string_view text) {
  // With exceptions off, a failed parse gives a discarded value instead of throwing, and the
  // optional keeps a parsed JSON null apart from a failure.
  zorv_host::Json json = zorv_host::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// The body of the first fenced code block, without its language tag, or nothing.
std::optional<std::string_view> fenced_block(std::string_view text) {
  const std::size_t open = text.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  // The body starts after the line holding the opening fence, so a tag is dropped:
  // "```json\n[1]\n```" gives "[1]\n", whose newline the caller strips.
  const std::size_t line_end = text.find('\n', open + 3);
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find("```", line_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(line_end + 1, close - line_end - 1);
}

// The span from the first '{' or '[' to the last matching closer.
std::optional<std::string_view> bracketed_span(std::string_view text) {
  const std::size_t open = text.find_first_of("{[");
  if (open == std::string_view::npos) return std::nullopt;
  const char closer = text[open] == '{' ? '}' : ']';
  // The closer is the last of its kind anywhere in the text, not the one that balances the opener.
  // `close < open` rejects a closer that occurs only before the opener.
  const std::size_t close = text.rfind(closer);
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return text.substr(open, close - open + 1);
}

// At most the first 200 bytes of `text`, cut at a character boundary, for messages.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return zorv_host::repr_string(text);
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return zorv_host::repr_string(text.substr(0, end)) + "...";
}

}  // namespace

zorv_host::Value JSONOutputParser::parse(const std::string& text) const {
  const std::string_view stripped = zorv_host::strip(text);
  std::optional<zorv_host::Json> json = try_parse(stripped);
  if (!json) {
    if (auto block = fenced_block(stripped)) json = try_parse(zorv_host::strip(*block));
  }
  if (!json) {
    if (auto span = bracketed_span(stripped)) json = try_parse(*span);
  }
  if (!json) throw zorv_host::ValueError("The model's output holds no readable JSON: " + excerpt(text));
  return zorv_host::Value::from_json(*json);
}

}  // namespace zorv_inference::output_parser
