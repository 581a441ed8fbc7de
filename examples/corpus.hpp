#pragma once
// Turning a folder of text files into chunks for the demo.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/schema/chunk.hpp"

namespace zorv_demo {

// The regular text files under a folder, in path order, and what could not be read.
struct TextFiles {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> unreadable;  // "<path>: <reason>", one per file or folder skipped
};

// The regular text files under `root`, recursively. Symbolic links (often a second name for a file
// already listed) and files that look binary (a NUL byte near the start) are left out; files and
// folders that cannot be read are left out and named in `unreadable`. Raises zorv_host::ValueError
// saying why when `root` cannot be listed: "no such file or directory", "too many levels of
// symbolic links", "not a directory", ...
TextFiles text_files(const std::filesystem::path& root);

// The whole of a file. Raises zorv_host::RuntimeError naming the file and the reason when it
// cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// `text` made safe to print on a terminal: control characters (C0, DEL, C1), the format
// characters that reorder or hide text (bidirectional controls, zero-width characters) and bytes
// that are not UTF-8 are written as escapes ("\x1b", "\u202e"). Other text is kept as it is.
std::string printable(std::string_view text);

// Splits `text` into chunks of whole sentences of about `target_chars` characters (a longer
// sentence stands alone). Paragraph breaks end a chunk once it holds something. Each chunk's id is
// "<source>#<n>" (n from 0); its metadata holds "source" and the ids of its neighbours under the
// framework's previous/next keys, "-" where there is none.
std::vector<zorv_core::schema::ChunkPtr> split_into_chunks(std::string_view text, const std::string& source,
                                                           std::size_t target_chars = 600);

}  // namespace zorv_demo
