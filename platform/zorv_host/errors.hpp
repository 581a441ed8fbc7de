#pragma once
// The host's exception kinds: one hierarchy rooted at BaseException.
//
// `Exception` is what error policies and fallbacks catch; `CancelledError` derives from
// BaseException only, so cancellation always passes through `catch (const Exception&)`.
// A chained error (`raise X from cause`) keeps its cause as an exception_ptr.

#include <exception>
#include <string>
#include <string_view>

namespace zorv_host {

class BaseException : public std::exception {
 public:
  explicit BaseException(std::string message = {}, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The explicit cause, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  // The short class name the host shows ("ValueError").
  virtual const char* kind() const noexcept { return "BaseException"; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

#define ZORV_HOST_EXCEPTION(Name, Base)                          \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* kind() const noexcept override { return #Name; } \
  };

ZORV_HOST_EXCEPTION(Exception, BaseException)
ZORV_HOST_EXCEPTION(CancelledError, BaseException)
ZORV_HOST_EXCEPTION(ValueError, Exception)
ZORV_HOST_EXCEPTION(ValidationError, ValueError)
ZORV_HOST_EXCEPTION(TypeError, Exception)
ZORV_HOST_EXCEPTION(RuntimeError, Exception)
ZORV_HOST_EXCEPTION(NotImplementedError, RuntimeError)
ZORV_HOST_EXCEPTION(KeyError, Exception)
ZORV_HOST_EXCEPTION(IndexError, Exception)
ZORV_HOST_EXCEPTION(AttributeError, Exception)
ZORV_HOST_EXCEPTION(ImportError, Exception)
ZORV_HOST_EXCEPTION(ZeroDivisionError, Exception)
ZORV_HOST_EXCEPTION(TimeoutError, Exception)

#undef ZORV_HOST_EXCEPTION

// The host's AttributeError for reading `attribute` of None (a null object):
// "'NoneType' object has no attribute '<attribute>'".
AttributeError none_has_no_attribute(std::string_view attribute);

// The message text of any exception, as the host's `str(error)` gives it.
std::string error_message(const std::exception_ptr& error);

// The explicit cause of an exception, or null when it has none (or is not a host exception).
std::exception_ptr error_cause(const std::exception_ptr& error);

}  // namespace zorv_host
