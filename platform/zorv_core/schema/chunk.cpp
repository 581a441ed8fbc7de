/*
 * Builds a chunk's repr: id and content quoted, metadata converted from JSON to a Value and
 * printed, and the score, or "None" when none is set.
 */
#include "zorv_core/schema/chunk.hpp"

#include <nlohmann/json.hpp>

namespace zorv_core::schema {

std::string Chunk::repr() const {
  std::string out = "Chunk(id=";
  out += zorv_host::repr_string(id);
  out += ", content=";
  out += zorv_host::repr_string(content);
  out += ", metadata=";
  out += zorv_host::repr(zorv_host::Value::from_json(metadata));
  out += ", score=";
  out += score ? zorv_host::repr_float(*score) : std::string("None");
  out += ')';
  return out;
}

}  // namespace zorv_core::schema
