#pragma once
// Web search through the Qestra web-search service, and five direct operations on it: URL search,
// site map, page fetch, page snippets and page keypoints.
//
// The retriever owns one `WebSearchClient` and authenticates it once, on the first operation (or
// in `create`), under a lock. An authentication failure reaches the caller of every operation and
// leaves the retriever unauthenticated, so the next operation tries again. Every later failure of
// an operation (a request the client refuses, a service or transport error, a reply of an
// unexpected shape) is logged and answered with an empty result; cancellation always passes.
//
// The service token is read by `_ensure_authenticated` only and never written to a log line, an
// error text or chunk metadata (the client removes it from the texts it builds).
//
// REQUIRES: owned by a shared_ptr, the retriever is held by each of its calls until the call
// ends; owned otherwise, it must outlive every call started on it. Batch queries run concurrently
// and share the client and its authentication.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_datastore/core/filters/schema.hpp"
#include "zorv_retrieval/constants.hpp"
#include "zorv_retrieval/retriever/retriever.hpp"

namespace qestra_sdk::web {
class WebSearchClient;
}

namespace zorv_retrieval::retriever {

using zorv_core::schema::ChunkPtr;
using zorv_datastore::core::filters::FilterNodePtr;

class QestraWebRetriever : public BaseRetriever<std::vector<ChunkPtr>> {
 public:
  // Empty or absent arguments fall back to the environment variables QESTRA_BASE_URL and
  // QESTRA_TOKEN (read here only). ValueError when either is still missing, the base URL's first.
  // Contacts nobody.
  explicit QestraWebRetriever(std::optional<std::string> base_url = std::nullopt,
                              std::optional<std::string> token = std::nullopt);

  // A retriever of class `T` (this one or a subclass with the same constructor), authenticated.
  template <class T = QestraWebRetriever>
  static zorv_host::Task<std::shared_ptr<T>> create(std::optional<std::string> base_url = std::nullopt,
                                                    std::optional<std::string> token = std::nullopt) {
    auto retriever = std::make_shared<T>(std::move(base_url), std::move(token));
    co_await retriever->_ensure_authenticated();
    co_return retriever;
  }

  std::string type_name() const override { return "QestraWebRetriever"; }

  // The service endpoint.
  std::string base_url;
  // The one client of the service; tests may replace it before the first operation.
  std::shared_ptr<qestra_sdk::web::WebSearchClient> client;

  // These replace the base's keyword forms (which the framework road still uses).
  // Web results for one query, in the service's order and count. `query_filter` and `kwargs` are
  // accepted and not used; `result_type`, `site` (None, a string or a list of strings) and `engine`
  // go to the service unchecked.
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(std::string query, FilterNodePtr query_filter = nullptr,
                                                  std::int64_t top_k = QESTRA_DEFAULT_TOP_K,
                                                  std::string result_type = "snippets",
                                                  zorv_host::Value site = {},
                                                  std::optional<std::string> engine = std::nullopt,
                                                  zorv_host::Kwargs kwargs = {});
  // One list per query, in query order; the queries run concurrently.
  zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve(
      std::vector<std::string> queries, FilterNodePtr query_filter = nullptr,
      std::int64_t top_k = QESTRA_DEFAULT_TOP_K, std::string result_type = "snippets",
      zorv_host::Value site = {}, std::optional<std::string> engine = std::nullopt,
      zorv_host::Kwargs kwargs = {});

  // The service's URLs for `query`, as it returned them.
  zorv_host::Task<std::vector<std::string>> search_urls(std::string query,
                                                        std::int64_t top_k = QESTRA_DEFAULT_TOP_K,
                                                        zorv_host::Value site = {},
                                                        std::optional<std::string> engine = std::nullopt);
  // The URLs of the website at `base_url` (not the service endpoint).
  zorv_host::Task<std::vector<std::string>> map_website(std::string base_url,
                                                        std::int64_t top_k = QESTRA_DEFAULT_MAP_SIZE,
                                                        bool include_subdomains = false,
                                                        std::optional<std::string> query = std::nullopt);
  // The service's reply for the page, whole; an empty object after a failure.
  zorv_host::Task<zorv_host::Json> fetch_page(std::string source, bool return_html = false,
                                              std::optional<zorv_host::Json> json_schema = std::nullopt);
  // Passages of the page that match `query`, as chunks "snippet_<i>_<hash of source>".
  zorv_host::Task<std::vector<ChunkPtr>> get_page_snippets(
      std::string query, std::string source, std::int64_t top_k = QESTRA_DEFAULT_SNIPPET_COUNT,
      std::string snippet_style = "paragraph", std::optional<zorv_host::Json> json_schema = std::nullopt);
  // Key points of the page about `query`, as chunks "keypoint_<i>_<hash of source>".
  zorv_host::Task<std::vector<ChunkPtr>> get_page_keypoints(
      std::string query, std::string source, std::int64_t top_k = QESTRA_DEFAULT_KEYPOINT_COUNT,
      std::optional<zorv_host::Json> json_schema = std::nullopt);

 protected:
  // Authenticates the client once; a failure propagates and the next call tries again. After the
  // first success it costs one flag test and takes no lock.
  zorv_host::Task<void> _ensure_authenticated();

  // Reads "top_k", "result_type", "site" and "engine" from `kwargs` (the typed defaults when
  // absent); a value of the wrong type is a failure of the search, logged like any other.
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override;

  // Chunks of the items under "data" (or else "results") of a search reply.
  std::vector<ChunkPtr> _convert_to_chunks(const zorv_host::Json& result, const std::string& query) const;
  ChunkPtr _create_chunk_from_item(const zorv_host::Json& item, std::int64_t idx,
                                   const std::string& query) const;
  zorv_host::Json _build_chunk_metadata(const zorv_host::Json& item, const zorv_host::Json& item_metadata,
                                        const std::string& query, std::int64_t idx,
                                        const zorv_host::Json& source) const;

 private:
  template <class R, class Call, class Read>
  zorv_host::Task<R> operation(std::string error_prefix, Call call, Read read);
  template <class R, class Call, class Read>
  zorv_host::Task<R> operation_frame(std::string error_prefix, Call call, Read read);

  std::string token_;
  bool _authenticated = false;
  zorv_host::AsyncLock _auth_lock;
};

}  // namespace zorv_retrieval::retriever
