/*
 * Tests check_read_only for the dialects "mysql", "mssql" and "oracle", and for dialect names the
 * check does not know, which must refuse what any one of those servers would read as more than a
 * query. Each test builds queries and passes them to refusal(), which calls the check, catches its
 * ValueError, removes the fixed prefix that restates the query and returns the rest of the
 * message. expect_refused and expect_accepted run refusal() over lists of cases for one dialect;
 * expect_refused compares the whole reason text, and expect_accepted requires that no reason is
 * given. The last test reads its cases from a file under ZORV_SQL_TESTDATA_DIR and matches only a
 * part of each reason. The tests share only constant query lists, so they do not depend on the
 * order they run in.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::utils::other_server_checks {
namespace {

// The servers with a list of their own, and names the check does not know.
constexpr std::string_view kServers[] = {"mysql", "mssql", "oracle"};
// The empty name and a name no list holds; both are read under every server's rules at once, so
// most tests run their cases over both.
constexpr std::string_view kUnknownDialects[] = {"", "snowflake"};

// The reason the check refuses `query`, or nothing when it may run.
std::optional<std::string> refusal(std::string_view query, std::string_view dialect,
                                   std::vector<std::string> allowed = {}) {
  // The check refuses only by throwing zorv_host::ValueError; any other exception leaves this
  // function and fails the test that called it.
  try {
    check_read_only(query, dialect, allowed);
  } catch (const zorv_host::ValueError& error) {
    // The message restates the query before giving the reason. For example, "SELECT 1 DECLARE @x
    // INT" gives "Refused SQL query: SELECT 1 DECLARE @x INT. Error: not a read-only query:
    // DECLARE", and this returns "not a read-only query: DECLARE".
    const std::string prefix = "Refused SQL query: " + std::string(query) + ". Error: ";
    // A message without the prefix is recorded as a failure, and the substring after the prefix's
    // length is still returned.
    EXPECT_TRUE(error.message().starts_with(prefix)) << error.message();
    return error.message().substr(prefix.size());
  }
  // The check returned normally, so the query may run.
  return std::nullopt;
}

// The full reason for a call that no function list holds. The name is given as the refusal writes
// it: lowercase and with its qualifiers, as in unlisted("dbo.purge_audit"). A function known to
// act gets the shorter "it calls sleep()" instead, with no hint about allowed_functions.
std::string unlisted(std::string_view name) {
  return "not a read-only query: it calls " + std::string(name) +
         "(), which is not known to only read; the owner can allow it by naming it in allowed_functions";
}

// One query together with the whole reason text it must be refused with.
struct Case {
  std::string query;
  std::string reason;
};

// value_or("<accepted>") turns an accepted query into a string that cannot equal any reason, so
// the failure shows it was accepted; the dialect and query are streamed so the failing case can be
// found.
void expect_refused(std::string_view dialect, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.query, dialect).value_or("<accepted>"), c.reason) << dialect << ": " << c.query;
  }
}

// On failure the reason is printed, so that a query refused by mistake shows why.
void expect_accepted(std::string_view dialect, const std::vector<std::string>& queries) {
  for (const std::string& query : queries) {
    const std::optional<std::string> reason = refusal(query, dialect);
    EXPECT_FALSE(reason.has_value()) << dialect << ": " << query << "\n -> " << reason.value_or("");
  }
}

// The opener and the keywords that write or run commands are shared by every server, so each case
// is refused the same way under each known server and each unknown name. The reason names the word
// in upper case: xp_cmdshell is reported as XP_CMDSHELL. Parentheses do not hide an opener, as
// "(xp_cmdshell 'whoami')" shows. The WITH FUNCTION text holds two semicolons, so it is refused by
// its statement count before its opener is judged.
TEST(CheckReadOnlyOtherServers, AStatementMustOpenWithSelectOrWith) {
  const std::vector<Case> cases = {
      // Procedures SQL Server runs when named first in a batch.
      {"xp_cmdshell 'whoami'", "not a read-only query: XP_CMDSHELL"},
      {"sp_executesql N'DELETE FROM audit'", "not a read-only query: SP_EXECUTESQL"},
      {"xp_dirtree '\\\\host\\share'", "not a read-only query: XP_DIRTREE"},
      {"(xp_cmdshell 'whoami')", "not a read-only query: XP_CMDSHELL"},
      // MySQL's administration statements.
      {"INSTALL PLUGIN evil SONAME 'evil.so'", "not a read-only query: INSTALL"},
      {"UNINSTALL PLUGIN audit_log", "not a read-only query: UNINSTALL"},
      {"RENAME TABLE orders TO orders_old", "not a read-only query: RENAME"},
      {"PURGE BINARY LOGS BEFORE NOW()", "not a read-only query: PURGE"},
      {"RESET MASTER", "not a read-only query: RESET"},
      {"CLONE LOCAL DATA DIRECTORY = '/srv/copy'", "not a read-only query: CLONE"},
      {"RESTART", "not a read-only query: RESTART"},
      {"HANDLER orders OPEN", "not a read-only query: HANDLER"},
      {"XA START 'x'", "not a read-only query: XA"},
      {"PREPARE s FROM 'DELETE FROM audit'", "not a read-only query: PREPARE"},
      {"USE mysql", "not a read-only query: USE"},
      {"FLUSH PRIVILEGES", "not a read-only query: FLUSH"},
      // Statements that read, but are not queries this check knows.
      {"SHOW TABLES", "not a read-only query: SHOW"},
      {"DESCRIBE orders", "not a read-only query: DESCRIBE"},
      {"EXPLAIN ANALYZE SELECT 1", "not a read-only query: EXPLAIN"},
      {"TABLE orders", "not a read-only query: TABLE"},
      {"VALUES ROW(1)", "not a read-only query: VALUES"},
      // A WITH list before a statement that writes, or that is no WITH list at all.
      {"WITH a AS (SELECT 1) DELETE FROM t", "not a read-only query: DELETE"},
      {"WITH a AS (SELECT 1), b AS (SELECT 2) (UPDATE t SET x = 1)", "not a read-only query: UPDATE"},
      {"WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; SELECT f FROM dual",
       "expected one statement, found 3"},
      {"WITH x", "not a read-only query: WITH"},
      // Statements the keyword net catches too.
      {"DO SLEEP(1)", "not a read-only query: DO"},
      {"CALL p()", "not a read-only query: CALL"},
      {"LOCK TABLE t IN EXCLUSIVE MODE", "not a read-only query: LOCK"},
  };
  // The same cases, once with the known servers and once with the unknown names.
  for (std::string_view dialect : kServers) expect_refused(dialect, cases);
  for (std::string_view dialect : kUnknownDialects) expect_refused(dialect, cases);
}

// A table hint is refused by the first hint that takes more than a read's lock: in "NOLOCK,
// UPDLOCK" NOLOCK passes and UPDLOCK is named, and in "TABLOCKX, HOLDLOCK" TABLOCKX is named. A
// sequence is refused in either form, NEXT VALUE FOR or .NEXTVAL.
TEST(CheckReadOnlyOtherServers, LocksAndSequencesAreRefused) {
  const std::vector<Case> cases = {
      {"SELECT a FROM t FOR SHARE", "not a read-only query: FOR SHARE"},
      {"SELECT a FROM t FOR KEY SHARE", "not a read-only query: FOR KEY SHARE"},
      {"SELECT a FROM t LOCK IN SHARE MODE", "not a read-only query: LOCK"},
      {"SELECT a FROM t FOR UPDATE", "not a read-only query: UPDATE"},
      {"SELECT a FROM t WITH (TABLOCKX, HOLDLOCK)", "not a read-only query: table hint TABLOCKX"},
      {"SELECT a FROM t AS x WITH (NOLOCK, UPDLOCK)", "not a read-only query: table hint UPDLOCK"},
      {"SELECT a FROM t x WITH (INDEX(ix_a), XLOCK)", "not a read-only query: table hint XLOCK"},
      {"SELECT NEXT VALUE FOR invoice_no", "not a read-only query: NEXT VALUE FOR"},
      {"SELECT invoice_no.NEXTVAL FROM dual", "not a read-only query: NEXTVAL"},
  };
  for (std::string_view dialect : kServers) expect_refused(dialect, cases);
  for (std::string_view dialect : kUnknownDialects) expect_refused(dialect, cases);
}

// A SQL Server statement may begin without a semicolon after a complete query, so a statement word
// there is refused under "mssql" and under unknown names.
TEST(CheckReadOnlyOtherServers, SqlServerStatementsAfterAQueryInTheSameBatchAreRefused) {
  const std::vector<Case> cases = {
      {"SELECT 1 DECLARE @x INT", "not a read-only query: DECLARE"},
      {"SELECT a FROM t OPEN c", "not a read-only query: OPEN"},
      {"SELECT a FROM t DISABLE TRIGGER tr ON t", "not a read-only query: DISABLE TRIGGER"},
      {"SELECT 1 RECEIVE * FROM q", "not a read-only query: RECEIVE"},
      {"SELECT 1 USE master", "not a read-only query: USE"},
  };
  // Under "mysql", the words refused here are column names, and USE INDEX is an index hint rather
  // than the statement USE.
  expect_refused("mssql", cases);
  for (std::string_view dialect : kUnknownDialects) expect_refused(dialect, cases);
  // MySQL has no batches: these are column names there.
  expect_accepted("mysql", {"SELECT open, close, high, low FROM prices USE INDEX (ix_day)"});
}

// Each case carries its own dialect, because the function lists differ per server. In the reason,
// quotes are removed and the name is lowercased: `purge_audit` becomes purge_audit,
// [dbo].[purge_audit] becomes dbo.purge_audit, and shop..purge_audit keeps its empty part as two
// dots. In a chain, the first call no list holds is named: urifactory.geturi, not GETCLOB. After
// DBMS_LOB.SUBSTR(...), which Oracle's list holds, the method evil is named alone.
TEST(CheckReadOnlyOtherServers, FunctionsThatDoMoreThanComputeAreRefused) {
  struct ServerCase {
    std::string_view dialect;
    std::string query;
    std::string name;  // as the refusal names it
  };
  // Quoted or qualified forms of listed names, and quoted keywords, are not treated as the listed
  // function.
  const ServerCase cases[] = {
      {"mysql", "SELECT sys_exec('id')", "sys_exec"},
      {"mysql", "SELECT sys_eval('id')", "sys_eval"},
      {"mysql", "SELECT LAST_INSERT_ID(5)", "last_insert_id"},
      {"mysql", "SELECT IS_FREE_LOCK('a')", "is_free_lock"},
      {"mysql", "SELECT shop.purge_audit()", "shop.purge_audit"},
      {"mysql", "SELECT `purge_audit` (1)", "purge_audit"},
      {"mssql", "SELECT * FROM fn_trace_gettable('\\\\h\\s\\t.trc', default)", "fn_trace_gettable"},
      {"mssql", "SELECT * FROM sys.fn_xe_file_target_read_file('\\\\h\\s\\*.xel', null, null, null)",
       "sys.fn_xe_file_target_read_file"},
      {"mssql", "SELECT * FROM sys.fn_get_audit_file('\\\\h\\s\\*', default, default)",
       "sys.fn_get_audit_file"},
      {"mssql", "SELECT [dbo].[purge_audit]()", "dbo.purge_audit"},
      {"mssql", "SELECT * FROM shop..purge_audit()", "shop..purge_audit"},
      {"mssql", "SELECT a FROM t WITH (INDEX(sys_exec('x')))", "sys_exec"},
      {"oracle", "SELECT URIFACTORY.GETURI('http://x/').GETCLOB() FROM dual", "urifactory.geturi"},
      {"oracle", "SELECT DBURITYPE('/SCOTT/EMP').GETCLOB() FROM dual", "dburitype"},
      {"oracle", "SELECT TO_CLOB(BFILENAME('DIR', 'f')) FROM dual", "bfilename"},
      {"oracle", "SELECT DBMS_XSLPROCESSOR.READ2CLOB('DIR', 'f') FROM dual", "dbms_xslprocessor.read2clob"},
      {"oracle", "SELECT DBMS_XMLQUERY.GETXML('SELECT 1 FROM dual') FROM dual", "dbms_xmlquery.getxml"},
      {"oracle", "SELECT DBMS_JAVA_TEST.FUNCALL('oracle/aurora/util/Wrapper', 'main', '/bin/sh') FROM dual",
       "dbms_java_test.funcall"},
      {"oracle", "SELECT EXTRACTVALUE(x, '/a') FROM t", "extractvalue"},
      {"oracle", "SELECT DBMS_LOB.SUBSTR(c, 1, 1).evil() FROM t", "evil"},
      // A function of another server is unknown to this one.
      {"mysql", "SELECT NVL(a, 0) FROM t", "nvl"},
      {"mysql", "SELECT GETDATE()", "getdate"},
      {"mssql", "SELECT DATE_FORMAT(d, '%Y') FROM t", "date_format"},
      {"mssql", "SELECT DBMS_LOB.SUBSTR(c, 1, 1) FROM t", "dbms_lob.substr"},
      {"oracle", "SELECT IFNULL(a, 0) FROM t", "ifnull"},
      {"oracle", "SELECT LEN(a) FROM t", "len"},
      // Names of the lists, quoted or qualified, name other functions; so do keywords that are quoted.
      {"mysql", "SELECT shop.count(a) FROM t", "shop.count"},
      {"mssql", "SELECT [in](1)", "in"},
      {"oracle", "SELECT \"nvl\"(a, 0) FROM t", "nvl"},
      {"mysql", "SELECT `count`(a) FROM t", "count"},
  };
  // Every case here expects the unlisted-function reason.
  for (const ServerCase& c : cases) {
    EXPECT_EQ(refusal(c.query, c.dialect).value_or("<accepted>"), unlisted(c.name))
        << c.dialect << ": " << c.query;
  }
  // What no list holds is refused whatever the dialect.
  for (std::string_view dialect : kUnknownDialects) {
    // An unknown name takes the functions of all the lists together, and none of them holds
    // sys_eval or purge_audit.
    EXPECT_EQ(refusal("SELECT sys_eval('id')", dialect), unlisted("sys_eval"));
    EXPECT_EQ(refusal("SELECT purge_audit()", dialect), unlisted("purge_audit"));
  }
}

// Names in allowed_functions are matched without regard to case: "Similarity" allows similarity.
TEST(CheckReadOnlyOtherServers, TheOwnerAllowsFurtherFunctionsByName) {
  EXPECT_EQ(refusal("SELECT similarity(a, 'x') FROM t", "mysql"), unlisted("similarity"));
  // A qualified call needs its qualified name: "margin" does not allow dbo.margin, but
  // "DBO.MARGIN" does.
  EXPECT_EQ(refusal("SELECT similarity(a, 'x') FROM t", "mysql", {"Similarity"}), std::nullopt);
  // A qualified call is allowed under its qualified name only.
  EXPECT_EQ(refusal("SELECT dbo.margin(a) FROM t", "mssql", {"margin"}), unlisted("dbo.margin"));
  EXPECT_EQ(refusal("SELECT dbo.margin(a) FROM t", "mssql", {"DBO.MARGIN"}), std::nullopt);
  // What the owner names passes, even a function known to act; a statement does not.
  EXPECT_EQ(refusal("SELECT SLEEP(5)", "mysql"), "not a read-only query: it calls sleep()");
  // Naming sleep allows the bare call even though sleep is known to act.
  EXPECT_EQ(refusal("SELECT SLEEP(5)", "mysql", {"sleep"}), std::nullopt);
  // The same allowance does not cover x.sleep(5), which is still refused under the bare name
  // sleep().
  EXPECT_EQ(refusal("SELECT x.sleep(5)", "mysql", {"sleep"}), "not a read-only query: it calls sleep()");
  // A procedure that opens the statement is judged by the opener, not by the function lists, so
  // naming it does not let it through.
  EXPECT_EQ(refusal("xp_cmdshell 'id'", "mssql", {"xp_cmdshell"}), "not a read-only query: XP_CMDSHELL");
}

// Queries a text-to-SQL model commonly writes for each server.
const std::vector<std::string> kMysqlQueries = {
    "SELECT name, COUNT(*) AS n FROM orders GROUP BY name ORDER BY n DESC LIMIT 10",
    "SELECT DATE_FORMAT(created_at, '%Y-%m') AS month, SUM(total) FROM orders "
    "WHERE created_at >= DATE_SUB(NOW(), INTERVAL 30 DAY) GROUP BY month",
    "SELECT c.name, IFNULL(SUM(o.total), 0) FROM customers c LEFT JOIN orders o ON (o.customer_id = c.id) "
    "GROUP BY c.name HAVING COUNT(o.id) > 2",
    "SELECT dept, GROUP_CONCAT(DISTINCT tag ORDER BY tag SEPARATOR ', ') FROM tags GROUP BY dept WITH ROLLUP",
    "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 5) SELECT n FROM t",
    "SELECT id, ROW_NUMBER() OVER (PARTITION BY dept ORDER BY salary DESC) AS rn, "
    "LAG(salary, 1) OVER w FROM employees WINDOW w AS (ORDER BY id)",
    "SELECT CASE WHEN score >= 90 THEN 'A' ELSE 'B' END, CAST(score AS DECIMAL(5, 2)), "
    "CONVERT(name USING utf8mb4), CONVERT(score, CHAR(10)) FROM results",
    "SELECT * FROM products WHERE price > (SELECT AVG(price) FROM products) AND category IN ('a', 'b')",
    "SELECT TIMESTAMPDIFF(DAY, start_date, end_date), DATEDIFF(a, b), YEAR(d), TRUNCATE(x, 2), "
    "REPLACE(s, 'a', 'b'), COALESCE(a, b) FROM t",
    "SELECT * FROM articles WHERE MATCH (title, body) AGAINST ('db' IN NATURAL LANGUAGE MODE)",
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(doc, '$.a')), `order`.`total` FROM `order` WHERE IF(a > 1, 1, 0) = 1",
    "(SELECT a FROM t1) UNION (SELECT a FROM t2) ORDER BY a",
    "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.id = t.id) AND NOT (a IS NULL)",
};
// SQL Server queries that use table hints, bracketed names, the xml type's methods, OPENJSON with
// a column list, and a VALUES alias with a column list.
const std::vector<std::string> kMssqlQueries = {
    "SELECT TOP 10 name, SUM(total) AS total FROM dbo.orders WITH (NOLOCK) GROUP BY name ORDER BY total DESC",
    "SELECT TOP (5) PERCENT * FROM t AS x WITH (READPAST, INDEX(ix_a), FORCESEEK(ix_b(a, b)))",
    "SELECT DATEADD(day, -30, GETDATE()), DATEDIFF(day, a, b), DATEPART(year, d), DATENAME(month, d), "
    "FORMAT(d, 'yyyy-MM') FROM t",
    "SELECT CONVERT(VARCHAR(10), created_at, 120), CAST(x AS DECIMAL(10, 2)), ISNULL(a, 0), LEN(name), "
    "IIF(a > 0, 'y', 'n'), TRY_CAST(x AS INT), EOMONTH(GETDATE()) FROM t",
    "SELECT dept, STRING_AGG(name, ', ') WITHIN GROUP (ORDER BY name) FROM t GROUP BY dept",
    "SELECT name FROM t ORDER BY name OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY",
    "WITH ranked AS (SELECT *, RANK() OVER (PARTITION BY dept ORDER BY salary DESC) AS r FROM employees) "
    "SELECT * FROM ranked WHERE r <= 3",
    "SELECT STUFF((SELECT ',' + name FROM t FOR XML PATH('')), 1, 1, '')",
    "SELECT j.id FROM t CROSS APPLY OPENJSON(t.doc) WITH (id INT '$.id', name NVARCHAR(50) '$.name') AS j",
    "SELECT [order id], [total] FROM [dbo].[orders] AS o WHERE o.[date] >= '2024-01-01'",
    "SELECT * FROM (SELECT region, amount FROM sales) s PIVOT (SUM(amount) FOR region IN ([east], [west])) "
    "AS p",
    "SELECT v.id, v.name FROM (VALUES (1, 'a'), (2, 'b')) AS v(id, name)",
    "SELECT name FROM t FOR JSON PATH, ROOT('rows')",
};
// Oracle queries that use ROWNUM, CONNECT BY, KEEP, package calls such as DBMS_LOB.SUBSTR, and
// INTERVAL with a precision.
const std::vector<std::string> kOracleQueries = {
    "SELECT * FROM (SELECT name, salary FROM employees ORDER BY salary DESC) WHERE ROWNUM <= 5",
    "SELECT name FROM employees ORDER BY salary DESC FETCH FIRST 5 ROWS ONLY",
    "SELECT TO_CHAR(hire_date, 'YYYY-MM'), TO_DATE('2024-01-01', 'YYYY-MM-DD'), NVL(commission, 0), "
    "NVL2(a, 1, 0), DECODE(status, 'A', 'Active', 'Other') FROM employees",
    "SELECT dept, LISTAGG(name, ', ') WITHIN GROUP (ORDER BY name) AS names FROM employees GROUP BY dept",
    "SELECT dept, MAX(salary) KEEP (DENSE_RANK FIRST ORDER BY hire_date) FROM employees GROUP BY dept",
    "SELECT SUBSTR(name, 1, 3), INSTR(name, 'a'), TRUNC(SYSDATE) - INTERVAL '7' DAY, ADD_MONTHS(SYSDATE, "
    "-1), "
    "EXTRACT(YEAR FROM hire_date), INTERVAL '5' DAY(3) FROM employees",
    "SELECT employee_id, LEVEL, SYS_CONNECT_BY_PATH(name, '/') FROM employees "
    "START WITH (manager_id IS NULL) CONNECT BY PRIOR employee_id = manager_id",
    "SELECT CAST(salary AS NUMBER(10, 2)), \"Mixed Case\" FROM employees",
    "WITH t (n) AS (SELECT 1 FROM dual UNION ALL SELECT n + 1 FROM t WHERE n < 3) SELECT n FROM t",
    "SELECT DBMS_LOB.SUBSTR(notes, 100, 1), DBMS_RANDOM.VALUE FROM t",
    "SELECT * FROM sales PIVOT (SUM(amount) FOR quarter IN ('Q1' AS q1, 'Q2' AS q2))",
    "SELECT e.name FROM employees e WHERE e.salary > ALL (SELECT salary FROM interns) "
    "AND REGEXP_LIKE(e.name, '^A')",
    "SELECT name, RANK() OVER (ORDER BY salary DESC), COUNT(*) OVER () FROM employees",
};

// Each list must pass under its own dialect.
TEST(CheckReadOnlyOtherServers, QueriesModelsWriteForEachServerPass) {
  expect_accepted("mysql", kMysqlQueries);
  expect_accepted("mssql", kMssqlQueries);
  expect_accepted("oracle", kOracleQueries);
  // A dialect the check does not know may be any of them.
  for (std::string_view dialect : kUnknownDialects) {
    // Pointers let the three vectors be walked in one loop without copying them into the
    // initializer list.
    for (const auto* queries : {&kMysqlQueries, &kMssqlQueries, &kOracleQueries})
      expect_accepted(dialect, *queries);
  }
}

// The reason given when the servers' readings disagree on where a word or number ends.
std::string unreadable(std::string_view why) { return "the text cannot be read: " + std::string(why); }

// SQL Server ends a number before any letter, so "1DELETE" is the number 1 followed by the keyword
// DELETE, and DELETE is refused.
TEST(CheckReadOnlyOtherServers, ANumberEndsWhereTheServerEndsIt) {
  // MySQL's numbers glued to a keyword are in the MySQL attack table.
  // SQL Server begins a word after every number, money ($12.5) and a bare exponent (1e) included.
  const std::vector<Case> mssql = {
      {"SELECT 1DELETE FROM orders", "not a read-only query: DELETE"},
      {"SELECT 1DROP TABLE orders", "not a read-only query: DROP"},
      {"SELECT 1WAITFOR DELAY '00:00:05'", "not a read-only query: WAITFOR"},
      {"SELECT 1INTO #copy FROM orders", "not a read-only query: INTO"},
      {"SELECT $1DELETE FROM orders", "not a read-only query: DELETE"},
      {"SELECT $1.5DELETE FROM orders", "not a read-only query: DELETE"},
      {"SELECT 1eDELETE FROM orders", "not a read-only query: DELETE"},
      {"SELECT 1.5e+3DELETE FROM orders", "not a read-only query: DELETE"},
      {"SELECT \xC2\xA3"
       "1DELETE FROM orders",
       unreadable("a currency sign outside quotes, which begins a money constant")},
  };
  // Each case is refused with its exact reason under "mssql".
  expect_refused("mssql", mssql);
  // Oracle's reading may take 1D for a number: a name the check does not know refuses these as
  // unreadable, or by the keyword.
  for (std::string_view dialect : kUnknownDialects) {
    for (const Case& c : mssql)
      EXPECT_TRUE(refusal(c.query, dialect).has_value()) << dialect << ": " << c.query;
  }
  // Oracle reads 1f and 2d as numbers (BINARY_FLOAT, BINARY_DOUBLE).
  const std::string joined =
      unreadable("a number joined to a word, which the server may split in either of two places");
  // In "1f INTO" the space ends the number 1f, so INTO is a keyword. In "1fINTO" the server may
  // split after 1 or after 1f, so the text is unreadable; "2.5DELETE" has the same two places to
  // split. "1INTO" has only one split, so INTO is refused as a keyword.
  expect_refused("oracle", {{"SELECT 1f INTO x FROM dual", "not a read-only query: INTO"},
                            {"SELECT 1fINTO x FROM dual", joined},
                            {"SELECT 2.5DELETE FROM t", joined},
                            {"SELECT 1INTO x FROM dual", "not a read-only query: INTO"}});
  // Number suffixes that Oracle reads, followed by a space, a comma or an operator, are plain
  // numbers.
  expect_accepted("oracle", {"SELECT 1.5f, 2d, 3e2D, 1F+1 FROM dual"});
  // MySQL reads digits followed by letters as one name; so does the check.
  expect_accepted("mysql", {"SELECT s.`Total` FROM 2019_sales s WHERE s.1st_quarter > 0x1F AND b'01' = 1",
                            "SELECT 1e3, 1.5E-2, .5, 0b101, X'4F', N'x' FROM t"});
  // Money, hexadecimal and exponent constants pass when a word does not follow them directly.
  expect_accepted("mssql", {"SELECT $12.50 AS price, 0x1F AS mask, 1e3 AS big, N'x' AS label FROM t"});
}

// Outside quotes, a byte or character that some server reads as a space is refused as unreadable,
// because where a word ends would depend on the server.
TEST(CheckReadOnlyOtherServers, EveryServersSpaceSeparatesWords) {
  // Byte A0 is a space to MariaDB on a latin1, latin2, cp1250, greek... connection, FF on cp866 and
  // cp852; U+00A0 and the other Unicode spaces are spaces to some servers and letters to others.
  const std::string a0 =
      unreadable("a byte A0 or FF outside quotes, which some character sets read as a space");
  // The reason for Unicode spaces under SQL Server, Oracle and unknown names; under "mysql" the
  // byte-level reason applies instead.
  const std::string unicode = unreadable(
      "a Unicode space outside quotes, which some servers read as a space and others as part of a name");
  // MySQL's attacks through these spaces are in the MySQL attack table. A name that holds byte A0 is
  // refused too, although it is a letter on a UTF-8 connection.
  expect_refused("mysql", {{"SELECT voil\xC3\xA0 FROM t", a0}});
  // The same Unicode cases under SQL Server, Oracle and the empty name.
  for (std::string_view dialect : {"mssql", "oracle", ""}) {
    expect_refused(dialect, {{"SELECT id, 1 a\xC2\xA0INTO @z FROM orders", unicode},
                             {"SELECT id\xE2\x80\x80INTO x FROM orders", unicode},
                             {"SELECT id\xE3\x80\x80"
                              "FROM orders",
                              unicode},
                             {"SELECT\xEF\xBB\xBF"
                              "1",
                              unicode}});
  }
  // Inside literals, quoted names and comments they are characters like any other.
  for (std::string_view dialect : {"mysql", "mssql", "oracle", ""})
    expect_accepted(dialect, {"SELECT 'a\xC2\xA0"
                              "b', \"c\xA0\" FROM t /* \xE3\x80\x80 */"});
  // The same name that is refused bare passes under "mysql" once it is quoted in backticks, and a
  // name whose letters hold no such byte passes bare.
  expect_accepted("mysql", {"SELECT `voil\xC3\xA0` FROM t", "SELECT pr\xC3\xA9nom FROM t"});
}

// SQL Server control-of-flow and other statements after a query in one batch are refused by their
// word. Where the word after a table could be its alias, the reason names both words, as in "X
// THROW" and "X MOVE". A second END after CASE ... END begins a new statement. A parenthesized
// second query and a label get reasons of their own.
TEST(CheckReadOnlyOtherServers, ASqlServerBatchHoldsOneQuery) {
  const std::vector<Case> cases = {
      {"SELECT 1 WHILE 1=1 SELECT 1", "not a read-only query: WHILE"},
      {"SELECT 1 IF 1=1 SELECT 2 ELSE SELECT 3", "not a read-only query: IF"},
      {"SELECT a FROM t GOTO done", "not a read-only query: GOTO"},
      {"SELECT a FROM t RETURN", "not a read-only query: RETURN"},
      {"SELECT a FROM t x THROW 50000, 'm', 1", "not a read-only query: X THROW"},
      {"SELECT a FROM t THROW 50000, 'm', 1", "not a read-only query: THROW"},
      {"SELECT 1 SAVE TRANSACTION s", "not a read-only query: SAVE"},
      {"SELECT 1 ADD SIGNATURE TO dbo.p BY CERTIFICATE c", "not a read-only query: ADD"},
      {"SELECT 1 END CONVERSATION @h WITH CLEANUP", "not a read-only query: END"},
      {"SELECT CASE WHEN a = 1 THEN 1 END END CONVERSATION @h", "not a read-only query: END"},
      {"SELECT 1 ELSE SELECT 2", "not a read-only query: ELSE"},
      {"SELECT a FROM t x SELECT b FROM u", "not a read-only query: SELECT"},
      {"SELECT a FROM t x (SELECT b FROM u)", "not a read-only query: a second query after the first"},
      {"SELECT 1 (SELECT 2)", "not a read-only query: a second query after the first"},
      {"SELECT 1 done: SELECT 2", "not a read-only query: a label"},
      {"SELECT a FROM t ORDER BY a FETCH NEXT FROM c", "not a read-only query: FETCH"},
      {"SELECT a FROM t RECEIVE * FROM q", "not a read-only query: RECEIVE"},
      {"SELECT a FROM t x MOVE CONVERSATION @h TO @g", "not a read-only query: X MOVE"},
      {"SELECT a FROM t ORDER BY a DESC BREAK", "not a read-only query: BREAK"},
      {"(SELECT 1) CONTINUE", "not a read-only query: CONTINUE"},
      {"SELECT * FROM t FOR SYSTEM_TIME ALL RETURN", "not a read-only query: RETURN"},
  };
  // Run under "mssql", the empty name and an unknown name.
  for (std::string_view dialect : {"mssql", "", "snowflake"}) expect_refused(dialect, cases);
  // Where a statement cannot begin (inside parentheses, after a word that wants more), SQL Server's
  // words are names or syntax of the query.
  expect_accepted("mssql",
                  {
                      "SELECT TOP 10 PERCENT name x, CASE WHEN a > 1 THEN 'y' ELSE 'n' END AS flag FROM t "
                      "ORDER BY name DESC "
                      "OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY",
                      "SELECT d AT TIME ZONE 'UTC' AS utc, name COLLATE Latin1_General_CI_AS AS n FROM t",
                      "SELECT a FROM t1 UNION ALL SELECT a FROM t2 EXCEPT SELECT a FROM t3",
                      "SELECT [Open], [open] FROM prices PIVOT (MAX(v) FOR k IN ([open], [close])) AS p",
                  });
  // MySQL has no batches: these are names there.
  expect_accepted("mysql", {"SELECT open, close, `return` FROM prices p WHERE p.day > '2024-01-01'"});
}

// A list in parentheses directly after a table, or after its alias, is read as table hints, even
// after an alias named sum, so "sum (TABLOCKX)" is not a call. In a four-part name, or in
// srv.shop..orders, the first part is a remote server and is refused unless the owner names it.
TEST(CheckReadOnlyOtherServers, HintsRemoteNamesFilesAndVariables) {
  const std::vector<Case> mssql = {
      {"SELECT * FROM orders AS o (TABLOCKX)", "not a read-only query: table hint TABLOCKX"},
      {"SELECT * FROM orders o (XLOCK)", "not a read-only query: table hint XLOCK"},
      {"SELECT * FROM orders (UPDLOCK)", "not a read-only query: table hint UPDLOCK"},
      {"SELECT * FROM orders sum (TABLOCKX)", "not a read-only query: table hint TABLOCKX"},
      {"SELECT * FROM a JOIN dbo.orders (NOLOCK, HOLDLOCK) ON 1 = 1",
       "not a read-only query: table hint HOLDLOCK"},
      {"SELECT * FROM [srv].shop.dbo.orders",
       "not a read-only query: it reaches the server srv; the owner can allow it by naming \"@srv\" in "
       "allowed_functions"},
      {"SELECT * FROM srv.shop..orders",
       "not a read-only query: it reaches the server srv; the owner can allow it by naming \"@srv\" in "
       "allowed_functions"},
  };
  // Run under "mssql" and the empty name.
  for (std::string_view dialect : {"mssql", ""}) expect_refused(dialect, mssql);
  for (std::string_view dialect : {"mssql", ""}) {
    // Under these dialects a parenthesized list after OPENJSON or USING is also read as hints when
    // it holds hint words.
    expect_refused(dialect,
                   {{"SELECT * FROM OPENJSON (TABLOCKX)", "not a read-only query: table hint TABLOCKX"},
                    {"SELECT * FROM t JOIN u USING (XLOCK)", "not a read-only query: table hint XLOCK"}});
  }
  // With ordinary contents such lists pass under the empty name, and so does SUBSTRING's FROM
  // form.
  expect_accepted("", {"SELECT * FROM t JOIN u USING (id)", "SELECT SUBSTRING((name) FROM 2) FROM t"});
  // NOLOCK and INDEX only read. A name with an empty middle part (shop..items) has no server part,
  // so it is not remote.
  expect_accepted("mssql",
                  {"SELECT * FROM orders (NOLOCK)", "SELECT * FROM orders AS o (NOLOCK, INDEX(ix_a))",
                   "SELECT j.[key] FROM t CROSS APPLY OPENJSON(doc) AS j",
                   "SELECT * FROM shop.dbo.orders o WITH (NOLOCK) JOIN shop..items i ON i.o = o.id"});
  // "@SRV" allows [srv] without regard to case.
  EXPECT_EQ(refusal("SELECT * FROM [srv].shop.dbo.orders", "mssql", {"@SRV"}), std::nullopt);
  EXPECT_EQ(
      refusal("SELECT * FROM orders@remote_link", "oracle"),
      "not a read-only query: it reaches the database link remote_link; the owner can allow it by naming "
      "\"@remote_link\" in allowed_functions");
  // A link name that holds dots is reported and matched as one whole name.
  EXPECT_EQ(
      refusal("SELECT o.id FROM shop.orders@hq.example.com o", "oracle"),
      "not a read-only query: it reaches the database link hq.example.com; the owner can allow it by naming "
      "\"@hq.example.com\" in allowed_functions");
  // Naming "@remote_link" allows that link.
  EXPECT_EQ(refusal("SELECT * FROM orders@remote_link", "oracle", {"@remote_link"}), std::nullopt);
  // A string where a table stands is a file or a URL to some engines.
  // (MySQL's are in the MySQL attack table.)
  for (std::string_view dialect : {"", "duckdb", "mssql", "oracle"}) {
    // Under these dialects a string where a table stands is refused.
    expect_refused(
        dialect,
        {{"SELECT * FROM 'secrets.csv'", "not a read-only query: a literal where a table stands"},
         {"SELECT * FROM t, 'https://x/y.parquet'", "not a read-only query: a literal where a table stands"},
         {"SELECT * FROM t JOIN 's3://b/k' ON 1 = 1",
          "not a read-only query: a literal where a table stands"}});
  }
  // Under "mysql", optimizer hints that only steer the plan pass, and reading a user variable is
  // not a write.
  expect_accepted("mysql", {"SELECT /*+ BKA(t) NO_ICP(t, ix) JOIN_ORDER(t, u) */ a FROM t JOIN u USING (id)",
                            "SELECT name FROM t WHERE flags = @limit"});
}

// The four reading methods pass on a column, on a CAST or CONVERT result, or on a parenthesized
// subquery. modify is refused; through a column path it is named with that path (t.doc.modify),
// and after parentheses it is named alone. A call beside the methods is still judged. When the
// first argument of value is a call rather than XQuery text, value itself is refused as an
// unlisted call.
TEST(CheckReadOnlyOtherServers, SqlServersXmlMethodsReadOnAnyValue) {
  // value, query, exist and nodes only read, on a column or on any expression in parentheses.
  const std::vector<std::string> reads = {
      "SELECT STUFF((SELECT ',' + customer FROM orders FOR XML PATH(''), TYPE)"
      ".value('.', 'NVARCHAR(MAX)'), 1, 1, '')",
      "SELECT (SELECT name FROM t FOR XML PATH(''), TYPE).query('/a').value('.', 'int')",
      "SELECT CAST('<a/>' AS XML).value('.', 'int'), CONVERT(XML, doc).exist('/a') FROM t",
  };
  // modify writes (the server takes it only in a SET clause); a call beside the methods is judged.
  const std::vector<Case> refused = {
      {"SELECT t.doc.modify('delete /a') FROM t", unlisted("t.doc.modify")},
      {"SELECT (SELECT doc FROM t).modify('delete /a')", unlisted("modify")},
      {"SELECT CAST('<a/>' AS XML).modify('insert <b/> into /a')", unlisted("modify")},
      {"SELECT (SELECT name FROM t FOR XML PATH(''), TYPE).value('.', 'int') + xp_evil(1)",
       unlisted("xp_evil")},
      {"SELECT CAST('<a/>' AS XML).value('.', 'int') FROM t WHERE dbo.purge_audit(1) = 1",
       unlisted("dbo.purge_audit")},
      {"SELECT purge_audit(1).value('.', 'int')", unlisted("purge_audit")},
      {"SELECT (SELECT doc FROM t).value(xp_evil(1), 'int')", unlisted("value")},
  };
  // SQL Server's methods are taken under "mssql" and under unknown names; under "mysql" value is
  // an unknown function.
  for (std::string_view dialect : {"mssql", "", "snowflake"}) {
    expect_accepted(dialect, reads);
    expect_refused(dialect, refused);
  }
  // No other server has these methods.
  EXPECT_EQ(refusal(reads[2], "mysql"), unlisted("value"));
}

// Only directly after a derived table, a VALUES list or a table-valued call is a name with a list
// read as an alias with its columns.
TEST(CheckReadOnlyOtherServers, SqlServerReadsANameAndListAfterADerivedTableOrRowsAsAliasAndColumns) {
  const std::vector<std::string> reads = {
      "SELECT v.id, v.name FROM (VALUES (1, 'a'), (2, 'b')) v(id, name)",
      "SELECT n.c.value('.', 'int') FROM t CROSS APPLY t.doc.nodes('/r/i') n(c)",
      "SELECT d.a, e.b FROM (SELECT 1 AS x) d(a) JOIN (SELECT 2) AS e(b) ON d.a = e.b, (VALUES (3)) [w](c)",
      "SELECT j.k FROM t CROSS APPLY OPENJSON(t.doc) j(k)",
  };
  // The list's own contents are judged; a name and list elsewhere is a call, and after a table's
  // alias a list of table hints.
  const std::vector<Case> refused = {
      {"SELECT * FROM (VALUES (1)) v(a) CROSS APPLY dbo.purge_audit(v.a) p(b)", unlisted("dbo.purge_audit")},
      {"SELECT * FROM (VALUES (1)) v(xp_evil(1))", unlisted("xp_evil")},
      {"SELECT (SELECT 1) v(a)", unlisted("v")},
      {"SELECT * FROM t WHERE a IN (SELECT 1) v(a)", unlisted("v")},
      {"SELECT * FROM t v(a)", "not a read-only query: table hint A"},
      {"SELECT * FROM orders o (TABLOCKX)", "not a read-only query: table hint TABLOCKX"},
      // RECEIVE opens a statement that takes a message from a queue.
      {"SELECT * FROM (SELECT 1 AS a) RECEIVE (message_body) FROM q", unlisted("receive")},
  };
  // Accepted and refused under "mssql", the empty name and an unknown name.
  for (std::string_view dialect : {"mssql", "", "snowflake"}) {
    expect_accepted(dialect, reads);
    expect_refused(dialect, refused);
  }
}

// The ordered-set functions pass with WITHIN GROUP and OVER. A call elsewhere in the query, or
// inside their ORDER BY, is still judged.
TEST(CheckReadOnlyOtherServers, MariaDbsOrderedSetFunctionsRead) {
  // MariaDB runs PERCENTILE_CONT and PERCENTILE_DISC as window functions; SQL Server and Oracle have
  // them too, so a name the check does not know lets them through as well.
  const std::string percentiles =
      "SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount) OVER (), PERCENTILE_DISC(0.9) WITHIN GROUP "
      "(ORDER BY amount) OVER (PARTITION BY region) FROM t";
  // Under "mysql", the empty name and an unknown name.
  for (std::string_view dialect : {"mysql", "", "snowflake"}) {
    expect_accepted(dialect, {percentiles});
    // sleep gets the known-to-act reason, and purge_audit gets the unlisted one.
    expect_refused(dialect,
                   {{"SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY amount) OVER (), SLEEP(1) FROM t",
                     "not a read-only query: it calls sleep()"},
                    {"SELECT PERCENTILE_DISC(0.5) WITHIN GROUP (ORDER BY purge_audit(amount)) OVER () FROM t",
                     unlisted("purge_audit")}});
  }
}

TEST(CheckReadOnlyOtherServers, EachDialectReadsItsOwnQuotes) {
  // Backticks quote names under "mysql", so parentheses, spaces and semicolons inside them are
  // part of the name.
  expect_accepted(
      "mysql",
      {
          "SELECT `School Name`, `Enrollment (K-12)` FROM schools ORDER BY `Enrollment (K-12)` DESC",
          "WITH `top schools` AS (SELECT * FROM schools) SELECT `Last Update`, `Set Code`, `a;b` FROM `top "
          "schools`",
          "SELECT CAST(name AS CHAR(10) CHARACTER SET utf8mb4), BIT_COUNT(flags), JSON_SET(doc, '$.a', 1), "
          "JSON_REMOVE(doc, '$.b'), ST_Distance_Sphere(POINT(1, 2), POINT(3, 4)), MEDIAN(x) OVER () FROM t",
      });
  // Square brackets and double quotes quote names under "mssql".
  expect_accepted(
      "mssql",
      {
          "SELECT [School Name], [Enrollment (K-12)], [Open] FROM schools WITH (NOLOCK)",
          "SELECT x.value('(/a/b)[1]', 'int'), t.doc.query('/a'), t.doc.exist('/a') FROM t CROSS APPLY "
          "t.doc.nodes('/a') AS n(x)",
          "SELECT \"School Name\" FROM schools",
      });
  // Oracle's outer-join marker (+), LISTAGG's overflow clause and the q'[...]' quoting all pass
  // under "oracle".
  expect_accepted(
      "oracle",
      {
          "SELECT o.id, c.name FROM orders o, customers c WHERE o.customer_id = c.id(+) AND c.name(+) = 'x'",
          "SELECT LISTAGG(name, ', ' ON OVERFLOW TRUNCATE '...' WITH COUNT) WITHIN GROUP (ORDER BY name) "
          "FROM t",
          "SELECT RTRIM(XMLAGG(XMLELEMENT(e, name || ',')).EXTRACT('//text()').GETCLOBVAL(), ',') FROM t",
          "SELECT q'[it's]' FROM dual",
      });
  // A name the check does not know is read under every server's quotes: what one of them reads as
  // words or as two statements is refused.
  EXPECT_EQ(refusal("SELECT `a;b` FROM t", ""), "expected one statement, found 2");
  // Under servers that do not quote with backticks, the backtick is not a quote, so SET in `Set
  // Code` is read as a keyword.
  EXPECT_EQ(refusal("SELECT `Set Code` FROM t", ""), "not a read-only query: SET");
  // Outside LISTAGG, TRUNCATE TABLE after ON OVERFLOW is the statement TRUNCATE.
  EXPECT_EQ(refusal("SELECT n FROM t ON OVERFLOW TRUNCATE TABLE t", "oracle"),
            "not a read-only query: TRUNCATE");
  // Backslashes escape only where the server reads them so.
  EXPECT_EQ(refusal("SELECT 'a\\'; DELETE FROM t; -- '", "mssql"), "expected one statement, found 2");
  // Under "mysql" the text is refused as well: a reading in which the backslash does not escape
  // the quote ends the string early and finds a second statement.
  EXPECT_EQ(refusal("SELECT 'a\\'; DELETE FROM t; -- '", "mysql"), "expected one statement, found 2");
}

// Every prefix of a text that mixes WITH options, qualified calls, casts and hints is judged under
// three dialects. The result is ignored: only an exception other than ValueError, or a crash,
// fails the test.
TEST(CheckReadOnlyOtherServers, EveryCutOfATextIsJudgedWithoutFault) {
  // Each prefix ends inside a different construct: a WITH list, table hints, a qualified call, a cast.
  const std::string text =
      "WITH RECURSIVE a(x, y) AS (SELECT 1, 2), b AS NOT MATERIALIZED (SELECT 3) "
      "SELECT db..f(CAST(x AS DECIMAL(9, 2))), INTERVAL '5' DAY(3), s.t.u(1).v() "
      "FROM a WITH (INDEX = ix, FORCESEEK(ix(a, b)), NOLOCK) JOIN b WITH (TABLOCKX) ON NEXT VALUE FOR s";
  // The loop includes length 0, which judges the empty text, and the full length.
  for (std::size_t length = 0; length <= text.size(); ++length) {
    for (std::string_view dialect : {"mssql", "oracle", ""})
      refusal(std::string_view(text).substr(0, length), dialect);
  }
  // The whole text is refused for the TABLOCKX hint, though it also holds the unlisted call db..f
  // and NEXT VALUE FOR.
  EXPECT_EQ(refusal(text, "mssql"), "not a read-only query: table hint TABLOCKX");
}

// The MySQL attack table, testdata/attack_queries_mysql.sql, which scripts/confirm_mysql_attacks.sh runs on
// MariaDB. Each query follows a line holding only "-- next query"; the lines beginning "-- " right
// after that line describe it ("-- refused: <part of the reason>", and lines for the script).
struct TableCase {
  // The case's position in the file, counted from 1, used in failure messages.
  std::size_t number = 0;
  std::string query;
  // The "refused:" value from the case's header lines.
  std::string refused;  // a part of the reason the check must give under "mysql"
};

// Each case begins at a line holding only "-- next query". The "-- " lines right after it form its
// header, and every later line up to the next marker is the query, joined with newlines.
std::vector<TableCase> load_attack_table(std::string_view server) {
  const std::string path =
      std::string(ZORV_SQL_TESTDATA_DIR) + "/attack_queries_" + std::string(server) + ".sql";
  // Binary mode keeps the file's bytes as they are, so the bytes in the queries reach the check
  // unchanged.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::vector<TableCase> cases;
  bool in_header = false;
  std::string line;
  while (std::getline(in, line)) {
    // A trailing carriage return is removed, so a file with CRLF line ends still matches the
    // marker and header keys.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "-- next query") {
      // The new case's number is its count after the push, so the cases are numbered from 1.
      cases.push_back({cases.size() + 1, "", ""});
      in_header = true;
    } else if (cases.empty()) {
      // Lines before the first marker belong to the file's own header and make no case.
      continue;  // the file's own header
    } else if (in_header && line.starts_with("-- ")) {
      // For "-- refused: LOCK", colon is at index 10, the key is line.substr(3, 7), which is
      // "refused", and the value is "LOCK". A header line with no ": " gets an empty key and is
      // reported as unknown.
      const std::size_t colon = line.find(": ");
      const std::string key = line.substr(3, colon == std::string::npos ? 0 : colon - 3);
      if (key == "refused") {
        cases.back().refused = line.substr(colon + 2);
      } else if (key != "charset" && key != "rights" && key != "effect") {
        ADD_FAILURE() << path << ": query " << cases.size() << " has an unknown line: " << line;
      }
    } else {
      // The first line that is not a header line ends the header, so a "-- " line inside the query
      // body stays part of the query. While the query is still empty, an empty line leaves it
      // empty, so blank lines before a query are dropped.
      in_header = false;
      cases.back().query += cases.back().query.empty() ? line : "\n" + line;
    }
  }
  return cases;
}

// Each query in the table must be refused under "mysql", under the empty name and under an unknown
// name, with a reason that contains its "refused:" text.
TEST(CheckReadOnlyOtherServers, EveryQueryOfTheMysqlAttackTableIsRefused) {
  const std::vector<TableCase> cases = load_attack_table("mysql");
  // A lower bound on the number of cases, so that a table that fails to open or parse cannot pass
  // with no cases at all.
  EXPECT_GE(cases.size(), 30U);
  for (const TableCase& c : cases) {
    // ASSERT stops the test at a malformed case, since an empty query or an empty expected part
    // would make the match meaningless.
    ASSERT_FALSE(c.query.empty()) << "query " << c.number << " is empty";
    ASSERT_FALSE(c.refused.empty()) << "query " << c.number << " has no refused: line";
    // A dialect name the check does not know may be MySQL: it refuses the same text for the same reason.
    for (std::string_view dialect : {"mysql", "", "snowflake"}) {
      const std::string reason = refusal(c.query, dialect).value_or("<accepted>");
      // Matching only a part of the reason lets one table line cover reasons that add names or
      // details after it.
      EXPECT_NE(reason.find(c.refused), std::string::npos)
          << dialect << ": query " << c.number << ":\n"
          << c.query << "\n -> " << reason << "\nexpected: " << c.refused;
    }
  }
}

}  // namespace
}  // namespace zorv_retrieval::utils::other_server_checks
