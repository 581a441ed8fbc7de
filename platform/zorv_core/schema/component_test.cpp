/*
 * Tests Component::run with two subclasses. Echo formats start and finish texts and records what
 * _run saw; Silent has no hooks. Together they check that events come in order around _run, that
 * results and errors pass through unchanged, that a failed run emits only its start text, and that
 * a missing hook or emitter emits nothing.
 */
#include "zorv_core/schema/component.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_host/event_loop.hpp"

namespace zorv_core::schema {
namespace {

using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::Value;

// Echoes its "query" keyword, or fails with ValueError when "fail" is given; records how many
// event texts were already emitted when `_run` started.
class Echo : public Component {
 public:
  std::string type_name() const override { return "Echo"; }
  // This counts the texts already captured when _run started; a value of 1 shows the start text
  // came first.
  std::size_t texts_seen_by_run = 0;
  // This copy is taken before pop removes "query", so it shows the keywords as run passed them.
  Kwargs received;
  std::shared_ptr<testing::CapturingEventEmitter> events = std::make_shared<testing::CapturingEventEmitter>();
  // Each Echo gets its own capturing emitter, so a test reads echo.events without wiring one up.
  Echo() { set_event_emitter(events); }

 protected:
  Task<Value> _run(Kwargs kwargs) override {
    texts_seen_by_run = events->messages().size();
    received = kwargs;
    // The throw surfaces only when the task is awaited, here through zorv_host::run.
    if (kwargs.contains("fail")) throw zorv_host::ValueError("bad input");
    co_return kwargs.pop("query");
  }
  std::optional<std::string> _format_input_event(const Kwargs& input_dict) const override {
    // The count covers keywords before _run consumes any: {"query", "top_k"} gives "keys=2".
    return "[Start 'Echo'] keys=" + std::to_string(input_dict.size());
  }
  std::optional<std::string> _format_output_event(const Value& output) const override {
    return "[Finished 'Echo'] " + zorv_host::repr(output);
  }
};

class Silent : public Component {
 public:
  std::string type_name() const override { return "Silent"; }

 protected:
  Task<Value> _run(Kwargs) override { co_return Value(1); }
};

TEST(ComponentTest, RunRecordsStartBeforeRunAndFinishAfter) {
  Echo echo;
  Value result = zorv_host::run(echo.run(Kwargs{{"query", "q1"}, {"top_k", 3}}));
  EXPECT_EQ(result, Value("q1"));
  EXPECT_EQ(echo.texts_seen_by_run, 1u);
  EXPECT_EQ(echo.received, (Kwargs{{"query", "q1"}, {"top_k", 3}}));

  zorv_host::run(echo.run(Kwargs{{"query", "q2"}}));
  // The emitter keeps texts across runs, so the second run's pair follows the first's.
  EXPECT_EQ(echo.events->messages(), (std::vector<std::string>{"[Start 'Echo'] keys=2", "[Finished 'Echo'] 'q1'",
                                                        "[Start 'Echo'] keys=1", "[Finished 'Echo'] 'q2'"}));
}

TEST(ComponentTest, ResultObjectIsReturnedAsIs) {
  class Passes : public Component {
   public:
    std::string type_name() const override { return "Passes"; }

   protected:
    Task<Value> _run(Kwargs kwargs) override { co_return kwargs.pop("item"); }
  };
  auto item = std::make_shared<Silent>();
  Passes passes;
  Value result = zorv_host::run(passes.run(Kwargs{{"item", item}}));
  // Comparing raw pointers shows that the very object came back, not an equal one.
  EXPECT_EQ(result.as_object().get(), item.get());
}

TEST(ComponentTest, ErrorPassesUnchangedWithoutFinishText) {
  Echo echo;
  try {
    zorv_host::run(echo.run(Kwargs{{"fail", true}}));
    FAIL() << "expected ValueError";
  } catch (const zorv_host::ValueError& error) {
    EXPECT_STREQ(error.kind(), "ValueError");
    EXPECT_EQ(error.message(), "bad input");
  }
  // Only the start text appears, because _run threw before a finish text could be formatted.
  EXPECT_EQ(echo.events->messages(), (std::vector<std::string>{"[Start 'Echo'] keys=1"}));
}

TEST(ComponentTest, ComponentWithoutHooksRecordsNothing) {
  Silent silent;
  auto events = std::make_shared<testing::CapturingEventEmitter>();
  silent.set_event_emitter(events);
  EXPECT_EQ(zorv_host::run(silent.run(Kwargs{{"query", "q"}})), Value(1));
  // Silent keeps the default hooks, which return nullopt, so the attached emitter receives
  // nothing.
  EXPECT_TRUE(events->messages().empty());
}

TEST(ComponentTest, WithoutAnEmitterTheTextsGoNowhere) {
  Echo echo;
  // Detaching leaves echo.events alive but unused, so it must stay empty.
  echo.set_event_emitter(nullptr);
  EXPECT_EQ(zorv_host::run(echo.run(Kwargs{{"query", "q"}})), Value("q"));
  EXPECT_TRUE(echo.events->messages().empty());
}

}  // namespace
}  // namespace zorv_core::schema
