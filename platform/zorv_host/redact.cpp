#include "zorv_host/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zorv_host {

namespace {

std::string percent_encode(std::string_view bytes, bool lower_case) {
  const char* const kHex = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// As the text would stand between the quotes of a JSON string.
std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Each form a secret may travel in.
void add_forms(std::string_view secret, std::vector<std::string>& forms) {
  if (secret.empty()) return;
  forms.emplace_back(secret);
  std::string b64 = base64_encode(secret);
  forms.push_back(b64);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  forms.push_back(std::move(b64));
  forms.push_back(percent_encode(secret, false));
  forms.push_back(percent_encode(secret, true));
  forms.push_back(json_escape(secret));
}

// One pass over `text`: the search goes on in the original text after each match, so a secret that
// looks like the mask ("*") is never found again inside a mask, and a text full of matches costs no
// more than one copy.
void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += "***";
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) {
      return std::string(text.substr(0, i)) + "...";
    }
  }
  return std::string(text);
}

std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets,
                   std::size_t limit) {
  std::string out(text);
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    add_forms(secret, forms);
    if (std::string_view trimmed = trim_blanks(secret); trimmed.size() != secret.size())
      add_forms(trimmed, forms);
  }
  // Longer forms first, so that a secret inside another's form cannot break that form up first;
  // equal forms side by side, so that each is searched once.
  std::sort(forms.begin(), forms.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) replace_all(out, form);
  return cut_characters(out, limit);
}

}  // namespace zorv_host
