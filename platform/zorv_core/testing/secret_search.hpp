#pragma once
// Test helpers for showing that no credential leaves a component in a text: they gather every text
// a failure, a log capture or an event emitter holds, and find a secret in them in the forms an
// echoing server returns it (raw, base64 with and without padding).

#include <exception>
#include <string>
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

// The texts that hold one of `secrets` raw or base64-encoded, each with the form found.
inline std::vector<std::string> leaks(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::string padded = zorv_host::base64_encode(secret);
    std::string unpadded = padded.substr(0, padded.find('='));
    for (const auto& text : texts) {
      for (const auto& form : {secret, padded, unpadded}) {
        if (text.find(form) != std::string::npos) {
          found.push_back("'" + form + "' in: " + text);
          break;
        }
      }
    }
  }
  return found;
}

}  // namespace zorv_core::testing
