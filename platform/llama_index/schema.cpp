/*
 * Gives scored nodes checked access to their node's fields, and builds text nodes whose id is the
 * SHA-256 hex of their text.
 */
#include "llama_index/schema.hpp"

#include "zorv_host/sha256.hpp"

namespace llama_index {

namespace {
const TextNode& node_of(const NodeWithScore& scored, const char* field) {
  // A null node raises the host's attribute error, carrying the name of the field that was read.
  if (!scored.node) throw zorv_host::none_has_no_attribute(field);
  return *scored.node;
}
}  // namespace

const std::string& NodeWithScore::id_() const { return node_of(*this, "id_").id_; }
const std::string& NodeWithScore::text() const { return node_of(*this, "text").text; }

NodeWithScore make_text_node(std::string text, std::optional<double> score, zorv_host::Json metadata) {
  std::string id = zorv_host::sha256_hex(text);
  return {std::make_shared<TextNode>(std::move(id), std::move(text), std::move(metadata)), score};
}

}  // namespace llama_index
