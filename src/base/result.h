// Errors as values: Error carries the message text, an optional cause and an optional typed
// detail; Result<T> holds either a value or an Error. Plain values, safe to copy between threads.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace zavrin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that wraps `cause`; the message is the full text (callers format it, "x: " + cause).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // A typed detail callers may branch on (for example an unexpected HTTP status and its body).
  template <typename D>
  Error&& WithDetail(D detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  // The detail of this error or of the first error in its cause chain that has one of type D.
  template <typename D>
  const D* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const D* d = std::any_cast<D>(&e->detail_)) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
  std::any detail_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace zavrin
