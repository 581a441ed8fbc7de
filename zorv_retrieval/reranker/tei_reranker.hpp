#pragma once
// A reranker over a Text Embeddings Inference rerank endpoint.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/http/client.hpp"
#include "zorv_retrieval/reranker/reranker.hpp"

namespace zorv_retrieval::reranker {

// The largest reply body read: a rerank reply is an index and a score per text, kilobytes for
// thousands of texts. A longer body is the HTTP client's ClientPayloadError, a failed request.
inline constexpr std::size_t TEI_MAX_REPLY_BYTES = 4u * 1024 * 1024;

// The request options every POST of a TEIReranker carries.
struct TEIAuthOptions {
  std::optional<zorv_host::http::BasicAuth> auth;   // Basic authentication
  std::optional<zorv_host::http::Headers> headers;  // "Authorization: Bearer <key>"
};

// Sends the query and every chunk's content to the endpoint's "/rerank" route in one request and
// returns the caller's chunks in the reply's order. Any failure of the request (connection,
// time-out, a status other than 200, a reply that is not a list of entries with valid "index"
// positions) is raised as RuntimeError "Failed to rerank chunks: <cause>" chained to the cause,
// or, with `fallback_to_original`, gives the input list after a warning. No retries.
//
// The user name, password and key travel only in the "Authorization" header: they never appear in
// a log line or an error text. An error body in an error text has the credentials masked in every
// spelling a server may echo them (zorv_host::redact_body; a JSON body as its decoded values): the
// Basic pair "login:password" whatever its parts, the password, the login when the password is
// empty (then the login is the key), and the bearer key; then it is cut to a few hundred characters.
//
// REQUIRES: the reranker outlives its calls and is used from one event loop's thread. Await
// `close` when it is no longer needed.
class TEIReranker : public BaseReranker {
 public:
  // `url` gets "/rerank" appended unless it ends with it (trailing slashes removed first). A
  // non-empty user name or password makes Basic authentication (the other part empty when not
  // given); a non-empty `api_key` a bearer header; both may be set.
  explicit TEIReranker(std::string url, std::optional<std::string> username = std::nullopt,
                       std::optional<std::string> password = std::nullopt,
                       std::optional<std::string> api_key = std::nullopt, int timeout = 10,
                       bool fallback_to_original = false);

  std::string type_name() const override { return "TEIReranker"; }

  // Closes the session if one is open. A later rerank opens a new one.
  zorv_host::Task<void> close();

  std::string url;
  TEIAuthOptions auth_kwargs;
  int timeout;  // seconds per request, taken when a session is opened
  bool fallback_to_original;

 protected:
  // ValueError "'TEIReranker' requires a non-empty query to rerank the chunks." for no query or an
  // empty one, before anything else. Fewer than two chunks come back as they are, without a request.
  zorv_host::Task<std::vector<ChunkPtr>> _rerank(std::vector<ChunkPtr> chunks,
                                                 std::optional<std::string> query) override;

  // The held session, or a new one when there is none or it was closed. Never suspends.
  std::shared_ptr<zorv_host::http::ClientSession> _get_session();

 private:
  // A reply body with the credentials of `auth_kwargs` masked, cut to length.
  std::string redacted(std::string_view text) const;

  std::shared_ptr<zorv_host::http::ClientSession> _session;
};

}  // namespace zorv_retrieval::reranker
