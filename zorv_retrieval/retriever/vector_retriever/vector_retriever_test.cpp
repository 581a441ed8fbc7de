/*
 * Tests BaseVectorRetriever through a scripted subclass whose `_retrieve` hook records its
 * arguments and then returns, sleeps, throws or calls up to the base hook, as its Behaviour says.
 * The `_run` tests check the order in which keyword inputs are refused and which values reach the
 * hook. The `retrieve` tests check two things: a failure or timeout becomes an empty list with
 * exactly one error log, and cancellation passes through untouched. The event tests check the
 * finish text. The `started` and `ended` flags show whether the hook body was entered and whether
 * it had unwound before the call returned.
 */
#include "zorv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_host/testing/timing.hpp"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using namespace std::chrono_literals;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// What the hook saw, and whether its body started and has ended (finished, failed or cancelled).
struct HookCall {
  std::string query;
  std::int64_t top_k = 0;
  // Stays nullopt when the caller gave no `retrieval_params`, so the tests can tell an absent
  // value from an empty Dict.
  std::optional<Dict> retrieval_params;
  EventEmitterPtr event_emitter;
  std::optional<double> threshold;
};

// Each hook entry appends one HookCall. `behaviour` is fixed at construction, and `reply` can be
// replaced before a run.
class ScriptedRetriever : public BaseVectorRetriever {
 public:
  // kCallUp delegates to the base class's own `_retrieve`. The failure test expects that path to
  // log an error with an empty message.
  enum class Behaviour { kReturn, kSleep, kRaiseValueError, kRaiseTimeout, kCallUp };
  explicit ScriptedRetriever(Behaviour behaviour = Behaviour::kReturn)
      : BaseVectorRetriever(nullptr), behaviour(behaviour) {}
  std::string type_name() const override { return "ScriptedRetriever"; }

  Behaviour behaviour;
  // What kReturn hands back, and what the event test reads through `reply[0]`.
  std::vector<ChunkPtr> reply = {make_chunk("a", "alpha", zorv_host::Json::object(), 0.5)};
  std::vector<HookCall> calls;
  // `started` is set on entry. `ended` is set by EndMark's destructor, so it flips on return, on a
  // throw, and when the coroutine frame is destroyed after cancellation.
  bool started = false;
  bool ended = false;

  using BaseVectorRetriever::_format_output_event;
  using BaseVectorRetriever::_run;

 protected:
  Task<std::vector<ChunkPtr>> _retrieve(std::string query, std::int64_t top_k,
                                        std::optional<Dict> retrieval_params, EventEmitterPtr event_emitter,
                                        std::optional<double> threshold) override {
    // An RAII guard rather than a plain assignment at the end, because a cancelled sleep never
    // reaches the later lines of the body.
    struct EndMark {
      bool* ended;
      ~EndMark() { *ended = true; }
    } mark{&ended};
    started = true;
    // Recorded before the switch, so the throwing behaviours still leave a record of their
    // arguments.
    calls.push_back({query, top_k, retrieval_params, event_emitter, threshold});
    switch (behaviour) {
      case Behaviour::kReturn:
        break;
      case Behaviour::kSleep:  // until cancelled: no test waits this long
        co_await zorv_host::sleep(zorv_host::testing::kOutOfReach);
        break;
      case Behaviour::kRaiseValueError:
        throw zorv_host::ValueError("store unavailable");
      case Behaviour::kRaiseTimeout:
        throw zorv_host::TimeoutError("store slow");
      case Behaviour::kCallUp:
        co_return co_await BaseVectorRetriever::_retrieve(query, top_k, retrieval_params, event_emitter,
                                                          threshold);
    }
    co_return reply;
  }
};
using Behaviour = ScriptedRetriever::Behaviour;

// Keeps only error-level records from the logger named after `type_name()`, so logs from other
// components do not count towards the one-log rule.
std::vector<std::string> errors_of(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.logger == "ScriptedRetriever" && record.level == LogLevel::kError)
      out.push_back(record.message);
  }
  return out;
}

// Flattens an exception to "kind: message" so that the exception type and its text are compared in
// one string. Returns "no error" when `_run` completes.
std::string run_error(ScriptedRetriever& retriever, Kwargs kwargs) {
  try {
    zorv_host::run(retriever._run(std::move(kwargs)));
  } catch (const zorv_host::Exception& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

// The order is query, then top_k, then retrieval_params. With query null and top_k "x", the query
// message wins; with top_k 2.5 and retrieval_params 1, the top_k message wins. Blank text,
// including the ideographic space, counts as an empty query. An explicit null is refused for
// top_k, retrieval_params and timeout rather than read as absent. Only a bad event_emitter is a
// TypeError.
TEST(BaseVectorRetrieverRun, RefusesInvalidInputsInOrder) {
  const std::string query =
      "ValueError: The input kwargs for retriever must include a non-empty `query` key of type `str`.";
  const std::vector<std::pair<Kwargs, std::string>> cases = {
      {Kwargs{}, query},
      {Kwargs{{"query", " \t\u3000"}}, query},
      {Kwargs{{"query", List{"a"}}}, query},
      {Kwargs{{"query", nullptr}, {"top_k", "x"}}, query},
      {Kwargs{{"query", "q"}, {"top_k", nullptr}}, "ValueError: The `top_k` must be of type `int`."},
      {Kwargs{{"query", "q"}, {"top_k", 2.5}, {"retrieval_params", 1}},
       "ValueError: The `top_k` must be of type `int`."},
      {Kwargs{{"query", "q"}, {"retrieval_params", nullptr}},
       "ValueError: The `retrieval_params` must be of type `dict`."},
      {Kwargs{{"query", "q"}, {"retrieval_params", List{}}},
       "ValueError: The `retrieval_params` must be of type `dict`."},
      {Kwargs{{"query", "q"}, {"timeout", "2"}},
       "ValueError: The `timeout` must be of type `float` or `int`."},
      {Kwargs{{"query", "q"}, {"timeout", nullptr}},
       "ValueError: The `timeout` must be of type `float` or `int`."},
      {Kwargs{{"query", "q"}, {"threshold", "0.5"}},
       "ValueError: The `threshold` must be of type `float` or `int`."},
      {Kwargs{{"query", "q"}, {"event_emitter", "log"}},
       "TypeError: The `event_emitter` must be an EventEmitter, got str"},
  };
  for (const auto& [kwargs, message] : cases) {
    ScriptedRetriever retriever;
    EXPECT_EQ(run_error(retriever, kwargs), message) << zorv_host::repr(Value(kwargs));
    // No refused input ever reaches the hook.
    EXPECT_FALSE(retriever.started);
  }
}

// The query reaches the hook unstripped, and unknown keys such as `query_filter` are ignored. A
// missing top_k becomes DEFAULT_TOP_K. In the second call, `true` is accepted as top_k and arrives
// as 1, and the integer threshold 0 arrives as 0.0.
TEST(BaseVectorRetrieverRun, PassesValuesOnAndIgnoresOtherKeys) {
  auto emitter = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  ScriptedRetriever retriever;
  Value result =
      zorv_host::run(retriever._run(Kwargs{{"query", "  padded  "}, {"query_filter", 7}, {"other", "x"}}));
  ASSERT_EQ(retriever.calls.size(), 1u);
  EXPECT_EQ(retriever.calls[0].query, "  padded  ");
  EXPECT_EQ(retriever.calls[0].top_k, zorv_datastore::DEFAULT_TOP_K);
  EXPECT_FALSE(retriever.calls[0].retrieval_params.has_value());
  EXPECT_FALSE(retriever.calls[0].threshold.has_value());
  EXPECT_EQ(result, zorv_host::to_value(retriever.reply));

  zorv_host::run(retriever._run(Kwargs{{"query", "q"},
                                       {"top_k", true},
                                       {"retrieval_params", Dict{{"k", 1}}},
                                       {"event_emitter", emitter},
                                       {"timeout", 5},
                                       {"threshold", 0}}));
  const HookCall& call = retriever.calls.at(1);
  EXPECT_EQ(call.top_k, 1);
  EXPECT_EQ(call.retrieval_params, (Dict{{"k", 1}}));
  EXPECT_EQ(call.event_emitter, emitter);
  EXPECT_EQ(call.threshold, 0.0);
  EXPECT_TRUE(emitter->messages().empty());  // the base emits nothing itself
}

// `hook_runs` is false where `retrieve` gives up before entering the hook.
struct FailureCase {
  Behaviour behaviour;
  std::optional<double> timeout;
  std::string log;
  bool hook_runs = true;
};

// A timeout of 0 or -1 is logged as timed out ("0.0", "-1.0") without the hook ever starting. A
// TimeoutError thrown by the hook counts as a timeout even with no limit, which prints "None". Any
// other exception, and a NaN limit, is logged as "Error when performing retrieval: " followed by
// its text.
TEST(BaseVectorRetrieverRetrieve, FailuresBecomeAnEmptyListAfterOneLog) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FailureCase> cases = {
      {Behaviour::kSleep, 0.05, "Retrieval operation timed out after 0.05 seconds."},
      {Behaviour::kReturn, 0, "Retrieval operation timed out after 0.0 seconds.", false},
      {Behaviour::kReturn, -1, "Retrieval operation timed out after -1.0 seconds.", false},
      {Behaviour::kRaiseTimeout, std::nullopt, "Retrieval operation timed out after None seconds."},
      {Behaviour::kRaiseTimeout, 5, "Retrieval operation timed out after 5.0 seconds."},
      {Behaviour::kRaiseValueError, std::nullopt, "Error when performing retrieval: store unavailable"},
      {Behaviour::kRaiseValueError, 5, "Error when performing retrieval: store unavailable"},
      {Behaviour::kCallUp, std::nullopt, "Error when performing retrieval: "},
      {Behaviour::kCallUp, 5, "Error when performing retrieval: "},
      {Behaviour::kReturn, nan, "Error when performing retrieval: The `timeout` must not be NaN.", false},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    ScriptedRetriever retriever(c.behaviour);
    // The elapsed-time check proves that the 0.05 s limit ended the kSleep case rather than the
    // sleep itself.
    const auto started = std::chrono::steady_clock::now();
    auto result = zorv_host::run(retriever.retrieve("q", 3, std::nullopt, nullptr, c.timeout));
    EXPECT_TRUE(result.empty()) << c.log;
    // Exactly one error record per case, with exactly this text.
    EXPECT_EQ(errors_of(capture), std::vector<std::string>{c.log});
    EXPECT_EQ(retriever.started, c.hook_runs) << c.log;
    EXPECT_EQ(retriever.ended, c.hook_runs) << c.log;  // ended before retrieve returned
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              zorv_host::testing::kOutOfReach / 2);  // no sleep ran out
  }
}

// No limit, 5 s, infinity and 1e300 s all let the hook's chunks through unchanged. On this typed
// road the query " q " is not stripped, and the params and threshold are forwarded as given.
TEST(BaseVectorRetrieverRetrieve, ReturnsTheHooksChunksWithOrWithoutALimit) {
  const double inf = std::numeric_limits<double>::infinity();
  for (std::optional<double> timeout : {std::optional<double>(), std::optional<double>(5.0),
                                        std::optional<double>(inf), std::optional<double>(1e300)}) {
    LogCapture capture;
    ScriptedRetriever retriever;
    auto result = zorv_host::run(retriever.retrieve(" q ", 4, Dict{{"filters", 1}}, nullptr, timeout, 0.25));
    EXPECT_EQ(result, retriever.reply);
    ASSERT_EQ(retriever.calls.size(), 1u);
    EXPECT_EQ(retriever.calls[0].query, " q ");  // no validation on the typed road
    EXPECT_EQ(retriever.calls[0].retrieval_params, (Dict{{"filters", 1}}));
    EXPECT_EQ(retriever.calls[0].threshold, 0.25);
    EXPECT_TRUE(errors_of(capture).empty());
  }
}

// The outer 20 ms `wait_for` cancels the sleeping hook. CancelledError must leave `retrieve`
// without being logged or turned into an empty list, with or without a limit, so `wait_for`
// reports TimeoutError.
TEST(BaseVectorRetrieverRetrieve, CancellationPassesThroughWithOrWithoutALimit) {
  // The limit, when there is one, is one the deadline comes long before.
  const double out_of_reach = zorv_host::testing::kOutOfReachSeconds;
  for (std::optional<double> timeout : {std::optional<double>(), std::optional<double>(out_of_reach)}) {
    LogCapture capture;
    ScriptedRetriever retriever(Behaviour::kSleep);
    bool cancelled = false;
    auto watch = [&]() -> Task<void> {
      try {
        co_await retriever.retrieve("q", 3, std::nullopt, nullptr, timeout);
      } catch (const zorv_host::CancelledError&) {
        cancelled = true;
        throw;
      }
    };
    EXPECT_THROW(zorv_host::run(zorv_host::wait_for(watch(), 20ms)), zorv_host::TimeoutError);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(retriever.ended);
    EXPECT_TRUE(errors_of(capture).empty());
  }
}

// The finish text is "Successfully retrieved N chunks." followed by one `format_chunk_message` per
// chunk, numbered from 1 and joined with no separator. The count is not pluralised ("1 chunks").
// The public `run` with an emitter set sends exactly this one message.
TEST(BaseVectorRetrieverEvents, FinishTextListsTheChunks) {
  ScriptedRetriever retriever;
  EXPECT_EQ(retriever._format_output_event(Value(List{})),
            "[Finished 'ScriptedRetriever'] Successfully retrieved 0 chunks.");
  auto a = make_chunk("a", "alpha", zorv_host::Json::object(), 0.5);
  auto b = make_chunk("b", "beta");
  EXPECT_EQ(retriever._format_output_event(zorv_host::to_value(std::vector<ChunkPtr>{a, b})),
            "[Finished 'ScriptedRetriever'] Successfully retrieved 2 chunks." +
                zorv_core::utils::format_chunk_message(*a, 1) +
                zorv_core::utils::format_chunk_message(*b, 2));

  auto events = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  retriever.set_event_emitter(events);
  zorv_host::run(retriever.run(Kwargs{{"query", "q"}}));
  EXPECT_EQ(events->messages(),
            std::vector<std::string>{"[Finished 'ScriptedRetriever'] Successfully retrieved 1 chunks." +
                                     zorv_core::utils::format_chunk_message(*retriever.reply[0], 1)});
}

// A null chunk in the output fails with the attribute error text shown, instead of being skipped.
TEST(BaseVectorRetrieverEvents, ANullEntryInTheFinishTextIsAnAttributeError) {
  ScriptedRetriever retriever;
  const auto output = zorv_host::to_value(std::vector<ChunkPtr>{make_chunk("a", "alpha"), nullptr});
  try {
    retriever._format_output_event(output);
    ADD_FAILURE() << "no error";
  } catch (const zorv_host::AttributeError& e) {
    EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'content'");
  }
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever
