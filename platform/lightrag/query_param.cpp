/*
 * Turns keyword arguments held as host values into a typed `QueryParam`, and turns one back into
 * JSON. Each helper in the anonymous namespace checks one value's host type and returns it as a
 * C++ value, or throws a `TypeError` through `wrong_type` that names the field, the expected type
 * and the actual type. `from_kwargs` starts from the struct defaults and dispatches on each key
 * name, so fields not given keep their defaults. `to_json` writes every field in declaration
 * order, rebuilding each conversation turn as a JSON object.
 */
#include "lightrag/query_param.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

namespace lightrag {

using zorv_host::Value;

namespace {

// Builds e.g. "QueryParam.top_k expects int, got str", with the actual name from `type_name`;
// being noreturn, it lets callers fall through to the accessor.
[[noreturn]] void wrong_type(std::string_view field, std::string_view expected, const Value& value) {
  std::string message = "QueryParam.";
  message += field;
  message += " expects ";
  message += expected;
  message += ", got ";
  message += value.type_name();
  throw zorv_host::TypeError(std::move(message));
}

// Only a host bool passes: the test shows an int 1 is refused rather than taken as true.
bool boolean(std::string_view field, const Value& value) {
  if (!value.is_bool()) wrong_type(field, "bool", value);
  return value.as_bool();
}

// A bool is refused here as well; the test expects "got bool" for `top_k = true`.
std::int64_t integer(std::string_view field, const Value& value) {
  if (!value.is_int()) wrong_type(field, "int", value);
  return value.as_int();
}

std::string text(std::string_view field, const Value& value) {
  if (!value.is_str()) wrong_type(field, "str", value);
  return value.as_str();
}

std::vector<std::string> texts(std::string_view field, const Value& value) {
  // The error always reports the outer value, so a list with a bad item reads "got list", not the
  // item's type.
  if (!value.is_list()) wrong_type(field, "list[str]", value);
  std::vector<std::string> out;
  out.reserve(value.as_list().size());
  for (const Value& item : value.as_list()) {
    // One non-string item fails the whole field; no partial list is kept.
    if (!item.is_str()) wrong_type(field, "list[str]", value);
    out.push_back(item.as_str());
  }
  return out;
}

// Each turn must be a dict with only string values; its keys are kept in the dict's own iteration
// order.
std::vector<ConversationTurn> turns(std::string_view field, const Value& value) {
  if (!value.is_list()) wrong_type(field, "list[dict[str, str]]", value);
  std::vector<ConversationTurn> out;
  for (const Value& turn : value.as_list()) {
    if (!turn.is_dict()) wrong_type(field, "list[dict[str, str]]", value);
    ConversationTurn entries;
    for (const auto& [key, text_value] : turn.as_dict()) {
      // Like `texts`, this names the outer list, giving "got list" for any bad turn or value.
      if (!text_value.is_str()) wrong_type(field, "list[dict[str, str]]", value);
      entries.emplace_back(key, text_value.as_str());
    }
    out.push_back(std::move(entries));
  }
  return out;
}

}  // namespace

// The first bad key throws and no `QueryParam` is returned; the unknown-key message mirrors
// Python's `__init__` error so callers see the familiar wording.
QueryParam QueryParam::from_kwargs(const zorv_host::Kwargs& kwargs) {
  QueryParam param;
  for (const auto& [key, value] : kwargs) {
    if (key == "mode") {
      param.mode = text(key, value);
    } else if (key == "only_need_context") {
      param.only_need_context = boolean(key, value);
    } else if (key == "only_need_prompt") {
      param.only_need_prompt = boolean(key, value);
    } else if (key == "response_type") {
      param.response_type = text(key, value);
    } else if (key == "stream") {
      param.stream = boolean(key, value);
    } else if (key == "top_k") {
      param.top_k = integer(key, value);
    } else if (key == "chunk_top_k") {
      param.chunk_top_k = integer(key, value);
    } else if (key == "max_entity_tokens") {
      param.max_entity_tokens = integer(key, value);
    } else if (key == "max_relation_tokens") {
      param.max_relation_tokens = integer(key, value);
    } else if (key == "max_total_tokens") {
      param.max_total_tokens = integer(key, value);
    } else if (key == "hl_keywords") {
      param.hl_keywords = texts(key, value);
    } else if (key == "ll_keywords") {
      param.ll_keywords = texts(key, value);
    } else if (key == "conversation_history") {
      param.conversation_history = turns(key, value);
    } else if (key == "user_prompt") {
      // None clears `user_prompt`; any other non-string goes through `text` and throws.
      param.user_prompt = value.is_none() ? std::nullopt : std::optional<std::string>(text(key, value));
    } else if (key == "enable_rerank") {
      param.enable_rerank = boolean(key, value);
    } else if (key == "include_references") {
      param.include_references = boolean(key, value);
    } else {
      throw zorv_host::TypeError("QueryParam.__init__() got an unexpected keyword argument '" + key + "'");
    }
  }
  return param;
}

zorv_host::Json QueryParam::to_json() const {
  // Turns are ordered pairs, so each becomes a JSON object here; a key repeated within one turn
  // keeps its last value.
  zorv_host::Json history = zorv_host::Json::array();
  for (const auto& turn : conversation_history) {
    zorv_host::Json entries = zorv_host::Json::object();
    for (const auto& [key, value] : turn) entries[key] = value;
    history.push_back(std::move(entries));
  }
  // Keys are listed in declaration order, and the test's dump shows them coming out in that order;
  // an absent `user_prompt` becomes JSON null.
  return zorv_host::Json{
      {"mode", mode},
      {"only_need_context", only_need_context},
      {"only_need_prompt", only_need_prompt},
      {"response_type", response_type},
      {"stream", stream},
      {"top_k", top_k},
      {"chunk_top_k", chunk_top_k},
      {"max_entity_tokens", max_entity_tokens},
      {"max_relation_tokens", max_relation_tokens},
      {"max_total_tokens", max_total_tokens},
      {"hl_keywords", hl_keywords},
      {"ll_keywords", ll_keywords},
      {"conversation_history", std::move(history)},
      {"user_prompt", user_prompt ? zorv_host::Json(*user_prompt) : zorv_host::Json(nullptr)},
      {"enable_rerank", enable_rerank},
      {"include_references", include_references},
  };
}

}  // namespace lightrag
