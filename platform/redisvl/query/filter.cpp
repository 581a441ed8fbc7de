/*
 * Builds RediSearch query text for tag and numeric tests and joins such tests with & and |. Tag
 * and Num check their field name once, in the constructor. Each operator escapes the field and
 * formats its values, and a bad value throws ValueError before any FilterExpression is made.
 * escape is the single escaping rule for both field names and tag values.
 */
#include "redisvl/query/filter.hpp"

#include <fmt/format.h>

#include <cmath>

#include "zorv_host/errors.hpp"

namespace redisvl::query::filter {
namespace {

// Bytes at 0x80 and above pass unescaped, so the multi-byte UTF-8 of "Zoë" stays intact; only
// ASCII outside letters, digits and "_" gets a backslash.
bool is_plain(char c) {
  // The cast matters where char is signed: there, bytes past ASCII would be negative and fail the
  // 0x80 test.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string checked_field(std::string field) {
  if (field.empty()) throw zorv_host::ValueError("a filter field name must not be empty");
  return field;
}

std::string tag_set(const std::vector<std::string>& values) {
  // Throwing here keeps "{}" or an empty slot such as "{a|}" out of the query text.
  if (values.empty()) throw zorv_host::ValueError("a tag test needs at least one value");
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) throw zorv_host::ValueError("a tag value must not be empty");
    // The separator goes before every value but the first, so {"a", "b"} gives "{a|b}".
    if (i) out += '|';
    out += escape(values[i]);
  }
  out += '}';
  return out;
}

std::string number(double value) {
  if (std::isnan(value)) throw zorv_host::ValueError("a numeric bound must not be NaN");
  // Infinity prints as the range words, so Num("year") <= inf gives "[-inf +inf]".
  if (std::isinf(value)) return value > 0 ? "+inf" : "-inf";
  // fmt's shortest form prints 2020.0 as "2020" and 2020.5 as "2020.5".
  return fmt::format("{}", value);
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  // The reserve is only a lower bound, since each escaped character adds one byte.
  out.reserve(text.size());
  for (char c : text) {
    if (!is_plain(c)) out += '\\';
    out += c;
  }
  return out;
}

std::string FilterExpression::repr() const {
  return "FilterExpression(" + zorv_host::repr_string(text_) + ")";
}

FilterExpression operator&(const FilterExpression& a, const FilterExpression& b) {
  // AND is plain juxtaposition. The parentheses keep nested joins grouped, as in "((@a:{x} |
  // @b:{y}) @c:{z})".
  return FilterExpression("(" + a.text_ + " " + b.text_ + ")");
}

FilterExpression operator|(const FilterExpression& a, const FilterExpression& b) {
  return FilterExpression("(" + a.text_ + " | " + b.text_ + ")");
}

Tag::Tag(std::string field) : field_(checked_field(std::move(field))) {}

FilterExpression Tag::operator==(const std::string& value) const {
  return *this == std::vector<std::string>{value};
}
FilterExpression Tag::operator==(const std::vector<std::string>& values) const {
  return FilterExpression("@" + escape(field_) + ":" + tag_set(values));
}
FilterExpression Tag::operator!=(const std::string& value) const {
  return *this != std::vector<std::string>{value};
}
FilterExpression Tag::operator!=(const std::vector<std::string>& values) const {
  return FilterExpression("(-@" + escape(field_) + ":" + tag_set(values) + ")");
}

Num::Num(std::string field) : field_(checked_field(std::move(field))) {}

FilterExpression Num::operator==(double value) const {
  const std::string v = number(value);
  return FilterExpression("@" + escape(field_) + ":[" + v + " " + v + "]");
}
FilterExpression Num::operator!=(double value) const {
  const std::string v = number(value);
  return FilterExpression("(-@" + escape(field_) + ":[" + v + " " + v + "])");
}
FilterExpression Num::operator>(double value) const {
  // The "(" makes the bound exclusive, so > 2020 gives "[(2020 +inf]".
  return FilterExpression("@" + escape(field_) + ":[(" + number(value) + " +inf]");
}
FilterExpression Num::operator>=(double value) const {
  return FilterExpression("@" + escape(field_) + ":[" + number(value) + " +inf]");
}
FilterExpression Num::operator<(double value) const {
  // Here the exclusive mark sits on the upper bound: < 3 gives "[-inf (3]".
  return FilterExpression("@" + escape(field_) + ":[-inf (" + number(value) + "]");
}
FilterExpression Num::operator<=(double value) const {
  return FilterExpression("@" + escape(field_) + ":[-inf " + number(value) + "]");
}

}  // namespace redisvl::query::filter
