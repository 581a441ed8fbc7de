#pragma once
// Test helpers for showing that no credential leaves a component in a text: they gather every text
// a failure, a log capture or an event emitter holds, make replies that echo a secret in the
// spellings servers use, and find a secret in texts in any of those spellings, whole or in part.

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/redact.hpp"

namespace zorv_core::testing {

// The message of `error` and of each of its causes, nested to any depth.
inline std::vector<std::string> error_texts(std::exception_ptr error) {
  std::vector<std::string> texts;
  for (; error; error = zorv_host::error_cause(error)) texts.push_back(zorv_host::error_message(error));
  return texts;
}

// Every record of every level and logger: its message and its extra fields.
inline std::vector<std::string> log_texts(const utils::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) {
    texts.push_back(record.message);
    if (!record.extra.empty()) texts.push_back(record.extra);
  }
  return texts;
}

// Every text a call left behind: its error with each cause (none when `error` is null), every
// captured log record, and the event texts.
inline std::vector<std::string> texts_left(std::exception_ptr error, const utils::LogCapture& capture,
                                           const std::vector<std::string>& events = {}) {
  std::vector<std::string> texts = error_texts(error);
  for (auto& text : log_texts(capture)) texts.push_back(std::move(text));
  texts.insert(texts.end(), events.begin(), events.end());
  return texts;
}

namespace secret_search_detail {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool digits(const std::string& text, int base) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [base](char c) {
    return base == 16 ? hex_value(c) >= 0 : (c >= '0' && c <= '9');
  });
}

inline void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool octal_digit(char c) { return c >= '0' && c <= '7'; }

// One full pass of each decoding in turn: JSON backslash escapes (and \xHH or \ooo as a byte), HTML
// references (numeric and the named ones of ASCII punctuation), percent escapes.
inline std::string json_unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] <= '3' && octal_digit(text[i + 1]) &&
        octal_digit(text[i + 2]) && octal_digit(text[i + 3])) {  // a byte
      out += static_cast<char>(std::stoul(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
      continue;
    }
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[i + 1];
      if (c == 'u' && i + 5 < text.size() && digits(text.substr(i + 2, 4), 16)) {
        append_utf8(out, std::stoul(text.substr(i + 2, 4), nullptr, 16));
        i += 5;
        continue;
      }
      if (c == 'x' && i + 3 < text.size() && digits(text.substr(i + 2, 2), 16)) {  // a byte
        out += static_cast<char>(std::stoul(text.substr(i + 2, 2), nullptr, 16));
        i += 3;
        continue;
      }
      if (c == '/' || c == '\\' || c == '"') {
        out += c;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

inline std::string html_unescaped(const std::string& text) {
  static const std::pair<const char*, char> kNamed[] = {{"sol", '/'},   {"plus", '+'}, {"equals", '='},
                                                        {"amp", '&'},   {"quot", '"'}, {"colon", ':'},
                                                        {"percnt", '%'}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const std::size_t semi = text.find(';', i);
      if (semi != std::string::npos && semi - i <= 12) {
        std::string name = text.substr(i + 1, semi - i - 1);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool hex = name.size() > 2 && name[1] == 'x';
        if (name.size() > 1 && name[0] == '#' && digits(name.substr(hex ? 2 : 1), hex ? 16 : 10)) {
          append_utf8(out, std::stoul(name.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10));
          i = semi;
          continue;
        }
        bool found = false;
        for (const auto& [named, c] : kNamed) {
          if (name == named) {
            out += c;
            found = true;
          }
        }
        if (found) {
          i = semi;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

inline std::string percent_unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What to look for of `secret`: the secret itself and its base64 at the three alignments inside a
// longer encoded text, standard and URL-safe, the characters shared with neighbouring bytes left
// off; each in lower case.
inline std::vector<std::string> forms_of(const std::string& secret) {
  std::vector<std::string> forms{lower(secret)};
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string b64 = zorv_host::base64_encode(std::string(offset, 'A') + secret);
    b64 = b64.substr(0, b64.find('='));
    const std::size_t lead = offset == 0 ? 0 : offset + 1;
    const std::size_t tail = (offset + secret.size()) % 3 == 0 ? 0 : 1;
    if (b64.size() < lead + tail + 8) continue;
    std::string piece = b64.substr(lead, b64.size() - lead - tail);
    forms.push_back(lower(piece));
    for (char& c : piece) c = c == '+' ? '-' : c == '/' ? '_' : c;
    forms.push_back(lower(piece));
  }
  return forms;
}

}  // namespace secret_search_detail

// The texts that hold one of `secrets`, each with the piece found. A text is searched as written,
// as a reader would see it (JSON escapes, HTML references and percent escapes decoded), with two
// layers of JSON escapes decoded (a reply quoted in a JSON string) and with three layers of every
// escape decoded (a reply quoted in a string of a reply that is shown as JSON), in lower case; the secret as
// given and in base64 at any alignment, standard or URL-safe. Any 16 consecutive characters of a form count
// as a trace (a shorter form: the whole form).
inline std::vector<std::string> leaks(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& secrets) {
  namespace d = secret_search_detail;
  std::vector<std::string> found;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    const std::vector<std::string> forms = d::forms_of(secret);
    for (const auto& text : texts) {
      auto decoded = [](const std::string& t) {
        return d::percent_unescaped(d::html_unescaped(d::json_unescaped(t)));
      };
      const std::string views[] = {d::lower(text), d::lower(decoded(text)),
                                   d::lower(d::json_unescaped(d::json_unescaped(text))),
                                   d::lower(decoded(decoded(decoded(text))))};
      std::string hit;
      for (const auto& form : forms) {
        const std::size_t window = std::min<std::size_t>(form.size(), 16);
        for (std::size_t at = 0; hit.empty() && at + window <= form.size(); ++at) {
          const std::string piece = form.substr(at, window);
          for (const auto& view : views) {
            if (view.find(piece) != std::string::npos) hit = piece;
          }
        }
      }
      if (!hit.empty()) found.push_back("'" + hit + "' in: " + text);
    }
  }
  return found;
}

// `secret` as servers of other ecosystems write it back: (what the spelling is, the text).
inline std::vector<std::pair<std::string, std::string>> spellings_of(const std::string& secret) {
  auto each = [&secret](auto&& spell) {
    std::string out;
    for (char c : secret) out += spell(c);
    return out;
  };
  auto hex = [](unsigned char c, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return std::string{digits[c >> 4], digits[c & 15]};
  };
  auto plain = [](char c) { return std::string(1, c); };
  return {
      {"json \\/", each([&](char c) { return c == '/' ? std::string("\\/") : plain(c); })},
      {"json \\u002B", each([&](char c) { return c == '+' ? std::string("\\u002B") : plain(c); })},
      {"json all \\u", each([&](char c) { return "\\u00" + hex(static_cast<unsigned char>(c), false); })},
      {"html numeric", each([&](char c) {
         return c == '/'   ? std::string("&#x2F;")
                : c == '+' ? std::string("&#43;")
                : c == '=' ? std::string("&#61;")
                           : plain(c);
       })},
      {"html named", each([&](char c) {
         return c == '/'   ? std::string("&sol;")
                : c == '+' ? std::string("&plus;")
                : c == '=' ? std::string("&equals;")
                           : plain(c);
       })},
      {"percent keeping /", each([&](char c) {
         const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' ||
                           c == '.' || c == '~';
         return kept ? plain(c) : "%" + hex(static_cast<unsigned char>(c), true);
       })},
      {"upper case", each([](char c) { return std::string(1, static_cast<char>(std::toupper(c))); })},
      {"cut at 22", secret.substr(0, 22) + "..."},
      {"base64 of the header line", zorv_host::base64_encode("Bearer " + secret)},
      {"base64 of a login pair", zorv_host::base64_encode("api:" + secret)},
  };
}

namespace secret_search_detail {

// `text` escaped to sit inside a JSON string.
inline std::string json_string_content(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
  return out;
}

// `secret` as a JSON writer escapes it with "/" and "+" escaped too, then escaped again to sit in a
// JSON string: a reply quoted inside another.
inline std::string escaped_twice(const std::string& secret) {
  std::string once;
  for (char c : secret) {
    once += c == '/'    ? std::string("\\/")
            : c == '+'  ? std::string("\\u002B")
            : c == '"'  ? std::string("\\\"")
            : c == '\\' ? std::string("\\\\")
                        : std::string(1, c);
  }
  return json_string_content(once);
}

// `secret` percent-encoded (every byte but letters and digits), then the "%" of each escape encoded
// again: a URL quoted inside another.
inline std::string percent_twice(const std::string& secret) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      out += c;
    } else {
      out += "%25";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// `secret` as shells and version-control tools print a name: in double quotes, every byte past
// ASCII as a three-digit octal escape.
inline std::string octal_quoted(const std::string& secret) {
  std::string out = "\"";
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    }
  }
  return out + "\"";
}

// `secret` as a bytes value prints: every byte past ASCII as \xHH.
inline std::string bytes_repr(const std::string& secret) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b'";
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
    }
  }
  return out + "'";
}

}  // namespace secret_search_detail

// A reply body that repeats a secret.
struct Echo {
  std::string name;
  std::string content_type;
  std::string body;
};

// Each spelling of `secret` inside a JSON error body (several members, nested) and inside an HTML
// error page (the spellings are valid inside a JSON string); the secret inside a reply quoted in a
// JSON string of a body that is not strict JSON, and in the strings of a strict JSON body (two
// layers of escapes); and the secret printed as a bytes value and with octal byte escapes.
inline std::vector<Echo> echoes_of(const std::string& secret) {
  std::vector<Echo> echoes;
  for (const auto& [name, spelled] : spellings_of(secret)) {
    echoes.push_back({name + " in JSON", "application/json",
                      R"({"error":{"message":"Invalid key )" + spelled + R"(","detail":")" + spelled +
                          R"("},"detail":"key )" + spelled + R"( refused"})"});
    echoes.push_back({name + " in HTML", "text/html",
                      "<html><body><h1>401</h1><p>Invalid key " + spelled + "</p></body></html>"});
  }
  namespace d = secret_search_detail;
  // A reply quoted inside a JSON string of a body that is not strict JSON: NaN, as some writers put
  // it by default, or the body cut short.
  const std::string quoted =
      R"({"error":{"message":"Invalid key {\"error\":{\"message\":\"Incorrect API key provided: )" +
      d::escaped_twice(secret) + R"(\"}}"},"latency":NaN})";
  echoes.push_back({"quoted reply, NaN", "application/json", quoted});
  echoes.push_back({"quoted reply, cut", "application/json", quoted.substr(0, quoted.size() - 21)});
  echoes.push_back({"quoted reply in text", "text/plain", "Invalid key " + quoted.substr(11)});
  // Two layers of escapes in the strings of a strict JSON body, which is read as an object.
  const std::string json_twice = d::json_string_content(d::escaped_twice(secret));
  echoes.push_back({"escaped twice in JSON strings", "application/json",
                    R"({"error":{"message":"Invalid key )" + d::percent_twice(secret) + R"(","detail":")" +
                        json_twice + R"("},"detail":"key )" + json_twice + R"( refused","echo":[")" +
                        d::percent_twice(secret) + R"("]})"});
  // A bytes value printed: each byte past ASCII as \xHH.
  const std::string bytes = d::bytes_repr(secret);
  echoes.push_back({"bytes in JSON", "application/json",
                    R"({"error":{"message":"Invalid key )" + d::json_string_content(bytes) +
                        R"("},"detail":"key )" + d::json_string_content(bytes) + R"( refused"})"});
  echoes.push_back(
      {"bytes in HTML", "text/html", "<html><body><p>Invalid key " + bytes + "</p></body></html>"});
  // Bytes past ASCII as octal escapes.
  const std::string octal = d::octal_quoted(secret);
  echoes.push_back({"octal bytes in JSON", "application/json",
                    R"({"error":{"message":"Invalid key )" + d::json_string_content(octal) +
                        R"("},"echo":[")" + d::json_string_content(octal) + R"("]})"});
  echoes.push_back({"octal bytes in text", "text/plain", "Invalid key " + octal});
  return echoes;
}

}  // namespace zorv_core::testing
