// Wraps PCRE2 with 8-bit code units in UTF mode: it compiles a pattern once, then runs searches,
// whole-text matches, repeated matches, replacement by callback or template, and splitting. Regex
// holds a shared Impl with the compiled code, the capture count and the name table. Every
// operation goes through Impl::match, which turns PCRE2's offset vector into a Match of byte spans
// over the caller's text. find_all, both replace forms and split walk matches through
// for_each_match. The string form of replace first parses its template into literal pieces and
// group references, then reuses the callback form.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "zorv_host/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "zorv_host/errors.hpp"
#include "zorv_host/text.hpp"

namespace zorv_host {

namespace {

// pcre2_get_error_message returns a negative value for an unknown code or a short buffer, so the
// numeric code is the fallback text.
std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  const int n = pcre2_get_error_message(code, buf.data(), buf.size());
  if (n < 0) return "error " + std::to_string(code);
  return {reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n)};
}

// These deleters let unique_ptr free PCRE2 objects on every exit path, including the ones that
// throw.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

PCRE2_SPTR subject_ptr(std::string_view text) {
  // PCRE2 reads nothing through the pointer of an empty subject, but it must not be null.
  static const char empty = 0;
  return reinterpret_cast<PCRE2_SPTR>(text.empty() ? &empty : text.data());
}

}  // namespace

// group_count excludes group 0, the whole match. names stays null when the pattern has no named
// groups.
struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::size_t group_count = 0;
  // Each Match gets this pointer, so the name table is not rebuilt for every match.
  std::shared_ptr<const Match::Names> names;

  // One attempt at `offset`. `checked` says the text was already found to be valid UTF-8.
  std::optional<Match> match(std::string_view text, std::size_t offset, std::uint32_t options,
                             bool checked) const;

  // Calls `visit` with every match that find_all describes, left to right.
  template <class Visit>
  void for_each_match(std::string_view text, Visit&& visit) const {
    std::size_t pos = 0;
    bool previous_empty = false;
    bool checked = false;
    // The `<=` allows a match at the very end. For example, "a*" on "baa" yields [0,0], then [1,3]
    // (the flag forbids a second empty match at 0), then [3,3], and then nothing.
    while (pos <= text.size()) {
      // After an empty match, the next one may not be empty at the same place.
      auto found = match(text, pos, previous_empty ? PCRE2_NOTEMPTY_ATSTART : 0, checked);
      // Later calls scan the same text, so UTF-8 validation is skipped after the first attempt.
      // That attempt would have thrown on invalid text.
      checked = true;
      if (!found) break;
      // A non-empty match moves pos forward. After an empty match, the NOTEMPTY_ATSTART flag is
      // what makes progress.
      pos = found->end();
      previous_empty = found->start() == found->end();
      visit(*found);
    }
  }
};

std::optional<Match> Regex::Impl::match(std::string_view text, std::size_t offset, std::uint32_t options,
                                        bool checked) const {
  // Match data sized from the pattern holds group_count + 1 offset pairs. It is allocated on every
  // call.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!data) throw RuntimeError("out of memory for a regular expression match");
  if (checked) options |= PCRE2_NO_UTF_CHECK;
  int rc = pcre2_match(code.get(), subject_ptr(text), text.size(), offset, options, data.get(), nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The compiled matcher's stack is small; the interpreter keeps its state on the heap.
    rc = pcre2_match(code.get(), subject_ptr(text), text.size(), offset, options | PCRE2_NO_JIT, data.get(),
                     nullptr);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // This is raised when the start offset falls on a continuation byte, for example search("é", 1).
  if (rc == PCRE2_ERROR_BADUTFOFFSET) {
    throw ValueError("offset " + std::to_string(offset) + " is inside a UTF-8 character");
  }
  // PCRE2's UTF-8 error codes are negative and run from ERR1 down to ERR21, so this range catches
  // every one of them. The start char then gives the offset where the bad sequence begins.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
    throw ValueError("text is not valid UTF-8: " + pcre2_message(rc) + " at offset " +
                     std::to_string(pcre2_get_startchar(data.get())));
  }
  if (rc < 0) throw RuntimeError("regular expression match failed: " + pcre2_message(rc));

  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // Groups past rc, or marked unset, keep npos. For example, "(a)|(b)" on "b" gives rc = 3, group
  // 1 = npos and group 2 = {0,1}.
  std::vector<std::pair<std::size_t, std::size_t>> spans(group_count + 1, {Match::npos, Match::npos});
  for (std::size_t i = 0; i <= group_count; ++i) {
    if (i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET) {
      spans[i] = {ovector[2 * i], ovector[2 * i + 1]};
    }
  }
  return Match(text, std::move(spans), names);
}

// ---- Match ----

std::size_t Match::index_of(std::string_view name) const {
  // Returns the index of the first entry with that name. A pattern without named groups always
  // throws.
  if (names_) {
    for (const auto& [n, index] : *names_) {
      if (n == name) return index;
    }
  }
  throw KeyError("no such group");
}

std::optional<std::string_view> Match::group(std::size_t index) const {
  if (index >= spans_.size()) throw KeyError("no such group");
  const auto [begin, end] = spans_[index];
  // An unset group gives nullopt, which is distinct from a group that matched the empty string.
  if (begin == npos) return std::nullopt;
  return subject_.substr(begin, end - begin);
}

std::optional<std::string_view> Match::group(std::string_view name) const { return group(index_of(name)); }

std::vector<std::optional<std::string_view>> Match::groups() const {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(group_count());
  // Index 0 is the whole match, so the list starts at group 1.
  for (std::size_t i = 1; i < spans_.size(); ++i) out.push_back(group(i));
  return out;
}

std::size_t Match::start(std::size_t index) const {
  if (index >= spans_.size()) throw KeyError("no such group");
  // An unset group reports npos here instead of throwing.
  return spans_[index].first;
}

std::size_t Match::end(std::size_t index) const {
  if (index >= spans_.size()) throw KeyError("no such group");
  return spans_[index].second;
}

// ---- Regex ----

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);

  // UTF treats both the pattern and the subject as UTF-8. UCP makes \w, \d and similar classes
  // Unicode-aware. NEVER_BACKSLASH_C rejects \C, which matches a single code unit and could split
  // a character.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;

  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (!context) throw RuntimeError("out of memory compiling a regular expression");
  // Only "\n" ends a line, so in "x\r\ny" the `$` in multiline mode matches after the "\r".
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code.reset(
      pcre2_compile(subject_ptr(pattern), pattern.size(), options, &error, &offset, context.get()));
  if (!impl->code) {
    // Patterns are often built from outside text (an entity, a keyword list): the message says
    // what is wrong and where, and never repeats the pattern.
    throw ValueError("bad regular expression: " + pcre2_message(error) + " at offset " +
                     std::to_string(offset));
  }
  // Without JIT support (or memory for it) matching falls back to the interpreter.
  pcre2_jit_compile(impl->code.get(), PCRE2_JIT_COMPLETE);

  // This reads the number of capture groups, with group 0 excluded.
  std::uint32_t count = 0;
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  impl->group_count = count;

  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMECOUNT, &name_count);
  // Each entry is entry_size bytes long: a big-endian group number in two bytes, then the
  // NUL-terminated name. Bytes 00 02 'y' 'e' 'a' 'r' 00 map "year" to group 2.
  if (name_count > 0) {
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMETABLE, &table);
    auto names = std::make_shared<Match::Names>();
    for (std::uint32_t i = 0; i < name_count; ++i) {
      PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
      const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
      names->emplace_back(reinterpret_cast<const char*>(entry + 2), number);
    }
    impl->names = std::move(names);
  }
  impl_ = std::move(impl);
}

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }

std::size_t Regex::group_count() const noexcept { return impl_->group_count; }

std::optional<Match> Regex::search(std::string_view text, std::size_t pos) const {
  // A pos past the end is clamped, so search("ab", 10) can only find an empty match at 2.
  return impl_->match(text, std::min(pos, text.size()), 0, false);
}

std::optional<Match> Regex::full_match(std::string_view text) const {
  // End anchoring forces backtracking until the match reaches the end, so "a|ab" fully matches
  // "ab".
  return impl_->match(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, false);
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  impl_->for_each_match(text, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::string Regex::replace(std::string_view text,
                           const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  std::size_t last = 0;
  // Matches arrive in order and do not overlap, so m.start() is at least last. With "a*" on "baa"
  // and "-" as the replacement: "-", then "b-", then "-", giving "-b--".
  impl_->for_each_match(text, [&](const Match& m) {
    out.append(text, last, m.start() - last);
    out += replacement(m);
    last = m.end();
  });
  out.append(text, last);
  return out;
}

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// For example, 0351 (233) becomes 0xC3 0xA9.
void append_code_point(std::string& out, unsigned c) {
  // Octal escapes reach at most U+00FF.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A replacement template: literal pieces and group references, in order.
using TemplatePart = std::variant<std::string, std::size_t>;

// Accepts \g<number>, \g<name>, \0 with up to two octal digits, \1 to \99, three-digit octal
// characters and the common escapes. Every error throws a ValueError that gives the position in
// the template.
std::vector<TemplatePart> parse_template(std::string_view tmpl, std::size_t group_count,
                                         const std::vector<std::pair<std::string, std::size_t>>* names) {
  std::vector<TemplatePart> parts;
  std::string literal;
  // This always throws, so the code after a failed check never runs.
  const auto bad = [&](const std::string& what, std::size_t at) {
    throw ValueError(what + " at position " + std::to_string(at) + " of the replacement");
  };
  const auto add_group = [&](std::size_t index, std::size_t at) {
    if (index > group_count) bad("invalid group reference " + std::to_string(index), at);
    // A moved-from string is in an unspecified state, so it is cleared before the next literal is
    // collected.
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    literal.clear();
    parts.emplace_back(index);
  };

  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (i + 1 >= tmpl.size()) bad("bad escape (end of replacement)", at);
    const char e = tmpl[i + 1];
    i += 2;
    if (e == 'g') {
      if (i >= tmpl.size() || tmpl[i] != '<') bad("missing <", i);
      const std::size_t close = tmpl.find('>', i + 1);
      if (close == std::string_view::npos) bad("missing >, unterminated name", i + 1);
      const std::string_view name = tmpl.substr(i + 1, close - i - 1);
      if (name.empty()) bad("missing group name", i + 1);
      std::size_t index = 0;
      // Capping the number at nine digits keeps stoul from overflowing. Any larger group number is
      // still rejected by add_group.
      if (std::all_of(name.begin(), name.end(), is_digit)) {
        if (name.size() > 9) bad("invalid group reference", i + 1);
        index = std::stoul(std::string(name));
      } else {
        bool found = false;
        if (names) {
          for (const auto& [n, number] : *names) {
            if (n == name) {
              index = number;
              found = true;
            }
          }
        }
        if (!found) bad("unknown group name", i + 1);
      }
      add_group(index, at);
      i = close + 1;
    } else if (e == '0') {
      unsigned value = 0;
      // "\012" gives a newline and "\0" alone gives NUL. "\08" gives NUL followed by a literal
      // '8'.
      for (int n = 0; n < 2 && i < tmpl.size() && is_octal(tmpl[i]); ++n) {
        value = value * 8 + static_cast<unsigned>(tmpl[i++] - '0');
      }
      append_code_point(literal, value);
    } else if (is_digit(e)) {
      // Three octal digits are a character; otherwise one or two digits are a group number.
      if (i < tmpl.size() && is_digit(tmpl[i])) {
        // "\101" is 'A'. "\12" and "\18" are groups 12 and 18. "\1234" is character 0123 ('S')
        // followed by '4'. "\400" (256) is out of range.
        if (is_octal(e) && is_octal(tmpl[i]) && i + 1 < tmpl.size() && is_octal(tmpl[i + 1])) {
          const unsigned value = (e - '0') * 64u + (tmpl[i] - '0') * 8u + (tmpl[i + 1] - '0');
          if (value > 0377) {
            bad("octal escape value \\" + std::string(tmpl.substr(at + 1, 3)) + " outside of range 0-0o377",
                at);
          }
          append_code_point(literal, value);
          i += 2;
        } else {
          add_group(static_cast<std::size_t>(e - '0') * 10 + static_cast<std::size_t>(tmpl[i] - '0'), at);
          ++i;
        }
      } else {
        // "\1a" is group 1 followed by a literal 'a'.
        add_group(static_cast<std::size_t>(e - '0'), at);
      }
    } else {
      // These two strings pair by position: the escape letter at index k maps to the character at
      // index k.
      static constexpr std::string_view kEscapes = "ntrfvab\\";
      static constexpr std::string_view kCharacters = "\n\t\r\f\v\a\b\\";
      if (const auto k = kEscapes.find(e); k != std::string_view::npos) {
        literal += kCharacters[k];
      } else if (is_ascii_letter(e)) {
        bad(std::string("bad escape \\") + e, at);
      } else {
        // A non-letter escape such as "\-" keeps both characters.
        literal += '\\';
        literal += e;
      }
    }
  }
  if (!literal.empty()) parts.emplace_back(std::move(literal));
  return parts;
}

}  // namespace

std::string Regex::replace(std::string_view text, std::string_view replacement) const {
  // The template is parsed before any matching, so a bad template throws even when the text has no
  // match.
  const auto parts = parse_template(replacement, impl_->group_count, impl_->names.get());
  return replace(text, [&](const Match& m) {
    std::string out;
    for (const auto& part : parts) {
      if (const auto* literal = std::get_if<std::string>(&part)) {
        out += *literal;
      } else if (const auto group = m.group(std::get<std::size_t>(part))) {
        out += *group;
      }
    }
    return out;
  });
}

// Pieces between matches are interleaved with each match's groups, with nullopt for an unset
// group. ",(-)?" on "a,b,-c" gives "a", nullopt, "b", "-", "c". Text without a match gives one
// piece, the whole text.
std::vector<std::optional<std::string>> Regex::split(std::string_view text) const {
  std::vector<std::optional<std::string>> out;
  std::size_t last = 0;
  impl_->for_each_match(text, [&](const Match& m) {
    out.emplace_back(std::string(text.substr(last, m.start() - last)));
    for (const auto& group : m.groups()) {
      if (group) {
        out.emplace_back(std::string(*group));
      } else {
        out.emplace_back(std::nullopt);
      }
    }
    last = m.end();
  });
  out.emplace_back(std::string(text.substr(last)));
  return out;
}

std::string Regex::escape(std::string_view text) {
  // A backslash is put before each listed character, so "a.b" becomes "a\.b". Letters, digits and
  // non-ASCII bytes pass through unchanged.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zorv_host
