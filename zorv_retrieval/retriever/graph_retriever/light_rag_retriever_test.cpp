/*
 * Tests LightRAGRetriever against a scripted graph store that records each query and answers with
 * a fixed context text. The tests check how retrieval parameters and the typed flag become one
 * QueryParam, how the return type picks the shape of the result, and how the entities,
 * relationships and chunks sections are cut out of the context and validated record by record. The
 * section readers are reached through a subclass that re-exports them. Each case builds a fresh
 * Fixture, so the store's record of queries starts empty. A last test drives a real
 * LightRAGDataStore against a loopback LightRAG server that checks an API key.
 */
#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lightrag/testing/loopback_server.hpp"
#include "zorv_core/testing/capturing_event_emitter.hpp"
#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_host/testing/errors.hpp"

namespace zorv_retrieval::retriever::graph_retriever {
namespace {

using lightrag::QueryParam;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;
using zorv_host::Dict;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;
using zorv_host::testing::message_of;

// Section markers as they appear in the context; the readers match them exactly and in this case,
// as SectionCutRules shows.
const std::string kEntities = "-----Entities(KG)-----";
const std::string kRelationships = "-----Relationships(KG)-----";
const std::string kChunks = "-----Document Chunks(DC)-----";

// A context text in the server's format: two records a section, then a reference list.
const std::string kContext =
    kEntities +
    "\n\n```json\n[\n"
    R"({"id": 1, "entity": "Ada", "type": "person", "description": "a mathematician", "created_at": "2024-05-01", "file_path": "ada.txt"},)"
    "\n"
    R"({"id": 2, "entity": "Engine", "type": "machine", "description": "a computer", "created_at": "2024-05-02", "file_path": "engine.txt", "rank": 3})"
    "\n]\n```\n\n" +
    kRelationships +
    "\n\n```json\n[\n"
    R"({"id": 1, "entity1": "Ada", "entity2": "Engine", "description": "programmed", "keywords": "code", "weight": 9.0, "created_at": "2024-05-03", "file_path": "ada.txt"},)"
    "\n"
    R"({"id": 2, "entity1": "Engine", "entity2": "Ada", "description": "inspired", "created_at": "2024-05-04", "file_path": "engine.txt"})"
    "\n]\n```\n\n" +
    kChunks +
    "\n\n```json\n[\n"
    R"({"id": 1, "content": "Ada wrote the first program.", "file_path": "ada.txt"},)"
    "\n"
    R"({"id": 2, "content": "The engine was never built.", "file_path": "engine.txt"})"
    "\n]\n```\n\n-----Reference Document List-----\n\n[1] ada.txt\n[2] engine.txt\n";

// Chunks expected from kContext: ids become strings, file_path moves into metadata next to source
// "lightrag", and score stays null because the context carries none.
const std::string kChunksJson =
    R"([{"id":"1","content":"Ada wrote the first program.","metadata":{"file_path":"ada.txt","source":"lightrag"},"score":null},)"
    R"({"id":"2","content":"The engine was never built.","metadata":{"file_path":"engine.txt","source":"lightrag"},"score":null}])";
// Nodes expected from kContext: the second record's "rank" key does not appear, so only the
// model's own fields survive.
const std::string kNodesJson =
    R"([{"id":1,"entity":"Ada","type":"person","description":"a mathematician","created_at":"2024-05-01","file_path":"ada.txt"},)"
    R"({"id":2,"entity":"Engine","type":"machine","description":"a computer","created_at":"2024-05-02","file_path":"engine.txt"}])";
// Edges expected from kContext: "entity1" and "entity2" come out as "entity_source" and
// "entity_target", and the first record's "keywords" and "weight" are not kept.
const std::string kEdgesJson =
    R"([{"id":1,"entity_source":"Ada","entity_target":"Engine","description":"programmed","created_at":"2024-05-03","file_path":"ada.txt"},)"
    R"({"id":2,"entity_source":"Engine","entity_target":"Ada","description":"inspired","created_at":"2024-05-04","file_path":"engine.txt"}])";

// Records each query with its parameters and answers with `reply` (or raises `error`).
class ScriptedStore : public zorv_datastore::graph_data_store::BaseLightRAGDataStore {
 public:
  std::string type_name() const override { return "ScriptedStore"; }

  // The call is recorded before `error` is checked, so a failing query still shows up in `seen`.
  Task<std::string> query(std::string query, QueryParam param) override {
    seen.emplace_back(std::move(query), std::move(param));
    if (error) std::rethrow_exception(error);
    co_return reply;
  }

  // Defaults to the full sample context, so a test that sets nothing gets two records in each
  // section.
  std::string reply = kContext;
  // Null means the store answers with `reply`.
  std::exception_ptr error;
  // Every query and its parameters in call order; tests read it to see what reached the store, or
  // that nothing did.
  std::vector<std::pair<std::string, QueryParam>> seen;
};

// Opens the section readers to the tests.
class OpenRetriever : public LightRAGRetriever {
 public:
  using LightRAGRetriever::_convert_to_chunks;
  using LightRAGRetriever::_convert_to_edges;
  using LightRAGRetriever::_convert_to_nodes;
  using LightRAGRetriever::_postprocess_result;
  using LightRAGRetriever::LightRAGRetriever;
};

// A retriever bound to its own fresh store, so no case sees another case's queries.
struct Fixture {
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<OpenRetriever> retriever = std::make_shared<OpenRetriever>(store);
};

// Writes chunks with a fixed key order so they compare as strings against kChunksJson; a missing
// score becomes JSON null.
std::string dump(const std::vector<ChunkPtr>& chunks) {
  Json list = Json::array();
  for (const auto& chunk : chunks) {
    list.push_back(Json{{"id", chunk->id},
                        {"content", chunk->content},
                        {"metadata", chunk->metadata},
                        {"score", chunk->score ? Json(*chunk->score) : Json(nullptr)}});
  }
  return list.dump();
}

// The result as compact JSON, chunks as {"id", "content", "metadata", "score"}.
std::string dump(const GraphResult& result) {
  // A chunk list goes through the dumper above; a string, a string list or a dict goes through
  // graph_result_to_value.
  if (const auto* chunks = std::get_if<std::vector<ChunkPtr>>(&result)) return dump(*chunks);
  return graph_result_to_value(result).to_json().dump();
}

// Each case passes retrieval params and the typed only_need_context argument, and checks the
// single QueryParam the store got. With nothing given only only_need_context is set, to true; an
// explicit argument beats a dict entry in either direction; other keys pass through; "filters" is
// dropped.
TEST(LightRAGRetrieverTest, MapsRetrievalParamsToQueryParam) {
  struct Case {
    std::string name;
    std::optional<Dict> params;
    std::optional<bool> flag;
    QueryParam expected;
  };
  const Case cases[] = {
      {"nothing given: context only", std::nullopt, std::nullopt, {.only_need_context = true}},
      {"an empty dict", Dict{}, std::nullopt, {.only_need_context = true}},
      {"entry false and a further key",
       Dict{{"only_need_context", false}, {"top_k", 5}},
       std::nullopt,
       {.only_need_context = false, .top_k = 5}},
      {"the argument beats the entry",
       Dict{{"only_need_context", false}, {"mode", "local"}},
       true,
       {.mode = "local", .only_need_context = true}},
      {"an argument false beats an entry true",
       Dict{{"only_need_context", true}},
       false,
       {.only_need_context = false}},
      {"filters never reach LightRAG",
       Dict{{"filters", Dict{{"file", "a"}}}, {"chunk_top_k", 2}},
       std::nullopt,
       {.only_need_context = true, .chunk_top_k = 2}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::optional<Dict> before = c.params;
    // CHUNKS is passed in every case because only what reaches the store is checked here, not the
    // shape.
    zorv_host::run(f.retriever->retrieve("who?", c.params, nullptr, ReturnType::CHUNKS, c.flag));
    ASSERT_EQ(f.store->seen.size(), 1u) << c.name;
    EXPECT_EQ(f.store->seen[0].first, "who?") << c.name;
    EXPECT_EQ(f.store->seen[0].second, c.expected) << c.name;
    EXPECT_EQ(c.params, before) << c.name;  // the caller's dict, "filters" and flag included, unchanged
  }
}

// Unknown QueryParam keys and wrongly typed values fail with keyword-constructor style messages,
// and the store is never queried.
TEST(LightRAGRetrieverTest, RefusedParametersFailBeforeTheStoreIsAsked) {
  Fixture f;
  EXPECT_EQ(message_of<zorv_host::TypeError>(f.retriever->retrieve("q", Dict{{"x", 1}})),
            "QueryParam.__init__() got an unexpected keyword argument 'x'");
  EXPECT_EQ(message_of<zorv_host::TypeError>(f.retriever->retrieve("q", Dict{{"only_need_context", "yes"}})),
            "QueryParam.only_need_context expects bool, got str");
  EXPECT_TRUE(f.store->seen.empty());
  // Keywords other than the two options are refused when `retrieve` is called, before any task.
  auto refused = [&f](Kwargs kwargs) -> std::string {
    try {
      (void)f.retriever->retrieve("q", std::nullopt, nullptr, std::move(kwargs));
    } catch (const zorv_host::TypeError& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_EQ(refused({{"top_k", 3}}),
            "LightRAGRetriever.retrieve() got an unexpected keyword argument 'top_k'");
  // "query" is already the positional argument, so passing it again as a keyword is refused as a
  // second value.
  EXPECT_EQ(refused({{"query", "again"}}),
            "LightRAGRetriever.retrieve() got multiple values for argument 'query'");
  EXPECT_TRUE(f.store->seen.empty());
}

// In the kwargs form return_type is any Value. Only the exact strings "chunks", "strings" and
// "dict" pick their shape. Any other string, including a case variant, and any number or None
// falls back to the raw context text; leaving the key out gives chunks.
TEST(LightRAGRetrieverTest, ReturnTypesWithTheContextFlagOn) {
  struct Case {
    std::optional<Value> return_type;  // none: not given
    std::string expected;
  };
  // The raw context as a JSON string, because dump() of a string result serialises it through
  // graph_result_to_value.
  const std::string raw = Json(kContext).dump();
  const std::string strings = R"(["Ada wrote the first program.","The engine was never built."])";
  // The dict shape holds all three sections, keyed "chunks", "nodes" and "edges".
  const std::string dict =
      R"({"chunks":)" + kChunksJson + R"(,"nodes":)" + kNodesJson + R"(,"edges":)" + kEdgesJson + "}";
  const Case cases[] = {
      {std::nullopt, kChunksJson},
      {Value("chunks"), kChunksJson},
      {Value("strings"), strings},
      {Value("dict"), dict},
      {Value("string"), raw},
      {Value("dicts"), raw},
      {Value("Dict"), raw},
      {Value(3), raw},
      {Value(), raw},
  };
  for (const auto& [return_type, expected] : cases) {
    Fixture f;
    Kwargs kwargs;
    // A case with no return_type leaves the key out, so the default is tested.
    if (return_type) kwargs.set("return_type", *return_type);
    EXPECT_EQ(dump(zorv_host::run(f.retriever->retrieve("q", std::nullopt, nullptr, kwargs))), expected)
        << (return_type ? zorv_host::repr(*return_type) : "not given");
  }
  // The typed form gives the same shapes.
  Fixture f;
  // ReturnType::STRING yields the context itself, not a JSON dump of it.
  EXPECT_EQ(dump(zorv_host::run(f.retriever->retrieve("q", std::nullopt, nullptr, ReturnType::DICT))), dict);
  EXPECT_EQ(std::get<std::string>(
                zorv_host::run(f.retriever->retrieve("q", std::nullopt, nullptr, ReturnType::STRING))),
            kContext);
}

// When only_need_context ends up false, the store's reply is an answer rather than a context, and
// it comes back as a plain string for every return type.
TEST(LightRAGRetrieverTest, WithTheFlagOffTheAnswerComesBackWhateverTheShape) {
  for (ReturnType type : {ReturnType::CHUNKS, ReturnType::STRINGS, ReturnType::STRING, ReturnType::DICT}) {
    Fixture f;
    f.store->reply = "The answer.";
    GraphResult result =
        zorv_host::run(f.retriever->retrieve("q", Dict{{"only_need_context", false}}, nullptr, type));
    EXPECT_EQ(std::get<std::string>(result), "The answer.") << to_string(type);
  }
  // The typed false argument wins over a dict entry of true, so even DICT yields the answer
  // string.
  Fixture f;
  f.store->reply = "Answer.";
  EXPECT_EQ(std::get<std::string>(zorv_host::run(f.retriever->retrieve("q", Dict{{"only_need_context", true}},
                                                                       nullptr, ReturnType::DICT, false))),
            "Answer.");
}

// run takes everything as kwargs, returns a list of Chunk values and emits one finish message per
// call.
TEST(LightRAGRetrieverTest, RunThroughTheFrameworkGivesChunksAndTheirFinishText) {
  Fixture f;
  auto emitter = std::make_shared<zorv_core::testing::CapturingEventEmitter>();
  f.retriever->set_event_emitter(emitter);
  Value result = zorv_host::run(f.retriever->run(
      Kwargs{{"query", "who?"}, {"retrieval_params", Dict{{"top_k", 7}}}, {"return_type", "dict"}}));
  // Even with return_type "dict", run gives back only the two chunks as a list.
  ASSERT_TRUE(result.is_list());
  ASSERT_EQ(result.as_list().size(), 2u);
  auto first = result.as_list()[0].as<zorv_core::schema::Chunk>();
  auto second = result.as_list()[1].as<zorv_core::schema::Chunk>();
  EXPECT_EQ(first->id, "1");
  // top_k from retrieval_params reaches the store beside the default only_need_context = true.
  EXPECT_EQ(f.store->seen[0].second, (QueryParam{.only_need_context = true, .top_k = 7}));
  // The finish message is a fixed lead followed by each chunk's entry, numbered from 1.
  ASSERT_EQ(emitter->messages().size(), 1u);
  EXPECT_EQ(emitter->messages()[0],
            "[Finished 'LightRAGRetriever'] Successfully retrieved data from the graph." +
                zorv_core::utils::format_chunk_message(*first, 1) +
                zorv_core::utils::format_chunk_message(*second, 2));

  f.store->reply = "Synthesised.";
  Value answer = zorv_host::run(
      f.retriever->run(Kwargs{{"query", "who?"}, {"retrieval_params", Dict{{"only_need_context", false}}}}));
  EXPECT_EQ(answer, Value("Synthesised."));
  // For a text answer the message adds the answer after a newline instead of chunk entries.
  EXPECT_EQ(emitter->messages()[1],
            "[Finished 'LightRAGRetriever'] Successfully retrieved data from the graph.\nSynthesised.");

  // A query of only spaces counts as empty.
  EXPECT_EQ(message_of<zorv_host::ValueError>(f.retriever->run(Kwargs{{"query", "  "}})),
            "The input kwargs for retriever must include a non-empty `query` key of type `str`.");
}

// Each case counts the records each reader finds and checks that none of them warns: a missing or
// unmatched marker just gives an empty section.
TEST(LightRAGRetrieverTest, SectionCutRules) {
  const std::string entities = R"([{"id": 1, "entity": "A"}])";
  const std::string edges = R"([{"id": 1, "entity1": "A", "entity2": "B"}])";
  const std::string chunks = R"([{"id": 1, "content": "c1"}])";
  struct Case {
    std::string name;
    std::string text;
    std::size_t nodes, edges, chunks;
  };
  // A marker is found anywhere, even mid-line. A section runs until the next known marker or the
  // end of the text, and a repeat of its own marker also ends it, so the "not json" after a repeat
  // is never parsed. Markers in another case are not matched. Sections may come in any order.
  // Blank text or an empty list gives zero records.
  const Case cases[] = {
      {"all three", kEntities + entities + kRelationships + edges + kChunks + chunks, 1, 1, 1},
      {"no markers at all", "Ada wrote programs. " + entities, 0, 0, 0},
      {"markers mid-line", "x " + kEntities + " " + entities + " y " + kChunks + chunks, 1, 0, 1},
      {"without relationships the entities run on into the chunks", kEntities + entities + kChunks + chunks,
       1, 0, 1},
      {"a second entities marker ends the entities", kEntities + entities + kEntities + "not json", 1, 0, 0},
      {"a second chunks marker ends the chunks", kChunks + chunks + kChunks + "not json", 0, 0, 1},
      {"a second relationships marker ends the relationships", kRelationships + edges + kRelationships + "{",
       0, 1, 0},
      {"markers in another case are not found",
       "-----entities(kg)-----" + entities + "-----DOCUMENT CHUNKS(DC)-----" + chunks, 0, 0, 0},
      {"sections out of order", kChunks + chunks + kRelationships + edges + kEntities + entities, 1, 1, 1},
      {"an empty section", kEntities + "\n\n" + kRelationships + "```json\n[]\n```" + kChunks, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Capture is opened per case so the warning check sees only that case's logs.
    LogCapture capture;
    EXPECT_EQ(f.retriever->_convert_to_nodes(c.text).size(), c.nodes) << c.name;
    EXPECT_EQ(f.retriever->_convert_to_edges(c.text).size(), c.edges) << c.name;
    EXPECT_EQ(f.retriever->_convert_to_chunks(c.text).size(), c.chunks) << c.name;
    EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty()) << c.name;
  }
}

// Records are taken as they come: a node or edge without an id gets 0, numeric strings and whole
// floats become integers, absent keys become None, and keys a model does not read are ignored.
TEST(LightRAGRetrieverTest, RecordFieldsPassAsTheyComeAndValidate) {
  Fixture f;
  std::string text =
      kEntities + R"([{"entity": "no id"}, {"id": "12", "type": null}, {"id": 3.0, "entity_source": "x"}])" +
      kRelationships + R"([{"entity_source": "S", "entity_target": "T"}, {"id": -4, "entity1": "A"}])" +
      kChunks + R"([{"content": "no id"}, {"id": 7, "content": "seven", "file_path": null},
                                   {"id": "c-3", "content": "", "file_path": ["a", "b"]}, {"id": 2.5, "content": "x"}])";
  std::vector<LightRAGNode> nodes = f.retriever->_convert_to_nodes(text);
  ASSERT_EQ(nodes.size(), 3u);
  // Through the reader a missing id becomes 0, although from_json on its own refuses it (see
  // ModelsValidateDynamicValues).
  EXPECT_EQ(nodes[0], LightRAGNode({.id = 0,
                                    .entity = "no id",
                                    .type = std::nullopt,
                                    .description = std::nullopt,
                                    .created_at = std::nullopt,
                                    .file_path = std::nullopt}));
  EXPECT_EQ(nodes[1].id, 12);
  EXPECT_EQ(nodes[1].entity, std::nullopt);  // a missing key is None, not the model's default
  // 3.0 is a whole number, so it is accepted as 3.
  EXPECT_EQ(nodes[2].id, 3);

  std::vector<LightRAGEdge> edges = f.retriever->_convert_to_edges(text);
  ASSERT_EQ(edges.size(), 2u);
  // An edge without an id also gets 0.
  EXPECT_EQ(edges[0].id, 0);
  EXPECT_EQ(edges[0].entity_source, std::nullopt);  // only "entity1" and "entity2" are read
  EXPECT_EQ(edges[1], LightRAGEdge({.id = -4,
                                    .entity_source = "A",
                                    .entity_target = std::nullopt,
                                    .description = std::nullopt,
                                    .created_at = std::nullopt,
                                    .file_path = std::nullopt}));

  // Chunk ids are rendered as text, so a missing id reads "None" and 2.5 reads "2.5". file_path is
  // copied into metadata whatever its type, null and list included, and empty content is accepted.
  EXPECT_EQ(
      dump(f.retriever->_convert_to_chunks(text)),
      R"([{"id":"None","content":"no id","metadata":{"file_path":null,"source":"lightrag"},"score":null},)"
      R"({"id":"7","content":"seven","metadata":{"file_path":null,"source":"lightrag"},"score":null},)"
      R"({"id":"c-3","content":"","metadata":{"file_path":["a","b"],"source":"lightrag"},"score":null},)"
      R"({"id":"2.5","content":"x","metadata":{"file_path":null,"source":"lightrag"},"score":null}])");
}

// Each case breaks one section. That section alone comes back empty, the other two keep their
// counts, and exactly one warning is logged under the logger name "LightRAGRetriever".
TEST(LightRAGRetrieverTest, OneBadRecordEmptiesOnlyItsSectionWithOneWarning) {
  const std::string good_nodes = R"([{"id": 1, "entity": "A"}, {"id": 2, "entity": "B"}])";
  const std::string good_edges = R"([{"id": 1, "entity1": "A", "entity2": "B"}])";
  const std::string good_chunks = R"([{"id": 1, "content": "c"}])";
  struct Case {
    std::string nodes, edges, chunks;
    std::string warning;
    std::size_t node_count, edge_count, chunk_count;
  };
  // The messages show the checks in turn: the section must be a JSON list, each item an object,
  // and each field of its model's type. An id must be an integer, so fractions, non-numeric
  // strings, null and booleans fail, and a chunk needs string content. JSON offsets count from
  // just after the marker: 0 when prose comes before the list, and 27 at the second of the two
  // commas.
  const Case cases[] = {
      {R"([{"id": 1}, {"id": 2.5}])", good_edges, good_chunks,
       "Error parsing nodes: LightRAGNode.id: Input should be a valid integer, got a number with a "
       "fractional part. "
       "Return empty list.",
       0, 1, 1},
      {R"([{"id": "two"}])", good_edges, good_chunks,
       "Error parsing nodes: LightRAGNode.id: Input should be a valid integer, unable to parse string as an "
       "integer. "
       "Return empty list.",
       0, 1, 1},
      {R"([{"id": null}])", good_edges, good_chunks,
       "Error parsing nodes: LightRAGNode.id: Input should be a valid integer. Return empty list.", 0, 1, 1},
      {R"([{"id": true}])", good_edges, good_chunks,
       "Error parsing nodes: LightRAGNode.id: Input should be a valid integer. Return empty list.", 0, 1, 1},
      {R"([{"id": 1, "entity": 5}])", good_edges, good_chunks,
       "Error parsing nodes: LightRAGNode.entity: Input should be a valid string. Return empty list.", 0, 1,
       1},
      {good_nodes, R"([{"id": 1}, "not a record"])", good_chunks,
       "Error parsing edges: expected each record to be an object, got str. Return empty list.", 2, 0, 1},
      {good_nodes, R"([{"id": 1, "entity2": {"name": "B"}}])", good_chunks,
       "Error parsing edges: LightRAGEdge.entity_target: Input should be a valid string. Return empty list.",
       2, 0, 1},
      {good_nodes, R"({"id": 1})", good_chunks,
       "Error parsing edges: expected a list of records, got dict. Return empty list.", 2, 0, 1},
      {good_nodes, good_edges, R"([{"id": 1, "content": "c"}, {"id": 2}])",
       "Error parsing chunks: Chunk.content: Input should be a valid string. Return empty list.", 2, 1, 0},
      {good_nodes, good_edges, R"([{"id": 1, "content": 42}])",
       "Error parsing chunks: Chunk.content: Input should be a valid string. Return empty list.", 2, 1, 0},
      {R"([{"id": 1}, null])", good_edges, good_chunks,
       "Error parsing nodes: expected each record to be an object, got NoneType. Return empty list.", 0, 1,
       1},
      {good_nodes, good_edges, R"([{"id": 1, "content": "c"}, null])",
       "Error parsing chunks: expected each record to be an object, got NoneType. Return empty list.", 2, 1,
       0},
      {good_nodes, good_edges, "Here are the chunks: []",
       "Error parsing chunks: Invalid JSON at offset 0: expected a value. Return empty list.", 2, 1, 0},
      {good_nodes, good_edges, R"([{"id": 1, "content": "c"},, {"id": 2, "content": "d"}])",
       "Error parsing chunks: Invalid JSON at offset 27: expected a value. Return empty list.", 2, 1, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The sections are joined with no whitespace, so each section's text is exactly the case's
    // JSON.
    f.store->reply = kEntities + c.nodes + kRelationships + c.edges + kChunks + c.chunks;
    LogCapture capture;
    // DICT exposes all three sections in one result.
    GraphResult result = zorv_host::run(f.retriever->retrieve("q", std::nullopt, nullptr, ReturnType::DICT));
    const Json& dict = std::get<Json>(result);
    EXPECT_EQ(dict["nodes"].size(), c.node_count) << c.warning;
    EXPECT_EQ(dict["edges"].size(), c.edge_count) << c.warning;
    EXPECT_EQ(dict["chunks"].size(), c.chunk_count) << c.warning;
    EXPECT_EQ(capture.messages(LogLevel::kWarning), std::vector<std::string>{c.warning});
    for (const auto& record : capture.records()) EXPECT_EQ(record.logger, "LightRAGRetriever");
  }
}

TEST(LightRAGRetrieverTest, TruncatedContextsNeverCrashTheReaders) {
  // Every cut of a whole context reads into sections that are prefixes of the whole text's, or into
  // an empty section with a warning.
  Fixture f;
  // The untruncated reads that every cut is compared against.
  const auto all_chunks = f.retriever->_convert_to_chunks(kContext);
  const auto all_nodes = f.retriever->_convert_to_nodes(kContext);
  const auto all_edges = f.retriever->_convert_to_edges(kContext);
  // Capture starts after the full reads, so only warnings from cuts are collected.
  LogCapture capture;
  // Every prefix length, from the empty text to the whole context inclusive.
  for (std::size_t cut = 0; cut <= kContext.size(); ++cut) {
    std::string_view text = std::string_view(kContext).substr(0, cut);
    LightRAGRetrievalResult result = f.retriever->_postprocess_result(text);
    ASSERT_LE(result.nodes.size(), all_nodes.size());
    // The last record of a cut section may be partial, so only the records before it must equal
    // the full read.
    for (std::size_t i = 0; i + 1 < result.nodes.size(); ++i) EXPECT_EQ(result.nodes[i], all_nodes[i]) << cut;
    ASSERT_LE(result.edges.size(), all_edges.size());
    for (std::size_t i = 0; i + 1 < result.edges.size(); ++i) EXPECT_EQ(result.edges[i], all_edges[i]) << cut;
    ASSERT_LE(result.chunks.size(), all_chunks.size());
    for (std::size_t i = 0; i + 1 < result.chunks.size(); ++i) {
      EXPECT_EQ(result.chunks[i]->content, all_chunks[i]->content) << cut;
    }
  }
  // A cut inside a record leaves that record's missing required parts to validation: the only
  // warnings are of chunks cut before their content.
  for (const auto& message : capture.messages(LogLevel::kWarning)) {
    EXPECT_EQ(message,
              "Error parsing chunks: Chunk.content: Input should be a valid string. Return empty list.");
  }
}

TEST(LightRAGRetrieverTest, ModelsValidateDynamicValues) {
  // from_json validates one record on its own; a numeric string id is parsed.
  EXPECT_EQ(LightRAGNode::from_json(Json::parse(R"({"id": "42"})")),
            LightRAGNode({.id = 42}));  // the other fields take their defaults
  // A whole float such as 1e3 passes as an id, and an explicit null for an optional field stays
  // None.
  EXPECT_EQ(LightRAGNode::from_json(Json::parse(R"({"id": 1e3, "entity": null})")).entity, std::nullopt);
  // A leading plus sign in a string id is accepted.
  EXPECT_EQ(LightRAGEdge::from_json(Json::parse(R"({"id": "+5", "entity_source": "A"})")).id, 5);
  // A missing id, a non-object, a doubled sign and a leading space are refused. A string beyond
  // the integer range is reported as unparsable, while a number beyond it is reported as out of
  // range.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"entity": "A"})", "LightRAGNode.id: Field required"},
      {R"([1])", "LightRAGNode: Input should be a valid dictionary"},
      {R"({"id": "+-5"})",
       "LightRAGNode.id: Input should be a valid integer, unable to parse string as an integer"},
      {R"({"id": " 5"})",
       "LightRAGNode.id: Input should be a valid integer, unable to parse string as an integer"},
      {R"({"id": "99999999999999999999"})",
       "LightRAGNode.id: Input should be a valid integer, unable to parse string as an integer"},
      {R"({"id": 18446744073709551615})",
       "LightRAGNode.id: Input should be a valid integer, the number is out of range"},
      {R"({"id": 1e19})", "LightRAGNode.id: Input should be a valid integer, the number is out of range"},
      {R"({"id": -0.5})",
       "LightRAGNode.id: Input should be a valid integer, got a number with a fractional part"},
      {R"({"id": 1, "file_path": 3})", "LightRAGNode.file_path: Input should be a valid string"},
  };
  for (const auto& [fields, message] : refused) {
    try {
      LightRAGNode::from_json(Json::parse(fields));
      ADD_FAILURE() << fields;
    } catch (const zorv_host::ValidationError& e) {
      EXPECT_EQ(e.what(), message) << fields;
    }
  }
  // A result that holds a null chunk pointer is refused when it is built.
  EXPECT_THROW(LightRAGRetrievalResult({.chunks = std::vector<ChunkPtr>{nullptr},
                                        .nodes = std::vector<LightRAGNode>{},
                                        .edges = std::vector<LightRAGEdge>{}}),
               zorv_host::ValidationError);
}

// A store's exception comes through retrieve unchanged. A retriever built with no store is created
// without error and fails with AttributeError once the query is made.
TEST(LightRAGRetrieverTest, StoreErrorsPassAndANullStoreIsAnAttributeError) {
  Fixture f;
  f.store->error = std::make_exception_ptr(zorv_host::RuntimeError("store down"));
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(f.retriever->retrieve("q")), "store down");
  auto orphan = std::make_shared<LightRAGRetriever>(nullptr);
  EXPECT_EQ(message_of<zorv_host::AttributeError>(orphan->retrieve("q")),
            "'NoneType' object has no attribute 'query'");
}

// The task from retrieve holds a strong reference to its retriever, so dropping the caller's last
// pointer before the task runs leaves the retriever alive.
TEST(LightRAGRetrieverTest, ARetrievalKeepsItsRetrieverAlive) {
  auto store = std::make_shared<ScriptedStore>();
  auto retriever = std::make_shared<LightRAGRetriever>(store);
  std::weak_ptr<LightRAGRetriever> watch = retriever;
  Task<GraphResult> call = retriever->retrieve("q");
  retriever.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(std::get<std::vector<ChunkPtr>>(zorv_host::run(std::move(call))).size(), 2u);
  // run consumed the task, and with it the last reference.
  EXPECT_TRUE(watch.expired());
}

// A real LightRAGDataStore talks to a local server that checks the API key and records each
// request body.
TEST(LightRAGRetrieverEndToEnd, AgainstALoopbackLightRAGServer) {
  const std::string key = "lr-e2e-secret";
  lightrag::testing::LoopbackServer server(key);
  auto store = std::make_shared<zorv_datastore::graph_data_store::LightRAGDataStore>(
      server.base_url(), zorv_datastore::graph_data_store::LightRAGDataStoreOptions{.api_key = key});
  auto retriever = std::make_shared<LightRAGRetriever>(store);

  auto chunks = std::get<std::vector<ChunkPtr>>(zorv_host::run(retriever->retrieve("Who designed it?")));
  // The server's context holds three chunks.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1]->id, "2");
  EXPECT_EQ(chunks[1]->content, "Babbage designed the Analytical Engine.");
  EXPECT_EQ(chunks[1]->metadata.dump(), R"({"file_path":"babbage.txt","source":"lightrag"})");
  EXPECT_EQ(chunks[1]->score, std::nullopt);

  // "filters" is passed here too; the request check below shows it never left the client.
  GraphResult dict = zorv_host::run(
      retriever->retrieve("q", Dict{{"top_k", 2}, {"chunk_top_k", 1}, {"mode", "local"}, {"filters", Dict{}}},
                          nullptr, ReturnType::DICT));
  const Json& parts = std::get<Json>(dict);
  EXPECT_EQ(parts["nodes"].size(), 2u);
  EXPECT_EQ(parts["edges"].size(), 2u);
  EXPECT_EQ(parts["chunks"].size(), 1u);
  EXPECT_EQ(
      parts["edges"][1].dump(),
      R"({"id":2,"entity_source":"Charles Babbage","entity_target":"Analytical Engine","description":"designed",)"
      R"("created_at":"2024-05-01 10:00:04","file_path":"babbage.txt"})");

  auto strings = std::get<std::vector<std::string>>(
      zorv_host::run(retriever->retrieve("q", Dict{{"chunk_top_k", 2}}, nullptr, ReturnType::STRINGS)));
  EXPECT_EQ(strings, (std::vector<std::string>{"Ada Lovelace wrote the first published program.",
                                               "Babbage designed the Analytical Engine."}));

  Value answer = zorv_host::run(retriever->run(Kwargs{
      {"query", "Who is Ada?"}, {"retrieval_params", Dict{{"only_need_context", false}, {"top_k", 1}}}}));
  EXPECT_EQ(answer, Value("Answer to 'Who is Ada?' in mix mode: Ada Lovelace is a mathematician."));

  // One request per retrieve or run call above, in order: index 1 is the DICT call and index 3 the
  // run call.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].body["mode"], "local");
  EXPECT_EQ(requests[1].body["top_k"], 2);
  EXPECT_EQ(requests[1].body["chunk_top_k"], 1);
  EXPECT_EQ(requests[1].body["only_need_context"], true);
  EXPECT_FALSE(requests[1].body.contains("filters"));
  EXPECT_EQ(requests[3].body["only_need_context"], false);
  for (const auto& request : requests) EXPECT_EQ(request.api_key, key);

  // A store built without the key is turned away with 401, raised as LightRAGServerError.
  auto keyless = std::make_shared<LightRAGRetriever>(
      std::make_shared<zorv_datastore::graph_data_store::LightRAGDataStore>(server.base_url()));
  EXPECT_EQ(message_of<zorv_datastore::graph_data_store::LightRAGServerError>(keyless->retrieve("q")),
            "LightRAG server error 401: Invalid API Key");
}

}  // namespace
}  // namespace zorv_retrieval::retriever::graph_retriever
