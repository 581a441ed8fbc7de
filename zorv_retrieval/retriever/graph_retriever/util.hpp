#pragma once
// Tidying and checking of Cypher queries written by a language model, before they run against a
// property graph.

#include <array>
#include <string>
#include <string_view>

#include "zorv_host/regex.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

// The patterns of the tidying steps as they are written, compiled once. "\s" in them is the host's
// white space (the 29 code points of zorv_host/text.hpp), not PCRE2's. `clean_cypher_query` applies
// the same steps to Cypher tokens (cypher_lexer.hpp), so that none reaches into a literal or a
// comment.
const zorv_host::Regex& REMOVE_BACKTICKS_PATTERN();
const zorv_host::Regex& NORMALIZE_WHITESPACE_PATTERN();
const zorv_host::Regex& REMOVE_CYPHER_PREFIX_PATTERN();
const zorv_host::Regex& CYPHER_KEYWORDS_PATTERN();
const zorv_host::Regex& FIX_FORMATTING_PATTERN();

// The procedures a query may CALL: the server's own, and only ones that read.
inline constexpr std::array<std::string_view, 10> READ_ONLY_PROCEDURES = {
    "db.labels",
    "db.relationshipTypes",
    "db.propertyKeys",
    "db.schema.visualization",
    "db.schema.nodeTypeProperties",
    "db.schema.relTypeProperties",
    "db.index.fulltext.queryNodes",
    "db.index.fulltext.queryRelationships",
    "db.index.vector.queryNodes",
    "db.index.vector.queryRelationships",
};

// The namespaces of functions that only compute a value from their arguments (dates, times,
// durations, points, vectors). A call of a function in any other namespace is refused; functions
// without a namespace (toUpper, size, coalesce, ...) are not.
inline constexpr std::array<std::string_view, 9> VALUE_FUNCTION_NAMESPACES = {
    "date",     "datetime", "localdatetime", "localtime",         "time",
    "duration", "point",    "vector",        "vector.similarity",
};

// Returns `query` decoded, tidied, then checked.
//
// The server replaces the Unicode escapes of the whole text ("\u0027", "\uu0027", in literals,
// quoted names and comments too) before it reads the query; the cleaner does the same first
// (decode_cypher_escapes in cypher_lexer.hpp), so it tidies, checks and returns the text the server
// reads, in which no escape is left to decode. An even run of backslashes before "u" is no escape.
//
// Tidying reads the query as Cypher tokens and rewrites only code, never the inside of a string
// literal; in effect, in this order:
// - Markdown code fences (runs of three or more backticks) go; so do the backticks of a quoted name
//   that reads the same without them and of a query wrapped whole in single backticks. Where the
//   server reads any word as a name, a keyword too, every such name loses them: a property key
//   (after "."), a label or relationship type (after a ":" that is no map entry's), a map key, a
//   parameter (after "$") and a function's namespace ("`date`.truncate(...)"); after ":" only NOT,
//   NULL, TYPED, NORMALIZED, NFC, NFD, NFKC and NFKD keep them, which a label after IS cannot be.
//   Elsewhere (a variable, an alias) a name whose bare word the server may read as a keyword or
//   literal keeps them (is_cypher_keyword in cypher_lexer.hpp: `true`, `null`, `INF`, `NaN`,
//   `case` and every other word of its grammar, in any letter case): unquoted, "WITH 1 AS `INF`
//   RETURN `INF`" would return Infinity. A quoted name with other characters (`full name`, `1x`)
//   keeps them wherever it stands, and so does one holding a character beyond the Basic
//   Multilingual Plane (such as U+1D400), which the server's lexer reads only in backticks.
// - Each run of white space and comments becomes one space: a comment never swallows code after it.
//   A fence or an empty quoted name that goes leaves a space between its neighbours, and a name
//   that loses its backticks is set apart from a name or number beside it, so no two tokens join.
// - A leading "cypher" (any case, no word boundary needed) is removed once; white space before it
//   keeps it, and so does the query's own option prefix ("CYPHER 5", "CYPHER runtime=slotted").
// - The keywords match, return, count, distinct and as are upper-cased as whole words. Names keep
//   their case: a quoted name, a property key or label (after "." or ":"), a parameter (after "$")
//   and a map key (before ":").
// - A map whose first entry has a double-quoted value is spaced as `{key: "value" ...}`: nothing
//   after "{", before ":" and before the "}" that follows a double-quoted value, one space after ":".
// - Surrounding white space is stripped.
//
// The check reads the tidied text as the server will, and accepts only a query made of reading
// clauses: MATCH, OPTIONAL MATCH, WITH, WHERE, UNWIND, RETURN, ORDER BY, SKIP (or OFFSET), LIMIT,
// UNION [ALL] and CALL of a procedure in READ_ONLY_PROCEDURES (its first part without backticks,
// later parts by value, the whole compared exactly) or of a subquery (`CALL { ... }`,
// `CALL (x) { ... }`), which is checked the same way, as are EXISTS, COUNT and COLLECT subqueries.
// A leading "CYPHER" with its version and options is allowed; ";" ends a statement. Inside
// expressions (CASE, list and pattern comprehensions, maps, quantifiers) only WHERE and
// "STARTS WITH"/"ENDS WITH" of the clause words may appear.
//
// Every word where a clause begins is judged against that list of reading clauses, and a word the
// list does not know is refused: what the check cannot show to be a read does not run, and a
// clause a newer server adds is refused until it is added here by name. A clause begins at the
// start, after ";", UNION or a CALL subquery, and after any complete operand, whatever ends it: a
// name or literal, a closing bracket, a keyword used as a name ("RETURN path"), or a symbol that
// ends a form: the label wildcard ("n:%"), a value type ("IS :: LIST<INTEGER>", read over the
// server's type names), a quantifier in a pattern ("((a)-->(b))+") and "*" for every variable.
// Only the words that go on with an expression may follow an operand: AND, OR, XOR, IN, CONTAINS,
// IS, AS, YIELD, STARTS WITH, ENDS WITH, WHEN, THEN, ELSE and END inside CASE, ASC, DESC and
// NORMALIZED. The word after AS is a name whatever it is.
//
// A function may be called without a namespace or in one of VALUE_FUNCTION_NAMESPACES (compared
// exactly); the name is read as the server reads it, across spaces and comments around its dots
// and with its quoted parts taken by value. Refused with ValueError:
// - "Cypher query must only read; found the clause <WORD>" (<WORD> upper-cased; "LOAD CSV" for
//   LOAD CSV) for a clause that writes or administers (CREATE, MERGE, DELETE, DETACH, NODETACH,
//   SET, REMOVE, FOREACH, LOAD, INSERT, DROP, ALTER, GRANT, DENY, REVOKE: anywhere outside names),
//   and for any other word or quoted name (shown with its backticks) where a clause begins, such
//   as USE, FINISH, LET or the IN of "CALL { ... } IN TRANSACTIONS";
// - "Cypher query must only read; found the procedure <name>" for another procedure;
// - "Cypher query must only read; found the function <name>" for a function in another namespace
//   (<name> with its parts joined by "."), such as apoc.cypher.run or genai.vector.encode;
// - "Cypher query could not be read: a value type it does not know: <word>" after "::" or TYPED;
// - "Cypher query could not be read: <what>" for a literal, quoted name or comment left open,
//   brackets that do not pair, text that is not UTF-8, a clause that does not begin with a word,
//   or a Unicode escape that is incomplete, half a surrogate pair or decodes to another escape.
//
// A failure is logged at error level on the logger "zorv_retrieval.retriever.graph_retriever.util"
// as "Invalid Cypher input query: <query>\nError: <error>" and raised unchanged; <query> is the
// query as it stood: the argument when it could not be read or decoded, else the tidied text.
std::string clean_cypher_query(std::string_view query);

// The framework road's form: a string is cleaned as above; any other value (None included) is the
// host's TypeError "expected string or bytes-like object, got '<type>'", logged the same way.
std::string clean_cypher_query(const zorv_host::Value& query);

}  // namespace zorv_retrieval::retriever::graph_retriever
