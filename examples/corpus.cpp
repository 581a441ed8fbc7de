#include "examples/corpus.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "zorv_core/constants.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/text.hpp"

namespace zorv_demo {

namespace fs = std::filesystem;

namespace {

bool looks_binary(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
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
  auto flush = [&] {
    auto trimmed = zorv_host::strip(current);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (++newlines == 2) {
        flush();
        out.emplace_back();
      }
      current += ' ';
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r') newlines = 0;
    current += c;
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

std::vector<fs::path> text_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw zorv_host::ValueError("not a directory: " + root.string());
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (!looks_binary(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<zorv_core::schema::ChunkPtr> split_into_chunks(std::string_view text, const std::string& source,
                                                           std::size_t target_chars) {
  std::vector<std::string> contents;
  std::string current;
  for (const auto& sentence : sentences(text)) {
    const bool paragraph_break = sentence.empty();
    if (!current.empty() && (paragraph_break ? current.size() >= target_chars / 2
                                             : current.size() + sentence.size() > target_chars)) {
      contents.push_back(collapse_spaces(current));
      current.clear();
    }
    if (!paragraph_break) current += (current.empty() ? "" : " ") + sentence;
  }
  if (!zorv_host::is_blank(current)) contents.push_back(collapse_spaces(current));

  using zorv_core::DefaultChunkMetadata;
  std::vector<zorv_core::schema::ChunkPtr> chunks;
  chunks.reserve(contents.size());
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
