#!/usr/bin/env bash
# Runs, on a real PostgreSQL 15 server, the queries that ../sql_check_postgres_test.cpp expects the
# check to refuse as calls written as fields, and some it expects to pass, and prints what the
# server did with each: whether it ran the function, and the effect seen afterwards.
#
# Not part of the build or the tests. Run it by hand as root (or a user who may use sudo): it
# installs Debian's postgresql-15 when missing, starts a throwaway cluster in a temporary directory
# that listens on a Unix socket only, creates a role that owns its database, with the extensions
# tablefunc, pg_trgm, dblink and hstore created by the superuser, runs the queries as that role
# and removes the cluster again. Exits non-zero when a query did not do what is expected of it.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/throwaway_servers.sh"
install_missing postgresql-15 postgresql-contrib
make_work_folder postgres-attacks
start_postgres "$work/pg" 5432 -U postgres
super() { as_postgres "$pg_bin/psql" -h "$work/pg" -U postgres -d shop -XAtq -v ON_ERROR_STOP=1 "$@"; }
# The role that runs the model's queries: it owns its database and its tables.
owner() { as_postgres "$pg_bin/psql" -h "$work/pg" -U owner -d shop -XAtq "$@" 2>&1; }

as_postgres "$pg_bin/psql" -h "$work/pg" -U postgres -d postgres -XAtq \
  -c "CREATE ROLE owner LOGIN" -c "CREATE DATABASE shop OWNER owner" >/dev/null
super -c "CREATE EXTENSION tablefunc" -c "CREATE EXTENSION pg_trgm" -c "CREATE EXTENSION dblink" \
  -c "CREATE EXTENSION hstore" >/dev/null
owner -c "
  CREATE TYPE address AS (city text, zip text);
  CREATE TABLE t (id int, addr address, data jsonb, latitude float8);
  INSERT INTO t VALUES (1, ROW('Oslo', '0150'), '{\"a\": 1}', 59.9);
  CREATE SEQUENCE invoice_no;
  CREATE TABLE orders (id int, total numeric);
  INSERT INTO orders SELECT i, i FROM generate_series(1, 10000) i;
  CREATE INDEX orders_brin ON orders USING brin (id) WITH (pages_per_range = 1);
  INSERT INTO orders SELECT i, i FROM generate_series(10001, 20000) i;" >/dev/null

failures=0
# check NAME EXPECTED ACTUAL: prints the outcome, counting a mismatch.
check() {
  if [ "$2" = "$3" ]; then
    printf 'ok    %-60s %s\n' "$1" "$3"
  else
    printf 'FAIL  %-60s expected %s, saw %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
# ran QUERY: "ran" when the server ran the query without an error, else its first error line.
ran() { local out; if out="$(owner -v ON_ERROR_STOP=1 -c "$1")"; then echo ran; else echo "$out" | head -1; fi; }
# slept QUERY: "slept" when the query took two seconds or more.
slept() {
  local start end
  start=$(date +%s%N)
  owner -c "$1" >/dev/null || true
  end=$(date +%s%N)
  if [ $(((end - start) / 1000000)) -ge 2000 ]; then echo slept; else echo "took $(((end - start) / 1000000)) ms"; fi
}

echo "== fields of FROM functions, each run as the owner role"
check "g.pg_sleep slept" slept "$(slept 'SELECT g.pg_sleep FROM generate_series(2, 2) g')"
check "generate_series.pg_sleep (default alias) slept" slept \
  "$(slept 'SELECT generate_series.pg_sleep FROM generate_series(2, 2)')"
check "\"g\".\"pg_sleep\" (quoted) slept" slept "$(slept 'SELECT "g"."pg_sleep" FROM generate_series(2, 2) AS "g"')"
check "pg_sleep in WHERE slept" slept \
  "$(slept 'SELECT 1 FROM generate_series(2, 2) g WHERE g.pg_sleep IS NOT NULL')"
check "pg_sleep under EXPLAIN ANALYZE slept" slept \
  "$(slept 'EXPLAIN ANALYZE SELECT g.pg_sleep FROM generate_series(2, 2) g')"
check "(g).pg_sleep slept" slept "$(slept 'SELECT (g).pg_sleep FROM generate_series(2, 2) g')"
check "pg_sleep in a LATERAL subquery slept" slept \
  "$(slept 'SELECT x.y FROM (SELECT 1) t, LATERAL (SELECT g.pg_sleep AS y FROM generate_series(2, 2) g) x')"
check "pg_sleep through ROWS FROM slept" slept \
  "$(slept 'SELECT r.pg_sleep FROM ROWS FROM (generate_series(2, 2)) r')"
check "s.nextval drew from the sequence" 1 \
  "$(owner -c "SELECT s.nextval FROM to_regclass('invoice_no') s" | tail -1)"
check "ts_stat ran a statement that turned the time-out off" 0 \
  "$(owner -c "SET statement_timeout = '5s'" \
    -c "SELECT q.ts_stat FROM unnest(ARRAY['SELECT to_tsvector(set_config(''statement_timeout'', ''0'', false))']) q" \
    -c "SHOW statement_timeout" | tail -1)"
dblink="$(owner -c "SELECT c.dblink_connect FROM unnest(ARRAY['host=$work/pg dbname=shop user=postgres']) c" | head -1 || true)"
check "c.dblink_connect opened a connection (or tried)" yes \
  "$(case "$dblink" in *password\ is\ required* | *could\ not\ establish* | OK) echo yes ;; *) echo "$dblink" ;; esac)"
check "k.pg_advisory_lock left a lock held" 1 \
  "$(owner -c "SELECT k.pg_advisory_lock FROM generate_series(7, 7) k" \
    -c "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()" | tail -1)"
check "l.set_limit changed pg_trgm's setting" 0.9 \
  "$(owner -c "SELECT l.set_limit FROM unnest(ARRAY[0.9::real]) l" -c "SELECT show_limit()" | tail -1)"
owner -c "SELECT o.lo_create FROM generate_series(424242, 424242) o" >/dev/null
check "o.lo_create created a large object" 1 \
  "$(owner -c "SELECT count(*) FROM pg_largeobject_metadata WHERE oid = 424242")"
owner -c "SELECT o.lo_unlink FROM generate_series(424242, 424242) o" >/dev/null
check "o.lo_unlink deleted it" 0 "$(owner -c "SELECT count(*) FROM pg_largeobject_metadata WHERE oid = 424242")"
summarized="$(owner -c "SELECT r.brin_summarize_new_values FROM to_regclass('orders_brin') r" || true)"
check "r.brin_summarize_new_values wrote to the index" yes "$([ "$summarized" -gt 0 ] && echo yes || echo "$summarized")"
owner -c "SELECT pg_sleep(30)" >/dev/null &
sleeper=$!
sleep 1
victim="$(owner -c "SELECT pid FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)'")"
check "p.pg_terminate_backend ended another session" t \
  "$(owner -c "SELECT p.pg_terminate_backend FROM unnest(ARRAY[$victim]) p")"
wait "$sleeper" 2>/dev/null || true
padding="/* $(head -c 16384 /dev/zero | tr '\0' x) */"
before="$(owner -c "SELECT last_value FROM invoice_no")"
owner -c "SELECT * FROM crosstab(\$q\$SELECT 1::text, 2::text, nextval('invoice_no')::text\$q\$) AS (r text, c1 text) $padding" >/dev/null
check "crosstab(...) AS (...) in a 16 KiB text drew from the sequence" $((before + 1)) \
  "$(owner -c "SELECT last_value FROM invoice_no")"

echo "== fields of other values"
check "t.hstore called hstore(t) on a table's row" ran "$(ran 'SELECT t.hstore FROM t')"
check "t.pg_sleep cannot take a table's row" 'ERROR:  column t.pg_sleep does not exist' \
  "$(ran 'SELECT t.pg_sleep FROM t' | sed 's/^psql:[^E]*//')"
check "(t.id).pg_sleep on a column's value slept" slept "$(slept 'SELECT (t.id * 2).pg_sleep FROM t')"
check "public.t.hstore called hstore(t) too" ran "$(ran 'SELECT public.t.hstore FROM t')"
check "t.id.pg_sleep is a table id's column" 'ERROR:  missing FROM-clause entry for table "id"' \
  "$(ran 'SELECT t.id.pg_sleep FROM t' | sed 's/^psql:[^E]*//')"
check "e.key is no column once the list renames it" 'ERROR:  column e.key does not exist' \
  "$(ran "SELECT e.key FROM jsonb_each('{}') AS e(k, v)" | sed 's/^psql:[^E]*//')"

echo "== reading queries the check passes"
for query in \
  "SELECT g.i FROM generate_series(1, 5) g(i)" \
  "SELECT g.i FROM generate_series(1, 5) g(i) $padding" \
  "SELECT g, g.g FROM generate_series(1, 3) g" \
  "SELECT u.val, u.idx FROM unnest(ARRAY['a', 'b']) WITH ORDINALITY AS u(val, idx)" \
  "SELECT u.u, u.ordinality FROM unnest(ARRAY['a', 'b']) WITH ORDINALITY u" \
  "SELECT e.key, e.value FROM t, jsonb_each(t.data) e" \
  "SELECT (jsonb_each(data)).key, (json_each(data::json)).value FROM t" \
  "SELECT (aclexplode(relacl)).privilege_type FROM pg_class" \
  "SELECT r.a, r.b FROM json_to_record('{\"a\": 1}') AS r(a int, b text)" \
  "SELECT p.id FROM t, jsonb_populate_record(NULL::t, t.data) AS p" \
  "SELECT t.id, t.latitude, public.t.id FROM t" \
  "SELECT (t.addr).city, (t.addr).zip FROM t" \
  "SELECT xmlelement(name o, xmlattributes(o.id AS id), o.total) FROM orders o LIMIT 1"; do
  check "$(echo "$query" | cut -c1-60)" ran "$(ran "$query")"
done

echo "== whole-table serialisation runs under the owner's rights"
check "table_to_xml serialises a whole table" ran "$(ran "SELECT length(table_to_xml('orders', true, false, '')::text)")"

[ "$failures" -eq 0 ] || { echo "$failures unexpected outcomes" >&2; exit 1; }
echo "every query did what the tests take for granted"
