// A value or an error, the way every fallible function of the shell answers.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quibel {

template <class E>
struct Err {
  E error;
};

template <class X>
inline constexpr bool is_err_v = false;
template <class E>
inline constexpr bool is_err_v<Err<E>> = true;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Anything a T is made of implicitly: a command answers `return nullptr;` for a JSON null.
  template <class U = T>
    requires(std::is_convertible_v<U, T> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !is_err_v<std::remove_cvref_t<U>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)
  template <class U>
    requires std::is_constructible_v<E, U>
  Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
    requires std::is_constructible_v<E, U>
  Result(Err<U> e) : e_(std::move(e.error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace quibel

// Declares `decl` with the value of `expr`, a Result, or returns its error from the enclosing
// function: QTRY(auto path, args.get<std::string>("path"));
#define QTRY(decl, expr) QTRY_WITH_(QTRY_NAME_(quibel_try_, __COUNTER__), decl, expr)
#define QTRY_WITH_(tmp, decl, expr)                            \
  auto tmp = (expr);                                           \
  if (!tmp) return ::quibel::err(std::move(tmp).error());      \
  decl = std::move(tmp).value()
#define QTRY_NAME_(a, b) QTRY_CAT_(a, b)
#define QTRY_CAT_(a, b) a##b
