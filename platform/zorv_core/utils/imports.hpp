#pragma once
// Optional packages and deprecation notices.
//
// An optional package is a part of the platform that a build may leave out. The build registers
// each package it includes, by name, before components are constructed (for example from the
// package's own initialisation); components that need one check for it at construction.

#include <string>
#include <string_view>

namespace zorv_core::utils {

// Marks `package` as available in this process. Registering a name twice is harmless.
void register_optional_package(std::string_view package);
bool is_optional_package_available(std::string_view package);

// Returns when `package` is registered; otherwise raises zorv_host::ImportError
// "Optional package '<package>' is not available; build with the '<extras>' extra".
void check_optional_packages(std::string_view package, std::string_view extras);

// Logs, at warning level and only the first time for each `class_name`, that the class is
// deprecated: "<class_name> is deprecated since version <deprecated_in> and will be removed in
// version <removed_in>." followed by a space and `details` when these are not empty. The logger is
// "zorv_core.utils.imports". Deprecated classes call this from their constructors and also carry
// [[deprecated]].
void log_deprecation_once(std::string_view class_name, std::string_view deprecated_in,
                          std::string_view removed_in, std::string_view details);

}  // namespace zorv_core::utils
