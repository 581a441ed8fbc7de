/*
 * Exercises the shared transformer behaviour through small subclasses. ProbeTransformer stands in
 * for a concrete `_transform`: it records each query it receives in `seen`, then answers, fails or
 * sleeps according to its public fields, so each test sets those fields before calling `run` or
 * `transform`. The tests cover policy parsing, the entry checks of `_run`, each error policy and
 * cancellation around `transform`, the default and key extractors, and the start and finish texts.
 * A last test builds a one-to-one transformer from prompt and model parts with a scripted invoker.
 */
#include "zorv_retrieval/query_transformer/query_transformer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"
#include "zorv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

namespace zorv_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// A transformer whose `_transform` records its input and then answers, fails or waits as told.
class ProbeTransformer : public BaseQueryTransformer {
 public:
  // The processor is null because this `_transform` never calls a model, and the base stores it
  // unchecked.
  explicit ProbeTransformer(ErrorPolicy on_error = ErrorHandling::RAISE, Extractor extract_func = {})
      : BaseQueryTransformer(nullptr, std::move(extract_func), std::move(on_error)) {}
  std::string type_name() const override { return "ProbeTransformer"; }

  // Every query that reached `_transform`, in order. An empty vector shows that `_run` refused the
  // call or that a subclass's own `transform` took over.
  std::vector<Value> seen;
  Value answer = List{"ok"};
  // When set, it is thrown after any delay, so `transform` sees it as the failure of `_transform`
  // and applies the policy.
  std::exception_ptr error;
  // Zero answers at once. A positive delay leaves the call pending, so a timeout can cancel it.
  zorv_host::Duration delay{};

  using BaseQueryTransformer::_default_extract_func;
  using BaseQueryTransformer::_format_input_event;
  using BaseQueryTransformer::_format_output_event;

 protected:
  Task<Value> _transform(Value query) override {
    seen.push_back(query);
    if (delay > zorv_host::Duration::zero()) co_await zorv_host::sleep(delay);
    if (error) std::rethrow_exception(error);
    co_return answer;
  }
};

// A transformer that leaves `_transform` to the base.
class UpcallTransformer : public BaseQueryTransformer {
 public:
  UpcallTransformer() : BaseQueryTransformer(nullptr) {}
  std::string type_name() const override { return "UpcallTransformer"; }

 protected:
  // Calls the base's pure virtual, whose body raises NotImplementedError. The test shows that this
  // error passes through the default RAISE policy.
  Task<Value> _transform(Value query) override { return BaseQueryTransformer::_transform(std::move(query)); }
};

TEST(ErrorHandling, MembersPrintTheirValuesAndStringsActAsMembers) {
  EXPECT_EQ(to_string(ErrorHandling::KEEP), "keep");
  EXPECT_EQ(to_string(ErrorHandling::EMPTY), "empty");
  EXPECT_EQ(to_string(ErrorHandling::RAISE), "raise");
  EXPECT_EQ(fmt::format("{}", ErrorHandling::EMPTY), "empty");
  EXPECT_EQ(ErrorPolicy("keep").member(), ErrorHandling::KEEP);
  EXPECT_EQ(ErrorPolicy(std::string("raise")), ErrorHandling::RAISE);
  // Matching is exact and case-sensitive. "KEEP" is no member's value, so the policy keeps the
  // text as given and refuses it only when a transformation fails.
  EXPECT_EQ(ErrorPolicy("KEEP").member(), std::nullopt);
  EXPECT_EQ(ErrorPolicy("KEEP").str(), "KEEP");
}

TEST(BaseQueryTransformerRun, MissingNoneOrEmptyQueryIsRefusedBeforeTransform) {
  // No entry here has a usable "query": it is absent, None, or an empty string, list or
  // dictionary, and the last entry has only another key.
  const Kwargs refused[] = {Kwargs{},
                            Kwargs{{"query", Value()}},
                            Kwargs{{"query", ""}},
                            Kwargs{{"query", List{}}},
                            Kwargs{{"query", Dict{}}},
                            Kwargs{{"other", "q"}}};
  for (const auto& kwargs : refused) {
    ProbeTransformer probe(ErrorHandling::KEEP);  // the policy does not cover the entry
    try {
      zorv_host::run(probe.run(kwargs));
      FAIL() << zorv_host::repr(Value(kwargs));
    } catch (const zorv_host::ValueError& e) {
      EXPECT_STREQ(e.what(), "The input kwargs for query transformer must include a non-empty `query` key.");
    }
    EXPECT_TRUE(probe.seen.empty());
  }
}

TEST(BaseQueryTransformerRun, PresentValuesReachTransformAndOtherKeysAreIgnored) {
  // Falsy but non-empty values such as 0, false and a single space still pass the entry check,
  // because only None and empty strings or containers are refused.
  for (const Value& query :
       {Value(" "), Value(List{"a", 3}), Value(Dict{{"q", "x"}}), Value(0), Value(false)}) {
    ProbeTransformer probe;
    Value result =
        zorv_host::run(probe.run(Kwargs{{"top_k", 3}, {"query", query}, {"event_emitter", Value()}}));
    EXPECT_EQ(result, (List{"ok"}));
    EXPECT_EQ(probe.seen, std::vector<Value>{query});
  }
}

// `_run` reaches a subclass's own `transform` with the query as it came.
class OverridingTransformer : public ProbeTransformer {
 public:
  std::vector<Value> transformed;
  // Overriding `transform` bypasses the base's policy handling entirely, so `_transform` never
  // runs and `seen` stays empty.
  Task<Value> transform(Value query) override {
    transformed.push_back(query);
    co_return Value(List{"overridden"});
  }
};

TEST(BaseQueryTransformerRun, CallsTheSubclassTransform) {
  OverridingTransformer probe;
  EXPECT_EQ(zorv_host::run(probe.run(Kwargs{{"query", List{"a"}}})), (List{"overridden"}));
  EXPECT_EQ(probe.transformed, std::vector<Value>{Value(List{"a"})});
  EXPECT_TRUE(probe.seen.empty());
}

TEST(BaseQueryTransformerTransform, SuccessIsReturnedAsItCameUnderEveryPolicy) {
  // Even an unknown policy is harmless on success, because the policy is consulted only on
  // failure. The returned dictionary is not reshaped into a list.
  for (ErrorPolicy policy : {ErrorPolicy(ErrorHandling::KEEP), ErrorPolicy("empty"), ErrorPolicy("bogus")}) {
    ProbeTransformer probe(policy);
    probe.answer = Value(Dict{{"not", "a list"}});
    EXPECT_EQ(zorv_host::run(probe.transform("q")), Value(Dict{{"not", "a list"}})) << policy.str();
  }
}

TEST(BaseQueryTransformerTransform, KeepReturnsTheQueryAsStrings) {
  struct Case {
    Value query;
    List expected;
  };
  const Case cases[] = {
      {"q", List{"q"}},
      {List{"a", 3, 2.5, Value(), List{"x"}}, List{"a", "3", "2.5", "None", "['x']"}},
      {Dict{{"s", "one"}, {"l", List{"two", "three"}}, {"mixed", List{"x", 1}}, {"n", 4}},
       List{"one", "two", "three"}},
      {7, List{"7"}},
      {Value(), List{"None"}},
  };
  for (ErrorPolicy policy : {ErrorPolicy(ErrorHandling::KEEP), ErrorPolicy("keep")}) {
    for (const auto& c : cases) {
      ProbeTransformer probe(policy);
      probe.error = std::make_exception_ptr(zorv_host::ValueError("model said no"));
      EXPECT_EQ(zorv_host::run(probe.transform(c.query)), Value(c.expected)) << zorv_host::repr(c.query);
    }
  }
}

TEST(BaseQueryTransformerTransform, EmptyGivesAnEmptyListAndRaiseTheSameError) {
  ProbeTransformer empty(ErrorPolicy("empty"));
  empty.error = std::make_exception_ptr(zorv_host::KeyError("k"));
  EXPECT_EQ(zorv_host::run(empty.transform(List{"a", "b"})), Value(List{}));

  ProbeTransformer raise(ErrorHandling::RAISE);
  raise.error = std::make_exception_ptr(zorv_host::TimeoutError("slow model"));
  // Records the address of the stored exception object, so the later catch can check that RAISE
  // rethrows that very object.
  const void* original = nullptr;
  try {
    std::rethrow_exception(raise.error);
  } catch (const zorv_host::TimeoutError& e) {
    original = &e;
  }
  try {
    zorv_host::run(raise.transform("q"));
    FAIL() << "expected the error";
  } catch (const zorv_host::TimeoutError& e) {
    EXPECT_EQ(&e, original);
  }
}

TEST(BaseQueryTransformerTransform, UnknownPolicyRaisesValueErrorCausedByTheFailure) {
  ProbeTransformer probe(ErrorPolicy("ignore"));
  probe.error = std::make_exception_ptr(zorv_host::RuntimeError("model down"));
  try {
    zorv_host::run(probe.transform("q"));
    FAIL() << "expected ValueError";
  } catch (const zorv_host::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown error handling strategy: ignore");
    // The failure becomes the cause of the ValueError, matched both by its message and by the same
    // exception pointer.
    EXPECT_EQ(zorv_host::error_message(e.cause()), "model down");
    EXPECT_EQ(e.cause(), probe.error);
  }
}

TEST(BaseQueryTransformerTransform, CancellationPassesThroughEveryPolicy) {
  for (ErrorPolicy policy : {ErrorPolicy(ErrorHandling::KEEP), ErrorPolicy(ErrorHandling::EMPTY),
                             ErrorPolicy(ErrorHandling::RAISE), ErrorPolicy("bogus")}) {
    ProbeTransformer probe(policy);
    // A delay that no test waits out keeps `_transform` pending until `wait_for` cancels it after
    // 5 ms.
    probe.delay = zorv_host::testing::kOutOfReach;
    bool cancelled = false;
    // The wrapper catches the cancellation on its way out of `transform` and rethrows it. Seeing
    // it there proves no policy turned it into a result, while `wait_for` reports a TimeoutError
    // outward.
    auto call = [&]() -> Task<Value> {
      try {
        co_return co_await probe.transform("q");
      } catch (const zorv_host::CancelledError&) {
        cancelled = true;
        throw;
      }
    };
    EXPECT_THROW(zorv_host::run(zorv_host::wait_for(call(), 5ms)), zorv_host::TimeoutError) << policy.str();
    EXPECT_TRUE(cancelled) << policy.str();
  }
}

TEST(BaseQueryTransformerTransform, TheAbstractHookRaisesNotImplementedUnderThePolicy) {
  UpcallTransformer upcall;
  EXPECT_THROW(zorv_host::run(upcall.transform("q")), zorv_host::NotImplementedError);
}

TEST(BaseQueryTransformer, EmptyExtractorGetsTheDefaultAndNothingIsChecked) {
  ProbeTransformer probe;
  EXPECT_EQ(probe.lm_request_processor(), nullptr);
  EXPECT_EQ(probe.on_error(), ErrorHandling::RAISE);
  // The default extractor turns a dictionary of strings into a list, which shows that the empty
  // extractor was replaced.
  EXPECT_EQ(probe.extract_func()(Dict{{"a", "x"}}), Value(List{"x"}));
  ProbeTransformer custom(ErrorPolicy("whatever"), [](const Value&) { return Value("mine"); });
  EXPECT_EQ(custom.extract_func()(Value()), Value("mine"));
  EXPECT_EQ(custom.on_error().str(), "whatever");
}

TEST(BaseQueryTransformer, DefaultExtractFunc) {
  const List list{"a", 3};
  EXPECT_EQ(ProbeTransformer::_default_extract_func(list), Value(list));
  EXPECT_EQ(ProbeTransformer::_default_extract_func("s"), Value("s"));
  EXPECT_EQ(ProbeTransformer::_default_extract_func(Dict{{"a", "x"}, {"b", List{"y"}}, {"c", 1}}),
            Value(List{"x", "y"}));
  struct Bad {
    Value output;
    const char* message;
  };
  // Anything other than a string, list or dictionary is refused, and the message names the type in
  // the host's class form.
  for (const auto& bad : {Bad{3, "Unexpected LM output type: <class 'int'>"},
                          Bad{Value(), "Unexpected LM output type: <class 'NoneType'>"},
                          Bad{1.5, "Unexpected LM output type: <class 'float'>"}}) {
    try {
      ProbeTransformer::_default_extract_func(bad.output);
      FAIL() << bad.message;
    } catch (const zorv_host::ValueError& e) {
      EXPECT_STREQ(e.what(), bad.message);
    }
  }
}

TEST(BaseQueryTransformer, JsonExtractor) {
  Extractor extract = BaseQueryTransformer::json_extractor("queries");
  EXPECT_EQ(extract(Dict{{"queries", List{"a", 1}}, {"x", 2}}), Value(List{"a", 1}));
  EXPECT_EQ(extract(Dict{{"queries", Value()}}), Value());
  struct Bad {
    Value output;
    bool key_error;
    const char* message;
  };
  // These cases show a membership test before indexing. A string lacking the substring "queries"
  // gives KeyError, while one containing it passes the test and then fails to index with
  // TypeError. A list behaves the same by its items, and an integer fails the membership test
  // itself.
  const Bad cases[] = {
      {Dict{{"other", 1}}, true, "Key 'queries' not found in LM output"},
      {"no such key", true, "Key 'queries' not found in LM output"},
      {"the queries are", false, "string indices must be integers, not 'str'"},
      {List{"queries"}, false, "list indices must be integers or slices, not str"},
      {List{"other"}, true, "Key 'queries' not found in LM output"},
      {3, false, "argument of type 'int' is not iterable"},
  };
  for (const auto& c : cases) {
    try {
      extract(c.output);
      FAIL() << c.message;
    } catch (const zorv_host::KeyError& e) {
      EXPECT_TRUE(c.key_error) << c.message;
      EXPECT_STREQ(e.what(), c.message);
    } catch (const zorv_host::TypeError& e) {
      EXPECT_FALSE(c.key_error) << c.message;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The key appears in its quoted text form, so a key holding an apostrophe is shown in double
  // quotes.
  EXPECT_THROW(BaseQueryTransformer::json_extractor("it's")(Dict{}), zorv_host::KeyError);
  try {
    BaseQueryTransformer::json_extractor("it's")(Dict{});
  } catch (const zorv_host::KeyError& e) {
    EXPECT_STREQ(e.what(), "Key \"it's\" not found in LM output");
  }
}

TEST(BaseQueryTransformerEvents, StartAndFinishTexts) {
  ProbeTransformer probe;
  // The query appears in its printable form: strings are quoted, nested containers print as
  // literals, and a missing query shows None.
  EXPECT_EQ(probe._format_input_event(Kwargs{{"query", "it's"}}),
            "[Start 'ProbeTransformer'] Processing query: \"it's\"");
  EXPECT_EQ(probe._format_input_event(Kwargs{{"query", Dict{{"q", List{"a", 1}}}}}),
            "[Start 'ProbeTransformer'] Processing query: {'q': ['a', 1]}");
  EXPECT_EQ(probe._format_input_event(Kwargs{{"top_k", 1}}),
            "[Start 'ProbeTransformer'] Processing query: None");
  EXPECT_EQ(probe._format_output_event(List{}),
            "[Finished 'ProbeTransformer'] Successfully produced 0 result(s):");
  // Each result gets its own indented line, and control characters stay escaped, so a result never
  // adds line breaks of its own.
  EXPECT_EQ(probe._format_output_event(List{"a", "b\n"}),
            "[Finished 'ProbeTransformer'] Successfully produced 2 result(s):\n    - 'a'\n    - 'b\\n'");
  EXPECT_EQ(probe._format_output_event(List{"x", List{"y"}}),
            "[Finished 'ProbeTransformer'] Successfully produced 2 result(s):\n    - 'x'\n    - ['y']");
  try {
    // The finish text takes the output's length, so an output with no length raises TypeError
    // instead of producing text.
    probe._format_output_event(3);
    FAIL() << "expected TypeError";
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "object of type 'int' has no len()");
  }
}

TEST(BaseQueryTransformerEvents, RunSendsBothTextsToTheEmitter) {
  ProbeTransformer probe;
  probe.answer = List{"rewritten"};
  auto emitter = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  probe.set_event_emitter(emitter);
  // Going through `run` rather than `transform` is what emits both events, start before finish.
  zorv_host::run(probe.run(Kwargs{{"query", List{"a", "b"}}}));
  EXPECT_EQ(emitter->messages(),
            (std::vector<std::string>{
                "[Start 'ProbeTransformer'] Processing query: ['a', 'b']",
                "[Finished 'ProbeTransformer'] Successfully produced 1 result(s):\n    - 'rewritten'"}));
}

TEST(UsesLMForTransformers, FromLMComponentsBuildsAWorkingTransformer) {
  using zorv_inference::testing::ScriptedLMInvoker;
  auto invoker =
      std::make_shared<ScriptedLMInvoker>(std::vector{ScriptedLMInvoker::Step::answer("better query")});
  // Uses an empty system prompt and a user template with {query}. The recorded last message
  // "Improve: q" shows the string query filled into that variable.
  auto builder = std::make_shared<zorv_inference::prompt_builder::PromptBuilder>("", "Improve: {query}");
  auto transformer = OneToOneQueryTransformer::from_lm_components<OneToOneQueryTransformer>(
      builder, invoker, nullptr, Extractor{}, ErrorHandling::EMPTY);
  EXPECT_EQ(transformer->on_error(), ErrorHandling::EMPTY);
  EXPECT_EQ(zorv_host::run(transformer->transform("q")), Value(List{"better query"}));
  EXPECT_EQ(invoker->requests().at(0).messages.back().content, "Improve: q");
}

}  // namespace
}  // namespace zorv_retrieval::query_transformer
