#pragma once
// One retrievable passage of text.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zorv_host/value.hpp"

namespace zorv_core::schema {

// A chunk built without metadata (or with a null one, as `{}` gives) has an empty object.
class Chunk : public zorv_host::Object {
 public:
  Chunk() = default;
  Chunk(std::string chunk_id, std::string chunk_content,
        zorv_host::Json chunk_metadata = zorv_host::Json::object(),
        std::optional<double> chunk_score = std::nullopt)
      : id(std::move(chunk_id)),
        content(std::move(chunk_content)),
        metadata(chunk_metadata.is_null() ? zorv_host::Json::object() : std::move(chunk_metadata)),
        score(chunk_score) {}

  std::string type_name() const override { return "Chunk"; }
  std::string repr() const override;

  std::string id;  // identity used for de-duplication and fusion
  std::string content;
  zorv_host::Json metadata = zorv_host::Json::object();  // a JSON object
  std::optional<double> score;                           // none until a store or a fusion scores the chunk
};

using ChunkPtr = std::shared_ptr<Chunk>;

inline ChunkPtr make_chunk(std::string id, std::string content,
                           zorv_host::Json metadata = zorv_host::Json::object(),
                           std::optional<double> score = std::nullopt) {
  return std::make_shared<Chunk>(std::move(id), std::move(content), std::move(metadata), score);
}

}  // namespace zorv_core::schema
