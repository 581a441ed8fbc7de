/*
 * Tests for BaseGraphRAGRetriever: the names of ReturnType and of the retrieval sections, how
 * `run` checks its kwargs before it calls `retrieve`, how each result shape becomes a Value, and
 * the text of the finished event. RecordingGraphRetriever logs each call that reaches `retrieve`
 * and returns the preset `reply`. Tests can therefore check what `run` forwards, and that refused
 * input never reaches `retrieve`.
 */
#include "zorv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_retrieval/retriever/graph_retriever/constants.hpp"

namespace zorv_retrieval::retriever::graph_retriever {
namespace {

using zorv_core::schema::make_chunk;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

// Records what reaches `retrieve` and answers with `reply`.
class RecordingGraphRetriever : public BaseGraphRAGRetriever {
 public:
  // The event headline is built from this name, so the expected text in the event test quotes
  // "LightRAGRetriever".
  std::string type_name() const override { return "LightRAGRetriever"; }
  using BaseGraphRAGRetriever::_format_output_event;

  // One entry per call to `retrieve`, holding copies of its four arguments.
  struct Seen {
    std::string query;
    std::optional<zorv_host::Dict> retrieval_params;
    zorv_core::event::EventEmitterPtr event_emitter;
    Kwargs kwargs;
  };
  std::vector<Seen> seen;
  // The default reply is an empty chunk list, so a test that doesn't set `reply` still gets a
  // valid result.
  GraphResult reply = std::vector<ChunkPtr>{};

  Task<GraphResult> retrieve(std::string query, std::optional<zorv_host::Dict> retrieval_params = std::nullopt,
                             zorv_core::event::EventEmitterPtr event_emitter = nullptr, Kwargs kwargs = {}) override {
    seen.push_back({query, retrieval_params, event_emitter, kwargs});
    co_return reply;
  }
};

// `to_string` gives the lowercase names and `fmt` formats the same way. Parsing is case-sensitive,
// so "Dict" gives no value. The section enum maps to and from its header text in both directions.
TEST(ReturnTypeTest, ValuesInOrderAndPlainStringsActAsMembers) {
  EXPECT_EQ(to_string(ReturnType::CHUNKS), "chunks");
  EXPECT_EQ(to_string(ReturnType::STRINGS), "strings");
  EXPECT_EQ(to_string(ReturnType::STRING), "string");
  EXPECT_EQ(to_string(ReturnType::DICT), "dict");
  EXPECT_EQ(parse_return_type("dict"), ReturnType::DICT);
  EXPECT_EQ(parse_return_type("Dict"), std::nullopt);
  EXPECT_EQ(fmt::format("{}", ReturnType::STRINGS), "strings");
  EXPECT_EQ(to_string(LightRAGRetrievalSection::DOCUMENT_CHUNKS), "-----Document Chunks(DC)-----");
  EXPECT_EQ(parse_light_rag_retrieval_section("-----Entities(KG)-----"), LightRAGRetrievalSection::ENTITIES);
}

// Each case must raise ValueError with the exact message and must never reach `retrieve`. The
// query is checked before `retrieval_params`, so a None query with None params reports the query
// message. Whitespace-only text counts as empty, including the ideographic space U+3000. A query
// that is not a string, such as an int or a list, is refused the same way.
TEST(BaseGraphRAGRetrieverRun, RefusesBadInputWithTheQueryCheckedFirst) {
  const std::string query_message = "The input kwargs for retriever must include a non-empty `query` key of type `str`.";
  const std::string params_message = "The `retrieval_params` must be of type `dict`.";
  const std::pair<Kwargs, std::string> cases[] = {
      {Kwargs{}, query_message},
      {Kwargs{{"query", 5}}, query_message},
      {Kwargs{{"query", List{Value("q")}}}, query_message},
      {Kwargs{{"query", " \t\u3000"}}, query_message},
      {Kwargs{{"query", Value()}, {"retrieval_params", Value()}}, query_message},
      {Kwargs{{"query", "q"}, {"retrieval_params", Value()}}, params_message},
      {Kwargs{{"query", "q"}, {"retrieval_params", List{}}}, params_message},
  };
  for (const auto& [kwargs, message] : cases) {
    // A fresh retriever per case, so `seen` holds only that case's calls.
    auto retriever = std::make_shared<RecordingGraphRetriever>();
    try {
      zorv_host::run(retriever->run(kwargs));
      // Reached only when `run` did not throw.
      ADD_FAILURE() << message;
    } catch (const zorv_host::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_TRUE(retriever->seen.empty());
  }
}

// `run` forwards the query unstripped, along with the params and the emitter. Every other kwarg,
// such as "return_type" and "top_k", is dropped, so `retrieve` sees empty kwargs. A reply of
// strings comes back as a List of string Values.
TEST(BaseGraphRAGRetrieverRun, PassesQueryParamsAndEmitterAndIgnoresEverythingElse) {
  auto retriever = std::make_shared<RecordingGraphRetriever>();
  auto emitter = std::make_shared<zorv_core::event::EventEmitter>();
  retriever->reply = std::vector<std::string>{"a", "b"};
  Value result = zorv_host::run(retriever->run(Kwargs{{"query", "  who?  "},
                                                      {"retrieval_params", zorv_host::Dict{{"mode", "mix"}}},
                                                      {"event_emitter", emitter},
                                                      {"return_type", "dict"},
                                                      {"top_k", 3}}));
  EXPECT_EQ(result, Value(List{Value("a"), Value("b")}));
  ASSERT_EQ(retriever->seen.size(), 1u);
  EXPECT_EQ(retriever->seen[0].query, "  who?  ");  // unstripped
  EXPECT_EQ(retriever->seen[0].retrieval_params, (zorv_host::Dict{{"mode", "mix"}}));
  EXPECT_EQ(retriever->seen[0].event_emitter, emitter);
  EXPECT_TRUE(retriever->seen[0].kwargs.empty());

  // A present but empty dict is forwarded as an empty dict, not as no value. An absent key gives
  // no params and a null emitter.
  zorv_host::run(retriever->run(Kwargs{{"query", "q"}, {"retrieval_params", zorv_host::Dict{}}}));
  EXPECT_EQ(retriever->seen[1].retrieval_params, zorv_host::Dict{});
  zorv_host::run(retriever->run(Kwargs{{"query", "q"}}));
  EXPECT_EQ(retriever->seen[2].retrieval_params, std::nullopt);
  EXPECT_EQ(retriever->seen[2].event_emitter, nullptr);
}

// A chunk vector becomes a list of chunk Values, and a string becomes a string Value. A JSON
// object becomes a dict whose `str` form uses Python-style quoting, as in "{'chunks': []...}".
TEST(BaseGraphRAGRetrieverRun, ResultShapesBecomeValues) {
  auto chunk = make_chunk("c1", "text");
  EXPECT_EQ(graph_result_to_value(std::vector<ChunkPtr>{chunk}), Value(List{Value(chunk)}));
  EXPECT_EQ(graph_result_to_value(std::string("answer")), Value("answer"));
  Value dict = graph_result_to_value(zorv_host::Json::parse(R"({"chunks": [], "nodes": [{"id": 1}]})"));
  ASSERT_TRUE(dict.is_dict());
  EXPECT_EQ(zorv_host::str(dict), "{'chunks': [], 'nodes': [{'id': 1}]}");
}

// The headline always comes first. None, "", [] and {} add nothing. A string adds a newline and
// then the text. A list of strings is appended with no separator, e.g. "one","two" gives "onetwo".
// A list made only of chunks uses `format_chunk_message` with 1-based positions.
TEST(BaseGraphRAGRetrieverEvent, FinishTextPerResultShape) {
  RecordingGraphRetriever retriever;
  const std::string headline = "[Finished 'LightRAGRetriever'] Successfully retrieved data from the graph.";
  for (const Value& empty : {Value(), Value(""), Value(List{}), Value(zorv_host::Dict{})}) {
    EXPECT_EQ(retriever._format_output_event(empty), headline) << zorv_host::repr(empty);
  }
  EXPECT_EQ(retriever._format_output_event(Value("the answer")), headline + "\nthe answer");
  EXPECT_EQ(retriever._format_output_event(Value(List{Value("one"), Value("two")})), headline + "onetwo");

  auto a = make_chunk("a", "alpha", zorv_host::Json::object(), 0.5);
  auto b = make_chunk("b", "beta");
  EXPECT_EQ(retriever._format_output_event(Value(List{Value(a), Value(b)})),
            headline + zorv_core::utils::format_chunk_message(*a, 1) + zorv_core::utils::format_chunk_message(*b, 2));
  // One item that is not a chunk: every item by its string form.
  EXPECT_EQ(retriever._format_output_event(Value(List{Value(a), Value("x")})), headline + a->repr() + "x");
  EXPECT_EQ(retriever._format_output_event(Value(zorv_host::Dict{{"k", 1}})), headline + "\n{'k': 1}");
  // An int matches none of the handled shapes, so only the headline is produced.
  EXPECT_EQ(retriever._format_output_event(Value(3)), headline);
}

// A subclass that forwards to the base `retrieve` makes `run` raise NotImplementedError.
TEST(BaseGraphRAGRetrieverRetrieve, CallingUpToTheBaseIsNotImplemented) {
  class CallsUp : public RecordingGraphRetriever {
   public:
    Task<GraphResult> retrieve(std::string query, std::optional<zorv_host::Dict> params,
                               zorv_core::event::EventEmitterPtr emitter, Kwargs kwargs) override {
      return BaseGraphRAGRetriever::retrieve(std::move(query), std::move(params), std::move(emitter), std::move(kwargs));
    }
  };
  auto retriever = std::make_shared<CallsUp>();
  EXPECT_THROW(zorv_host::run(retriever->run(Kwargs{{"query", "q"}})), zorv_host::NotImplementedError);
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
