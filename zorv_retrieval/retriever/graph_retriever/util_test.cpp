#include "zorv_retrieval/retriever/graph_retriever/util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/text.hpp"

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
      // The query's own option prefix stays: a version or an option follows the word.
      {"CYPHER 5 match (n) return n", "CYPHER 5 MATCH (n) RETURN n"},
      {"cypher runtime = slotted MATCH (n) RETURN n", "cypher runtime = slotted MATCH (n) RETURN n"},
      {"```cypher\nCYPHER 5 runtime=slotted MATCH (n) RETURN n\n```",
       "CYPHER 5 runtime=slotted MATCH (n) RETURN n"},
      {"match (n) where n.matches > 1 with n as alias, n.counter as c return count(distinct n) limit 5 order "
       "by c",
       "MATCH (n) where n.matches > 1 with n AS alias, n.counter AS c RETURN COUNT(DISTINCT n) limit 5 order "
       "by c"},
      {"MATCH (p { name :  \"Alice\" }) RETURN p", "MATCH (p {name: \"Alice\"}) RETURN p"},
      {"MATCH (p {name : 'Alice' }) RETURN p",
       "MATCH (p {name : 'Alice' }) RETURN p"},  // single quotes: untouched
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
  for (const auto& [query, cleaned] : cases)
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;
}

// Comments, fences and quoted names are read as Cypher: each tidying step touches code only, a
// comment becomes one space and never swallows the lines after it, and names keep their case.
TEST(CleanCypherQuery, TidiesCodeOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n) // note\nRETURN n", "MATCH (n) RETURN n"},
      {"match (n)\n// first, don't\nwhere n.x = 1 /* why\n not */ return n",
       "MATCH (n) where n.x = 1 RETURN n"},
      {"MATCH (n) WHERE n.note = \"{ a : \\\"x\\\" }\" RETURN n",
       "MATCH (n) WHERE n.note = \"{ a : \\\"x\\\" }\" RETURN n"},
      {"MATCH (n) WHERE n.url = 'http://x/*y' RETURN n", "MATCH (n) WHERE n.url = 'http://x/*y' RETURN n"},
      // Property keys, labels, parameters and map keys are names, whose case is their meaning.
      {"match (n:count {as: $match}) return n.count, n.distinct as d",
       "MATCH (n:count {as: $match}) RETURN n.count, n.distinct AS d"},
      // Backticks go where the name reads the same without them; other quoted names keep them.
      {"MATCH (p:`Person`) RETURN p.`name` AS `full name`, p.`it``s`, p.`limit`",
       "MATCH (p:Person) RETURN p.name AS `full name`, p.`it``s`, p.limit"},
      {"MATCH (n) RETURN n.`count`, n.`score`", "MATCH (n) RETURN n.count, n.score"},
      {"`match (n) return n`", "MATCH (n) RETURN n"},  // inline code
      {"```\ncypher match (n) return n\n```", "cypher MATCH (n) RETURN n"},
      {"```cypher\nMATCH (p {name: \"A\"}) RETURN p // done\n```", "MATCH (p {name: \"A\"}) RETURN p"},
      // Map spacing: up to the first "}" after a double-quoted value, nested maps included.
      {"MATCH (p { name :\"A\", m: {k: 1}, z: \"B\" }) RETURN p",
       "MATCH (p {name: \"A\", m: {k: 1}, z: \"B\"}) RETURN p"},
      {"MATCH (p {`name` : \"A\" }) RETURN p", "MATCH (p {name: \"A\"}) RETURN p"},
      {"MATCH (p { name : 1 }) RETURN p", "MATCH (p { name : 1 }) RETURN p"},
  };
  for (const auto& [query, cleaned] : cases)
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;
}

std::string refusal_of(const char* query) {
  try {
    clean_cypher_query(std::string_view(query));
  } catch (const zorv_host::ValueError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(CleanCypherQuery, RefusesClausesThatWrite) {
  const std::pair<const char*, const char*> refused[] = {
      {"MATCH (n) DETACH DELETE n", "DETACH"},
      {"match (n) set n.admin = true return n", "SET"},
      {"CREATE (n:User {name: 'x'})", "CREATE"},
      {"MATCH (n) RETURN n UNION MATCH (m) merge (m)-[:R]->(m)", "MERGE"},
      {"load\tcsv from 'file:///etc/passwd' as line return line", "LOAD CSV"},
      {"MATCH (n) foreach (x in [1] | remove n.flag)", "FOREACH"},
      // A quote in a comment opens no literal that could hide what follows.
      {"MATCH (n) RETURN n // don't\nCREATE (m)", "CREATE"},
      {"MATCH (n) RETURN n /* it's */ MERGE (m:X)", "MERGE"},
      {"MATCH (n) // \"\nSET n.x = 1", "SET"},
      {"MATCH (n) RETURN n // '\nDETACH DELETE n", "DETACH"},
      {"MATCH (n) RETURN n // '\nREVOKE ROLE admin FROM alice", "REVOKE"},
      {"MATCH (n) RETURN n /`* don't *`/ CREATE (m)", "CREATE"},
      {"MATCH (n) RETURN n /`*`/ // '\nCREATE (m)", "CREATE"},
      // Every white-space form, and comments, separate the two words.
      {"LOAD/**/CSV FROM 'https://x' AS l RETURN l", "LOAD CSV"},
      {"LOAD//x\nCSV FROM 'https://x' AS l RETURN l", "LOAD CSV"},
      {"LOAD\u2003CSV FROM 'https://x' AS l RETURN l", "LOAD CSV"},
      {"LOAD\u180ECSV FROM 'https://x' AS l RETURN l", "LOAD CSV"},
      {"MATCH (n) WITH n LOAD CSV FROM 'https://x' AS l RETURN l", "LOAD CSV"},
      // Newer and administrative forms, and any clause the reading list does not know.
      {"INSERT (n:X)", "INSERT"},
      {"MATCH (n) NODETACH DELETE n", "NODETACH"},
      {"STOP DATABASE neo4j", "STOP"},
      {"START DATABASE neo4j", "START"},
      {"TERMINATE TRANSACTIONS 'neo4j-transaction-1'", "TERMINATE"},
      {"RENAME USER alice TO bob", "RENAME"},
      {"SHOW USERS", "SHOW"},
      {"USE system MATCH (n) RETURN n", "USE"},
      {"EXPLAIN MATCH (n) RETURN n", "EXPLAIN"},
      {"MATCH (n) FINISH", "FINISH"},
      {"MATCH (n) RETURN n UPSERT (m)", "UPSERT"},
      {"MATCH (n) OPTIONAL CALL { RETURN 1 AS x } RETURN n", "OPTIONAL"},
      {"MATCH (n) RETURN n; SHOW USERS", "SHOW"},
      {"Here is the query: MATCH (n) RETURN n", "HERE"},
      // A quoted name where a clause begins is named as written, backticks and all.
      {"MATCH (n) `DELETE` n", "`DELETE`"},
      {"MATCH (n) RETURN n `CREATE` (m)", "`CREATE`"},
      // Writes nested in subqueries and expressions.
      {"CALL { CREATE (n) }", "CREATE"},
      {"MATCH (n) CALL (n) { SET n.x = 1 } RETURN n", "SET"},
      {"MATCH (n) CALL { WITH n MATCH (m) MERGE (n)-[:R]->(m) } RETURN n", "MERGE"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) CREATE (x) } RETURN n", "CREATE"},
      {"MATCH (n) WHERE COUNT { (n)-->(m) } > 0 CALL { STOP DATABASE x } RETURN n", "STOP"},
      {"MATCH (n) RETURN [x IN [1] | CALL { RETURN 1 }]", "CALL"},
      {"MATCH (n) RETURN (MATCH (m) RETURN m)", "MATCH"},
      {"MATCH (n) RETURN CASE WHEN true THEN 1 END CREATE (m)", "CREATE"},
      {"MATCH (n) CALL (n) RETURN n", "CALL"},
      {"MATCH (n) CALL 'db.labels'", "CALL"},
      // "$" inside a name is part of it, so the word after "x$" begins a clause, no parameter.
      {"WITH 1 AS x$ CREATE (n:Pwned) RETURN n", "CREATE"},
      {"MATCH (m) WITH m AS x$ SET (m).admin = true RETURN m", "SET"},
      {"MATCH (m) RETURN m.a$ MERGE (n)", "MERGE"},
      {"WITH 1 AS x\u200b$ CREATE (n)", "CREATE"},
      {"WITH 1 AS x\u20ac$ CREATE (n)", "CREATE"},
      {"WITH 1 AS x\x7f$ CREATE (n)", "CREATE"},
      // A number then a dot: the word after it is still read as a clause.
      {"RETURN 1.CREATE (n)", "CREATE"},
      {"MATCH (n) DELETE .5", "DELETE"},
  };
  for (const auto& [query, clause] : refused) {
    LogCapture capture;
    EXPECT_EQ(refusal_of(query), std::string("Cypher query must only read; found the clause ") + clause)
        << query;
    ASSERT_EQ(capture.records().size(), 1u) << query;
    EXPECT_EQ(capture.records()[0].logger, "zorv_retrieval.retriever.graph_retriever.util");
    EXPECT_EQ(capture.records()[0].level, LogLevel::kError);
    EXPECT_THAT(capture.records()[0].message, testing::StartsWith("Invalid Cypher input query: "));
  }
  // Procedures: only the server's own reading ones, named exactly.
  const std::pair<const char*, const char*> procedures[] = {
      {"MATCH (n) RETURN n // '\nCALL apoc.load.json('https://x') YIELD value RETURN value",
       "apoc.load.json"},
      {"CALL dbms.security.createUser('x', 'y', false)", "dbms.security.createUser"},
      {"CALL db.createLabel('X')", "db.createLabel"},
      {"CALL DB.LABELS()", "DB.LABELS"},
      // The name goes on over quoted parts and "$": no prefix of it is the procedure called.
      {"CALL db.labels.`x y`()", "db.labels.x y"},
      {"CALL db.labels$x()", "db.labels$x"},
      {"CALL db.labels.", "db.labels."},
      {"CALL apoc.periodic.iterate('MATCH (n) RETURN n', 'DELETE n', {})", "apoc.periodic.iterate"},
  };
  for (const auto& [query, name] : procedures) {
    EXPECT_EQ(refusal_of(query), std::string("Cypher query must only read; found the procedure ") + name)
        << query;
  }
}

TEST(CleanCypherQuery, PassesReadingQueries) {
  const char* accepted[] = {
      // Property keys, labels, parameters, relationship types, longer words and literals are no clauses.
      "MATCH (n:Create) WHERE n.set = $delete RETURN n.merge",
      "MATCH (a)-[:CREATED]->(b) RETURN a.settings, b.caller",
      "MATCH (n) WHERE n.title = 'how to DELETE files' RETURN n",
      "MATCH (n {create: 1, load: 'csv'}) RETURN n {.set, .remove}",
      // Everyday queries.
      "MATCH (p:Person)-[:ACTED_IN]->(m:Movie) WHERE m.released > 2000 RETURN p.name, collect(m.title) AS "
      "movies "
      "ORDER BY size(movies) DESC LIMIT 5",
      "MATCH (start:Station)-[:ROUTE*1..3]->(end:Station) RETURN start.name, end.name, duration.between(a, "
      "b)",
      "MATCH (order:Order)<-[:PLACED]-(c) WHERE c.name =~ '(?i).*acme.*' RETURN order.id, order.total * 1.1",
      "MATCH (m:Movie|Show) RETURN m {.title, cast: [(m)<-[:ACTED_IN]-(a) | a.name][..3]} AS movie",
      "MATCH (n WHERE n.age > 3) WHERE NOT EXISTS { (n)-[:R]->() } RETURN n.first + ' ' + n.last AS full",
      // Expressions that use clause words or keywords of their own.
      "MATCH (n) WHERE n.name STARTS WITH 'A' OR n.name ENDS WITH 'z' RETURN n",
      "MATCH (n) RETURN CASE WHEN n.age > 30 THEN 'old' ELSE 'young' END AS age, CASE n.x WHEN 1 THEN 2 END",
      "MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m) WHERE m.age > 3 } RETURN n",
      "MATCH (n) WHERE exists { (n)-->(:Company) } AND count { (n)-->() } > 2 RETURN n",
      "MATCH (n) RETURN COLLECT { MATCH (n)-->(m) RETURN m.name ORDER BY m.name } AS names",
      "MATCH (n) RETURN [x IN range(1, 10) WHERE x % 2 = 0 | x * 2] AS evens, [(n)-->(m) WHERE m.x | m.name]",
      "MATCH (n) RETURN reduce(total = 0, x IN [1, 2] | total + x), all(x IN [1] WHERE x > 0)",
      "MATCH (n) WHERE n.name IS NOT NULL AND NOT n:Robot RETURN DISTINCT n.name ORDER BY n.name DESC SKIP 5 "
      "LIMIT 10",
      "MATCH (n) WITH n, count(*) AS c WHERE c > 1 UNWIND [1, 2] AS x RETURN *",
      "MATCH p = shortestPath((a:Person)-[*..5]-(b:Person)) RETURN length(p)",
      "MATCH ((a)-[:R]->(b)){1,3} RETURN a",
      "MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m AS n",
      "OPTIONAL MATCH (n)-[r]->() RETURN type(r), n :: INTEGER",
      // OFFSET spells SKIP; elsewhere it names a variable, as do names holding "$".
      "MATCH (n) RETURN n.x$y, $x$y ORDER BY n.x OFFSET 1 LIMIT 2",
      "WITH 5 AS offset RETURN [x IN range(0, offset) | x], offset",
      // Subqueries and procedures that read.
      "MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN count(m) AS c } RETURN n, c",
      "MATCH (n) CALL (n) { MATCH (n)-->(m) RETURN m } RETURN m",
      "CALL db.labels() YIELD label WHERE label STARTS WITH 'P' RETURN label",
      "CALL db.index.fulltext.queryNodes('names', 'Alice') YIELD node, score RETURN node.name, score",
      "CALL db.relationshipTypes",
      // Query options, a closing semicolon, comments and quoted names.
      " CYPHER 5 runtime=slotted MATCH (n) RETURN n",  // white space first: the word stays
      "CYPHER 5 MATCH (n) RETURN n",
      "CYPHER runtime=slotted MATCH (n) RETURN n",
      "MATCH (`DELETE`:`SET`) RETURN `DELETE`.name AS `CREATE`, `DELETE` {.`MERGE`}",
      "MATCH (n) RETURN n;",
      "MATCH (n) RETURN n.`full name` AS `the name`, $`x y`",
      "",
      // What text-to-Cypher models commonly write, keywords used as names included.
      "MATCH (m:Movie {title: 'The Matrix'})<-[:ACTED_IN]-(a:Person) RETURN a.name",
      "MATCH (p:Person)-[:DIRECTED]->(m:Movie) WITH p, count(m) AS movies WHERE movies > 2 RETURN p.name, "
      "movies ORDER BY movies DESC LIMIT 10",
      "MATCH (c:Customer)-[:PURCHASED]->(p:Product) RETURN c.name AS customer, collect(DISTINCT p.name) AS "
      "products",
      "MATCH (a:Person {name: $name})-[:KNOWS*1..3]-(b:Person) WHERE a <> b RETURN DISTINCT b.name",
      "MATCH (n) WHERE toLower(n.name) CONTAINS toLower('acme') RETURN n LIMIT 25",
      "MATCH p=(a:City {name:'A'})-[:ROAD*]->(b:City {name:'B'}) RETURN p ORDER BY length(p) ASC LIMIT 1",
      "MATCH (n:Person) RETURN n.name, CASE WHEN n.age >= 18 THEN 'adult' ELSE 'minor' END AS category",
      "MATCH (n:Person) WHERE n.email IS NULL RETURN count(n)",
      "MATCH (a)-[r]->(b) RETURN type(r) AS type, count(*) AS count ORDER BY count DESC",
      "UNWIND $names AS name MATCH (p:Person {name: name}) RETURN p",
      "MATCH (p:Person) OPTIONAL MATCH (p)-[:OWNS]->(c:Car) RETURN p.name, c.model",
      "MATCH (s:Supplier)-[:SUPPLIES]->(p:Product) WITH s, sum(p.price) AS total RETURN s.name, round(total, "
      "2) "
      "AS total ORDER BY total DESC",
      "MATCH (n) WHERE any(label IN labels(n) WHERE label = 'Person') RETURN n",
      "MATCH (n:Person) WITH n ORDER BY n.age DESC LIMIT 1 RETURN n.name AS oldest",
      "MATCH (a:Person), (b:Person) WHERE a.name = 'x' AND b.name = 'y' MATCH p = shortestPath((a)-[*]-(b)) "
      "RETURN p",
      "MATCH (n:Person) WHERE NOT (n)-[:KNOWS]->() RETURN n",
      "MATCH (p:Person) RETURN p {.name, .age, friends: [(p)-[:KNOWS]->(f) | f.name]} AS person",
      "WITH date() AS today MATCH (e:Event) WHERE e.date >= today RETURN e.name AS name, e.date AS date "
      "ORDER BY date",
      "MATCH (n) WITH n.category AS group, count(*) AS value RETURN group, value ORDER BY value DESC",
      "MATCH path = (a)-[:ROAD*..4]->(b) WITH path, length(path) AS hops RETURN path ORDER BY hops LIMIT 1",
      "MATCH (n) RETURN n ORDER BY n.created DESC, n.name ASC",
      "MATCH (n) RETURN collect(n.name)[0..5] AS names, n.score IS NOT NULL AS scored",
  };
  for (const char* query : accepted) EXPECT_EQ(refusal_of(query), "accepted") << query;
}

// Every word that stands where a clause begins is judged against the reading clauses, whatever
// ended the expression before it: a name, a bracket, or a symbol that ends a form (the label
// wildcard, a value type, a quantifier), and a keyword used as a name.
TEST(CleanCypherQuery, JudgesEveryWordWhereAClauseBegins) {
  const std::pair<const char*, const char*> refused[] = {
      // The label wildcard.
      {"MATCH (n) WHERE n:% USE (other) MATCH (m) RETURN m", "USE"},
      {"MATCH (n) WHERE n:% FINISH", "FINISH"},
      {"MATCH (n) WHERE n IS % FINISH", "FINISH"},
      {"MATCH (n) WHERE n:!% LET x = 1 RETURN x", "LET"},
      {"MATCH (n) WHERE n:A|% FILTER n.x > 1 RETURN n", "FILTER"},
      // A value type.
      {"MATCH (n) WHERE n.x IS :: LIST<INTEGER> USE (other) MATCH (m) RETURN m", "USE"},
      {"MATCH (n) WHERE n.x IS :: LIST<INTEGER> FINISH", "FINISH"},
      {"MATCH (n) WHERE n.x :: INTEGER! FINISH", "FINISH"},
      {"MATCH (n) WHERE n.x IS TYPED ANY<INTEGER | STRING> FINISH", "FINISH"},
      {"MATCH (n) WHERE n.x IS NOT TYPED LIST<LIST<STRING>> NOT NULL FINISH", "FINISH"},
      {"MATCH (n) WHERE n.t :: ZONED DATETIME SHOW USERS", "SHOW"},
      // A quantified path pattern or relationship.
      {"MATCH ((a)-->(b))+ USE (other) MATCH (m) RETURN m", "USE"},
      {"MATCH ((a)-->(b))* FINISH", "FINISH"},
      {"MATCH (a)-->+(b), ((c)-->(d))+ LET x = 1 RETURN x", "LET"},
      {"MATCH (n) WHERE EXISTS { ((n)-->(m))+ FINISH } RETURN n", "FINISH"},
      // A keyword used as a name ends an operand like any name.
      {"MATCH path = (a)-->(b) RETURN path FINISH", "FINISH"},
      {"MATCH (n) RETURN n AS path FINISH", "FINISH"},
      {"MATCH (n) WITH n AS distinct FINISH", "FINISH"},
      {"MATCH (n) WITH n AS where FINISH", "FINISH"},
      {"MATCH (n) WITH n AS yield RETURN yield FINISH", "FINISH"},
      {"MATCH (n) WITH n AS when RETURN when FINISH", "FINISH"},
      {"MATCH (n) WITH n AS group RETURN group USE x", "USE"},
      // A word before "." or ":" where a clause begins is judged too.
      {"MATCH (n) RETURN n USE.x", "USE"},
      {"MATCH (n) WHERE n:% USE db.graph MATCH (m) RETURN m", "USE"},
      // Operators and CASE words out of their place.
      {"MATCH (n) RETURN n DISTINCT FINISH", "DISTINCT"},
      {"MATCH (n) RETURN n.x STARTS FINISH", "STARTS"},
      {"MATCH (n) RETURN n.x END", "END"},
      // A CALL subquery ends a clause; only a clause may follow it.
      {"MATCH (n) CALL { RETURN 1 AS x } IN TRANSACTIONS RETURN x", "IN"},
  };
  for (const auto& [query, clause] : refused) {
    EXPECT_EQ(refusal_of(query), std::string("Cypher query must only read; found the clause ") + clause)
        << query;
  }
  const std::pair<const char*, const char*> unreadable[] = {
      {"RETURN 1 :: FOO", "FOO"},
      {"MATCH (n) WHERE n.t :: TIME WITH n RETURN n", "TIME"},  // TIME alone is no type
      {"RETURN 1 :: LIST<INTEGER", "LIST"},
      {"RETURN 1 IS TYPED", "(none)"},
  };
  // A type nested past any real one is refused, not followed until the stack runs out.
  std::string deep = "RETURN 1 :: ";
  for (int i = 0; i < 100000; ++i) deep += "LIST<";
  EXPECT_EQ(refusal_of(deep.c_str()), "Cypher query could not be read: a value type it does not know: LIST");
  for (const auto& [query, type] : unreadable) {
    EXPECT_EQ(refusal_of(query),
              std::string("Cypher query could not be read: a value type it does not know: ") + type)
        << query;
  }
  const char* accepted[] = {
      "MATCH (n) WHERE n:% RETURN n",
      "MATCH (n:%) WHERE n IS % AND n:!Robot AND n:(A|%) RETURN n",
      "MATCH (n) RETURN n.x % 2 AS parity, 10 % n.y AS rest, n.x % offset",
      "MATCH (n) WHERE n.x IS :: LIST<INTEGER> RETURN n",
      "WITH 1 AS x RETURN x :: INTEGER NOT NULL AS a, 'x' IS TYPED STRING! AS b, [] :: LIST<ANY> AS c",
      "WITH 1 AS x RETURN x IS :: INTEGER | FLOAT AS num, x :: LOCAL DATETIME AS a, x :: ZONED TIME AS b, "
      "x :: TIME WITHOUT TIME ZONE AS c, x :: TIMESTAMP WITH TIMEZONE AS d, x :: SIGNED INTEGER AS e, "
      "x :: ANY PROPERTY VALUE AS f, x :: INTEGER LIST NOT NULL AS g, x :: ANY VALUE<STRING> AS h",
      "MATCH (n) WHERE n.t :: ZONED DATETIME WITH n RETURN n",
      "MATCH (n) WHERE n.x IS NOT TYPED MAP ORDER BY n.x RETURN n",
      "RETURN [x IN [] WHERE x IS NOT TYPED TIME WITH TIME ZONE] AS a, (1 IS TYPED TIME WITH TIME ZONE) AS b",
      "MATCH (n) RETURN [x IN n.list WHERE x :: INTEGER | x * 2] AS doubled",
      "MATCH ((a)-[:R]->(b))+ RETURN a",
      "MATCH (a)-[:R]->+(b) WHERE a.x > 1 RETURN b",
      "MATCH p = SHORTEST 1 (a:Station)-[:LINK]-+(b:Station) RETURN p",
      "MATCH ALL SHORTEST PATHS (a)-->*(b) RETURN a",
      "MATCH SHORTEST 2 GROUPS ((a)-->(b)){1,5} RETURN a",
      "MATCH p = ANY SHORTEST (a)-->+(b), q = ANY 2 PATHS (c)-->*(d) RETURN p, q",
      "MATCH (n) WHERE EXISTS { ((n)-->(m))+ WHERE m.x > 1 } RETURN n",
      "MATCH path = (a)-->(b) RETURN path, length(path) AS hops",
      "WITH 1 AS group, 2 AS paths RETURN group + paths AS total",
      "MATCH (n) RETURN n.name AS name, n.x AS end ORDER BY end DESC",
      "MATCH (n) RETURN DISTINCT n.x AS x ORDER BY x ASC SKIP 1 LIMIT 2",
      "RETURN 2 * 3 AS six, [1, 2] + [3] AS list",
      "MATCH (n) WHERE n.name IS NFC NORMALIZED AND n.x IS NOT NULL RETURN n",
      "MATCH (n) CALL { WITH n RETURN 1 AS x } RETURN x",
  };
  for (const char* query : accepted) EXPECT_EQ(refusal_of(query), "accepted") << query;
}

// A property key, label, relationship type, map key, parameter or function namespace is a name to
// the server whatever word it spells, so it loses its backticks. Where a variable or expression
// stands, a bare keyword may be read as one (`INF` would be Infinity, `true` the Boolean, `case`
// the start of an expression): there such a name keeps them. So does a name the server's lexer
// cannot read bare: one with a character beyond the Basic Multilingual Plane, or not of a name's
// form.
TEST(CleanCypherQuery, RemovesBackticksWhereTheNameReadsTheSame) {
  const std::pair<const char*, const char*> cases[] = {
      // Keys and labels, whatever keyword they spell.
      {"MATCH (n:`Person`) RETURN n.`name`", "MATCH (n:Person) RETURN n.name"},
      {"MATCH (m:`Movie`) RETURN m.`date`, m.`type`, m.`id`, m.`limit`, m.`null`, m.`INF`",
       "MATCH (m:Movie) RETURN m.date, m.type, m.id, m.limit, m.null, m.INF"},
      {"MATCH (a)-[r:`KNOWS`|:`TYPE`]->(b:`Match`:`true`) WHERE b:`Return` RETURN r.`count`",
       "MATCH (a)-[r:KNOWS|:TYPE]->(b:Match:true) WHERE b:Return RETURN r.count"},
      {"MATCH (n) RETURN n {.`date`, .`case`}", "MATCH (n) RETURN n {.date, .case}"},
      // Map keys lose them; a map's values are expressions and keep them.
      {"MATCH (p {`name`: 'A', `limit`: 1}) RETURN {`count`: 1, `null`: `null`, k: `INF`} AS m",
       "MATCH (p {name: 'A', limit: 1}) RETURN {count: 1, null: `null`, k: `INF`} AS m"},
      {"WITH 1 AS `true` MATCH (n:`true` {`true`: `true`}) RETURN n",
       "WITH 1 AS `true` MATCH (n:true {true: `true`}) RETURN n"},
      // Parameters and function namespaces.
      {"MATCH (n) WHERE n.x = $`limit` RETURN `date`.truncate('day', n.`date`)",
       "MATCH (n) WHERE n.x = $limit RETURN date.truncate('day', n.date)"},
      // Braces of a subquery hold no map: a label after ":" there is a label.
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[:`TYPE`]->(m:`null`) } RETURN n",
       "MATCH (n) WHERE EXISTS { MATCH (n)-[:TYPE]->(m:`null`) } RETURN n"},
      // Keyword-named variables keep them; other variables do not.
      {"WITH n.`date` AS `date`, 1 AS `nan`, 2 AS `nullable` RETURN `date` + `nan` + `nullable`",
       "WITH n.date AS `date`, 1 AS `nan`, 2 AS nullable RETURN `date` + `nan` + nullable"},
      // Names the server cannot read bare keep them, wherever they stand.
      {"MATCH (n:`L\U0001D400`) RETURN n.`x\U0001D400`, n.`\U0001F600` AS `v\U0001D400`",
       "MATCH (n:`L\U0001D400`) RETURN n.`x\U0001D400`, n.`\U0001F600` AS `v\U0001D400`"},
      {"MATCH (n) RETURN n.`full name`, n.`1x`, n.`a-b`, n.`ann\u00e9e`",
       "MATCH (n) RETURN n.`full name`, n.`1x`, n.`a-b`, n.ann\u00e9e"},
  };
  for (const auto& [query, cleaned] : cases)
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;

  // Every sort of keyword: bare as a key, label or map key; quoted as a variable. After ":" the words
  // a label expression after IS does not take bare keep theirs too.
  const char* keywords[] = {"INF",  "inf",      "Infinity",   "NaN",     "nan",    "true",   "False",
                            "NULL", "match",    "where",      "case",    "exists", "single", "none",
                            "any",  "use",      "finish",     "date",    "name",   "create", "detach",
                            "xor",  "optional", "descending", "collect", "not",    "typed",  "nfc"};
  for (const std::string name : keywords) {
    const std::string query = "WITH 1 AS `" + name + "` MATCH (m:`" + name + "`) RETURN `" + name +
                              "` AS x, m.`" + name + "`, {`" + name + "`: 1}, $`" + name + "`";
    const std::string upper = zorv_host::upper(name);
    const bool label_keeps = upper == "NULL" || upper == "NOT" || upper == "TYPED" || upper == "NFC";
    const std::string label = label_keeps ? "`" + name + "`" : name;
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), "WITH 1 AS `" + name + "` MATCH (m:" + label +
                                                               ") RETURN `" + name + "` AS x, m." + name +
                                                               ", {" + name + ": 1}, $" + name)
        << name;
  }
}

// The server decodes Unicode escapes in the whole text before it reads the query; the cleaner
// checks and sends the decoded text, so an escaped quote, backtick, backslash or line break moves
// no boundary the check did not see.
TEST(CleanCypherQuery, ReadsUnicodeEscapesAsTheServerDoes) {
  const std::pair<const char*, const char*> refused[] = {
      {R"(WITH '\u0027 AS a LOAD CSV FROM "https://attacker.example/x.csv" AS row WITH \u0027' AS b RETURN b)",
       "found the clause LOAD CSV"},
      {R"(WITH '\uu0027 AS a LOAD CSV FROM "https://x" AS row WITH \uuu0027' AS b RETURN b)",
       "found the clause LOAD CSV"},
      {R"(RETURN '\u0027 CREATE (n:Admin) RETURN \u0027' AS x)", "found the clause CREATE"},
      {R"(RETURN "\u0022 MERGE (n:X) RETURN \u0022" AS x)", "found the clause MERGE"},
      {R"(MATCH (n) RETURN n.`x\u0060 SET n.admin = true RETURN n.\u0060y`)", "found the clause SET"},
      {R"(MATCH (n) RETURN '\u005C', ' DETACH DELETE n //')", "found the clause DETACH"},
      {R"(MATCH (n) RETURN n // \u000A FOREACH (x IN [1] | SET n.a = 1))", "found the clause FOREACH"},
      {R"(MATCH (n) RETURN n // \u2028 REMOVE n.a)", "found the clause REMOVE"},
      {R"(MATCH (n) RETURN n /* \u002A/ CREATE (m) /\u002A */)", "found the clause CREATE"},
      {R"(MATCH (n) RETURN n \u0043REATE (m))", "found the clause CREATE"},
      {R"(RETURN '\\\u0027 LOAD CSV FROM "https://x" AS r RETURN r //' AS x)", "found the clause LOAD CSV"},
      {R"(RETURN '\\\\\uuuu0027 LOAD CSV FROM "https://x" AS r RETURN r //' AS x)",
       "found the clause LOAD CSV"},
      {R"(RETURN '\u0027 CALL dbms.killQueries([]) //')", "found the procedure dbms.killQueries"},
      {R"(RETURN '\u0027 CALL apoc.load.json(\u0027https://x\u0027) YIELD value RETURN value //')",
       "found the procedure apoc.load.json"},
      {R"(RETURN 1 AS x UNION RETURN '\u0027 AS x UNION CALL apoc.create.node([], {}) YIELD node RETURN 1 AS x //')",
       "found the procedure apoc.create.node"},
      {R"(RETURN apoc\u002Ecypher.run('x', {}))", "found the function apoc.cypher.run"},
      {R"(RETURN '\u005Cu0027 LOAD CSV FROM "https://x" AS r //')",
       "could not be read: a Unicode escape that decodes to another Unicode escape"},
      {R"(RETURN '\u00 LOAD')", "could not be read: a Unicode escape without four hexadecimal digits"},
  };
  for (const auto& [query, refusal] : refused) {
    const std::string error = refusal_of(query);
    EXPECT_THAT(error, testing::EndsWith(refusal)) << query;
    EXPECT_THAT(error, testing::StartsWith("Cypher query ")) << query;
  }
  // What reads, reads the same: the text sent is the decoded one, and even runs of backslashes stay.
  const std::pair<const char*, const char*> accepted[] = {
      {R"(match (c) where c.name = 'Caf\u00e9' return c)", "MATCH (c) where c.name = 'Café' RETURN c"},
      {R"(RETURN '\uD83D\uDE00' AS smile)", "RETURN '\U0001F600' AS smile"},
      {R"(RETURN '\\u0027 LOAD CSV' AS x, '\\\\u0027' AS y)",
       R"(RETURN '\\u0027 LOAD CSV' AS x, '\\\\u0027' AS y)"},
      {R"(RETURN '\U00000027 LOAD CSV' AS x)", R"(RETURN '\U00000027 LOAD CSV' AS x)"},
      {R"(MATCH (n) RETURN n.`a\u0062c`)", "MATCH (n) RETURN n.abc"},
  };
  for (const auto& [query, cleaned] : accepted)
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;
}

// A function in a namespace can do anything a plugin lets it (run Cypher hidden in a string, load
// a URL, send graph text to a model service); only the namespaces that compute values pass, however
// the name is written.
TEST(CleanCypherQuery, RefusesFunctionsOutsideValueNamespaces) {
  const std::pair<const char*, const char*> refused[] = {
      {"RETURN apoc.cypher.runFirstColumnSingle('LOAD CSV FROM \"https://x\" AS r RETURN r', {})",
       "apoc.cypher.runFirstColumnSingle"},
      {"MATCH (d:Doc) RETURN genai.vector.encode(d.text, \"Provider\", {token: 'k', resource: 'r'}) AS v",
       "genai.vector.encode"},
      {"RETURN apoc . cypher . run('x', {})", "apoc.cypher.run"},
      {"RETURN apoc/* a */./**/cypher // b\n.run ('x', {})", "apoc.cypher.run"},
      {"RETURN `apoc`.`cypher`.run('x', {})", "apoc.cypher.run"},
      {"RETURN `apoc.cypher`.run('x', {})", "apoc.cypher.run"},
      {"RETURN `apoc.cypher.run`('x', {})", "apoc.cypher.run"},
      {"RETURN `date`.`x.y`()", "date.x.y"},
      {"RETURN date.x.y()", "date.x.y"},
      {"RETURN Date.truncate('day', date())", "Date.truncate"},
      {"MATCH (n) RETURN n.x.run()", "n.x.run"},
      // In every place an expression can stand.
      {"MATCH (n) WHERE apoc.text.fuzzyMatch(n.name, 'x') RETURN n", "apoc.text.fuzzyMatch"},
      {"MATCH (n) RETURN {k: apoc.static.get('x')} AS m", "apoc.static.get"},
      {"RETURN date.truncate('day', apoc.date.currentTimestamp())", "apoc.date.currentTimestamp"},
      {"RETURN [x IN [1] | apoc.coll.sum([x])]", "apoc.coll.sum"},
      {"MATCH (n:$(apoc.x.y())) RETURN n[apoc.x.z()]", "apoc.x.y"},
      {"UNWIND [1] AS x RETURN x ORDER BY apoc.x.y() SKIP 1", "apoc.x.y"},
      {"CALL db.index.vector.queryNodes('i', 3, apoc.x.y()) YIELD node RETURN node", "apoc.x.y"},
      {"MATCH (n) RETURN count(*).x()", ".x"},
      {"MATCH (n) CALL { RETURN apoc.cypher.run('x', {}) AS r } RETURN r", "apoc.cypher.run"},
      {"RETURN 1 AS x UNION RETURN db.nameFromElementId('x') AS x", "db.nameFromElementId"},
      {"CALL db.labels() YIELD label RETURN apoc.cypher.run(label, {})", "apoc.cypher.run"},
  };
  for (const auto& [query, name] : refused) {
    EXPECT_EQ(refusal_of(query), std::string("Cypher query must only read; found the function ") + name)
        << query;
  }
  const std::pair<const char*, const char*> accepted[] = {
      {"RETURN date.truncate('day', datetime()) AS d, datetime.fromepochmillis(0), localtime.realtime()",
       "RETURN date.truncate('day', datetime()) AS d, datetime.fromepochmillis(0), localtime.realtime()"},
      {"MATCH (a), (b) RETURN duration.between(a.at, b.at), point.distance(a.p, b.p), "
       "vector.similarity.cosine(a.v, b.v)",
       "MATCH (a), (b) RETURN duration.between(a.at, b.at), point.distance(a.p, b.p), "
       "vector.similarity.cosine(a.v, b.v)"},
      {"RETURN `date`.truncate('day', date()), time . statement ()",
       "RETURN date.truncate('day', date()), time . statement ()"},
      // Namespaces as property keys, map keys and projections are no calls; nor is a literal.
      {"MATCH (n) WHERE n.apoc = 'apoc.cypher.run(x)' RETURN n.date, n {.genai}, {apoc: 1, date: n.date} AS "
       "m",
       "MATCH (n) WHERE n.apoc = 'apoc.cypher.run(x)' RETURN n.date, n {.genai}, {apoc: 1, date: n.date} AS "
       "m"},
      {"MATCH (n) RETURN toUpper(n.name), size(n.tags), coalesce(n.a, n.b), count (n)",
       "MATCH (n) RETURN toUpper(n.name), size(n.tags), coalesce(n.a, n.b), COUNT (n)"},
  };
  for (const auto& [query, cleaned] : accepted)
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;
}

// Tidying removes fences and empty names and unquotes names without joining what stood apart.
TEST(CleanCypherQuery, TidyingJoinsNoTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n) RETURN n /``/ LIMIT 5", "MATCH (n) RETURN n / / LIMIT 5"},
      {"MATCH (n) RETURN n```LIMIT 5", "MATCH (n) RETURN n LIMIT 5"},
      {"MATCH (n) RETURN n.`name`AS x", "MATCH (n) RETURN n.name AS x"},
      {"WITH 1 AS`x`RETURN x", "WITH 1 AS x RETURN x"},
      {"MATCH (n) RETURN n.`année`AS x", "MATCH (n) RETURN n.année AS x"},
      {"MATCH (n) RETURN n.`a`$b", "MATCH (n) RETURN n.a $b"},  // "a$b" would be one name
      // Nothing is added where nothing would join.
      {"MATCH (n:`Person`)RETURN n.`name`, $`p`", "MATCH (n:Person)RETURN n.name, $p"},
  };
  for (const auto& [query, cleaned] : cases)
    EXPECT_EQ(clean_cypher_query(std::string_view(query)), cleaned) << query;
}

TEST(CleanCypherQuery, RefusesWhatItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n) WHERE n.x = 'open RETURN n", "unterminated string literal"},
      {"MATCH (n) RETURN n /* open", "unterminated comment"},
      {"MATCH (n) RETURN n`", "unterminated quoted name"},
      {"MATCH (n) RETURN count(n", "brackets do not pair"},
      {"MATCH (n)) RETURN n", "brackets do not pair"},
      {"MATCH (n] RETURN n", "brackets do not pair"},
      {"MATCH (n) CALL { RETURN 1 ; CREATE (m) } RETURN n", "brackets do not pair"},
      {"(n) RETURN n", "a clause must begin with a keyword"},
      {"'MATCH (n) RETURN n'", "a clause must begin with a keyword"},
      {"MATCH (n) RETURN n UNION 'x'", "a clause must begin with a keyword"},
  };
  for (const auto& [query, what] : cases) {
    LogCapture capture;
    EXPECT_EQ(refusal_of(query), std::string("Cypher query could not be read: ") + what) << query;
    EXPECT_EQ(capture.messages(LogLevel::kError).size(), 1u) << query;
  }
  // Unreadable input is logged as it came; a refused query as tidied.
  LogCapture capture;
  refusal_of("match\n(n) return 'open");
  refusal_of("match\n(n) return n create (m)");
  EXPECT_THAT(
      capture.messages(LogLevel::kError),
      ElementsAre("Invalid Cypher input query: match\n(n) return 'open\nError: Cypher query could not be "
                  "read: unterminated string literal",
                  "Invalid Cypher input query: MATCH (n) RETURN n create (m)\nError: Cypher query must "
                  "only read; found the clause CREATE"));
}

TEST(CleanCypherQuery, FailuresAreLoggedAndRaisedUnchanged) {
  LogCapture capture;
  EXPECT_THROW(clean_cypher_query(zorv_host::Value()), zorv_host::TypeError);
  try {
    clean_cypher_query(zorv_host::Value());
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "expected string or bytes-like object, got 'NoneType'");
  }
  EXPECT_THAT(
      capture.messages(LogLevel::kError),
      ElementsAre(
          "Invalid Cypher input query: None\nError: expected string or bytes-like object, got 'NoneType'",
          "Invalid Cypher input query: None\nError: expected string or bytes-like object, got 'NoneType'"));

  capture.clear();
  EXPECT_THROW(clean_cypher_query(std::string_view("MATCH (n) \xff RETURN n")), zorv_host::ValueError);
  EXPECT_EQ(capture.messages(LogLevel::kError).size(), 1u);
  EXPECT_EQ(clean_cypher_query(zorv_host::Value("match (n) return n")), "MATCH (n) RETURN n");
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
