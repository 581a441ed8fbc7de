// The host's printable representation of values: repr() and str().

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "zorv_host/text.hpp"
#include "zorv_host/value.hpp"

namespace zorv_host {

namespace {

// An inclusive span of code points; kNonPrintable lists its spans sorted by first and without
// overlap, which the binary search in is_printable depends on.
struct Range {
  char32_t first;
  char32_t last;
};

// Code points at or above U+0080 that the host does not print as they are: the categories Cc, Cf,
// Co, Zl, Zp and Zs other than the space. Unassigned code points count as printable.
constexpr auto kNonPrintable = std::to_array<Range>({
    {0x0080, 0x00A0},     {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},     {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},     {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
});

// Below U+0080 only 0x20 to 0x7E count. Above it, upper_bound finds the first span starting after
// c, and c is non-printable only when the span before it reaches c: for U+00AD that span is
// {0x00AD, 0x00AD}, so false; for U+00E9 the span before ends at 0xAD, so true.
bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  auto it = std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), c,
                             [](char32_t value, const Range& r) { return value < r.first; });
  return it == kNonPrintable.begin() || std::prev(it)->last < c;
}

void append_escape(std::string& out, char32_t c) {
  const auto value = static_cast<std::uint32_t>(c);
  if (c < 0x100) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", value);
  } else if (c < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", value);
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", value);
  }
}

// Declared ahead so that ReprVisitor can recurse into list items and dict values.
void append_repr(std::string& out, const Value& value);

// Appends one alternative of a Value's storage to out. Lists and dicts nest through append_repr.
// Dict keys are always written as quoted strings, and a null ObjectPtr prints as "None".
struct ReprVisitor {
  std::string& out;
  void operator()(std::monostate) const { out += "None"; }
  void operator()(bool v) const { out += v ? "True" : "False"; }
  void operator()(std::int64_t v) const { out += std::to_string(v); }
  void operator()(double v) const { out += repr_float(v); }
  void operator()(const std::string& v) const { out += repr_string(v); }
  void operator()(const List& v) const {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_repr(out, v[i]);
    }
    out += ']';
  }
  void operator()(const Dict& v) const {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ", ";
      first = false;
      out += repr_string(key);
      out += ": ";
      append_repr(out, item);
    }
    out += '}';
  }
  void operator()(const ObjectPtr& v) const { out += v ? v->repr() : "None"; }
};

void append_repr(std::string& out, const Value& value) { std::visit(ReprVisitor{out}, value.storage()); }

}  // namespace

// Double quotes are chosen only when the text holds a single quote and no double quote; otherwise
// single quotes are used and each single quote inside is escaped: it's gives "it's", a'"b gives
// 'a\'"b'.
std::string repr_string(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8(text.substr(pos));
    const std::string_view bytes = text.substr(pos, ch.size);
    pos += ch.size;
    if (!ch.valid) {
      append_escape(out, ch.code_point);  // a malformed byte stands as its value
      continue;
    }
    switch (ch.code_point) {
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // Only code points that none of the switch cases handled reach this point.
    if (ch.code_point == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (is_printable(ch.code_point)) {
      out += bytes;
    } else {
      append_escape(out, ch.code_point);
    }
  }
  out += quote;
  return out;
}

// The shortest round-trip digits and exponent are laid out in one of three forms. Exponents below
// -4 or from 16 up stay scientific with at least two exponent digits. Negative exponents get a
// leading "0.", so 0.001 ("1e-03") gives "0.001". Otherwise the value is written in fixed form
// with ".0" when it is whole: 123.45 gives "123.45" and 100.0 ("1e+02") gives "100.0".
std::string repr_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02" or "5e-01".
  std::array<char, 64> buf{};
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(result.ptr - buf.data()));

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // The leading '+' is skipped because std::from_chars does not accept a plus sign for integers.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // With exponent e there are e + 1 digits before the point, padded with zeros when the digit
    // string is shorter.
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  }
  return out;
}

std::string repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

// Strings come back as their raw text without quotes or escapes; every other value falls back to
// repr.
std::string str(const Value& value) {
  if (value.is_str()) return value.as_str();
  return repr(value);
}

}  // namespace zorv_host
