#pragma once
// The host's white-space rules and the small UTF-8 helpers they need.
//
// White space is the host's: the 29 code points U+0009–000D, U+001C–001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000–200A, U+2028, U+2029, U+202F, U+205F and U+3000. Text is UTF-8; a byte that does
// not begin a well-formed sequence is an ordinary (non-space) character of its own, so no function
// here drops or splits malformed input.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_host {

// One decoded character.
struct Utf8Char {
  char32_t code_point;  // the byte's own value when `valid` is false
  std::size_t size;     // bytes taken from the text: 1 to 4, always 1 when `valid` is false
  bool valid;
};

// Decodes the character at the start of `text`, which must not be empty. Overlong forms,
// surrogates, values beyond U+10FFFF, stray continuation bytes and truncated sequences are invalid;
// decoding then resumes at the next byte.
Utf8Char decode_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `c`, which must be at most U+10FFFF.
void append_utf8(std::string& out, char32_t c);

// Whether `c` is an ASCII decimal digit.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether `c` is one of the host's white-space code points.
bool is_space(char32_t c) noexcept;

// `text` without leading and/or trailing white space. The result views `text`.
std::string_view strip(std::string_view text) noexcept;
std::string_view lstrip(std::string_view text) noexcept;
std::string_view rstrip(std::string_view text) noexcept;

// Whether `text` is empty or made only of white space.
bool is_blank(std::string_view text) noexcept;

// The words of `text`: the runs between white space, none of them empty (the host's `str.split()`
// without arguments).
std::vector<std::string> split_whitespace(std::string_view text);

// `text` with the ASCII letters A–Z lower-cased. Other characters, including letters beyond ASCII,
// are kept as they are: callers compare protocol keywords and identifiers, not prose.
std::string lower(std::string_view text);

// `text` with the ASCII letters a–z upper-cased, the rest kept as `lower` keeps it.
std::string upper(std::string_view text);

}  // namespace zorv_host
