#include "zorv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zorv_host/sha256.hpp"
#include "zorv_retrieval/constants.hpp"

namespace zorv_retrieval::chunk_processor {
namespace {

using zorv_core::schema::Chunk;
using zorv_core::schema::ChunkPtr;

// A digest is uniformly distributed already: its first eight bytes are a good hash.
struct DigestHash {
  std::size_t operator()(const zorv_host::Sha256Digest& digest) const noexcept {
    std::uint64_t head = 0;
    std::memcpy(&head, digest.data(), sizeof head);
    return static_cast<std::size_t>(head);
  }
};

// The first chunk of one content and the chunks that repeated it, in input order.
struct Kept {
  const ChunkPtr* chunk;
  std::vector<const Chunk*> dupes;
};

// The host's name of the type of a JSON value, as its messages print it.
std::string python_type_name(const zorv_host::Json& value) {
  switch (value.type()) {
    case zorv_host::Json::value_t::null:
      return "NoneType";
    case zorv_host::Json::value_t::boolean:
      return "bool";
    case zorv_host::Json::value_t::number_integer:
    case zorv_host::Json::value_t::number_unsigned:
      return "int";
    case zorv_host::Json::value_t::number_float:
      return "float";
    case zorv_host::Json::value_t::string:
      return "str";
    case zorv_host::Json::value_t::array:
      return "list";
    case zorv_host::Json::value_t::binary:
      return "bytes";
    default:
      return "dict";
  }
}

ChunkPtr with_dupes_record(const Chunk& kept, const std::vector<const Chunk*>& dupes) {
  // The record is added to a copy of the kept chunk's entries, which must be a mapping.
  if (!kept.metadata.is_object()) {
    throw zorv_host::TypeError("'" + python_type_name(kept.metadata) + "' object is not a mapping");
  }
  zorv_host::Json record = zorv_host::Json::object();
  // Ids that pass the id test are distinct, so entries are appended without a key search.
  auto& entries = record.get_ref<zorv_host::Json::object_t&>();
  entries.reserve(dupes.size());
  for (const Chunk* dupe : dupes) entries.emplace_back(dupe->id, dupe->metadata);
  zorv_host::Json metadata = kept.metadata;
  metadata[std::string(DUPES_METADATA)] = std::move(record);
  return std::make_shared<Chunk>(kept.id, kept.content, std::move(metadata));
}

}  // namespace

zorv_host::Task<std::vector<ChunkPtr>> DedupeChunkProcessor::_process_chunks(std::vector<ChunkPtr> chunks) {
  // Ids of the chunks that passed the id test; views into `chunks`, which outlives the maps.
  std::unordered_set<std::string_view> id_set;
  std::unordered_map<zorv_host::Sha256Digest, std::size_t, DigestHash> content_hash_map;
  std::vector<Kept> kept;
  id_set.reserve(chunks.size());
  content_hash_map.reserve(chunks.size());

  for (const auto& chunk : chunks) {
    if (!id_set.insert(chunk->id).second) continue;
    auto [entry, added] = content_hash_map.try_emplace(zorv_host::sha256(chunk->content), kept.size());
    if (added) {
      kept.push_back(Kept{&chunk, {}});
    } else {
      kept[entry->second].dupes.push_back(chunk.get());
    }
  }

  std::vector<ChunkPtr> result;
  result.reserve(kept.size());
  for (const auto& entry : kept) {
    result.push_back(entry.dupes.empty() ? *entry.chunk : with_dupes_record(**entry.chunk, entry.dupes));
  }
  co_return result;
}

}  // namespace zorv_retrieval::chunk_processor
