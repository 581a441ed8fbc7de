#pragma once
// Turning a folder of text files into chunks for the demo.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/schema/chunk.hpp"

namespace zorv_demo {

// The regular text files under `root`, recursively, in path order. Symbolic links (often a second
// name for a file already listed) and files that look binary (a NUL byte near the start) are left
// out. Raises zorv_host::ValueError when `root` is not a directory.
std::vector<std::filesystem::path> text_files(const std::filesystem::path& root);

// Splits `text` into chunks of whole sentences of about `target_chars` characters (a longer
// sentence stands alone). Paragraph breaks end a chunk once it holds something. Each chunk's id is
// "<source>#<n>" (n from 0); its metadata holds "source" and the ids of its neighbours under the
// framework's previous/next keys, "-" where there is none.
std::vector<zorv_core::schema::ChunkPtr> split_into_chunks(std::string_view text, const std::string& source,
                                                           std::size_t target_chars = 600);

}  // namespace zorv_demo
