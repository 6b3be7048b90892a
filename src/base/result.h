// Result<T>: a value or an error text. Functions that can fail return one of these;
// exceptions do not cross module boundaries.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace agent {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}           // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

// Status: success, or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : ok_(false), msg_(std::move(err.message)) {}  // NOLINT
  static Status Ok() { return Status(); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return msg_; }

 private:
  bool ok_ = true;
  std::string msg_;
};

}  // namespace agent
