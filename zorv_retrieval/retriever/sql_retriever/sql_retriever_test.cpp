/*
 * Tests the base SQL retriever through a recording subclass. Its `retrieve` saves each call's
 * arguments and answers with a fixed one-column table. The tests drive the framework `run` with
 * kwargs and check both the returned value and the recorded calls. They cover how arguments are
 * passed on, the rejection of bad input before `retrieve` is ever reached, and the default and
 * custom callables.
 */
#include "zorv_retrieval/retriever/sql_retriever/sql_retriever.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_datastore/testing/recording_sql_data_store.hpp"
#include "zorv_host/testing/errors.hpp"

namespace zorv_retrieval::retriever::sql_retriever {
namespace {

using zorv_datastore::sql_data_store::DataFrame;
using zorv_datastore::testing::RecordingSQLDataStore;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_host::testing::message_of;

// Records the arguments `retrieve` receives and answers with a fixed table.
class RecordingRetriever : public BaseSQLRetriever {
 public:
  // One record per `retrieve` call, kept in call order in `calls`.
  struct Call {
    std::string query;
    zorv_core::event::EventEmitterPtr event_emitter;
    std::optional<Dict> prompt_kwargs;
    bool return_query;
  };

  // Passes a null request processor, which the defaults test expects to read back as null.
  explicit RecordingRetriever(std::shared_ptr<BaseSQLDataStore> store, Extractor extract_func = {},
                              Preprocessor preprocess_query_func = {})
      : BaseSQLRetriever(std::move(store), nullptr, std::move(extract_func),
                         std::move(preprocess_query_func)) {}
  std::string type_name() const override { return "RecordingRetriever"; }

  Task<SQLRetrievalResult> retrieve(std::string query, zorv_core::event::EventEmitterPtr event_emitter,
                                    std::optional<Dict> prompt_kwargs, bool return_query) override {
    calls.push_back(Call{query, event_emitter, prompt_kwargs, return_query});
    // The pair holds the query exactly as `retrieve` received it.
    if (return_query) co_return std::pair<std::string, DataFramePtr>(query, table);
    co_return table;
  }

  std::vector<Call> calls;
  // A table with one column "a" and one row holding 1. Every call returns this same table.
  DataFramePtr table =
      std::make_shared<DataFrame>(std::vector<std::string>{"a"}, std::vector<DataFrame::Row>{{1}});
};

std::shared_ptr<RecordingRetriever> make_retriever() {
  return std::make_shared<RecordingRetriever>(std::make_shared<RecordingSQLDataStore>());
}

TEST(BaseSQLRetriever, RunPassesTheFourValuesAndReturnsTheTableOrThePair) {
  auto retriever = make_retriever();
  // "top_k" is a key `_run` ignores. The padded query checks that no stripping happens before
  // `retrieve`.
  Value result = zorv_host::run(retriever->run(Kwargs{{"query", "  SELECT a  "}, {"top_k", 3}}));
  EXPECT_EQ(result.as<DataFrame>(), retriever->table);  // the table itself
  ASSERT_EQ(retriever->calls.size(), 1u);
  EXPECT_EQ(retriever->calls[0].query, "  SELECT a  ");  // unstripped
  EXPECT_EQ(retriever->calls[0].event_emitter, nullptr);
  EXPECT_FALSE(retriever->calls[0].prompt_kwargs.has_value());
  EXPECT_FALSE(retriever->calls[0].return_query);

  auto emitter = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  // "return_query" is given as the integer 1, so this checks truthiness rather than a bool type.
  result = zorv_host::run(retriever->run(Kwargs{{"query", "SELECT a"},
                                                {"event_emitter", emitter},
                                                {"prompt_kwargs", Dict{{"schema", "t(a)"}}},
                                                {"return_query", 1}}));
  ASSERT_TRUE(result.is_list());
  EXPECT_EQ(result.as_list().size(), 2u);
  EXPECT_EQ(result.as_list()[0], Value("SELECT a"));
  EXPECT_EQ(result.as_list()[1].as<DataFrame>(), retriever->table);
  EXPECT_EQ(retriever->calls[1].event_emitter, emitter);
  EXPECT_EQ(retriever->calls[1].prompt_kwargs, (Dict{{"schema", "t(a)"}}));
  EXPECT_TRUE(retriever->calls[1].return_query);
  // The emitter receives no messages, because neither `_run` nor this `retrieve` uses it.
  EXPECT_TRUE(emitter->messages().empty());

  // Given as None, the optional values are none and false.
  zorv_host::run(retriever->run(Kwargs{{"query", "SELECT a"},
                                       {"event_emitter", Value()},
                                       {"prompt_kwargs", Value()},
                                       {"return_query", Value()}}));
  // The third call passed all three optional keys as None. They arrive exactly as if they had been
  // left out.
  EXPECT_EQ(retriever->calls[2].event_emitter, nullptr);
  EXPECT_FALSE(retriever->calls[2].prompt_kwargs.has_value());
  EXPECT_FALSE(retriever->calls[2].return_query);
}

TEST(BaseSQLRetriever, RunRefusesAMissingOrBlankQueryAndBadOptionalValues) {
  auto retriever = make_retriever();
  const std::string query_message =
      "The input kwargs for retriever must include a non-empty `query` key of type `str`.";
  // The six cases are a missing key, None, an int, a list, an empty string and whitespace only.
  // All six raise the same ValueError message.
  for (const Kwargs& kwargs :
       {Kwargs{}, Kwargs{{"query", Value()}}, Kwargs{{"query", 5}}, Kwargs{{"query", List{"SELECT 1"}}},
        Kwargs{{"query", ""}}, Kwargs{{"query", " \n\u3000"}}}) {
    EXPECT_EQ(message_of<zorv_host::ValueError>(retriever->run(kwargs)), query_message)
        << zorv_host::repr(Value(kwargs));
  }
  EXPECT_EQ(
      message_of<zorv_host::TypeError>(retriever->run(Kwargs{{"query", "q"}, {"prompt_kwargs", List{}}})),
      "`prompt_kwargs` must be a dict or None, got list");
  EXPECT_EQ(
      message_of<zorv_host::TypeError>(retriever->run(Kwargs{{"query", "q"}, {"event_emitter", "log"}})),
      "`event_emitter` must be an EventEmitter or None, got str");
  // No call was recorded, so every validation error is thrown before `retrieve` runs.
  EXPECT_TRUE(retriever->calls.empty());
}

TEST(BaseSQLRetriever, DefaultsAndCollaborators) {
  auto store = std::make_shared<RecordingSQLDataStore>();
  RecordingRetriever retriever(store);
  EXPECT_EQ(retriever.sql_data_store(), store);
  EXPECT_EQ(retriever.lm_request_processor(), nullptr);
  // The default preprocessor is the identity. Spaces and the semicolon survive.
  EXPECT_EQ(retriever.preprocess_query_func()(" SELECT 1 ;"), " SELECT 1 ;");
  EXPECT_EQ(retriever.extract_func()(Value("SELECT 1")), Value("SELECT 1"));
  // A list, a dict and None are all refused by the default extractor. The message wraps the
  // value's type name as "<class '...'>".
  for (const Value& output : {Value(List{"SELECT 1"}), Value(Dict{{"q", "x"}}), Value()}) {
    try {
      (void)retriever.extract_func()(output);
      // Reached only if the extractor failed to throw.
      ADD_FAILURE() << zorv_host::repr(output);
    } catch (const zorv_host::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Unexpected LM output type: <class '" + output.type_name() + "'>");
    }
  }
  // A non-empty extractor and preprocessor replace the defaults.
  RecordingRetriever custom(
      store, [](const Value&) { return Value("fixed"); },
      [](const std::string& query) { return query + ";"; });
  EXPECT_EQ(custom.extract_func()(Value(List{})), Value("fixed"));
  EXPECT_EQ(custom.preprocess_query_func()("SELECT 1"), "SELECT 1;");
}

}  // namespace
}  // namespace zorv_retrieval::retriever::sql_retriever
