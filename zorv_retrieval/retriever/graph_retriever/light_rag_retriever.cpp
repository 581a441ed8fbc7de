/*
 * Turns the text a LightRAG store returns for a query into the shape the caller asked for. The two
 * `retrieve` overloads normalise their arguments and hand off to `retrieve_as`, which builds the
 * `QueryParam` through `query_param_of` and awaits the store. It then either returns the raw text
 * or parses it into sections. Each section is located by `section_payload` and read by
 * `read_section` with the lenient JSON reader. The records are then built into chunks, nodes or
 * edges by `chunk_of`, `node_of` and `edge_of`, which validate with the same `integer_field` and
 * `text_field` helpers that the models' `from_json` use. Record builders treat a missing text key
 * as null, while `from_json` defaults it to an empty string.
 */
#include "zorv_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "lightrag/query_param.hpp"
#include "zorv_host/lenient_json.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

using zorv_core::schema::Chunk;
using zorv_host::Json;
using zorv_host::Value;

namespace {

// ---- Field validation ----

constexpr std::string_view kNotAnInteger = "Input should be a valid integer";

// Accepts a JSON integer, a finite whole float or a decimal string with at most one sign. For
// example, 3.0 gives 3 and "+7" gives 7, while 2.5, "12abc", "+-7" and "" are refused. Every
// refusal raises a validation error that names the model and the field.
std::int64_t integer_field(std::string_view model, std::string_view field, const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned JSON value above INT64_MAX, such as 2^63, is refused here before
    // `get<std::int64_t>` could wrap it into a negative number.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      zorv_host::raise_validation_error(model, field,
                                        std::string(kNotAnInteger) + ", the number is out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // NaN and the infinities fail `isfinite`, and a fractional number differs from its truncation,
    // so 4.5 is refused while -0.0 passes as 0.
    if (!std::isfinite(number) || number != std::trunc(number)) {
      zorv_host::raise_validation_error(model, field,
                                        std::string(kNotAnInteger) + ", got a number with a fractional part");
    }
    // 2^63 is the first whole double beyond the range.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
      zorv_host::raise_validation_error(model, field,
                                        std::string(kNotAnInteger) + ", the number is out of range");
    }
    // The cast is defined only because both range checks above have already passed.
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    std::string_view digits = value.get_ref<const std::string&>();
    // `std::from_chars` does not accept a leading '+', so one is stripped here and remembered.
    const bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // After a stripped '+', `from_chars` would still accept a '-', so "+-3" is refused explicitly.
    // The end-pointer test refuses trailing text, and an overflowing string sets `error`.
    if (!digits.empty() && !(plus && digits.front() == '-') && error == std::errc() &&
        end == digits.data() + digits.size()) {
      return number;
    }
    zorv_host::raise_validation_error(model, field,
                                      std::string(kNotAnInteger) + ", unable to parse string as an integer");
  }
  // Reached for booleans, null, arrays and objects, which are not numbers in nlohmann's JSON.
  zorv_host::raise_validation_error(model, field, kNotAnInteger);
}

// Takes the value by value so that the string can be moved out rather than copied. An explicit
// null gives nullopt, not the empty-string default of `Fields`.
std::optional<std::string> text_field(std::string_view model, std::string_view field, Json value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) zorv_host::raise_validation_error(model, field, "Input should be a valid string");
  return std::move(value.get_ref<std::string&>());
}

// The inverse of `text_field` for output: nullopt becomes JSON null.
Json text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A function-local static, so that `get` can return a reference that stays valid when a key is
// absent.
const Json& null_json() {
  static const Json null;
  return null;
}

// The value of `key` in `record`, or null when absent.
const Json& get(const Json& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? null_json() : *it;
}

// The value of `key` moved out of `record`, or null when absent.
Json take(Json& record, std::string_view key) {
  // Mutates `record`, so each key should be taken only once per record.
  auto it = record.find(key);
  return it == record.end() ? Json() : std::move(*it);
}

// The value of `key` in `record`, or `fallback` when absent.
const Json& get(const Json& record, std::string_view key, const Json& fallback) {
  auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}

// The id used by the node and edge converters when a record has no "id" key, so such records get
// id 0.
const Json& zero_json() {
  static const Json zero = 0;
  return zero;
}

void require_object(std::string_view model, const Json& fields) {
  // The field name is empty because the whole input, not one field, is wrong.
  if (!fields.is_object()) zorv_host::raise_validation_error(model, "", "Input should be a valid dictionary");
}

// ---- Models from records ----

LightRAGNode node_of(Json& record, const Json& id) {
  constexpr std::string_view kModel = "LightRAGNode";
  // Every text key is moved out of the record, and an absent key gives null and hence nullopt.
  return LightRAGNode({.id = integer_field(kModel, "id", id),
                       .entity = text_field(kModel, "entity", take(record, "entity")),
                       .type = text_field(kModel, "type", take(record, "type")),
                       .description = text_field(kModel, "description", take(record, "description")),
                       .created_at = text_field(kModel, "created_at", take(record, "created_at")),
                       .file_path = text_field(kModel, "file_path", take(record, "file_path"))});
}

// The key parameters let the store's "entity1" and "entity2" fill `entity_source` and
// `entity_target`.
LightRAGEdge edge_of(Json& record, const Json& id, std::string_view source_key, std::string_view target_key) {
  constexpr std::string_view kModel = "LightRAGEdge";
  return LightRAGEdge({.id = integer_field(kModel, "id", id),
                       .entity_source = text_field(kModel, "entity_source", take(record, source_key)),
                       .entity_target = text_field(kModel, "entity_target", take(record, target_key)),
                       .description = text_field(kModel, "description", take(record, "description")),
                       .created_at = text_field(kModel, "created_at", take(record, "created_at")),
                       .file_path = text_field(kModel, "file_path", take(record, "file_path"))});
}

// The host's string form of a record's id: "3" for 3, "None" for a missing one. Integers beyond
// the signed range keep every digit.
std::string id_text(const Json& id) {
  // Unsigned values are printed directly, so 18446744073709551615 keeps every digit instead of
  // passing through `Value`.
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  return zorv_host::str(Value::from_json(id));
}

ChunkPtr chunk_of(Json& record) {
  Json content = take(record, "content");
  // Content is the only required chunk field; a missing or non-string value refuses the record,
  // and the caller's catch then empties the whole chunk section.
  if (!content.is_string())
    zorv_host::raise_validation_error("Chunk", "content", "Input should be a valid string");
  Json metadata = Json::object();
  // The metadata object is built fresh, so other record keys are dropped; an absent file path
  // stays null.
  metadata["file_path"] = take(record, "file_path");
  metadata["source"] = "lightrag";
  // The id is only read, not taken, and `id_text` turns a missing id into its none form.
  return zorv_core::schema::make_chunk(id_text(get(record, "id")), std::move(content.get_ref<std::string&>()),
                                       std::move(metadata));
}

Json chunk_json(const Chunk& chunk) {
  // The score is JSON null when the chunk has none.
  return Json{{"id", chunk.id},
              {"content", chunk.content},
              {"metadata", chunk.metadata},
              {"score", chunk.score ? Json(*chunk.score) : Json(nullptr)}};
}

// ---- Sections ----

// The payload of the section opened by `marker`: the text after its first occurrence, up to its
// next occurrence and then up to the first `stop` marker (when given), without leading white space.
// (Trailing white space needs no stripping: the reader ignores whatever follows the value.) None
// when the marker does not occur.
std::optional<std::string_view> section_payload(std::string_view text, LightRAGRetrievalSection marker,
                                                std::optional<LightRAGRetrievalSection> stop) {
  std::string_view open = to_string(marker);
  // Example with text "x<E>[1]<R>[2]<E>y", marker E and stop R: `start` lands just after the first
  // E. The next E bounds the part as "[1]<R>[2]", and the stop then cuts it to "[1]".
  std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  // With no second occurrence, `find` returns npos; the length npos - start is then larger than
  // the rest, so `substr` keeps everything after the marker.
  std::string_view part = text.substr(start, text.find(open, start) - start);
  // A missing stop marker makes `find` return npos, and `substr(0, npos)` keeps the whole part.
  if (stop) part = part.substr(0, part.find(to_string(*stop)));
  return zorv_host::lstrip(part);
}

// Reads the records of one section and builds one item per record, in record order.
template <class Item, class Build>
std::vector<Item> read_section(std::string_view text, LightRAGRetrievalSection marker,
                               std::optional<LightRAGRetrievalSection> stop, Build build) {
  std::optional<std::string_view> payload = section_payload(text, marker, stop);
  if (!payload) return {};
  Json records = zorv_host::read_lenient_json(*payload);
  // A null, empty object or empty string counts as an empty section and raises no error. An empty
  // array gives the same result through the loop below.
  if (records.is_null() || ((records.is_object() || records.is_string()) && records.empty())) return {};
  if (!records.is_array()) {
    // Any other non-array shape throws, which the converters turn into a warning and an empty
    // list.
    throw zorv_host::TypeError("expected a list of records, got " + zorv_host::json_value_type_name(records));
  }
  std::vector<Item> items;
  items.reserve(records.size());
  // Records are iterated by non-const reference because the builders move values out of them.
  for (Json& record : records) {
    if (!record.is_object()) {
      throw zorv_host::TypeError("expected each record to be an object, got " +
                                 zorv_host::json_value_type_name(record));
    }
    items.push_back(build(record));
  }
  return items;
}

}  // namespace

// ---- Models ----

LightRAGNode::LightRAGNode(Fields fields)
    : id(*fields.id),
      entity(std::move(fields.entity)),
      type(std::move(fields.type)),
      description(std::move(fields.description)),
      created_at(std::move(fields.created_at)),
      file_path(std::move(fields.file_path)) {}

// The presence check must come before the const `operator[]`, which nlohmann does not define for a
// missing key.
LightRAGNode LightRAGNode::from_json(const Json& fields) {
  constexpr std::string_view kModel = "LightRAGNode";
  require_object(kModel, fields);
  if (!fields.contains("id")) zorv_host::raise_validation_error(kModel, "id", "Field required");
  // Absent text keys read as "", so {"id": 1} gives an entity of "". An explicit null still gives
  // nullopt, so {"id": 1, "entity": null} has no entity.
  const Json empty = "";
  return LightRAGNode({.id = integer_field(kModel, "id", fields["id"]),
                       .entity = text_field(kModel, "entity", get(fields, "entity", empty)),
                       .type = text_field(kModel, "type", get(fields, "type", empty)),
                       .description = text_field(kModel, "description", get(fields, "description", empty)),
                       .created_at = text_field(kModel, "created_at", get(fields, "created_at", empty)),
                       .file_path = text_field(kModel, "file_path", get(fields, "file_path", empty))});
}

// Nullopt fields become JSON null rather than being left out, so all six keys are always present.
Json LightRAGNode::to_json() const {
  return Json{{"id", id},
              {"entity", text_json(entity)},
              {"type", text_json(type)},
              {"description", text_json(description)},
              {"created_at", text_json(created_at)},
              {"file_path", text_json(file_path)}};
}

LightRAGEdge::LightRAGEdge(Fields fields)
    : id(*fields.id),
      entity_source(std::move(fields.entity_source)),
      entity_target(std::move(fields.entity_target)),
      description(std::move(fields.description)),
      created_at(std::move(fields.created_at)),
      file_path(std::move(fields.file_path)) {}

// Applies the same rules as `LightRAGNode::from_json`, with the edge's own field names.
LightRAGEdge LightRAGEdge::from_json(const Json& fields) {
  constexpr std::string_view kModel = "LightRAGEdge";
  require_object(kModel, fields);
  if (!fields.contains("id")) zorv_host::raise_validation_error(kModel, "id", "Field required");
  const Json empty = "";
  return LightRAGEdge(
      {.id = integer_field(kModel, "id", fields["id"]),
       .entity_source = text_field(kModel, "entity_source", get(fields, "entity_source", empty)),
       .entity_target = text_field(kModel, "entity_target", get(fields, "entity_target", empty)),
       .description = text_field(kModel, "description", get(fields, "description", empty)),
       .created_at = text_field(kModel, "created_at", get(fields, "created_at", empty)),
       .file_path = text_field(kModel, "file_path", get(fields, "file_path", empty))});
}

Json LightRAGEdge::to_json() const {
  return Json{{"id", id},
              {"entity_source", text_json(entity_source)},
              {"entity_target", text_json(entity_target)},
              {"description", text_json(description)},
              {"created_at", text_json(created_at)},
              {"file_path", text_json(file_path)}};
}

LightRAGRetrievalResult::LightRAGRetrievalResult(Fields fields)
    : chunks(std::move(*fields.chunks)), nodes(std::move(*fields.nodes)), edges(std::move(*fields.edges)) {
  // The check runs after the vectors are moved in, and it lets `to_json` dereference every chunk
  // without testing for null.
  for (const auto& chunk : chunks) {
    if (!chunk)
      zorv_host::raise_validation_error("LightRAGRetrievalResult", "chunks", "Input should be a valid Chunk");
  }
}

Json LightRAGRetrievalResult::to_json() const {
  Json chunk_list = Json::array();
  for (const auto& chunk : chunks) chunk_list.push_back(chunk_json(*chunk));
  Json node_list = Json::array();
  for (const auto& node : nodes) node_list.push_back(node.to_json());
  Json edge_list = Json::array();
  for (const auto& edge : edges) edge_list.push_back(edge.to_json());
  return Json{
      {"chunks", std::move(chunk_list)}, {"nodes", std::move(node_list)}, {"edges", std::move(edge_list)}};
}

// ---- The retriever ----

LightRAGRetriever::LightRAGRetriever(DataStorePtr data_store) : data_store_(std::move(data_store)) {}

// The logger is looked up on each call by `type_name()`, so a subclass that overrides it logs
// under its own name.
std::shared_ptr<zorv_core::utils::Logger> LightRAGRetriever::_logger() const {
  return zorv_core::utils::LoggerManager().get_logger(type_name());
}

zorv_host::Task<GraphResult> LightRAGRetriever::retrieve(std::string query,
                                                         std::optional<zorv_host::Dict> retrieval_params,
                                                         zorv_core::event::EventEmitterPtr,
                                                         ReturnType return_type,
                                                         std::optional<bool> only_need_context) {
  // `weak_from_this().lock()` is null when the retriever is not owned by a `shared_ptr`; otherwise
  // it keeps the retriever alive for the whole task.
  return zorv_host::keep_alive(weak_from_this().lock(),
                               retrieve_as(std::move(query), std::move(retrieval_params), return_type,
                                           only_need_context ? Value(*only_need_context) : Value()));
}

zorv_host::Task<GraphResult> LightRAGRetriever::retrieve(std::string query,
                                                         std::optional<zorv_host::Dict> retrieval_params,
                                                         zorv_core::event::EventEmitterPtr,
                                                         zorv_host::Kwargs kwargs) {
  // Defaults to chunks. A "return_type" value that is not a string becomes nullopt, which
  // `retrieve_as` answers with the raw text.
  std::optional<ReturnType> return_type = ReturnType::CHUNKS;
  Value only_need_context;
  for (auto& [key, value] : kwargs) {
    if (key == "return_type") {
      return_type = value.is_str() ? parse_return_type(value.as_str()) : std::nullopt;
    } else if (key == "only_need_context") {
      only_need_context = std::move(value);
    } else if (key == "query" || key == "retrieval_params" || key == "event_emitter") {
      // The positional parameter names are refused by name here, because passing them again as
      // keywords would give them twice.
      throw zorv_host::TypeError("LightRAGRetriever.retrieve() got multiple values for argument '" + key +
                                 "'");
    } else {
      throw zorv_host::TypeError("LightRAGRetriever.retrieve() got an unexpected keyword argument '" + key +
                                 "'");
    }
  }
  return zorv_host::keep_alive(
      weak_from_this().lock(),
      retrieve_as(std::move(query), std::move(retrieval_params), return_type, std::move(only_need_context)));
}

namespace {

// Steps 1 and 2 of a retrieval: the LightRAG parameters from the caller's dict and flag.
lightrag::QueryParam query_param_of(const std::optional<zorv_host::Dict>& retrieval_params,
                                    Value only_need_context) {
  zorv_host::Dict params;
  if (retrieval_params) params = *retrieval_params;
  // The dict's flag is taken out so that it reaches `QueryParam` only once, through the precedence
  // below; "filters" is dropped outright.
  std::optional<Value> entry = params.take("only_need_context");
  params.erase("filters");
  zorv_host::Kwargs keywords;
  // An explicit argument wins even when it is false: false given with a dict value of true gives
  // false. With neither present, the flag is true.
  keywords.set("only_need_context", !only_need_context.is_none() ? std::move(only_need_context)
                                    : entry                      ? std::move(*entry)
                                                                 : Value(true));
  keywords.merge_new(std::move(params));
  // `from_kwargs` sees the flag first and then the remaining dict entries.
  return lightrag::QueryParam::from_kwargs(keywords);
}

}  // namespace

zorv_host::Task<GraphResult> LightRAGRetriever::retrieve_as(std::string query,
                                                            std::optional<zorv_host::Dict> retrieval_params,
                                                            std::optional<ReturnType> return_type,
                                                            Value only_need_context) {
  lightrag::QueryParam param = query_param_of(retrieval_params, std::move(only_need_context));
  // The flag is read before `param` is moved into the store call.
  const bool context_only = param.only_need_context;
  // The local copy holds a reference to the store for the length of the await.
  DataStorePtr store = data_store_;
  if (!store) throw zorv_host::none_has_no_attribute("query");
  std::string raw = co_await store->query(std::move(query), std::move(param));
  // With the flag false, the text is the store's answer rather than a context, so it is not
  // parsed. A nullopt return type also yields the raw text.
  if (!context_only || !return_type) co_return raw;
  switch (*return_type) {
    case ReturnType::CHUNKS:
      co_return _convert_to_chunks(raw);
    case ReturnType::DICT:
      co_return _postprocess_result(raw).to_json();
    case ReturnType::STRINGS: {
      std::vector<std::string> texts;
      // Parses the chunks and keeps only their contents, so a chunk section that fails to parse
      // gives an empty list here as well.
      for (const auto& chunk : _convert_to_chunks(raw)) texts.push_back(chunk->content);
      co_return texts;
    }
    case ReturnType::STRING:
      // Leaves the switch to return the context text as it is.
      break;
  }
  co_return raw;
}

LightRAGRetrievalResult LightRAGRetriever::_postprocess_result(std::string_view result) const {
  // The converters each catch their own errors, so a malformed entities section still leaves the
  // chunks and edges intact.
  auto chunks = _convert_to_chunks(result);
  auto nodes = _convert_to_nodes(result);
  auto edges = _convert_to_edges(result);
  return LightRAGRetrievalResult(
      {.chunks = std::move(chunks), .nodes = std::move(nodes), .edges = std::move(edges)});
}

std::vector<ChunkPtr> LightRAGRetriever::_convert_to_chunks(std::string_view result) const {
  try {
    // The chunk section has no stop marker; it runs to the next DOCUMENT_CHUNKS marker or to the
    // end of the text.
    return read_section<ChunkPtr>(result, LightRAGRetrievalSection::DOCUMENT_CHUNKS, std::nullopt, chunk_of);
  } catch (const zorv_host::Exception& e) {
    _logger()->warning("Error parsing chunks: " + std::string(e.what()) + ". Return empty list.");
    return {};
  }
}

std::vector<LightRAGNode> LightRAGRetriever::_convert_to_nodes(std::string_view result) const {
  try {
    // Entities end at the first RELATIONSHIPS marker, and a record without an id gets 0.
    return read_section<LightRAGNode>(
        result, LightRAGRetrievalSection::ENTITIES, LightRAGRetrievalSection::RELATIONSHIPS,
        [](Json& record) { return node_of(record, get(record, "id", zero_json())); });
  } catch (const zorv_host::Exception& e) {
    _logger()->warning("Error parsing nodes: " + std::string(e.what()) + ". Return empty list.");
    return {};
  }
}

std::vector<LightRAGEdge> LightRAGRetriever::_convert_to_edges(std::string_view result) const {
  try {
    // Relationships end at the first DOCUMENT_CHUNKS marker, and their ends come from the
    // "entity1" and "entity2" keys.
    return read_section<LightRAGEdge>(
        result, LightRAGRetrievalSection::RELATIONSHIPS, LightRAGRetrievalSection::DOCUMENT_CHUNKS,
        [](Json& record) { return edge_of(record, get(record, "id", zero_json()), "entity1", "entity2"); });
  } catch (const zorv_host::Exception& e) {
    _logger()->warning("Error parsing edges: " + std::string(e.what()) + ". Return empty list.");
    return {};
  }
}

}  // namespace zorv_retrieval::retriever::graph_retriever
