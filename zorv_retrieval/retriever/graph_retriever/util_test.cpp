#include "zorv_retrieval/retriever/graph_retriever/util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorv_core/utils/logger_manager.hpp"

namespace zorv_retrieval::retriever::graph_retriever {
namespace {

using testing::ElementsAre;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;

TEST(CleanCypherQuery, TidiesAsTheStepsSay) {
  struct Case {
    const char* query;
    const char* cleaned;
  };
  const Case cases[] = {
      {"```cypher\nmatch (n) return n\n```", "MATCH (n) RETURN n"},  // a fenced answer
      {"CYPHER MATCH (n) RETURN n", "MATCH (n) RETURN n"},
      {"Cypher match (n) return n", "MATCH (n) RETURN n"},
      {"  cypher match (n)", "cypher MATCH (n)"},  // white space first: the word stays
      {"cypherMATCH (n)", "MATCH (n)"},            // no word boundary needed
      {"match (n) where n.matches > 1 with n as alias, n.counter as c return count(distinct n) limit 5 order by c",
       "MATCH (n) where n.matches > 1 with n AS alias, n.counter AS c RETURN COUNT(DISTINCT n) limit 5 order by c"},
      {"MATCH (p { name :  \"Alice\" }) RETURN p", "MATCH (p {name: \"Alice\"}) RETURN p"},
      {"MATCH (p {name : 'Alice' }) RETURN p", "MATCH (p {name : 'Alice' }) RETURN p"},  // single quotes: untouched
      {"MATCH (p { a : \"x\", b : \"y\" }) RETURN p", "MATCH (p {a: \"x\", b : \"y\"}) RETURN p"},
      {"", ""},
      {" \t\n ", ""},
      {"match\u3000(n)\u00a0return\x1cn", "MATCH (n) RETURN n"},  // the host's white space, U+001C included
  };
  for (const auto& c : cases) EXPECT_EQ(clean_cypher_query(std::string_view(c.query)), c.cleaned) << c.query;
}

// Keywords and white space inside quoted literals are data: changing them would make the query
// match nothing.
TEST(CleanCypherQuery, LeavesQuotedLiteralsAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"match (c {name: \"Match Point\"}) return c", "MATCH (c {name: \"Match Point\"}) RETURN c"},
      {"match (c) where c.name = 'New  York' return c", "MATCH (c) where c.name = 'New  York' RETURN c"},
      {"match (c) where c.note = \"known as \\\"the  count\\\"\" return c",
       "MATCH (c) where c.note = \"known as \\\"the  count\\\"\" RETURN c"},
      {"match (c) where c.name = 'as' return c as x", "MATCH (c) where c.name = 'as' RETURN c AS x"},
  };
  for (const auto& [query, cleaned] : cases) EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;
}

TEST(CleanCypherQuery, RefusesClausesThatWrite) {
  const std::pair<const char*, const char*> refused[] = {
      {"MATCH (n) DETACH DELETE n", "DETACH"},
      {"match (n) set n.admin = true return n", "SET"},
      {"CREATE (n:User {name: 'x'})", "CREATE"},
      {"MATCH (n) RETURN n UNION MATCH (m) merge (m)-[:R]->(m)", "MERGE"},
      {"load\tcsv from 'file:///etc/passwd' as line return line", "LOAD CSV"},
      {"CALL db.labels()", "CALL"},
      {"MATCH (n) foreach (x in [1] | remove n.flag)", "FOREACH"},
  };
  for (const auto& [query, clause] : refused) {
    LogCapture capture;
    try {
      clean_cypher_query(std::string_view(query));
      ADD_FAILURE() << "accepted: " << query;
    } catch (const zorv_host::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Cypher query must only read; found the clause ") + clause);
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].logger, "zorv_retrieval.retriever.graph_retriever.util");
      EXPECT_EQ(capture.records()[0].level, LogLevel::kError);
      EXPECT_THAT(capture.records()[0].message, testing::StartsWith("Invalid Cypher input query: "));
    }
  }
  // Property keys, labels, parameters, relationship types, longer words and literals are no clauses.
  const char* accepted[] = {
      "MATCH (n:Create) WHERE n.set = $delete RETURN n.merge",
      "MATCH (a)-[:CREATED]->(b) RETURN a.settings, b.caller",
      "MATCH (n) WHERE n.title = 'how to DELETE files' RETURN n",
  };
  for (const char* query : accepted) EXPECT_NO_THROW(clean_cypher_query(std::string_view(query))) << query;
}

TEST(CleanCypherQuery, FailuresAreLoggedAndRaisedUnchanged) {
  LogCapture capture;
  EXPECT_THROW(clean_cypher_query(zorv_host::Value()), zorv_host::TypeError);
  try {
    clean_cypher_query(zorv_host::Value());
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "expected string or bytes-like object, got 'NoneType'");
  }
  EXPECT_THAT(capture.messages(LogLevel::kError),
              ElementsAre("Invalid Cypher input query: None\nError: expected string or bytes-like object, got 'NoneType'",
                          "Invalid Cypher input query: None\nError: expected string or bytes-like object, got 'NoneType'"));

  capture.clear();
  EXPECT_THROW(clean_cypher_query(std::string_view("MATCH (n) \xff RETURN n")), zorv_host::ValueError);
  EXPECT_EQ(capture.messages(LogLevel::kError).size(), 1u);
  EXPECT_EQ(clean_cypher_query(zorv_host::Value("match (n) return n")), "MATCH (n) RETURN n");
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
