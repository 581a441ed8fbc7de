#pragma once
// Clean-up and syntax check of SQL statements written by a language model.
//
// Both functions are stateless and may be called from any task or thread.

#include <span>
#include <string>
#include <string_view>

#include "zorv_host/errors.hpp"

namespace zorv_retrieval::utils {

// The SQL parser's rejection of a text. `validate_query` raises a ValueError that carries one of
// these as its cause; its message is the parser's own wording.
class SqlParseError : public zorv_host::Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "SqlParseError"; }
};

// Returns the model's answer without surrounding white space and one Markdown fence: a leading
// "```sql" (lower case only) and a trailing "```" are each removed once, then white space is
// stripped again. Everything else, inner backticks and a closing semicolon included, is kept.
std::string format_sql_query(std::string_view query);

// Checks that `query` is exactly one statement that parses in `dialect` ("postgres" or
// "postgresql", or "sqlite"). The check is syntactic only and consults no schema: an unknown
// table, column or function is accepted.
//
// Raises zorv_host::ValueError "Invalid SQL query generated: <query>. Error: <parser message>",
// with the SqlParseError as its cause, when the parser rejects the text, when the text holds no
// statement or more than one, or when it contains a NUL character (which would hide the rest of
// the text from the parser). Raises zorv_host::ValueError for an unsupported dialect name.
// Failures of the parser that are not rejections (out of memory, a text too long for it) pass
// through as std::bad_alloc or zorv_host::RuntimeError.
void validate_query(std::string_view query, std::string_view dialect = "postgres");

// Checks that `query`, a statement written by a language model, is one read-only statement before
// it runs or is handed out. Not part of the package's export list.
//
// Every dialect: a NUL character, more than one statement, and a /*! ... */ or /*M! ... */ comment
// (whose body some servers run as SQL) are refused. A function call is refused when its name
// (schema-qualified, quoted or Unicode-escaped, wherever the call stands) belongs to a family that
// acts outside the query or holds the server: load_extension; files (pg_read_*, pg_file_*,
// pg_ls_*, pg_stat_file, pg_logdir_ls); large objects (lo_*, loread, lowrite); settings and
// sequences (set_config, setval, nextval); statements given as text, run on another server or
// here, where they would hide the calls inside them (dblink*, query_to_xml*, query_to_xmlschema,
// ts_stat); sleeping and advisory locks (pg_sleep*, pg_advisory_*, pg_try_advisory_*); signalling
// and administration (pg_terminate_backend, pg_cancel_backend, pg_signal_backend, pg_reload_conf,
// pg_rotate_logfile*, pg_log_backend_memory_contexts, pg_promote, pg_notify, pg_switch_wal,
// pg_switch_xlog, pg_create_*, pg_drop_replication_slot, pg_copy_*, pg_replication_*,
// pg_logical_*, pg_backup_*, pg_start_backup, pg_stop_backup, pg_wal_replay_*, pg_xlog_replay_*,
// pg_stat_reset*). A name ending in '*' stands for every name it begins.
//
// "sqlite": read with SQLite's tokenizer, a statement is a query when, past EXPLAIN [QUERY PLAN]
// and a WITH clause, it opens with SELECT or VALUES; anything else (BEGIN, ANALYZE, REPLACE
// INTO...) is refused by its opening word. SQLite cannot write inside a query, so a word met later
// (the replace() function, a column named "update") does not matter.
//
// "postgres", "postgresql": judged from the parse tree, walked without recursion: exactly one
// SELECT (VALUES and TABLE included) or EXPLAIN of one, without INTO, without a data-modifying
// statement anywhere (a WITH query included) and without a locking clause. Text the parser cannot
// read (a syntax error, or syntax newer than the parser) and text longer than the parser's tree
// writer can take safely are judged by PostgreSQL's lexical rules (nesting comments, E'', U&''
// and dollar-quoted strings, U&"..." names with UESCAPE): the statement must open, past
// parentheses and EXPLAIN with its options, with SELECT, WITH, VALUES or TABLE and hold none of
// INSERT, UPDATE, DELETE, MERGE, INTO, FOR [NO KEY] UPDATE, FOR [KEY] SHARE; text the lexer cannot
// read is refused. A field of a parenthesised or subscripted value ((2).pg_sleep, (a[1]).nextval)
// is a call too: the server runs a function of one argument when no field has that name. Besides
// the families above, a call is refused when PostgreSQL 15's catalogue marks any function of that
// name that a query can call volatile (the table beside this file, generated from the
// server's pg_proc by gen_postgres_volatile_functions.sh), unless it only reads or computes
// (random, clock_timestamp, timeofday, gen_random_uuid, currval, lastval, pg_is_in_recovery and
// the pg_*_size functions); and ts_rewrite (whose two-argument form runs a statement given as
// text), txid_current and pg_current_xact_id (which assign a transaction id) are refused too. A
// backslash that a server with standard_conforming_strings off reads as an escape where it changes
// where a '...' string ends ('a\' ...) is refused, as text that cannot be read: E'...' strings
// and doubled quotes read the same under both settings.
//
// Other dialect names ("mysql", "mssql", "oracle" and names the check does not know): judged by the
// tokens of every common server's reading of quotes and comments, each in turn: the standard one;
// SQLite's (backticks, [...] names); PostgreSQL's, with standard_conforming_strings on and off;
// MySQL's ("..." strings, backslash escapes in both kinds of string, backticks, # comments, "-- "
// comments), with ANSI_QUOTES and with NO_BACKSLASH_ESCAPES; SQL Server's ([...] names with ]] for
// one ], nesting comments); Oracle's (q'[...]' strings). Under each, the statement must open, past
// parentheses and a WITH list, with SELECT: a procedure named first (xp_cmdshell '...'), SHOW,
// EXPLAIN and every other statement are refused. A keyword that writes (INSERT, UPDATE, DELETE,
// MERGE, UPSERT, REPLACE and TRUNCATE other than the functions, INTO, DROP, CREATE, ALTER) or a
// command (SET, LOAD, DO, LOCK, CALL, EXEC, EXECUTE, PRAGMA, ATTACH, DETACH, VACUUM, REINDEX, COPY,
// GRANT, REVOKE, DENY, BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, ANALYZE, WAITFOR, SHUTDOWN,
// KILL, DBCC, BACKUP, RESTORE, RECONFIGURE, CHECKPOINT, WRITETEXT, and USE other than USE INDEX or
// USE KEY) is refused wherever it stands, since some servers start a second statement without a
// semicolon ("SELECT 1 EXEC ..."); so are, for "mssql" and names the check does not know, SQL
// Server's batch statements (DECLARE, PRINT, RAISERROR, REVERT, SETUSER, DEALLOCATE, UPDATETEXT,
// OPEN, CLOSE, ENABLE, DISABLE, RECEIVE, SEND, MOVE). END is refused as a statement's first word. A
// quoted name is never a keyword. Row locks (FOR SHARE, FOR KEY SHARE), table hints that lock (every
// hint in WITH (...) after a table must be one of NOLOCK, READUNCOMMITTED, READCOMMITTED, READPAST,
// NOWAIT, INDEX, FORCESEEK, FORCESCAN, NOEXPAND) and sequences advanced (NEXT VALUE FOR, s.NEXTVAL)
// are refused. Every call (a name before a parenthesis that is not a clause keyword, a type or the
// name of a WITH query) must be to a function on the allow list of that server's functions that
// only compute (other_allowed_functions.inc, taken from each server's function reference: string,
// number, date and time, conditional, conversion, JSON, aggregate and window functions), or for a
// name the check does not know, on the union of the three servers' lists and the standard's; a
// qualified call (dbms_lob.substr(...)) passes only when listed so, and a quoted name only when the
// owner allows it. The owner widens the list with `allowed_functions`, naming a function as it is
// called ("margin", "dbo.margin"; letter case aside). Before the allow list, these servers'
// functions known to act are refused by family: waiting (sleep, benchmark, master_pos_wait,
// source_pos_wait, wait_for_executed_gtid_set, wait_until_sql_thread_after_gtids), named locks
// (get_lock, release_lock, release_all_locks), files and other servers (load_file, openrowset,
// opendatasource, openquery, httpuritype), and any member of the packages utl_http, utl_file,
// utl_tcp, utl_smtp, utl_mail, utl_inaddr, dbms_ldap, dbms_pipe, dbms_lock, dbms_alert,
// dbms_session, dbms_scheduler, dbms_job, dbms_aq, dbms_sql, dbms_xmlgen and dbms_java, called or
// not, whatever the owner allows. What the tokens cannot show: Oracle calls a function of no
// arguments named without parentheses (SELECT f FROM dual), which reads like a column; the role
// that runs the queries must hold no right to run functions that write.
//
// Text that holds no statement passes: running it does nothing.
//
// What this check cannot promise: it recognises statements that write and functions known to act
// outside the query, but any function, among them every user-defined one that is not declared
// immutable or stable, may write, lock or wait, and no list of names can be complete. A query that
// passes is read-only as far as the text shows. A store that runs model-written SQL against a
// PostgreSQL server should also run each query in a read-only transaction (BEGIN READ ONLY, or
// default_transaction_read_only) with a statement time-out (SET LOCAL statement_timeout), under a
// role that holds only the rights the queries need; the server then refuses what this check
// cannot see.
//
// Raises zorv_host::ValueError "Refused SQL query: <query>. Error: <reason>" when refused, the
// reason being "expected one statement, found <n>", "not a read-only query: <what>", "the text
// contains a NUL character" or "the text cannot be read: <why>".
void check_read_only(std::string_view query, std::string_view dialect,
                     std::span<const std::string> allowed_functions = {});

}  // namespace zorv_retrieval::utils
