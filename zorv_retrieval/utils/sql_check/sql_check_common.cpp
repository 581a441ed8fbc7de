/*
 * Shared pieces of every dialect's read-only check. Each refusal is thrown as a Refusal carrying
 * its reason. check_lexed refuses, in order, an executable comment, a text the lexer could not
 * read and a second statement, then hands the remaining statement to a dialect's check. The token
 * readers take an index and a bound and answer false past it, so callers can look ahead without
 * their own range checks. Function names are matched folded to lower case: against the effect
 * families by prefix, and against the owner's list whole.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check.hpp"

namespace zorv_retrieval::utils::sql_check {
namespace {

// A name ending in '*' stands for every name it begins: each entry is a family, so a sibling of a
// listed function is refused with it.
constexpr std::array<std::string_view, 40> kEffectFunctionFamilies{
    // extensions, files and large objects
    "load_extension", "pg_read_*", "pg_file_*", "pg_ls_*", "pg_logdir_ls", "pg_stat_file", "lo_*", "loread",
    "lowrite",
    // settings and sequences
    "set_config", "setval", "nextval",
    // statements given as text, run on another server or here (where a refused call would be hidden
    // in a literal)
    "dblink*", "query_to_xml*", "query_to_xmlschema", "ts_stat",
    // sleeping and advisory locks
    "pg_sleep*", "pg_advisory_*", "pg_try_advisory_*",
    // signalling and administration
    "pg_terminate_backend", "pg_cancel_backend", "pg_signal_backend", "pg_reload_conf", "pg_rotate_logfile*",
    "pg_log_backend_memory_contexts", "pg_promote", "pg_notify", "pg_switch_wal", "pg_switch_xlog",
    "pg_create_*", "pg_drop_replication_slot", "pg_copy_*", "pg_replication_*", "pg_logical_*", "pg_backup_*",
    "pg_start_backup", "pg_stop_backup", "pg_wal_replay_*", "pg_xlog_replay_*", "pg_stat_reset*"};

}  // namespace

std::string describe_token(const Token& token) {
  switch (token.kind) {
    case Token::kWord:
      return zorv_host::upper(token.text);
    case Token::kQuotedName:
      return "\"" + token.text + "\"";
    case Token::kLiteral:
      return "a literal";
    default:
      return token.text;
  }
}

void refuse_query(std::string reason) { throw Refusal(std::move(reason)); }

void refuse_as_not_read_only(std::string_view what) {
  refuse_query("not a read-only query: " + std::string(what));
}

void refuse_unlisted_function(std::string_view lowered) {
  refuse_as_not_read_only("it calls " + std::string(lowered) +
                          "(), which is not known to only read; the owner can allow it by naming it in "
                          "allowed_functions");
}

std::string statement_count_refusal(std::size_t count) {
  return "expected one statement, found " + std::to_string(count);
}

// The loop runs to tokens.size() inclusive so that a last statement without a semicolon is closed
// too; for "a ; ; b" the spans are {0,1} and {3,4}, and the empty one between the semicolons is
// left out.
std::vector<Span> statements_of(const std::vector<Token>& tokens) {
  std::vector<Span> spans;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    if (i == tokens.size() || tokens[i].kind == Token::kSemicolon) {
      if (i > begin) spans.push_back({begin, i});
      begin = i + 1;
    }
  }
  return spans;
}

// A text with no statements at all is not refused here; the empty list goes back to the dialect's
// check.
std::vector<Span> check_lexed(const Lexed& lexed) {
  if (lexed.executable_comment) refuse_as_not_read_only("it contains a /*! */ comment");
  if (!lexed.error.empty()) refuse_query("the text cannot be read: " + lexed.error);
  std::vector<Span> statements = statements_of(lexed.tokens);
  if (statements.size() > 1) refuse_query(statement_count_refusal(statements.size()));
  return statements;
}

// Only the token's letters are folded, so `keyword` must be written in capitals: "as" never
// matches any token.
bool is_word(const std::vector<Token>& tokens, std::size_t i, std::size_t end, std::string_view keyword) {
  if (i >= end || tokens[i].kind != Token::kWord || tokens[i].text.size() != keyword.size()) return false;
  // ASCII letters compared without regard to case, as zorv_host::upper folds them, without a copy.
  return std::equal(keyword.begin(), keyword.end(), tokens[i].text.begin(), [](char k, char c) {
    return k == (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  });
}

bool is_open_paren(const std::vector<Token>& tokens, std::size_t i, std::size_t end) {
  return i < end && tokens[i].kind == Token::kOpenParen;
}

bool is_name(const Token& token) { return token.kind == Token::kWord || token.kind == Token::kQuotedName; }

// Bounded by the whole list rather than a statement's end; a semicolon has its own kind, never
// kOther, so it does not match.
bool is_punctuation(const std::vector<Token>& tokens, std::size_t i, std::string_view text) {
  return i < tokens.size() && tokens[i].kind == Token::kOther && tokens[i].text == text;
}

// Counts depth from the parenthesis at `i`: for "( a ( b ) ) c" from 0 the depth goes 1, 2, 1, 0
// and 5 is returned; a group left unclosed runs to `end`.
std::size_t skip_group(const std::vector<Token>& tokens, std::size_t i, std::size_t end) {
  std::size_t depth = 0;
  for (; i < end; ++i) {
    if (tokens[i].kind == Token::kOpenParen) ++depth;
    if (tokens[i].kind == Token::kCloseParen && --depth == 0) return i + 1;
  }
  return end;
}

// When `i` has run past the statement, the statement's first token is named instead.
void refuse_opener(const std::vector<Token>& tokens, Span statement, std::size_t i) {
  refuse_as_not_read_only(describe_token(tokens[i < statement.end ? i : statement.begin]));
}

// list.end doubles as the cursor through the reference `i`, so the list returned holds the index
// after its last query. WITH ROLLUP fails at the missing AS and WITH (NOLOCK) at the missing name;
// NOT and MATERIALIZED are each optional on their own.
std::optional<WithList> read_with_list(const std::vector<Token>& tokens, std::size_t with, std::size_t end) {
  WithList list{with + 1, {}};
  std::size_t& i = list.end;
  if (is_word(tokens, i, end, "RECURSIVE")) ++i;
  while (true) {
    if (i >= end || !is_name(tokens[i])) return std::nullopt;
    list.names.push_back(i++);
    if (is_open_paren(tokens, i, end)) i = skip_group(tokens, i, end);
    if (!is_word(tokens, i, end, "AS")) return std::nullopt;
    ++i;
    if (is_word(tokens, i, end, "NOT")) ++i;
    if (is_word(tokens, i, end, "MATERIALIZED")) ++i;
    if (!is_open_paren(tokens, i, end)) return std::nullopt;
    i = skip_group(tokens, i, end);
    if (!is_punctuation(tokens, i, ",")) return list;
    ++i;
  }
}

// A family ending in '*' matches by prefix ("pg_read_file" through "pg_read_"); any other entry
// must equal the name, which must already be lower case.
bool is_known_effect_function(std::string_view lowered) {
  return std::any_of(kEffectFunctionFamilies.begin(), kEffectFunctionFamilies.end(),
                     [&](std::string_view family) {
                       return family.ends_with('*') ? lowered.starts_with(family.substr(0, family.size() - 1))
                                                    : lowered == family;
                     });
}

// Each owner name is lowered on every call and compared whole, so no prefix or family matching
// happens here.
bool owner_allows(AllowedFunctions allowed, std::string_view lowered) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& name) { return zorv_host::lower(name) == lowered; });
}

// Only the single name token at `i` is read; this refusal names it without the owner hint that
// refuse_unlisted_function gives.
void check_call(const std::vector<Token>& tokens, std::size_t i, std::size_t end, FunctionRule refused) {
  if (is_name(tokens[i]) && is_open_paren(tokens, i + 1, end)) {
    const std::string name = zorv_host::lower(tokens[i].text);
    if (refused(name)) refuse_as_not_read_only("it calls " + name + "()");
  }
}

}  // namespace zorv_retrieval::utils::sql_check
