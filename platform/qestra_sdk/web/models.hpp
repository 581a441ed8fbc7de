#pragma once
// Request models of the web-search service. Each checks its fields on construction and raises
// zorv_host::ValidationError with a readable message; `to_json()` gives the wire form, every field
// present, absent values as null.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zorv_host/value.hpp"

namespace qestra_sdk::web {

using zorv_host::Json;

// Admitted `result_type` values: "description", "keypoints", "snippets", "summary".
bool is_result_type(std::string_view value) noexcept;
// Admitted `snippet_style` values: "paragraph", "sentence".
bool is_snippet_style(std::string_view value) noexcept;

// `size`: none (the service's default) or at least 1. `site`: none, a string or a list of strings.
// `json_schema`: none or a JSON object. Required strings are not empty.

struct GetWebSearchResultsRequest {
  GetWebSearchResultsRequest(std::string query, std::string result_type, std::optional<std::int64_t> size,
                             zorv_host::Value site, std::optional<std::string> engine);
  Json to_json() const;

  std::string query;
  std::string result_type;
  std::optional<std::int64_t> size;
  zorv_host::Value site;
  std::optional<std::string> engine;
};

struct GetWebSearchUrlsRequest {
  GetWebSearchUrlsRequest(std::string query, std::optional<std::int64_t> size, zorv_host::Value site,
                          std::optional<std::string> engine);
  Json to_json() const;

  std::string query;
  std::optional<std::int64_t> size;
  zorv_host::Value site;
  std::optional<std::string> engine;
};

struct GetWebSearchMapRequest {
  GetWebSearchMapRequest(std::string base_url, std::optional<std::int64_t> size, bool include_subdomains,
                         std::optional<std::string> query);
  Json to_json() const;

  std::string base_url;
  std::optional<std::int64_t> size;
  bool include_subdomains;
  std::optional<std::string> query;
};

struct GetWebPageRequest {
  GetWebPageRequest(std::string source, bool return_html, std::optional<Json> json_schema);
  Json to_json() const;

  std::string source;
  bool return_html;
  std::optional<Json> json_schema;
};

struct GetWebPageSnippetsRequest {
  GetWebPageSnippetsRequest(std::string query, std::string source, std::optional<std::int64_t> size,
                            std::string snippet_style, std::optional<Json> json_schema);
  Json to_json() const;

  std::string query;
  std::string source;
  std::optional<std::int64_t> size;
  std::string snippet_style;
  std::optional<Json> json_schema;
};

struct GetWebPageKeypointsRequest {
  GetWebPageKeypointsRequest(std::string query, std::string source, std::optional<std::int64_t> size,
                             std::optional<Json> json_schema);
  Json to_json() const;

  std::string query;
  std::string source;
  std::optional<std::int64_t> size;
  std::optional<Json> json_schema;
};

}  // namespace qestra_sdk::web
