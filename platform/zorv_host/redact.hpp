#pragma once
// Making outside text safe to put in an error or a log record.
//
//   throw RuntimeError("Reranking failed: " + zorv_host::redact_body(reply.text(), {api_key}));
//
// A service, a proxy or an echoing endpoint may repeat what it was sent, credentials included, in
// whatever spelling its own writer uses, and a reply may be of any length. Each function here masks
// every non-empty secret with "***" and only then cuts the text to `limit` characters, so that a cut
// never leaves part of a secret behind. Pass as secrets everything that was sent: a key, a token,
// and for HTTP Basic the pair "login:password" (plus the password, or the login when the password
// is empty and the login is the key).
//
// What `redact` matches. The text is read as a stream of characters in which each of these spellings
// stands for the character it encodes (one layer of encoding, read left to right):
// - JSON and C-style backslash escapes: \" \\ \/ \' \b \f \n \r \t, \uXXXX (either hex case,
//   surrogate pairs joined) and \xHH;
// - HTML character references: decimal &#NN; and hex &#xHH; (the ";" optional) and the named
//   references of ASCII punctuation (&sol; &plus; &equals; &amp; &quot; &apos; &lt; &gt; &percnt;
//   &colon; &commat; &num; and the others), any letter case;
// - percent escapes %HH, either hex case, whichever characters are left plain;
// and every ASCII letter counts in lower case. A secret is found in that stream in each of its
// forms: as given, without the blanks around it, as its own spelling read the same way (a raw echo
// of a secret holding "\" or "%"), with blanks written "+" (form encoding), and in base64 (standard
// and URL-safe alphabets) at each of the three alignments it may have inside a longer encoded text
// ("Bearer <key>", "login:password"), with and without padding. Every run of 16 or more consecutive
// characters of a form is cut, so an echo cut short or embedded in other text goes too; a form
// shorter than 16 characters is cut where it stands whole. Base64 pieces at the other alignments
// (and of secrets followed by other bytes) are matched only when at least 8 characters long, so a
// short secret does not take random text with it. Line breaks ("\n", "\r", in any spelling) count
// as no character on either side, so a secret wrapped over lines (base64 at 64 or 76 characters) is
// found whole. The source span of every match, widened to whole UTF-8 characters, is replaced, runs
// that overlap becoming one "***". Letter case beyond ASCII is not folded.
//
// Time and memory are linear in the text's length (one pass; the work per character is bounded by
// the number of distinct window lengths, at most 16), after tables built from the secrets.
//
// Where a reply is JSON, `redact_body` reads it first and masks its decoded keys and string values,
// then writes it back as compact JSON and passes that text through `redact` too: the text quoted is
// the re-serialised value, never the raw bytes.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zorv_host/value.hpp"

namespace zorv_host {

// How many characters of outside text an error or log record keeps by default.
inline constexpr std::size_t kRedactedTextLimit = 300;

// `text` with every secret masked as described above, then cut to `limit` characters.
std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets,
                   std::size_t limit = kRedactedTextLimit);

// `value` with every key and string value masked (uncut). Keys that become equal after masking are
// kept apart with a " (2)", " (3)"... suffix, so no member is lost.
Json redact_values(Json value, std::initializer_list<std::string_view> secrets);

// `value` written as compact JSON after `redact_values`, then through `redact` and the cut.
std::string redact_json(const Json& value, std::initializer_list<std::string_view> secrets,
                        std::size_t limit = kRedactedTextLimit);

// The host's printed form (`repr`) of `value` after `redact_values`, then through `redact` and the
// cut. Only the part of `value` that the first `limit` characters can show is copied, masked and
// printed (sixteen times as many characters, as a floor, so that masks shrinking the text still
// leave enough): a large reply costs no more than a small one.
std::string redact_repr(const Json& value, std::initializer_list<std::string_view> secrets,
                        std::size_t limit = kRedactedTextLimit);

// A reply body: `redact_json` of its value when it is JSON (read by the host's depth-limited
// reader), else `redact` of the text.
std::string redact_body(std::string_view body, std::initializer_list<std::string_view> secrets,
                        std::size_t limit = kRedactedTextLimit);

// The first `limit` characters (code points) of UTF-8 `text`, with "..." after a cut.
std::string cut_characters(std::string_view text, std::size_t limit);

// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace zorv_host
