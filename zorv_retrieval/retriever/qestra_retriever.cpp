/*
 * Wraps a web search client as a retriever that turns search replies into chunks. The constructor
 * takes the base URL and token from its arguments or the environment and refuses to run without
 * them. Authentication happens lazily, once, under a lock, before the first search or direct
 * operation. Both `retrieve` overloads pack their typed parameters into keywords for the base
 * class. `_retrieve_single` pops those keywords into a request and reads the reply through
 * `_convert_to_chunks`, `_create_chunk_from_item` and `_build_chunk_metadata`. The direct
 * operations share one path in `operation_frame`: authenticate, make one client call, read the
 * reply, and answer an empty result when a host error is caught.
 */
#include "zorv_retrieval/retriever/qestra_retriever.hpp"

#include <cstdlib>
#include <functional>
#include <string_view>
#include <type_traits>

#include "qestra_sdk/web/client.hpp"
#include "qestra_sdk/web/models.hpp"

namespace zorv_retrieval::retriever {

using qestra_sdk::web::WebSearchClient;
using zorv_host::Json;
using zorv_host::Kwargs;
using zorv_host::Task;
using zorv_host::Value;

namespace {

// Logged by `_retrieve_single` for a missing or empty query, which is then never sent and yields
// no chunks.
constexpr std::string_view kEmptyQueryWarning = "Empty query provided to QestraWebRetriever";
// Logged on its own, without the error's text, unlike the direct operations, which append the text
// to their prefix.
constexpr std::string_view kSearchError = "Error retrieving web search results";

// An argument counts only when present and non-empty; otherwise the environment variable is read.
// When that is unset too the result is "", which the constructor refuses. For example, a token
// argument of "" with QESTRA_TOKEN set yields the variable's value.
std::string argument_or_environment(const std::optional<std::string>& argument, const char* variable) {
  if (argument && !argument->empty()) return *argument;
  const char* value = std::getenv(variable);
  return value ? value : "";
}

// Generated chunk ids end in this: stable within one process, like the host's string hash.
std::string source_hash(const Json& source) {
  // A JSON string hashes its own text, so its hash matches the plain string's. Any other JSON
  // value hashes its dump.
  std::size_t hash =
      std::hash<std::string>{}(source.is_string() ? source.get_ref<const std::string&>() : source.dump());
  // The unsigned hash is cast to signed 64 bits, so a hash with its top bit set prints with a
  // leading minus sign in the id.
  return std::to_string(static_cast<std::int64_t>(hash));
}

// ---- Reading the framework road's keywords (failures are the search's own) ----

std::optional<std::int64_t> size_argument(const Value& value) {
  // None sends no size. Any other non-integer value, a float included, is refused with
  // ValidationError.
  if (value.is_none()) return std::nullopt;
  if (!value.is_int())
    throw zorv_host::ValidationError("size: must be an integer or None, got " + value.type_name());
  return value.as_int();
}

// The field name starts the message, e.g. "result_type: must be a string, got int".
std::string text_argument(const Value& value, std::string_view field) {
  if (!value.is_str()) {
    throw zorv_host::ValidationError(std::string(field) + ": must be a string, got " + value.type_name());
  }
  return value.as_str();
}

std::optional<std::string> optional_text_argument(const Value& value, std::string_view field) {
  if (value.is_none()) return std::nullopt;
  return text_argument(value, field);
}

// Each keyword is popped, so it leaves `kwargs`. A missing top_k defaults to QESTRA_DEFAULT_TOP_K
// and a missing result_type to "snippets". `site` goes into the request unchecked.
qestra_sdk::web::GetWebSearchResultsRequest search_request(const std::string& query, Kwargs& kwargs) {
  Value top_k = kwargs.pop(PARAM_TOP_K, Value(QESTRA_DEFAULT_TOP_K));
  Value result_type = kwargs.pop("result_type", Value("snippets"));
  Value site = kwargs.pop("site");
  Value engine = kwargs.pop("engine");
  return qestra_sdk::web::GetWebSearchResultsRequest(query, text_argument(result_type, "result_type"),
                                                     size_argument(top_k), std::move(site),
                                                     optional_text_argument(engine, "engine"));
}

// ---- Reading replies (failures are host errors, so the operation's guard sees them) ----

std::string json_type(const Json& value) { return value.type_name(); }

// A nullptr means the key is absent, which callers treat differently from a present JSON null. The
// pointer stays valid only while `object` does.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The message names the value's JSON type, e.g. "The reply must be a JSON object, got array".
void require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    throw zorv_host::TypeError(std::string(what) + " must be a JSON object, got " + json_type(value));
  }
}

// JSON null gives no score. Integers and floats both become double. A boolean is not a number here
// and is refused.
std::optional<double> score_of(const Json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) {
    throw zorv_host::TypeError("\"" + std::string(key) + "\" must be a number, got " + json_type(value));
  }
  return value.get<double>();
}

// A nullptr (key absent) gives "". A present JSON null is refused, so `_create_chunk_from_item`
// checks for null before calling this.
std::string content_of(const Json* value) {
  if (!value) return "";
  if (!value->is_string())
    throw zorv_host::TypeError("\"content\" must be a string, got " + json_type(*value));
  return value->get<std::string>();
}

// The item's own id as text: a string as it is, an integer in decimal; none when absent or null.
std::optional<std::string> item_id(const Json& item) {
  // An integer id becomes its decimal text, so 42 gives "42". A float or boolean id is refused
  // with TypeError.
  const Json* id = find(item, "id");
  if (!id || id->is_null()) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  throw zorv_host::TypeError("\"id\" must be a string or an integer, got " + json_type(*id));
}

// An absent or null "urls" gives an empty list. Otherwise every entry must be a string, and the
// order is kept.
std::vector<std::string> url_list(const Json& result) {
  require_object(result, "The reply");
  const Json* urls = find(result, "urls");
  if (!urls || urls->is_null()) return {};
  if (!urls->is_array()) throw zorv_host::TypeError("\"urls\" must be a list, got " + json_type(*urls));
  std::vector<std::string> out;
  out.reserve(urls->size());
  for (const Json& url : *urls) {
    if (!url.is_string()) throw zorv_host::TypeError("\"urls\" must hold strings, got " + json_type(url));
    out.push_back(url.get<std::string>());
  }
  return out;
}

// Chunks of the page items under `list_key`, ids "<prefix><i>_<hash of source>", metadata
// "source", "query", "rank" and the operation's own fourth entry.
std::vector<ChunkPtr> page_chunks(const Json& result, std::string_view list_key, std::string_view prefix,
                                  const std::string& query, const std::string& source,
                                  std::string_view fourth_key, const Json& fourth_value) {
  require_object(result, "The reply");
  const Json* items = find(result, list_key);
  // Only an absent list gives no chunks. A null list fails the array check below with TypeError.
  if (!items) return {};
  if (!items->is_array()) {
    throw zorv_host::TypeError("\"" + std::string(list_key) + "\" must be a list, got " + json_type(*items));
  }
  // The hash is computed once from the source the caller passed, not from the items, so every
  // chunk of one call shares the suffix. Ids then differ only by index: "snippet_0_h",
  // "snippet_1_h".
  const std::string hash = source_hash(Json(source));
  std::vector<ChunkPtr> chunks;
  chunks.reserve(items->size());
  std::int64_t i = 0;
  for (const Json& item : *items) {
    require_object(item, "An item");
    std::string id = std::string(prefix) + std::to_string(i) + "_" + hash;
    std::string content = content_of(find(item, "content"));
    // Rank counts from 1 while the id index counts from 0, so the first item is id "..._0_..."
    // with rank 1.
    Json metadata{{"source", source}, {"query", query}, {"rank", i + 1}};
    // Set after the three fixed entries, so a fourth key named "source", "query" or "rank" would
    // replace that entry.
    metadata[std::string(fourth_key)] = fourth_value;
    const Json* score = find(item, "score");
    chunks.push_back(zorv_core::schema::make_chunk(std::move(id), std::move(content), std::move(metadata),
                                                   score ? score_of(*score, "score") : std::nullopt));
    ++i;
  }
  return chunks;
}

// A new empty answer: an empty list, or an empty object for a page.
template <class R>
R empty_result() {
  // A default-constructed nlohmann JSON value is null, so a page answer is made an empty object
  // explicitly.
  if constexpr (std::is_same_v<R, Json>) {
    return Json::object();
  } else {
    return R{};
  }
}

// Typed parameters are set first under the keys `search_request` pops. The caller's extra keywords
// are merged in after them through `merge_new`.
Kwargs search_keywords(FilterNodePtr query_filter, std::int64_t top_k, std::string result_type, Value site,
                       std::optional<std::string> engine, Kwargs extra) {
  Kwargs kwargs;
  kwargs.set(std::string(PARAM_QUERY_FILTER), Value(std::move(query_filter)));
  kwargs.set(std::string(PARAM_TOP_K), Value(top_k));
  kwargs.set("result_type", Value(std::move(result_type)));
  kwargs.set("site", std::move(site));
  kwargs.set("engine", Value(std::move(engine)));
  kwargs.merge_new(std::move(extra));
  return kwargs;
}

}  // namespace

QestraWebRetriever::QestraWebRetriever(std::optional<std::string> url_argument,
                                       std::optional<std::string> token_argument) {
  // Both values are read before either is checked, so a missing URL is reported before a missing
  // token.
  base_url = argument_or_environment(url_argument, "QESTRA_BASE_URL");
  token_ = argument_or_environment(token_argument, "QESTRA_TOKEN");
  if (base_url.empty()) {
    throw zorv_host::ValueError(
        "base_url must be provided or QESTRA_BASE_URL environment variable must be set");
  }
  if (token_.empty()) {
    throw zorv_host::ValueError("token must be provided or QESTRA_TOKEN environment variable must be set");
  }
  // The client is built from the URL only; the token is kept for `_ensure_authenticated`.
  client = std::make_shared<WebSearchClient>(base_url);
}

Task<void> QestraWebRetriever::_ensure_authenticated() {
  // Once authenticated, callers skip the lock entirely.
  if (_authenticated) co_return;
  auto guard = co_await _auth_lock.scoped();
  if (_authenticated) co_return;  // another caller authenticated while this one waited
  // A local copy of the shared pointer keeps the client being authenticated alive across the
  // suspension, even if the member is reassigned meanwhile.
  std::shared_ptr<WebSearchClient> auth_client = client;
  co_await auth_client->authenticate(token_);
  // Set only after `authenticate` returns. A failure propagates to the caller and leaves the flag
  // false, so the next call tries again.
  _authenticated = true;
}

// ---- Web search ----

Task<std::vector<ChunkPtr>> QestraWebRetriever::retrieve(std::string query, FilterNodePtr query_filter,
                                                         std::int64_t top_k, std::string result_type,
                                                         Value site, std::optional<std::string> engine,
                                                         Kwargs kwargs) {
  // Both overloads build the same keyword set, so single and batch searches read the same
  // parameters.
  return BaseRetriever::retrieve(std::optional<std::string>(std::move(query)),
                                 search_keywords(std::move(query_filter), top_k, std::move(result_type),
                                                 std::move(site), std::move(engine), std::move(kwargs)));
}

Task<std::vector<std::vector<ChunkPtr>>> QestraWebRetriever::retrieve(
    std::vector<std::string> queries, FilterNodePtr query_filter, std::int64_t top_k, std::string result_type,
    Value site, std::optional<std::string> engine, Kwargs kwargs) {
  return BaseRetriever::retrieve(std::move(queries),
                                 search_keywords(std::move(query_filter), top_k, std::move(result_type),
                                                 std::move(site), std::move(engine), std::move(kwargs)));
}

Task<std::vector<ChunkPtr>> QestraWebRetriever::_retrieve_single(std::optional<std::string> query,
                                                                 Kwargs kwargs) {
  if (!query || query->empty()) {
    _logger().warning(kEmptyQueryWarning);
    co_return std::vector<ChunkPtr>{};
  }
  // Runs outside the try, so authentication failures reach the caller instead of being logged.
  co_await _ensure_authenticated();
  std::shared_ptr<WebSearchClient> search_client = client;
  // Building the request, the search and the conversion all sit in the try. A host exception from
  // any of them, including a malformed reply, logs `kSearchError` and yields no chunks.
  try {
    auto request = search_request(*query, kwargs);
    Json response = co_await search_client->search_web(std::move(request));
    co_return _convert_to_chunks(response, *query);
  } catch (const zorv_host::Exception&) {
    _logger().error(kSearchError);
  }
  co_return std::vector<ChunkPtr>{};
}

std::vector<ChunkPtr> QestraWebRetriever::_convert_to_chunks(const Json& result,
                                                             const std::string& query) const {
  // A null reply, or an empty object or array, gives no chunks before the object check runs.
  if (result.is_null() || result.empty()) return {};
  require_object(result, "The reply");
  const Json* items = find(result, "data");
  // "results" is read only when "data" is absent. A present but null "data" therefore gives no
  // chunks, even when "results" holds items.
  if (!items) items = find(result, "results");
  if (!items || items->is_null() || items->empty()) return {};
  if (!items->is_array())
    throw zorv_host::TypeError("The result list must be a list, got " + json_type(*items));
  std::vector<ChunkPtr> chunks;
  chunks.reserve(items->size());
  std::int64_t idx = 0;
  // `idx` is the item's position from 0. It gives rank idx+1 and the fallback id.
  for (const Json& item : *items) chunks.push_back(_create_chunk_from_item(item, idx++, query));
  return chunks;
}

ChunkPtr QestraWebRetriever::_create_chunk_from_item(const Json& item, std::int64_t idx,
                                                     const std::string& query) const {
  require_object(item, "A result item");
  const Json* content_value = find(item, "content");
  // An absent or null "content" becomes ""; any other non-string value throws TypeError.
  std::string content = content_value && !content_value->is_null() ? content_of(content_value) : "";

  // Static, so `item_metadata` can bind a reference to an object that outlives this call.
  static const Json kEmptyObject = Json::object();
  const Json* metadata_value = find(item, "metadata");
  const Json& item_metadata = metadata_value && !metadata_value->is_null() ? *metadata_value : kEmptyObject;
  // Metadata present but not an object, e.g. a list, is refused.
  require_object(item_metadata, "\"metadata\"");

  // Metadata "source" wins whenever present, even if null; the item's "url" is used only when it
  // is absent. The source may be any JSON type.
  Json source = "";
  if (const Json* from_metadata = find(item_metadata, "source")) {
    source = *from_metadata;
  } else if (const Json* url = find(item, "url")) {
    source = *url;
  }

  std::optional<double> score;
  // "confidence_score" wins whenever present. If it is null, the score stays empty and "score" is
  // not consulted.
  if (const Json* confidence = find(item, "confidence_score")) {
    score = score_of(*confidence, "confidence_score");
  } else if (const Json* plain = find(item, "score")) {
    score = score_of(*plain, "score");
  }

  Json metadata = _build_chunk_metadata(item, item_metadata, query, idx, source);
  std::optional<std::string> own_id = item_id(item);
  // The generated id is used only without an own id, e.g. idx 2 gives "web_search_2_" plus the
  // source's hash.
  std::string id = own_id ? *own_id : "web_search_" + std::to_string(idx) + "_" + source_hash(source);
  return zorv_core::schema::make_chunk(std::move(id), std::move(content), std::move(metadata), score);
}

Json QestraWebRetriever::_build_chunk_metadata(const Json& item, const Json& item_metadata,
                                               const std::string& query, std::int64_t idx,
                                               const Json& source) const {
  // Same precedence as the source: metadata "title", then the item's own, then "". A present null
  // title is copied as null.
  Json title = "";
  if (const Json* from_metadata = find(item_metadata, "title")) {
    title = *from_metadata;
  } else if (const Json* own = find(item, "title")) {
    title = *own;
  }
  Json metadata = Json::object();
  metadata["source"] = source;
  metadata["title"] = std::move(title);
  metadata["query"] = query;
  metadata["rank"] = idx + 1;
  // Holds the item's own id or "", never the generated fallback id.
  metadata["id"] = item_id(item).value_or("");
  // Copied from the item's metadata only when present and non-null. Keys not listed here are
  // dropped.
  for (const char* key : {"source_type", "file_id", "created_at", "updated_at"}) {
    const Json* value = find(item_metadata, key);
    if (value && !value->is_null()) metadata[key] = *value;
  }
  for (const char* key : {"published_date", "author"}) {
    const Json* value = find(item, key);
    if (value && !value->is_null()) metadata[key] = *value;
  }
  return metadata;
}

// ---- The direct operations ----

// Authenticate (failures propagate), then one client call and the reading of its reply under a
// guard that logs `error_prefix` and the error's text and answers an empty result. The call holds
// the retriever when it is owned by a shared_ptr.
template <class R, class Call, class Read>
Task<R> QestraWebRetriever::operation(std::string error_prefix, Call call, Read read) {
  return zorv_host::keep_alive(weak_from_this().lock(),
                               operation_frame<R>(std::move(error_prefix), std::move(call), std::move(read)));
}

template <class R, class Call, class Read>
Task<R> QestraWebRetriever::operation_frame(std::string error_prefix, Call call, Read read) {
  // Outside the try, so authentication failures propagate, while call and read failures are
  // logged.
  co_await _ensure_authenticated();
  std::shared_ptr<WebSearchClient> operation_client = client;
  try {
    Json result = co_await call(*operation_client);
    // `read` runs inside the try. A malformed reply therefore logs, e.g., "Error retrieving web
    // URLs: \"urls\" must be a list, got string" and answers an empty list.
    co_return read(std::move(result));
  } catch (const zorv_host::Exception& error) {
    _logger().error(error_prefix + error.what());
  }
  // Reached only after a caught exception.
  co_return empty_result<R>();
}

Task<std::vector<std::string>> QestraWebRetriever::search_urls(std::string query, std::int64_t top_k,
                                                               Value site,
                                                               std::optional<std::string> engine) {
  // The lambda owns its copies of the arguments, so the request data outlives this function's
  // return. `top_k` is passed on unchecked.
  return operation<std::vector<std::string>>(
      "Error retrieving web URLs: ",
      [query = std::move(query), top_k, site = std::move(site),
       engine = std::move(engine)](WebSearchClient& c) {
        return c.search_web_urls({query, top_k, site, engine});
      },
      url_list);
}

Task<std::vector<std::string>> QestraWebRetriever::map_website(std::string site_url, std::int64_t top_k,
                                                               bool include_subdomains,
                                                               std::optional<std::string> query) {
  // Same path as `search_urls`, reading the reply with `url_list`.
  return operation<std::vector<std::string>>(
      "Error mapping website: ",
      [site_url = std::move(site_url), top_k, include_subdomains,
       query = std::move(query)](WebSearchClient& c) {
        return c.search_web_map({site_url, top_k, include_subdomains, query});
      },
      url_list);
}

Task<Json> QestraWebRetriever::fetch_page(std::string source, bool return_html,
                                          std::optional<Json> json_schema) {
  // The reply is returned as it stands, even when it is not an object. An empty object comes back
  // only after a caught host error.
  return operation<Json>(
      "Error fetching web page: ",
      [source = std::move(source), return_html, json_schema = std::move(json_schema)](WebSearchClient& c) {
        return c.fetch_web_page({source, return_html, json_schema});
      },
      [](Json result) { return result; });
}

Task<std::vector<ChunkPtr>> QestraWebRetriever::get_page_snippets(std::string query, std::string source,
                                                                  std::int64_t top_k,
                                                                  std::string snippet_style,
                                                                  std::optional<Json> json_schema) {
  // `query`, `source` and `snippet_style` are copied into both lambdas, since the call and the
  // reading each need them.
  return operation<std::vector<ChunkPtr>>(
      "Error extracting page snippets: ",
      [query, source, top_k, snippet_style, json_schema = std::move(json_schema)](WebSearchClient& c) {
        return c.get_web_page_snippets({query, source, top_k, snippet_style, json_schema});
      },
      [query, source, snippet_style](const Json& result) {
        // Gives ids "snippet_<i>_<hash>" and adds the style under "snippet_style" in each chunk's
        // metadata.
        return page_chunks(result, "snippets", "snippet_", query, source, "snippet_style",
                           Json(snippet_style));
      });
}

Task<std::vector<ChunkPtr>> QestraWebRetriever::get_page_keypoints(std::string query, std::string source,
                                                                   std::int64_t top_k,
                                                                   std::optional<Json> json_schema) {
  return operation<std::vector<ChunkPtr>>(
      "Error extracting page keypoints: ",
      [query, source, top_k, json_schema = std::move(json_schema)](WebSearchClient& c) {
        return c.get_web_page_keypoints({query, source, top_k, json_schema});
      },
      [query, source](const Json& result) {
        // Gives ids "keypoint_<i>_<hash>" and marks each chunk's metadata with "type" set to
        // "keypoint".
        return page_chunks(result, "keypoints", "keypoint_", query, source, "type", Json("keypoint"));
      });
}

}  // namespace zorv_retrieval::retriever
