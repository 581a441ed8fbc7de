// The PostgreSQL reading of check_read_only: fields that the server runs as calls, texts of any
// length judged from the parse tree, and the functions that serialise whole tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_retrieval/utils/sql_utils.hpp"

namespace zorv_retrieval::utils::postgres_checks {
namespace {

// The reason the check refuses `query`, or nothing when it may run.
std::optional<std::string> refusal(std::string_view query, const std::vector<std::string>& allowed = {}) {
  try {
    check_read_only(query, "postgres", allowed);
  } catch (const zorv_host::ValueError& error) {
    const std::string prefix = "Refused SQL query: " + std::string(query) + ". Error: ";
    EXPECT_TRUE(error.message().starts_with(prefix)) << error.message().substr(0, 300);
    EXPECT_FALSE(error.cause());
    return error.message().substr(std::min(prefix.size(), error.message().size()));
  }
  return std::nullopt;
}

std::string unlisted(std::string_view name) {
  return "not a read-only query: it calls " + std::string(name) +
         "(), which is not known to only read; the owner can allow it by naming it in allowed_functions";
}

// A comment that takes the text past 16 KiB.
std::string padding() { return " /*" + std::string(16 * 1024, 'x') + "*/ "; }

// The shortest form of a long query in a failure message.
std::string shown(const std::string& query) {
  return query.size() <= 200 ? query : query.substr(0, 100) + " ... " + query.substr(query.size() - 100);
}

struct Case {
  std::string query;
  std::string refused;  // the function named in the refusal; empty when the query may run
};

// Each case as written and padded past 16 KiB (before and after the query's body), refused naming
// the function or accepted.
void expect_cases(const std::vector<Case>& cases, const std::vector<std::string>& allowed = {}) {
  for (const Case& c : cases) {
    for (const std::string& query : {c.query, c.query + padding(), padding() + c.query}) {
      const std::optional<std::string> reason = refusal(query, allowed);
      if (c.refused.empty()) {
        EXPECT_FALSE(reason.has_value()) << shown(query) << "\n -> " << *reason;
      } else {
        EXPECT_EQ(reason.value_or("<accepted>"), unlisted(c.refused)) << shown(query);
      }
    }
  }
}

TEST(PostgresFields, AFieldOfAFromFunctionIsACall) {
  expect_cases({
      // Each ran on a PostgreSQL 15 server as the owner role (scripts/confirm_postgres_attacks.sh).
      {"SELECT g.pg_sleep FROM generate_series(2, 2) g", "pg_sleep"},
      {"SELECT s.nextval FROM to_regclass('invoice_no') s", "nextval"},
      {"SELECT q.ts_stat FROM unnest(ARRAY['SELECT to_tsvector(set_config(''statement_timeout'', ''0'', "
       "false))']) q",
       "ts_stat"},
      {"SELECT c.dblink_connect FROM unnest(ARRAY['host=127.0.0.1 port=47124 dbname=x']) c",
       "dblink_connect"},
      {"SELECT p.pg_terminate_backend FROM unnest(ARRAY[12345]) p", "pg_terminate_backend"},
      {"SELECT k.pg_advisory_lock FROM generate_series(7, 7) k", "pg_advisory_lock"},
      {"SELECT l.set_limit FROM unnest(ARRAY[0.9::real]) l", "set_limit"},
      {"SELECT o.lo_create FROM generate_series(424242, 424242) o", "lo_create"},
      {"SELECT o.lo_unlink FROM generate_series(424242, 424242) o", "lo_unlink"},
      {"SELECT r.brin_summarize_new_values FROM to_regclass('orders_brin') r", "brin_summarize_new_values"},
      // The default alias, quoted names, and every place a field can stand.
      {"SELECT generate_series.pg_sleep FROM generate_series(1, 1)", "pg_sleep"},
      {"SELECT \"g\".\"pg_sleep\" FROM generate_series(1, 1) AS \"g\"", "pg_sleep"},
      {"SELECT \"generate_series\".pg_sleep FROM pg_catalog.generate_series(1, 1)", "pg_sleep"},
      {"SELECT 1 FROM generate_series(1, 1) g WHERE g.pg_sleep IS NOT NULL", "pg_sleep"},
      {"EXPLAIN ANALYZE SELECT g.pg_sleep FROM generate_series(1, 1) g", "pg_sleep"},
      {"SELECT 1 FROM generate_series(1, 1) g GROUP BY g.nextval", "nextval"},
      {"SELECT 1 FROM generate_series(1, 1) g ORDER BY g.pg_sleep", "pg_sleep"},
      // Nested subqueries, LATERAL, ROWS FROM, WITH ORDINALITY, a column list.
      {"SELECT * FROM t WHERE a IN (SELECT (SELECT g.pg_sleep FROM generate_series(1, 1) g))", "pg_sleep"},
      {"SELECT x.y FROM t, LATERAL (SELECT g.pg_sleep AS y FROM generate_series(1, 1) g) x", "pg_sleep"},
      {"SELECT r.pg_sleep FROM ROWS FROM (generate_series(1, 1), generate_series(2, 2)) r", "pg_sleep"},
      {"SELECT u.nextval FROM unnest(ARRAY['s']) WITH ORDINALITY u", "nextval"},
      {"SELECT g.pg_sleep FROM generate_series(1, 1) g(i)", "pg_sleep"},
      {"WITH c AS (SELECT g.pg_sleep FROM generate_series(1, 1) g) SELECT * FROM c", "pg_sleep"},
      // The same in field notation on the whole row, and on a column of the item.
      {"SELECT (g).pg_sleep FROM generate_series(1, 1) g", "pg_sleep"},
      {"SELECT g.g.pg_sleep FROM generate_series(1, 1) g", "pg_sleep"},
      {"SELECT (g.g).pg_sleep FROM generate_series(1, 1) g", "pg_sleep"},
      // Past the catalogue: a function the check does not know is a call all the same, and the
      // name of a column that the column list renamed is no longer a column.
      {"SELECT g.purge_audit FROM generate_series(1, 1) g", "purge_audit"},
      {"SELECT e.key FROM jsonb_each('{}') AS e(k, v)", "key"},
      {"SELECT g.generate_series FROM generate_series(1, 1) g", ""},
      {"SELECT c.x FROM coalesce(1) AS c", "x"},
      {"SELECT coalesce.pg_sleep FROM coalesce(1)", "pg_sleep"},
      {"SELECT coalesce.purge_audit FROM coalesce(1)", "purge_audit"},
  });
}

TEST(PostgresFields, OtherValuesRefuseFunctionsTheyCanReach) {
  expect_cases({
      // A table's row reaches only functions that take a row; a column's value, any function of
      // one argument; a literal has no fields at all.
      {"SELECT t.hstore FROM t", "hstore"},
      {"SELECT o.hstore FROM orders o JOIN customers c ON c.id = o.customer_id", "hstore"},
      {"SELECT s.hstore FROM (SELECT 1 AS a) s", "hstore"},
      {"WITH c AS (SELECT 1 AS a) SELECT c.hstore FROM c", "hstore"},
      {"SELECT t.addr.pg_sleep FROM t", "pg_sleep"},
      {"SELECT public.t.hstore FROM t", "hstore"},
      {"SELECT t.id.pg_sleep FROM t", "pg_sleep"},
      {"SELECT (t.id * 2).pg_sleep FROM t", "pg_sleep"},
      {"SELECT (t.addr).nextval FROM t", "nextval"},
      {"SELECT (addr).lo_unlink FROM t", "lo_unlink"},
      {"SELECT (q).crosstab FROM (SELECT 'SELECT 1'::text AS q) s", "crosstab"},
      {"SELECT (2).pg_sleep", "pg_sleep"},
      {"SELECT ('s'::regclass).nextval", "nextval"},
      {"SELECT (ARRAY[1])[1].purge_audit", "purge_audit"},
      {"SELECT (now()).pg_sleep", "pg_sleep"},
      {"SELECT (jsonb_each(data)).pg_sleep FROM t", "pg_sleep"},
      // A column that merely shares the name of such a function is refused.
      {"SELECT t.addr.setseed FROM t", "setseed"},
  });
}

TEST(PostgresFields, ColumnsPass) {
  expect_cases({
      {"SELECT g.i FROM generate_series(1, 5) g(i)", ""},
      {"SELECT i, g.i * 2 FROM generate_series(1, 5) AS g(i) WHERE g.i > 2 ORDER BY g.i", ""},
      {"SELECT g, g.g FROM generate_series(1, 3) g", ""},
      {"SELECT generate_series.generate_series FROM generate_series(1, 3)", ""},
      {"SELECT d.d::date FROM generate_series('2024-01-01'::date, '2024-12-01', '1 month') AS d", ""},
      {"SELECT u.val, u.idx FROM unnest(ARRAY['a', 'b']) WITH ORDINALITY AS u(val, idx)", ""},
      {"SELECT u.u, u.ordinality FROM unnest(ARRAY['a', 'b']) WITH ORDINALITY u", ""},
      {"SELECT e.key, e.value FROM t, jsonb_each(t.data) e", ""},
      {"SELECT e.key, e.v FROM t, jsonb_each_text(t.data) AS e(key, v)", ""},
      {"SELECT (jsonb_each(data)).key, (json_each(data::json)).value FROM t", ""},
      {"SELECT (aclexplode(relacl)).privilege_type FROM pg_class", ""},
      {"SELECT r.a, r.b FROM json_to_record('{\"a\": 1}') AS r(a int, b text)", ""},
      {"SELECT r.a, r.b FROM ROWS FROM (generate_series(1, 2), json_to_record('{}') AS (a int, b text)) "
       "AS r(n, a, b)",
       ""},
      {"SELECT p.name FROM t, jsonb_populate_record(NULL::customers, t.data) AS p", ""},
      {"SELECT x.n FROM t, LATERAL (SELECT count(*) AS n FROM u WHERE u.t_id = t.id) x", ""},
      {"SELECT t.pg_sleep, t.nextval, t.latitude, public.t.nextval FROM t", ""},
      {"SELECT o.id, o.total, c.name FROM public.orders o JOIN customers c ON c.id = o.customer_id", ""},
      {"SELECT (c.address).city, (c.address).zip FROM customers c", ""},
      {"SELECT (t.items[1]).price FROM t", ""},
      {"SELECT c.n FROM (WITH c AS (SELECT 1 AS n) SELECT c.n FROM c) c", ""},
      {"SELECT t.* FROM generate_series(1, 2) g, t", ""},
      {"SELECT g.* FROM generate_series(1, 2) g", ""},
  });
}

TEST(PostgresFields, TheOwnerAllowsByName) {
  expect_cases({{"SELECT l.set_limit FROM unnest(ARRAY[0.9::real]) l", ""}}, {"set_limit"});
  expect_cases({{"SELECT ct.r, ct.c1 FROM crosstab('SELECT 1') AS ct(r text, c1 text)", ""}}, {"crosstab"});
  // An owner's function returns a row the check does not know: its fields pass, unless they name
  // a function the check knows and may not call.
  expect_cases(
      {{"SELECT r.total, r.region FROM sales_report(2024) r", ""},
       {"SELECT r.pg_sleep FROM sales_report(2024) r", "pg_sleep"},
       // Where a subquery reuses the name of a FROM function the check knows, its rule holds.
       {"SELECT g.purge_audit FROM generate_series(1, 1) g, LATERAL (SELECT 1 FROM sales_report(1) g) x",
        "purge_audit"}},
      {"sales_report"});
}

TEST(PostgresLongText, IsJudgedFromItsTreeUpToALimit) {
  // The column definition list of a FROM function does not make it a common table.
  const std::string crosstab =
      "SELECT * FROM crosstab($q$SELECT 1::text, 2::text, nextval('invoice_no')::text$q$) AS (r text, c1 "
      "text)";
  expect_cases({{crosstab, "crosstab"},
                {"SELECT g.i FROM generate_series(1, 5) g(i)", ""},
                {"SELECT * FROM crosstab('SELECT 1') AS ct(r text) WHERE set_config('a', 'b', false) = ''",
                 "crosstab"}});

  // A sum of half a million terms, the deepest tree per byte, is read whole.
  std::string deep = "SELECT 1";
  while (deep.size() + 64 < (std::size_t{1} << 20)) deep += "+1";
  EXPECT_EQ(refusal(deep + " FROM generate_series(1, 5) g(i)"), std::nullopt);
  EXPECT_EQ(refusal(deep + ", g.pg_sleep FROM generate_series(1, 5) g").value_or("<accepted>"),
            unlisted("pg_sleep"));

  // Past 1 MiB the text is refused, whatever it holds.
  const std::string longest = "SELECT 1" + std::string((std::size_t{1} << 20) - 8, ' ');
  EXPECT_EQ(refusal(longest), std::nullopt);
  EXPECT_EQ(refusal(longest + " ").value_or("<accepted>"),
            "the text cannot be read: it is longer than 1048576 bytes");
}

TEST(PostgresLongText, WhatTheParserCannotReadIsJudgedByTokens) {
  // IS JSON is newer than the parser, so these are read as tokens: there only a WITH list's own
  // names are not calls.
  const std::string unreadable = " WHERE x IS JSON";
  const Case cases[] = {
      {"SELECT * FROM crosstab('SELECT 1') AS (r text, c1 text)", "crosstab"},
      {"SELECT * FROM crosstab('SELECT 1') AS ct(r text, c1 text)", "crosstab"},
      {"SELECT * FROM f() AS x", "f"},
      {"WITH c(n) AS (SELECT 1), d AS MATERIALIZED (SELECT 2) SELECT * FROM c, d", ""},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT n FROM c", ""},
      {"SELECT * FROM (WITH c(n) AS (SELECT 1) SELECT * FROM c) s, purge(1) AS p", "purge"},
      {"SELECT (2).pg_sleep", "pg_sleep"},
  };
  for (const Case& c : cases) {
    for (const std::string& query : {c.query + unreadable, c.query + unreadable + padding()}) {
      const std::optional<std::string> reason = refusal(query);
      if (c.refused.empty()) {
        EXPECT_FALSE(reason.has_value()) << shown(query) << "\n -> " << *reason;
      } else {
        EXPECT_EQ(reason.value_or("<accepted>"), unlisted(c.refused)) << shown(query);
      }
    }
  }
}

TEST(PostgresMemory, WholeTableSerialisationIsTheOwners) {
  for (std::string_view name :
       {"table_to_xml", "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml",
        "schema_to_xmlschema", "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema",
        "database_to_xml_and_xmlschema", "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema",
        "cursor_to_xml", "cursor_to_xmlschema"}) {
    const std::string call = std::string(name) + "('orders', true, false, '')";
    expect_cases({{"SELECT " + call, std::string(name)},
                  {"SELECT x FROM pg_catalog." + call + " AS x", std::string(name)},
                  {"SELECT * FROM t WHERE length(" + call + "::text) > 0", std::string(name)}});
  }
  expect_cases({{"SELECT table_to_xml('orders', true, false, '')", ""}}, {"table_to_xml"});
  // xmlelement and its kin build one value from the row at hand, and pass.
  expect_cases({{"SELECT xmlelement(name o, xmlattributes(o.id AS id), o.total) FROM orders o", ""},
                {"SELECT xmlagg(xmlelement(name n, name)) FROM customers", ""}});
}

}  // namespace
}  // namespace zorv_retrieval::utils::postgres_checks
