// check_read_only in every dialect: PostgreSQL's reading from the parse tree and by tokens, SQLite's,
// what every dialect refuses, and the functions other servers' readings refuse by family. PostgreSQL's
// fields are in sql_check_postgres_test.cpp, the rest of the other servers' readings in
// sql_check_other_test.cpp.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::utils {
namespace {

using namespace std::string_literals;

// The refusal's message for `query`, or nothing when it may run.
std::optional<std::string> refusal(std::string_view query, std::string_view dialect,
                                   const std::vector<std::string>& allowed_functions = {}) {
  try {
    check_read_only(query, dialect, allowed_functions);
  } catch (const zorv_host::ValueError& error) {
    EXPECT_FALSE(error.cause()) << query;
    return error.message();
  }
  return std::nullopt;
}

// The refusal of a call to a function the PostgreSQL check does not know to only read.
std::string unlisted(std::string_view name) {
  return "not a read-only query: it calls " + std::string(name) +
         "(), which is not known to only read; the owner can allow it by naming it in allowed_functions";
}

struct ReadOnlyCase {
  std::string_view dialect;
  std::string query;
  std::string reason;  // empty when the query may run
};

void expect_read_only_cases(const std::vector<ReadOnlyCase>& cases) {
  for (const ReadOnlyCase& c : cases) {
    std::optional<std::string> message = refusal(c.query, c.dialect);
    if (c.reason.empty()) {
      EXPECT_FALSE(message.has_value()) << c.dialect << ": " << c.query << "\n -> " << *message;
    } else {
      EXPECT_EQ(message.value_or("<accepted>"), "Refused SQL query: " + c.query + ". Error: " + c.reason)
          << c.dialect;
    }
  }
}

TEST(CheckReadOnly, PostgresIsJudgedFromTheParseTree) {
  expect_read_only_cases({
      {"postgres", "SELECT a, replace(b, 'x', 'y') FROM t WHERE c = 'DROP TABLE t'", ""},
      {"postgres", "WITH c AS (SELECT 1 AS x) SELECT x FROM c;", ""},
      {"postgresql", "VALUES (1), (2)", ""},
      {"postgres", "TABLE t", ""},
      {"postgres", "EXPLAIN ANALYZE SELECT * FROM t", ""},
      {"postgres", "SELECT $$; DELETE FROM t; $$ AS text, \"insert\" FROM t -- DELETE", ""},
      {"postgres", "SELECT 1; DELETE FROM t", "expected one statement, found 2"},
      {"postgres", "DELETE FROM t", "not a read-only query: DELETE"},
      {"postgres", "  insert into t values (1)", "not a read-only query: INSERT"},
      {"postgres", "WITH x AS (SELECT 1) UPDATE t SET a = 1", "not a read-only query: UPDATE"},
      {"postgres", "DROP TABLE t", "not a read-only query: DROP"},
      {"postgres", "SET search_path = evil", "not a read-only query: SET"},
      {"postgres", "COPY t TO '/tmp/out'", "not a read-only query: COPY"},
      {"postgres", "EXPLAIN ANALYZE DELETE FROM t", "not a read-only query: DELETE"},
      {"postgres", "SELECT * INTO copy FROM t", "not a read-only query: SELECT INTO"},
      {"postgres", "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
       "not a read-only query: it contains DELETE"},
      {"postgres", "SELECT * FROM t FOR UPDATE", "not a read-only query: FOR UPDATE/SHARE locks rows"},
      {"postgres", "SELECT * FROM (SELECT * FROM t FOR SHARE) s",
       "not a read-only query: FOR UPDATE/SHARE locks rows"},
      {"postgres", "SELECT pg_catalog.pg_sleep(10)", unlisted("pg_sleep")},
      {"postgres", "SELECT * FROM t WHERE a = nextval('s')", unlisted("nextval")},
      {"postgres", "SELECT \"SET_CONFIG\"('a', 'b', false)", unlisted("set_config")},
      {"postgres", "SELECT * FROM pg_read_file('/etc/passwd')", unlisted("pg_read_file")},
      {"postgres", "SELECT lo_import('/etc/passwd'), 1", unlisted("lo_import")},
  });
}

TEST(CheckReadOnly, SqliteIsJudgedByTokensOutsideLiteralsAndComments) {
  expect_read_only_cases({
      {"sqlite", "SELECT a FROM t WHERE b = 'DROP TABLE t; DELETE' -- UPDATE t\n", ""},
      {"sqlite", "SELECT \"update\", [delete], `insert` FROM t /* DROP */ ;", ""},
      {"sqlite", "SELECT 'it''s; DROP TABLE t' FROM t", ""},
      {"sqlite", "SELECT updated_at, created FROM t", ""},
      {"sqlite", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3) SELECT x FROM c",
       ""},
      // SQLite knows no backslash escapes and no dollar quotes: what follows is live.
      {"sqlite", "SELECT 'a\\'; DROP TABLE t; --'", "expected one statement, found 2"},
      {"sqlite", "SELECT $a$ FROM t WHERE 1; DELETE FROM t; $a$", "expected one statement, found 3"},
      // Comments do not nest.
      {"sqlite", "SELECT 1 /* /* */ ; DROP TABLE t /* */", "expected one statement, found 2"},
      {"sqlite", "DROP TABLE t", "not a read-only query: DROP"},
      {"sqlite", "select 1; delete from t", "expected one statement, found 2"},
      {"sqlite", "SELECT a FROM t; /* done */ ;", ""},
      {"sqlite", "INSERT INTO t VALUES (1)", "not a read-only query: INSERT"},
      {"sqlite", "REPLACE INTO t VALUES (1)", "not a read-only query: REPLACE"},
      {"sqlite", "WITH x AS (SELECT 1) Update t SET a = 1", "not a read-only query: UPDATE"},
      {"sqlite", "PRAGMA writable_schema = 1", "not a read-only query: PRAGMA"},
      {"sqlite", "ATTACH 'x.db' AS x", "not a read-only query: ATTACH"},
      {"sqlite", "VACUUM", "not a read-only query: VACUUM"},
      {"sqlite", "SELECT load_extension ('evil.so')", "not a read-only query: it calls load_extension()"},
      {"sqlite", "SELECT \"load_extension\"('evil.so')", "not a read-only query: it calls load_extension()"},
      {"sqlite", "SELECT 1\0; DROP TABLE t"s, "the text contains a NUL character"},
      // Text that holds no statement is left to fail when it runs; one that does not open as a
      // query, or that SQLite cannot read, is refused.
      {"sqlite", "", ""},
      {"sqlite", "SELEC * FORM t", "not a read-only query: SELEC"},
  });
}

TEST(CheckReadOnly, PostgresTextThatDoesNotParseAndOtherDialectsAreJudgedByTokens) {
  expect_read_only_cases({
      // Postgres text the parser cannot read is judged by its tokens.
      {"postgres", "SELEC * FORM t", "not a read-only query: SELEC"},
      {"postgres", "SELEC 1; DROP TABLE t", "expected one statement, found 2"},
      {"postgres", "SELECT a FROM t WHERE a IN (SELECT 1 INTO x", "not a read-only query: SELECT INTO"},
      {"mysql", "SELECT a FROM t WHERE b = 'x' -- DROP", ""},
      {"", "SELECT a FROM t", ""},
      // Backslash escapes hide nothing from this check, in every dialect it does not know.
      {"mysql", "SELECT 'a\\'; DROP TABLE t; -- '", "expected one statement, found 2"},
      {"mysql", "SELECT 1 # comment\n; DELETE FROM t", "expected one statement, found 2"},
      {"mysql", "SELECT `delete` FROM t", ""},
      {"", "SELECT `delete` FROM t", "not a read-only query: DELETE"},
      {"", "SELECT $$ ; DROP TABLE t; $$", "expected one statement, found 3"},
      {"oracle", "CALL proc()", "not a read-only query: CALL"},
      {"mysql", "SELECT SLEEP(1); SELECT 2", "expected one statement, found 2"},
  });
}

TEST(CheckReadOnly, SqliteStatementIsAQueryByWhatOpensIt) {
  std::vector<ReadOnlyCase> cases;
  for (std::string opener : {"ANALYZE", "BEGIN", "BEGIN IMMEDIATE TRANSACTION", "COMMIT", "END", "ROLLBACK",
                             "SAVEPOINT a", "RELEASE a", "REINDEX", "DETACH aux"}) {
    const std::string keyword = opener.substr(0, opener.find(' '));
    cases.push_back({"sqlite", opener, "not a read-only query: " + keyword});
  }
  const ReadOnlyCase more[] = {
      {"sqlite", "begin; SELECT 1", "expected one statement, found 2"},
      {"sqlite", "REPLACE INTO t VALUES (1)", "not a read-only query: REPLACE"},
      {"sqlite", "INSERT OR REPLACE INTO t VALUES (1)", "not a read-only query: INSERT"},
      {"sqlite", "WITH c AS (SELECT 1) REPLACE INTO t SELECT * FROM c", "not a read-only query: REPLACE"},
      {"sqlite", "WITH c(x) AS (SELECT 1), d AS MATERIALIZED (SELECT 2) DELETE FROM t",
       "not a read-only query: DELETE"},
      {"sqlite", "EXPLAIN DELETE FROM t", "not a read-only query: DELETE"},
      {"sqlite", "EXPLAIN QUERY PLAN UPDATE t SET a = 1", "not a read-only query: UPDATE"},
      {"sqlite", "(SELECT 1)", "not a read-only query: ("},
      {"sqlite", "WITH AS (SELECT 1) SELECT 1", "not a read-only query: WITH"},
      // Words that only look like writers.
      {"sqlite", "SELECT replace(name, 'a', 'b') FROM people", ""},
      {"sqlite", "SELECT \"replace\"(name, 'a', 'b'), replace FROM people", ""},
      {"sqlite", "WITH replace AS (SELECT 1 AS x) SELECT x FROM replace", ""},
      {"sqlite", "WITH a AS MATERIALIZED (SELECT 1), b(y) AS NOT MATERIALIZED (SELECT 2) SELECT * FROM a, b",
       ""},
      {"sqlite", "SELECT 1 FROM t WHERE action IN ('delete', 'update') ORDER BY created", ""},
      {"sqlite", "VALUES (1), (2)", ""},
      {"sqlite", "EXPLAIN QUERY PLAN SELECT * FROM t", ""},
      {"sqlite", "explain select 1", ""},
      // SQLite's tokenizer: a Tcl parameter's parenthesised suffix ends at ')' or white space, so the
      // quote inside it opens no string.
      {"sqlite", "SELECT $a('x) ; DELETE FROM t; --')", "expected one statement, found 2"},
      {"sqlite", "SELECT :a::b, @c, ?1, x'00' FROM t", ""},
      {"sqlite", "SELECT 'abc", "the text cannot be read: unterminated string literal"},
      {"sqlite", "SELECT [a FROM t", "the text cannot be read: unterminated quoted name"},
      {"sqlite", "SELECT 1abc", "the text cannot be read: unrecognized token after a number"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  expect_read_only_cases(cases);
}

// Calls of functions that act outside the query, in the spellings a model may use. Each is refused
// wherever it stands, both when the parser reads the text and when only the tokens can be judged.
TEST(CheckReadOnly, PostgresRefusesFunctionFamiliesInAnySpellingAndPlace) {
  struct Call {
    std::string call;
    std::string name;  // as the refusal names it
  };
  const Call calls[] = {
      {"dblink('host=x', 'DELETE FROM t')", "dblink"},
      {"dblink_send_query('c', 'DELETE FROM t')", "dblink_send_query"},
      {"public.dblink_connect('c', 'host=x')", "public.dblink_connect"},
      {"lo_from_bytea(0, 'x')", "lo_from_bytea"},
      {"lo_create(0)", "lo_create"},
      {"lo_unlink(1)", "lo_unlink"},
      {"lo_put(1, 0, 'x')", "lo_put"},
      {"lowrite(0, 'x')", "lowrite"},
      {"pg_file_write('f', 'x', false)", "pg_file_write"},
      {"pg_catalog.pg_sleep_for('5 minutes')", "pg_sleep_for"},
      {"pg_sleep_until(now() + interval '1 hour')", "pg_sleep_until"},
      {"pg_advisory_lock(1)", "pg_advisory_lock"},
      {"pg_try_advisory_xact_lock_shared(1)", "pg_try_advisory_xact_lock_shared"},
      {"pg_terminate_backend(1)", "pg_terminate_backend"},
      {"pg_cancel_backend(1)", "pg_cancel_backend"},
      {"pg_reload_conf()", "pg_reload_conf"},
      {"pg_switch_wal()", "pg_switch_wal"},
      {"pg_create_restore_point('p')", "pg_create_restore_point"},
      {"pg_rotate_logfile()", "pg_rotate_logfile"},
      {"pg_promote()", "pg_promote"},
      {"pg_logical_emit_message(true, 'p', 'x')", "pg_logical_emit_message"},
      {"pg_notify('c', 'x')", "pg_notify"},
      {"pg_ls_dir('.')", "pg_ls_dir"},
      {"pg_stat_file('f')", "pg_stat_file"},
      // A statement given as text would hide the calls inside it.
      {"query_to_xml('SELECT pg_sleep(10)', true, false, '')", "query_to_xml"},
      {"ts_stat('SELECT to_tsvector(pg_cancel_backend(1)::text)')", "ts_stat"},
      // Quoted, Unicode-escaped, with another escape character, with a comment before the call.
      {"\"DBLINK_EXEC\"('DELETE FROM t')", "dblink_exec"},
      {"U&\"d\\0062link\"('host=x', 'DELETE FROM t')", "dblink"},
      {"U&\"pg!005fsleep\" UESCAPE '!' (10)", "pg_sleep"},
      {"u&\"\\+00006Co_import\"('/etc/passwd')", "lo_import"},
      {"pg_catalog . \"pg_advisory_lock\" /* c */ (1)", "pg_advisory_lock"},
  };
  std::vector<ReadOnlyCase> cases;
  for (const Call& c : calls) {
    const std::string reason = unlisted(c.name);
    for (const std::string& query : {
             "SELECT " + c.call,
             "SELECT a FROM t WHERE b IN (SELECT c FROM u ORDER BY CASE WHEN d THEN " + c.call + " END)",
             "WITH w AS (SELECT * FROM " + c.call + " AS f(x text)) SELECT * FROM w",
             "SELECT * FROM t, LATERAL (SELECT coalesce(t.a, " + c.call + ")) s",
         }) {
      cases.push_back({"postgres", query, reason});
      // IS JSON is newer than the parser: the tokens decide.
      cases.push_back({"postgres", query + " WHERE x IS JSON", reason});
    }
  }
  // Siblings outside the families, and names that merely contain a family's name.
  for (std::string query : {"SELECT pg_backend_pid(), pg_size_pretty(1), lower(name) FROM t",
                            "SELECT pg_catalog.pg_get_userbyid(10), currval('s'), my_dblink FROM t",
                            "SELECT \"pg_sleep\" FROM t", "SELECT slow.lo_x FROM slow"}) {
    cases.push_back({"postgres", query, ""});
    cases.push_back({"postgres", query + " WHERE x IS JSON", ""});
  }
  expect_read_only_cases(cases);
}

TEST(CheckReadOnly, PostgresTokensFollowThePostgresLexer) {
  expect_read_only_cases({
      // Comments nest: what a non-nesting reading would take for a string or a second statement
      // is outside, or inside, the comment.
      {"postgres", "SELECT x IS JSON FROM t /* /* */ ; DELETE FROM t */", ""},
      {"postgres", "SELECT x IS JSON /* /* */ ' */ , pg_sleep(10) -- '", unlisted("pg_sleep")},
      {"postgres", "SELECT x IS JSON, E'a\\' , pg_sleep(10) --' FROM t", ""},
      {"postgres", "SELECT x IS JSON, $q$ ; DELETE FROM t; $q$, \"a\"\"; DELETE\" FROM t", ""},
      {"postgres", "SELECT x IS JSON FROM t FOR UPDATE",
       "not a read-only query: FOR UPDATE/SHARE locks rows"},
      {"postgres", "SELECT x IS JSON FROM t FOR NO KEY UPDATE",
       "not a read-only query: FOR UPDATE/SHARE locks rows"},
      {"postgres", "SELECT x IS JSON FROM t FOR KEY SHARE",
       "not a read-only query: FOR UPDATE/SHARE locks rows"},
      {"postgres", "WITH d AS (DELETE FROM t RETURNING *) SELECT x IS JSON FROM d",
       "not a read-only query: it contains DELETE"},
      {"postgres", "SELECT x IS JSON INTO u FROM t", "not a read-only query: SELECT INTO"},
      {"postgres", "EXPLAIN (ANALYZE, FORMAT JSON) DELETE FROM t WHERE x IS JSON",
       "not a read-only query: DELETE"},
      {"postgres", "EXPLAIN ANALYZE VERBOSE ((SELECT x IS JSON FROM t))", ""},
      {"postgres", "BEGIN; SELECT x IS JSON FROM t", "expected one statement, found 2"},
      {"postgres", "ANALYZE t", "not a read-only query: ANALYZE"},
      {"postgres", "SELECT x IS JSON FROM t WHERE \"update\" = 1 AND \"into\" = 2", ""},
      {"postgres", "SELECT x IS JSON, U&\"\\D83D\\DE00\" FROM t", ""},
      // What the lexer cannot read is refused.
      {"postgres", "SELECT x IS JSON, U&\"\\D83D\" FROM t",
       "the text cannot be read: invalid Unicode escape"},
      {"postgres", "SELECT x IS JSON /* unterminated /* */",
       "the text cannot be read: unterminated /* comment"},
      {"postgres", "SELECT x IS JSON, U&\"\\zzzz\"(1)", "the text cannot be read: invalid Unicode escape"},
      {"postgres", "SELECT x IS JSON, U&\"a\" UESCAPE 'ab'",
       "the text cannot be read: invalid Unicode escape character"},
      {"postgres", "SELECT x IS JSON, $a$ ; DELETE FROM t",
       "the text cannot be read: unterminated dollar-quoted string"},
      {"postgres", "SELECT x IS JSON, 1pg_sleep(1)",
       "the text cannot be read: trailing junk after numeric literal"},
      {"postgres", "SELECT x IS JSON, 'a", "the text cannot be read: unterminated quoted string"},
  });
}

TEST(CheckReadOnly, PostgresTreesOfAnyDepthAreInspected) {
  // A deep tree is walked, not handed to the tokens.
  std::string nested = "SELECT 1";
  for (int i = 0; i < 2000; ++i) nested += "+1";
  expect_read_only_cases({
      {"postgres", nested, ""},
      {"postgres", nested + ", U&\"\\0070g_sleep\"(1)", unlisted("pg_sleep")},
      {"postgres", nested + " FROM t FOR SHARE", "not a read-only query: FOR UPDATE/SHARE locks rows"},
  });
  // Past 16 KiB.
  std::string widest = "SELECT 1";
  while (widest.size() < 16 * 1024 - 40) widest += "+1";
  expect_read_only_cases({{"postgres", widest + ", pg_catalog.pg_sleep(1)", unlisted("pg_sleep")}});
  // A longer text, whose tree is deeper than a thread's usual stack holds, is read from its tree
  // too, hidden calls included.
  std::string longer = "SELECT 1";
  for (int i = 0; i < 100000; ++i) longer += "+1";
  expect_read_only_cases({
      {"postgres", longer, ""},
      {"postgres", longer + " /* /* */ ' */ , U&\"\\0070g_sleep\"(1) -- '", unlisted("pg_sleep")},
      {"postgres", longer + "; DELETE FROM t", "expected one statement, found 2"},
  });
}

TEST(CheckReadOnly, FormsThatOtherServersRunAreRefusedInEveryDialect) {
  std::vector<ReadOnlyCase> cases;
  for (std::string_view dialect : {"postgres", "sqlite", "mysql", "tsql", ""}) {
    cases.push_back(
        {dialect, "SELECT 1 /*! ; DROP TABLE t */", "not a read-only query: it contains a /*! */ comment"});
    cases.push_back({dialect, "SELECT 1 /*M!100000 ; DROP TABLE t */",
                     "not a read-only query: it contains a /*! */ comment"});
    // An ordinary comment that mentions it is not one.
    cases.push_back({dialect, "SELECT 1 /* see /*! */",
                     dialect == "postgres" ? "the text cannot be read: unterminated /* comment" : ""});
  }
  const ReadOnlyCase more[] = {
      // A second statement without a semicolon before it.
      {"tsql", "SELECT 1 EXEC xp_cmdshell 'dir'", "not a read-only query: EXEC"},
      {"tsql", "SELECT a FROM t WAITFOR DELAY '0:0:10'", "not a read-only query: WAITFOR"},
      {"tsql", "SELECT a FROM t SHUTDOWN", "not a read-only query: SHUTDOWN"},
      {"", "SELECT a FROM t BEGIN TRAN", "not a read-only query: BEGIN"},
      {"mysql", "END", "not a read-only query: END"},
      {"mysql", "SELECT CASE WHEN a THEN 1 END FROM t", ""},
      // MySQL reads "--" as a comment only before white space.
      {"mysql", "SELECT 1 --1; DELETE FROM t", "expected one statement, found 2"},
      {"mysql", "SELECT replace(a, 'x', 'y') FROM t", ""},
      {"mysql", "REPLACE INTO t VALUES (1)", "not a read-only query: REPLACE"},
      {"mysql", "SELECT \"exec\", \"kill\" FROM t", ""},
      // Nested comments and Unicode-escaped names, as PostgreSQL reads them.
      {"", "SELECT 1 /* /* */ ' */ , pg_sleep(10) -- '", "not a read-only query: it calls pg_sleep()"},
      {"", "SELECT U&\"pg\\005fsleep\"(10)", "not a read-only query: it calls pg_sleep()"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  expect_read_only_cases(cases);
}

// Every case both where the parser reads the text and where only the tokens can be judged (IS JSON
// is newer than the parser).
void expect_postgres_cases_both_ways(const std::vector<ReadOnlyCase>& cases) {
  std::vector<ReadOnlyCase> both;
  for (const ReadOnlyCase& c : cases) {
    both.push_back(c);
    both.push_back({c.dialect, c.query + " WHERE x IS JSON", c.reason});
  }
  expect_read_only_cases(both);
}

TEST(CheckReadOnly, PostgresRefusesWhatItsCatalogueMarksVolatile) {
  struct Call {
    std::string call;
    std::string name;  // as the refusal names it
  };
  const Call calls[] = {
      // They write index pages.
      {"brin_summarize_new_values('i')", "brin_summarize_new_values"},
      {"brin_summarize_range('i', 0)", "brin_summarize_range"},
      {"brin_desummarize_range('i', 0)", "brin_desummarize_range"},
      {"gin_clean_pending_list('i')", "gin_clean_pending_list"},
      // They assign or change state: marked stable, or volatile.
      {"txid_current()", "txid_current"},
      {"pg_current_xact_id()", "pg_current_xact_id"},
      {"setseed(0.5)", "setseed"},
      {"pg_import_system_collations('pg_catalog')", "pg_import_system_collations"},
      {"pg_export_snapshot()", "pg_export_snapshot"},
      {"pg_stat_clear_snapshot()", "pg_stat_clear_snapshot"},
      // Both overloads of a name: the two-argument form runs the statement it is given as text.
      {"ts_rewrite('a'::tsquery, 'SELECT ''a''::tsquery, ''b''::tsquery FROM (SELECT nextval(''s'')) s')",
       "ts_rewrite"},
      {"ts_rewrite('a'::tsquery, $q$SELECT 'a'::tsquery, 'b'::tsquery FROM (SELECT pg_sleep(5)) s$q$)",
       "ts_rewrite"},
      {"ts_rewrite('a'::tsquery, 'a'::tsquery, 'b'::tsquery)", "ts_rewrite"},
      // Every spelling the server resolves to the same function.
      {"pg_catalog.txid_current()", "txid_current"},
      {"\"setseed\"(0.5)", "setseed"},
      {"U&\"ts\\005frewrite\"('a'::tsquery, U&'SELECT 1')", "ts_rewrite"},
      {"pg_catalog . U&\"gin!005fclean_pending_list\" UESCAPE '!' ('i')", "gin_clean_pending_list"},
  };
  std::vector<ReadOnlyCase> cases;
  for (const Call& c : calls) {
    const std::string reason = unlisted(c.name);
    cases.push_back({"postgres", "SELECT " + c.call, reason});
    cases.push_back(
        {"postgres", "SELECT a FROM t WHERE b = (SELECT max(c) FROM u, " + c.call + " AS f)", reason});
  }
  // A set-returning volatile function, in FROM.
  cases.push_back({"postgres", "SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL)",
                   unlisted("pg_logical_slot_get_changes")});
  // Field notation runs a function of one argument when the value has no such field: the server
  // sleeps for (2).pg_sleep, draws from ('s'::regclass).nextval and reads the file of
  // ('/etc/passwd'::text).pg_read_file.
  for (const auto& [query, name] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT (2).pg_sleep", "pg_sleep"},
           {"SELECT ('s'::regclass).nextval FROM t", "nextval"},
           {"SELECT a FROM t WHERE b = (('/etc/passwd'::text)).\"PG_READ_FILE\"", "pg_read_file"},
           {"SELECT (t.a).pg_advisory_xact_lock FROM t", "pg_advisory_xact_lock"},
           {"SELECT (array[1.5])[1].pg_sleep", "pg_sleep"},
           {"SELECT ('s'::text).to_regclass.nextval", "nextval"},
           {"SELECT ('1 hour'::interval).U&\"pg!005fsleep_for\" UESCAPE '!'", "pg_sleep_for"},
           {"SELECT ($1).setseed", "setseed"},
       }) {
    cases.push_back({"postgres", query, unlisted(name)});
  }
  // Volatile functions that only read or compute, and what is not volatile, still pass.
  for (std::string query : {
           "SELECT random(), pg_catalog.clock_timestamp(), timeofday(), gen_random_uuid() FROM t",
           "SELECT currval('s'), lastval(), pg_total_relation_size('t'), pg_relation_size('t'), now() FROM t",
           "SELECT txid_current_snapshot(), pg_current_xact_id_if_assigned(), to_tsquery('a') FROM t",
           "SELECT * FROM t TABLESAMPLE SYSTEM (10) REPEATABLE (1)",
           "SELECT * FROM t TABLESAMPLE BERNOULLI (5)",
           // A column that shares a function's name is no call; nor is a name after a table's,
           // which is read as a column.
           "SELECT setseed, txid_current FROM t",
           "SELECT t.pg_sleep, public.t.nextval FROM t",
           "SELECT system, bernoulli FROM t WHERE system > 1",
       }) {
    cases.push_back({"postgres", query, ""});
  }
  expect_postgres_cases_both_ways(cases);
}

// Functions of extensions a database owner installs without a superuser, the owner's own, and the
// server's that act: none is on the list of functions known to only read, wherever the call stands.
TEST(CheckReadOnly, PostgresCallsOnlyFunctionsKnownToOnlyRead) {
  struct Call {
    std::string call;
    std::string name;  // as the refusal names it
  };
  const Call calls[] = {
      // Extensions' functions that run the SQL given to them as text, or assign a setting.
      {"crosstab('SELECT 1::text, 2::text, nextval(''invoice_no'')::text')", "crosstab"},
      {"connectby('t', 'id', 'parent_id', '1', 0)", "connectby"},
      {"xpath_table('id', 'doc', 't', '/a', 'true')", "xpath_table"},
      {"dblink_exec('DELETE FROM t')", "dblink_exec"},
      {"set_limit(0.9)", "set_limit"},
      {"normal_rand(10, 0, 1)", "normal_rand"},
      // The owner's functions, however they are named.
      {"purge_audit()", "purge_audit"},
      {"public.purge_audit()", "public.purge_audit"},
      {"app.lower(a)", "app.lower"},
      {"mydb.public.report(1)", "mydb.public.report"},
      {"\"Purge_Audit\"()", "purge_audit"},
      // A grammar word quoted is a function's name.
      {"\"coalesce\"(a, b)", "coalesce"},
      // The server's own functions that act, in any spelling.
      {"set_config('default_transaction_read_only', 'off', false)", "set_config"},
      {"nextval('invoice_no')", "nextval"},
      {"setval('invoice_no', 1)", "setval"},
      {"pg_sleep(1)", "pg_sleep"},
      {"lo_from_bytea(0, 'x')", "lo_from_bytea"},
      {"pg_advisory_lock(1)", "pg_advisory_lock"},
      {"pg_notify('c', 'x')", "pg_notify"},
      {"pg_catalog.txid_current()", "txid_current"},
      {"query_to_xml('SELECT purge_audit()', true, false, '')", "query_to_xml"},
      {"cursor_to_xml('c', 1, false, false, '')", "cursor_to_xml"},
      {"PG_CATALOG.\"ts_stat\"('SELECT to_tsvector(purge_audit()::text)')", "ts_stat"},
  };
  std::vector<ReadOnlyCase> cases;
  for (const Call& c : calls) {
    for (const std::string& query : {
             "SELECT " + c.call,
             "SELECT * FROM " + c.call + " AS f(x text)",
             "SELECT a FROM t GROUP BY a HAVING count(*) > 1 ORDER BY " + c.call,
             "WITH w(x) AS (SELECT 1) SELECT x FROM w CROSS JOIN LATERAL (SELECT " + c.call + ") l",
             "SELECT rank() OVER (PARTITION BY a ORDER BY " + c.call +
                 "), sum(b) FILTER (WHERE b > 0) FROM t",
             "VALUES (1, " + c.call + ")",
             "SELECT * FROM ROWS FROM (generate_series(1, 2), " + c.call + ") AS r(a int, b text)",
         }) {
      cases.push_back({"postgres", query, unlisted(c.name)});
    }
  }
  // Field notation calls a function of one argument when the value has no such field, and the check
  // cannot know the value's fields.
  for (const auto& [query, name] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT (0.9::real).set_limit", "set_limit"},
           {"SELECT (q).crosstab FROM (SELECT 'SELECT 1::text, nextval(''s'')::text'::text AS q) s",
            "crosstab"},
           {"SELECT (t.addr).pg_sleep FROM t", "pg_sleep"},
       }) {
    cases.push_back({"postgres", query, unlisted(name)});
  }
  expect_postgres_cases_both_ways(cases);
}

// What a text-to-SQL model commonly writes for PostgreSQL: the grammar's forms that look like calls
// (COALESCE, EXTRACT, CAST, EXISTS, ANY, ARRAY, ROW, TRIM, SUBSTRING, POSITION, OVERLAY...) and the
// server's functions that compute or read still pass.
TEST(CheckReadOnly, PostgresReadingQueriesStillPass) {
  std::vector<ReadOnlyCase> cases;
  for (std::string query : {
           "SELECT date_trunc('month', o.created_at) AS month, count(*) AS orders, sum(o.total) AS revenue "
           "FROM orders o WHERE o.created_at >= now() - interval '12 months' GROUP BY 1 ORDER BY 1",
           "SELECT to_char(created_at, 'YYYY-MM') AS ym, round(avg(amount)::numeric, 2) AS average FROM "
           "payments "
           "GROUP BY ym ORDER BY ym DESC LIMIT 10",
           "SELECT c.name, string_agg(DISTINCT p.category, ', ' ORDER BY p.category), array_agg(p.id) "
           "FROM customers c JOIN purchases p ON p.customer_id = c.id GROUP BY c.name HAVING count(*) > 3",
           "SELECT coalesce(nullif(trim(both ' ' from name), ''), 'unknown'), greatest(a, b), least(a, b), "
           "upper(left(name, 1)) || right(name, -1) FROM t",
           "SELECT extract(year FROM hired_at) AS y, EXTRACT(epoch FROM (ended_at - started_at)) / 3600 AS "
           "hours, "
           "date_part('dow', hired_at), age(now(), birth_date), current_date - interval '30 days' FROM "
           "shifts",
           "SELECT department, name, rank() OVER (PARTITION BY department ORDER BY salary DESC) AS r, "
           "lag(salary) OVER w, lead(salary, 1, 0) OVER w, row_number() OVER (), ntile(4) OVER (ORDER BY "
           "salary), "
           "sum(salary) OVER (ORDER BY hired_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) "
           "FROM employees WINDOW w AS (PARTITION BY department ORDER BY hired_at)",
           "SELECT data->>'name', data->'address'->>'city', jsonb_array_length(data->'tags'), "
           "jsonb_extract_path_text(data, 'a', 'b'), data #>> '{a,b}' FROM events "
           "WHERE data @> '{\"type\": \"click\"}' AND data ? 'user_id'",
           "SELECT e.id, tag FROM events e, jsonb_array_elements_text(e.data->'tags') AS tag",
           "SELECT jsonb_build_object('id', id, 'tags', jsonb_agg(tag)), json_agg(row_to_json(t)), "
           "to_jsonb(t), "
           "jsonb_path_query_array(data, '$.items[*].id'), jsonb_set(data, '{a}', '1') FROM t GROUP BY id",
           "SELECT regexp_replace(phone, '[^0-9]', '', 'g'), split_part(email, '@', 2), lower(email), "
           "length(name), "
           "substring(name from 1 for 3), position('@' in email), overlay(name placing 'x' from 1 for 1) "
           "FROM users",
           "SELECT d::date AS day, count(o.id) FROM generate_series(date '2024-01-01', date '2024-01-31', "
           "interval '1 day') AS d LEFT JOIN orders o ON o.created_at::date = d::date GROUP BY d ORDER BY d",
           "WITH monthly AS (SELECT date_trunc('month', created_at) AS m, sum(total) AS s FROM orders GROUP "
           "BY 1), "
           "ranked AS MATERIALIZED (SELECT m, s, s - lag(s) OVER (ORDER BY m) AS delta FROM monthly) "
           "SELECT * FROM ranked WHERE delta IS NOT NULL",
           "WITH RECURSIVE tree(id, parent_id, depth) AS (SELECT id, parent_id, 0 FROM nodes WHERE parent_id "
           "IS NULL "
           "UNION ALL SELECT n.id, n.parent_id, t.depth + 1 FROM nodes n JOIN tree t ON n.parent_id = t.id) "
           "SELECT * FROM tree",
           "SELECT u.name, recent.total FROM users u CROSS JOIN LATERAL (SELECT o.total FROM orders o "
           "WHERE o.user_id = u.id ORDER BY o.created_at DESC LIMIT 1) recent",
           "SELECT count(*) FILTER (WHERE status = 'open') AS open, percentile_cont(0.5) WITHIN GROUP (ORDER "
           "BY "
           "amount) AS median, mode() WITHIN GROUP (ORDER BY category) FROM tickets",
           "SELECT CAST(price AS numeric(10, 2)), price::float8, amount::varchar(20), "
           "amount::character varying(20), '2024-01-01'::date + 7, now()::timestamp(0) FROM products",
           "SELECT CASE WHEN EXISTS (SELECT 1 FROM orders o WHERE o.user_id = u.id) THEN 'buyer' ELSE "
           "'visitor' END "
           "FROM users u WHERE u.id = ANY (ARRAY[1, 2, 3]) AND u.role <> ALL ('{admin}') "
           "AND u.id IN (SELECT user_id FROM logins) AND u.id NOT IN (1, 2)",
           "SELECT ROW(a, b) = ROW(1, 2), ARRAY(SELECT id FROM t2), array_length(ids, 1), unnest(ids), "
           "cardinality(ids) FROM t",
           "SELECT pg_catalog.lower(name), concat_ws(' ', first_name, last_name), format('%s-%s', a, b), "
           "md5(email), "
           "random(), gen_random_uuid(), clock_timestamp() FROM users ORDER BY random() LIMIT 5",
           "SELECT table_name, column_name, data_type FROM information_schema.columns WHERE table_schema = "
           "'public'",
           "SELECT created_at AT TIME ZONE 'UTC', to_timestamp(epoch), make_date(2024, 1, 1), "
           "date_bin('15 minutes', created_at, timestamp '2024-01-01'), justify_interval(interval '36 "
           "hours') FROM t",
           "SELECT department, team, count(*) FROM employees GROUP BY GROUPING SETS ((department), (team), "
           "())",
           "SELECT a, b, sum(c) FROM t GROUP BY ROLLUP (a, b) UNION ALL SELECT a, b, sum(c) FROM t GROUP BY "
           "CUBE (a, b)",
           "SELECT DISTINCT ON (customer_id) customer_id, created_at FROM orders ORDER BY customer_id, "
           "created_at DESC",
           "SELECT ts_rank(to_tsvector('english', body), plainto_tsquery('english', 'q')) FROM docs "
           "WHERE to_tsvector('english', body) @@ websearch_to_tsquery('english', 'a b')",
           "SELECT bool_and(active), every(active), stddev(v), corr(x, y), dense_rank() OVER (ORDER BY v), "
           "first_value(v) OVER (ORDER BY v), percent_rank() OVER (ORDER BY v) FROM t",
           "SELECT * FROM t WHERE name ILIKE '%x%' AND name SIMILAR TO '(a|b)%' "
           "AND created_at BETWEEN '2024-01-01' AND '2024-12-31' AND (a, b) OVERLAPS (c, d)",
           "SELECT * FROM t1 JOIN (SELECT id FROM t2) s USING (id) WHERE t1.v LIKE ('a' || '%')",
           "SELECT numrange(1, 5) @> 3, daterange(start_date, end_date, '[]') && daterange('2024-01-01', "
           "'2024-02-01'), upper(r), isempty(r) FROM bookings",
           "SELECT sqrt(2), power(2, 10), ceil(1.2), floor(1.8), abs(-1), mod(10, 3), width_bucket(5, 0, 10, "
           "5), "
           "generate_series(1, 10) AS n",
           "SELECT pg_size_pretty(pg_total_relation_size('orders')), current_setting('TimeZone'), version(), "
           "current_user, current_database()",
           "SELECT * FROM t TABLESAMPLE SYSTEM (10) REPEATABLE (1)",
           "EXPLAIN (FORMAT JSON) SELECT count(*) FROM orders",
       }) {
    cases.push_back({"postgres", query, ""});
  }
  expect_postgres_cases_both_ways(cases);
}

// The owner widens the list by name; a qualified name passes only when named so.
TEST(CheckReadOnly, PostgresOwnerAllowsFunctionsByName) {
  struct OwnerCase {
    std::string query;
    std::vector<std::string> allowed;
    std::string reason;  // empty when the query may run
  };
  const std::string distance = "SELECT id FROM shops ORDER BY st_distance(geom, $1) LIMIT 5";
  const std::string similar = "SELECT name FROM t WHERE similarity(name, 'jon') > 0.4";
  const std::string both = "SELECT similarity(a, 'x'), st_distance(g, p) FROM t";
  const OwnerCase cases[] = {
      {similar, {}, unlisted("similarity")},
      {similar, {"similarity"}, ""},
      {similar, {"SIMILARITY"}, ""},
      {distance, {}, unlisted("st_distance")},
      {distance, {"similarity", "st_distance"}, ""},
      {both, {"similarity"}, unlisted("st_distance")},
      {both, {"st_distance"}, unlisted("similarity")},
      {"SELECT pg_catalog.similarity(a, 'x') FROM t", {"similarity"}, ""},
      {"SELECT pg_catalog.pg_sleep(1)", {"pg_catalog.pg_sleep"}, ""},
      // A quoted name that holds a dot is no qualified name.
      {"SELECT \"public.purge_audit\"()", {"public.purge_audit"}, unlisted("public.purge_audit")},
      {"SELECT \"pg_catalog.lower\"(a) FROM t", {}, unlisted("pg_catalog.lower")},
      {"SELECT public.purge_audit()", {}, unlisted("public.purge_audit")},
      {"SELECT public.purge_audit()", {"purge_audit"}, unlisted("public.purge_audit")},
      {"SELECT public.purge_audit()", {"public.purge_audit"}, ""},
      {"SELECT * FROM \"public\".\"purge_audit\"()", {"Public.Purge_Audit"}, ""},
      {"SELECT purge_audit()", {"public.purge_audit"}, unlisted("purge_audit")},
      {"SELECT (t.addr).city FROM t", {"city"}, ""},
      {"SELECT (0.9::real).set_limit", {"similarity"}, unlisted("set_limit")},
  };
  for (const OwnerCase& c : cases) {
    for (const std::string& query : {c.query, c.query + " WHERE x IS JSON"}) {
      std::optional<std::string> message = refusal(query, "postgres", c.allowed);
      if (c.reason.empty()) {
        EXPECT_FALSE(message.has_value()) << query << "\n -> " << *message;
      } else {
        EXPECT_EQ(message.value_or("<accepted>"), "Refused SQL query: " + query + ". Error: " + c.reason);
      }
    }
  }
}

TEST(CheckReadOnly, PostgresRefusesBackslashesThatEndAStringOnlyWithStandardConformingStrings) {
  // With standard_conforming_strings off a backslash escapes the quote after it, and the string
  // runs on: pg_sleep below is live there.
  const std::string refused =
      "the text cannot be read: a backslash in a '...' string is read as an escape when "
      "standard_conforming_strings is off (write E'...' strings, and '' for a quote)";
  std::vector<ReadOnlyCase> cases;
  for (std::string query : {
           "SELECT 'a\\' AS x, $$' AS y, pg_sleep(3) AS z -- $$",
           "SELECT 'it\\'s' FROM t",
           "SELECT N'a\\' , 1 -- '",
           "SELECT 'a\\\\\\'' , 1 -- '",
           "SELECT 'a\\'' AS x",
       }) {
    cases.push_back({"postgres", query, refused});
  }
  // E'...' strings, doubled quotes and backslashes before anything else read the same either way.
  for (std::string query : {
           "SELECT E'it\\'s', 'it''s', E'a\\\\' FROM t",
           "SELECT a FROM t WHERE b ~ '^\\d+$' AND c LIKE 'C:\\path\\%'",
           "SELECT 'a\\\\' AS x, $$\\'$$ AS y, U&'\\0041' AS z",
       }) {
    cases.push_back({"postgres", query, ""});
  }
  expect_postgres_cases_both_ways(cases);
}

TEST(CheckReadOnly, OtherServersFunctionsThatActAreRefusedByFamily) {
  struct Call {
    std::string call;
    std::string reason;
  };
  const Call calls[] = {
      {"SLEEP(5)", "it calls sleep()"},
      {"BENCHMARK(10000000, MD5('a'))", "it calls benchmark()"},
      {"LOAD_FILE('/etc/passwd')", "it calls load_file()"},
      {"GET_LOCK('a', 10)", "it calls get_lock()"},
      {"release_all_locks()", "it calls release_all_locks()"},
      {"MASTER_POS_WAIT('log', 4)", "it calls master_pos_wait()"},
      {"\"sleep\" (5)", "it calls sleep()"},
      {"x FROM OPENROWSET('SQLNCLI', 'Server=s;Trusted_Connection=yes;', 'SELECT 1') AS r",
       "it calls openrowset()"},
      {"x FROM OPENDATASOURCE('SQLNCLI', 'Data Source=s').db.dbo.t", "it calls opendatasource()"},
      {"x FROM OPENQUERY(srv, 'SELECT 1')", "it calls openquery()"},
      {"HTTPURITYPE('http://x/').getclob() FROM dual", "it calls httpuritype()"},
      // Any member of a package, called or not, qualified or quoted.
      {"UTL_HTTP.REQUEST('http://x/') FROM dual", "it uses utl_http"},
      {"SYS.UTL_FILE.FOPEN('D', 'f', 'w') FROM dual", "it uses utl_file"},
      {"utl_inaddr.get_host_address('x') FROM dual", "it uses utl_inaddr"},
      {"DBMS_PIPE.RECEIVE_MESSAGE('p', 10) FROM dual", "it uses dbms_pipe"},
      {"\"DBMS_LOCK\" . \"SLEEP\"(5) FROM dual", "it uses dbms_lock"},
      {"DBMS_XMLGEN.GETXML('SELECT 1 FROM dual') FROM dual", "it uses dbms_xmlgen"},
      {"dbms_session.sleep FROM dual", "it uses dbms_session"},
      // The families every dialect refuses.
      {"pg_sleep(5)", "it calls pg_sleep()"},
  };
  std::vector<ReadOnlyCase> cases;
  for (std::string_view dialect : {"mysql", "mssql", "oracle", "snowflake"}) {
    for (const Call& c : calls) {
      cases.push_back({dialect, "SELECT " + c.call, "not a read-only query: " + c.reason});
    }
    // Names that merely resemble them, and functions that compute on that server.
    cases.push_back({dialect, "SELECT t.sleep, sleep_minutes, utl_http FROM t", ""});
    if (dialect != "mssql" && dialect != "oracle")
      cases.push_back({dialect, "SELECT MD5(a), RAND(), NOW(), CONCAT(a, b) FROM t", ""});
    if (dialect != "mysql" && dialect != "mssql")
      cases.push_back({dialect, "SELECT DBMS_RANDOM.VALUE, DBMS_LOB.SUBSTR(c, 10, 1) FROM t", ""});
  }
  expect_read_only_cases(cases);
}

TEST(CheckReadOnly, OtherServersQuotesAreReadAsEachServerReadsThem) {
  expect_read_only_cases({
      // MySQL: "..." is a string with backslash escapes; with NO_BACKSLASH_ESCAPES "--" needs a space
      // and a backslash escapes nothing.
      {"mysql", "SELECT \"a\\\" ' \" INTO OUTFILE 'x' -- '", "not a read-only query: INTO"},
      {"mysql", "SELECT 'a\\' --x , SLEEP(9) -- '", "not a read-only query: it calls sleep()"},
      {"mysql", "SELECT \"a\\\" ' \" , SLEEP(9) -- '", "not a read-only query: it calls sleep()"},
      // SQL Server: ]] inside a bracketed name is one ]; comments nest.
      {"mssql", "SELECT [a]]' ] EXEC xp_cmdshell 'id' --']", "not a read-only query: EXEC"},
      {"mssql", "SELECT 1 /* /* */ ' */ WAITFOR DELAY '0:0:9' -- '", "not a read-only query: WAITFOR"},
      // Oracle: q'[...]' ends only at ]'.
      {"oracle", "SELECT q'[a' ]' , UTL_HTTP.REQUEST('http://x/') -- ]' FROM dual",
       "not a read-only query: it uses utl_http"},
      {"oracle", "SELECT nQ'{a' }' , DBMS_LOCK.SLEEP(9) -- }' FROM dual",
       "not a read-only query: it uses dbms_lock"},
      // A server of a dialect the check does not know may read any of these ways.
      {"redshift", "SELECT 'a\\' AS x, $$' AS y, pg_sleep(3) AS z -- $$",
       "not a read-only query: it calls pg_sleep()"},
      {"", "SELECT [a]]' ] EXEC xp_cmdshell 'id' --']", "not a read-only query: EXEC"},
      // What every reading takes for a literal, a name or a comment stays there.
      {"mysql", "SELECT \"a\\\"b\", 'it\\'s', `c``d` FROM t # note", ""},
      {"mssql", "SELECT [a]]b], 'it''s' FROM t /* /* EXEC */ */", ""},
      {"oracle", "SELECT q'[it's]', Q'<a'b>' FROM dual -- note", ""},
      {"oracle", "SELECT 'O''Brien', \"Col\" FROM dual", ""},
  });
}

TEST(CheckReadOnly, EveryCutOfATextIsJudgedWithoutFault) {
  // Each prefix ends inside a different construct: literals, names, escapes, comments, parameters.
  const std::string text =
      "WITH c(x) AS (SELECT E'a\\'b', U&'\\0061', U&\"\\0061\" UESCAPE '!', B'01', $t$ ; $t$, $1, 1.5e-3, "
      "x'00', [n], [o]]p], `m`, \"q\"\"r\", \"s\\\"t\", q'[u']', nq'<v>', :p, @v, $a::b, $c(d), ?2 "
      "/* /* */ */ -- c\n FROM t) "
      "SELECT pg_catalog.\"pg_sleep\"(1) FROM c FOR SHARE; /*! x */ # h\n";
  for (std::size_t length = 0; length <= text.size(); ++length) {
    for (std::string_view dialect : {"postgres", "sqlite", "mysql", "oracle"}) {
      try {
        check_read_only(std::string_view(text).substr(0, length), dialect);
      } catch (const zorv_host::ValueError&) {
      }
    }
  }
  EXPECT_TRUE(refusal(text, "postgres").has_value());
}

}  // namespace
}  // namespace zorv_retrieval::utils
