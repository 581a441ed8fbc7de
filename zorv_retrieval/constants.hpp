#pragma once
// Names shared by several components: the keywords under which retrieval parameters travel, the
// chunk-metadata keys of the chunk processors, and the web-search retriever's value sets and
// default counts.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "zorv_host/value.hpp"

namespace zorv_retrieval {

namespace constants_detail {

// A string restricted to a fixed set: a literal outside the set does not compile.
template <const auto& Allowed>
class StringChoice {
 public:
  static constexpr const auto& values = Allowed;

  consteval StringChoice(const char* value) : value_(value) {
    if (!admits(value_)) throw "value outside the admitted set";
  }
  static constexpr bool admits(std::string_view value) {
    return std::find(Allowed.begin(), Allowed.end(), value) != Allowed.end();
  }
  constexpr std::string_view value() const noexcept { return value_; }
  constexpr operator std::string_view() const noexcept { return value_; }
  friend constexpr bool operator==(StringChoice a, StringChoice b) noexcept { return a.value_ == b.value_; }

 private:
  std::string_view value_;
};

inline constexpr std::array<std::string_view, 4> qestra_result_types{"description", "keypoints", "snippets",
                                                                     "summary"};
inline constexpr std::array<std::string_view, 2> qestra_snippet_styles{"paragraph", "sentence"};

}  // namespace constants_detail

// First-generation retrievers work on a copy of this when given no parameters; it stays empty.
inline const zorv_host::Dict DEFAULT_RETRIEVAL_PARAMS{};

inline constexpr std::string_view DUPES_METADATA = "dupes";
inline constexpr std::string_view MERGED_IDS_METADATA = "merged_ids";

inline constexpr std::string_view PARAM_QUERY = "query";
inline constexpr std::string_view PARAM_QUERY_FILTER = "query_filter";
inline constexpr std::string_view PARAM_TOP_K = "top_k";
inline constexpr std::string_view PARAM_THRESHOLD = "threshold";
inline constexpr std::string_view PARAM_FILTERS = "filters";
inline constexpr std::string_view PARAM_OPTIONS = "options";

// "description", "keypoints", "snippets", "summary".
using QestraResultType = constants_detail::StringChoice<constants_detail::qestra_result_types>;
// "paragraph", "sentence".
using QestraSnippetStyle = constants_detail::StringChoice<constants_detail::qestra_snippet_styles>;

inline constexpr std::int64_t QESTRA_DEFAULT_TOP_K = 5;
inline constexpr std::int64_t QESTRA_DEFAULT_SNIPPET_COUNT = 3;
inline constexpr std::int64_t QESTRA_DEFAULT_KEYPOINT_COUNT = 3;
inline constexpr std::int64_t QESTRA_DEFAULT_MAP_SIZE = 20;

}  // namespace zorv_retrieval
