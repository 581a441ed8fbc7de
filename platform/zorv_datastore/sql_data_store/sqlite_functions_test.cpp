// The store's own SQL functions and collations: SQLite's answers, bounded cost, no crash.

#include "zorv_datastore/sql_data_store/sqlite_functions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/process.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_datastore::sql_data_store::functions_test {
namespace {

using namespace std::chrono_literals;
using zorv_host::testing::expect_clean_exit;
using zorv_host::testing::kNoTimeLimit;
using Rows = std::vector<std::vector<std::string>>;

// A plain SQLite connection: SQLite's own functions and collations, the reference.
class Plain {
 public:
  // Each Plain owns its own in-memory database, so the reference never shares state with the store
  // under test. A failed open is recorded as a test failure, not thrown.
  Plain() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Plain() { sqlite3_close(db_); }
  // Copying is deleted so the handle is closed exactly once, by the destructor.
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  // Runs every statement of a script, in order, through sqlite3_exec. SQLite allocates the error
  // text, so it is released with sqlite3_free; that is a no-op when no error was set.
  void run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
  // Each cell as its text ("<null>" for NULL), or one row "error: ..." when the statement fails.
  Rows rows(const std::string& sql) {
    // Only the first statement of `sql` is prepared. A prepare error becomes one row holding the
    // error text, the same shape store_rows gives for an SQLError, so both can be compared with
    // EXPECT_EQ.
    sqlite3_stmt* statement = nullptr;
    Rows rows;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return {{std::string("error: ") + sqlite3_errmsg(db_)}};
    int rc;
    // Steps until SQLite reports something other than a row. The column count is read again for
    // each row.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // sqlite3_column_text renders numbers as text, so 12 and 1.5 compare as "12" and "1.5". A
        // NULL cell gives a null pointer, which is shown as "<null>".
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        row.emplace_back(text != nullptr ? text : "<null>");
      }
      rows.push_back(std::move(row));
    }
    // An error part-way through drops the rows gathered so far and leaves the single error row.
    // Partial output therefore never matches a complete answer.
    if (rc != SQLITE_DONE) rows = {{std::string("error: ") + sqlite3_errmsg(db_)}};
    // The statement is finalized on the error path as well as on success.
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The same shape from the store's query.
Rows store_rows(SQLiteDataStore& store, const std::string& sql) {
  // Runs the query to completion with zorv_host::run and flattens the frame into Plain's shape.
  // Only SQLError is turned into an error row; any other exception leaves the function and fails
  // the test.
  try {
    Rows rows;
    const DataFramePtr frame = zorv_host::run(store.query(sql));
    for (const auto& row : frame->rows()) {
      std::vector<std::string> cells;
      // None cells print as "<null>", matching Plain's rendering of NULL.
      for (const auto& cell : row) cells.push_back(cell.is_none() ? "<null>" : zorv_host::str(cell));
      rows.push_back(std::move(cells));
    }
    return rows;
  } catch (const SQLError& error) {
    return {{std::string("error: ") + error.what()}};
  }
}

// A text literal holding exactly these bytes (any, invalid UTF-8 and NUL among them).
std::string text_literal(const std::string& bytes) {
  // Each byte becomes two lowercase hex digits, high nibble first. For example, "a" followed by a
  // NUL gives CAST(x'6100' AS TEXT). The cast keeps the bytes as they are, so NULs and invalid
  // UTF-8 reach the functions unchanged, which a quoted literal could not carry.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return "CAST(x'" + hex + "' AS TEXT)";
}

// The store's LIKE, GLOB, like() and NOT LIKE are compared row by row with plain SQLite over
// hand-picked cases (escapes, classes, ranges, invalid UTF-8) and 3000 drawn ones.
TEST(SQLiteFunctions, LikeAndGlobMatchAsSQLiteDoes) {
  struct Case {
    std::string value;
    std::string pattern;
    std::string escape;
  };
  // Each case is a value, a pattern and the escape used by the three-argument like().
  std::vector<Case> cases = {
      {"abc", "a%", "\\"},
      {"ABC", "a_c", "\\"},
      {"é", "É", "\\"},
      {"aé", "a_", "\\"},
      {"a%b", "a\\%b", "\\"},
      {"axb", "a\\%b", "\\"},
      {"a_b", "a\\_b", "\\"},
      {"a%", "a%%", "%"},
      {"a%b", "a%%b", "%"},
      {"ab", "a__", "_"},
      {"a_", "a__", "_"},
      {"aéb", "aéé%b", "é"},
      {"x", "%\\", "\\"},
      {"", "%", "\\"},
      {"", "_", "\\"},
      {"abcabd", "%abd", "\\"},
      {"aXbXc", "%x%X%", "\\"},
      {"mississippi", "%iss%ppi", "\\"},
      {"a[b]", "a[b]", "\\"},
      {"b", "[a-c]", "\\"},
      {"d", "[a-c]", "\\"},
      {"d", "[^a-c]", "\\"},
      {"]", "[]]", "\\"},
      {"-", "[a-]", "\\"},
      {"-", "[-a]", "\\"},
      {"b", "[c-a]", "\\"},
      {"a", "[a", "\\"},
      {"xyzb", "*[ab]", "\\"},
      {"xyz", "*[ab]", "\\"},
      {"é", "[à-ê]", "\\"},
      {"aé", "a?", "\\"},
      {"abc", "a*c", "\\"},
      {"abc", "a*?c", "\\"},
      {"ac", "a*?c", "\\"},
      {"ABC", "a*", "\\"},
      {"a\xc3", "a_", "\\"},
      {"a\xc0\x80", "a_", "\\"},
      {"\x80", "\xc2\x80", "\\"},
      {"a\x80\x80", "a?", "\\"},
      {"\xed\xa0\x80", "\xef\xbf\xbd", "\\"},
      {"a\0b", "a", "\\"},
      {"a", "a\0b", "\\"},
      {"aaaaaaaaaaaaaaaaaaaaab", "%a%a%a%b", "\\"},
      {"ab", "%b%", "\\"},
      {"ba", "%b", "\\"},
  };
  // And patterns drawn from the characters that mean something to either, over values from the
  // same alphabet.
  const std::vector<std::string> alphabet = {"a", "A", "b", "%", "_", "\\",   "é",    "É", "[",
                                             "]", "^", "-", "*", "?", "\xc3", "\x80", "z"};
  // The fixed seed makes the drawn cases the same on every run, so a failure can be reproduced.
  std::mt19937 random(45);
  // Draws from 0 to `most` symbols. Some symbols are two bytes (é, É) and some are lone bytes
  // (\xc3, \x80), so a drawn text can be invalid UTF-8.
  auto draw = [&](std::size_t most) {
    std::string text;
    for (std::size_t n = random() % (most + 1); n > 0; --n) text += alphabet[random() % alphabet.size()];
    return text;
  };
  // The escape rotates with i % 3: 0 gives %, 1 gives backslash, 2 gives é. For example, i = 4
  // uses backslash.
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = draw(8);
    while (pattern.size() > 100) pattern.pop_back();
    cases.push_back({draw(10), pattern, i % 3 == 0 ? std::string("%") : i % 3 == 1 ? "\\" : "é"});
  }

  // There is no time limit, so a slow machine cannot turn an answer into a time-limit error.
  SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
  Plain plain;
  // Both connections run the same script, so the INTEGER PRIMARY KEY ids line up and rows can be
  // compared by position.
  std::string script = "CREATE TABLE m(id INTEGER PRIMARY KEY, v, p, e);";
  for (const Case& c : cases) {
    script += "INSERT INTO m(v, p, e) VALUES (" + text_literal(c.value) + ", " + text_literal(c.pattern) +
              ", " + text_literal(c.escape) + ");";
  }
  // These seven rows add a blob value and a blob pattern, a NULL in each of the three arguments,
  // and an integer and a real that LIKE reads as their text. That is the "+ 7" checked below.
  script +=
      "INSERT INTO m(v, p, e) VALUES (x'61', 'a', '\\'), ('a', x'61', '\\'), (NULL, 'a', '\\'), ('a', NULL, "
      "'\\'), ('a', 'a', NULL), (12, '1_', '\\'), (1.5, '1.5', '\\');";
  store.execute_script(script);
  plain.run(script);
  // like() takes the pattern first, then the value and escape. NOT LIKE checks that the negation,
  // and NULL staying NULL, agree as well.
  const std::string sql = "SELECT id, v LIKE p, v GLOB p, like(p, v, e), v NOT LIKE p FROM m ORDER BY id";
  const Rows expected = plain.rows(sql);
  ASSERT_EQ(expected.size(), cases.size() + 7);
  EXPECT_EQ(store_rows(store, sql), expected);

  // The owner's script matches alike, and the errors are SQLite's.
  store.execute_script("CREATE TABLE owner_matches AS " + sql);
  // The table was filled by the owner's script, so this compares matches computed during
  // execute_script, not during query.
  EXPECT_EQ(store_rows(store, "SELECT * FROM owner_matches"), expected);
  // None of these escapes is exactly one character. The store must give whatever SQLite gives,
  // error text included, even where an operand is NULL.
  for (const std::string error_sql : {"SELECT 'a' LIKE 'a' ESCAPE 'ab'", "SELECT 'a' LIKE 'a' ESCAPE ''",
                                      "SELECT NULL LIKE NULL ESCAPE 'éé'"}) {
    EXPECT_EQ(store_rows(store, error_sql), plain.rows(error_sql)) << error_sql;
  }
}

TEST(SQLiteFunctions, TheOwnersCaseSensitiveLikeHoldsAndMatchingStaysTheStores) {
  // The 1 s limit lets the long match below end on any machine.
  SQLiteDataStore store(":memory:", {.max_duration = 1s});
  const std::string sql = "SELECT 'abc' LIKE 'ABC', 'abc' LIKE 'a%', 'é' LIKE 'É'";
  // Case is folded only for ASCII: 'é' LIKE 'É' stays 0.
  EXPECT_EQ(store_rows(store, sql), (Rows{{"1", "1", "0"}}));
  store.execute_script("PRAGMA case_sensitive_like = 1");
  EXPECT_EQ(store_rows(store, sql), (Rows{{"0", "1", "0"}}));
  // Still the store's matching: a long one ends, at the time limit or, on a machine fast enough,
  // with its answer.
  EXPECT_THAT(store_rows(store,
                         "WITH w(h, p) AS MATERIALIZED (SELECT printf('%.*c', 20000000, 'a'), '%' || "
                         "printf('%.*c', 98, 'a') || 'b') SELECT h LIKE p, h LIKE p, h LIKE p, h LIKE p, "
                         "h LIKE p, h LIKE p FROM w"),
              ::testing::AnyOf(Rows{{"error: The query's run time exceeds the store's limit of 1000 ms"}},
                               Rows{{"0", "0", "0", "0", "0", "0"}}));
  store.execute_script("PRAGMA case_sensitive_like = off");
  EXPECT_EQ(store_rows(store, sql), (Rows{{"1", "1", "0"}}));
}

// NOCASE and RTRIM are compared pair by pair, then in sorts, in DISTINCT, and through an index
// built with the store's collation.
TEST(SQLiteFunctions, NocaseAndRtrimOrderAsSQLiteDoes) {
  // The values include trailing spaces and a tab (RTRIM ignores only spaces), the characters
  // between 'Z' and 'a' in ASCII, 0x7f, a lone 0xff byte and a non-ASCII letter.
  const std::vector<std::string> values = {"",     "a", "A", "a ",   "a  ",  "ab",   "aB", "B",
                                           "b",    "é", "É", "a\0b", "a\0c", "A\0B", " ",  "\t",
                                           "a \t", "Z", "[", "_",    "\x7f", "\xff", "ÿ"};
  SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
  Plain plain;
  std::string script = "CREATE TABLE t(id INTEGER PRIMARY KEY, v);";
  for (const std::string& value : values) script += "INSERT INTO t(v) VALUES (" + text_literal(value) + ");";
  // Only the store gets the NOCASE index. A later INDEXED BY query searches this b-tree, so an
  // order that differed from SQLite's could miss a row that plain's scan finds.
  store.execute_script(script + "CREATE INDEX t_nocase ON t(v COLLATE NOCASE);");
  plain.run(script);
  // The cross join covers every ordered pair, each value with itself among them: 23 values give
  // 529 rows.
  const std::string pairs =
      "SELECT a.id, b.id, a.v < b.v COLLATE NOCASE, a.v = b.v COLLATE NOCASE, a.v < b.v COLLATE RTRIM, "
      "a.v = b.v COLLATE RTRIM FROM t a, t b ORDER BY a.id, b.id";
  const Rows expected = plain.rows(pairs);
  ASSERT_EQ(expected.size(), values.size() * values.size());
  EXPECT_EQ(store_rows(store, pairs), expected);
  // Ties under a collation are broken by id, so the order is fully determined on both connections.
  for (const std::string order :
       {"SELECT id FROM t ORDER BY v COLLATE NOCASE, id", "SELECT id FROM t ORDER BY v COLLATE RTRIM, id",
        "SELECT count(DISTINCT v COLLATE NOCASE) FROM t"}) {
    EXPECT_EQ(store_rows(store, order), plain.rows(order)) << order;
  }
  // The owner's index, built with the store's NOCASE, finds what SQLite's order finds.
  EXPECT_EQ(
      store_rows(store, "SELECT id FROM t INDEXED BY t_nocase WHERE v = 'AB' COLLATE NOCASE ORDER BY id"),
      plain.rows("SELECT id FROM t WHERE v = 'AB' COLLATE NOCASE ORDER BY id"));
}

// Path-taking JSON functions, including error cases, NULL input and wrong argument counts, must
// match SQLite's answers.
TEST(SQLiteFunctions, JsonFunctionsWithPathsGiveSQLitesAnswers) {
  const char* const expressions[] = {
      "json_extract('{\"a\":[1,{\"b\":\"x\"}]}', '$.a[1].b')",
      "json_extract('{\"a\":[1,{\"b\":\"x\"}]}', '$.a')",
      "json_extract('{\"a\":1,\"b\":\"s\"}', '$.a', '$.b', '$.c')",
      "json_extract('{\"a.b\":1}', '$.\"a.b\"')",
      "json_extract('[1,2,3]', '$[#-1]')",
      "json_extract('{\"a\":1}', 'a')",
      "json_extract('{', '$')",
      "json_extract('{\"a\":1}')",
      "json_extract(NULL, '$.a')",
      "json_set('{}', '$.a', json('[1,2]'), '$.b', '[1,2]', '$.c.d', 3)",
      "json_set('{}', '$.a', json_object('x', 1))",
      "json_set('{}', '$.a')",
      "json_insert('[1]', '$[#]', 2, '$[0]', 9)",
      "json_replace('{\"a\":1,\"b\":2}', '$.a', 'x', '$.z', 1)",
      "json_remove('[0,1,2]', '$[1]', '$[0]')",
      "json_remove('{\"a\":1}')",
      "json_type('{\"a\":[1]}', '$.a')",
      "json_type('{\"a\":[1]}')",
      "json_array_length('{\"a\":[1,2]}', '$.a')",
      "json_array_length('[1,2,3]')",
      "json_extract('[[1],2]', '$[0]', '$[1]', '$[0][0]', '$[0]', '$[1]', '$[0][0]')",
      "json_patch('{\"a\":1}', '{\"a\":null,\"b\":2}')",
  };
  SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
  Plain plain;
  // quote() shows the exact value and typeof() its storage class. json_array() shows whether the
  // result still counts as JSON (embedded as-is) or as text (embedded as a quoted string).
  for (const char* expression : expressions) {
    // The value, its type, and whether it stays JSON inside another JSON function.
    const std::string sql =
        "SELECT quote(e), typeof(e), json_array(e) FROM (SELECT " + std::string(expression) + " AS e)";
    EXPECT_EQ(store_rows(store, sql), plain.rows(sql)) << expression;
  }
}

// A thread with a small stack runs `body`, as a host application's worker might.
int on_small_stack(int (*body)()) {
  // Runs `body` on a new thread with a 1 MiB (1 << 20 bytes) stack and waits for it. A captureless
  // lambda fits pthread_create's function pointer, so `body` and its result pass through
  // function-local statics. Calls must therefore not overlap; pthread_join ensures `result` is
  // written before it is read.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{1} << 20);
  static int result = -1;
  static int (*run)() = nullptr;
  run = body;
  pthread_t thread;
  pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        result = run();
        return nullptr;
      },
      nullptr);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return result;
}

// Every check runs on the 1 MiB stack. Recursion past that stack would crash before the body
// returns its count of failures.
TEST(SQLiteFunctions, NoQueryOrScriptRecursesPastTheStack) {
  expect_clean_exit([] {
    return on_small_stack([] {
      int failures = 0;
      // Mismatches are counted and printed (first cell, at most 120 characters) rather than
      // asserted, so the outcome reaches the test as the body's return value.
      auto expect = [&](const Rows& got, const Rows& wanted, const std::string& what) {
        if (got == wanted) return;
        std::cerr << what << ": " << (got.empty() || got[0].empty() ? "-" : got[0][0].substr(0, 120)) << "\n";
        ++failures;
      };
      SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
      // Builds, inside SQL, '$' followed by `parts` copies of `part`. hex(zeroblob(n)) is n "00"
      // pairs, each replaced by `part`: path(3, ".a") gives '$.a.a.a'.
      auto path = [](int parts, const char* part) {
        return "'$' || replace(hex(zeroblob(" + std::to_string(parts) + ")), '00', '" + part + "')";
      };
      // 2000 in the message is kJsonPathParts.
      const Rows refused_set = {{"error: A JSON path may hold at most 2000 parts (json_set)"}};
      expect(store_rows(store, "SELECT length(json_set('{}', " + path(100000, ".a") + ", 1))"), refused_set,
             "json_set");
      expect(store_rows(store, "SELECT length(json_insert('[]', " + path(100000, "[0]") + ", 1))"),
             {{"error: A JSON path may hold at most 2000 parts (json_insert)"}}, "json_insert");
      // The first path is fine. The second holds 2001 parts, each a quoted key containing a dot
      // that counts as one part, so it is one part over the limit.
      expect(store_rows(store, "SELECT length(json_set('{}', '$.a', 1, " + path(2001, ".\"a.b\"") + ", 1))"),
             refused_set, "json_set, second path");
      // json_replace takes a value after its path, and json_remove takes paths only. The SQL
      // therefore appends ", 1" or puts a harmless '$.a' path first.
      for (const char* function : {"json_remove", "json_replace"}) {
        const bool values = std::string(function) == "json_replace";
        expect(store_rows(store, "SELECT " + std::string(function) + "('{}', " + (values ? "" : "'$.a', ") +
                                     path(5000, "[0]") + (values ? ", 1)" : ")")),
               {{"error: A JSON path may hold at most 2000 parts (" + std::string(function) + ")"}},
               function);
      }
      // Two paths make json_extract a checked call, so its deep second path is refused.
      expect(store_rows(store, "SELECT json_extract('{}', '$.a', " + path(5000, "[0]") + ")"),
             {{"error: A JSON path may hold at most 2000 parts (json_extract)"}}, "json_extract, two paths");
      // A lookup of one path goes no deeper than the document, whose nesting SQLite bounds.
      const std::string nested =
          "replace(hex(zeroblob(2000)), '00', '[') || '7' || replace(hex(zeroblob(2000)), "
          "'00', ']')";
      // The nested text is an array 2000 deep around 7, which a 2000-part [0] path reaches by
      // json_extract and by ->>. json_type and json_array_length with 100,000-part paths find no
      // element and return NULL, not an error.
      expect(store_rows(store, "SELECT json_extract(" + nested + ", " + path(2000, "[0]") + "), " + nested +
                                   " ->> (" + path(2000, "[0]") + "), json_type('{}', " + path(100000, ".a") +
                                   "), json_array_length('[]', " + path(100000, "[0]") + ")"),
             {{"7", "7", "<null>", "<null>"}}, "lookups");
      // At the limit the answer comes, and SQLite reads it back.
      const std::string deepest = "json_set('{}', " + path(2000, ".a") + ", 1)";
      // The result is 2000 nested {"a":...} objects around 1. Each level adds 6 characters ({"a":
      // and }), so the length is 2000 × 6 + 1 = 12001, and json_extract reads the 1 back.
      expect(store_rows(store, "SELECT length(" + deepest + "), json_extract(" + deepest + ", " +
                                   path(2000, ".a") + ")"),
             {{"12001", "1"}}, "2000 parts");
      // The owner's script is refused too.
      try {
        // The owner's script is checked too: reaching the next line counts as a failure.
        store.execute_script("CREATE TABLE j AS SELECT json_set('{}', " + path(100000, ".a") + ", 1) AS j");
        std::cerr << "the owner's deep path ran\n";
        ++failures;
      } catch (const SQLError& error) {
        // error.what() carries no "error: " prefix; store_rows adds that prefix itself.
        expect({{error.what()}}, {{"A JSON path may hold at most 2000 parts (json_set)"}}, "owner");
      }
      // SQLite's other nesting is bounded by SQLite: JSON texts, expressions, the parser's stack.
      const std::string nested_array =
          "replace(hex(zeroblob(100000)), '00', '[') || replace(hex(zeroblob(100000)), '00', ']')";
      // 100,000 nested brackets go past the nesting SQLite reads, so SQLite itself refuses them.
      expect(store_rows(store, "SELECT json(" + nested_array + ")"), {{"error: malformed JSON"}}, "json()");
      expect(store_rows(store, "SELECT json_valid(" + nested_array + ")"), {{"0"}}, "json_valid()");
      expect(store_rows(store, "SELECT count(*) FROM json_tree(" + nested_array + ")"),
             {{"error: malformed JSON"}}, "json_tree()");
      // 5000 parentheses overflow SQLite's parser stack. 5000 additions build an expression deeper
      // than its limit of 1000.
      std::string parentheses(5000, '(');
      parentheses += "1" + std::string(5000, ')');
      expect(store_rows(store, "SELECT " + parentheses), {{"error: parser stack overflow"}}, "parentheses");
      std::string sum = "1";
      for (int i = 0; i < 5000; ++i) sum += "+1";
      expect(store_rows(store, "SELECT " + sum),
             {{"error: Expression tree is too large (maximum depth 1000)"}}, "expression depth");
      return failures;
    });
  });
}

// A MATCH text is parsed by the full-text module with recursion as deep as its chain of NOT
// operators: the store refuses one deeper than the thread's stack takes, and ordinary texts, one per
// row over many rows among them, still answer. On a 1 MiB stack and on the process's main one.
int check_fulltext_depth(bool or_chain) {
  // `or_chain` adds the flat OR-chain check, which the file runs only on the small stack.
  int failures = 0;
  auto expect = [&](const Rows& got, const Rows& wanted, const std::string& what) {
    if (got == wanted) return;
    std::cerr << what << ": " << (got.empty() || got[0].empty() ? "-" : got[0][0].substr(0, 160)) << "\n";
    ++failures;
  };
  SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
  // Four FTS5 tables with different tokenizers, plus FTS4 and FTS3, each hold the same 500 rows
  // 'aaa bbb wN' for N from 1 to 500.
  store.execute_script(
      "CREATE VIRTUAL TABLE f5 USING fts5(x); CREATE VIRTUAL TABLE porter5 USING fts5(x, tokenize='porter');"
      "CREATE VIRTUAL TABLE tri5 USING fts5(x, tokenize='trigram');"
      "CREATE VIRTUAL TABLE ascii5 USING fts5(x, tokenize='ascii');"
      "CREATE VIRTUAL TABLE f4 USING fts4(x); CREATE VIRTUAL TABLE f3 USING fts3(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 500) "
      "INSERT INTO f5 SELECT 'aaa bbb w' || i FROM n;"
      "INSERT INTO porter5 SELECT x FROM f5; INSERT INTO tri5 SELECT x FROM f5;"
      "INSERT INTO ascii5 SELECT x FROM f5; INSERT INTO f4 SELECT x FROM f5; INSERT INTO f3 SELECT x FROM "
      "f5;");
  // `n` copies of `link` followed by 'aaa'. For example, chain(2, "aaa NOT ") gives 'aaa NOT aaa
  // NOT aaa'.
  auto chain = [](int n, const std::string& link) {
    return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '" + link + "') || 'aaa'";
  };
  // Only this prefix is checked: rfind at position 0 is a starts-with test.
  const std::string refused = "error: A full-text MATCH text of the query holds more terms than the store";
  auto refused_at_once = [&](const Rows& got, const std::string& what) {
    if (got.size() == 1 && got[0].size() == 1 && got[0][0].rfind(refused, 0) == 0) return;
    std::cerr << what << ": " << (got.empty() || got[0].empty() ? "-" : got[0][0].substr(0, 160)) << "\n";
    ++failures;
  };
  // For each tokenizer, 150,000 NOTs are refused, bare or in parentheses. A chain of 1000 still
  // runs: w1 NOT ... aaa gives 0, while w1 OR ... OR aaa gives all 500 rows, since every row holds
  // aaa.
  for (const char* table : {"f5", "porter5", "tri5", "ascii5"}) {
    const std::string from = "SELECT count(*) FROM " + std::string(table) + " WHERE " + table + " MATCH ";
    refused_at_once(store_rows(store, from + chain(150000, "aaa NOT ")), std::string(table) + " NOT chain");
    refused_at_once(store_rows(store, from + "'(' || " + chain(150000, "aaa NOT ") + " || ')'"),
                    std::string(table) + " NOT chain in parentheses");
    expect(store_rows(store, from + chain(1000, "w1 NOT ")), {{"0"}}, std::string(table) + " 1000 NOTs");
    expect(store_rows(store, from + chain(1000, "w1 OR ")), {{"500"}}, std::string(table) + " 1000 ORs");
  }
  // A chain of ORs is flat, but as many terms are refused alike. FTS5 grows the OR node's list of
  // children one at a time, which costs the square of the terms under an allocator that always
  // copies (the address sanitizer's): one table on the small stack shows it.
  if (or_chain) {
    refused_at_once(store_rows(store, "SELECT count(*) FROM f5 WHERE f5 MATCH " + chain(150000, "aaa OR ")),
                    "f5 OR chain");
  }
  // aaa NOT w1 drops row 1, bbb OR zzz keeps every row, and NOT w2 drops row 2, leaving 498.
  expect(store_rows(store, "SELECT count(*) FROM f5 WHERE f5 MATCH '(aaa NOT w1) AND (bbb OR zzz) NOT w2'"),
         {{"498"}}, "ordinary");
  // 99 nested parentheses overflow FTS5's own parser, which answers with its own error.
  expect(store_rows(store, "SELECT count(*) FROM f5 WHERE f5 MATCH '" + std::string(99, '(') + "aaa" +
                               std::string(99, ')') + "'"),
         {{"error: fts5: parser stack overflow"}}, "fts5 parentheses");
  // One MATCH per row, over many rows, of a few terms each.
  expect(store_rows(
             store,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 20000) SELECT count(*) "
             "FROM n WHERE EXISTS (SELECT 1 FROM f5 WHERE f5 MATCH 'w' || (i % 700) || ' OR ' || " +
                 chain(30, "zzz OR ") + ")"),
         {{"20000"}}, "one MATCH per row");
  // As with the 20,000-row query above, whose OR chain ends in aaa so each MATCH finds rows, a
  // MATCH is parsed per outer row. Here each row's phrase is followed by NOT zzz ... NOT aaa, and
  // every row holds aaa, so the count is 0.
  expect(store_rows(store,
                    "SELECT count(*) FROM f5 AS outer_row WHERE EXISTS (SELECT 1 FROM f5 WHERE f5 MATCH "
                    "'\"' || outer_row.x || '\" NOT ' || " +
                        chain(50, "zzz NOT ") + ")"),
         {{"0"}}, "one MATCH per row of the table itself");
  // FTS3 and FTS4 bound their trees themselves, refusing a chain past 4096 terms (in time that grows
  // with the square of the terms).
  for (const char* table : {"f4", "f3"}) {
    // Each FTS3 or FTS4 chain of 5000 terms must fail with some error; only the "error: " prefix
    // is checked. 900 nested parentheses still find all 500 rows.
    const std::string from = "SELECT count(*) FROM " + std::string(table) + " WHERE " + table + " MATCH ";
    for (const char* link : {"aaa NOT ", "aaa AND ", "aaa OR ", "aaa NEAR ", "aaa "}) {
      const Rows got = store_rows(store, from + chain(5000, link));
      if (got.size() != 1 || got[0][0].rfind("error: ", 0) != 0) {
        std::cerr << table << " '" << link << "' chain: " << (got.empty() ? "-" : got[0][0]) << "\n";
        ++failures;
      }
    }
    expect(store_rows(store, from + "'" + std::string(900, '(') + "aaa" + std::string(900, ')') + "'"),
           {{"500"}}, std::string(table) + " parentheses");
    expect(store_rows(store, from + "'aaa NOT w1 NOT w2'"), {{"498"}}, std::string(table) + " NOT");
  }
  return failures;
}

// The same checks run on a 1 MiB thread with the OR chain, then on the calling thread's own stack
// without it.
TEST(SQLiteFunctions, NoFullTextQueryRecursesPastTheStack) {
  expect_clean_exit([] { return on_small_stack([] { return check_fulltext_depth(/*or_chain=*/true); }); });
  expect_clean_exit([] { return check_fulltext_depth(/*or_chain=*/false); });
}

// n copies of one text, built in the query.
std::string copies(int n, const std::string& text) {
  // copies(2, "'1,'") yields '1,1,', built by the same zeroblob/replace trick as the paths.
  return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', " + text + ")";
}

// Comma-separated copies of one expression, giving many result columns in one row.
std::string repeated(int n, const std::string& expression) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i > 0 ? ", " : "") + expression;
  return list;
}

// Joins copies of one expression with " + ", so many calls add into one cell.
std::string sum_of(int n, const std::string& expression) {
  std::string sum;
  for (int i = 0; i < n; ++i) sum += (i > 0 ? " + " : "") + expression;
  return sum;
}

TEST(SQLiteFunctions, QueriesOfAnyShapeEndAtTheTimeLimit) {
  // Each of these runs SQLite's own functions for minutes or more within one row (the program is too
  // short for SQLite to call the store back). Each ends, with the time limit's error or with its
  // answer: which comes first is the machine's speed, so either passes; the watchdog only catches a
  // call that never ends.
  expect_clean_exit([] {
    // The 128 MiB value and 1 GiB memory limits keep the 32 MB values from being refused for size,
    // so only time decides.
    SQLiteDataStore store(":memory:", {.max_value_bytes = std::size_t{128} << 20,
                                       .max_duration = 1s,
                                       .max_query_memory_bytes = std::size_t{1} << 30});
    const std::string timed_out = "error: The query's run time exceeds the store's limit of 1000 ms";
    store.execute_script("CREATE VIRTUAL TABLE f4 USING fts4(x); INSERT INTO f4 VALUES ('aaa bbb');");
    const std::string long_a = "printf('%.*c', 32000000, 'a')";
    // The LIKE pattern is '%', 96 a's and 'b'. The GLOB pattern is '*', 94 a's and 'b', then
    // '[b]'. The text never holds 'b', so every call scans it and answers 0.
    const std::string pattern = "'%' || printf('%.*c', 96, 'a') || 'b'";
    const std::string glob_pattern = "'*' || printf('%.*c', 94, 'a') || 'b'";
    struct Case {
      std::string what;
      std::string sql;
      std::string answer;  // the first cell, had the query run to its end
    };
    // Expected first cells: the two-path json_extract returns an array of the document (32,000,004
    // characters) and its string (32,000,002), so 1 + 32,000,004 + 1 + 32,000,002 + 1 =
    // 64,000,009. upper/hex give 10 × 32,000,000 + 10 × 64,000,000 = 960,000,000. printf/substr
    // give 320,000,000 + 10 × 31,999,999 = 639,999,990. The sorted values are 20,000,001 and
    // 40,000,001 long.
    const std::vector<Case> cases = {
        {"LIKE, 100 calls in one row",
         "WITH w(h, p) AS MATERIALIZED (SELECT " + long_a + ", " + pattern + ") SELECT " +
             repeated(100, "h LIKE p") + " FROM w",
         "0"},
        {"GLOB, 100 calls in one row",
         "WITH w(h, p) AS MATERIALIZED (SELECT " + long_a + ", " + glob_pattern + " || '[b]') SELECT " +
             repeated(100, "h GLOB p") + " FROM w",
         "0"},
        {"LIKE with a class and an escape",
         "WITH w(h, p) AS MATERIALIZED (SELECT " + long_a + ", " + pattern + " || '!_') SELECT " +
             repeated(100, "like(p, h, '!')") + " FROM w",
         "0"},
        {"json_extract of two paths over a long document, 150 calls in one row",
         "WITH w(d) AS MATERIALIZED (SELECT json_array(" + long_a + ")) SELECT " +
             repeated(150, "length(json_extract(d, '$', '$[0]'))") + " FROM w",
         "64000009"},
        // Each of these three would run for half an hour or more, past the watchdog.
        {"upper() and hex() of a 32 MB value, 20,000 calls in one row",
         "WITH w(h) AS MATERIALIZED (SELECT " + long_a + ") SELECT " +
             repeated(1000, sum_of(10, "length(upper(h))") + " + " + sum_of(10, "length(hex(h))")) +
             " FROM w",
         "960000000"},
        {"printf() and substr() copies of a 32 MB value, 20,000 calls in one row",
         "SELECT " +
             repeated(1000,
                      sum_of(10, "length(printf('%s', c))") + " + " + sum_of(10, "length(substr(c, 2))")) +
             " FROM (SELECT " + long_a + " AS c)",
         "639999990"},
        // FTS4 parses a MATCH text in time that grows with the square of its terms, and then refuses
        // one this deep.
        {"an FTS4 MATCH text of 500,000 terms, parsed in one call",
         "SELECT count(*) FROM f4 WHERE f4 MATCH " + copies(500'000, "'aaa OR '") + " || 'aaa'",
         "error: FTS expression tree is too large (maximum depth 12)"},
        {"NOCASE sort of large values",
         "WITH v(x) AS (SELECT printf('%.*c', 20000000, 'a') || value FROM json_each('[1,2,3,4,5,6,7,8]')) "
         "SELECT length(x) FROM v ORDER BY x COLLATE NOCASE LIMIT 1",
         "20000001"},
        {"RTRIM sort of large values",
         "WITH v(x) AS (SELECT printf('%.*c', 20000000, 'a') || value || printf('%.*c', 20000000, ' ') FROM "
         "json_each('[1,2,3,4,5,6]')) SELECT length(x) FROM v ORDER BY x COLLATE RTRIM LIMIT 1",
         "40000001"},
    };
    int failures = 0;
    // Each case is timed and printed. It fails only if its first cell is neither the time-limit
    // error nor its full answer.
    for (const Case& c : cases) {
      const auto started = std::chrono::steady_clock::now();
      const Rows rows = store_rows(store, c.sql);
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const std::string got = rows.empty() || rows[0].empty() ? "-" : rows[0][0];
      std::cerr << c.what << ": " << got.substr(0, 70) << " after " << took << " s\n";
      if (got != timed_out && got != c.answer) ++failures;
    }
    return failures;
  });
}

TEST(SQLiteFunctions, JsonCallsOfManyPathsOverALongDocumentAreRefusedAtTheWorkLimit) {
  // The refusal comes before the work, whatever the machine's speed; building the 16 MB document
  // takes a slow one seconds, so the store has no time limit here.
  expect_clean_exit([] {
    // The document is '[', 8,000,000 copies of "1," and '1]': 16,000,003 characters. With 126
    // paths the work is about 2.0×10^9, and 17 paths would already pass the limit of 268,435,456.
    SQLiteDataStore store(":memory:", {.max_value_bytes = std::size_t{128} << 20,
                                       .max_duration = kNoTimeLimit,
                                       .max_query_memory_bytes = std::size_t{1} << 30});
    const std::string document = "'[' || " + copies(8'000'000, "'1,'") + " || '1]'";
    const Rows rows =
        store_rows(store, "WITH w(d) AS MATERIALIZED (SELECT " + document +
                              ") SELECT length(json_extract(d, " + repeated(126, "'$'") + ")) FROM w");
    const std::string got = rows.empty() || rows[0].empty() ? "-" : rows[0][0];
    std::cerr << got << "\n";
    return got == "error: json_extract() of this many paths over a document this long exceeds the store's "
                  "work limit for one call (the paths times the document's length may be at most "
                  "268435456)"
               ? 0
               : 1;
  });
}

// Each printf builds 30,000,000 characters. The elapsed time is judged when the step returns, so
// the 1 ms limit still yields its error.
TEST(SQLiteFunctions, AStepTooShortForTheCallBackIsJudgedWhenItReturns) {
  // Two calls of SQLite's own in one row: no call back, but several milliseconds past a 1 ms limit.
  SQLiteDataStore store(":memory:", {.max_duration = 1ms});
  EXPECT_EQ(store_rows(store,
                       "SELECT length(printf('%.*c', 30000000, 'a')), length(printf('%.*c', 30000000, "
                       "'b'))"),
            (Rows{{"error: The query's run time exceeds the store's limit of 1 ms"}}));
}

// wait_for gives up after 300 ms with a TimeoutError. The next query on the same store must still
// get its case-folded answer, 'ab' LIKE 'A%' = 1.
TEST(SQLiteFunctions, CancellationEndsAMatchInOneRow) {
  SQLiteDataStore store(":memory:", {.max_duration = kNoTimeLimit});
  const std::string sql =
      "WITH w(h, p) AS MATERIALIZED (SELECT printf('%.*c', 32000000, 'a'), '%' || "
      "printf('%.*c', 98, 'a') || 'b') SELECT " +
      repeated(100, "h LIKE p") + " FROM w";
  EXPECT_NE(
      zorv_host::testing::message_of<zorv_host::TimeoutError>(zorv_host::wait_for(store.query(sql), 300ms)),
      "<no error>");
  EXPECT_EQ(store_rows(store, "SELECT 'ab' LIKE 'A%'"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace zorv_datastore::sql_data_store::functions_test
