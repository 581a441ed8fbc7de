#pragma once
// Nodes of text, and nodes as a retriever returns them: with the score it gave them.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zorv_host/value.hpp"

namespace llama_index {

// One passage of text with its metadata (a JSON object).
class TextNode : public zorv_host::Object {
 public:
  TextNode(std::string id, std::string node_text, zorv_host::Json node_metadata = zorv_host::Json::object())
      : id_(std::move(id)),
        text(std::move(node_text)),
        metadata(node_metadata.is_null() ? zorv_host::Json::object() : std::move(node_metadata)) {}

  std::string type_name() const override { return "TextNode"; }

  std::string id_;
  std::string text;
  zorv_host::Json metadata;
};

using TextNodePtr = std::shared_ptr<TextNode>;

// A node and the score a retriever gave it; none when the retriever does not score.
struct NodeWithScore {
  TextNodePtr node;
  std::optional<double> score;

  // The node's id and text. AttributeError when `node` is null.
  const std::string& id_() const;
  const std::string& text() const;
};

// A text node whose id is the SHA-256 of its text, so the same text always gets the same id.
NodeWithScore make_text_node(std::string text, std::optional<double> score = std::nullopt,
                             zorv_host::Json metadata = zorv_host::Json::object());

}  // namespace llama_index
