#pragma once
// Making outside text safe to put in an error or a log record.
//
//   throw RuntimeError("Reranking failed: " + zorv_host::redact(reply.text(), {api_key}));
//
// A service, a proxy or an echoing endpoint may repeat what it was sent, credentials included, and a
// reply may be of any length. `redact` removes every non-empty secret in each form it may travel in,
// each replaced by "***", and only then cuts the text to `limit` characters, so that a cut never
// leaves part of a secret behind. The forms of a secret:
// - as given, and without the blanks around it (a server trims a header value before echoing it);
// - base64 with and without padding (HTTP Basic credentials: pass "login:password" as a secret);
// - percent-encoded, with upper- or lower-case hex digits;
// - escaped as inside a JSON string (quotes, backslashes and control characters).

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zorv_host {

// How many characters of outside text an error or log record keeps by default.
inline constexpr std::size_t kRedactedTextLimit = 300;

std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets,
                   std::size_t limit = kRedactedTextLimit);

// The first `limit` characters (code points) of UTF-8 `text`, with "..." after a cut.
std::string cut_characters(std::string_view text, std::size_t limit);

// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace zorv_host
