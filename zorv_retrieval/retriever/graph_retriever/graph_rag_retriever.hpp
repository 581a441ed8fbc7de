#pragma once
// The base of the retrievers that query a knowledge graph: the framework entry, the abstract
// `retrieve` and the finish-event text.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorv_core/event/event_emitter.hpp"
#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/schema/component.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::retriever::graph_retriever {

using zorv_core::schema::ChunkPtr;

// A graph retrieval's result, in one of the shapes of `ReturnType`: chunks, one text per item,
// one text, or a JSON dictionary.
using GraphResult = std::variant<std::vector<ChunkPtr>, std::vector<std::string>, std::string, zorv_host::Json>;

// The result as the framework road returns it: a list of chunks or strings, a string, a dict.
zorv_host::Value graph_result_to_value(const GraphResult& result);

// REQUIRES: one event loop per instance; the base keeps no state, so overlapping calls are as safe
// as the concrete retriever makes them.
class BaseGraphRAGRetriever : public zorv_core::schema::Component {
 public:
  // Retrieves for `query`. `retrieval_params` are the back end's options, `event_emitter` is
  // passed along or ignored, `kwargs` carries further options (such as the result shape).
  // The base raises NotImplementedError when a subclass calls up to it.
  virtual zorv_host::Task<GraphResult> retrieve(std::string query,
                                                std::optional<zorv_host::Dict> retrieval_params = std::nullopt,
                                                zorv_core::event::EventEmitterPtr event_emitter = nullptr,
                                                zorv_host::Kwargs kwargs = {}) = 0;

 protected:
  BaseGraphRAGRetriever() = default;

  // Reads "query" (a non-blank string, passed on unstripped), "retrieval_params" (a dict when
  // given) and "event_emitter", in that order of checks; every other key is ignored, so a run
  // through the framework yields the retriever's default result shape.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // "[Finished '<class>'] Successfully retrieved data from the graph." followed by the result:
  // nothing for an empty or false one, a line break and the text for a string, the chunk entries
  // (ranks from 1) or the items' string forms run together for a list, a line break and the
  // dictionary's string form for a dict; nothing for any other value.
  std::optional<std::string> _format_output_event(const zorv_host::Value& output) const override;
};

}  // namespace zorv_retrieval::retriever::graph_retriever
