#pragma once
// What the read-only checks of each server share: the refusal, the statement splitter and the
// helpers that read a token list. Each server's reading lives in its own file (sql_check_sqlite,
// sql_check_postgres, sql_check_mysql, sql_check_mssql, sql_check_oracle, with the engine of the last
// three in sql_check_other); check_read_only in sql_utils chooses one by dialect name.
// Internal to the library.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_retrieval/utils/sql_check/sql_lexer.hpp"

namespace zorv_retrieval::utils::sql_check {

using sql_lexer::Lexed;
using sql_lexer::Token;

// Thrown by a check; check_read_only turns it into the ValueError callers see.
class Refusal {
 public:
  explicit Refusal(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

[[noreturn]] void refuse_query(std::string reason);
// Refuses with "not a read-only query: <what>".
[[noreturn]] void refuse_as_not_read_only(std::string_view what);
std::string statement_count_refusal(std::size_t count);

// A statement: the tokens [begin, end) between semicolons.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The statements of a token list, empty ones left out.
std::vector<Span> statements_of(const std::vector<Token>& tokens);

// Refuses what no dialect's check lets through: a comment whose body a server runs, a text the
// lexer cannot read, more than one statement. Returns the statements.
std::vector<Span> check_lexed(const Lexed& lexed);

bool is_word(const std::vector<Token>& tokens, std::size_t i, std::size_t end, std::string_view keyword);
bool is_open_paren(const std::vector<Token>& tokens, std::size_t i, std::size_t end);
bool is_name(const Token& token);
// Whether the token at `i` is the punctuation `text` ("," "." ":").
bool is_punctuation(const std::vector<Token>& tokens, std::size_t i, std::string_view text);
// The index after the parenthesis that closes the one at `i`, or `end`.
std::size_t skip_group(const std::vector<Token>& tokens, std::size_t i, std::size_t end);
// How a token is named in a refusal: a word in capitals, a quoted name in double quotes, "a literal".
std::string describe_token(const Token& token);
// Refuses the statement by the token at `i` (or its first token when `i` is past its end).
[[noreturn]] void refuse_opener(const std::vector<Token>& tokens, Span statement, std::size_t i);

// A WITH list read by read_with_list: the index after it and the indices of its queries' names.
struct WithList {
  std::size_t end;
  std::vector<std::size_t> names;
};
// Reads a WITH list whose WITH keyword is at `with`: [RECURSIVE] name [(columns)] AS [[NOT]
// MATERIALIZED] (query) [, ...]; nothing when the tokens there are not one (WITH ROLLUP,
// WITH (NOLOCK), WITH TIES, ...).
std::optional<WithList> read_with_list(const std::vector<Token>& tokens, std::size_t with, std::size_t end);

// Functions that act outside the query, run SQL given as text, or hold the server, whatever the
// dialect: extensions, files, large objects, settings and sequences, sleeping, advisory locks,
// signalling and administration. `lowered` is the function's name folded to lower case.
bool is_known_effect_function(std::string_view lowered);

// Refuses the call at `i` (a name before a parenthesis) when `refused` says so of its name, folded
// to lower case.
using FunctionRule = bool (*)(std::string_view lowered);
void check_call(const std::vector<Token>& tokens, std::size_t i, std::size_t end, FunctionRule refused);

// Names of functions the owner allows beyond a dialect's own list, as the owner wrote them.
using AllowedFunctions = std::span<const std::string>;
// Whether the owner allows the call named `lowered`: the call's name as the check read it, folded to
// lower case, its qualifying parts joined by "." ("public.similarity"). A name the owner wrote
// matches when it is the same without regard to ASCII letter case: "similarity" allows
// similarity(...) but not public.similarity(...), which the owner allows by naming it so.
bool owner_allows(AllowedFunctions allowed, std::string_view lowered);
// Refuses a call to `lowered` (as owner_allows reads names), a function the check does not know to
// only compute: "not a read-only query: it calls <name>(), which is not known to only read; the owner
// can allow it by naming it in allowed_functions".
[[noreturn]] void refuse_unlisted_function(std::string_view lowered);

void check_sqlite(std::string_view query);
void check_postgres(std::string_view query, AllowedFunctions allowed);
// Servers without a parser here ("mysql", "mssql", "oracle") and names the check does not know: the
// text is read by the named server's rules only (sql_check_mysql.cpp, sql_check_mssql.cpp,
// sql_check_oracle.cpp), a name the check does not know under every reading with every server's
// rules; the engine they share is sql_check_other.cpp (see sql_check_other.hpp). check_read_only's
// comment in sql_utils.hpp states what is refused.
void check_other(std::string_view query, std::string_view dialect, AllowedFunctions allowed);

}  // namespace zorv_retrieval::utils::sql_check
