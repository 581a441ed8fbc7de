/*
 * Implements the base chunk processor's checks and event texts. `_run` reads the "chunks" argument
 * into chunk pointers, and `process_chunks` refuses null items before awaiting the subclass's
 * `_process_chunks`. The two formatters build the start and finish texts from `type_name` and list
 * sizes.
 */
#include "zorv_retrieval/chunk_processor/chunk_processor.hpp"

#include <utility>

namespace zorv_retrieval::chunk_processor {

using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;

zorv_host::Task<std::vector<ChunkPtr>> BaseChunkProcessor::process_chunks(std::vector<ChunkPtr> chunks) {
  for (const auto& chunk : chunks) {
    // Every item is checked before the hook runs, so one null anywhere means nothing is processed.
    if (!chunk) throw zorv_host::ValueError("All items in the chunks list must be of type Chunk.");
  }
  co_return co_await _process_chunks(std::move(chunks));
}

zorv_host::Task<zorv_host::Value> BaseChunkProcessor::_run(zorv_host::Kwargs kwargs) {
  const zorv_host::Value* value = kwargs.find("chunks");
  std::vector<ChunkPtr> chunks;
  bool valid = value != nullptr && value->is_list();
  if (valid) {
    const zorv_host::List& items = value->as_list();
    chunks.reserve(items.size());
    for (const auto& item : items) {
      // One bad item clears `valid` and stops the copy; the partly filled vector is dropped by the
      // throw below.
      if (!item.is<Chunk>()) {
        valid = false;
        break;
      }
      chunks.push_back(item.as<Chunk>());
    }
  }
  if (!valid) {
    throw zorv_host::ValueError(
        "The input kwargs for chunk processor must include a `chunks` key of type `list[Chunk]`.");
  }
  // Goes through `process_chunks`, not the hook directly, so the null check applies here too.
  co_return zorv_host::to_value(co_await process_chunks(std::move(chunks)));
}

zorv_host::Task<std::vector<ChunkPtr>> BaseChunkProcessor::_process_chunks(std::vector<ChunkPtr>) {
  throw zorv_host::NotImplementedError();
}

std::optional<std::string> BaseChunkProcessor::_format_input_event(
    const zorv_host::Kwargs& input_dict) const {
  std::string text = "[Start '" + type_name() + "']";
  const zorv_host::Value* chunks = input_dict.find("chunks");
  // A missing or non-list value still gets the headline, so refused input is still announced.
  if (chunks != nullptr && chunks->is_list()) {
    text += " Processing " + std::to_string(chunks->as_list().size()) + " chunks.";
  }
  return text;
}

std::optional<std::string> BaseChunkProcessor::_format_output_event(const zorv_host::Value& output) const {
  std::string text = "[Finished '" + type_name() + "']";
  if (output.is_list()) {
    text += " Successfully returned " + std::to_string(output.as_list().size()) + " processed chunks.";
  }
  return text;
}

}  // namespace zorv_retrieval::chunk_processor
