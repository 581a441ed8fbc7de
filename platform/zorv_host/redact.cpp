#include "zorv_host/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorv_host/keyed_hash.hpp"
#include "zorv_host/text.hpp"

namespace zorv_host {

// Named, so that these helpers meet no others of the same name when sources are compiled together.
namespace redaction {
namespace {

// ---- Reading one spelling of a character ----

// What one position of a text spells: the character's UTF-8 bytes and how many bytes of the text
// the spelling takes.
struct Spelling {
  std::size_t length = 1;
  std::size_t size = 0;
  std::array<char, 4> bytes{};
};

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `count` hex digits at `at`, or -1.
long fixed_hex(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int digit = hex_digit_value(text[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// UTF-8 of a scalar value; false for surrogates, U+0000 and values past U+10FFFF (not read as a
// character: the spelling then stays as written).
bool set_code_point(std::uint32_t cp, Spelling& out) {
  if (cp == 0 || cp > 0x10FFFF || is_surrogate(cp)) return false;
  auto put = [&out](std::uint32_t byte) { out.bytes[out.size++] = static_cast<char>(byte); };
  out.size = 0;
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return true;
}

bool set_byte(char byte, std::size_t length, Spelling& out) {
  out.bytes[0] = byte;
  out.size = 1;
  out.length = length;
  return true;
}

// The byte a \xHH escape at `at` spells, or -1.
long hex_byte_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'x') return -1;
  return fixed_hex(text, at + 2, 2);
}

// The byte a three-digit octal escape at `at` spells (\303, as shells and version-control tools
// print bytes past ASCII), or -1.
long octal_byte_escape(std::string_view text, std::size_t at) {
  if (at + 3 >= text.size() || text[at] != '\\') return -1;
  long value = 0;
  for (std::size_t k = 1; k <= 3; ++k) {
    const char digit = text[at + k];
    if (digit < '0' || digit > '7') return -1;
    value = value * 8 + (digit - '0');
  }
  return value <= 0xFF ? value : -1;
}

// A run of byte escapes of four characters each (\xHH or \ooo, as `escape` reads them) starting at
// `i` whose bytes form one valid UTF-8 character (how bytes are written back by writers that escape
// every byte past ASCII): read as that character. `lead` is the first byte.
template <typename Escape>
bool read_utf8_byte_escapes(std::string_view text, std::size_t i, unsigned char lead, Spelling& out,
                            Escape escape) {
  std::size_t size = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) {
    size = 1;
    cp = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    cp = lead & 0x07;
  } else {
    return false;
  }
  for (std::size_t k = 1; k < size; ++k) {
    const long byte = escape(text, i + 4 * k);
    if (byte < 0 || (byte & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (static_cast<std::uint32_t>(byte) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[size] || !set_code_point(cp, out)) return false;
  out.length = 4 * size;
  return true;
}

// JSON and C-style escapes: \" \\ \/ \' \b \f \n \r \t \uXXXX (surrogate pairs joined) \xHH, and
// runs of octal byte escapes \ooo that form one UTF-8 character.
bool read_backslash_escape(std::string_view text, std::size_t i, Spelling& out) {
  if (i + 1 >= text.size()) return false;
  if (const long byte = octal_byte_escape(text, i); byte >= 0)
    return read_utf8_byte_escapes(text, i, static_cast<unsigned char>(byte), out, octal_byte_escape);
  switch (const char c = text[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case '\'':
      return set_byte(c, 2, out);
    case 'b':
      return set_byte('\b', 2, out);
    case 'f':
      return set_byte('\f', 2, out);
    case 'n':
      return set_byte('\n', 2, out);
    case 'r':
      return set_byte('\r', 2, out);
    case 't':
      return set_byte('\t', 2, out);
    case 'x': {
      const long value = fixed_hex(text, i + 2, 2);
      if (value < 0) return false;
      if (value >= 0x80 &&
          read_utf8_byte_escapes(text, i, static_cast<unsigned char>(value), out, hex_byte_escape))
        return true;
      out.length = 4;
      return set_code_point(static_cast<std::uint32_t>(value), out);
    }
    case 'u': {
      const long unit = fixed_hex(text, i + 2, 4);
      if (unit < 0) return false;
      auto cp = static_cast<std::uint32_t>(unit);
      out.length = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        const long low = fixed_hex(text, i + 8, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          out.length = 12;
        }
      }
      return set_code_point(cp, out);
    }
    default:
      return false;
  }
}

// The named HTML references of ASCII punctuation and of the blanks a secret may hold, by their
// lower-case names (names are read in any case).
struct NamedReference {
  std::string_view name;
  char character;
};
constexpr NamedReference kNamedReferences[] = {
    {"excl", '!'},         {"quot", '"'},   {"num", '#'},    {"dollar", '$'},   {"percnt", '%'},
    {"amp", '&'},          {"apos", '\''},  {"lpar", '('},   {"rpar", ')'},     {"ast", '*'},
    {"midast", '*'},       {"plus", '+'},   {"comma", ','},  {"period", '.'},   {"sol", '/'},
    {"colon", ':'},        {"semi", ';'},   {"lt", '<'},     {"equals", '='},   {"gt", '>'},
    {"quest", '?'},        {"commat", '@'}, {"lsqb", '['},   {"lbrack", '['},   {"bsol", '\\'},
    {"rsqb", ']'},         {"rbrack", ']'}, {"hat", '^'},    {"lowbar", '_'},   {"underbar", '_'},
    {"grave", '`'},        {"lcub", '{'},   {"lbrace", '{'}, {"verbar", '|'},   {"vert", '|'},
    {"rcub", '}'},         {"rbrace", '}'}, {"tab", '\t'},   {"newline", '\n'}, {"diacriticalgrave", '`'},
    {"verticalline", '|'},
};
constexpr std::size_t kLongestReferenceName = 16;

// Line breaks count as no character at all: an encoder may wrap its lines anywhere in a secret
// (base64 at 64 or 76 characters, PEM), and a form read with its breaks left out is still that form.
bool is_line_break(char c) { return c == '\n' || c == '\r'; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// &#NN; &#xHH; (the ";" optional, as browsers read them) and the named references above.
bool read_character_reference(std::string_view text, std::size_t i, Spelling& out) {
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const std::size_t digits_start = j;
    std::uint32_t cp = 0;
    for (; j < text.size(); ++j) {
      const int digit =
          hex ? hex_digit_value(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
      if (digit < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (j == digits_start) return false;
    if (j < text.size() && text[j] == ';') ++j;
    out.length = j - i;
    return set_code_point(cp, out);
  }
  std::array<char, kLongestReferenceName> name{};
  std::size_t size = 0;
  for (; j < text.size() && size < name.size(); ++j) {
    const char c = ascii_lower(text[j]);
    if (!(c >= 'a' && c <= 'z')) break;
    name[size++] = c;
  }
  if (size == 0 || j >= text.size() || text[j] != ';') return false;
  const std::string_view read(name.data(), size);
  for (const auto& reference : kNamedReferences) {
    if (reference.name == read) return set_byte(reference.character, j + 1 - i, out);
  }
  return false;
}

bool read_percent_escape(std::string_view text, std::size_t i, Spelling& out) {
  const long value = fixed_hex(text, i + 1, 2);
  return value >= 0 && set_byte(static_cast<char>(value), 3, out);
}

// The character spelled at `i`: an escape or reference read as above, else the byte itself.
Spelling spelling_at(std::string_view text, std::size_t i) {
  Spelling out;
  const char c = text[i];
  if (c == '\\' && read_backslash_escape(text, i, out)) return out;
  if (c == '&' && read_character_reference(text, i, out)) return out;
  if (c == '%' && read_percent_escape(text, i, out)) return out;
  out = Spelling{};
  set_byte(c, 1, out);
  return out;
}

// `text` read as the scan reads it: each spelling decoded, letters in lower case.
std::string read_as_scanned(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Spelling s = spelling_at(text, i);
    for (std::size_t k = 0; k < s.size; ++k) out += ascii_lower(s.bytes[k]);
    i += s.length;
  }
  return out;
}

// ---- Windows of up to 16 characters, held exactly in 128 bits ----

constexpr std::size_t kLongWindow = 16;  // a run this long of a longer form is cut
constexpr std::size_t kShortestBase64Piece = 8;

struct Window {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const Window&) const = default;
};

void push_byte(Window& w, char c) {
  w.high = (w.high << 8) | (w.low >> 56);
  w.low = (w.low << 8) | static_cast<unsigned char>(c);
}

std::uint64_t low_bytes(std::uint64_t value, std::size_t count) {
  return count >= 8 ? value : value & ((std::uint64_t{1} << (8 * count)) - 1);
}

// The last `length` (1 to 16) characters pushed.
Window last_characters(const Window& w, std::size_t length) {
  if (length <= 8) return {0, low_bytes(w.low, length)};
  return {low_bytes(w.high, length - 8), w.low};
}

std::uint64_t window_hash(const Window& w) {
  std::uint64_t h =
      (w.low ^ (w.low >> 29)) * 0x9E3779B97F4A7C15ULL + (w.high ^ (w.high >> 31)) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

// A fixed set of windows: open addressing, built once.
class WindowSet {
 public:
  explicit WindowSet(std::vector<Window> windows) {
    std::size_t capacity = 16;
    while (capacity < 2 * windows.size()) capacity *= 2;
    slots_.resize(capacity);
    used_.resize(capacity, 0);
    for (const Window& w : windows) {
      std::size_t at = window_hash(w) & (capacity - 1);
      while (used_[at] && !(slots_[at] == w)) at = (at + 1) & (capacity - 1);
      slots_[at] = w;
      used_[at] = 1;
    }
  }

  bool contains(const Window& w) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = window_hash(w) & mask; used_[at]; at = (at + 1) & mask) {
      if (slots_[at] == w) return true;
    }
    return false;
  }

 private:
  std::vector<Window> slots_;
  std::vector<std::uint8_t> used_;
};

// ---- The forms of a secret ----

void add_base64_forms(std::string_view secret, std::vector<std::string>& forms) {
  auto add = [&forms](std::string form) {
    std::string url_safe = form;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    forms.push_back(lower(form));
    forms.push_back(lower(url_safe));
  };
  // Where the secret is the whole encoded text: padded and not.
  std::string whole = base64_encode(secret);
  add(whole);
  const std::string unpadded = whole.substr(0, whole.find('='));
  add(unpadded);
  // Inside a longer text the secret starts at one of three offsets within a 3-byte group. The
  // characters that also carry bits of the neighbouring bytes are left off each end.
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string shifted = base64_encode(std::string(offset, '\0') + std::string(secret));
    shifted.erase(shifted.find_last_not_of('=') + 1);
    const std::size_t lead = offset == 0 ? 0 : offset + 1;
    const std::size_t tail = (offset + secret.size()) % 3 == 0 ? 0 : 1;
    if (shifted.size() >= lead + tail + kShortestBase64Piece)
      add(shifted.substr(lead, shifted.size() - lead - tail));
  }
}

void add_forms(std::string_view secret, std::vector<std::string>& forms) {
  if (secret.empty()) return;
  forms.push_back(lower(secret));
  forms.push_back(read_as_scanned(secret));  // a raw echo of a secret that holds "\", "%" or "&"
  if (secret.find(' ') != std::string_view::npos) {
    std::string plus = lower(secret);
    std::replace(plus.begin(), plus.end(), ' ', '+');
    forms.push_back(std::move(plus));
  }
  add_base64_forms(secret, forms);
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Every form of every secret, as windows grouped by length: the 16-character windows of the long
// forms and the short forms whole.
class SecretScanner {
 public:
  explicit SecretScanner(std::initializer_list<std::string_view> secrets) {
    std::vector<std::string> forms;
    for (std::string_view secret : secrets) {
      add_forms(secret, forms);
      if (std::string_view trimmed = trim_blanks(secret); trimmed.size() != secret.size())
        add_forms(trimmed, forms);
    }
    std::array<std::vector<Window>, kLongWindow + 1> by_length;
    for (auto& form : forms) {
      std::erase_if(form, is_line_break);
      if (form.empty()) continue;
      longest_ = std::max(longest_, form.size());
      const std::size_t length = std::min(form.size(), kLongWindow);
      Window w;
      for (std::size_t k = 0; k < form.size(); ++k) {
        push_byte(w, form[k]);
        if (k + 1 >= length) by_length[length].push_back(last_characters(w, length));
      }
    }
    for (std::size_t length = 1; length <= kLongWindow; ++length) {
      for (const Window& w : by_length[length]) {
        // The last two characters of each window, any first one for a window of one.
        const std::size_t last = w.low & 0xFF;
        if (length == 1) {
          for (std::size_t before = 0; before < 256; ++before) endings_[before << 8 | last] = true;
        } else {
          endings_[(w.low & 0xFFFF)] = true;
        }
      }
      if (!by_length[length].empty()) tables_.push_back({length, WindowSet(std::move(by_length[length]))});
    }
  }

  bool empty() const { return tables_.empty(); }

  // Source spans of matches, sorted and apart: spans that overlap or touch are one.
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

  // The longest form, in characters read.
  std::size_t longest_form() const { return longest_; }

  // The spans of the matches in `text` that start before `head` (all of them for the whole text).
  // Reading goes on past `head` only until every form that starts before it has been read whole.
  Spans find(std::string_view text, std::size_t head = std::string_view::npos) const {
    std::size_t i = 0;
    return scan(text, head, [&](Spelling& s, std::size_t& start, std::size_t& end) {
      if (i >= text.size()) return false;
      if (text[i] != '\\' && text[i] != '&' && text[i] != '%') {  // the common case, spelled as itself
        s = Spelling{};
        set_byte(text[i], 1, s);
      } else {
        s = spelling_at(text, i);
      }
      start = i;
      end = i + s.length;
      i = end;
      return true;
    });
  }

  // `find` over `text` read once as above and then once more (a secret inside a JSON string inside
  // a JSON string: "\\\\/" for "/", "\\\\u002B" for "+"), the matches of both readings together.
  // The first reading is held only a few characters ahead of the second, so memory stays small.
  Spans find_two_layers(std::string_view text, std::size_t head) const {
    Spans spans = find(text, head);
    // Without an escape the second reading is the first.
    if (tables_.empty() || text.find_first_of("\\&%") == std::string_view::npos) return spans;
    // The text read once, from `first` on: each byte with the source span of its spelling.
    std::string once;
    std::vector<std::size_t> from;
    std::vector<std::size_t> to;
    std::size_t next = 0;               // the source position read up to
    std::size_t at = 0;                 // the position in `once` read up to by the second reading
    constexpr std::size_t kAhead = 32;  // longer than any one spelling
    auto fill = [&] {
      if (at > 4096) {  // drop what both readings are done with
        once.erase(0, at);
        from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(at));
        to.erase(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
      }
      while (next < text.size() && once.size() < at + kAhead) {
        const Spelling s = spelling_at(text, next);
        for (std::size_t k = 0; k < s.size; ++k) {
          once += s.bytes[k];
          from.push_back(next);
          to.push_back(next + s.length);
        }
        next += s.length;
      }
    };
    const Spans twice = scan(text, head, [&](Spelling& s, std::size_t& start, std::size_t& end) {
      fill();
      if (at >= once.size()) return false;
      s = spelling_at(once, at);
      start = from[at];
      end = to[at + s.length - 1];
      at += s.length;
      return true;
    });
    if (twice.empty()) return spans;
    Spans merged;
    merged.reserve(spans.size() + twice.size());
    std::merge(spans.begin(), spans.end(), twice.begin(), twice.end(), std::back_inserter(merged));
    Spans out;
    for (const auto& [start, stop] : merged) {
      if (!out.empty() && out.back().second >= start) {
        out.back().second = std::max(out.back().second, stop);
      } else {
        out.emplace_back(start, stop);
      }
    }
    return out;
  }

  // `text` up to `head` (and on to the end of a mask running past it), every span that starts
  // before the cut replaced by "***"; `cut` is set to where the source text was cut.
  static std::string apply(std::string_view text, const Spans& spans, std::size_t head, std::size_t& cut) {
    cut = std::min(head, text.size());
    std::string out;
    std::size_t from = 0;
    for (const auto& [start, stop] : spans) {
      if (start >= cut) break;
      out.append(text.substr(from, start - from));
      out += "***";
      from = stop;
      cut = std::max(cut, stop);
    }
    out.append(text.substr(from, cut - from));
    return out;
  }

  // `text` with the source span of every match replaced by "***", read as `find` reads it and once
  // more (a value of a reply may quote another reply): a key or string of a reply is searched as a
  // text shown as it stands is.
  std::string mask(std::string_view text) const {
    if (tables_.empty()) return std::string(text);
    std::size_t cut = 0;
    return apply(text, find_two_layers(text, std::string_view::npos), text.size(), cut);
  }

  Json mask_values(Json value) const {
    if (value.is_string()) {
      value = mask(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
      for (auto& element : value) element = mask_values(std::move(element));
    } else if (value.is_object()) {
      Json object = Json::object();
      Json::object_t::Container& entries = object.get_ref<Json::object_t&>();
      // Reserved: growing would copy each entry (its key is const), nested values included.
      entries.reserve(value.size());
      std::unordered_set<std::string, KeyedStringHash> names;
      // The next suffix to try for each masked name: many keys that mask alike (one secret in many
      // spellings) each take the next free one without trying all those taken before.
      std::unordered_map<std::string, std::size_t, KeyedStringHash> next_suffix;
      for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
        std::string name = mask(key);
        if (!names.insert(name).second) {
          std::size_t& n = next_suffix.try_emplace(name, 2).first->second;
          while (!names.insert(name + " (" + std::to_string(n) + ")").second) ++n;
          name += " (" + std::to_string(n++) + ")";
        }
        entries.emplace_back(std::move(name), mask_values(std::move(member)));
      }
      value = std::move(object);
    }
    return value;
  }

 private:
  // The spans of the matches in the characters `next` reads (each spelling with the source span it
  // takes in `text`, in order), as `find` describes.
  template <typename Next>
  Spans scan(std::string_view text, std::size_t head, Next next) const {
    Spans spans;
    if (tables_.empty()) return spans;
    std::array<std::size_t, kLongWindow> starts{};  // where each of the last characters began
    Window w;
    std::size_t count = 0;  // characters read
    std::size_t count_at_head = SIZE_MAX;
    Spelling s;
    std::size_t start = 0;
    std::size_t end = 0;
    while (next(s, start, end)) {
      if (start >= head) {
        if (count_at_head == SIZE_MAX) count_at_head = count;
        if (count - count_at_head >= longest_) break;
      }
      for (std::size_t k = 0; k < s.size; ++k) {
        const char c = s.bytes[k];
        if (is_line_break(c)) continue;
        push_byte(w, ascii_lower(c));
        starts[count % kLongWindow] = start;
        ++count;
        if (!endings_[w.low & 0xFFFF]) continue;
        for (const auto& table : tables_) {
          if (count >= table.length && table.windows.contains(last_characters(w, table.length))) {
            add_span(text, spans, starts[(count - table.length) % kLongWindow], end);
          }
        }
      }
    }
    return spans;
  }

  // A new match ends at or after every earlier one: it absorbs those it overlaps. A window is a run
  // of bytes and may begin or end inside a character of a non-ASCII secret: the span grows to whole
  // characters, so the text stays UTF-8 where it was.
  static void add_span(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans,
                       std::size_t start, std::size_t stop) {
    for (int k = 0; k < 3 && start > 0 && is_continuation(text[start]); ++k) --start;
    for (int k = 0; k < 3 && stop < text.size() && is_continuation(text[stop]); ++k) ++stop;
    // Touching spans are merged too: a text made of one short secret over and over keeps one span.
    while (!spans.empty() && spans.back().second >= start) {
      start = std::min(start, spans.back().first);
      stop = std::max(stop, spans.back().second);
      spans.pop_back();
    }
    spans.emplace_back(start, stop);
  }

  struct Table {
    std::size_t length;
    WindowSet windows;
  };
  std::vector<Table> tables_;
  std::bitset<1 << 16> endings_;  // the last two characters of some window: a quick first test
  std::size_t longest_ = 0;
};

std::size_t code_points_of(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Where the character after the first `count` code points of `text` begins (its size when shorter).
std::size_t byte_after(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_continuation(text[at]) && seen++ == count) return at;
  }
  return text.size();
}

// The first `room` code points of `text` with every secret masked that starts among them: masked
// first, then cut, so no part of a secret is left at the cut. `rest` is what is left off.
std::string masked_cut(const SecretScanner& scanner, std::string_view text, std::size_t room,
                       std::string_view& rest) {
  const std::size_t head = byte_after(text, room);
  std::size_t cut = 0;
  std::string out = SecretScanner::apply(text, scanner.find_two_layers(text, head), head, cut);
  rest = text.substr(cut);
  return out;
}

// The first `room` code points of a string longer than that, masked, followed by one quote of each
// kind the rest held and the kept part did not: the host's repr picks its quotes by the whole
// string.
std::string cut_string(const SecretScanner& scanner, std::string_view text, std::size_t room) {
  std::string_view rest;
  std::string out = masked_cut(scanner, text, room, rest);
  for (const char quote : {'\'', '"'}) {
    if (rest.find(quote) != std::string_view::npos && out.find(quote) == std::string::npos) out += quote;
  }
  return out;
}

// A copy of `value` holding what the first `room` characters of its printed form can show: each
// part is counted at the fewest characters it prints as, and once `room` is spent the rest is left
// out and a string is cut (masked before it is cut). `room` is what is left after it.
Json printed_head(const SecretScanner& scanner, const Json& value, std::size_t& room) {
  auto spend = [&room](std::size_t characters) { room -= std::min(room, characters); };
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::size_t length = code_points_of(text);
    if (length <= room) {
      spend(length + 2);
      return value;
    }
    Json cut = cut_string(scanner, text, room);
    room = 0;
    return cut;
  }
  if (value.is_array()) {
    Json out = Json::array();
    spend(1);
    for (const Json& element : value) {
      if (room == 0) break;
      out.push_back(printed_head(scanner, element, room));
      spend(1);
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    Json::object_t::Container& entries = out.get_ref<Json::object_t&>();  // keys already apart
    spend(1);
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (room == 0) break;
      const std::size_t length = code_points_of(key);
      if (length > room) {
        // The last key shown, cut; one that became a key already there ends the copy instead.
        std::string name = cut_string(scanner, key, room);
        if (!out.contains(name)) entries.emplace_back(std::move(name), nullptr);
        room = 0;
        break;
      }
      spend(length + 3);
      entries.emplace_back(key, room == 0 ? Json() : printed_head(scanner, member, room));
      spend(1);
    }
    return out;
  }
  spend(1);
  return value;
}

// How many characters of a value are copied, masked and printed for a text of `limit`: sixteen
// times as many, so that masks shrinking the text still leave enough.
std::size_t printed_room(std::size_t limit) { return limit > SIZE_MAX / 16 ? SIZE_MAX : limit * 16; }

// The head of `text` that `limit` characters can show once masked: masked, then cut, reading no
// more of the text than that head needs (a larger part each time masks leave it too short).
std::string masked_head(const SecretScanner& scanner, std::string_view text, std::size_t limit,
                        bool two_layers) {
  for (std::size_t shown = limit;;
       shown = shown > SIZE_MAX / 4 ? SIZE_MAX : std::max<std::size_t>(16, shown * 4)) {
    const std::size_t head = byte_after(text, shown);
    const SecretScanner::Spans spans =
        two_layers ? scanner.find_two_layers(text, head) : scanner.find(text, head);
    std::size_t cut = 0;
    std::string out = SecretScanner::apply(text, spans, head, cut);
    if (cut >= text.size() || code_points_of(out) > limit) return out;
  }
}

// Control characters written as JSON writes them, so that a reply reads the same whichever way it
// reached a text.
std::string escape_controls(std::string text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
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
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace
}  // namespace redaction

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
  const redaction::SecretScanner scanner(secrets);
  return cut_characters(redaction::masked_head(scanner, text, limit, false), limit);
}

Json redact_values(Json value, std::initializer_list<std::string_view> secrets) {
  const redaction::SecretScanner scanner(secrets);
  if (scanner.empty()) return value;
  return scanner.mask_values(std::move(value));
}

namespace redaction {
namespace {

// The head of `value` that `limit` characters can show, masked, printed by `print`, masked again
// as text (in both readings, as its strings were) and cut.
template <typename Print>
std::string printed_text(const SecretScanner& scanner, const Json& value, std::size_t limit, Print print) {
  std::size_t room = printed_room(limit);
  Json head = printed_head(scanner, value, room);
  if (!scanner.empty()) head = scanner.mask_values(std::move(head));
  return cut_characters(masked_head(scanner, print(head), limit, true), limit);
}

std::string json_text(const SecretScanner& scanner, const Json& value, std::size_t limit) {
  return printed_text(scanner, value, limit, compact);
}

// Outside text that may hold one more layer of escapes than it shows (text that did not read as
// JSON, or a string of a reply): both readings masked, control characters escaped, then cut.
std::string reply_text(const SecretScanner& scanner, std::string_view text, std::size_t limit) {
  return cut_characters(escape_controls(masked_head(scanner, text, limit, true)), limit);
}

}  // namespace
}  // namespace redaction

std::string redact_json(const Json& value, std::initializer_list<std::string_view> secrets,
                        std::size_t limit) {
  return redaction::json_text(redaction::SecretScanner(secrets), value, limit);
}

std::string redact_repr(const Json& value, std::initializer_list<std::string_view> secrets,
                        std::size_t limit) {
  return redaction::printed_text(redaction::SecretScanner(secrets), value, limit,
                                 [](const Json& head) { return repr(Value::from_json(head)); });
}

std::string redact_reply_text(std::string_view text, std::initializer_list<std::string_view> secrets,
                              std::size_t limit) {
  return redaction::reply_text(redaction::SecretScanner(secrets), text, limit);
}

std::string redact_body(std::string_view body, std::initializer_list<std::string_view> secrets,
                        std::size_t limit, std::initializer_list<JsonPath> explanation) {
  const redaction::SecretScanner scanner(secrets);
  JsonFault fault;
  const std::optional<Json> parsed = try_parse_json(body, json_memory_for(body.size()), fault);
  if (!parsed) return redaction::reply_text(scanner, body, limit);
  const Json& value = *parsed;
  const Json* part = &value;
  for (const JsonPath& path : explanation) {
    const Json* at = &value;
    for (const std::string_view key : path) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      const auto found = at->find(key);
      at = found == at->end() ? nullptr : &*found;
      if (!at) break;
    }
    if (at) {
      part = at;
      break;
    }
  }
  if (part->is_string()) return redaction::reply_text(scanner, part->get_ref<const std::string&>(), limit);
  return redaction::json_text(scanner, *part, limit);
}

}  // namespace zorv_host
