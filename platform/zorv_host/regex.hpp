#pragma once
// Regular expressions on UTF-8 text, with the host's matching rules.
//
// Patterns use PCRE2 syntax in Unicode mode: `\w`, `\d`, `\b` and case-insensitive matching know
// every script, `.` and `^`/`$` treat only "\n" as a line break, and named groups are written
// `(?P<name>...)` or `(?<name>...)`. Where PCRE2 differs from the host's own syntax: `\s` matches
// Unicode separators and the horizontal/vertical spaces, which adds U+180E and leaves out
// U+001C–001F compared with the host's white space (zorv_host/text.hpp); `\Z` also matches before a
// final "\n" (`\z` is the end of the text only).
//
// A `Regex` is compiled once and immutable: any number of threads may use one at the same time.
// Offsets are byte offsets into the UTF-8 text. Text that is not valid UTF-8 is refused with
// ValueError.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_host {

// One match. It views the text that was searched, which must outlive it.
class Match {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // The number of capture groups of the pattern (the whole match not counted).
  std::size_t group_count() const noexcept { return spans_.size() - 1; }
  // The text of group `index` (0: the whole match), or nothing when that group took no part in the
  // match. KeyError "no such group" for an index beyond group_count().
  std::optional<std::string_view> group(std::size_t index = 0) const;
  // The text of the named group, or nothing when it took no part; KeyError "no such group" for a
  // name the pattern does not define.
  std::optional<std::string_view> group(std::string_view name) const;
  // Groups 1 to group_count().
  std::vector<std::optional<std::string_view>> groups() const;
  // The whole match.
  std::string_view str() const noexcept {
    return subject_.substr(spans_[0].first, spans_[0].second - spans_[0].first);
  }
  // Where group `index` starts and ends in the text; npos when it took no part in the match.
  std::size_t start(std::size_t index = 0) const;
  std::size_t end(std::size_t index = 0) const;

 private:
  friend class Regex;
  using Names = std::vector<std::pair<std::string, std::size_t>>;
  Match(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans,
        std::shared_ptr<const Names> names)
      : subject_(subject), spans_(std::move(spans)), names_(std::move(names)) {}
  std::size_t index_of(std::string_view name) const;

  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // (npos, npos) for a group that took no part
  std::shared_ptr<const Names> names_;
};

class Regex {
 public:
  enum Flag : unsigned {
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,  // `^` and `$` also match at line starts and ends
    kDotAll = 1u << 2,     // `.` also matches "\n"
  };

  // Compiles `pattern`; ValueError with the compiler's message and the offset for a bad pattern.
  // No error of this class repeats a pattern, a replacement template or the searched text: any of
  // them may hold outside data.
  explicit Regex(std::string_view pattern, unsigned flags = 0);

  const std::string& pattern() const noexcept;
  // The number of capture groups.
  std::size_t group_count() const noexcept;

  // The first match starting at or after byte `pos` (clamped to the text's size). ValueError when
  // `pos` falls inside a character.
  std::optional<Match> search(std::string_view text, std::size_t pos = 0) const;
  // A match of the whole text, or nothing.
  std::optional<Match> full_match(std::string_view text) const;
  // Every non-overlapping match from left to right. An empty match is found at every position not
  // taken by another match, including right after a non-empty one.
  std::vector<Match> find_all(std::string_view text) const;

  // The text with every match found as by find_all replaced by `replacement(match)`.
  std::string replace(std::string_view text,
                      const std::function<std::string(const Match&)>& replacement) const;
  // The text with every match replaced by the template `replacement`: `\1`..`\99` and `\g<1>`,
  // `\g<name>` stand for a group's text (empty when the group took no part), `\g<0>` for the whole
  // match; `\n`, `\t`, `\r`, `\f`, `\v`, `\a`, `\b`, `\\` and octal escapes (`\0`, `\012`) for
  // their characters; a backslash before any other character that is not an ASCII letter or digit
  // is kept. ValueError for a malformed template or a group the pattern does not have, even when
  // nothing matches.
  std::string replace(std::string_view text, std::string_view replacement) const;

  // The text cut at every match, with the text of each capture group inserted after the piece it
  // ends (nothing for a group that took no part).
  std::vector<std::optional<std::string>> split(std::string_view text) const;

  // `text` with every character that could have a meaning in a pattern escaped, so that the result
  // matches `text` literally.
  static std::string escape(std::string_view text);

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zorv_host
