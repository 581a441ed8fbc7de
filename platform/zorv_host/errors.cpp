/*
 * Builds and inspects host exceptions. The two inspectors rethrow an exception_ptr and catch it by
 * type to read its message or cause.
 */
#include "zorv_host/errors.hpp"

namespace zorv_host {

AttributeError none_has_no_attribute(std::string_view attribute) {
  return AttributeError("'NoneType' object has no attribute '" + std::string(attribute) + "'");
}

std::string error_message(const std::exception_ptr& error) {
  // A null pointer gives an empty message instead of throwing.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::exception_ptr error_cause(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const BaseException& e) {
    return e.cause();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zorv_host
