#include "zorv_retrieval/utils/sql_utils.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_retrieval::utils {
namespace {

using namespace std::string_literals;

TEST(FormatSqlQuery, StripsWhiteSpaceAndOneFence) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"```sql\nSELECT a FROM t;\n```", "SELECT a FROM t;"},
      {" \n\t```sqlSELECT 1```  \n", "SELECT 1"},
      // Only the lower-case opening fence is recognised; the closing one still goes.
      {"```SQL\nSELECT 1\n```", "```SQL\nSELECT 1"},
      {"```\nSELECT 1\n```", "```\nSELECT 1"},
      {"```sql\n```sql\nSELECT 1\n```", "```sql\nSELECT 1"},
      {"SELECT 1\n``````", "SELECT 1\n```"},
      {"SELECT `a` FROM t WHERE b = '```'", "SELECT `a` FROM t WHERE b = '```'"},
      {"SELECT 1", "SELECT 1"},
      {"```sql", ""},
      {"", ""},
      {" \t\r\n", ""},
      // The host's white space beyond ASCII: U+3000, U+00A0, U+2003, U+2028.
      {"\u3000```sql\u00a0SELECT 1\u2003```\u2028", "SELECT 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_sql_query(c.raw), c.expected) << "raw: " << c.raw;
  }
}

// The ValueError raised by validate_query, or nothing when it accepts the query.
std::optional<zorv_host::ValueError> validation_error(std::string_view query, std::string_view dialect) {
  try {
    validate_query(query, dialect);
  } catch (const zorv_host::ValueError& error) {
    return error;
  }
  return std::nullopt;
}

struct Accepted {
  std::string_view dialect;
  std::string query;
};

TEST(ValidateQuery, AcceptsOneStatementWithoutConsultingASchema) {
  const Accepted cases[] = {
      {"postgres", "SELECT 1"},
      {"postgres", "SELECT name FROM missing_table WHERE id = $1 ORDER BY name::text"},
      {"postgres", "WITH c AS (SELECT 1 AS x) SELECT x FROM c;"},
      {"postgres", "SELECT 1; -- trailing comment"},
      {"postgres", "SELECT 1;;"},
      {"postgresql", "SELECT 1"},
      {"sqlite", "SELECT 1"},
      {"sqlite", "SELECT a FROM missing_table WHERE b > 1"},
      {"sqlite", "SELECT missing_column"},
      {"sqlite", "SELECT no_such_function(1)"},
      {"sqlite", "SELECT count(1, 2)"},
      {"sqlite", "SELECT a FROM t WHERE b = ? AND c = :name;"},
      {"sqlite", "SELECT a FROM t; /* done */ ;"},
      {"sqlite", "INSERT INTO t(a) VALUES (1) RETURNING a"},
      {"sqlite", "DROP TABLE t"},
      // The table is looked up before the rest of these statements is read.
      {"sqlite", "ALTER TABLE t ADD COLUMN c INTEGER"},
      {"sqlite", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u WHERE id = new.id; END"},
      {"sqlite", "CREATE TABLE aux.t(a INTEGER)"},
      // Meaning errors that need a schema: a table of a database not attached, duplicate columns.
      {"sqlite", "ALTER TABLE aux1.t ADD COLUMN c INTEGER"},
      {"sqlite", "ALTER TABLE aux1.t RENAME TO u"},
      {"sqlite", "CREATE TABLE t(a, a)"},
      {"sqlite", "CREATE TABLE t(a INTEGER PRIMARY KEY, b PRIMARY KEY)"},
  };
  for (const Accepted& c : cases) {
    auto error = validation_error(c.query, c.dialect);
    EXPECT_FALSE(error.has_value()) << c.dialect << ": " << c.query << "\n -> " << error->message();
  }
}

struct Rejected {
  std::string_view dialect;
  std::string query;
  std::string reason;
};

TEST(ValidateQuery, RejectsWithTheQueryAndTheParserReason) {
  const Rejected cases[] = {
      {"postgres", "SELEC 1", "syntax error at or near \"SELEC\""},
      {"postgres", "SELECT * FROM", "syntax error at end of input"},
      {"postgres", "SELECT 'abc", "unterminated quoted string at or near \"'abc\""},
      {"sqlite", "SELEC 1", "near \"SELEC\": syntax error"},
      {"sqlite", "SELECT * FROM", "incomplete input"},
      {"sqlite", "SELECT 'abc", "unrecognized token: \"'abc\""},
      // A postgres cast is not SQLite.
      {"sqlite", "SELECT 1::int", "unrecognized token: \":\""},
      // The query appears exactly as passed in, not re-formatted.
      {"postgres", "  SELEC 1\n", "syntax error at or near \"SELEC\""},
      // A syntax error after a missing table that SQLite looks up part-way through a statement.
      {"sqlite", "ALTER TABLE t ADD", "incomplete input"},
      {"sqlite", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN garbage; END", "near \"garbage\": syntax error"},
      {"sqlite", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM main.u; END",
       "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers"},
      // An error that stops SQLite part-way leaves the rest unread: not known to parse.
      {"sqlite", "SELECT * FROM a NATURAL FOO JOIN b WHERE (", "unknown join type: NATURAL FOO"},
  };
  for (const Rejected& c : cases) {
    auto error = validation_error(c.query, c.dialect);
    ASSERT_TRUE(error.has_value()) << c.dialect << ": " << c.query;
    EXPECT_EQ(error->message(), "Invalid SQL query generated: " + c.query + ". Error: " + c.reason);
  }
}

TEST(ValidateQuery, RefusesAnythingButExactlyOneStatement) {
  const Rejected cases[] = {
      {"postgres", "SELECT 1; DROP TABLE t", "expected one statement, found 2"},
      {"sqlite", "SELECT 1; DROP TABLE t", "expected one statement, found 2"},
      {"sqlite", "SELECT a FROM t; DELETE FROM t; SELECT 3;", "expected one statement, found 3"},
      {"postgres", "", "expected one statement, found 0"},
      {"postgres", " ; -- nothing", "expected one statement, found 0"},
      {"sqlite", "", "expected one statement, found 0"},
      {"sqlite", "\n;\n/* nothing */", "expected one statement, found 0"},
      // A syntax error in a later statement is reported as such.
      {"sqlite", "SELECT 1; SELEC 2", "near \"SELEC\": syntax error"},
      // Both parsers would stop reading at a NUL and never see the second statement.
      {"postgres", "SELECT 1\0; DROP TABLE t"s, "unexpected NUL character at offset 8"},
      {"sqlite", "SELECT 1\0; DROP TABLE t"s, "unexpected NUL character at offset 8"},
  };
  for (const Rejected& c : cases) {
    auto error = validation_error(c.query, c.dialect);
    ASSERT_TRUE(error.has_value()) << c.dialect << ": " << c.query;
    EXPECT_EQ(error->message(), "Invalid SQL query generated: " + c.query + ". Error: " + c.reason);
  }
}

TEST(ValidateQuery, OversizeSqliteTextIsAParseErrorNotACrash) {
  // Each COLLATE nests the expression one level deeper; at this length SQLite would run out of
  // stack.
  std::string deep = "SELECT 1";
  for (int i = 0; i < 263000; ++i) deep += " COLLATE C";
  auto error = validation_error(deep, "sqlite");
  ASSERT_TRUE(error.has_value());
  const std::string& message = error->message();
  EXPECT_TRUE(message.ends_with(". Error: string or blob too big")) << message.substr(message.size() - 100);
  // Below the limit, the same construct still parses.
  std::string shallow = "SELECT 1";
  for (int i = 0; i < 1000; ++i) shallow += " COLLATE C";
  EXPECT_FALSE(validation_error(shallow, "sqlite").has_value());
  // Other limits come out as parse errors too.
  std::string nested = "SELECT ";
  for (int i = 0; i < 2000; ++i) nested += "- ";
  EXPECT_TRUE(validation_error(nested + "1", "sqlite").has_value());
}

TEST(ValidateQuery, AttachesTheParseErrorAsCause) {
  for (std::string_view dialect : {"postgres", "sqlite"}) {
    auto error = validation_error("SELECT FROM WHERE", dialect);
    ASSERT_TRUE(error.has_value()) << dialect;
    EXPECT_STREQ(error->kind(), "ValueError");
    ASSERT_TRUE(error->cause()) << dialect;
    try {
      std::rethrow_exception(error->cause());
    } catch (const SqlParseError& cause) {
      EXPECT_EQ(error->message(),
                "Invalid SQL query generated: SELECT FROM WHERE. Error: " + cause.message());
      EXPECT_FALSE(cause.message().empty());
    } catch (...) {
      ADD_FAILURE() << dialect << ": the cause is not an SqlParseError";
    }
  }
}

TEST(ValidateQuery, DefaultsToPostgres) {
  EXPECT_NO_THROW(validate_query("SELECT 1::int"));
  EXPECT_TRUE(validation_error("SELECT 1::int", "sqlite").has_value());
  try {
    validate_query("SELEC 1");
    FAIL() << "expected a ValueError";
  } catch (const zorv_host::ValueError& error) {
    EXPECT_EQ(error.message(),
              "Invalid SQL query generated: SELEC 1. Error: syntax error at or near \"SELEC\"");
  }
}

TEST(ValidateQuery, RejectsAnUnsupportedDialectBeforeParsing) {
  for (std::string_view dialect : {"mysql", "Postgres", ""}) {
    // The query is not valid either: the dialect is what gets reported.
    auto error = validation_error("SELEC 1", dialect);
    ASSERT_TRUE(error.has_value()) << dialect;
    EXPECT_EQ(error->message(), "Unsupported SQL dialect: '" + std::string(dialect) +
                                    "'. Supported dialects: postgres, postgresql, sqlite");
    EXPECT_FALSE(error->cause());
  }
}

}  // namespace
}  // namespace zorv_retrieval::utils
