#include "zorv_datastore/sql_data_store/sqlite_functions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_datastore/sql_data_store/sql_data_store.hpp"
#include "zorv_datastore/sql_data_store/sqlite_memory.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

using detail::FunctionHost;

// Bytes of work (compared, scanned, matched) between two looks at the clock and the cancellation.
constexpr std::int64_t kWorkPerCheck = std::int64_t{1} << 16;
constexpr std::int64_t kTrimWorkPerCheck = kWorkPerCheck;
// SQLite's subtype of a value that holds JSON.
constexpr unsigned int kJsonSubtype = 74;
// Statements kept prepared on the private connection; past it they are all finalized.
constexpr std::size_t kBuiltinStatements = 64;
// The error a function ends with when the running query must stop: the query then reports its time
// limit or its cancellation.
constexpr const char* kInterrupted = "interrupted";

// Counts the work of the store's functions for the running query, and looks at its time limit and
// cancellation once per kWorkPerCheck bytes. Outside a query's step (the owner's scripts) nothing
// stops.
class WorkMeter {
 public:
  explicit WorkMeter(FunctionHost& host) : host_(host) {}
  // Counts `work` more bytes; true when the running query's step must end.
  bool stopped(std::int64_t work) noexcept {
    since_check_ += work;
    if (since_check_ < kWorkPerCheck) return false;
    since_check_ = 0;
    return host_.must_end_step();
  }

 private:
  FunctionHost& host_;
  std::int64_t since_check_ = 0;
};

// How LIKE or GLOB reads its pattern: its wildcards, its class opener (GLOB's '['), and whether
// ASCII letters match in either case.
struct PatternRules {
  std::uint32_t all;
  std::uint32_t one;
  std::uint32_t set;
  bool no_case;
};
constexpr PatternRules kLike{'%', '_', 0, true};
constexpr PatternRules kLikeCaseSensitive{'%', '_', 0, false};
constexpr PatternRules kGlob{'*', '?', '[', false};

// What the store's functions keep between calls: the user data of each of them.
struct State {
  State(FunctionHost& host, std::size_t max_value_bytes)
      : host(host), meter(host), max_value_bytes(max_value_bytes) {}
  ~State() {
    for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
    for (auto& calls : plain_calls) {
      for (sqlite3_stmt* statement : calls) sqlite3_finalize(statement);
    }
    sqlite3_close(builtins);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The store: whether an untrusted query's statement is running (else the owner's), and its step.
  FunctionHost& host;
  WorkMeter meter;
  std::size_t max_value_bytes;
  // A private connection that runs SQLite's own JSON functions, with its prepared calls by SQL.
  sqlite3* builtins = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  // The calls without a JSON value among their arguments, by function and argument count.
  std::vector<std::vector<sqlite3_stmt*>> plain_calls;
  PatternRules like = kLike;
  PatternRules glob = kGlob;
  bool like_doesnt_match_blobs = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
};

State& state_of(sqlite3_context* context) { return *static_cast<State*>(sqlite3_user_data(context)); }

using detail::SQLiteAllocator;

// Characters of a trim() set by their bytes, with their first place in the set.
using CharacterPlaces =
    std::unordered_map<std::string_view, std::size_t, std::hash<std::string_view>, std::equal_to<>,
                       SQLiteAllocator<std::pair<const std::string_view, std::size_t>>>;
bool continuation_byte(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Finds a needle's occurrences in linear time: a short needle by its first byte and a comparison (at
// most its few bytes per byte of the haystack), a longer one by Knuth, Morris and Pratt's automaton,
// whose table is SQLite's memory (the query's budget counts it).
class Finder {
 public:
  Finder(const unsigned char* needle, std::size_t bytes) : needle_(needle), bytes_(bytes) {}
  ~Finder() { sqlite3_free(table_); }
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // False when SQLite cannot give the table its memory.
  bool prepare() {
    if (bytes_ <= kShortNeedle || table_ != nullptr) return true;
    table_ = static_cast<std::uint32_t*>(sqlite3_malloc64(bytes_ * sizeof(std::uint32_t)));
    if (table_ == nullptr) return false;
    table_[0] = 0;
    std::uint32_t k = 0;
    for (std::size_t i = 1; i < bytes_; ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = table_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      table_[i] = k;
    }
    return true;
  }

  // The first occurrence that starts in [from, end) and ends by `end`, or nullptr. Needs prepare().
  const unsigned char* find(const unsigned char* from, const unsigned char* end) const {
    if (static_cast<std::size_t>(end - from) < bytes_) return nullptr;
    if (bytes_ <= kShortNeedle) {
      const unsigned char* last = end - bytes_;
      while (from <= last) {
        const void* first = std::memchr(from, needle_[0], static_cast<std::size_t>(last - from) + 1);
        if (first == nullptr) return nullptr;
        const auto* at = static_cast<const unsigned char*>(first);
        if (std::memcmp(at, needle_, bytes_) == 0) return at;
        from = at + 1;
      }
      return nullptr;
    }
    std::uint32_t k = 0;
    for (const unsigned char* at = from; at < end; ++at) {
      while (k > 0 && *at != needle_[k]) k = table_[k - 1];
      if (*at == needle_[k] && ++k == bytes_) return at + 1 - bytes_;
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kShortNeedle = 16;
  const unsigned char* needle_;
  std::size_t bytes_;
  std::uint32_t* table_ = nullptr;
};

// The 1-based position instr() reports for `needle` in `haystack` (0 when absent): in bytes for two
// blobs, else in characters, a match counting only where a character starts. Linear: the first match
// in bytes starts with the needle's first byte, which starts a character unless it is a
// continuation byte, and such a needle can match only at the very start. -1 when SQLite cannot give
// the search its memory.
std::int64_t instr_position(const unsigned char* haystack, std::size_t haystack_bytes,
                            const unsigned char* needle, std::size_t needle_bytes, bool text) {
  if (needle_bytes > haystack_bytes) return 0;
  const unsigned char* found = nullptr;
  if (text && continuation_byte(needle[0])) {
    if (std::memcmp(haystack, needle, needle_bytes) == 0) found = haystack;
  } else {
    Finder finder(needle, needle_bytes);
    if (!finder.prepare()) return -1;
    found = finder.find(haystack, haystack + haystack_bytes);
  }
  if (found == nullptr) return 0;
  const auto offset = static_cast<std::size_t>(found - haystack);
  if (!text) return static_cast<std::int64_t>(offset) + 1;
  std::int64_t position = 1;
  for (std::size_t i = 1; i <= offset; ++i) {
    if (!continuation_byte(haystack[i])) ++position;
  }
  return position;
}
// The store's own instr(), replace() and trim(), ltrim(), rtrim(): SQLite's results, in time linear in
// the arguments (SQLite's own take the product of the arguments' lengths inside one call, where
// neither the time limit nor a cancellation can end them).
struct TextFunctions {
  static void instr(sqlite3_context* context, int, sqlite3_value** argv) {
    const int haystack_type = sqlite3_value_type(argv[0]);
    const int needle_type = sqlite3_value_type(argv[1]);
    if (haystack_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
    int haystack_bytes = sqlite3_value_bytes(argv[0]);
    int needle_bytes = sqlite3_value_bytes(argv[1]);
    std::int64_t position = 1;
    if (needle_bytes > 0) {
      struct FreeValue {
        void operator()(sqlite3_value* value) const noexcept { sqlite3_value_free(value); }
      };
      std::unique_ptr<sqlite3_value, FreeValue> haystack_copy;
      std::unique_ptr<sqlite3_value, FreeValue> needle_copy;
      const unsigned char* haystack = nullptr;
      const unsigned char* needle = nullptr;
      bool text = true;
      if (haystack_type == SQLITE_BLOB && needle_type == SQLITE_BLOB) {
        haystack = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
        needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
        text = false;
      } else if (haystack_type != SQLITE_BLOB && needle_type != SQLITE_BLOB) {
        haystack = sqlite3_value_text(argv[0]);
        needle = sqlite3_value_text(argv[1]);
      } else {
        // A blob beside a text: both are read as text, from copies (as SQLite does).
        haystack_copy.reset(sqlite3_value_dup(argv[0]));
        haystack = sqlite3_value_text(haystack_copy.get());
        if (haystack == nullptr) return;
        haystack_bytes = sqlite3_value_bytes(haystack_copy.get());
        needle_copy.reset(sqlite3_value_dup(argv[1]));
        needle = sqlite3_value_text(needle_copy.get());
        if (needle == nullptr) return;
        needle_bytes = sqlite3_value_bytes(needle_copy.get());
      }
      if (needle == nullptr || (haystack_bytes > 0 && haystack == nullptr)) {
        sqlite3_result_error_nomem(context);
        return;
      }
      position = instr_position(haystack, static_cast<std::size_t>(haystack_bytes), needle,
                                static_cast<std::size_t>(needle_bytes), text);
      if (position < 0) {
        sqlite3_result_error_nomem(context);
        return;
      }
    }
    sqlite3_result_int64(context, position);
  }

  static void replace(sqlite3_context* context, int, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text == nullptr) return;
    const auto text_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char* pattern = sqlite3_value_text(argv[1]);
    if (pattern == nullptr) return;
    if (pattern[0] == 0) {
      sqlite3_result_value(context, argv[0]);
      return;
    }
    const auto pattern_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    const unsigned char* replacement = sqlite3_value_text(argv[2]);
    if (replacement == nullptr) return;
    const auto replacement_bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));
    const auto limit =
        static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));

    // Built in SQLite's memory, so that the query's memory budget counts it.
    std::size_t capacity = text_bytes + 1;
    auto* out = static_cast<unsigned char*>(sqlite3_malloc64(capacity));
    if (out == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    Finder finder(pattern, pattern_bytes);
    if (!finder.prepare()) {
      sqlite3_free(out);
      sqlite3_result_error_nomem(context);
      return;
    }
    std::size_t written = 0;
    std::size_t at = 0;
    while (text_bytes - at >= pattern_bytes) {
      const unsigned char* found = finder.find(text + at, text + text_bytes);
      if (found == nullptr) break;
      const auto match = static_cast<std::size_t>(found - text);
      // The output's length should no further match follow.
      const std::size_t length =
          written + (match - at) + replacement_bytes + (text_bytes - match - pattern_bytes);
      if (replacement_bytes > pattern_bytes && length > limit) {
        sqlite3_free(out);
        sqlite3_result_error_toobig(context);
        return;
      }
      if (length + 1 > capacity) {
        capacity = std::max(length + 1, std::min(capacity * 2, limit + 1));
        auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(out, capacity));
        if (grown == nullptr) {
          sqlite3_free(out);
          sqlite3_result_error_nomem(context);
          return;
        }
        out = grown;
      }
      std::memcpy(out + written, text + at, match - at);
      written += match - at;
      std::memcpy(out + written, replacement, replacement_bytes);
      written += replacement_bytes;
      at = match + pattern_bytes;
    }
    std::memcpy(out + written, text + at, text_bytes - at);
    written += text_bytes - at;
    out[written] = 0;
    sqlite3_result_text64(context, reinterpret_cast<const char*>(out), written, sqlite3_free, SQLITE_UTF8);
  }

  // kSides: 1 trims the start, 2 the end, 3 both. The characters to trim are those of the second
  // argument up to its first NUL (a space without one), each a byte, or a lead byte with the
  // continuation bytes after it; at each end the first of them in order that matches is removed,
  // until none does.
  template <int kSides>
  static void trim(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char* in = sqlite3_value_text(argv[0]);
    if (in == nullptr) return;
    auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char* set = reinterpret_cast<const unsigned char*>(" ");
    if (argc == 2) {
      set = sqlite3_value_text(argv[1]);
      if (set == nullptr) return;
    }
    try {
      const std::size_t set_bytes = std::strlen(reinterpret_cast<const char*>(set));
      // The characters, as SQLite splits them: a byte, or a lead byte with the continuation bytes
      // after it. When all are one byte, a table of them; else each with its first place.
      auto each_character = [&](auto&& visit) {
        for (std::size_t i = 0, order = 0; i < set_bytes; ++order) {
          const std::size_t start = i;
          if (set[i++] >= 0xc0) {
            while (i < set_bytes && continuation_byte(set[i])) ++i;
          }
          visit(start, i - start, order);
        }
      };
      std::array<bool, 256> single{};
      std::size_t longest = 0;
      each_character([&](std::size_t start, std::size_t length, std::size_t) {
        if (length == 1) single[set[start]] = true;
        longest = std::max(longest, length);
      });
      if (longest <= 1) {
        if constexpr ((kSides & 1) != 0) {
          while (bytes > 0 && single[in[0]]) {
            ++in;
            --bytes;
          }
        }
        if constexpr ((kSides & 2) != 0) {
          while (bytes > 0 && single[in[bytes - 1]]) --bytes;
        }
      } else {
        CharacterPlaces characters;
        each_character([&](std::size_t start, std::size_t length, std::size_t order) {
          characters.emplace(std::string_view(reinterpret_cast<const char*>(set + start), length), order);
        });
        if (!trim_mixed<kSides>(context, single, characters, longest, in, bytes)) return;
      }
    } catch (const std::bad_alloc&) {
      sqlite3_result_error_nomem(context);
      return;
    }
    sqlite3_result_text64(context, reinterpret_cast<const char*>(in), bytes, SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  // trim() with characters of several bytes: at each end only two lengths can match at the end (one
  // byte, or back to where the last character starts), and at the start one byte or a lead byte with
  // some of the continuation bytes after it. With valid UTF-8 that is a few lookups per character; a
  // set of long invalid characters makes it longer, so it looks at the time limit as it goes. False
  // when the step must end (the result is then an error).
  template <int kSides>
  static bool trim_mixed(sqlite3_context* context, const std::array<bool, 256>& single,
                         const CharacterPlaces& set, std::size_t longest, const unsigned char*& in,
                         std::size_t& bytes) {
    auto& meter = static_cast<State*>(sqlite3_user_data(context))->meter;
    std::int64_t work = 0;
    std::int64_t next_check = kTrimWorkPerCheck;
    auto place = [&](const unsigned char* at, std::size_t length) {
      work += static_cast<std::int64_t>(length);
      const auto found = set.find(std::string_view(reinterpret_cast<const char*>(at), length));
      return found == set.end() ? std::numeric_limits<std::size_t>::max() : found->second;
    };
    auto out_of_time = [&] {
      if (work < next_check) return false;
      next_check = work + kTrimWorkPerCheck;
      if (!meter.stopped(kTrimWorkPerCheck)) return false;
      sqlite3_result_error(context, "interrupted", -1);
      return true;
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    if constexpr ((kSides & 1) != 0) {
      while (bytes > 0) {
        if (in[0] < 0xc0) {  // only a one-byte character can match
          if (!single[in[0]]) break;
          ++in;
          --bytes;
          continue;
        }
        std::size_t best = place(in, 1);
        std::size_t best_length = 1;
        for (std::size_t length = 2; length <= std::min(longest, bytes) && continuation_byte(in[length - 1]);
             ++length) {
          const std::size_t order = place(in, length);
          if (order < best) {
            best = order;
            best_length = length;
          }
          if (out_of_time()) return false;
        }
        if (best == kNone) break;
        in += best_length;
        bytes -= best_length;
        if (out_of_time()) return false;
      }
    }
    if constexpr ((kSides & 2) != 0) {
      while (bytes > 0) {
        if (!continuation_byte(in[bytes - 1])) {  // only a one-byte character can match
          if (!single[in[bytes - 1]]) break;
          --bytes;
          continue;
        }
        std::size_t best = place(in + bytes - 1, 1);
        std::size_t best_length = 1;
        // Where the last character starts, looked for no further back than the longest one.
        std::size_t start = bytes - 1;
        while (start > 0 && bytes - start < longest && continuation_byte(in[start])) --start;
        work += static_cast<std::int64_t>(bytes - start);
        const std::size_t length = bytes - start;
        if (length >= 2 && length <= longest && in[start] >= 0xc0) {
          const std::size_t order = place(in + start, length);
          if (order < best) {
            best = order;
            best_length = length;
          }
        }
        if (best == kNone) break;
        bytes -= best_length;
        if (out_of_time()) return false;
      }
    }
    return true;
  }
};

// ---- LIKE and GLOB ----

// A character as SQLite's matching reads it: a byte below 0xc0 as itself; a lead byte with all the
// continuation bytes after it as one code point, U+FFFD when that is an overlong form, a surrogate
// or a non-character. Stops at the terminating NUL (which is returned as 0, not passed).
std::uint32_t read_wide_character(const unsigned char*& at) {
  static constexpr std::array<unsigned char, 64> kLeadBits = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  std::uint32_t c = *at++;
  if (c < 0xc0) return c;
  c = kLeadBits[c - 0xc0];
  while (continuation_byte(*at)) c = (c << 6) + (0x3fu & *at++);
  if (c < 0x80 || (c & 0xfffff800u) == 0xd800 || (c & 0xfffffffeu) == 0xfffe) c = 0xfffd;
  return c;
}
inline std::uint32_t read_character(const unsigned char*& at) {
  const unsigned char byte = *at;
  if (byte >= 0x80) return read_wide_character(at);
  if (byte != 0) ++at;
  return byte;
}

std::uint32_t ascii_lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
std::uint32_t ascii_upper(std::uint32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// The characters of a NUL-terminated text, as SQLite counts them for an ESCAPE clause.
std::size_t character_count(const unsigned char* text) {
  std::size_t count = 0;
  while (*text != 0) {
    if (*text++ >= 0xc0) {
      while (continuation_byte(*text)) ++text;
    }
    ++count;
  }
  return count;
}

enum class MatchResult { kMatch, kNoMatch, kStopped };

// Whether `value` matches `pattern` (both NUL-terminated) under `rules`, `other` being the escape
// character of LIKE, or GLOB's class opener. The rules are SQLite's: a run of `all` (with `one`s
// among them, each taking a character) matches any text; after it the rest of the pattern is tried
// at each later place where its first character occurs, and once a later `all` is reached the
// earlier places are not tried again (what the later one cannot match from its first place it
// cannot match from a later one either). So one place is kept to go back to, the last `all`'s, and
// the work is at most the pattern's length times the value's; the meter counts it.
MatchResult match_pattern(const unsigned char* pattern, const unsigned char* value, const PatternRules& rules,
                          std::uint32_t other, WorkMeter& meter) {
  enum class Resume { kNone, kByte, kCharacter, kEveryPlace };
  Resume resume = Resume::kNone;
  const unsigned char* resume_pattern = nullptr;  // where the pattern goes on after the last `all`
  const unsigned char* next_place = nullptr;      // where the search for the next place starts
  std::uint32_t wanted = 0;                       // the character the next place starts with
  std::array<char, 3> stops{};                    // ... as bytes, either case for LIKE
  bool halted = false;                            // the running query must stop
  // Moves to the next place after the last `all`; false when there is none.
  auto next = [&](const unsigned char*& p, const unsigned char*& s) -> bool {
    switch (resume) {
      case Resume::kNone:
        return false;
      case Resume::kByte: {
        const unsigned char* at =
            next_place + std::strcspn(reinterpret_cast<const char*>(next_place), stops.data());
        if (meter.stopped(at - next_place + 1)) return !(halted = true);
        if (*at == 0) return false;
        next_place = at + 1;
        break;
      }
      case Resume::kCharacter: {
        const unsigned char* at = next_place;
        std::uint32_t c = 0;
        while ((c = read_character(at)) != 0 && c != wanted) {
        }
        if (meter.stopped(at - next_place + 1)) return !(halted = true);
        if (c == 0) return false;
        next_place = at;
        break;
      }
      case Resume::kEveryPlace: {
        if (*next_place == 0) return false;
        if (meter.stopped(1)) return !(halted = true);
        s = next_place;
        p = resume_pattern;
        if (*next_place++ >= 0xc0) {
          while (continuation_byte(*next_place)) ++next_place;
        }
        return true;
      }
    }
    s = next_place;
    p = resume_pattern;
    return true;
  };

  const unsigned char* p = pattern;
  const unsigned char* s = value;
  const unsigned char* escaped = nullptr;
  auto stopped_or = [&](MatchResult result) { return halted ? MatchResult::kStopped : result; };
  for (;;) {
    // A mismatch goes on at the next place after the last `all`, or ends without a match.
    auto mismatch = [&]() -> bool { return next(p, s); };
    if (meter.stopped(1)) return MatchResult::kStopped;
    std::uint32_t c = read_character(p);
    if (c == 0) {
      if (*s == 0) return MatchResult::kMatch;
      if (mismatch()) continue;
      return stopped_or(MatchResult::kNoMatch);
    }
    if (c == rules.all) {
      while ((c = read_character(p)) == rules.all || (c == rules.one && rules.one != 0)) {
        if (c == rules.one && read_character(s) == 0) return MatchResult::kNoMatch;
      }
      if (c == 0) return MatchResult::kMatch;
      if (c == other) {
        if (rules.set == 0) {
          c = read_character(p);
          if (c == 0) return MatchResult::kNoMatch;
        } else {
          // A class right after the wildcard: tried at every place.
          resume = Resume::kEveryPlace;
          resume_pattern = p - 1;
          next_place = s;
          if (next(p, s)) continue;
          return stopped_or(MatchResult::kNoMatch);
        }
      }
      resume_pattern = p;
      next_place = s;
      wanted = c;
      if (c < 0x80) {
        resume = Resume::kByte;
        stops[0] = static_cast<char>(rules.no_case ? ascii_upper(c) : c);
        stops[1] = static_cast<char>(rules.no_case ? ascii_lower(c) : c);
      } else {
        resume = Resume::kCharacter;
      }
      if (next(p, s)) continue;
      return stopped_or(MatchResult::kNoMatch);
    }
    if (c == other) {
      if (rules.set == 0) {
        c = read_character(p);
        if (c == 0) {
          if (mismatch()) continue;
          return stopped_or(MatchResult::kNoMatch);
        }
        escaped = p;
      } else {
        // A class: [abc], [a-z], [^...], a ']' first stands for itself.
        std::uint32_t prior = 0;
        bool seen = false;
        bool invert = false;
        c = read_character(s);
        std::uint32_t c2 = c == 0 ? 0 : read_character(p);
        if (c != 0) {
          if (c2 == '^') {
            invert = true;
            c2 = read_character(p);
          }
          if (c2 == ']') {
            if (c == ']') seen = true;
            c2 = read_character(p);
          }
          while (c2 != 0 && c2 != ']') {
            if (c2 == '-' && p[0] != ']' && p[0] != 0 && prior > 0) {
              c2 = read_character(p);
              if (c >= prior && c <= c2) seen = true;
              prior = 0;
            } else {
              if (c == c2) seen = true;
              prior = c2;
            }
            c2 = read_character(p);
          }
        }
        if (c == 0 || c2 == 0 || seen == invert) {
          if (mismatch()) continue;
          return stopped_or(MatchResult::kNoMatch);
        }
        continue;
      }
    }
    const std::uint32_t c2 = read_character(s);
    if (c == c2) continue;
    if (rules.no_case && c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == rules.one && p != escaped && c2 != 0) continue;
    if (mismatch()) continue;
    return stopped_or(MatchResult::kNoMatch);
  }
}

// like(pattern, value [, escape]) and glob(pattern, value): SQLite's results, the pattern's length
// bounded by the connection's limit as SQLite bounds it.
template <bool kGlobFunction>
void match_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  State& state = state_of(context);
  if (state.like_doesnt_match_blobs &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  if (sqlite3_value_bytes(argv[0]) >
      sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  PatternRules rules = kGlobFunction ? state.glob : state.like;
  std::uint32_t other = rules.set;
  if (argc == 3) {
    const unsigned char* escape = sqlite3_value_text(argv[2]);
    if (escape == nullptr) return;
    if (character_count(escape) != 1) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    other = read_character(escape);
    if (other == rules.all) rules.all = 0;
    if (other == rules.one) rules.one = 0;
  }
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* value = sqlite3_value_text(argv[1]);
  if (pattern == nullptr || value == nullptr) return;
  switch (match_pattern(pattern, value, rules, other, state.meter)) {
    case MatchResult::kMatch:
      sqlite3_result_int(context, 1);
      return;
    case MatchResult::kNoMatch:
      sqlite3_result_int(context, 0);
      return;
    case MatchResult::kStopped:
      sqlite3_result_error(context, kInterrupted, -1);
      return;
  }
}

// ---- Collations ----

// Compares [a, a + n) with [b, b + n) in slices, counting the work; sets `stopped` when the
// running query must end (the order given then is only the lengths', and the query fails anyway).
template <class Compare>
int compare_in_slices(WorkMeter& meter, const unsigned char* a, const unsigned char* b, std::size_t n,
                      bool& stopped, Compare compare) {
  for (std::size_t at = 0; at < n;) {
    const std::size_t slice = std::min<std::size_t>(n - at, kWorkPerCheck);
    if (meter.stopped(static_cast<std::int64_t>(slice))) {
      stopped = true;
      return 0;
    }
    std::size_t stop_at = 0;
    const int order = compare(a + at, b + at, slice, stop_at);
    if (order != 0 || stop_at < slice) return order;
    at += slice;
  }
  return 0;
}

int length_order(int a, int b) { return (a > b) - (a < b); }

// NOCASE: the bytes compared with ASCII letters in lower case, up to the shorter length or a NUL in
// the first, then the longer is greater.
int nocase_collation(void* data, int a_bytes, const void* a, int b_bytes, const void* b) {
  auto& state = *static_cast<State*>(data);
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  bool stopped = false;
  const int order = compare_in_slices(
      state.meter, x, y, static_cast<std::size_t>(std::min(a_bytes, b_bytes)), stopped,
      [](const unsigned char* p, const unsigned char* q, std::size_t n, std::size_t& stop_at) {
        for (std::size_t i = 0; i < n; ++i) {
          const auto lp = static_cast<int>(ascii_lower(p[i]));
          const auto lq = static_cast<int>(ascii_lower(q[i]));
          if (p[i] == 0 || lp != lq) {
            stop_at = i;
            return lp - lq;
          }
        }
        stop_at = n;
        return 0;
      });
  if (stopped) return length_order(a_bytes, b_bytes);
  return order != 0 ? order : a_bytes - b_bytes;
}

// RTRIM: BINARY once trailing spaces are left out of both.
int rtrim_collation(void* data, int a_bytes, const void* a, int b_bytes, const void* b) {
  auto& state = *static_cast<State*>(data);
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  const int full_a = a_bytes;
  const int full_b = b_bytes;
  bool stopped = false;
  // The length without trailing spaces, the work counted as it goes.
  auto trimmed = [&](const unsigned char* text, int bytes) {
    int end = bytes;
    while (end > 0 && text[end - 1] == ' ' && !stopped) {
      --end;
      if ((bytes - end) % kWorkPerCheck == 0) stopped = state.meter.stopped(kWorkPerCheck);
    }
    return end;
  };
  a_bytes = trimmed(x, a_bytes);
  b_bytes = trimmed(y, b_bytes);
  if (stopped) return length_order(full_a, full_b);
  const int order = compare_in_slices(
      state.meter, x, y, static_cast<std::size_t>(std::min(a_bytes, b_bytes)), stopped,
      [](const unsigned char* p, const unsigned char* q, std::size_t n, std::size_t& stop_at) {
        stop_at = n;
        return std::memcmp(p, q, n);
      });
  if (stopped) return length_order(full_a, full_b);
  return order != 0 ? order : a_bytes - b_bytes;
}

// ---- JSON ----

// A JSON function that takes paths, checked by the store: its arguments from the second on alternate
// paths and values when `values` is set, else are all paths. It is registered for every count of
// arguments, or from `least_arguments` on: with fewer, SQLite's own runs as it is.
//   Left to SQLite: json_extract() of one path, ->, ->>, json_type() and json_array_length(). They
// look a path up without building it, so their recursion goes no deeper than the document's
// nesting, which SQLite bounds (2000), and their cost is linear in their arguments; they are the
// ones ordinary queries call on every row.
struct JsonFunction {
  const char* name;
  int least_arguments;  // -1: any count
  bool values;
};
constexpr JsonFunction kJsonFunctions[] = {
    {"json_extract", 3, false}, {"json_remove", -1, false}, {"json_set", -1, true},
    {"json_insert", -1, true},  {"json_replace", -1, true},
};

// The parts of a JSON path ("$.a[0]."b.c"" has three), as SQLite splits it; a path that is not a
// text starting with '$' counts as one. What SQLite would refuse as malformed
// counts only as far as it reads.
std::size_t path_parts(sqlite3_value* path) {
  if (sqlite3_value_type(path) != SQLITE_TEXT) return 1;
  const unsigned char* p = sqlite3_value_text(path);
  if (p == nullptr || p[0] != '$') return 1;
  std::size_t parts = 0;
  for (std::size_t i = 1; p[i] != 0;) {
    if (p[i] == '.') {
      ++parts;
      ++i;
      if (p[i] == '"') {
        ++i;
        while (p[i] != 0 && p[i] != '"') ++i;
        if (p[i] != 0) ++i;
      } else {
        while (p[i] != 0 && p[i] != '.' && p[i] != '[') ++i;
      }
    } else if (p[i] == '[') {
      ++parts;
      while (p[i] != 0 && p[i] != ']') ++i;
      if (p[i] != 0) ++i;
    } else {
      ++i;
    }
  }
  return parts;
}

// `sql` prepared on the private connection, or nullptr after setting the context's error.
sqlite3_stmt* prepare_builtin(sqlite3_context* context, State& state, const std::string& sql) {
  if (state.builtins == nullptr) {
    if (sqlite3_open_v2(":memory:", &state.builtins, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(state.builtins);
      state.builtins = nullptr;
      sqlite3_result_error_nomem(context);
      return nullptr;
    }
    sqlite3_limit(state.builtins, SQLITE_LIMIT_LENGTH, static_cast<int>(state.max_value_bytes));
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(state.builtins, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_result_error(context, sqlite3_errmsg(state.builtins), -1);
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

// The call of function `index` with `argc` arguments, none of them a JSON value, prepared once;
// `sql` builds its text. nullptr after setting the context's error.
template <class Sql>
sqlite3_stmt* plain_call(sqlite3_context* context, State& state, std::size_t index, int argc, Sql sql) {
  auto& calls = state.plain_calls[index];
  const auto slot = static_cast<std::size_t>(argc);
  if (slot >= calls.size()) calls.resize(slot + 1, nullptr);
  if (calls[slot] == nullptr) calls[slot] = prepare_builtin(context, state, sql());
  return calls[slot];
}

// The call `sql` (with JSON values among its arguments), prepared once while few such are kept.
sqlite3_stmt* other_call(sqlite3_context* context, State& state, const std::string& sql) {
  if (const auto found = state.statements.find(sql); found != state.statements.end()) return found->second;
  if (state.statements.size() >= kBuiltinStatements) {
    for (auto& [text, statement] : state.statements) sqlite3_finalize(statement);
    state.statements.clear();
  }
  sqlite3_stmt* statement = prepare_builtin(context, state, sql);
  if (statement == nullptr) return nullptr;
  try {
    state.statements.emplace(sql, statement);
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  return statement;
}

// Runs SQLite's own function through `call` (its arguments bound as ?1...?n) and gives its result, a
// JSON text keeping its subtype.
void run_builtin(sqlite3_context* context, State& state, sqlite3_stmt* call, int argc, sqlite3_value** argv) {
  if (call == nullptr) return;
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(call, i + 1, argv[i]);
  const int rc = sqlite3_step(call);
  if (rc == SQLITE_ROW) {
    sqlite3_value* result = sqlite3_column_value(call, 0);
    sqlite3_result_value(context, result);
    if (sqlite3_value_subtype(result) == kJsonSubtype) sqlite3_result_subtype(context, kJsonSubtype);
  } else if ((rc & 0xff) == SQLITE_NOMEM) {
    sqlite3_result_error_nomem(context);
  } else if ((rc & 0xff) == SQLITE_TOOBIG) {
    sqlite3_result_error_toobig(context);
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(state.builtins), -1);
  }
  sqlite3_reset(call);
  sqlite3_clear_bindings(call);
}

// A JSON function that takes paths, checked, then SQLite's own.
template <std::size_t kIndex>
void json_function_checked(sqlite3_context* context, int argc, sqlite3_value** argv) {
  constexpr JsonFunction function = kJsonFunctions[kIndex];
  State& state = state_of(context);
  const std::int64_t document = argc > 0 ? sqlite3_value_bytes(argv[0]) : 0;
  std::int64_t paths = 0;
  for (int i = 1; i < argc; i += function.values ? 2 : 1) {
    ++paths;
    if (path_parts(argv[i]) > kJsonPathParts) {
      sqlite3_result_error(context,
                           ("A JSON path may hold at most " + std::to_string(kJsonPathParts) + " parts (" +
                            function.name + ")")
                               .c_str(),
                           -1);
      return;
    }
  }
  if (paths > 1 && state.host.untrusted() && document > kJsonPathWork / paths) {
    sqlite3_result_error(context,
                         (std::string(function.name) +
                          "() of this many paths over a document this long exceeds the store's work limit "
                          "for one call (the paths times the document's length may be at most " +
                          std::to_string(kJsonPathWork) + ")")
                             .c_str(),
                         -1);
    return;
  }
  if (state.meter.stopped(document * std::max<std::int64_t>(paths, 1))) {
    sqlite3_result_error(context, kInterrupted, -1);
    return;
  }
  // The call as SQL; a JSON value argument stays JSON through json(), as a bound parameter has no
  // subtype.
  auto json_value = [&](int i) {
    return function.values && i >= 2 && i % 2 == 0 && sqlite3_value_type(argv[i]) == SQLITE_TEXT &&
           sqlite3_value_subtype(argv[i]) == kJsonSubtype;
  };
  bool any_json_value = false;
  for (int i = 2; i < argc && !any_json_value; ++i) any_json_value = json_value(i);
  auto sql = [&] {
    std::string text = "SELECT ";
    text += function.name;
    text += '(';
    for (int i = 0; i < argc; ++i) {
      if (i > 0) text += ", ";
      const std::string parameter = "?" + std::to_string(i + 1);
      text += json_value(i) ? "json(" + parameter + ")" : parameter;
    }
    return text + ')';
  };
  run_builtin(
      context, state,
      any_json_value ? other_call(context, state, sql()) : plain_call(context, state, kIndex, argc, sql),
      argc, argv);
}

template <std::size_t kIndex>
void json_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    json_function_checked<kIndex>(context, argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

template <std::size_t... kIndex>
constexpr auto json_functions(std::index_sequence<kIndex...>) {
  return std::array<void (*)(sqlite3_context*, int, sqlite3_value**), sizeof...(kIndex)>{
      &json_function<kIndex>...};
}

// json_patch(): SQLite's own, after a check of its work when an untrusted query calls it.
void json_patch(sqlite3_context* context, int argc, sqlite3_value** argv) {
  State& state = state_of(context);
  const std::int64_t work =
      static_cast<std::int64_t>(sqlite3_value_bytes(argv[0])) * sqlite3_value_bytes(argv[1]);
  if (state.host.untrusted() && work > kJsonPatchWork) {
    sqlite3_result_error(context,
                         "json_patch() of values this long exceeds the store's work limit for one call (the "
                         "product of their lengths may be at most 1073741824)",
                         -1);
    return;
  }
  if (state.meter.stopped(sqlite3_value_bytes(argv[0]) + sqlite3_value_bytes(argv[1]))) {
    sqlite3_result_error(context, kInterrupted, -1);
    return;
  }
  try {
    run_builtin(context, state,
                plain_call(context, state, std::size(kJsonFunctions), argc,
                           [] { return std::string("SELECT json_patch(?1, ?2)"); }),
                argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

namespace detail {

class SQLiteFunctions : public State {
 public:
  using State::State;
};

void ReleaseSQLiteFunctions::operator()(SQLiteFunctions* functions) const noexcept { delete functions; }

SQLiteFunctionsPtr register_functions(sqlite3* db, FunctionHost& host, std::size_t max_value_bytes) {
  SQLiteFunctionsPtr functions(new SQLiteFunctions(host, max_value_bytes));
  State* state = functions.get();
  // One list of prepared calls per JSON function, and json_patch()'s last.
  state->plain_calls.resize(std::size(kJsonFunctions) + 1);
  constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // As SQLite's JSON functions: deterministic, not innocuous.
  constexpr int kJson = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  struct Entry {
    const char* name;
    int arguments;
    int flags;
    void (*function)(sqlite3_context*, int, sqlite3_value**);
  };
  std::vector<Entry> entries = {
      {"instr", 2, kPure, &TextFunctions::instr},   {"replace", 3, kPure, &TextFunctions::replace},
      {"trim", 1, kPure, &TextFunctions::trim<3>},  {"trim", 2, kPure, &TextFunctions::trim<3>},
      {"ltrim", 1, kPure, &TextFunctions::trim<1>}, {"ltrim", 2, kPure, &TextFunctions::trim<1>},
      {"rtrim", 1, kPure, &TextFunctions::trim<2>}, {"rtrim", 2, kPure, &TextFunctions::trim<2>},
      {"like", 2, kPure, &match_function<false>},   {"like", 3, kPure, &match_function<false>},
      {"glob", 2, kPure, &match_function<true>},    {"json_patch", 2, kJson, &json_patch},
  };
  constexpr auto kJsonEntries = json_functions(std::make_index_sequence<std::size(kJsonFunctions)>());
  const int most_arguments = sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, -1);
  for (std::size_t i = 0; i < kJsonEntries.size(); ++i) {
    const JsonFunction& function = kJsonFunctions[i];
    if (function.least_arguments < 0) {
      entries.push_back({function.name, -1, kJson, kJsonEntries[i]});
    } else {
      for (int arguments = function.least_arguments; arguments <= most_arguments; ++arguments)
        entries.push_back({function.name, arguments, kJson, kJsonEntries[i]});
    }
  }
  for (const Entry& entry : entries) {
    if (sqlite3_create_function_v2(db, entry.name, entry.arguments, entry.flags, state, entry.function,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw SQLError("The store cannot register " + std::string(entry.name) + "() on its connection");
    }
  }
  for (const auto& [name, compare] :
       {std::pair{"NOCASE", &nocase_collation}, std::pair{"RTRIM", &rtrim_collation}}) {
    if (sqlite3_create_collation_v2(db, name, SQLITE_UTF8, state, compare, nullptr) != SQLITE_OK)
      throw SQLError("The store cannot register the collation " + std::string(name) + " on its connection");
  }
  return functions;
}

bool register_like(sqlite3* db, SQLiteFunctions& functions, bool case_sensitive) {
  State* state = &functions;
  state->like = case_sensitive ? kLikeCaseSensitive : kLike;
  constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (int arguments : {2, 3}) {
    if (sqlite3_create_function_v2(db, "like", arguments, kPure, state, &match_function<false>, nullptr,
                                   nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

}  // namespace detail
}  // namespace zorv_datastore::sql_data_store
