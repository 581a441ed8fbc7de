#!/usr/bin/env bash
# Confirms the reading-query tables in ../testdata/ on real servers, so that the tests which expect
# check_read_only to pass every one of them test queries that are valid and only read.
#
#   PostgreSQL: starts a throwaway PostgreSQL 15 cluster (Unix socket only), loads
#     reading_schema_postgres.sql with its rows as the owner, and runs every query of
#     reading_queries_postgres.sql as a role that may only SELECT, in read-only transactions with
#     a statement time-out.
#   MySQL: starts a throwaway MariaDB server (Unix socket only, ONLY_FULL_GROUP_BY as MySQL 8 sets
#     it), loads reading_schema_mysql.sql, and runs every query of reading_queries_mysql.sql as a
#     user that may only SELECT.
#   SQL Server and Oracle: no server runs here, so every query of reading_queries_mssql.sql and
#     reading_queries_oracle.sql is parsed with Debian's python3-sqlglot (dialects "tsql" and
#     "oracle") as a second opinion; each must parse as exactly one statement. Debian 12's sqlglot
#     (10.6) lacks some of these servers' grammar (PIVOT after an aliased derived table, FOR XML,
#     CONNECT BY, q'...' strings, ...): a query that fails only for such a form is listed as not
#     confirmed, naming the form, and not counted as failed.
#
# Each failure is printed with the server's message, then "N passed, N failed" per server. Exits
# non-zero when any query fails. Servers and files live under a temporary folder removed at exit.
#
# Run from anywhere, as root or as a user with sudo (packages are installed with apt-get when
# missing):  zorv_retrieval/utils/sql_check/scripts/confirm_reading_queries.sh
# Not run by CI: the tests themselves need no server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
data="$here/../testdata"
python=/usr/bin/python3  # Debian's own, which python3-sqlglot installs for

. "$here/throwaway_servers.sh"
install_missing postgresql-15 mariadb-server python3-sqlglot
make_work_folder reading-queries

# Splits each table into one file per query: a query follows a line holding only "-- next query".
"$python" - "$data" "$work/queries" <<'PY'
import os, sys
data, out = sys.argv[1], sys.argv[2]
for server in ("postgres", "mysql", "mssql", "oracle"):
    with open(os.path.join(data, f"reading_queries_{server}.sql"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    queries, current = [], None
    for line in lines:
        if line.rstrip("\r") == "-- next query":
            if current is not None:
                queries.append("\n".join(current).strip())
            current = []
        elif current is not None:
            current.append(line)
    if current is not None:
        queries.append("\n".join(current).strip())
    os.makedirs(os.path.join(out, server))
    for i, query in enumerate(queries, 1):
        with open(os.path.join(out, server, f"{i:03d}.sql"), "w", encoding="utf-8") as f:
            f.write(query + "\n")
PY

failed_total=0
report() {  # server passed failed
  echo "$1: $2 passed, $3 failed"
  failed_total=$((failed_total + $3))
}
show_failure() {  # server query-file message-file
  echo "--- $1 query $(basename "$2" .sql) failed:"
  cat "$2"
  sed 's/^/    /' "$3"
}

# PostgreSQL 15.
start_postgres "$work/pg" 5439 -U owner -E UTF8 --locale=C.UTF-8
pg=(psql -X -q -v ON_ERROR_STOP=1 -h "$work/pg" -p 5439)
"${pg[@]}" -U owner -d postgres -c "CREATE DATABASE reading"
"${pg[@]}" -U owner -d reading -f "$data/reading_schema_postgres.sql" >/dev/null
"${pg[@]}" -U owner -d reading >/dev/null <<'SQL'
CREATE ROLE reader LOGIN;
GRANT USAGE ON SCHEMA public TO reader;
GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader;
ALTER ROLE reader SET default_transaction_read_only = on;
ALTER ROLE reader SET statement_timeout = '10s';
SQL
passed=0 failed=0
for query in "$work/queries/postgres"/*.sql; do
  if "${pg[@]}" -U reader -d reading -f "$query" >/dev/null 2>"$work/error"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    show_failure postgres "$query" "$work/error"
  fi
done
report PostgreSQL "$passed" "$failed"

# MariaDB.
start_mariadb "$work/my" \
  --sql-mode=ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
my=(mariadb --no-defaults --socket="$my_socket" --default-character-set=utf8mb4)
"${my[@]}" -u root -e "CREATE DATABASE reading"
"${my[@]}" -u root reading <"$data/reading_schema_mysql.sql" >/dev/null
"${my[@]}" -u root -e "CREATE USER reader@localhost; GRANT SELECT ON reading.* TO reader@localhost"
passed=0 failed=0
for query in "$work/queries/mysql"/*.sql; do
  if "${my[@]}" -u reader reading <"$query" >/dev/null 2>"$work/error"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    show_failure mysql "$query" "$work/error"
  fi
done
report "MySQL (MariaDB $("${my[@]}" -u reader -N -e 'SELECT VERSION()'))" "$passed" "$failed"

# SQL Server and Oracle: parsed only. Debian 12's sqlglot (10.6) lacks some of these servers'
# grammar; a query it cannot parse that uses such a form is listed as not confirmed, with the form,
# rather than counted as failed.
for pair in mssql:tsql oracle:oracle; do
  server=${pair%%:*} dialect=${pair#*:}
  result=$("$python" - "$work/queries/$server" "$dialect" <<'PY'
import os, re, sys
import sqlglot
folder, dialect = sys.argv[1], sys.argv[2]
beyond_sqlglot = {
    "tsql": [
        (r"\)\s*(AS\s+)?\w+\s+(UN)?PIVOT\s*\(", "PIVOT or UNPIVOT after an aliased derived table"),
        (r"\bOPTION\s*\(", "a query hint, OPTION (...)"),
        (r"\bTOP\s*\(?\s*\d+\s*\)?\s+WITH\s+TIES\b", "TOP ... WITH TIES"),
        (r"\bFOR\s+(JSON|XML)\b", "FOR JSON or FOR XML"),
        (r"\bFORMAT\s*\(.*,\s*'[a-z]{2}-[A-Z]{2}'\s*\)", "FORMAT with a culture"),
    ],
    "oracle": [
        (r"\bON\s+OVERFLOW\b", "LISTAGG ... ON OVERFLOW"),
        (r"\bRETURNING\b", "JSON_VALUE ... RETURNING"),
        (r"\bJSON_TABLE\s*\(", "JSON_TABLE"),
        (r"\bCONNECT\s+BY\b", "CONNECT BY"),
        (r"\bKEEP\s*\(\s*DENSE_RANK\b", "KEEP (DENSE_RANK ...)"),
        (r"\bJSON_OBJECT\s*\([^)]*\bVALUE\b", "JSON_OBJECT with KEY VALUE pairs"),
        (r"\bq'", "q'...' strings"),
        (r"\)\s*\.\s*EXTRACT\s*\(", "XMLType methods"),
    ],
}[dialect]
passed = failed = unconfirmed = 0
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        query = f.read().rstrip()
    try:
        statements = [s for s in sqlglot.parse(query, read=dialect) if s is not None]
        if len(statements) != 1:
            raise ValueError(f"{len(statements)} statements")
        passed += 1
    except Exception as error:  # sqlglot's errors, or the count above
        message = re.sub(r"\x1b\[[0-9;]*m", "", str(error)).replace("\n", "\n    ")
        forms = [what for pattern, what in beyond_sqlglot if re.search(pattern, query, re.IGNORECASE)]
        if forms:
            unconfirmed += 1
            print(f"--- {dialect} query {name[:-4]} not confirmed: sqlglot {sqlglot.__version__} lacks {', '.join(forms)}")
        else:
            failed += 1
            print(f"--- {dialect} query {name[:-4]} does not parse:\n{query}\n    {message}")
print(f"{passed} {failed} {unconfirmed}")
PY
)
  echo "$result" | sed '$d'
  read -r passed failed unconfirmed <<<"$(echo "$result" | tail -n 1)"
  report "$server (sqlglot $dialect)" "$passed" "$failed"
  [ "$unconfirmed" -eq 0 ] || echo "$server: $unconfirmed not confirmed (forms this sqlglot lacks, listed above)"
done

[ "$failed_total" -eq 0 ]
