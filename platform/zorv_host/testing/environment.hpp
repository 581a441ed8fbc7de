#pragma once
// Sets or clears an environment variable for the life of a scope.

#include <cstdlib>
#include <optional>
#include <string>

namespace zorv_host::testing {

// Sets `name` to `value` (clears it when `value` is null) and puts back what was there before when
// it goes. `name` must outlive it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) const {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zorv_host::testing
