#!/usr/bin/env bash
# Confirms the reading-query tables in testdata/ on real servers, so that the tests which expect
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
# missing):  zorv_retrieval/utils/confirm_reading_queries.sh
# Not run by CI: the tests themselves need no server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
data="$here/testdata"
python=/usr/bin/python3  # Debian's own, which python3-sqlglot installs for
pg_bin=/usr/lib/postgresql/15/bin

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for package in postgresql-15 mariadb-server python3-sqlglot; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
fi

work=$(mktemp -d /tmp/reading-queries.XXXXXX)
chmod 755 "$work"
# The servers refuse to run as root; they then run as the accounts Debian's packages create.
as_pg=() as_my=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u postgres --)
  as_my=(runuser -u mysql --)
fi

pg_started=0 my_pid=""
cleanup() {
  if [ "$pg_started" -eq 1 ]; then "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true; fi
  if [ -n "$my_pid" ]; then
    kill "$my_pid" 2>/dev/null || true
    wait "$my_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$my_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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
mkdir -p "$work/pg"
[ ${#as_pg[@]} -eq 0 ] || chown postgres "$work/pg"
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U owner --auth=trust -E UTF8 --locale=C.UTF-8 >"$work/pg/initdb.log"
pg_started=1
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
  -o "-c listen_addresses='' -k $work/pg -p 5439" start >/dev/null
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
mkdir -p "$work/my"
[ ${#as_my[@]} -eq 0 ] || chown mysql "$work/my"
"${as_my[@]}" mariadb-install-db --no-defaults --datadir="$work/my/data" --auth-root-authentication-method=normal \
  >"$work/my/install.log" 2>&1
"${as_my[@]}" mariadbd --no-defaults --datadir="$work/my/data" --socket="$work/my/server.sock" --skip-networking \
  --pid-file="$work/my/server.pid" --log-error="$work/my/server.log" \
  --sql-mode=ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci >>"$work/my/server.log" 2>&1 &
my_pid=$!
my=(mariadb --no-defaults --socket="$work/my/server.sock" --default-character-set=utf8mb4)
for _ in $(seq 300); do
  "${my[@]}" -u root -e "SELECT 1" >/dev/null 2>&1 && break
  kill -0 "$my_pid" 2>/dev/null || { cat "$work/my/server.log"; exit 1; }
  sleep 0.1
done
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
