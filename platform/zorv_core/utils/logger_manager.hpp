#pragma once
// Named loggers. Records go to spdlog; tests read them through `LogCapture`.
//
// Console output goes to stderr at warning level and above; the environment variable
// ZORV_LOG_LEVEL (debug, info, warning or error, read once when the first logger is made) changes
// that threshold. A record with `extra` fields prints them after the message as JSON. Captures see
// every record of every level, whatever the console threshold.

#include <spdlog/fwd.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/value.hpp"

namespace zorv_core::utils {

enum class LogLevel { kDebug, kInfo, kWarning, kError };
std::string_view to_string(LogLevel level) noexcept;

class Logger {
 public:
  explicit Logger(std::string name);
  const std::string& name() const noexcept { return name_; }

  void debug(std::string_view message) const;
  void debug(std::string_view message, const zorv_host::Json& extra) const;
  void info(std::string_view message) const;
  void info(std::string_view message, const zorv_host::Json& extra) const;
  void warning(std::string_view message) const;
  void warning(std::string_view message, const zorv_host::Json& extra) const;
  void error(std::string_view message) const;
  void error(std::string_view message, const zorv_host::Json& extra) const;

  // `extra` may be null (no fields).
  void log(LogLevel level, std::string_view message, const zorv_host::Json* extra) const;

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> console_;
};

class LoggerManager {
 public:
  // The logger of that name; the same object for the same name.
  std::shared_ptr<Logger> get_logger(std::string_view name) const;
};

// One record as a capture sees it.
struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;
  std::string extra;  // the `extra` fields as JSON text, empty when none
};

// While alive, collects every record of every logger, from any thread, in addition to the normal
// output. Captures may overlap (nested or on several threads): each live capture gets every record
// made during its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The records of one level, messages only, oldest first.
  std::vector<std::string> messages(LogLevel level) const;
  void clear();

 private:
  friend class Logger;
  void add(LogRecord record);
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace zorv_core::utils
