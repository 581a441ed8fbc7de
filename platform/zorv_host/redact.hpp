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
//   surrogate pairs joined) and \xHH: a run of \xHH that forms one valid UTF-8 character is read
//   as those bytes (b'f\xc3\xbcr' is "für", as a bytes echo writes it), any other \xHH as the
//   code point U+00HH; a run of three-digit octal escapes that forms one UTF-8 character is read
//   as those bytes too (f\303\274r, as shells and version-control tools print bytes), any other
//   as written;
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
// that overlap or touch becoming one "***". Letter case beyond ASCII is not folded.
//
// Cuts. Masking comes first: a text is cut only where no match runs across the cut, so no part of
// a secret is left at it. Only the head of a text that the limit can show is read: the characters
// the limit keeps, on as far as a secret starting among them can reach, and a larger head (four
// times as large each time) only while the masks leave fewer characters than the limit. Values are
// copied, masked and printed only as far as their first sixteen times `limit` characters.
//
// Time and memory are linear in the part of the text read (each head is read in one pass, the work
// per character bounded by the number of distinct window lengths, at most 16; the heads growing
// fourfold, all of them together are at most 4/3 of the last), after tables built from the
// secrets; the masks of a text made of nothing but a secret take one span.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_host {

// How many characters of outside text an error or log record keeps by default.
inline constexpr std::size_t kRedactedTextLimit = 300;

// `text` with every secret masked as described above, then cut to `limit` characters.
std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets,
                   std::size_t limit = kRedactedTextLimit);

// `value` with every key and string value masked (uncut). Each key and string is read as `redact`
// reads a text and once more, as `redact_body` reads a text shown as it stands: a value may quote
// another reply, whose escapes are then doubled ("%252F", "\\u002F"). Keys that become equal after
// masking are kept apart with a " (2)", " (3)"... suffix, so no member is lost.
Json redact_values(Json value, std::initializer_list<std::string_view> secrets);

// `value` written as compact JSON after `redact_values`, then masked as text in both readings and
// cut. Only the part of `value` that the first `limit` characters can show is copied (see
// `redact_repr`).
std::string redact_json(const Json& value, std::initializer_list<std::string_view> secrets,
                        std::size_t limit = kRedactedTextLimit);

// The host's printed form (`repr`) of `value` after `redact_values`, then masked as text in both
// readings and cut. Only the part of `value` that the first `limit` characters can show is copied,
// masked and printed (sixteen times as many characters, as a floor, so that masks shrinking the
// text still leave enough; a string cut there is masked before it is cut): a large reply costs no
// more than a small one.
std::string redact_repr(const Json& value, std::initializer_list<std::string_view> secrets,
                        std::size_t limit = kRedactedTextLimit);

// A text a service sent, as `redact_body` shows a string of a reply: masked in both readings,
// control characters escaped, then cut. For a caller that builds its text from several parts of a
// reply rather than quoting one.
std::string redact_reply_text(std::string_view text, std::initializer_list<std::string_view> secrets,
                              std::size_t limit = kRedactedTextLimit);

// Where a JSON reply keeps its explanation: the keys from the top, e.g. {"error", "message"}.
using JsonPath = std::vector<std::string_view>;

// A service's reply, safe to put in an error or a log record: every client that quotes a reply
// body builds the text here, so a reply reads the same through each of them.
// - A body that reads as JSON (the host's depth-limited reader): the value at the first of
//   `explanation` that the body holds (the whole value when none is given or none is there). A
//   string is shown as it stands, any other value as compact JSON of its masked keys and strings
//   (`redact_json`). Either way every string of the reply is searched in both readings below.
// - Any other body (not JSON, cut short, or JSON only to a lenient writer, e.g. holding NaN) is
//   shown as it stands. Such a body may hold a reply quoted inside a JSON string, so a text shown as
//   it stands is searched twice: as `redact` reads it, and read once and then once more
//   ("\\/" is "/", "\\u002B" is "+").
// Control characters of a text shown as it stands are written as JSON writes them ("\n",
// "\u0000"), as they are in compact JSON. Masked, then cut to `limit` characters; only the head
// the limit can show is read (see above).
std::string redact_body(std::string_view body, std::initializer_list<std::string_view> secrets,
                        std::size_t limit = kRedactedTextLimit,
                        std::initializer_list<JsonPath> explanation = {});

// The first `limit` characters (code points) of UTF-8 `text`, with "..." after a cut.
std::string cut_characters(std::string_view text, std::size_t limit);

// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace zorv_host
