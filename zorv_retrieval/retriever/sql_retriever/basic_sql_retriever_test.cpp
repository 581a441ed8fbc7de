/*
 * Tests BasicSQLRetriever against a scripted store and a scripted model, then end to end on
 * SQLite. RecordingSQLDataStore replays StoreSteps in order, or asks a responder, and records
 * every statement it receives; the scripted model records the variables of each repair request.
 * Tests therefore check both the result and exactly what reached the store and the model.
 * LogCapture, made before the calls, gathers their log records, and lines keeps this retriever's
 * messages of one level. final_message turns a failed retrieval into its ValueError text, with any
 * cause appended.
 */
#include "zorv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_datastore/sql_data_store/sqlite_data_store.hpp"
#include "zorv_datastore/testing/recording_sql_data_store.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"
#include "zorv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

namespace zorv_retrieval::retriever::sql_retriever {
namespace {

using namespace std::chrono_literals;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_datastore::sql_data_store::DataFrame;
using zorv_datastore::sql_data_store::SQLError;
using zorv_datastore::sql_data_store::SQLiteDataStore;
using zorv_datastore::testing::RecordingSQLDataStore;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_host::testing::message_of;
using Model = zorv_inference::testing::ScriptedModel;
using Step = zorv_inference::testing::ScriptedLMInvoker::Step;
using StoreStep = RecordingSQLDataStore::Step;

DataFramePtr table_of(std::vector<std::string> columns, std::vector<DataFrame::Row> rows) {
  return std::make_shared<DataFrame>(std::move(columns), std::move(rows));
}

// The retriever's records of one level, messages only.
std::vector<std::string> lines(const LogCapture& logs, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    if (record.logger == "BasicSQLRetriever" && record.level == level) out.push_back(record.message);
  }
  return out;
}

// Runs the call inside a wrapper task so that a ValueError becomes text; the result is "<no
// error>" when the call succeeds, and exceptions of other types escape run.
std::string final_message(Task<SQLRetrievalResult> call) {
  std::string message = "<no error>";
  zorv_host::run([](Task<SQLRetrievalResult> task, std::string* out) -> Task<void> {
    try {
      co_await std::move(task);
    } catch (const zorv_host::ValueError& error) {
      *out = error.message();
      // The cause's message is appended in parentheses, so tests can see which execution error led
      // to the failure.
      if (error.cause()) *out += " (caused by: " + zorv_host::error_message(error.cause()) + ")";
    }
  }(std::move(call), &message));
  return message;
}

TEST(BasicSQLRetriever, WithTheStoreAloneAQueryRunsOnce) {
  auto table = table_of({"a"}, {{1}});
  auto store = std::make_shared<RecordingSQLDataStore>(
      std::vector<StoreStep>{StoreStep::answer(table), StoreStep::fail(SQLError("no such column: b"))});
  auto retriever = std::make_shared<BasicSQLRetriever>(store);
  EXPECT_EQ(retriever->type_name(), "BasicSQLRetriever");
  EXPECT_EQ(std::get<DataFramePtr>(zorv_host::run(retriever->retrieve("SELECT a FROM t"))), table);

  // Capture starts after the successful call, so only the failing call's records are checked.
  LogCapture logs;
  EXPECT_EQ(final_message(retriever->retrieve("SELECT b FROM t")),
            "Failed to retrieve data after 1 attempts.");
  EXPECT_EQ(lines(logs, LogLevel::kDebug),
            std::vector<std::string>{"Query execution failed on attempt 0: no such column: b"});
  EXPECT_EQ(store->statements(), (std::vector<std::string>{"SELECT a FROM t", "SELECT b FROM t"}));
}

TEST(BasicSQLRetriever, EveryAttemptFailing) {
  struct Case {
    int max_retries;
    std::size_t store_calls;
    std::size_t model_calls;
    std::string message;
  };
  // Store calls are max_retries + 1 and model calls max_retries; for negative counts no attempt
  // runs, yet the message still prints max_retries + 1, which gives 0 and -2.
  const Case cases[] = {
      {2, 3, 2, "Failed to retrieve data after 3 attempts."},
      {1, 2, 1, "Failed to retrieve data after 2 attempts."},
      {0, 1, 0, "Failed to retrieve data after 1 attempts."},
      {-1, 0, 0, "Failed to retrieve data after 0 attempts."},
      {-3, 0, 0, "Failed to retrieve data after -2 attempts."},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<RecordingSQLDataStore>();
    int n = 0;
    // The responder numbers each failure, so every debug line can be matched to its attempt.
    store->set_responder(
        [&n](const std::string&) { return StoreStep::fail(SQLError("boom " + std::to_string(n++))); });
    Model model;
    model.invoker->set_responder([](const auto&) { return Step::json("SELECT fixed"); });
    auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, c.max_retries);
    LogCapture logs;
    EXPECT_EQ(final_message(retriever->retrieve("SELECT broken")), c.message);
    EXPECT_EQ(store->statements().size(), c.store_calls) << c.max_retries;
    EXPECT_EQ(model.invoker->requests().size(), c.model_calls) << c.max_retries;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.store_calls; ++i) {
      expected.push_back("Query execution failed on attempt " + std::to_string(i) + ": boom " +
                         std::to_string(i));
    }
    EXPECT_EQ(lines(logs, LogLevel::kDebug), expected);
  }
  // Each repair request sees the query that failed and its error.
  auto store = std::make_shared<RecordingSQLDataStore>(std::vector<StoreStep>{
      StoreStep::fail(SQLError("no such column: x")), StoreStep::fail(SQLError("no such column: y"))});
  // Only the first scripted repair is used: the second failure comes on the last attempt and gets
  // no repair request.
  Model model({Step::json("SELECT y FROM t"), Step::json("SELECT z FROM t")});
  auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 1);
  EXPECT_EQ(final_message(retriever->retrieve("SELECT x FROM t")),
            "Failed to retrieve data after 2 attempts.");
  EXPECT_EQ(
      model.invoker->variables(),
      (std::vector<Kwargs>{Kwargs{{"query", "SELECT x FROM t"}, {"error_message", "no such column: x"}}}));
}

TEST(BasicSQLRetriever, RepairsWithoutAProcessorAreRefusedAtConstruction) {
  auto store = std::make_shared<RecordingSQLDataStore>();
  // Every positive count without a processor throws in the constructor, while 0 and -1 below
  // construct normally.
  for (int max_retries : {1, 2, 7}) {
    try {
      BasicSQLRetriever retriever(store, nullptr, nullptr, max_retries);
      ADD_FAILURE() << max_retries;
    } catch (const zorv_host::ValueError& error) {
      EXPECT_STREQ(error.what(), "lm_request_processor must be provided when max_retries is greater than 0.");
    }
  }
  EXPECT_EQ(BasicSQLRetriever(store, nullptr, nullptr, 0).max_retries(), 0);
  EXPECT_EQ(BasicSQLRetriever(store, nullptr, nullptr, -1).max_retries(), -1);
}

TEST(BasicSQLRetriever, RepairedQueryIsCleanedAndReturnedBeforePreprocessing) {
  auto table = table_of({"n"}, {{2}});
  auto store = std::make_shared<RecordingSQLDataStore>(
      std::vector<StoreStep>{StoreStep::fail(SQLError("no such column: x")), StoreStep::answer(table)});
  // The repair is padded with blank lines and spaces and wrapped in a sql fence; the store sees it
  // cleaned and then preprocessed.
  Model model({Step::json("\n ```sql\nSELECT n FROM t\n```  ")});
  // The preprocessor appends LIMIT 5, which shows which form of the query each party receives.
  auto retriever = std::make_shared<BasicSQLRetriever>(
      store, model.processor, nullptr, 1, [](const std::string& query) { return query + " LIMIT 5"; });
  auto result = zorv_host::run(retriever->retrieve("SELECT x FROM t", nullptr, std::nullopt, true));
  const auto& [query, returned] = std::get<std::pair<std::string, DataFramePtr>>(result);
  // The returned query is the cleaned repair without the LIMIT the preprocessor added.
  EXPECT_EQ(query, "SELECT n FROM t");
  EXPECT_EQ(returned, table);
  EXPECT_EQ(store->statements(),
            (std::vector<std::string>{"SELECT x FROM t LIMIT 5", "SELECT n FROM t LIMIT 5"}));
  // The model saw the query before preprocessing.
  EXPECT_EQ(model.invoker->variables()[0].at("query"), Value("SELECT x FROM t"));

  // The framework road gives the list [query, table].
  store->push(StoreStep::answer(table));
  // The pushed step answers this extra call; return_query given through Kwargs reaches retrieve.
  Value value = zorv_host::run(retriever->run(Kwargs{{"query", "SELECT n FROM t"}, {"return_query", true}}));
  EXPECT_EQ(value.as_list()[0], Value("SELECT n FROM t"));
  EXPECT_EQ(value.as_list()[1].as<DataFrame>(), table);
}

TEST(BasicSQLRetriever, PromptKwargsJoinTheRepairVariables) {
  struct Case {
    std::optional<Dict> prompt_kwargs;
    Kwargs expected;
  };
  // In the third case, "What is a?" replaces "SELECT x" as query, and schema follows
  // error_message; an empty or absent prompt_kwargs leaves only the two defaults.
  const Case cases[] = {
      {std::nullopt, Kwargs{{"query", "SELECT x"}, {"error_message", "no such column: x"}}},
      {Dict{}, Kwargs{{"query", "SELECT x"}, {"error_message", "no such column: x"}}},
      {Dict{{"schema", "t(a)"}, {"query", "What is a?"}},
       Kwargs{{"query", "What is a?"}, {"error_message", "no such column: x"}, {"schema", "t(a)"}}},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<RecordingSQLDataStore>(std::vector<StoreStep>{
        StoreStep::fail(SQLError("no such column: x")), StoreStep::answer(table_of({"a"}, {}))});
    Model model({Step::json("SELECT a FROM t")});
    auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 1);
    zorv_host::run(retriever->retrieve("SELECT x", nullptr, c.prompt_kwargs));
    EXPECT_EQ(model.invoker->variables(), std::vector<Kwargs>{c.expected});
  }
}

TEST(BasicSQLRetriever, RepairThatIsNoStringEndsTheRetrieval) {
  // Each block gets its own store with one failing step, so exactly one statement is expected per
  // block.
  const auto failing_store = [] {
    return std::make_shared<RecordingSQLDataStore>(
        std::vector<StoreStep>{StoreStep::fail(SQLError("no such column: x"))});
  };
  {
    auto store = failing_store();
    // The default extractor itself rejects the list, so its own error text reaches the caller, and
    // no second query runs despite max_retries 3.
    Model model({Step::json(List{"SELECT 1"})});
    auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 3);
    EXPECT_EQ(final_message(retriever->retrieve("SELECT x")), "Unexpected LM output type: <class 'list'>");
    EXPECT_EQ(store->statements().size(), 1u);
  }
  {
    auto store = failing_store();
    Model model({Step::json(List{"SELECT 1"})});
    // An identity extractor lets the list through to the retriever's string check, which attaches
    // the store error as the cause and ends the loop after one repair request.
    auto retriever = std::make_shared<BasicSQLRetriever>(
        store, model.processor, [](const Value& output) { return output; }, 3);
    EXPECT_EQ(final_message(retriever->retrieve("SELECT x")),
              "Expected a string but got <class 'list'>: ['SELECT 1'] (caused by: no such column: x)");
    EXPECT_EQ(store->statements().size(), 1u);
    EXPECT_EQ(model.invoker->requests().size(), 1u);
  }
  {
    // Errors of the model reach the caller as they are.
    auto store = failing_store();
    Model model({Step::fail(zorv_host::TimeoutError("model timed out"))});
    auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 3);
    // TimeoutError is not a ValueError, so message_of reads it instead of final_message.
    EXPECT_EQ(message_of<zorv_host::TimeoutError>(retriever->retrieve("SELECT x")), "model timed out");
  }
}

TEST(BasicSQLRetriever, PreprocessingErrorsDriveTheRepairLoop) {
  auto table = table_of({"a"}, {{1}});
  auto store = std::make_shared<RecordingSQLDataStore>(std::vector<StoreStep>{StoreStep::answer(table)});
  Model model({Step::json("SELECT a FROM t")});
  // The preprocessor throws for the caller's query, so its ValueError, not a store error, becomes
  // the repair's error_message, and the store sees only the repair.
  auto retriever =
      std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 1, [](const std::string& q) {
        if (q.find("bad") != std::string::npos) throw zorv_host::ValueError("cannot prepare");
        return q;
      });
  EXPECT_EQ(std::get<DataFramePtr>(zorv_host::run(retriever->retrieve("SELECT bad"))), table);
  EXPECT_EQ(model.invoker->variables()[0].at("error_message"), Value("cannot prepare"));
  EXPECT_EQ(store->statements(), std::vector<std::string>{"SELECT a FROM t"});
}

TEST(BasicSQLRetriever, CancellationInTheStorePassesThroughWithoutRepair) {
  // The answer does not come within the 5ms wait_for, so the wait times out and cancels the
  // pending store call.
  auto store = std::make_shared<RecordingSQLDataStore>(
      std::vector<StoreStep>{StoreStep::answer(table_of({"a"}, {}), zorv_host::testing::kOutOfReach)});
  Model model;
  auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 3);
  LogCapture logs;
  EXPECT_THROW(zorv_host::run(zorv_host::wait_for(retriever->retrieve("SELECT a"), 5ms)),
               zorv_host::TimeoutError);
  // The store counts the cancellation, and no repair request or failure log follows it.
  EXPECT_EQ(store->cancelled(), 1u);
  EXPECT_TRUE(model.invoker->requests().empty());
  EXPECT_TRUE(lines(logs, LogLevel::kDebug).empty());
}

TEST(BasicSQLRetriever, ACallKeepsItsRetrieverAlive) {
  auto table = table_of({"a"}, {{1}});
  auto store =
      std::make_shared<RecordingSQLDataStore>(std::vector<StoreStep>{StoreStep::answer(table, 10ms)});
  auto retriever = std::make_shared<BasicSQLRetriever>(store);
  std::weak_ptr<BasicSQLRetriever> watch = retriever;
  Task<SQLRetrievalResult> call = retriever->retrieve("SELECT a");
  // From here on, only the call task holds the retriever.
  retriever.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(std::get<DataFramePtr>(zorv_host::run(std::move(call))), table);
  // Once run has finished the task, its hold on the retriever ends and the last owner is gone.
  EXPECT_TRUE(watch.expired());
}

TEST(BasicSQLRetriever, RepairsThatDoNotReadOnlyNeverReachTheStore) {
  struct Case {
    std::string dialect;
    std::string repair;
    std::string refusal;
  };
  // Each case pairs a store dialect with a repair the check refuses and the refusal text it
  // produces; the empty dialect is included.
  const Case cases[] = {
      {"sqlite", "DROP TABLE t", "Refused SQL query: DROP TABLE t. Error: not a read-only query: DROP"},
      {"", "SELECT 1; DELETE FROM t",
       "Refused SQL query: SELECT 1; DELETE FROM t. Error: expected one statement, found 2"},
      {"postgres", "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
       "Refused SQL query: WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d. Error: not a read-only "
       "query: it "
       "contains DELETE"},
  };
  for (const Case& c : cases) {
    auto table = table_of({"a"}, {{1}});
    // The caller's own first query reaches the store as given, whatever it is.
    auto store = std::make_shared<RecordingSQLDataStore>(
        std::vector<StoreStep>{StoreStep::fail(SQLError("no such table: u")), StoreStep::answer(table)},
        c.dialect);
    // The first repair is refused before reaching the store; the second is a plain read and
    // succeeds on attempt 2.
    Model model({Step::json(c.repair), Step::json("SELECT a FROM t")});
    // max_retries 2 leaves room for one more repair after the refusal.
    auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 2);
    LogCapture logs;
    EXPECT_EQ(std::get<DataFramePtr>(zorv_host::run(retriever->retrieve("DELETE FROM u"))), table);
    EXPECT_EQ(store->statements(), (std::vector<std::string>{"DELETE FROM u", "SELECT a FROM t"}));
    EXPECT_EQ(lines(logs, LogLevel::kDebug),
              (std::vector<std::string>{"Query execution failed on attempt 0: no such table: u",
                                        "Query execution failed on attempt 1: " + c.refusal}));
    EXPECT_EQ(lines(logs, LogLevel::kWarning),
              std::vector<std::string>{"Refused to run the repaired query of attempt 1: " + c.refusal});
    ASSERT_EQ(model.invoker->variables().size(), 2u);
    // The second repair request carries the refused repair as query and the refusal text as
    // error_message.
    EXPECT_EQ(model.invoker->variables()[1], (Kwargs{{"query", c.repair}, {"error_message", c.refusal}}));
  }
  // With no repair left, the refusal ends the retrieval like any failure.
  auto store = std::make_shared<RecordingSQLDataStore>(
      std::vector<StoreStep>{StoreStep::fail(SQLError("no such column: x"))}, "sqlite");
  Model model({Step::json("DROP TABLE t")});
  // With max_retries 1 the refused repair is the last attempt, so two attempts are counted
  // although the store saw only one statement.
  auto retriever = std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 1);
  EXPECT_EQ(final_message(retriever->retrieve("SELECT x FROM t")),
            "Failed to retrieve data after 2 attempts.");
  EXPECT_EQ(store->statements(), std::vector<std::string>{"SELECT x FROM t"});
}

// A repair that calls a function the check does not know reaches the store only when the owner
// allows it.
TEST(BasicSQLRetriever, RepairsCallingFunctionsTheOwnerAllowsReachTheStore) {
  const std::string repair = "SELECT name FROM t WHERE similarity(name, 'jon') > 0.4";
  for (const std::string dialect : {"postgres", "mysql"}) {
    // The allowed name is spelled Similarity while the repair calls similarity; the test expects
    // it to match in both dialects.
    for (const std::vector<std::string>& allowed : {std::vector<std::string>{}, {"Similarity"}}) {
      auto table = table_of({"name"}, {{"jon"}});
      auto store = std::make_shared<RecordingSQLDataStore>(
          std::vector<StoreStep>{StoreStep::fail(SQLError("no such column: x")), StoreStep::answer(table)},
          dialect);
      Model model({Step::json(repair), Step::json("SELECT name FROM t")});
      auto retriever =
          std::make_shared<BasicSQLRetriever>(store, model.processor, nullptr, 2, nullptr, allowed);
      EXPECT_EQ(std::get<DataFramePtr>(zorv_host::run(retriever->retrieve("SELECT x FROM t"))), table);
      // Without the allowance the repair is refused, and the second scripted repair is the one
      // that runs.
      const std::string ran = allowed.empty() ? "SELECT name FROM t" : repair;
      EXPECT_EQ(store->statements(), (std::vector<std::string>{"SELECT x FROM t", ran})) << dialect;
    }
  }
}

// ---- end to end on SQLite ----------------------------------------------------------------------

std::shared_ptr<SQLiteDataStore> people() {
  // Three people with heights 1.62, 1.80 and 1.75 give the tests below known rows.
  auto store = std::make_shared<SQLiteDataStore>();
  store->execute_script(
      "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, height REAL);"
      "INSERT INTO people VALUES (1, 'ann', 1.62), (2, 'bob', 1.80), (3, 'cy', 1.75);");
  return store;
}

TEST(SQLRetrievalOnSQLite, GeneratedAndRepairedStatementRunsForTheExpectedRows) {
  // The writer's first answer does not parse; the repair is fenced.
  Model writer({Step::answer("SELECT name FROM people WHERE height >")}, /*raw_text=*/true);
  Model fixer({Step::answer("```sql\nSELECT name FROM people WHERE height > 1.7 ORDER BY name\n```")},
              /*raw_text=*/true);
  // The transformer gets the writer, the sqlite dialect and the fixer; the fixer's request carries
  // the user's question as its query.
  auto transformer = std::make_shared<query_transformer::TextToSQLQueryTransformer>(
      writer.processor, nullptr, "sqlite", fixer.processor, nullptr, 1, std::vector<std::string>{"query"});
  Value statements = zorv_host::run(transformer->transform("Who is taller than 1.7 m?"));
  ASSERT_EQ(statements, Value(List{"SELECT name FROM people WHERE height > 1.7 ORDER BY name"}));
  EXPECT_EQ(fixer.invoker->variables()[0].at("query"), Value("Who is taller than 1.7 m?"));
  EXPECT_EQ(
      fixer.invoker->variables()[0].at("error_message"),
      Value("Invalid SQL query generated: SELECT name FROM people WHERE height >. Error: incomplete input"));

  auto retriever = std::make_shared<BasicSQLRetriever>(people());
  // The transformer's statement runs on the real store; 1.80 and 1.75 exceed 1.7, so bob and cy
  // come back in name order.
  auto table = std::get<DataFramePtr>(zorv_host::run(retriever->retrieve(statements.as_list()[0].as_str())));
  EXPECT_EQ(table->columns(), std::vector<std::string>{"name"});
  EXPECT_EQ(table->rows(), (std::vector<DataFrame::Row>{{"bob"}, {"cy"}}));
}

TEST(SQLRetrievalOnSQLite, FailingQueryIsRepairedWithSQLitesErrorAndRerun) {
  Model fixer({Step::answer("SELECT name FROM people WHERE id = 2")}, /*raw_text=*/true);
  auto retriever = std::make_shared<BasicSQLRetriever>(people(), fixer.processor, nullptr, 1);
  Value value = zorv_host::run(retriever->run(Kwargs{{"query", "SELECT nme FROM people WHERE id = 2"}}));
  EXPECT_EQ(value.as<DataFrame>()->rows(), std::vector<DataFrame::Row>{{"bob"}});
  // error_message is SQLite's own text for the misspelled column.
  EXPECT_EQ(fixer.invoker->variables(),
            (std::vector<Kwargs>{Kwargs{{"query", "SELECT nme FROM people WHERE id = 2"},
                                        {"error_message", "no such column: nme"}}}));
}

TEST(SQLRetrievalOnSQLite, RepairsThatWriteAreRefusedAndTheTableStaysWhole) {
  auto store = people();
  Model fixer({Step::answer("DROP TABLE people"), Step::answer("SELECT 1; DELETE FROM people")},
              /*raw_text=*/true);
  // Both repairs are refused, DROP for writing and the other for holding two statements;
  // max_retries 2 gives 3 attempts, and only the first reaches the store.
  auto retriever = std::make_shared<BasicSQLRetriever>(store, fixer.processor, nullptr, 2);
  EXPECT_EQ(final_message(retriever->retrieve("SELECT nme FROM people")),
            "Failed to retrieve data after 3 attempts.");
  EXPECT_EQ(fixer.invoker->variables()[1].at("error_message"),
            Value("Refused SQL query: DROP TABLE people. Error: not a read-only query: DROP"));
  // The caller's own query meets the store's own check.
  EXPECT_EQ(final_message(std::make_shared<BasicSQLRetriever>(store)->retrieve("DELETE FROM people")),
            "Failed to retrieve data after 1 attempts.");
  // A count of 3 shows that neither the refused repairs nor the DELETE changed the table.
  EXPECT_EQ(zorv_host::run(store->query("SELECT count(*) AS n FROM people"))->rows(),
            std::vector<DataFrame::Row>{{3}});
}

}  // namespace
}  // namespace zorv_retrieval::retriever::sql_retriever
