/*
 * Tests the base chunk processor through a probe subclass that records each call to its hook and
 * answers in reverse order. The reversal shows whether a result came from the hook. Cases cover
 * inputs `_run` refuses, chunks passed on unchanged, null items, hook errors and the start and
 * finish texts. They also include a real run of `DedupeChunkProcessor` with a capturing emitter.
 */
#include "zorv_retrieval/chunk_processor/chunk_processor.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

namespace zorv_retrieval::chunk_processor {
namespace {

using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;
using zorv_core::schema::make_chunk;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// The pure virtual hook keeps the base from being built on its own.
static_assert(std::is_abstract_v<BaseChunkProcessor>);

// Records what reaches `_process_chunks` and answers with the chunks in reverse order; fails when
// `failure` is set. Exposes the event-text hooks.
class ProbeProcessor : public BaseChunkProcessor {
 public:
  std::string type_name() const override { return "ProbeProcessor"; }

  // One entry per hook call, holding the chunks as received.
  std::vector<std::vector<ChunkPtr>> received;
  bool fail = false;
  // Makes the hook await the base body, which raises NotImplementedError.
  bool call_up = false;

  using BaseChunkProcessor::_format_input_event;
  using BaseChunkProcessor::_format_output_event;

 protected:
  Task<std::vector<ChunkPtr>> _process_chunks(std::vector<ChunkPtr> chunks) override {
    received.push_back(chunks);
    if (fail) throw zorv_host::KeyError("from the hook");
    if (call_up) co_return co_await BaseChunkProcessor::_process_chunks(chunks);
    co_return std::vector<ChunkPtr>(chunks.rbegin(), chunks.rend());
  }
};

// A derived chunk type, used to show that subclasses pass the chunk check and arrive as the same
// object.
struct SpecialChunk : Chunk {
  using Chunk::Chunk;
  std::string type_name() const override { return "SpecialChunk"; }
};

constexpr const char* kRunMessage =
    "The input kwargs for chunk processor must include a `chunks` key of type `list[Chunk]`.";

TEST(BaseChunkProcessorRun, RefusesAnythingButAListOfChunks) {
  const ChunkPtr a = make_chunk("a", "x");
  struct Case {
    const char* name;
    Kwargs kwargs;
  };
  // Each case breaks the list-of-chunks shape another way: no key, null, non-list values, or one
  // bad item after a valid chunk.
  const Case cases[] = {
      {"no chunks key", Kwargs{{"query", "q"}}},
      {"None", Kwargs{{"chunks", Value()}}},
      {"a string", Kwargs{{"chunks", "a"}}},
      {"a dict", Kwargs{{"chunks", zorv_host::Dict{{"a", a}}}}},
      {"a chunk alone", Kwargs{{"chunks", a}}},
      {"a string among chunks", Kwargs{{"chunks", List{a, "b"}}}},
      {"None among chunks", Kwargs{{"chunks", List{a, Value()}}}},
      {"another object among chunks", Kwargs{{"chunks", List{a, std::make_shared<ProbeProcessor>()}}}},
  };
  for (const auto& c : cases) {
    // A fresh probe per case, so `received` reflects that case alone.
    ProbeProcessor probe;
    try {
      zorv_host::run(probe.run(c.kwargs));
      ADD_FAILURE() << c.name << ": expected ValueError";
    } catch (const zorv_host::ValueError& error) {
      EXPECT_EQ(error.message(), kRunMessage) << c.name;
    }
    // The refusal comes before the hook, so nothing was recorded.
    EXPECT_TRUE(probe.received.empty()) << c.name;
  }
}

TEST(BaseChunkProcessorRun, PassesTheSameChunksAndIgnoresOtherKeys) {
  ProbeProcessor probe;
  const ChunkPtr a = make_chunk("a", "x");
  const ChunkPtr b = std::make_shared<SpecialChunk>("b", "y");
  // The extra keys "query" and "top_k" must not change what reaches the hook.
  Value result = zorv_host::run(probe.run(Kwargs{{"query", "q"}, {"chunks", List{a, b}}, {"top_k", 3}}));
  ASSERT_EQ(probe.received.size(), 1u);
  EXPECT_EQ(probe.received[0], (std::vector<ChunkPtr>{a, b}));
  ASSERT_TRUE(result.is_list());
  ASSERT_EQ(result.as_list().size(), 2u);
  // Input [a, b] comes back as [b, a], which proves that the result is the hook's.
  EXPECT_EQ(result.as_list()[0].as<Chunk>(), b);
  EXPECT_EQ(result.as_list()[1].as<Chunk>(), a);

  // An empty list is valid: the hook runs a second time with no chunks and an empty list comes
  // back.
  Value empty = zorv_host::run(probe.run(Kwargs{{"chunks", List{}}}));
  ASSERT_EQ(probe.received.size(), 2u);
  EXPECT_TRUE(probe.received[1].empty());
  EXPECT_EQ(empty, Value(List{}));
}

TEST(BaseChunkProcessorProcessChunks, RefusesANullItemBeforeTheHook) {
  ProbeProcessor probe;
  try {
    // The null comes after a valid chunk, so the check must scan the whole list.
    zorv_host::run(probe.process_chunks({make_chunk("a", "x"), nullptr}));
    FAIL() << "expected ValueError";
  } catch (const zorv_host::ValueError& error) {
    EXPECT_EQ(error.message(), "All items in the chunks list must be of type Chunk.");
  }
  EXPECT_TRUE(probe.received.empty());
}

TEST(BaseChunkProcessorProcessChunks, HookErrorsPassUnchanged) {
  ProbeProcessor probe;
  probe.fail = true;
  // The hook's KeyError reaches the caller as it is, not turned into a ValueError.
  EXPECT_THROW(zorv_host::run(probe.process_chunks({make_chunk("a", "x")})), zorv_host::KeyError);

  ProbeProcessor calls_up;
  calls_up.call_up = true;
  // Even an empty list reaches the hook, and its call up to the base raises.
  EXPECT_THROW(zorv_host::run(calls_up.process_chunks({})), zorv_host::NotImplementedError);
}

TEST(BaseChunkProcessorEvents, TextsNameTheConcreteClassAndCountChunks) {
  ProbeProcessor probe;
  const ChunkPtr a = make_chunk("a", "x");
  // The count is the list size, so one chunk still reads "1 chunks".
  EXPECT_EQ(probe._format_input_event(Kwargs{{"chunks", List{a}}}),
            "[Start 'ProbeProcessor'] Processing 1 chunks.");
  // Other keys are ignored and repeated entries each count: three entries give 3.
  EXPECT_EQ(probe._format_input_event(Kwargs{{"chunks", List{a, a, a}}, {"other", 1}}),
            "[Start 'ProbeProcessor'] Processing 3 chunks.");
  EXPECT_EQ(probe._format_output_event(Value(List{})),
            "[Finished 'ProbeProcessor'] Successfully returned 0 processed chunks.");
  EXPECT_EQ(probe._format_output_event(Value(List{a, a})),
            "[Finished 'ProbeProcessor'] Successfully returned 2 processed chunks.");
  // Input that `_run` refuses still gets a start text: the headline alone.
  EXPECT_EQ(probe._format_input_event(Kwargs{}), "[Start 'ProbeProcessor']");
  EXPECT_EQ(probe._format_input_event(Kwargs{{"chunks", Value()}}), "[Start 'ProbeProcessor']");
  // A string fails the list test even though it has a length.
  EXPECT_EQ(probe._format_input_event(Kwargs{{"chunks", "abc"}}), "[Start 'ProbeProcessor']");
}

TEST(BaseChunkProcessorEvents, RunEmitsStartAndFinishTexts) {
  auto events = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  DedupeChunkProcessor dedupe;
  dedupe.set_event_emitter(events);
  zorv_host::run(
      dedupe.run(Kwargs{{"chunks", List{make_chunk("p", "x"), make_chunk("q", "x"), make_chunk("r", "y")}}}));
  EXPECT_EQ(events->messages(),
            (std::vector<std::string>{
                "[Start 'DedupeChunkProcessor'] Processing 3 chunks.",
                "[Finished 'DedupeChunkProcessor'] Successfully returned 2 processed chunks."}));

  // A refused input: the headline, then the error, and no finish text.
  EXPECT_THROW(zorv_host::run(dedupe.run(Kwargs{})), zorv_host::ValueError);
  EXPECT_EQ(events->messages().back(), "[Start 'DedupeChunkProcessor']");
  // Two texts from the first run plus the headline make 3; a finish text would have made 4.
  EXPECT_EQ(events->messages().size(), 3u);
}

}  // namespace
}  // namespace zorv_retrieval::chunk_processor
