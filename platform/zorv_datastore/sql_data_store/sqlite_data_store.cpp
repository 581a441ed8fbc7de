#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_datastore/sql_data_store/sqlite_memory.hpp"
#include "zorv_datastore/sql_data_store/sqlite_temp_files.hpp"
#include "zorv_host/text.hpp"

namespace zorv_datastore::sql_data_store {
namespace {

namespace asio = boost::asio;
using detail::BudgetSlices;
using detail::SQLiteAllocator;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rows read between two turns given to the other tasks of the loop.
constexpr std::size_t kRowsPerSlice = 512;
// SQLite instructions between two calls back into the store while a statement steps (a few
// microseconds of work), and the SQLite work between two turns given to the loop.
constexpr int kInstructionsPerCallBack = 1000;
constexpr Clock::duration kWorkPerTurn = 2ms;
// Ready handlers run in one turn at most, so that a task that keeps yielding cannot hold the step.
constexpr int kHandlersPerTurn = 128;
// How often a query that waits for another store's step to return looks again.
constexpr zorv_host::Duration kStepWaitPoll = 1ms;
// SQLite's own ceiling on its length limit.
constexpr std::size_t kMaxValueBytesCeiling = 1'000'000'000;

// The longest LIKE or GLOB pattern of an untrusted query: matching costs up to the pattern's length
// times the value's.
constexpr int kLikePatternBytes = 100;
// The most work one json_patch() of an untrusted query may take, as the product of its arguments'
// lengths: merging compares each key of the patch with each key of the target.
constexpr std::int64_t kJsonPatchWork = std::int64_t{1} << 30;
// Bytes compared by the store's trim() between two looks at the clock.
constexpr std::int64_t kTrimWorkPerCheck = std::int64_t{1} << 16;
// SQLite's subtype of a value that holds JSON.
constexpr unsigned int kJsonSubtype = 74;

constexpr std::string_view kRefusal = "Only one read-only SQL statement may run: ";

[[noreturn]] void refuse(std::string_view reason) {
  throw SQLError(std::string(kRefusal) + std::string(reason));
}

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::string hex(const void* data, int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(static_cast<std::size_t>(size) * 2);
  for (int i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

// What the copy of a result costs in memory, counted toward `max_result_bytes`: each row its place
// in the table and its block of cells (the value objects), each text that does not fit inside its
// object a block of its own (a blob is copied as its hexadecimal text), and the column names.
// Blocks are counted as the heap gives them: a header and rounding to 16 bytes, at least 32.
std::size_t heap_block(std::size_t bytes) { return std::max<std::size_t>((bytes + 8 + 15) / 16 * 16, 32); }

std::size_t text_cost(std::size_t bytes) {
  static const std::size_t inline_bytes = std::string().capacity();
  return bytes <= inline_bytes ? 0 : heap_block(bytes + 1);
}

std::size_t row_cost(std::size_t columns) { return heap_block(columns * sizeof(zorv_host::Value)); }

std::size_t cell_cost(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_TEXT:
      return text_cost(static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB:
      return text_cost(static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) * 2);
    default:
      return 0;
  }
}

// SQLite could not build a cell's bytes (a zeroblob expanded, a text converted) within the query's
// memory budget.
struct CellOutOfMemory {};

zorv_host::Value cell(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return zorv_host::Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return zorv_host::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      if (text == nullptr) throw CellOutOfMemory{};
      return zorv_host::Value(
          std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      const int size = sqlite3_column_bytes(statement, column);
      if (blob == nullptr && size > 0) throw CellOutOfMemory{};
      return zorv_host::Value(hex(blob, size));
    }
    default:
      return zorv_host::Value();
  }
}

// Functions an untrusted query may call: those of the linked SQLite's build that only compute a
// value from their arguments, the rows or the connection's counters (core scalar, aggregate, window,
// date and time, JSON and math functions; `like`, `glob`, `match`, `->` and `->>` are the functions
// behind their operators) and the full-text search functions that read. Left out: what changes the
// engine or reaches past SQL (fts3_tokenizer, load_extension, the FTS5 API handle fts5), what writes
// (the full-text optimize), what writes to the application's log (sqlite_log), and the R*Tree
// debugging functions that decode raw node blobs (rtreenode, rtreedepth, rtreecheck). A function a
// newer SQLite adds stays refused until it is listed here.
// clang-format off
constexpr auto kAllowedFunctions = std::to_array<std::string_view>({
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "bm25",
    "ceil", "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist",
    "current_date", "current_time", "current_timestamp", "date", "datetime", "degrees",
    "dense_rank", "exp", "first_value", "floor", "format", "glob", "group_concat", "hex",
    "highlight", "ifnull", "iif", "instr", "json", "json_array", "json_array_length",
    "json_extract", "json_group_array", "json_group_object", "json_insert", "json_object",
    "json_patch", "json_quote", "json_remove", "json_replace", "json_set", "json_type",
    "json_valid", "julianday", "lag", "last_insert_rowid", "last_value", "lead", "length", "like",
    "likelihood", "likely", "ln", "log", "log10", "log2", "lower", "ltrim", "match", "matchinfo",
    "max", "min", "mod", "nth_value", "ntile", "nullif", "offsets", "percent_rank", "pi", "pow",
    "power", "printf", "quote", "radians", "random", "randomblob", "rank", "replace", "round",
    "row_number", "rtrim", "sign", "sin", "sinh", "snippet", "soundex", "sqlite_compileoption_get",
    "sqlite_compileoption_used", "sqlite_source_id", "sqlite_version", "sqrt", "strftime", "substr",
    "substring", "sum", "tan", "tanh", "time", "total", "total_changes", "trim", "trunc", "typeof",
    "unicode", "unixepoch", "unlikely", "upper", "zeroblob"});
// clang-format on
static_assert(std::is_sorted(kAllowedFunctions.begin(), kAllowedFunctions.end()));

// Pragmas an untrusted query may run, with any argument (a table or index name): they only read the
// catalogue.
constexpr auto kCatalogPragmas = std::to_array<std::string_view>({
    "collation_list",
    "compile_options",
    "database_list",
    "foreign_key_list",
    "function_list",
    "index_info",
    "index_list",
    "index_xinfo",
    "module_list",
    "pragma_list",
    "table_info",
    "table_list",
    "table_xinfo",
});
static_assert(std::is_sorted(kCatalogPragmas.begin(), kCatalogPragmas.end()));
// Pragmas it may only read (no argument, which would set them): two the full-text modules read while
// they open a table or run a query, and two of the settings the query runs under.
constexpr auto kValuePragmas =
    std::to_array<std::string_view>({"data_version", "page_size", "query_only", "trusted_schema"});
static_assert(std::is_sorted(kValuePragmas.begin(), kValuePragmas.end()));

// SQLite's name of a pragma, function or table in lower case ("" for none).
std::string lower_name(const char* text) { return zorv_host::lower(text != nullptr ? text : ""); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// Why the authorizer refuses `action` of an untrusted query, or "" when it allows it. Writes to the
// database's content make a statement not read-only, which `query` checks once it is prepared;
// these change the connection, run a pragma or call a function, and SQLite deems them read-only.
std::string refusal_reason(int action, const char* detail1, const char* detail2) {
  switch (action) {
    case SQLITE_ATTACH:
      return "the statement is not read-only (ATTACH)";
    case SQLITE_DETACH:
      return "the statement is not read-only (DETACH)";
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return "the statement is not read-only (transaction control)";
    case SQLITE_PRAGMA: {
      // A table-valued pragma (pragma_table_info) runs its pragma while the query steps, with the
      // function's argument as the pragma's.
      const std::string name = lower_name(detail1);
      if (listed(kCatalogPragmas, name)) return "";
      if (listed(kValuePragmas, name))
        return detail2 == nullptr ? "" : "the pragma " + name + " may only be read";
      return "the pragma " + name + " is not allowed";
    }
    case SQLITE_FUNCTION: {
      const std::string name = lower_name(detail2);
      return listed(kAllowedFunctions, name) ? "" : "the function " + name + "() is not allowed";
    }
    case SQLITE_READ:
      // The table of the connection's prepared statements shows their SQL: another caller's query
      // that waits between two slices of rows, with the values written into it.
      return lower_name(detail1) == "sqlite_stmt" ? "the table sqlite_stmt is not allowed" : "";
    default:
      return "";
  }
}

// Sets one of the connection's flags; SQLError when SQLite does not take it.
void configure(sqlite3* db, int option, int value, std::string_view name) {
  int applied = -1;
  if (sqlite3_db_config(db, option, value, &applied) != SQLITE_OK || applied != value)
    throw SQLError("The store cannot set " + std::string(name) + " on its connection");
}

int configured(sqlite3* db, int option) {
  int value = 0;
  sqlite3_db_config(db, option, -1, &value);
  return value;
}

void execute_owner_pragma(sqlite3* db, const char* pragma) {
  char* error = nullptr;
  if (sqlite3_exec(db, pragma, nullptr, nullptr, &error) == SQLITE_OK) return;
  std::string message = error != nullptr ? error : "unknown error";
  sqlite3_free(error);
  throw SQLError("The store cannot run " + std::string(pragma) + ": " + message);
}

// The io_contexts on this thread whose loop is inside a step that gives turns, innermost last. While
// a loop is in one, no other statement of that loop steps or prepares: the step would run on top
// of the first, which could then neither end nor be cancelled before it.
thread_local std::vector<const asio::io_context*> loops_in_step;

bool in_step(const asio::io_context* loop) {
  return loop != nullptr &&
         std::find(loops_in_step.begin(), loops_in_step.end(), loop) != loops_in_step.end();
}

// `now + budget`, or the clock's end when that lies beyond it.
Clock::time_point deadline_after(std::chrono::milliseconds budget) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return budget >= room ? Clock::time_point::max() : now + budget;
}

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

}  // namespace

// The store's own instr(), replace() and trim(), ltrim(), rtrim(): SQLite's results, in time linear in
// the arguments (SQLite's own take the product of the arguments' lengths inside one call, where
// neither the time limit nor a cancellation can end them), and json_patch() refused past a work
// limit in untrusted queries.
struct SQLiteDataStore::Functions {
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
    auto* store = static_cast<SQLiteDataStore*>(sqlite3_user_data(context));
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
      if (!store->must_stop()) return false;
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

  // SQLite's own json_patch, run on the store's private connection, after a check of its work when
  // an untrusted query calls it.
  static void json_patch(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* store = static_cast<SQLiteDataStore*>(sqlite3_user_data(context));
    if (store->phase_ != Phase::kOwner) {
      const std::int64_t work =
          static_cast<std::int64_t>(sqlite3_value_bytes(argv[0])) * sqlite3_value_bytes(argv[1]);
      if (work > kJsonPatchWork) {
        sqlite3_result_error(
            context,
            "json_patch() of values this long exceeds the store's work limit for one call (the "
            "product of their lengths may be at most 1073741824)",
            -1);
        return;
      }
    }
    if (store->json_patch_ == nullptr) {
      if (store->json_patch_db_ == nullptr &&
          sqlite3_open_v2(":memory:", &store->json_patch_db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(store->json_patch_db_);
        store->json_patch_db_ = nullptr;
        sqlite3_result_error_nomem(context);
        return;
      }
      sqlite3_limit(store->json_patch_db_, SQLITE_LIMIT_LENGTH,
                    static_cast<int>(store->options_.max_value_bytes));
      if (sqlite3_prepare_v2(store->json_patch_db_, "SELECT json_patch(?1, ?2)", -1, &store->json_patch_,
                             nullptr) != SQLITE_OK) {
        sqlite3_result_error(context, sqlite3_errmsg(store->json_patch_db_), -1);
        return;
      }
    }
    sqlite3_stmt* patch = store->json_patch_;
    sqlite3_bind_value(patch, 1, argv[0]);
    sqlite3_bind_value(patch, 2, argv[1]);
    const int rc = sqlite3_step(patch);
    if (rc == SQLITE_ROW) {
      sqlite3_result_value(context, sqlite3_column_value(patch, 0));
      if (sqlite3_column_type(patch, 0) == SQLITE_TEXT) sqlite3_result_subtype(context, kJsonSubtype);
    } else if ((rc & 0xff) == SQLITE_NOMEM) {
      sqlite3_result_error_nomem(context);
    } else if ((rc & 0xff) == SQLITE_TOOBIG) {
      sqlite3_result_error_toobig(context);
    } else {
      sqlite3_result_error(context, sqlite3_errmsg(store->json_patch_db_), -1);
    }
    sqlite3_reset(patch);
    sqlite3_clear_bindings(patch);
  }

  static void register_all(SQLiteDataStore& store) {
    sqlite3* db = store.db_;
    constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    struct Entry {
      const char* name;
      int arguments;
      int flags;
      void (*function)(sqlite3_context*, int, sqlite3_value**);
    };
    const Entry entries[] = {
        {"instr", 2, kPure, &instr},
        {"replace", 3, kPure, &replace},
        {"trim", 1, kPure, &trim<3>},
        {"trim", 2, kPure, &trim<3>},
        {"ltrim", 1, kPure, &trim<1>},
        {"ltrim", 2, kPure, &trim<1>},
        {"rtrim", 1, kPure, &trim<2>},
        {"rtrim", 2, kPure, &trim<2>},
        // As SQLite's JSON functions: deterministic, not innocuous.
        {"json_patch", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &json_patch},
    };
    for (const Entry& entry : entries) {
      if (sqlite3_create_function_v2(db, entry.name, entry.arguments, entry.flags, &store, entry.function,
                                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw SQLError("The store cannot register " + std::string(entry.name) + "() on its connection");
      }
    }
  }
};

// What the call back of one step needs: the loop to give turns to, the query task's cancellation,
// the query's time limit, and what the call backs saw.
struct SQLiteDataStore::Turns {
  asio::io_context* loop = nullptr;
  asio::cancellation_state cancellation;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point next_turn;
  bool cancelled = false;
  bool timed_out = false;
  std::exception_ptr loop_error;

  bool cancellation_requested() {
    if (cancellation.cancelled() == asio::cancellation_type::none) return false;
    cancelled = true;
    return true;
  }
  // Whether the step must end at `now`: the query is cancelled or out of time (both noted).
  bool must_end(Clock::time_point now) {
    if (cancellation_requested()) return true;
    if (now < deadline) return false;
    timed_out = true;
    return true;
  }
};

// SQLite's progress handler: non-zero interrupts the statement.
int SQLiteDataStore::on_progress(void* data) noexcept {
  auto& turns = *static_cast<Turns*>(data);
  const Clock::time_point now = Clock::now();
  if (turns.must_end(now)) return 1;
  if (turns.loop == nullptr || now < turns.next_turn) return 0;
  try {
    const detail::QueryMemoryPause pause;
    for (int i = 0; i < kHandlersPerTurn && turns.loop->poll_one() > 0; ++i) {
    }
  } catch (...) {
    // Not ours to handle: it leaves the loop once the step has returned. The step ends now, so that
    // the loop's other work (the query's own deadline among it) is not held up behind it.
    turns.loop_error = std::current_exception();
    return 1;
  }
  if (turns.cancellation_requested()) return 1;
  turns.next_turn = Clock::now() + kWorkPerTurn;
  return 0;
}

bool SQLiteDataStore::must_stop() noexcept { return turns_ != nullptr && turns_->must_end(Clock::now()); }

// Puts the connection in `phase` for one synchronous SQLite call, and back as it was after it.
class SQLiteDataStore::Restriction {
 public:
  Restriction(SQLiteDataStore& store, Phase phase) : store_(store), previous_(store.phase_) {
    store_.phase_ = phase;
    store_.refused_reason_.clear();
  }
  ~Restriction() { store_.phase_ = previous_; }
  Restriction(const Restriction&) = delete;
  Restriction& operator=(const Restriction&) = delete;

 private:
  SQLiteDataStore& store_;
  Phase previous_;
};

// One step: the connection is marked as stepping (on `turns.loop`) and calls `turns` back. When the
// step returns, the call back and the marks that were there before are put back.
class SQLiteDataStore::Stepping {
 public:
  Stepping(SQLiteDataStore& store, Turns& turns)
      : store_(store),
        restriction_(store, Phase::kStepping),
        previous_turns_(store.turns_),
        previous_loop_(store.stepping_loop_),
        gives_turns_(turns.loop != nullptr) {
    turns.next_turn = Clock::now() + kWorkPerTurn;
    if (gives_turns_) loops_in_step.push_back(turns.loop);
    store_.turns_ = &turns;
    store_.stepping_loop_ = turns.loop;
    sqlite3_progress_handler(store_.db_, kInstructionsPerCallBack, &SQLiteDataStore::on_progress, &turns);
  }
  ~Stepping() {
    if (previous_turns_ != nullptr) {
      sqlite3_progress_handler(store_.db_, kInstructionsPerCallBack, &SQLiteDataStore::on_progress,
                               previous_turns_);
    } else {
      sqlite3_progress_handler(store_.db_, 0, nullptr, nullptr);
    }
    store_.turns_ = previous_turns_;
    store_.stepping_loop_ = previous_loop_;
    if (gives_turns_) loops_in_step.pop_back();
  }
  Stepping(const Stepping&) = delete;
  Stepping& operator=(const Stepping&) = delete;

 private:
  SQLiteDataStore& store_;
  Restriction restriction_;
  Turns* previous_turns_;
  asio::io_context* previous_loop_;
  bool gives_turns_;
};

SQLiteDataStore::SQLiteDataStore(const std::string& path, SQLiteDataStoreOptions options)
    : options_(options) {
  if (options_.max_value_bytes < 1 || options_.max_value_bytes > kMaxValueBytesCeiling) {
    throw zorv_host::ValueError("max_value_bytes must be between 1 and " +
                                std::to_string(kMaxValueBytesCeiling) + ", got " +
                                std::to_string(options_.max_value_bytes));
  }
  if (options_.max_rows < 1) throw zorv_host::ValueError("max_rows must be at least 1, got 0");
  if (options_.max_result_bytes < 1)
    throw zorv_host::ValueError("max_result_bytes must be at least 1, got 0");
  if (options_.max_query_memory_bytes < 1)
    throw zorv_host::ValueError("max_query_memory_bytes must be at least 1, got 0");
  if (options_.max_duration < std::chrono::milliseconds(1)) {
    throw zorv_host::ValueError("max_duration must be at least 1 ms, got " +
                                std::to_string(options_.max_duration.count()) + " ms");
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           detail::counted_vfs_name());
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SQLError(message);
  }
  try {
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(options_.max_value_bytes));
    // Off for good, the owner's scripts included: the two-argument fts3_tokenizer() reads and plants
    // a C function table by address, and an extension is code loaded into the process.
    configure(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "fts3_tokenizer off");
    configure(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading off");
    Functions::register_all(*this);
    owner_like_pattern_bytes_ = sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    owner_defensive_ = configured(db_, SQLITE_DBCONFIG_DEFENSIVE);
    owner_trusted_schema_ = configured(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA);
    sqlite3_set_authorizer(db_, &SQLiteDataStore::authorize, this);
    harden();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SQLiteDataStore::~SQLiteDataStore() {
  sqlite3_close_v2(db_);
  sqlite3_finalize(json_patch_);
  sqlite3_close(json_patch_db_);
}

void SQLiteDataStore::harden() {
  if (hardened_) return;
  configure(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode");
  configure(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "an untrusted schema");
  execute_owner_pragma(db_, "PRAGMA query_only = 1");
  sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternBytes);
  // Sorter threads would write temporary files the query's budget does not see (it counts the
  // stepping thread's writes); the owner's setting (`PRAGMA threads`) comes back for its scripts.
  owner_worker_threads_ = sqlite3_limit(db_, SQLITE_LIMIT_WORKER_THREADS, 0);
  hardened_ = true;
}

void SQLiteDataStore::relax() {
  hardened_ = false;
  configure(db_, SQLITE_DBCONFIG_DEFENSIVE, owner_defensive_, "the owner's defensive mode");
  configure(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, owner_trusted_schema_, "the owner's trusted schema");
  execute_owner_pragma(db_, "PRAGMA query_only = 0");
  sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, owner_like_pattern_bytes_);
  sqlite3_limit(db_, SQLITE_LIMIT_WORKER_THREADS, owner_worker_threads_);
}

int SQLiteDataStore::authorize(void* store, int action, const char* detail1, const char* detail2, const char*,
                               const char*) {
  auto* self = static_cast<SQLiteDataStore*>(store);
  if (self->phase_ == Phase::kOwner) return SQLITE_OK;
  // Called from SQLite's C code: nothing may be thrown through it.
  try {
    std::string reason = refusal_reason(action, detail1, detail2);
    if (reason.empty()) return SQLITE_OK;
    if (self->refused_reason_.empty()) self->refused_reason_ = std::move(reason);
  } catch (...) {
    if (self->refused_reason_.empty()) self->refused_reason_ = "?";
  }
  return SQLITE_DENY;
}

void SQLiteDataStore::fail(int rc) {
  if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
  if (!refused_reason_.empty()) refuse(refused_reason_);
  throw SQLError(sqlite3_errmsg(db_));
}

zorv_host::Task<void> SQLiteDataStore::wait_for_connection(asio::io_context* loop) {
  for (;;) {
    if (phase_ == Phase::kStepping && (stepping_loop_ == nullptr || stepping_loop_ != loop)) {
      throw zorv_host::RuntimeError(
          "The store cannot run a query on another event loop while one of its statements is running.");
    }
    if (phase_ != Phase::kStepping && !in_step(loop)) co_return;
    co_await zorv_host::sleep(kStepWaitPoll);
  }
}

zorv_host::Task<DataFramePtr> SQLiteDataStore::query(std::string sql) {
  // SQLite reads the text as a C string: a NUL would hide what follows it.
  if (sql.find('\0') != std::string::npos) refuse("the text contains a NUL character");
  if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw SQLError("string or blob too big");

  // Turns are given on the loop's io_context; any other executor gets none.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::io_context* loop = nullptr;
  if (const auto* io_executor = executor.target<asio::io_context::executor_type>())
    loop = &io_executor->context();
  // A task is started inline, up to its first wait: one turn first lets its starter (a deadline, a
  // gather) arm itself before a long step. Then no statement of another query may be in a step.
  // A posted turn needs no timer; a cancellation that came meanwhile is raised.
  co_await asio::post(executor, asio::use_awaitable);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_await zorv_host::sleep(zorv_host::Duration::zero());
  co_await wait_for_connection(loop);

  Turns turns;
  turns.loop = loop;
  turns.deadline = deadline_after(options_.max_duration);
  harden();

  Statement statement;
  const char* tail = nullptr;
  {
    Restriction restriction(*this, Phase::kPreparing);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, &tail);
    statement.reset(raw);
    if (rc != SQLITE_OK) fail(rc);
  }
  if (!statement) refuse("the text holds no statement");
  // What follows the statement may only be white space, comments and semicolons.
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    Restriction restriction(*this, Phase::kPreparing);
    int rc = sqlite3_prepare_v2(db_, tail, -1, &next, &rest);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr || rest == tail) refuse("the text holds more than one statement");
    tail = rest;
  }
  if (sqlite3_stmt_readonly(statement.get()) == 0) refuse("the statement is not read-only");

  const int column_count = sqlite3_column_count(statement.get());
  std::size_t result_bytes =
      sizeof(DataFrame) + heap_block(static_cast<std::size_t>(column_count) * sizeof(std::string));
  auto result_too_large = [&] {
    return SQLError("The query's result exceeds the store's limit of " +
                    std::to_string(options_.max_result_bytes) + " bytes");
  };
  std::vector<std::string> columns;
  columns.reserve(static_cast<std::size_t>(column_count));
  for (int c = 0; c < column_count; ++c) {
    const char* name = sqlite3_column_name(statement.get(), c);
    columns.emplace_back(name != nullptr ? name : "");
    result_bytes += text_cost(columns.back().size());
  }
  if (result_bytes > options_.max_result_bytes) throw result_too_large();

  std::vector<DataFrame::Row> rows;
  const std::size_t bytes_per_row = row_cost(static_cast<std::size_t>(column_count));
  BudgetSlices budget(options_.max_query_memory_bytes);
  for (;;) {
    if (phase_ == Phase::kStepping || in_step(loop)) {
      budget.end();
      co_await wait_for_connection(loop);
    }
    // The owner's script may have run between two slices.
    harden();
    turns.cancellation = co_await asio::this_coro::cancellation_state;
    int rc;
    {
      budget.begin();
      Stepping stepping(*this, turns);
      rc = sqlite3_step(statement.get());
    }
    if (turns.loop_error) {
      asio::post(executor, [error = turns.loop_error] { std::rethrow_exception(error); });
    }
    if (turns.cancelled || turns.loop_error) budget.end();
    if (turns.cancelled) {
      statement.reset();
      co_await zorv_host::sleep(zorv_host::Duration::zero());  // delivers the cancellation
      throw zorv_host::CancelledError();
    }
    if (turns.loop_error) {
      // The loop ends with the handler's exception first; a loop that goes on gets this one.
      statement.reset();
      co_await zorv_host::sleep(zorv_host::Duration::zero());
      throw zorv_host::RuntimeError(
          "The query was interrupted: a handler run while it stepped raised an exception.");
    }
    if (turns.timed_out) {
      throw SQLError("The query's run time exceeds the store's limit of " +
                     std::to_string(options_.max_duration.count()) + " ms");
    }
    if (rc == SQLITE_DONE) break;
    // Every step runs under the memory budget's ceiling: what fails to allocate there is past it.
    auto over_budget = [&] {
      return SQLError("The query's memory exceeds the store's limit of " +
                      std::to_string(options_.max_query_memory_bytes) + " bytes (max_query_memory_bytes)");
    };
    if ((rc & 0xff) == SQLITE_NOMEM) throw over_budget();
    if ((rc & 0xff) == SQLITE_FULL && budget.temporary_files_exceeded()) {
      throw SQLError("The query's temporary files exceed the store's limit of " +
                     std::to_string(options_.max_query_memory_bytes) + " bytes (max_query_memory_bytes)");
    }
    if ((rc & 0xff) == SQLITE_TOOBIG) {
      throw SQLError(std::string(sqlite3_errmsg(db_)) + ": a value may hold at most " +
                     std::to_string(options_.max_value_bytes) + " bytes");
    }
    if (rc != SQLITE_ROW) fail(rc);
    if (rows.size() >= options_.max_rows) {
      throw SQLError("The query's result exceeds the store's limit of " + std::to_string(options_.max_rows) +
                     " rows");
    }
    // The table's array of rows grows by doubling, counted as it grows.
    if (rows.size() == rows.capacity()) {
      const std::size_t capacity = std::max<std::size_t>(rows.capacity() * 2, 16);
      result_bytes += (capacity - rows.capacity()) * sizeof(DataFrame::Row);
      if (result_bytes > options_.max_result_bytes) throw result_too_large();
      rows.reserve(capacity);
    }
    result_bytes += bytes_per_row;
    if (result_bytes > options_.max_result_bytes) throw result_too_large();
    DataFrame::Row row;
    row.reserve(static_cast<std::size_t>(column_count));
    for (int c = 0; c < column_count; ++c) {
      result_bytes += cell_cost(statement.get(), c);
      if (result_bytes > options_.max_result_bytes) throw result_too_large();
      try {
        row.push_back(cell(statement.get(), c));
      } catch (const CellOutOfMemory&) {
        throw over_budget();
      }
    }
    rows.push_back(std::move(row));
    if (rows.size() % kRowsPerSlice == 0) {
      budget.end();
      co_await zorv_host::sleep(zorv_host::Duration::zero());
    }
  }
  co_return std::make_shared<DataFrame>(std::move(columns), std::move(rows));
}

void SQLiteDataStore::execute_script(const std::string& sql) {
  // A turn given from inside one of this store's steps: SQLite forbids using the connection then.
  if (phase_ != Phase::kOwner)
    throw zorv_host::RuntimeError("The store cannot run a script while one of its statements is running.");
  // SQLite would stop at a NUL and silently skip the rest of the script.
  if (sql.find('\0') != std::string::npos) throw SQLError("the script contains a NUL character");
  relax();
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  // Back to the untrusted queries' settings at once; should that fail, the next query tries again
  // before it runs.
  try {
    harden();
  } catch (const SQLError&) {
  }
  if (rc == SQLITE_OK) return;
  std::string message = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  if ((rc & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
  throw SQLError(message);
}

}  // namespace zorv_datastore::sql_data_store
