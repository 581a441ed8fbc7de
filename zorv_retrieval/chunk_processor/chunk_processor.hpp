#pragma once
// The base of every chunk processor: a component that takes a list of chunks and answers with a
// processed list of chunks.

#include <optional>
#include <string>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/schema/component.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::chunk_processor {

// Concrete processors implement `_process_chunks` and name themselves through `type_name`, which
// the event texts show.
//
// REQUIRES: the processor outlives every call awaited on it.
class BaseChunkProcessor : public zorv_core::schema::Component {
 public:
  // Checks that every item is a chunk (a null pointer is not one: ValueError "All items in the
  // chunks list must be of type Chunk.") and awaits `_process_chunks` with the same chunks.
  zorv_host::Task<std::vector<zorv_core::schema::ChunkPtr>> process_chunks(
      std::vector<zorv_core::schema::ChunkPtr> chunks);

 protected:
  BaseChunkProcessor() = default;

  // The framework road: reads the list under "chunks" (every other key is ignored) and returns the
  // result of `process_chunks` as a list. A missing key, a value that is not a list or an item that
  // is not a chunk raises ValueError "The input kwargs for chunk processor must include a `chunks`
  // key of type `list[Chunk]`." before anything is processed.
  zorv_host::Task<zorv_host::Value> _run(zorv_host::Kwargs kwargs) override;

  // The processing step of each concrete processor. The base's body raises NotImplementedError.
  virtual zorv_host::Task<std::vector<zorv_core::schema::ChunkPtr>> _process_chunks(
      std::vector<zorv_core::schema::ChunkPtr> chunks) = 0;

  // "[Start '<class>'] Processing <n> chunks." for the list under "chunks"; "[Start '<class>']"
  // alone when there is no list to count.
  std::optional<std::string> _format_input_event(const zorv_host::Kwargs& input_dict) const override;
  // "[Finished '<class>'] Successfully returned <n> processed chunks."; "[Finished '<class>']" alone
  // for a result that is not a list.
  std::optional<std::string> _format_output_event(const zorv_host::Value& output) const override;
};

}  // namespace zorv_retrieval::chunk_processor
