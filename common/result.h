// Result<T>: a value or one complete English sentence saying why there is none.
// Errors cross module boundaries only as Result, never as exceptions.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace qx {

// A type of its own, so that a Result<std::string> can tell a failure sentence from a value.
struct Error {
  std::string sentence;
};

inline Error fail(std::string sentence) { return Error{std::move(sentence)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return either a plain value or `fail(...)`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Call only after `ok()`. The assertion vanishes under NDEBUG, and std::get then throws
  // std::bad_variant_access.
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  // On an expiring Result the value is moved out, not copied.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).sentence;
  }
  // Hands the sentence on, so a caller can return it as a Result of another type.
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// A variant cannot hold void, so a flag marks failure; a default-constructed one is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.sentence)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace qx
