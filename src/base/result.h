// Result<T, E>: a value or an error, with std::expected's names so that it can
// become an alias once the toolchain has <expected>. Nothing in the backend
// throws across a command boundary; fallible functions return one of these.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace norwen {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(const E& error) : data_(std::in_place_index<1>, error) {}
  Result(E&& error) : data_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
  Result(Unexpected<G> u) : data_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(data_); }
  const E& error() const& { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, E> data_;
};

// Result<void>: success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& error) : error_(error), failed_(true) {}
  Result(E&& error) : error_(std::move(error)), failed_(true) {}
  template <class G>
  Result(Unexpected<G> u) : error_(std::move(u).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(!failed_); }

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace norwen

#define NORWEN_CONCAT_INNER_(a, b) a##b
#define NORWEN_CONCAT_(a, b) NORWEN_CONCAT_INNER_(a, b)

// Returns the error of `expr` from the enclosing function when it failed.
#define NORWEN_TRY(expr)                                                   \
  do {                                                                     \
    auto&& norwen_try_result_ = (expr);                                    \
    if (!norwen_try_result_) return std::move(norwen_try_result_).error(); \
  } while (false)

// `lhs = *expr`, or returns the error of `expr` from the enclosing function.
#define NORWEN_ASSIGN_OR_RETURN(lhs, expr) \
  NORWEN_ASSIGN_OR_RETURN_IMPL_(NORWEN_CONCAT_(norwen_aor_, __LINE__), lhs, expr)
#define NORWEN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return std::move(tmp).error();            \
  lhs = std::move(tmp).value()
