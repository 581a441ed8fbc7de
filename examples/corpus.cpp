/*
 * Finds the text files under a folder, reads them whole, escapes text for terminal output and cuts
 * text into chunks of whole sentences linked to their neighbours. text_files walks folders with an
 * explicit stack and keeps regular files that open and have no NUL byte in their first block. It
 * records per-entry failures in `unreadable` instead of throwing, except for the root.
 * split_into_chunks gets sentences and empty paragraph markers from sentences(), packs them up to
 * the target size, collapses white space, then assigns ids and neighbour links. printable is
 * independent of the rest.
 */
#include "examples/corpus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "zorv_core/constants.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/text.hpp"

namespace zorv_demo {

namespace fs = std::filesystem;

namespace {

// Only the first 4096 bytes are checked, so an empty file counts as text. The read moves the
// stream, but the caller drops the stream afterwards.
bool looks_binary(std::ifstream& in) {
  char buffer[4096];
  in.read(buffer, sizeof buffer);
  return std::string_view(buffer, static_cast<std::size_t>(in.gcount())).find('\0') != std::string_view::npos;
}

// Sentences and paragraph breaks of a text: a sentence ends after '.', '!' or '?' followed by white
// space; an empty string stands for a paragraph break.
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t newlines = 0;
  // Empty trimmed text is dropped, so the only empty strings in the output are the paragraph
  // markers pushed below.
  auto flush = [&] {
    auto trimmed = zorv_host::strip(current);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      // Spaces, tabs and carriage returns between newlines do not reset the count. The marker is
      // pushed only when the count reaches exactly two, so three blank-separated newlines still
      // give one break.
      if (++newlines == 2) {
        flush();
        out.emplace_back();
      }
      // The newline becomes a space, so a sentence wrapped over lines joins with a space.
      current += ' ';
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r') newlines = 0;
    current += c;
    // Punctuation at the very end of the text is not a boundary here; the final flush closes that
    // sentence.
    const bool at_end = (c == '.' || c == '!' || c == '?') && i + 1 < text.size() &&
                        (text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\t');
    if (at_end) flush();
  }
  flush();
  return out;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (const auto& word : zorv_host::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

namespace {

// The reason of a failed system call, in lower case ("no such file or directory").
std::string reason(const std::error_code& ec) {
  std::string message = ec.message();
  // Only an ASCII capital in the first position is lowered: "No such file or directory" becomes
  // "no such file or directory".
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

}  // namespace

TextFiles text_files(const fs::path& root) {
  std::error_code ec;
  // fs::status follows symbolic links, so a root that links to a directory is accepted.
  const fs::file_status status = fs::status(root, ec);
  if (ec) throw zorv_host::ValueError("cannot open " + root.string() + ": " + reason(ec));
  if (!fs::is_directory(status)) throw zorv_host::ValueError("not a directory: " + root.string());
  TextFiles out;
  // The walk is last-in first-out; the final sort makes the visiting order irrelevant to the
  // result.
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (folder == root) throw zorv_host::ValueError("cannot open " + root.string() + ": " + reason(ec));
      out.unreadable.push_back(folder.string() + ": " + reason(ec));
      continue;
    }
    // increment(ec) reports errors instead of throwing. An error ends this folder's loop and is
    // recorded after the loop.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      // Links are skipped before the directory test, which would follow them, so a link to a
      // folder is never entered and link cycles cannot occur.
      if (it->is_symlink(entry_ec)) continue;
      if (it->is_directory(entry_ec)) {
        folders.push_back(it->path());
      } else if (it->is_regular_file(entry_ec)) {
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) {
          out.unreadable.push_back(it->path().string() + ": " +
                                   reason(std::error_code(errno, std::generic_category())));
        } else if (!looks_binary(in)) {
          out.files.push_back(it->path());
        }
      }
      if (entry_ec) out.unreadable.push_back(it->path().string() + ": " + reason(entry_ec));
    }
    if (ec) out.unreadable.push_back(folder.string() + ": " + reason(ec));
    ec.clear();
  }
  // Paths compare element by element, so "root/b.txt" comes before "root/sub/a.txt" ("b.txt" sorts
  // before "sub").
  std::sort(out.files.begin(), out.files.end());
  return out;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw zorv_host::RuntimeError("cannot read " + path.string() + ": " +
                                  reason(std::error_code(errno, std::generic_category())));
  }
  std::string text;
  std::error_code ec;
  // The size is only a hint; if it cannot be read, the text still grows as blocks arrive.
  if (auto size = fs::file_size(path, ec); !ec) text.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  // bad() separates a real input error from the normal end-of-file failure.
  if (in.bad()) throw zorv_host::RuntimeError("cannot read " + path.string() + ": input/output error");
  return text;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const zorv_host::Utf8Char c = zorv_host::decode_utf8(text.substr(i));
    const char32_t cp = c.code_point;
    const bool hidden = !c.valid || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
                        (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                        (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
    if (!hidden) {
      out.append(text.substr(i, c.size));
    } else if (!c.valid || cp < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c.valid ? cp : static_cast<unsigned char>(text[i])));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += c.size;
  }
  return out;
}

std::vector<zorv_core::schema::ChunkPtr> split_into_chunks(std::string_view text, const std::string& source,
                                                           std::size_t target_chars) {
  std::vector<std::string> contents;
  std::string current;
  for (const auto& sentence : sentences(text)) {
    const bool paragraph_break = sentence.empty();
    // A paragraph break closes the chunk only if it already holds half the target. A sentence
    // closes it if adding it would pass the target, not counting the joining space. With target
    // 40, sentences of 20 and 19 characters join into one chunk of 40 characters.
    if (!current.empty() && (paragraph_break ? current.size() >= target_chars / 2
                                             : current.size() + sentence.size() > target_chars)) {
      contents.push_back(collapse_spaces(current));
      current.clear();
    }
    // Paragraph markers never enter the text; they only decide where chunks end.
    if (!paragraph_break) current += (current.empty() ? "" : " ") + sentence;
  }
  if (!zorv_host::is_blank(current)) contents.push_back(collapse_spaces(current));

  using zorv_core::DefaultChunkMetadata;
  std::vector<zorv_core::schema::ChunkPtr> chunks;
  chunks.reserve(contents.size());
  // With three chunks from "doc.txt", chunk 1 has id "doc.txt#1", previous "doc.txt#0" and next
  // "doc.txt#2". The ends use "-".
  auto id = [&](std::size_t n) { return source + "#" + std::to_string(n); };
  for (std::size_t n = 0; n < contents.size(); ++n) {
    zorv_host::Json metadata = zorv_host::Json::object();
    metadata["source"] = source;
    metadata[std::string(DefaultChunkMetadata::PREV_CHUNK_ID)] = n == 0 ? "-" : id(n - 1);
    metadata[std::string(DefaultChunkMetadata::NEXT_CHUNK_ID)] = n + 1 == contents.size() ? "-" : id(n + 1);
    chunks.push_back(zorv_core::schema::make_chunk(id(n), std::move(contents[n]), std::move(metadata)));
  }
  return chunks;
}

}  // namespace zorv_demo
