#pragma once
// Drops chunks whose id or content repeats an earlier chunk, recording content duplicates on the
// chunk that is kept.

#include <string>
#include <vector>

#include "zorv_retrieval/chunk_processor/chunk_processor.hpp"

namespace zorv_retrieval::chunk_processor {

// One pass over the chunks, in order:
// - a chunk whose id repeats the id of an earlier chunk that passed this test is dropped and
//   recorded nowhere;
// - a chunk whose content (compared byte for byte, through its SHA-256 digest) repeats an earlier
//   passing chunk's content is dropped and recorded on that earlier chunk.
// The result keeps the first chunk of each content, in input order. A chunk without content
// duplicates comes back as the caller's object; a chunk with some is replaced by a new chunk (no
// score) whose metadata is a copy of the kept chunk's with the "dupes" record set: a dictionary from
// each duplicate's id to a copy of its metadata, in input order, replacing any "dupes" entry the kept
// chunk already had. The caller's chunks are never changed. A kept chunk with content duplicates
// whose metadata is not an object is the host's TypeError "'<type>' object is not a mapping".
//
// REQUIRES: as for every chunk processor (see `BaseChunkProcessor`).
class DedupeChunkProcessor : public BaseChunkProcessor {
 public:
  DedupeChunkProcessor() = default;

  std::string type_name() const override { return "DedupeChunkProcessor"; }

 protected:
  zorv_host::Task<std::vector<zorv_core::schema::ChunkPtr>> _process_chunks(
      std::vector<zorv_core::schema::ChunkPtr> chunks) override;
};

}  // namespace zorv_retrieval::chunk_processor
