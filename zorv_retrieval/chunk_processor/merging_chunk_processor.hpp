#pragma once
// Merges chains of adjacent chunks (chunks that name each other as previous or next chunk in their
// metadata) into longer chunks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/constants.hpp"
#include "zorv_core/utils/merger.hpp"
#include "zorv_retrieval/chunk_processor/chunk_processor.hpp"

namespace zorv_retrieval::chunk_processor {

// The link value that stands for "no adjacent chunk"; a chunk whose metadata lacks a link key
// reads it there.
inline constexpr std::string_view NULL_CHUNK_ID = "-";

// Processing a list of chunks:
//
// 1. Flattening. Duplicates recorded on a chunk by `DedupeChunkProcessor` (the "dupes" record) are
//    re-created in front of it: each as a new chunk with the duplicate's id, the kept chunk's
//    content and the duplicate's recorded metadata, so that it links into its own document. The
//    "dupes" entry is deleted from the caller's chunk. Each input chunk and its recorded duplicates
//    form one duplicate group.
// 2. Gathering. The first chunk whose id no group took yet starts a group; the group takes, in
//    passes over the remaining chunks in list order, every chunk whose id a member names as its
//    previous or next chunk (a chunk with an id some group already took is never taken again, so of
//    several chunks with one id usually only the first survives). A chunk tested before its id
//    became wanted joins in the next pass; the order in which members join breaks ties below.
// 3. Ordering. From the starting chunk the group is walked along previous links to the front and
//    next links to the back, each step taking the earliest-joined unplaced member with the wanted
//    id. When both directions have ended while members are left (a side branch, a repeated id, a
//    member whose id is "-"), the earliest-joined unplaced member starts a walk of its own among
//    the members left; every walk becomes a merged chunk of its own, so no member is lost.
// 4. Merging. Each walk becomes a new chunk (no score): id and content from the two string
//    mergers over the ids and contents in reading order, metadata from the metadata merger with
//    "merged_ids" set to the ids in reading order. Merged chunks keep the order of their groups.
// 5. Coverage. Merged chunks are visited longest first (a stable order); a chunk is dropped when,
//    at each of its ids' turn, some duplicate group holding that id was already covered by a chunk
//    visited before it or by its own earlier ids. Every visited chunk covers the groups of all its
//    ids, whether kept or not. The kept chunks are returned in merged order.
//
// The caller's chunks are never returned; apart from the deleted "dupes" entries they are left as
// they were.
//
// REQUIRES: the processor outlives every call awaited on it.
class MergingChunkProcessor : public BaseChunkProcessor {
 public:
  // A null `metadata_merger` gets a default `ChunkMetadataMerger`. An empty id or content merger is
  // refused with TypeError when a call first needs it.
  explicit MergingChunkProcessor(
      std::string prev_chunk_id_metadata = std::string(zorv_core::DefaultChunkMetadata::PREV_CHUNK_ID),
      std::string next_chunk_id_metadata = std::string(zorv_core::DefaultChunkMetadata::NEXT_CHUNK_ID),
      zorv_core::utils::StringMerger id_merger_func = default_id_merger(),
      zorv_core::utils::StringMerger content_merger_func = default_content_merger(),
      std::shared_ptr<const zorv_core::utils::ChunkMetadataMerger> metadata_merger = nullptr);

  std::string type_name() const override { return "MergingChunkProcessor"; }

  const std::string& prev_chunk_id_metadata() const noexcept { return prev_chunk_id_metadata_; }
  const std::string& next_chunk_id_metadata() const noexcept { return next_chunk_id_metadata_; }
  const zorv_core::utils::StringMerger& id_merger_func() const noexcept { return id_merger_func_; }
  const zorv_core::utils::StringMerger& content_merger_func() const noexcept { return content_merger_func_; }
  const zorv_core::utils::ChunkMetadataMerger& metadata_merger() const noexcept { return *metadata_merger_; }

  // The defaults: ids joined with "-", contents joined with their overlaps removed.
  static const zorv_core::utils::StringMerger& default_id_merger();
  static const zorv_core::utils::StringMerger& default_content_merger();

 protected:
  zorv_host::Task<std::vector<zorv_core::schema::ChunkPtr>> _process_chunks(
      std::vector<zorv_core::schema::ChunkPtr> chunks) override;

 private:
  std::string prev_chunk_id_metadata_;
  std::string next_chunk_id_metadata_;
  zorv_core::utils::StringMerger id_merger_func_;
  zorv_core::utils::StringMerger content_merger_func_;
  std::shared_ptr<const zorv_core::utils::ChunkMetadataMerger> metadata_merger_;
};

}  // namespace zorv_retrieval::chunk_processor
