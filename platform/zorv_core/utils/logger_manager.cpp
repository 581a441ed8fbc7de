/*
 * Routes the records of every named logger through one process-wide registry. `get_logger` creates
 * each Logger once and keeps it by name, and every Logger writes to a shared stderr sink. Each
 * LogCapture is listed in the registry for its lifetime. `Logger::log` hands a record to every
 * listed capture before it checks the console threshold, which is read from ZORV_LOG_LEVEL when
 * the registry is built.
 */
#include "zorv_core/utils/logger_manager.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

namespace zorv_core::utils {
namespace {

// The return after the switch covers a LogLevel holding a value outside the four enumerators.
spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kWarning:
      return spdlog::level::warn;
    case LogLevel::kError:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The value is lowered first, so "DEBUG" matches too; unset, empty, "warning" and any unrecognised
// text all give the warning threshold.
spdlog::level::level_enum console_level_from_env() {
  const char* raw = std::getenv("ZORV_LOG_LEVEL");
  std::string value = raw ? raw : "";
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value == "debug") return spdlog::level::debug;
  if (value == "info") return spdlog::level::info;
  if (value == "error") return spdlog::level::err;
  return spdlog::level::warn;
}

// Process-wide state, never destroyed so that loggers stay usable during static destruction.
struct Registry {
  std::mutex loggers_mutex;
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;

  std::mutex captures_mutex;
  // Pointers to live captures: each capture's constructor adds itself and its destructor removes
  // itself, both under captures_mutex.
  std::vector<LogCapture*> captures;

  std::shared_ptr<spdlog::sinks::sink> console_sink;
  spdlog::level::level_enum console_level;

  // The console level is fixed here, once per process, and every Logger copies it; later changes
  // to ZORV_LOG_LEVEL are not seen.
  Registry() : console_level(console_level_from_env()) {
    console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console_sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  }
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// JSON text of `extra`; invalid UTF-8 in it is replaced rather than failing the log call.
std::string extra_text(const zorv_host::Json& extra) {
  return extra.dump(-1, ' ', false, zorv_host::Json::error_handler_t::replace);
}

}  // namespace

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  return "error";
}

Logger::Logger(std::string name) : name_(std::move(name)) {
  Registry& reg = registry();
  console_ = std::make_shared<spdlog::logger>(name_, reg.console_sink);
  console_->set_level(reg.console_level);
}

void Logger::debug(std::string_view message) const { log(LogLevel::kDebug, message, nullptr); }
void Logger::debug(std::string_view message, const zorv_host::Json& extra) const {
  log(LogLevel::kDebug, message, &extra);
}
void Logger::info(std::string_view message) const { log(LogLevel::kInfo, message, nullptr); }
void Logger::info(std::string_view message, const zorv_host::Json& extra) const {
  log(LogLevel::kInfo, message, &extra);
}
void Logger::warning(std::string_view message) const { log(LogLevel::kWarning, message, nullptr); }
void Logger::warning(std::string_view message, const zorv_host::Json& extra) const {
  log(LogLevel::kWarning, message, &extra);
}
void Logger::error(std::string_view message) const { log(LogLevel::kError, message, nullptr); }
void Logger::error(std::string_view message, const zorv_host::Json& extra) const {
  log(LogLevel::kError, message, &extra);
}

void Logger::log(LogLevel level, std::string_view message, const zorv_host::Json* extra) const {
  // The JSON text is built once and shared by every capture record and the console line; a null
  // `extra` leaves it empty, which LogRecord reads as no fields.
  std::string extra_json = extra ? extra_text(*extra) : std::string();
  {
    Registry& reg = registry();
    // Holding the list lock while each capture takes its own lock in `add` keeps a capture from
    // being removed partway through the loop.
    std::lock_guard lock(reg.captures_mutex);
    for (LogCapture* capture : reg.captures) {
      capture->add(LogRecord{name_, level, std::string(message), extra_json});
    }
  }
  const auto spd_level = to_spdlog(level);
  // Records below the console threshold stop here, after the captures already have them.
  if (!console_->should_log(spd_level)) return;
  if (extra_json.empty()) {
    // The message goes to spdlog as plain text, not as a format string, so braces in it print as
    // written.
    console_->log(spd_level, spdlog::string_view_t(message.data(), message.size()));
  } else {
    std::string line(message);
    line += " extra=";
    line += extra_json;
    console_->log(spd_level, spdlog::string_view_t(line.data(), line.size()));
  }
}

std::shared_ptr<Logger> LoggerManager::get_logger(std::string_view name) const {
  Registry& reg = registry();
  std::lock_guard lock(reg.loggers_mutex);
  auto it = reg.loggers.find(name);
  // Lookup and creation share one lock, so two threads asking for a new name at once get the same
  // Logger.
  if (it == reg.loggers.end()) {
    it = reg.loggers.emplace(std::string(name), std::make_shared<Logger>(std::string(name))).first;
  }
  return it->second;
}

LogCapture::LogCapture() {
  Registry& reg = registry();
  std::lock_guard lock(reg.captures_mutex);
  reg.captures.push_back(this);
}

LogCapture::~LogCapture() {
  Registry& reg = registry();
  std::lock_guard lock(reg.captures_mutex);
  std::erase(reg.captures, this);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    if (record.level == level) out.push_back(record.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace zorv_core::utils
