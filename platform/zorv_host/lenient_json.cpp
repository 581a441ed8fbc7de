#include "zorv_host/lenient_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv_host/json_memory.hpp"
#include "zorv_host/text.hpp"

namespace zorv_host {

namespace {

// How far a value was read: whole, cut off by the end of the text (what was read is kept), or not
// begun at all because the text ended first.
enum class Read { kComplete, kCut, kNothing };

// Objects with more keys than this look duplicates up in a hash index instead of a scan.
constexpr std::size_t kIndexFrom = 16;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `rest` is the beginning of a well-formed multi-byte character whose remaining bytes were
// cut off by the end of the text.
bool is_cut_character(std::string_view rest) noexcept {
  const auto lead = static_cast<unsigned char>(rest[0]);
  std::size_t size = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
  }
  if (size <= rest.size()) return false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// The index in `rest`, a byte sequence that is not a valid UTF-8 character, of the first byte that
// no valid character could have there (rest.size() when every byte is a valid beginning).
std::size_t utf8_fault(std::string_view rest) noexcept {
  const auto lead = static_cast<unsigned char>(rest[0]);
  // The range of the byte after the lead; every later one is a plain continuation byte.
  unsigned char low = 0x80, high = 0xBF;
  std::size_t size = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (i >= rest.size()) return rest.size();
    const auto byte = static_cast<unsigned char>(rest[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return i;
  }
  return size;  // not reached for an invalid sequence
}

// Reads a text leniently (read_lenient_json) or as strict JSON (parse_json): the strict reader takes
// no fence, no trailing comma, no value cut off and nothing but white space after the value, and
// says where it stopped as the byte that cannot be read there, counted from 1 (the text's size plus
// one when the text ends too soon).
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_memory, bool strict)
      : text_(text), budget_(max_memory), strict_(strict) {}

  // Why a strict read was refused, once it has thrown.
  const JsonFault& fault() const noexcept { return fault_; }

  Json read_document() {
    if (strict_) {
      if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark
      Json value;
      read_value(value, 0);
      skip_space();
      if (!at_end()) fail("expected the end of the text");
      return value;
    }
    skip_space();
    constexpr std::string_view kFence = "```json";
    std::string_view rest = text_.substr(pos_);
    std::string head = lower(rest.substr(0, kFence.size()));
    if (rest.size() < kFence.size() && kFence.starts_with(head)) return Json(nullptr);  // a cut fence
    if (rest.starts_with("```")) {
      pos_ += 3;
      if (head.ends_with("json")) pos_ += 4;
      skip_space();
    }
    Json value;
    if (read_value(value, 0) == Read::kNothing) return Json(nullptr);
    return value;
  }

 private:
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return text_[pos_]; }

  void skip_space() noexcept {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  [[noreturn]] void fail(std::string_view what) { fail_at(pos_, what); }
  [[noreturn]] void fail_at(std::size_t offset, std::string_view what) {
    if (strict_) {
      fault_ = JsonFault{JsonFault::Kind::kMalformed, offset + 1};
      throw ValueError("Invalid JSON at byte " + std::to_string(offset + 1));
    }
    std::string message = "Invalid JSON at offset ";
    message += std::to_string(offset);
    message += ": ";
    message += what;
    throw ValueError(std::move(message));
  }

  // The text ends before a value is whole: kept as read when lenient, refused when strict.
  Read cut() {
    if (strict_) fail_at(text_.size(), "unexpected end of the text");
    return Read::kCut;
  }
  Read nothing() {
    if (strict_) fail_at(text_.size(), "unexpected end of the text");
    return Read::kNothing;
  }

  Read read_value(Json& out, std::size_t depth) {
    skip_space();
    if (at_end()) return nothing();
    switch (peek()) {
      case '{':
        return read_object(out, depth);
      case '[':
        return read_array(out, depth);
      case '"': {
        std::string text;
        Read read = read_string(text);
        charge(json_memory::kStringHeap + json_memory::characters(text.capacity()));
        out = std::move(text);
        return read;
      }
      case 't':
        return read_literal("true", Json(true), out);
      case 'f':
        return read_literal("false", Json(false), out);
      case 'n':
        return read_literal("null", Json(nullptr), out);
      default:
        if (peek() == '-' || is_digit(peek())) return read_number(out);
        fail("expected a value");
    }
  }

  void check_depth(std::size_t depth) {
    if (depth < kMaxJsonDepth) return;
    if (!strict_) fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    fault_.kind = JsonFault::Kind::kTooDeep;
    throw ValueError("JSON value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }

  // Counts `bytes` more of the value being read; ValueError past the budget.
  void charge(std::size_t bytes) {
    if (!budget_.charge(bytes)) over_budget();
  }
  void grow(std::size_t from, std::size_t to, std::size_t element) {
    if (!budget_.grow(from, to, element)) over_budget();
  }
  [[noreturn]] void over_budget() {
    fault_.kind = JsonFault::Kind::kTooLarge;
    throw ValueError(budget_.exceeded());
  }
  // Makes room for one more entry on a scratch stack, counting its growth.
  template <class Entry>
  void make_room(std::vector<Entry>& stack) {
    if (stack.size() < stack.capacity()) return;
    const std::size_t grown = json_memory::grown_capacity(stack.capacity(), 16);
    grow(stack.capacity(), grown, sizeof(Entry));
    stack.reserve(grown);
  }

  // Containers are read into the scratch stacks `items_` and `members_` first and built once
  // their size is known, so each takes one allocation of the right size.
  Read read_array(Json& out, std::size_t depth) {
    check_depth(depth);
    ++pos_;
    const std::size_t first = items_.size();
    Read read = read_elements(depth);
    charge(json_memory::kContainerHeap + json_memory::chunk((items_.size() - first) * sizeof(Json)));
    out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(items_.size() - first);
    for (std::size_t i = first; i < items_.size(); ++i) array.push_back(std::move(items_[i]));
    items_.resize(first);
    return read;
  }

  Read read_elements(std::size_t depth) {
    skip_space();
    if (at_end()) return cut();
    if (peek() == ']') {
      ++pos_;
      return Read::kComplete;
    }
    while (true) {
      Json item;
      Read read = read_value(item, depth + 1);
      if (read == Read::kNothing) return Read::kCut;
      make_room(items_);
      items_.push_back(std::move(item));
      if (read == Read::kCut) return Read::kCut;
      skip_space();
      if (at_end()) return cut();
      if (peek() == ']') {
        ++pos_;
        return Read::kComplete;
      }
      if (peek() != ',') fail("expected ',' or ']'");
      ++pos_;
      skip_space();
      if (at_end()) return cut();
      if (!strict_ && peek() == ']') {  // a trailing comma
        ++pos_;
        return Read::kComplete;
      }
    }
  }

  Read read_object(Json& out, std::size_t depth) {
    check_depth(depth);
    ++pos_;
    const std::size_t first = members_.size();
    Read read = read_members(depth, first);
    charge(json_memory::kContainerHeap +
           json_memory::chunk((members_.size() - first) * sizeof(Json::object_t::Container::value_type)));
    out = Json::object();
    Json::object_t::Container& entries = out.get_ref<Json::object_t&>();
    entries.reserve(members_.size() - first);
    for (std::size_t i = first; i < members_.size(); ++i) {
      entries.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(first);
    return read;
  }

  // Reads members onto `members_` above `first`.
  Read read_members(std::size_t depth, std::size_t first) {
    std::unique_ptr<json_memory::KeyIndex> index;
    skip_space();
    if (at_end()) return cut();
    if (peek() == '}') {
      ++pos_;
      return Read::kComplete;
    }
    while (true) {
      if (peek() != '"') fail("expected a string key");
      std::string key;
      if (read_string(key) == Read::kCut) return Read::kCut;  // a member cut within its key is dropped
      skip_space();
      if (at_end()) return cut();
      if (peek() != ':') fail("expected ':'");
      ++pos_;
      Json value;
      Read read = read_value(value, depth + 1);
      if (read == Read::kNothing) return Read::kCut;
      put(first, index, std::move(key), std::move(value));
      if (read == Read::kCut) return Read::kCut;
      skip_space();
      if (at_end()) return cut();
      if (peek() == '}') {
        ++pos_;
        return Read::kComplete;
      }
      if (peek() != ',') fail("expected ',' or '}'");
      ++pos_;
      skip_space();
      if (at_end()) return cut();
      if (!strict_ && peek() == '}') {  // a trailing comma
        ++pos_;
        return Read::kComplete;
      }
    }
  }

  // Adds a member of the object whose members start at `first`; a key seen before keeps its
  // position and takes the new value.
  void put(std::size_t first, std::unique_ptr<json_memory::KeyIndex>& index, std::string key, Json value) {
    auto key_at = [this](std::size_t i) -> const std::string& { return members_[i].first; };
    std::size_t found = members_.size();
    if (index) {
      found = std::min(index->find(key, key_at), members_.size());
    } else {
      for (std::size_t i = first; i < members_.size(); ++i) {
        if (members_[i].first == key) {
          found = i;
          break;
        }
      }
    }
    if (found < members_.size()) {
      members_[found].second = std::move(value);
      return;
    }
    charge(json_memory::characters(key.capacity()));
    make_room(members_);
    members_.emplace_back(std::move(key), std::move(value));
    if (index) {
      if (!index->add(found, key_at)) over_budget();
    } else if (members_.size() - first > kIndexFrom) {
      index = std::make_unique<json_memory::KeyIndex>(budget_);
      for (std::size_t i = first; i < members_.size(); ++i) {
        if (!index->add(i, key_at)) over_budget();
      }
    }
  }

  Read read_literal(std::string_view word, Json value, Json& out) {
    for (char expected : word) {
      if (at_end()) {  // a cut literal is completed
        out = std::move(value);
        return cut();
      }
      if (peek() != expected) fail("expected a value");
      ++pos_;
    }
    out = std::move(value);
    return Read::kComplete;
  }

  void skip_digits() noexcept {
    while (!at_end() && is_digit(peek())) ++pos_;
  }

  // JSON's number grammar. When the text ends inside the number, its longest valid prefix is kept.
  Read read_number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return nothing();
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      skip_digits();
    } else {
      fail("expected a digit");
    }
    std::size_t valid_end = pos_;
    bool integral = true;
    bool ended = false;  // the text ends inside the number
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end()) {
        ended = true;
        cut();
      } else {
        if (!is_digit(peek())) fail("expected a digit");
        skip_digits();
        valid_end = pos_;
        integral = false;
      }
    }
    if (!ended && !at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) {
        ended = true;
        cut();
      } else {
        if (!is_digit(peek())) fail("expected a digit");
        skip_digits();
        valid_end = pos_;
        integral = false;
      }
    }
    // A number out of range is refused at its start, or by the strict reader at its last byte (where
    // it went out of range).
    out = number(text_.substr(start, valid_end - start), integral, negative, strict_ ? valid_end - 1 : start);
    return ended ? Read::kCut : Read::kComplete;
  }

  Json number(std::string_view digits, bool integral, bool negative, std::size_t offset) {
    const char* first = digits.data();
    const char* last = first + digits.size();
    // The strict reader keeps a number without a sign as unsigned, as nlohmann's own reader does.
    if (integral && strict_ && !negative) {
      std::uint64_t value = 0;
      if (auto [end, error] = std::from_chars(first, last, value); error == std::errc()) return Json(value);
    }
    if (integral) {
      std::int64_t value = 0;
      if (auto [end, error] = std::from_chars(first, last, value); error == std::errc()) return Json(value);
      std::uint64_t large = 0;
      if (!negative) {
        if (auto [end, error] = std::from_chars(first, last, large); error == std::errc()) return Json(large);
      }
    }
    double value = 0;
    if (auto [end, error] = std::from_chars(first, last, value); error != std::errc()) {
      // As the strict reader does: a magnitude below the smallest double reads as zero (keeping the
      // sign), one above the largest is refused.
      if (!underflows(digits)) fail_at(offset, "number out of range");
      value = negative ? -0.0 : 0.0;
    }
    return Json(value);
  }

  // Whether a number of JSON's grammar that is out of a double's range is too small rather than
  // too large: its first significant digit stands below the units place.
  static bool underflows(std::string_view digits) {
    const std::size_t exponent_at = std::min(digits.find_first_of("eE"), digits.size());
    const std::string_view mantissa = digits.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t significant = mantissa.find_first_of("123456789");
    if (significant == std::string_view::npos) return true;  // zero never leaves the range
    // The power of ten just above the mantissa's first significant digit.
    std::int64_t order = significant < point ? static_cast<std::int64_t>(point - significant)
                                             : -static_cast<std::int64_t>(significant - point - 1);
    std::int64_t exponent = 0;
    std::size_t i = exponent_at + 1;
    const bool exponent_negative = i < digits.size() && digits[i] == '-';
    if (i < digits.size() && (digits[i] == '-' || digits[i] == '+')) ++i;
    for (; i < digits.size(); ++i) {
      // Far beyond any double's exponent; saturating keeps the sum from overflowing.
      exponent = std::min<std::int64_t>(exponent * 10 + (digits[i] - '0'), 1'000'000'000);
    }
    order += exponent_negative ? -exponent : exponent;
    return order <= 0;
  }

  Read read_string(std::string& out) {
    ++pos_;  // the opening quote
    std::size_t run = pos_;
    while (true) {
      if (at_end()) {
        out.append(text_, run, pos_ - run);
        return cut();
      }
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_, run, pos_ - run);
        ++pos_;
        return Read::kComplete;
      }
      if (c == '\\') {
        out.append(text_, run, pos_ - run);
        if (read_escape(out) == Read::kCut) return Read::kCut;
        run = pos_;
      } else if (c < 0x20) {
        fail("control character in a string");
      } else if (c < 0x80) {
        ++pos_;
      } else {
        std::string_view rest = text_.substr(pos_);
        Utf8Char decoded = decode_utf8(rest);
        if (!decoded.valid) {
          if (strict_) fail_at(pos_ + utf8_fault(rest), "invalid UTF-8 in a string");
          if (!is_cut_character(rest)) fail("invalid UTF-8 in a string");
          out.append(text_, run, pos_ - run);  // the cut character is dropped
          pos_ = text_.size();
          return Read::kCut;
        }
        pos_ += decoded.size;
      }
    }
  }

  // Reads one escape at the backslash. An escape cut by the end of the text is dropped.
  Read read_escape(std::string& out) {
    // The lenient reader points at the escape's backslash, the strict one at its first wrong byte.
    const std::size_t start = pos_;
    ++pos_;
    if (at_end()) return cut();
    char e = peek();
    ++pos_;
    switch (e) {
      case '"':
        out += '"';
        return Read::kComplete;
      case '\\':
        out += '\\';
        return Read::kComplete;
      case '/':
        out += '/';
        return Read::kComplete;
      case 'b':
        out += '\b';
        return Read::kComplete;
      case 'f':
        out += '\f';
        return Read::kComplete;
      case 'n':
        out += '\n';
        return Read::kComplete;
      case 'r':
        out += '\r';
        return Read::kComplete;
      case 't':
        out += '\t';
        return Read::kComplete;
      case 'u':
        break;
      default:
        fail_at(strict_ ? pos_ - 1 : start, "invalid escape");
    }
    int unit = read_hex4(start);
    if (unit < 0) return Read::kCut;
    char32_t code_point = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      fail_at(strict_ ? pos_ - 1 : start, "unpaired surrogate in a \\u escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at_end() || (peek() == '\\' && pos_ + 1 == text_.size())) {
        pos_ = text_.size();
        return cut();
      }
      if (peek() != '\\' || text_[pos_ + 1] != 'u') {
        fail_at(!strict_ ? start : peek() != '\\' ? pos_ : pos_ + 1, "unpaired surrogate in a \\u escape");
      }
      pos_ += 2;
      int low = read_hex4(start);
      if (low < 0) return Read::kCut;
      if (low < 0xDC00 || low > 0xDFFF)
        fail_at(strict_ ? pos_ - 1 : start, "unpaired surrogate in a \\u escape");
      code_point =
          0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    }
    append_utf8(out, code_point);
    return Read::kComplete;
  }

  // Four hex digits; -1 when the text ends before them (the reader is then at the end).
  int read_hex4(std::size_t escape_start) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        cut();
        return -1;
      }
      int digit = hex_value(peek());
      if (digit < 0) fail_at(strict_ ? pos_ : escape_start, "invalid \\u escape");
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  json_memory::Budget budget_;
  bool strict_;
  JsonFault fault_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

Json read_lenient_json(std::string_view text, std::size_t max_memory) {
  return Reader(text, max_memory, false).read_document();
}

Json parse_json(std::string_view text, std::size_t max_memory) {
  return Reader(text, max_memory, true).read_document();
}

Json parse_json(std::string_view text) { return parse_json(text, json_memory_for(text.size())); }

std::optional<Json> try_parse_json(std::string_view text, std::size_t max_memory, JsonFault& fault) {
  Reader reader(text, max_memory, true);
  try {
    return reader.read_document();
  } catch (const ValueError&) {
    fault = reader.fault();
    return std::nullopt;
  }
}

Json read_lenient_json(std::string_view text) {
  return read_lenient_json(text, json_memory_for(text.size()));
}

}  // namespace zorv_host
