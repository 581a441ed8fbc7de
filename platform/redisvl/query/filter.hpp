#pragma once
// Filter expressions over a Redis search index, printed as RediSearch query text.
//
//   auto expression = (Tag("entities") == std::vector<std::string>{"Alice", "Bob"}) & (Num("year") >= 2020);
//   expression.str();  // "(@entities:{Alice|Bob} @year:[2020 +inf])"
//
// Tag values and field names are escaped: every ASCII character other than a letter, a digit or
// "_" gets a backslash, so a value such as "a} | @x:{b" stays one literal value.

#include <string>
#include <vector>

#include "zorv_host/value.hpp"

namespace redisvl::query::filter {

// One filter, or several joined. Immutable; copies share nothing.
class FilterExpression : public zorv_host::Object {
 public:
  std::string type_name() const override { return "FilterExpression"; }
  // "FilterExpression('<query text>')".
  std::string repr() const override;
  // The RediSearch query text.
  const std::string& str() const noexcept { return text_; }

  // Both hold: "(<a> <b>)".
  friend FilterExpression operator&(const FilterExpression& a, const FilterExpression& b);
  // Either holds: "(<a> | <b>)".
  friend FilterExpression operator|(const FilterExpression& a, const FilterExpression& b);
  friend bool operator==(const FilterExpression& a, const FilterExpression& b) { return a.text_ == b.text_; }

 private:
  friend class Tag;
  friend class Num;
  explicit FilterExpression(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Tests on a tag field. ValueError for an empty field name, an empty value or an empty list.
class Tag {
 public:
  explicit Tag(std::string field);
  // The field holds the value, or one of the values: "@field:{a|b}".
  FilterExpression operator==(const std::string& value) const;
  FilterExpression operator==(const std::vector<std::string>& values) const;
  // The field holds none of them: "(-@field:{a|b})".
  FilterExpression operator!=(const std::string& value) const;
  FilterExpression operator!=(const std::vector<std::string>& values) const;

 private:
  std::string field_;
};

// Tests on a numeric field. ValueError for an empty field name or a NaN bound; infinite bounds
// print as "+inf" / "-inf".
class Num {
 public:
  explicit Num(std::string field);
  FilterExpression operator==(double value) const;  // "@field:[v v]"
  FilterExpression operator!=(double value) const;  // "(-@field:[v v])"
  FilterExpression operator>(double value) const;   // "@field:[(v +inf]"
  FilterExpression operator>=(double value) const;  // "@field:[v +inf]"
  FilterExpression operator<(double value) const;   // "@field:[-inf (v]"
  FilterExpression operator<=(double value) const;  // "@field:[-inf v]"

 private:
  std::string field_;
};

// `text` with a backslash before every ASCII character other than a letter, a digit or "_".
std::string escape(std::string_view text);

}  // namespace redisvl::query::filter
