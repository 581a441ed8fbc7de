#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "zorv_retrieval/utils/sql_check/sql_check.hpp"
#include "zorv_retrieval/utils/sql_check/sql_lexer.hpp"

namespace zorv_retrieval::utils::sql_check {
namespace sqlite_rules {

// A SQLite statement is a query when, past EXPLAIN [QUERY PLAN] and a WITH clause, it opens with
// SELECT or VALUES. SQLite has no statement that writes inside a query (a WITH clause holds queries
// only), so the opening word decides; REPLACE elsewhere is the replace() function.
void check_statement(const std::vector<Token>& tokens, Span statement) {
  const std::size_t end = statement.end;
  std::size_t i = statement.begin;
  if (is_word(tokens, i, end, "EXPLAIN")) {
    ++i;
    if (is_word(tokens, i, end, "QUERY") && is_word(tokens, i + 1, end, "PLAN")) i += 2;
  }
  if (is_word(tokens, i, end, "WITH")) {
    const std::optional<WithList> list = read_with_list(tokens, i, end);
    if (!list) refuse_opener(tokens, statement, i);
    i = list->end;
  }
  if (!is_word(tokens, i, end, "SELECT") && !is_word(tokens, i, end, "VALUES")) {
    refuse_opener(tokens, statement, i);
  }
}

}  // namespace sqlite_rules

void check_sqlite(std::string_view query) {
  const Lexed lexed = sql_lexer::lex_sqlite(query);
  for (const Span& statement : check_lexed(lexed)) sqlite_rules::check_statement(lexed.tokens, statement);
  for (std::size_t i = 0; i < lexed.tokens.size(); ++i) {
    check_call(lexed.tokens, i, lexed.tokens.size(), is_known_effect_function);
  }
}

}  // namespace zorv_retrieval::utils::sql_check
