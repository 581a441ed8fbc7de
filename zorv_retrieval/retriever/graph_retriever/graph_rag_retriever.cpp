/*
 * Adapts graph retrievers to the framework. _run checks the kwargs, awaits the subclass's retrieve
 * and turns its GraphResult into a host Value through graph_result_to_value; _format_output_event
 * turns that Value into the finish-event text. ToValue has one overload per variant alternative,
 * so std::visit picks the conversion for whichever shape retrieve returned.
 */
#include "zorv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

#include <nlohmann/json.hpp>

#include "zorv_core/utils/chunk_message.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

using zorv_core::schema::Chunk;
using zorv_host::Value;

namespace {

struct ToValue {
  Value operator()(const std::vector<ChunkPtr>& chunks) const { return zorv_host::to_value(chunks); }
  Value operator()(const std::vector<std::string>& texts) const {
    // Each string becomes one list item, in the same order.
    zorv_host::List list(texts.begin(), texts.end());
    return Value(std::move(list));
  }
  Value operator()(const std::string& text) const { return Value(text); }
  Value operator()(const zorv_host::Json& json) const { return Value::from_json(json); }
};

}  // namespace

Value graph_result_to_value(const GraphResult& result) { return std::visit(ToValue{}, result); }

zorv_host::Task<GraphResult> BaseGraphRAGRetriever::retrieve(std::string, std::optional<zorv_host::Dict>,
                                                             zorv_core::event::EventEmitterPtr,
                                                             zorv_host::Kwargs) {
  throw zorv_host::NotImplementedError();
}

zorv_host::Task<Value> BaseGraphRAGRetriever::_run(zorv_host::Kwargs kwargs) {
  // find yields null for an absent key, so a missing query and a non-string one are refused alike.
  const Value* query = kwargs.find("query");
  if (!query || !query->is_str() || zorv_host::is_blank(query->as_str())) {
    throw zorv_host::ValueError("The input kwargs for retriever must include a non-empty `query` key of type `str`.");
  }
  std::optional<zorv_host::Dict> retrieval_params;
  if (const Value* params = kwargs.find("retrieval_params")) {
    if (!params->is_dict()) throw zorv_host::ValueError("The `retrieval_params` must be of type `dict`.");
    retrieval_params = params->as_dict();
  }
  zorv_core::event::EventEmitterPtr emitter;
  // None counts as absent, leaving the emitter null.
  if (const Value* given = kwargs.find("event_emitter"); given && !given->is_none()) {
    if (!given->is<zorv_core::event::EventEmitter>()) {
      throw zorv_host::TypeError("`event_emitter` must be an EventEmitter or None, got " + given->type_name());
    }
    emitter = given->as<zorv_core::event::EventEmitter>();
  }
  // Only the three checked values are forwarded; retrieve gets its default kwargs.
  co_return graph_result_to_value(co_await retrieve(query->as_str(), std::move(retrieval_params), std::move(emitter)));
}

std::optional<std::string> BaseGraphRAGRetriever::_format_output_event(const Value& output) const {
  std::string text = "[Finished " + zorv_host::repr_string(type_name()) +
                     "] Successfully retrieved data from the graph.";
  // Falsy output, such as an empty list or string, gets the header line alone.
  if (!zorv_host::truthy(output)) return text;
  if (output.is_str()) return text + "\n" + output.as_str();
  if (output.is_list()) {
    const auto& items = output.as_list();
    bool all_chunks = true;
    // The whole list is checked first, so one item that is not a chunk makes every item print by
    // its string form, with no separator between items.
    for (const auto& item : items) all_chunks = all_chunks && item.is<Chunk>();
    int rank = 0;
    for (const auto& item : items) {
      text += all_chunks ? zorv_core::utils::format_chunk_message(*item.as<Chunk>(), ++rank) : zorv_host::str(item);
    }
    return text;
  }
  if (output.is_dict()) return text + "\n" + zorv_host::str(output);
  return text;
}

}  // namespace zorv_retrieval::retriever::graph_retriever
