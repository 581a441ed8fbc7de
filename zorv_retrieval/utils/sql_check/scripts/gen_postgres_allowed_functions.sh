#!/usr/bin/env bash
# Writes four tables into the check's folder (this script's parent) from the catalogue of a
# PostgreSQL 15 server:
#
# postgres_allowed_functions.inc: the names of the functions a model-written query may call, folded
#   to lower case, sorted and without duplicates. A name is listed when every function of that name
#   in pg_catalog that a query can call is marked immutable or stable (pg_proc.provolatile 'i' or
#   's'), or when it is on HARMLESS_VOLATILE below; a name on ACTING below is left out whatever its
#   marking. A function that a query cannot call is not counted: one that takes an `internal`
#   argument (no SQL value has that type), a trigger or event trigger function, and a procedure
#   (which only CALL runs). The check can tell functions apart only by name, so a name of which
#   one overload is volatile (ts_rewrite) is left out as a whole.
# postgres_grammar_keywords.inc: the reserved and column-name keywords (pg_get_keywords(), catcode
#   'R' or 'C'). Neither can name a function without quotes, so such a word before a parenthesis is
#   the grammar's own form (COALESCE, EXTRACT, EXISTS, ANY, ARRAY, IN, VALUES...), not a call.
# postgres_field_functions.inc: the functions a field can call that a query may not. The server
#   reads x.f, where x has no column f, as f(x), so every function that can be called with one
#   argument is such a name unless listed above: the name, folded to lower case, and whether some
#   function of that name takes a table's row (its first argument a row type, record or a
#   polymorphic type), which t.f can reach when t names a table. Counted over every schema of a
#   cluster with every extension Debian's PostgreSQL 15 ships created, so extensions' functions
#   (dblink_connect, set_limit, crosstab) are known too.
# postgres_function_columns.inc: the columns that OUT parameters give a function's result
#   (jsonb_each: key,value), for the names of which every function a query can call has the same
#   ones, over the same cluster; a FROM item that calls such a function has these columns.
#
# Not part of the build or the tests. Run it by hand (as root, or as a user who may use sudo) when
# the tables should follow a newer server: it installs Debian's postgresql-15 package when missing,
# starts a throwaway cluster in a temporary directory that listens on a Unix socket only, runs the
# queries and stops the cluster again.
set -euo pipefail

# Volatile functions judged to only read or compute, each with the reason.
HARMLESS_VOLATILE=(
  random                  # a pseudo-random number; its seed is set only by setseed, which is not listed
  gen_random_uuid         # a random UUID
  clock_timestamp         # the clock
  timeofday               # the clock, as text
  current_query           # the text of the query that calls it
  currval                 # the value this session last drew from a sequence, read
  lastval                 # the same, for the last sequence drawn from
  pg_relation_size        # sizes of relations, databases and tablespaces, read
  pg_total_relation_size
  pg_table_size
  pg_indexes_size
  pg_database_size
  pg_tablespace_size
  pg_is_in_recovery       # whether the server is a standby
)

# Functions not marked volatile (or with a volatile overload) that still act, each with the reason.
# Listed here so that a newer catalogue marking them otherwise does not let them in.
ACTING=(
  txid_current            # assigns the transaction an id
  pg_current_xact_id      # the same
  ts_rewrite              # ts_rewrite(tsquery, text) runs the statement it is given as text
  ts_stat                 # runs the statement it is given as text
  query_to_xml            # runs the statement it is given as text
  query_to_xmlschema
  query_to_xml_and_xmlschema
  cursor_to_xml           # fetches from a cursor, moving it
  cursor_to_xmlschema
  set_config              # assigns a setting
  setseed                 # assigns the seed of random()
  nextval                 # draws from a sequence
  setval                  # assigns a sequence
)
# Serialise whole tables, schemas and databases into one value, held in the server's memory whole
# (work_mem and temp_file_limit do not bound it): no query needs them, and the owner can allow them.
ACTING+=(
  table_to_xml table_to_xmlschema table_to_xml_and_xmlschema
  schema_to_xml schema_to_xmlschema schema_to_xml_and_xmlschema
  database_to_xml database_to_xmlschema database_to_xml_and_xmlschema
)
# Kept on purpose, though they may look like the above: current_setting reads a setting the role
# may see; xpath and xmlexists evaluate XPath, not SQL.

here="$(cd "$(dirname "$0")" && pwd)"
check="$(cd "$here/.." && pwd)"
out="$check/postgres_allowed_functions.inc"
keywords_out="$check/postgres_grammar_keywords.inc"
fields_out="$check/postgres_field_functions.inc"
columns_out="$check/postgres_function_columns.inc"
. "$here/throwaway_servers.sh"
install_missing postgresql-15 postgresql-contrib
make_work_folder postgres-functions
start_postgres "$work/pg" 5432 -U postgres
psql() { as_postgres "$pg_bin/psql" -h "$work/pg" -U postgres -d postgres -XAtq "$@"; }

# A SQL array of the words of a bash array.
sql_array() {
  local IFS=,
  local quoted=()
  for word in "$@"; do quoted+=("'$word'"); done
  echo "ARRAY[${quoted[*]}]::text[]"
}
harmless="$(sql_array "${HARMLESS_VOLATILE[@]}")"
acting="$(sql_array "${ACTING[@]}")"

callable="pronamespace = 'pg_catalog'::regnamespace AND prokind <> 'p' AND NOT 'internal'::regtype = ANY (proargtypes::oid[]) AND prorettype NOT IN ('trigger'::regtype, 'event_trigger'::regtype)"
query="SELECT name FROM (SELECT lower(proname) COLLATE \"C\" AS name FROM pg_catalog.pg_proc WHERE $callable GROUP BY 1 HAVING bool_and(provolatile IN ('i', 's')) OR bool_or(lower(proname) = ANY ($harmless))) f WHERE name <> ALL ($acting) ORDER BY name"
keywords_query="SELECT word COLLATE \"C\" AS word FROM pg_get_keywords() WHERE catcode IN ('R', 'C') ORDER BY 1"

version="$(psql -c 'SHOW server_version')"
# Every hand-listed name must be a function of this catalogue: a misspelt one would list nothing.
for name in "${HARMLESS_VOLATILE[@]}" "${ACTING[@]}"; do
  if [ "$(psql -c "SELECT count(*) FROM pg_catalog.pg_proc WHERE proname = '$name'")" = 0 ]; then
    echo "gen_postgres_allowed_functions.sh: $name is no function of PostgreSQL $version" >&2
    exit 1
  fi
done
names="$(psql -c "$query")"
keywords="$(psql -c "$keywords_query")"
# The allowed names are taken before any extension is created (adminpack creates functions in
# pg_catalog); the functions a field can call, after every extension is.
psql -c "CREATE TABLE allowed_names AS $query"
while IFS= read -r extension; do
  [ -n "$extension" ] || continue
  psql -c "CREATE EXTENSION IF NOT EXISTS \"$extension\" CASCADE" >/dev/null 2>&1 ||
    echo "gen_postgres_allowed_functions.sh: extension $extension not created" >&2
done <<<"$(psql -c "SELECT name FROM pg_available_extensions ORDER BY 1")"
extensions="$(psql -c "SELECT string_agg(extname, ', ' ORDER BY extname) FROM pg_extension")"
any_callable="p.prokind <> 'p' AND NOT 'internal'::regtype = ANY (p.proargtypes::oid[]) AND p.prorettype NOT IN ('trigger'::regtype, 'event_trigger'::regtype)"
takes_row="(SELECT t.typtype = 'c' OR t.oid = ANY (ARRAY['record', '\"any\"', 'anyelement', 'anynonarray', 'anycompatible', 'anycompatiblenonarray']::regtype[]) FROM pg_catalog.pg_type t WHERE t.oid = p.proargtypes[0]) OR (p.provariadic <> 0 AND p.pronargs = 1)"
fields_query="SELECT lower(p.proname) COLLATE \"C\" AS name, bool_or($takes_row) FROM pg_catalog.pg_proc p WHERE $any_callable AND p.pronargs >= 1 AND p.pronargs - p.pronargdefaults <= 1 AND lower(p.proname) NOT IN (SELECT name FROM allowed_names) GROUP BY 1 ORDER BY 1"
out_columns="(SELECT string_agg(a.n, ',' ORDER BY a.i) FROM unnest(p.proargnames, p.proargmodes::text[]) WITH ORDINALITY AS a(n, m, i) WHERE a.m IN ('o', 'b', 't'))"
columns_query="SELECT name, min(columns) FROM (SELECT lower(p.proname) COLLATE \"C\" AS name, coalesce($out_columns, '') AS columns FROM pg_catalog.pg_proc p WHERE $any_callable) f GROUP BY 1 HAVING count(DISTINCT columns) = 1 AND min(columns) <> '' ORDER BY 1"
fields="$(psql -F ' ' -c "$fields_query")"
columns="$(psql -F ' ' -c "$columns_query")"

{
  echo "// Generated by gen_postgres_allowed_functions.sh from the catalogue of a PostgreSQL $version"
  echo "// server; do not edit by hand (the hand-judged names are kept in the script). The functions a"
  echo "// query may call: every name of which each function in pg_catalog that a query can call is"
  echo "// immutable or stable, with the volatile ones judged harmless and without those judged to act,"
  echo "// folded to lower case and sorted, from:"
  echo "//   $query"
  while IFS= read -r name; do
    [ -n "$name" ] && printf '"%s",\n' "$name"
  done <<<"$names"
} >"$out"
{
  echo "// Generated by gen_postgres_allowed_functions.sh from a PostgreSQL $version server; do not"
  echo "// edit by hand. The keywords that cannot name a function without quotes, sorted, from:"
  echo "//   $keywords_query"
  while IFS= read -r word; do
    [ -n "$word" ] && printf '"%s",\n' "$word"
  done <<<"$keywords"
} >"$keywords_out"
{
  echo "// Generated by gen_postgres_allowed_functions.sh from a PostgreSQL $version server with the"
  echo "// extensions $extensions; do not edit by hand. The"
  echo "// functions callable with one argument that a query may not call, and whether one of them takes a"
  echo "// row, from:"
  echo "//   $fields_query"
  while read -r name row; do
    [ -n "$name" ] && printf '{"%s", %s},\n' "$name" "$([ "$row" = t ] && echo true || echo false)"
  done <<<"$fields"
} >"$fields_out"
{
  echo "// Generated by gen_postgres_allowed_functions.sh from a PostgreSQL $version server with the"
  echo "// extensions $extensions; do not edit by hand. The"
  echo "// columns that OUT parameters give a function's result, the same for every function of the name,"
  echo "// from:"
  echo "//   $columns_query"
  while read -r name cols; do
    [ -n "$name" ] && printf '{"%s", "%s"},\n' "$name" "$cols"
  done <<<"$columns"
} >"$columns_out"
echo "wrote $(grep -c '^"' "$out") names to $out, $(grep -c '^"' "$keywords_out") to $keywords_out," \
  "$(grep -c '^{' "$fields_out") to $fields_out and $(grep -c '^{' "$columns_out") to $columns_out"
