#pragma once
// Building blocks of validated data models: records built with designated initialisers and checked
// in their constructor.
//
// A model takes its inputs as an aggregate `Fields`; a field without a default is `Required<T>`, so
// leaving it out of the initialiser does not compile:
//
//   struct Fields {
//     Required<std::string> name;
//     std::optional<double> threshold = std::nullopt;
//   };
//   explicit Model(Fields fields);   // Model({.name = "doc"})
//
// A failed check raises `ValidationError` through `raise_validation_error`, naming the model and
// the field.

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_host {

// A field that the caller must give. It has no default constructor, so an initialiser that leaves
// it out is ill-formed. It is built from whatever builds a `T`: one argument by conversion, a braced
// list of several (`.levels = {a, b}`) by list initialisation.
template <class T>
class Required {
 public:
  template <class... Args>
  requires(sizeof...(Args) > 0 && (std::constructible_from<T, Args&&...> ||
                                   requires(Args && ... args) { T{std::forward<Args>(args)...}; }))
      Required(Args&&... args)  // NOLINT(google-explicit-constructor): stands for the field itself
      : value_(make(std::forward<Args>(args)...)) {}

  T& operator*() & noexcept { return value_; }
  T&& operator*() && noexcept { return std::move(value_); }
  const T& operator*() const& noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

 private:
  template <class... Args>
  static T make(Args&&... args) {
    if constexpr (std::constructible_from<T, Args&&...>) {
      return T(std::forward<Args>(args)...);
    } else {
      return T{std::forward<Args>(args)...};
    }
  }

  T value_;
};

// Raises ValidationError "<model>.<field>: <message>" (or "<model>: <message>" for a check of the
// whole model, `field` empty), with `cause` as its cause.
[[noreturn]] inline void raise_validation_error(std::string_view model, std::string_view field,
                                                std::string_view message,
                                                std::exception_ptr cause = nullptr) {
  std::string text(model);
  if (!field.empty()) (text += '.') += field;
  (text += ": ") += message;
  throw ValidationError(std::move(text), std::move(cause));
}

}  // namespace zorv_host
