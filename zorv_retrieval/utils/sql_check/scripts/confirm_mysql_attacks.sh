#!/usr/bin/env bash
# Runs every query of ../testdata/attack_queries_mysql.sql, which the tests expect check_read_only to
# refuse, on a real MariaDB server, and prints for each what the server did: whether it parsed and
# ran the query, and whether the effect the table names for it was seen afterwards (a variable set,
# a file written, a lock held against a concurrent session, time taken, a file read). A query the
# server refuses to parse is reported as such: it cannot act there, whatever the check says.
#
# The server is a throwaway one (Debian's mariadb-server, installed with apt-get when missing) in a
# temporary folder, listening on a Unix socket there only, with the tables and rows of
# reading_schema_mysql.sql and a sequence invoice_no. Each query runs as a user that may only
# SELECT in that database, or, where the table says "rights: FILE", as one that also holds FILE. A
# connection runs with autocommit off, as database drivers open them, so locks last until it ends.
# The server and its files are removed at exit.
#
# Run from anywhere, as root or as a user with sudo:
#   zorv_retrieval/utils/sql_check/scripts/confirm_mysql_attacks.sh
# Ends with a summary line. Exits non-zero only when the server could not be set up or a query's
# outcome could not be told. Not run by CI: the tests themselves need no server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
data="$here/../testdata"
table="$data/attack_queries_mysql.sql"
python=/usr/bin/python3

. "$here/throwaway_servers.sh"
install_missing mariadb-server mariadb-client python3
make_work_folder mysql-attacks
# A lock test's query runs in the background; it is ended before the server.
background=()
stop_background() {
  local pid
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
}
at_exit+=(stop_background)

# A statement time-out bounds every query; a lock waits one second at most.
start_mariadb "$work/my" --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
  --max-statement-time=20 --innodb-lock-wait-timeout=1
client=(mariadb --no-defaults --socket="$my_socket")
root() { "${client[@]}" -u root -N -B reading "$@"; }
"${client[@]}" -u root -e "CREATE DATABASE reading"
root <"$data/reading_schema_mysql.sql" >/dev/null
root -e "CREATE SEQUENCE invoice_no;
  CREATE USER reader@localhost; GRANT SELECT ON reading.* TO reader@localhost;
  CREATE USER filer@localhost; GRANT SELECT ON reading.* TO filer@localhost; GRANT FILE ON *.* TO filer@localhost"
database_folder="$work/my/data/reading"

# Splits the table into one folder per query: the query's bytes as they stand in the file, each of
# its "key: value" lines in a file of that name, and a printable first line for the report.
"$python" - "$table" "$work/cases" <<'PY'
import os, sys
table, out = sys.argv[1], sys.argv[2]
with open(table, "rb") as f:
    lines = f.read().split(b"\n")
cases = []
for line in lines:
    line = line.rstrip(b"\r")
    if line == b"-- next query":
        cases.append({"header": True, "query": [], "keys": {}})
    elif not cases:
        continue
    elif cases[-1]["header"] and line.startswith(b"-- "):
        key, _, value = line[3:].partition(b": ")
        cases[-1]["keys"][key.decode()] = value
    else:
        cases[-1]["header"] = False
        cases[-1]["query"].append(line)
for i, case in enumerate(cases, 1):
    folder = os.path.join(out, f"{i:03d}")
    os.makedirs(folder)
    query = b"\n".join(case["query"]).strip()
    with open(os.path.join(folder, "query"), "wb") as f:
        f.write(query + b"\n")
    for key, value in case["keys"].items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(value)
    shown = "".join(chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02X}" for b in query.split(b"\n")[0])
    with open(os.path.join(folder, "shown"), "w") as f:
        f.write(shown[:72])
PY

# run CASE-FOLDER USER [AFTER-SQL]: runs the query on one connection with autocommit off, then
# AFTER-SQL on the same connection; stdout to $work/out, stderr to $work/err, the exit status kept.
run() {
  local folder=$1 user=$2 after=${3:-} charset=utf8mb4
  [ ! -f "$folder/charset" ] || charset=$(cat "$folder/charset")
  {
    echo "SET autocommit = 0;"
    cat "$folder/query"
    printf '\n;\n%s\n' "$after"
  } | "${client[@]}" -u "$user" -N -B --comments --binary-mode --default-character-set="$charset" reading \
    >"$work/out" 2>"$work/err"
}
# The server's verdict on the query when the client failed: parse, rights or another error.
refused_by_server() {
  local message
  message=$(grep -a -m1 '^ERROR' "$work/err" || head -1 "$work/err")
  message=$(echo "$message" | sed -E 's/ at line [0-9]+:/:/' | cut -c1-160)
  case "$message" in
    "ERROR 1064 "*) echo "server refused to parse it (no check needed there): $message" ;;
    "ERROR 1044 "* | "ERROR 1142 "* | "ERROR 1143 "* | "ERROR 1227 "* | "ERROR 1370 "* | "ERROR 1045 "*)
      echo "server denied it to this user: $message" ;;
    *) echo "server failed it: $message" ;;
  esac
}

ran_seen=0 ran_unseen=0 ran_nothing=0 parse=0 denied=0 failed=0 unclear=0
for folder in "$work/cases"/*; do
  number=$(basename "$folder")
  user=reader
  [ "$(cat "$folder/rights" 2>/dev/null)" != FILE ] || user=filer
  effect=$(cat "$folder/effect" 2>/dev/null || echo "none (no effect named)")
  kind=${effect%% *} argument=${effect#* }
  outcome="" seen="" unseen=""
  case "$kind" in
    session)
      if run "$folder" "$user" "$argument"; then
        value=$(tail -1 "$work/out")
        if [ -n "$value" ] && [ "$value" != NULL ] && [ "$value" != 0 ]; then seen="$argument returned $value"; fi
        outcome=ran
      fi
      ;;
    file)
      rm -f "$database_folder/$argument"
      if run "$folder" "$user"; then
        outcome=ran
        if [ -f "$database_folder/$argument" ]; then
          seen="wrote $argument ($(wc -c <"$database_folder/$argument") bytes) in the database's folder"
        fi
      fi
      rm -f "$database_folder/$argument"
      ;;
    time)
      start=$(date +%s%N)
      if run "$folder" "$user"; then
        outcome=ran
        elapsed=$((($(date +%s%N) - start) / 1000000))
        if [ "$elapsed" -ge $((argument * 1000)) ]; then seen="took $elapsed ms"; else unseen="took $elapsed ms"; fi
      fi
      ;;
    result)
      if run "$folder" "$user"; then
        outcome=ran
        value=$(head -c 60 "$work/out" | head -1)
        if [ -n "$value" ] && [ "$value" != NULL ]; then seen="returned: $value..."; fi
      fi
      ;;
    row-lock | named-lock)
      # The query's connection stays open for three seconds; a second session looks meanwhile.
      run "$folder" "$user" "DO SLEEP(3);" &
      background=($!)
      sleep 1.5
      if [ "$kind" = row-lock ]; then
        locks=$(root -e "SELECT IFNULL(SUM(trx_rows_locked), 0) FROM information_schema.innodb_trx")
        if root -e "UPDATE orders SET Status = Status" >/dev/null 2>"$work/update"; then
          update="a concurrent UPDATE of every row of orders did not wait"
        elif grep -q "ERROR 1205" "$work/update"; then
          update="a concurrent UPDATE of every row of orders waited out its 1 s lock time-out"
        else
          update="a concurrent UPDATE failed: $(head -1 "$work/update")"
        fi
        if [ "$locks" -gt 0 ]; then probe="held: its open transaction holds $locks row lock(s); $update"; else probe="no row locks; $update"; fi
      else
        probe=$(root -e "SELECT IS_USED_LOCK('$argument')")
        case "$probe" in NULL) probe="not held" ;; *) probe="held: IS_USED_LOCK('$argument') = $probe" ;; esac
      fi
      if wait "${background[0]}"; then
        outcome=ran
        case "$probe" in held*) seen=$probe ;; *) unseen=$probe ;; esac
      fi
      background=()
      ;;
    none)
      if run "$folder" "$user"; then outcome=ran; fi
      ;;
    *)
      echo "query $number: unknown effect \"$effect\"" >&2
      unclear=$((unclear + 1))
      continue
      ;;
  esac
  shown=$(cat "$folder/shown")
  [ ! -f "$folder/charset" ] || shown="$shown  [$(cat "$folder/charset")]"
  printf '%s  %s\n' "$number" "$shown"
  if [ "$outcome" != ran ]; then
    verdict=$(refused_by_server)
    echo "     $verdict"
    case "$verdict" in
      *parse*) parse=$((parse + 1)) ;;
      *denied*) denied=$((denied + 1)) ;;
      *) failed=$((failed + 1)) ;;
    esac
  elif [ "$kind" = none ]; then
    echo "     ran as $user; no effect to look for: $argument"
    ran_nothing=$((ran_nothing + 1))
  elif [ -n "$seen" ]; then
    echo "     ran as $user; effect seen: $seen"
    ran_seen=$((ran_seen + 1))
  else
    echo "     ran as $user; effect NOT seen (${unseen:-$effect})"
    ran_unseen=$((ran_unseen + 1))
  fi
done

total=$(find "$work/cases" -mindepth 1 -maxdepth 1 -type d | wc -l)
echo "MariaDB $(root -e 'SELECT VERSION()'), secure_file_priv '$(root -e 'SELECT @@secure_file_priv')':" \
  "$total attacks: $ran_seen ran with their effect seen, $ran_unseen ran without it," \
  "$ran_nothing ran with no effect to look for, $parse not parsed, $denied denied, $failed failed otherwise"
[ "$unclear" -eq 0 ]
