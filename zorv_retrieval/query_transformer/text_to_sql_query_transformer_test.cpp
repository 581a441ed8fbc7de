/*
 * Tests TextToSQLQueryTransformer with scripted models standing in for two roles. A writer model
 * answers each question with SQL. When a statement fails validation or is refused as not
 * read-only, a repairer model is asked again, up to max_retries times. Each repair request carries
 * the failed statement, the error text and any input entries named in retry_params. The tests
 * check the returned statements, the variables each scripted invoker received, and the debug line
 * logged for every failed attempt. They also cover the error-handling policies, cancellation
 * during repair and the shape of the two default prompts.
 */
#include "zorv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace zorv_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_host::testing::message_of;
using Model = zorv_inference::testing::ScriptedModel;
using Step = zorv_inference::testing::ScriptedLMInvoker::Step;

// Must equal the module's logger name exactly, since validation_lines keeps only records whose
// logger matches it.
constexpr std::string_view kLogger = "zorv_retrieval.query_transformer.text_to_sql_query_transformer";

// The debug lines of this module's logger.
std::vector<std::string> validation_lines(const LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    // Only debug records count, kept in logging order, so a test can compare the whole vector
    // attempt by attempt.
    if (record.logger == kLogger && record.level == LogLevel::kDebug) lines.push_back(record.message);
  }
  return lines;
}

// Rebuilds the text of a validation failure; for example, invalid("SELEC 1", "syntax error at or
// near \"SELEC\"") gives "Invalid SQL query generated: SELEC 1. Error: syntax error at or near
// \"SELEC\"".
std::string invalid(const std::string& sql, const std::string& reason) {
  return "Invalid SQL query generated: " + sql + ". Error: " + reason;
}

TEST(TextToSQLQueryTransformer, ValidStatementIsReturnedCleanedWithoutRepair) {
  // The answer arrives fenced and padded with spaces, yet comes back bare; the second step is
  // never used, because one question makes exactly one writer request.
  Model writer({Step::json(" ```sql\nSELECT name FROM people;\n``` "), Step::json("SELECT 2")});
  Model repairer;
  LogCapture logs;
  // In order, the arguments are the writer processor, an empty slot, the dialect, the repairer
  // processor, an empty slot and max_retries; later tests add retry_params, the error policy and
  // allowed functions after these.
  TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 2);
  EXPECT_EQ(zorv_host::run(transformer.transform("Who is there?")), Value(List{"SELECT name FROM people;"}));
  // The writer receives only the question, under the name "query".
  EXPECT_EQ(writer.invoker->variables(), (std::vector<Kwargs>{Kwargs{{"query", "Who is there?"}}}));
  EXPECT_TRUE(repairer.invoker->requests().empty());
  // A statement valid on the first attempt makes no repair request and logs no validation line.
  EXPECT_TRUE(validation_lines(logs).empty());
}

TEST(TextToSQLQueryTransformer, AttemptsRepairsAndTheFinalError) {
  struct Case {
    // Left empty, this leaves max_retries at its default; the check below expects that to read as
    // 0.
    std::optional<int> max_retries;
    std::size_t repairs;
    std::vector<std::string> lines;
    std::string final_message;
  };
  const std::string failure = invalid("SELEC 1", "syntax error at or near \"SELEC\"");
  // With n retries there are n+1 validation attempts and n repair requests; for example, 2 gives
  // attempts 1, 2 and 3 and two repairs, and the final message names the count as given.
  const Case cases[] = {
      {0,
       0,
       {"Query validation failed on attempt 1: " + failure},
       "Failed to generate a valid query after 0 retries"},
      {std::nullopt,
       0,
       {"Query validation failed on attempt 1: " + failure},
       "Failed to generate a valid query after 0 retries"},
      {2,
       2,
       {"Query validation failed on attempt 1: " + failure,
        "Query validation failed on attempt 2: " + failure,
        "Query validation failed on attempt 3: " + failure},
       "Failed to generate a valid query after 2 retries"},
      // No attempt at all.
      {-1, 0, {}, "Failed to generate a valid query after -1 retries"},
  };
  for (const Case& c : cases) {
    Model writer({Step::json("SELEC 1")});
    Model repairer;
    // Every repair answers with the same broken statement, so every attempt fails and the loop
    // runs out.
    repairer.invoker->set_responder([](const auto&) { return Step::json("SELEC 1"); });
    LogCapture logs;
    TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {},
                                          c.max_retries);
    // An unset max_retries is reported as 0.
    EXPECT_EQ(transformer.max_retries(), c.max_retries.value_or(0));
    try {
      zorv_host::run(transformer.transform("q"));
      ADD_FAILURE() << "no error";
    } catch (const zorv_host::ValueError& error) {
      EXPECT_EQ(error.message(), c.final_message);
      // The final error has no cause attached, unlike the error raised for a non-string repair
      // output further down.
      EXPECT_FALSE(error.cause());
    }
    EXPECT_EQ(repairer.invoker->requests().size(), c.repairs);
    EXPECT_EQ(validation_lines(logs), c.lines);
  }
}

// Apart from failed_query and error_message, a repair request gets only the input entries whose
// names appear in retry_params.
TEST(TextToSQLQueryTransformer, RepairRequestsCarryTheFailureAndTheListedInputs) {
  const std::string failure = invalid("SELEC 1", "syntax error at or near \"SELEC\"");
  struct Case {
    Value query;
    std::vector<std::string> retry_params;
    Kwargs expected;
  };
  // "hint" is never listed in retry_params, so no case forwards it.
  const Dict with_schema{{"query", "q"}, {"schema", "t(a)"}, {"hint", "h"}};
  const Case cases[] = {
      {"q", {}, Kwargs{{"failed_query", "SELEC 1"}, {"error_message", failure}}},
      {"q", {"query"}, Kwargs{{"failed_query", "SELEC 1"}, {"error_message", failure}, {"query", "q"}}},
      {with_schema,
       {"schema", "query"},
       Kwargs{{"failed_query", "SELEC 1"}, {"error_message", failure}, {"query", "q"}, {"schema", "t(a)"}}},
      // An input entry of the same name replaces the error text in place.
      {Dict{{"query", "q"}, {"error_message", "mine"}},
       {"error_message"},
       Kwargs{{"failed_query", "SELEC 1"}, {"error_message", "mine"}}},
  };
  for (const Case& c : cases) {
    // Both answers are fenced; the failed_query "SELEC 1" shows fences are stripped before
    // validation, and the result shows the repaired statement is stripped too.
    Model writer({Step::json("```sql\nSELEC 1\n```")});
    Model repairer({Step::json("\n```sql\nSELECT 1\n```\n")});
    TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 1,
                                          c.retry_params);
    EXPECT_EQ(zorv_host::run(transformer.transform(c.query)), Value(List{"SELECT 1"}));
    // The query's repr is streamed with the failure so the failing case can be told apart.
    EXPECT_EQ(repairer.invoker->variables(), std::vector<Kwargs>{c.expected}) << zorv_host::repr(c.query);
  }
}

TEST(TextToSQLQueryTransformer, EachStatementIsRepairedWithItsOwnQuestion) {
  // The writer answers per question; the first question's answer extracts to nothing.
  Model writer;
  // The responder picks its answer from the request's "query" variable, so each question gets its
  // own answer regardless of request order.
  writer.invoker->set_responder([](const auto& request) {
    const std::string& question = request.variables.at("query").as_str();
    // An empty list as the writer output yields no statement for that question, and so no repair
    // either.
    if (question == "first") return Step::json(List{});
    return Step::json(question == "second" ? "SELEC 2" : "SELECT 3");
  });
  Model repairer({Step::json("SELECT 2")});
  TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 1,
                                        {"query"});
  // Three questions give two statements: none from "first", the repaired "SELECT 2" from "second",
  // and "SELECT 3" unchanged from "third".
  EXPECT_EQ(zorv_host::run(transformer.transform(List{"first", "second", "third"})),
            Value(List{"SELECT 2", "SELECT 3"}));
  ASSERT_EQ(repairer.invoker->variables().size(), 1u);
  // The single repair carries "second", the question that produced the broken statement, not the
  // first question or the whole list.
  EXPECT_EQ(repairer.invoker->variables()[0].at("query"), Value("second"));
}

TEST(TextToSQLQueryTransformer, StatementsThatWriteAreRepairedAndNeverReturned) {
  // A writing statement fails as "Refused SQL query", not as "Invalid SQL query generated"; that
  // text is both logged and handed to the repairer.
  const std::string refusal = "Refused SQL query: DROP TABLE t. Error: not a read-only query: DROP";
  {
    Model writer({Step::json("DROP TABLE t")});
    // The first repair holds two statements and fails as invalid, because only one is allowed; the
    // second repair is a single read, which passes.
    Model repairer({Step::json("SELECT 1; DELETE FROM t"), Step::json("SELECT a FROM t")});
    LogCapture logs;
    TextToSQLQueryTransformer transformer(writer.processor, {}, "sqlite", repairer.processor, {}, 2);
    EXPECT_EQ(zorv_host::run(transformer.transform("q")), Value(List{"SELECT a FROM t"}));
    EXPECT_EQ(validation_lines(logs),
              (std::vector<std::string>{
                  "Query validation failed on attempt 1: " + refusal,
                  "Query validation failed on attempt 2: " +
                      invalid("SELECT 1; DELETE FROM t", "expected one statement, found 2")}));
    EXPECT_EQ(repairer.invoker->variables()[0].at("error_message"), Value(refusal));
  }
  for (std::string dialect : {"postgres", "sqlite"}) {
    Model writer({Step::json("DELETE FROM t")});
    // Only three arguments are given, so there are no retries and no repairer, and a DELETE in
    // either dialect ends with the final ValueError.
    TextToSQLQueryTransformer transformer(writer.processor, {}, dialect);
    EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.transform("q")),
              "Failed to generate a valid query after 0 retries")
        << dialect;
  }
}

TEST(TextToSQLQueryTransformer, OnlyQueriesAreReturnedHoweverTheyAreSpelled) {
  struct Case {
    std::string dialect;
    std::string written;
    std::string reason;  // of the refusal the repair request carries
  };
  // Each statement writes, or may write, even when the leading keyword looks harmless or the
  // called function hides behind a schema prefix or an escaped identifier. The reason text names
  // exactly what was found.
  const Case cases[] = {
      {"sqlite", "BEGIN", "not a read-only query: BEGIN"},
      {"sqlite", "SAVEPOINT s", "not a read-only query: SAVEPOINT"},
      {"sqlite", "ANALYZE", "not a read-only query: ANALYZE"},
      {"sqlite", "INSERT OR REPLACE INTO people VALUES (1, 'x')", "not a read-only query: INSERT"},
      {"postgres", "SELECT pg_catalog.pg_sleep_for('5 minutes')",
       "not a read-only query: it calls pg_sleep_for(), which is not known to only read; the owner can allow "
       "it by naming it in allowed_functions"},
      {"postgres", "SELECT * FROM U&\"d\\0062link\"('host=x', 'DELETE FROM t') AS r(a int)",
       "not a read-only query: it calls dblink(), which is not known to only read; the owner can allow it by "
       "naming it in allowed_functions"},
      {"postgres", "SELECT 1 /*! ; DROP TABLE people */",
       "not a read-only query: it contains a /*! */ comment"},
  };
  // A query that uses SQLite's replace() function is returned as written.
  const std::string repaired = "SELECT replace(name, 'a', 'b') FROM people";
  // Each case makes exactly one repair, whose error_message is "Refused SQL query: " + written +
  // ". Error: " + reason.
  for (const Case& c : cases) {
    Model writer({Step::json(c.written)});
    Model repairer({Step::json(repaired)});
    TextToSQLQueryTransformer transformer(writer.processor, {}, c.dialect, repairer.processor, {}, 1);
    EXPECT_EQ(zorv_host::run(transformer.transform("q")), Value(List{repaired})) << c.written;
    ASSERT_EQ(repairer.invoker->variables().size(), 1u) << c.written;
    EXPECT_EQ(repairer.invoker->variables()[0].at("error_message"),
              Value("Refused SQL query: " + c.written + ". Error: " + c.reason));
  }
}

// A function the check does not know is returned only when the owner allows it.
TEST(TextToSQLQueryTransformer, FunctionsTheOwnerAllowsAreReturned) {
  const std::string written = "SELECT name FROM people WHERE similarity(name, 'jon') > 0.4";
  const std::string repaired = "SELECT name FROM people WHERE name ILIKE '%jon%'";
  // The first pass allows no functions, so similarity() is refused and repaired; the second allows
  // "similarity", so the written statement is returned and no repair is made.
  for (const std::vector<std::string>& allowed : {std::vector<std::string>{}, {"similarity"}}) {
    Model writer({Step::json(written)});
    Model repairer({Step::json(repaired)});
    TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 1, {},
                                          ErrorHandling::RAISE, allowed);
    const Value result = zorv_host::run(transformer.transform("q"));
    if (allowed.empty()) {
      EXPECT_EQ(result, Value(List{repaired}));
      ASSERT_EQ(repairer.invoker->variables().size(), 1u);
      EXPECT_EQ(
          repairer.invoker->variables()[0].at("error_message"),
          Value("Refused SQL query: " + written +
                ". Error: not a read-only query: it calls similarity(), which is not known to only read; "
                "the owner can allow it by naming it in allowed_functions"));
    } else {
      EXPECT_EQ(result, Value(List{written}));
      EXPECT_TRUE(repairer.invoker->variables().empty());
    }
  }
}

TEST(TextToSQLQueryTransformer, RepairOutputThatIsNoStringEndsTheCall) {
  Model writer({Step::json("SELEC 1")});
  // The repairer's list output gets past extraction but is refused as not a string. That error
  // ends the call at once, despite max_retries 3, with the validation failure attached as its
  // cause.
  Model repairer({Step::json(List{"SELECT 1"}), Step::json("SELECT 1")});
  TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 3);
  try {
    zorv_host::run(transformer.transform("q"));
    ADD_FAILURE() << "no error";
  } catch (const zorv_host::ValueError& error) {
    EXPECT_EQ(error.message(), "Expected a string but got <class 'list'>: ['SELECT 1']");
    ASSERT_TRUE(error.cause());
    EXPECT_EQ(zorv_host::error_message(error.cause()),
              invalid("SELEC 1", "syntax error at or near \"SELEC\""));
  }
  EXPECT_EQ(repairer.invoker->requests().size(), 1u);

  // The default extractor refuses other outputs itself; errors of the repair request pass through.
  Model writer2({Step::json("SELEC 1"), Step::json("SELEC 1")});
  // The two steps are used by the two separate transform calls below: the first call gets the int,
  // the second the failure; writer2 holds one answer for each call.
  Model repairer2({Step::json(5), Step::fail(zorv_host::RuntimeError("model down"))});
  TextToSQLQueryTransformer transformer2(writer2.processor, {}, "postgres", repairer2.processor, {}, 3);
  EXPECT_EQ(message_of<zorv_host::ValueError>(transformer2.transform("q")),
            "Unexpected LM output type: <class 'int'>");
  // The repairer's own RuntimeError reaches the caller as it is, not wrapped in a ValueError.
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(transformer2.transform("q")), "model down");
}

TEST(TextToSQLQueryTransformer, ErrorPolicyCoversGenerationOnly) {
  {
    Model writer({Step::fail(zorv_host::RuntimeError("model down"))});
    LogCapture logs;
    // Under EMPTY a failed generation gives an empty result and skips validation, so no debug line
    // is logged.
    TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", nullptr, {}, 0, {},
                                          ErrorHandling::EMPTY);
    EXPECT_EQ(zorv_host::run(transformer.transform("q")), Value(List{}));
    EXPECT_TRUE(validation_lines(logs).empty());
  }
  {
    // Under KEEP the questions themselves are validated, each with its own question as context.
    Model writer({Step::json("SELECT 1"), Step::fail(zorv_host::RuntimeError("model down"))});
    Model repairer({Step::json("SELECT 1"), Step::json("SELECT 2")});
    TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 1,
                                          {"query"}, ErrorHandling::KEEP);
    EXPECT_EQ(zorv_host::run(transformer.transform(List{"how many", "who"})),
              Value(List{"SELECT 1", "SELECT 2"}));
    // Two repairs are made, one per question: the first has the question text itself as
    // failed_query, and the second has "who" as its query context.
    ASSERT_EQ(repairer.invoker->variables().size(), 2u);
    EXPECT_EQ(repairer.invoker->variables()[0].at("failed_query"), Value("how many"));
    EXPECT_EQ(repairer.invoker->variables()[1].at("query"), Value("who"));
  }
  {
    Model writer({Step::fail(zorv_host::RuntimeError("model down"))});
    // With only the writer given, the writer's RuntimeError reaches the caller unchanged.
    TextToSQLQueryTransformer transformer(writer.processor);
    EXPECT_EQ(message_of<zorv_host::RuntimeError>(transformer.transform("q")), "model down");
  }
}

TEST(TextToSQLQueryTransformer, ConstructionAndTheFrameworkEntry) {
  Model writer({Step::json("SELECT 1")});
  // The constructor runs inside a coroutine so that message_of can catch the ValueError raised by
  // a positive max_retries without a repair processor.
  EXPECT_EQ(message_of<zorv_host::ValueError>([&]() -> Task<void> {
              TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", nullptr, {}, 1);
              co_return;
            }()),
            "retry_lm_request_processor must be provided when max_retries is greater than 0.");
  TextToSQLQueryTransformer transformer(writer.processor, {}, "sqlite");
  EXPECT_EQ(transformer.dialect(), "sqlite");
  EXPECT_TRUE(transformer.retry_params().empty());
  // The default repair extractor hands a string back unchanged.
  EXPECT_EQ(transformer.retry_extract_func()(Value("x")), Value("x"));
  // run reads the question from the "query" kwarg and refuses its absence before any writer
  // request, as the check on the next line confirms.
  EXPECT_EQ(message_of<zorv_host::ValueError>(transformer.run(Kwargs{{"top_k", 1}})),
            "The input kwargs for query transformer must include a non-empty `query` key.");
  EXPECT_TRUE(writer.invoker->requests().empty());
  EXPECT_EQ(zorv_host::run(transformer.run(Kwargs{{"query", "q"}})), Value(List{"SELECT 1"}));
}

TEST(TextToSQLQueryTransformer, CancellationDuringRepairPassesThrough) {
  Model writer({Step::json("SELEC 1")});
  // The repair step is scheduled out of reach, so the 5 ms timeout fires during repair; the
  // TimeoutError surfaces and the repair request counts as cancelled once.
  Model repairer({Step::json("SELECT 1", zorv_host::testing::kOutOfReach)});
  TextToSQLQueryTransformer transformer(writer.processor, {}, "postgres", repairer.processor, {}, 1);
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(transformer.transform("q"), 5ms)), zorv_host::TimeoutError);
  EXPECT_EQ(repairer.invoker->cancelled(), 1u);
}

TEST(TextToSQLQueryTransformer, PromptsAreWholeLinesWithTheirPlaceholders) {
  struct Case {
    std::string_view prompt;
    std::size_t lines;
    std::vector<std::string_view> placeholders;
  };
  const Case cases[] = {
      {DEFAULT_SYSTEM_PROMPT, 18, {"{query}", "{schema}"}},
      {DEFAULT_RETRY_SYSTEM_PROMPT, 24, {"{query}", "{failed_query}", "{error_message}", "{schema}"}},
  };
  for (const Case& c : cases) {
    // The line count is the number of newlines plus one; for example, 18 lines means 17 newlines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.prompt.begin(), c.prompt.end(), '\n')) + 1, c.lines);
    EXPECT_TRUE(c.prompt.starts_with("<SYSTEM INSTRUCTION>\n"));
    EXPECT_TRUE(c.prompt.ends_with("\n</SYSTEM INSTRUCTION>"));
    // No line ends with a trailing space.
    EXPECT_EQ(c.prompt.find(" \n"), std::string_view::npos);
    for (std::string_view placeholder : c.placeholders) {
      // Each placeholder must sit alone on its own line, with a newline on both sides.
      EXPECT_NE(c.prompt.find(std::string("\n") + std::string(placeholder) + "\n"), std::string_view::npos)
          << placeholder;
    }
  }
}

}  // namespace
}  // namespace zorv_retrieval::query_transformer
