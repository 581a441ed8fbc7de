/*
 * Validates and serializes the six request models. Each constructor moves its arguments into the
 * members, then checks the members through the shared require_* helpers and throws
 * zorv_host::ValidationError at the first bad field. to_json writes every field, absent optionals
 * as null, in the order of the wire form. The two tables of admitted values serve both the
 * membership tests and the lists quoted in error messages.
 */
#include "qestra_sdk/web/models.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qestra_sdk::web {

namespace {

// The order here is the order in which error messages list the values.
constexpr std::array<std::string_view, 4> kResultTypes{"description", "keypoints", "snippets", "summary"};
constexpr std::array<std::string_view, 2> kSnippetStyles{"paragraph", "sentence"};

// Joins values as 'a', 'b': the first gets no separator because out is still empty; kSnippetStyles
// gives 'paragraph', 'sentence', and an empty range gives an empty string.
std::string quoted_list(const auto& values) {
  std::string out;
  for (auto value : values) out += (out.empty() ? "'" : ", '") + std::string(value) + "'";
  return out;
}

// Only the empty string fails; a text of spaces passes.
void require_text(const std::string& value, std::string_view field) {
  if (value.empty()) throw zorv_host::ValidationError(std::string(field) + ": must not be empty");
}

// Absent means the service's default and passes; 0 and negatives fail with the value in the
// message, so -2 gives "got -2".
void require_size(const std::optional<std::int64_t>& size) {
  if (size && *size < 1) {
    throw zorv_host::ValidationError("size: must be at least 1, got " + std::to_string(*size));
  }
}

// None or a string passes outright; a list passes only if every item is a string, so an empty list
// passes too, and a list with a non-string item reports the whole value's type, "list".
void require_site(const zorv_host::Value& site) {
  bool ok = site.is_none() || site.is_str();
  if (site.is_list()) {
    const auto& items = site.as_list();
    ok = std::all_of(items.begin(), items.end(), [](const zorv_host::Value& item) { return item.is_str(); });
  }
  if (!ok) {
    throw zorv_host::ValidationError("site: must be a string, a list of strings or None, got " +
                                     site.type_name());
  }
}

// Any JSON kind but object fails, including a null held in the optional.
void require_schema(const std::optional<Json>& schema) {
  if (schema && !schema->is_object()) {
    throw zorv_host::ValidationError(std::string("json_schema: must be a JSON object or None, got ") +
                                     schema->type_name());
  }
}

// An empty optional becomes JSON null; a present one converts its value, so size 5 gives 5 and
// engine "fast" gives "fast".
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Exact, case-sensitive match against the four names.
bool is_result_type(std::string_view value) noexcept {
  return std::find(kResultTypes.begin(), kResultTypes.end(), value) != kResultTypes.end();
}

bool is_snippet_style(std::string_view value) noexcept {
  return std::find(kSnippetStyles.begin(), kSnippetStyles.end(), value) != kSnippetStyles.end();
}

GetWebSearchResultsRequest::GetWebSearchResultsRequest(std::string query_, std::string result_type_,
                                                       std::optional<std::int64_t> size_,
                                                       zorv_host::Value site_,
                                                       std::optional<std::string> engine_)
    : query(std::move(query_)),
      result_type(std::move(result_type_)),
      size(size_),
      site(std::move(site_)),
      engine(std::move(engine_)) {
  // Checks run on the members, since the parameters have been moved from; their order decides
  // which error a request with several bad fields reports, here query before result_type.
  require_text(query, "query");
  if (!is_result_type(result_type)) {
    throw zorv_host::ValidationError("result_type: must be one of " + quoted_list(kResultTypes) + ", got '" +
                                     result_type + "'");
  }
  require_size(size);
  require_site(site);
}

Json GetWebSearchResultsRequest::to_json() const {
  // This key order is what models_test compares as text.
  return Json{{"query", query},
              {"result_type", result_type},
              {"size", optional_json(size)},
              {"site", site.to_json()},
              {"engine", optional_json(engine)}};
}

GetWebSearchUrlsRequest::GetWebSearchUrlsRequest(std::string query_, std::optional<std::int64_t> size_,
                                                 zorv_host::Value site_, std::optional<std::string> engine_)
    : query(std::move(query_)), size(size_), site(std::move(site_)), engine(std::move(engine_)) {
  require_text(query, "query");
  require_size(size);
  require_site(site);
}

Json GetWebSearchUrlsRequest::to_json() const {
  return Json{{"query", query},
              {"size", optional_json(size)},
              {"site", site.to_json()},
              {"engine", optional_json(engine)}};
}

GetWebSearchMapRequest::GetWebSearchMapRequest(std::string base_url_, std::optional<std::int64_t> size_,
                                               bool include_subdomains_, std::optional<std::string> query_)
    : base_url(std::move(base_url_)),
      size(size_),
      include_subdomains(include_subdomains_),
      query(std::move(query_)) {
  // Only base_url and size are checked; include_subdomains and query take any value.
  require_text(base_url, "base_url");
  require_size(size);
}

Json GetWebSearchMapRequest::to_json() const {
  // include_subdomains is a plain bool, so it is written as true or false, never null.
  return Json{{"base_url", base_url},
              {"size", optional_json(size)},
              {"include_subdomains", include_subdomains},
              {"query", optional_json(query)}};
}

GetWebPageRequest::GetWebPageRequest(std::string source_, bool return_html_, std::optional<Json> json_schema_)
    : source(std::move(source_)), return_html(return_html_), json_schema(std::move(json_schema_)) {
  // return_html is not checked, and the schema only when present.
  require_text(source, "source");
  require_schema(json_schema);
}

Json GetWebPageRequest::to_json() const {
  return Json{{"source", source}, {"return_html", return_html}, {"json_schema", optional_json(json_schema)}};
}

GetWebPageSnippetsRequest::GetWebPageSnippetsRequest(std::string query_, std::string source_,
                                                     std::optional<std::int64_t> size_,
                                                     std::string snippet_style_,
                                                     std::optional<Json> json_schema_)
    : query(std::move(query_)),
      source(std::move(source_)),
      size(size_),
      snippet_style(std::move(snippet_style_)),
      json_schema(std::move(json_schema_)) {
  require_text(query, "query");
  require_text(source, "source");
  require_size(size);
  // Checked after size, so a request with both a bad size and a bad style reports size.
  if (!is_snippet_style(snippet_style)) {
    throw zorv_host::ValidationError("snippet_style: must be one of " + quoted_list(kSnippetStyles) +
                                     ", got '" + snippet_style + "'");
  }
  require_schema(json_schema);
}

Json GetWebPageSnippetsRequest::to_json() const {
  return Json{{"query", query},
              {"source", source},
              {"size", optional_json(size)},
              {"snippet_style", snippet_style},
              {"json_schema", optional_json(json_schema)}};
}

GetWebPageKeypointsRequest::GetWebPageKeypointsRequest(std::string query_, std::string source_,
                                                       std::optional<std::int64_t> size_,
                                                       std::optional<Json> json_schema_)
    : query(std::move(query_)),
      source(std::move(source_)),
      size(size_),
      json_schema(std::move(json_schema_)) {
  // The same checks as the snippets request, with no style to check.
  require_text(query, "query");
  require_text(source, "source");
  require_size(size);
  require_schema(json_schema);
}

Json GetWebPageKeypointsRequest::to_json() const {
  return Json{{"query", query},
              {"source", source},
              {"size", optional_json(size)},
              {"json_schema", optional_json(json_schema)}};
}

}  // namespace qestra_sdk::web
