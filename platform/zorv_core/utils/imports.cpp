/*
 * Keeps two process-wide name sets: one holds the registered optional packages that
 * `check_optional_packages` consults before raising ImportError, and the other holds the classes
 * whose deprecation was already logged. Both sets are created on first use. Each operation locks
 * that set's own mutex, so registrations, checks and notices may come from any thread.
 */
#include "zorv_core/utils/imports.hpp"

#include <mutex>
#include <set>

#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_core::utils {
namespace {

// A name set guarded by a mutex; never destroyed so it stays usable during static destruction.
struct NameSet {
  std::mutex mutex;
  // std::less<> lets lookups and inserts take a string_view directly; an insert stores its own
  // copy of the name.
  std::set<std::string, std::less<>> names;

  bool contains(std::string_view name) {
    std::lock_guard lock(mutex);
    return names.find(name) != names.end();
  }
  // True when `name` was not there yet.
  bool insert(std::string_view name) {
    std::lock_guard lock(mutex);
    return names.emplace(name).second;
  }
};

NameSet& available_packages() {
  static NameSet* names = new NameSet();
  return *names;
}

NameSet& deprecation_logged() {
  static NameSet* names = new NameSet();
  return *names;
}

}  // namespace

void register_optional_package(std::string_view package) { available_packages().insert(package); }

bool is_optional_package_available(std::string_view package) {
  return available_packages().contains(package);
}

void check_optional_packages(std::string_view package, std::string_view extras) {
  if (is_optional_package_available(package)) return;
  std::string message = "Optional package '";
  message += package;
  message += "' is not available; build with the '";
  message += extras;
  message += "' extra";
  throw zorv_host::ImportError(std::move(message));
}

void log_deprecation_once(std::string_view class_name, std::string_view deprecated_in,
                          std::string_view removed_in, std::string_view details) {
  // The insert is both the check and the mark, done in one locked step, so concurrent first calls
  // log once. Later calls for the same class are ignored even when their versions or details
  // differ.
  if (!deprecation_logged().insert(class_name)) return;
  std::string message(class_name);
  message += " is deprecated since version ";
  message += deprecated_in;
  message += " and will be removed in version ";
  message += removed_in;
  message += '.';
  if (!details.empty()) {
    message += ' ';
    message += details;
  }
  LoggerManager().get_logger("zorv_core.utils.imports")->warning(message);
}

}  // namespace zorv_core::utils
