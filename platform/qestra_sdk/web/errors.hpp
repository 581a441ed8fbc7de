#pragma once
// Errors of the web-search client. Failures of the HTTP layer (zorv_host::http::ClientError and its
// kinds) are not wrapped: they reach the caller unchanged.

#include <string>

#include "zorv_host/errors.hpp"

namespace qestra_sdk::web {

// The base of the service's own failures.
class QestraError : public zorv_host::Exception {
 public:
  using zorv_host::Exception::Exception;
  const char* kind() const noexcept override { return "QestraError"; }
};

// The token was refused, the session token is missing or was refused (statuses 401 and 403), or a
// call was made before `authenticate`.
class AuthenticationError : public QestraError {
 public:
  using QestraError::QestraError;
  const char* kind() const noexcept override { return "AuthenticationError"; }
};

// The service answered with a status other than 2xx.
class APIError : public QestraError {
 public:
  // `detail`: the service's explanation, tokens already removed, cut to 200 characters ("..."
  // marks a cut).
  APIError(int status, std::string detail);
  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* kind() const noexcept override { return "APIError"; }

 private:
  int status_;
  std::string detail_;
};

}  // namespace qestra_sdk::web
