#include "zorv_core/utils/chunk_message.hpp"

#include <fmt/format.h>

#include <string_view>

namespace zorv_core::utils {
namespace {

// The first `max_code_points` code points of `text` (counted by UTF-8 lead bytes), or all of it.
std::string_view cut_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == max_code_points) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

std::string format_chunk_message(const schema::Chunk& chunk, int rank) {
  std::string_view content = cut_code_points(chunk.content, CHUNK_MESSAGE_MAX_CONTENT);
  const bool cut = content.size() < chunk.content.size();
  return fmt::format("\nRank: {}\nID: {}\nScore: {}\nContent: {}{}", rank, chunk.id,
                     chunk.score ? zorv_host::repr_float(*chunk.score) : std::string("None"), content,
                     cut ? "..." : "");
}

}  // namespace zorv_core::utils
