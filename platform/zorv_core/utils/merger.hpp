#pragma once
// Merging the ids, contents and metadata of a chain of adjacent chunks into one chunk.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/constants.hpp"
#include "zorv_host/value.hpp"

namespace zorv_core::utils {

// Merges a list of strings into one.
using StringMerger = std::function<std::string(const std::vector<std::string>&)>;

struct MergerMethod {
  // Joins the strings with `delimiter` between neighbours. The default "-" suits chunk ids: the
  // merged id of "a", "b", "c" is "a-b-c". An empty list gives "".
  static StringMerger concatenate(std::string delimiter = "-");

  // Joins the strings in order, dropping from each one its longest prefix that the text merged so
  // far already ends with, so that overlapping windows of one document read once: "Hello wor",
  // "world" -> "Hello world". A string wholly contained at the end of the text so far adds nothing.
  // Overlaps are whole UTF-8 code points. An empty list gives "".
  static StringMerger merge_overlapping_strings();
};

// Merges the metadata dictionaries of the chunks of one chain, given in reading order, into a new
// dictionary: keys in the order they first appear, the first value seen for each key winning,
// except the neighbour links: the previous-chunk key takes the value of the first dictionary that
// has it and the next-chunk key that of the last one, so that the merged chunk links to the
// neighbours of the whole chain.
class ChunkMetadataMerger {
 public:
  explicit ChunkMetadataMerger(
      std::string prev_chunk_id_key = std::string(DefaultChunkMetadata::PREV_CHUNK_ID),
      std::string next_chunk_id_key = std::string(DefaultChunkMetadata::NEXT_CHUNK_ID));

  // TypeError when an entry is not a JSON object. The result shares nothing with the inputs.
  zorv_host::Json merge(const std::vector<zorv_host::Json>& metadatas) const;
  // The same over dictionaries held elsewhere (the chunks' own), read in place.
  zorv_host::Json merge(const std::vector<const zorv_host::Json*>& metadatas) const;

 private:
  std::string prev_chunk_id_key_;
  std::string next_chunk_id_key_;
};

}  // namespace zorv_core::utils
