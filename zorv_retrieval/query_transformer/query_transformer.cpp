/*
 * Implements the shared transformer machinery. The kwargs entry `_run` checks the query and calls
 * `transform`, which runs the subclass's `_transform` and applies the error policy when a host
 * exception occurs. The `detail` helpers fan a query out into one processor request per input and
 * gather the answers in input order. Subclasses pass each answer through an extractor, which
 * defaults to `_default_extract_func` or can be built by `json_extractor`. The event formatters
 * render the start and finish messages.
 */
#include "zorv_retrieval/query_transformer/query_transformer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/dict_utils.hpp"

namespace zorv_retrieval::query_transformer {

using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Task;
using zorv_host::Value;

std::string_view to_string(ErrorHandling member) noexcept {
  switch (member) {
    case ErrorHandling::KEEP:
      return "keep";
    case ErrorHandling::EMPTY:
      return "empty";
    case ErrorHandling::RAISE:
      return "raise";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<ErrorHandling> ErrorPolicy::member() const noexcept {
  // Uses the policy's own equality against each member; a policy equal to none of them gives
  // nullopt.
  for (ErrorHandling m : {ErrorHandling::KEEP, ErrorHandling::EMPTY, ErrorHandling::RAISE}) {
    if (*this == m) return m;
  }
  return std::nullopt;
}

namespace {

List strings_to_list(std::vector<std::string> strings) {
  List out;
  out.reserve(strings.size());
  for (auto& s : strings) out.emplace_back(std::move(s));
  return out;
}

// The input query as a list of strings, for the KEEP policy.
List keep_query(const Value& query) {
  if (query.is_str()) return List{query};
  if (query.is_list()) {
    List out;
    out.reserve(query.as_list().size());
    // Each item becomes its string form, so the nested list ['x'] becomes the text "['x']".
    for (const auto& item : query.as_list()) out.emplace_back(zorv_host::str(item));
    return out;
  }
  if (query.is_dict()) return strings_to_list(utils::flatten_str_dict(query.as_dict()));
  // Any other value, such as the integer 5, becomes a one-item list holding its string form.
  return List{Value(zorv_host::str(query))};
}

bool is_empty_query(const Value& query) {
  // None and empty strings, lists and dictionaries count as empty. Numbers never do, so a query of
  // 0 is accepted.
  if (query.is_none()) return true;
  if (query.is_str()) return query.as_str().empty();
  if (query.is_list()) return query.as_list().empty();
  if (query.is_dict()) return query.as_dict().empty();
  return false;
}

// The items that iterating `output` gives, as the host iterates a result: a list's items, a
// dictionary's keys, a string's characters.
List iterated_items(const Value& output) {
  if (output.is_list()) return output.as_list();
  List items;
  if (output.is_dict()) {
    for (const auto& [key, value] : output.as_dict()) items.emplace_back(key);
  } else if (output.is_str()) {
    std::string_view rest = output.as_str();
    while (!rest.empty()) {
      // Steps by whole UTF-8 sequences, so a multi-byte character stays one item.
      const std::size_t size = zorv_host::decode_utf8(rest).size;
      items.emplace_back(rest.substr(0, size));
      rest.remove_prefix(size);
    }
  } else {
    // Any other output cannot be counted, matching `len()` in the host.
    throw zorv_host::TypeError("object of type '" + output.type_name() + "' has no len()");
  }
  return items;
}

}  // namespace

BaseQueryTransformer::BaseQueryTransformer(LMRequestProcessorPtr lm_request_processor, Extractor extract_func,
                                           ErrorPolicy on_error)
    : lm_request_processor_(std::move(lm_request_processor)),
      extract_func_(extract_func ? std::move(extract_func)
                                 : Extractor(&BaseQueryTransformer::_default_extract_func)),
      on_error_(std::move(on_error)) {}

Task<Value> BaseQueryTransformer::_run(Kwargs kwargs) {
  // A missing or empty query is rejected here, before `transform`, so no error policy ever applies
  // to it.
  std::optional<Value> query = kwargs.take("query");
  if (!query || is_empty_query(*query)) {
    throw zorv_host::ValueError(
        "The input kwargs for query transformer must include a non-empty `query` key.");
  }
  co_return co_await transform(std::move(*query));
}

Task<Value> BaseQueryTransformer::transform(Value query) {
  std::exception_ptr failure;
  try {
    // A copy is passed because the handler below still needs the original query for KEEP.
    co_return co_await _transform(query);
  } catch (const zorv_host::Exception&) {
    failure = std::current_exception();
  }
  co_return _handle_transform_error(query, std::move(failure));
}

Value BaseQueryTransformer::_handle_transform_error(const Value& query, std::exception_ptr failure) const {
  // KEEP returns the query as strings; for example, ["a", ["x"]] gives ["a", "['x']"].
  if (on_error_ == ErrorHandling::KEEP) return Value(keep_query(query));
  if (on_error_ == ErrorHandling::RAISE) std::rethrow_exception(failure);
  if (on_error_ == ErrorHandling::EMPTY) return Value(List{});
  // A policy matching no member reports its text and chains the original failure.
  throw zorv_host::ValueError("Unknown error handling strategy: " + on_error_.str(), failure);
}

// Subclasses override this; the base has no transformation of its own.
Task<Value> BaseQueryTransformer::_transform(Value) { throw zorv_host::NotImplementedError(); }

std::optional<std::string> BaseQueryTransformer::_format_input_event(const Kwargs& input_dict) const {
  return "[Start " + zorv_host::repr_string(type_name()) +
         "] Processing query: " + zorv_host::repr(input_dict.get("query"));
}

std::optional<std::string> BaseQueryTransformer::_format_output_event(const Value& output) const {
  // Counts what iterating the output yields. A string output "ab" is therefore reported as 2
  // results, one per character.
  const List items = iterated_items(output);
  std::string text = "[Finished " + zorv_host::repr_string(type_name()) + "] Successfully produced " +
                     std::to_string(items.size()) + " result(s):";
  for (const auto& item : items) {
    text += "\n    - ";
    text += zorv_host::repr(item);
  }
  return text;
}

Extractor BaseQueryTransformer::json_extractor(std::string key) {
  return [key = std::move(key)](const Value& result) -> Value {
    auto not_found = [&] {
      return zorv_host::KeyError("Key " + zorv_host::repr_string(key) + " not found in LM output");
    };
    if (result.is_dict()) {
      // A dictionary answer gives the key's value as it is, with no type check.
      if (const Value* value = result.as_dict().find(key)) return *value;
      throw not_found();
    }
    // Membership and lookup as the output's own type does them: a string holding the key as a
    // substring, or a list holding it as an item, passes the test and cannot be indexed by it.
    if (result.is_str()) {
      if (result.as_str().find(key) == std::string::npos) throw not_found();
      throw zorv_host::TypeError("string indices must be integers, not 'str'");
    }
    if (result.is_list()) {
      const List& items = result.as_list();
      // Compares each item with the key as a string value.
      if (std::find(items.begin(), items.end(), Value(key)) == items.end()) throw not_found();
      throw zorv_host::TypeError("list indices must be integers or slices, not str");
    }
    // Numbers and None fail the membership test itself.
    throw zorv_host::TypeError("argument of type '" + result.type_name() + "' is not iterable");
  };
}

Value BaseQueryTransformer::_default_extract_func(const Value& result) {
  // Strings and lists pass through unchecked; the subclasses validate their items.
  if (result.is_str() || result.is_list()) return result;
  // A dictionary becomes the list of strings that `flatten_str_dict` collects from it. A
  // dictionary with no strings gives an empty list.
  if (result.is_dict()) return Value(strings_to_list(utils::flatten_str_dict(result.as_dict())));
  throw zorv_host::ValueError("Unexpected LM output type: " + detail::type_text(result));
}

namespace detail {

std::string type_text(const Value& value) { return "<class '" + value.type_name() + "'>"; }

List query_inputs(Value query) {
  // A string or dictionary is a single input, while each item of a list is an input whatever its
  // type.
  if (query.is_str() || query.is_dict()) return List{std::move(query)};
  if (query.is_list()) return std::move(query.as_list());
  throw zorv_host::TypeError("'" + query.type_name() + "' object is not iterable");
}

Task<Value> process_query(zorv_inference::request_processor::LMRequestProcessorPtr processor, Value input) {
  // A missing processor fails each request with the host's message for a method called on None.
  if (!processor) throw zorv_host::none_has_no_attribute("process");
  Kwargs payload;
  if (input.is_str()) {
    payload.set("query", std::move(input));
  } else if (input.is_dict()) {
    // A dictionary becomes the kwargs as it is, so its keys name the prompt variables.
    payload = std::move(input.as_dict());
  } else {
    throw zorv_host::TypeError("LMRequestProcessor.process() argument after ** must be a mapping, not " +
                               input.type_name());
  }
  co_return co_await processor->process(std::move(payload));
}

Task<std::vector<Value>> process_queries(zorv_inference::request_processor::LMRequestProcessorPtr processor,
                                         Value query) {
  List inputs = query_inputs(std::move(query));
  std::vector<Task<Value>> requests;
  requests.reserve(inputs.size());
  // Every request is created before any is awaited, so `gather` runs them together. The results
  // come back in input order, and a failure ends the call.
  for (auto& input : inputs) requests.push_back(process_query(processor, std::move(input)));
  co_return co_await zorv_host::gather(std::move(requests));
}

}  // namespace detail

}  // namespace zorv_retrieval::query_transformer
