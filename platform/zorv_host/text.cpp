/*
 * Classifies and trims host white space in UTF-8 text. decode_utf8 reads one character at a time,
 * and space_at pairs it with is_space. The scanners skip_space and content_end are built on
 * space_at, and lstrip, rstrip, strip, is_blank and split_whitespace are built on the scanners, so
 * every function sees the same character boundaries. lower and upper work byte by byte and need no
 * decoding.
 */
#include "zorv_host/text.hpp"

namespace zorv_host {

Utf8Char decode_utf8(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const Utf8Char invalid{lead, 1, false};
  if (lead < 0x80) return {lead, 1, true};

  // The sequence length, the lead's payload bits and the smallest code point of that length.
  std::size_t size = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    cp = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    cp = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    cp = lead & 0x07u;
    min = 0x10000;
  } else {
    return invalid;  // a continuation byte, an overlong two-byte lead or a lead beyond U+10FFFF
  }
  // A sequence cut short by the end of the text is invalid; only its lead is consumed, so the
  // bytes after it are decoded again on their own.
  if (text.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return invalid;
    // Six payload bits come from each continuation byte. Example: E2 80 A8 gives 0x02, then 0x80,
    // then 0x2028.
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  // Example: E0 80 A0 decodes to 0x20, which is below the three-byte minimum 0x800, so this
  // overlong space is refused; F4 90 80 80 gives 0x110000 and is refused as beyond U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, size, true};
}

// Picks the length from the code point's range, then fills the lead's marker bits and each
// continuation byte's six bits from the high bits down. Example: U+00E9 is below 0x800, so the
// bytes are C0|3 = C3 and 80|0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// `size` is set even for a malformed byte, where it is 1, so each caller advances at least one
// byte per step and its loop ends.
bool space_at(std::string_view text, std::size_t pos, std::size_t& size) noexcept {
  const Utf8Char ch = decode_utf8(text.substr(pos));
  size = ch.size;
  return ch.valid && is_space(ch.code_point);
}

// The offset of the first non-space character at or after `pos`, or text.size().
std::size_t skip_space(std::string_view text, std::size_t pos) noexcept {
  std::size_t size = 0;
  while (pos < text.size() && space_at(text, pos, size)) pos += size;
  return pos;
}

// The end offset of the last non-space character at or after `pos`, or `pos` when there is none.
std::size_t content_end(std::string_view text, std::size_t pos) noexcept {
  std::size_t end = pos;
  std::size_t size = 0;
  // One forward pass records the end of each non-space character. Example: for "a" followed by
  // U+3000, end stays at 1, after the a, because the three bytes of U+3000 are space.
  while (pos < text.size()) {
    const bool space = space_at(text, pos, size);
    pos += size;
    if (!space) end = pos;
  }
  return end;
}

}  // namespace

std::string_view lstrip(std::string_view text) noexcept { return text.substr(skip_space(text, 0)); }

std::string_view rstrip(std::string_view text) noexcept { return text.substr(0, content_end(text, 0)); }

std::string_view strip(std::string_view text) noexcept {
  const std::size_t begin = skip_space(text, 0);
  // When the text is blank, begin is text.size() and content_end returns it unchanged, which gives
  // an empty view.
  return text.substr(begin, content_end(text, begin) - begin);
}

bool is_blank(std::string_view text) noexcept { return skip_space(text, 0) == text.size(); }

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = skip_space(text, 0);
  while (pos < text.size()) {
    const std::size_t begin = pos;
    std::size_t size = 0;
    while (pos < text.size() && !space_at(text, pos, size)) pos += size;
    words.emplace_back(text.substr(begin, pos - begin));
    pos = skip_space(text, pos);
  }
  return words;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The bytes of multi-byte UTF-8 sequences are never in A–Z, so non-ASCII text passes through
  // unchanged.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace zorv_host
