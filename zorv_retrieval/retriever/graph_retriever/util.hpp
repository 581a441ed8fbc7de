#pragma once
// Tidying and checking of Cypher queries written by a language model, before they run against a
// property graph.

#include <string>
#include <string_view>

#include "zorv_host/regex.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

// The patterns of `clean_cypher_query`, compiled once. "\s" in them is the host's white space (the
// 29 code points of zorv_host/text.hpp), not PCRE2's.
const zorv_host::Regex& REMOVE_BACKTICKS_PATTERN();
const zorv_host::Regex& NORMALIZE_WHITESPACE_PATTERN();
const zorv_host::Regex& REMOVE_CYPHER_PREFIX_PATTERN();
const zorv_host::Regex& CYPHER_KEYWORDS_PATTERN();
const zorv_host::Regex& FIX_FORMATTING_PATTERN();

// Returns `query` cleaned, in this order: backticks removed; runs of white space collapsed to one
// space; a leading "cypher" (any case) removed once; the keywords match, return, count, distinct
// and as upper-cased as whole words; a one-entry map with a double-quoted value spaced as
// `{key: "value"}`; surrounding white space stripped. Collapsing and upper-casing leave quoted
// literals ('...' or "...", backslash escapes respected) as they are.
//
// The cleaned query must only read: a clause outside literals that writes or administers (CREATE,
// MERGE, DELETE, DETACH, SET, REMOVE, DROP, ALTER, GRANT, DENY, REVOKE, LOAD CSV, FOREACH, CALL;
// any case) raises ValueError naming it. A word right after ".", ":" or "$" (a property key, a
// label, a parameter) is no clause.
//
// A failure (text that is not UTF-8, a refused clause) is logged at error level on the logger
// "zorv_retrieval.retriever.graph_retriever.util" as "Invalid Cypher input query: <query as it
// stood>\nError: <error>" and raised unchanged.
std::string clean_cypher_query(std::string_view query);

// The framework road's form: a string is cleaned as above; any other value (None included) is the
// host's TypeError "expected string or bytes-like object, got '<type>'", logged the same way.
std::string clean_cypher_query(const zorv_host::Value& query);

}  // namespace zorv_retrieval::retriever::graph_retriever
