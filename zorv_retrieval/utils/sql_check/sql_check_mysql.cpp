// MySQL's (and MariaDB's) reading of a text for the read-only check, and the rules only MySQL needs.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check_other.hpp"

namespace zorv_retrieval::utils::sql_check::other {
namespace {

using sql_lexer::Reading;

// '...' and "..." strings with backslash escapes, `...` names, # and "-- " comments, names that begin
// with digits, and the bytes A0 and FF, which latin1, cp1250, cp866 and other connection character
// sets read as spaces; with ANSI_QUOTES "..." is a name, with NO_BACKSLASH_ESCAPES a backslash is
// a character like any other.
constexpr Reading kBase{.backtick_identifiers = true,
                        .hash_comments = true,
                        .dash_comment_needs_space = true,
                        .mysql_numbers = true,
                        .byte_a0_ff_space = true};

constexpr Reading with(Reading reading, bool ansi_quotes, bool no_backslash_escapes) {
  reading.double_quoted_strings = !ansi_quotes;
  reading.backslash_escapes = !no_backslash_escapes;
  return reading;
}

constexpr std::array<Reading, 4> kMysqlReadings{with(kBase, false, false), with(kBase, true, false),
                                                with(kBase, false, true), with(kBase, true, true)};

// MySQL 8.0 Reference Manual, "Optimizer Hints": the hints that choose joins, indexes and strategies.
// Left out: SET_VAR (sets a server variable for the statement), MAX_EXECUTION_TIME (lifts the time
// limit) and RESOURCE_GROUP (moves the thread to another resource group).
// clang-format off
constexpr auto kPlanHints = std::to_array<std::string_view>({
    "BKA", "BNL", "DERIVED_CONDITION_PUSHDOWN", "GROUP_INDEX", "HASH_JOIN", "INDEX", "INDEX_MERGE",
    "JOIN_FIXED_ORDER", "JOIN_INDEX", "JOIN_ORDER", "JOIN_PREFIX", "JOIN_SUFFIX", "MERGE", "MRR", "NO_BKA",
    "NO_BNL", "NO_DERIVED_CONDITION_PUSHDOWN", "NO_GROUP_INDEX", "NO_HASH_JOIN", "NO_ICP", "NO_INDEX",
    "NO_INDEX_MERGE", "NO_JOIN_INDEX", "NO_MERGE", "NO_MRR", "NO_ORDER_INDEX", "NO_RANGE_OPTIMIZATION",
    "NO_SEMIJOIN", "NO_SKIP_SCAN", "ORDER_INDEX", "QB_NAME", "SEMIJOIN", "SKIP_SCAN", "SUBQUERY"});
// clang-format on

}  // namespace

std::span<const Reading> mysql_readings() { return kMysqlReadings; }

void check_mysql_hints(const Read& read) {
  for (const std::string& body : read.lexed.optimizer_hints) {
    const Lexed hints = sql_lexer::lex_reading(body, kMysqlReadings[0]);
    if (!hints.error.empty()) refuse_query("the text cannot be read: " + hints.error);
    std::size_t depth = 0;
    for (const Token& token : hints.tokens) {
      if (token.kind == Token::kOpenParen) ++depth;
      if (token.kind == Token::kCloseParen && depth > 0) --depth;
      if (depth > 0 || token.kind == Token::kOpenParen || token.kind == Token::kCloseParen ||
          (token.kind == Token::kOther && token.text == ","))
        continue;
      const std::string hint = token.kind == Token::kWord ? zorv_host::upper(token.text) : token.text;
      if (std::find(kPlanHints.begin(), kPlanHints.end(), hint) == kPlanHints.end())
        refuse_as_not_read_only("optimizer hint " + hint);
    }
  }
}

}  // namespace zorv_retrieval::utils::sql_check::other
