#pragma once
// Helpers for tests that read chunks and log records.

#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_core/utils/logger_manager.hpp"

namespace zorv_core::testing {

// The ids of `chunks` in order; a null entry reads "<null>".
inline std::vector<std::string> ids(const std::vector<schema::ChunkPtr>& chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const auto& chunk : chunks) out.push_back(chunk ? chunk->id : "<null>");
  return out;
}

// The messages `logger` wrote at warning level, oldest first.
inline std::vector<std::string> warnings_of(const utils::LogCapture& capture, std::string_view logger) {
  std::vector<std::string> out;
  for (const auto& record : capture.records())
    if (record.logger == logger && record.level == utils::LogLevel::kWarning) out.push_back(record.message);
  return out;
}

}  // namespace zorv_core::testing
