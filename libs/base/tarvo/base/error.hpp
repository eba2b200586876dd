#pragma once
// Failures as values: an Error carries its outermost message and the chain of causes under it,
// and a kind that decisions test instead of the texts, which are for people.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvo::base {

// What went wrong, as far as a caller decides on it; a context keeps the kind of its cause.
enum class ErrorKind {
  other,              // nothing a caller tells apart
  aborted,            // the task was stopped from outside
  busy,               // the other side is busy; trying again later may work
  declined,           // the other side said no
  unauthorized,       // the other side refused our credentials (an HTTP 401)
  io,                 // a file-system or device operation failed
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  template <typename... Args>
  static Error msg(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The outermost message: what a command hands back to the front end.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The innermost error of the chain.
  const Error& root() const;

  // "a: b: c", every context followed by its cause: what logs print.
  std::string chain() const;

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // Equal in kind and in every text of the chain.
  bool operator==(const Error& other) const { return kind_ == other.kind_ && chain() == other.chain(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  std::shared_ptr<const Error> cause_;
};

namespace detail {
[[noreturn]] void error_of_success();
[[noreturn]] void value_of_failure(const Error& e);
}  // namespace detail

struct Ok {};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // Asio's co_spawn needs a default value for a task that ends in an exception; it is never seen.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error of a failed result; asking a success for one is a programming error and throws.
  const Error& error() const& {
    if (ok()) detail::error_of_success();
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) detail::error_of_success();
    return std::get<1>(std::move(v_));
  }

 private:
  void check() const {
    if (!ok()) detail::value_of_failure(std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Ok) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) detail::value_of_failure(*error_);
  }
  // As above: the error of a success is a programming error and throws.
  const Error& error() const& {
    if (ok()) detail::error_of_success();
    return *error_;
  }
  Error&& error() && {
    if (ok()) detail::error_of_success();
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

// context(result, "opening {}", path): wraps the error of a failed result, passes a value through.
template <typename T, typename... Args>
Result<T> context(Result<T> r, fmt::format_string<Args...> f, Args&&... args) {
  if (r.ok()) return r;
  return std::move(r).error().context(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvo::base

// "{}" prints the outermost message, "{:#}" the whole chain.
template <>
struct fmt::formatter<tarvo::base::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <typename Ctx>
  auto format(const tarvo::base::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};

#define TARVO_CAT_(a, b) a##b
#define TARVO_CAT(a, b) TARVO_CAT_(a, b)

// TARVO_TRY(x, f()): binds the value of f() to x, or returns its error from the enclosing function.
#define TARVO_TRY(var, ...)                                              \
  auto TARVO_CAT(tarvo_r_, __LINE__) = (__VA_ARGS__);                    \
  if (!TARVO_CAT(tarvo_r_, __LINE__))                                    \
    return std::move(TARVO_CAT(tarvo_r_, __LINE__)).error();             \
  auto var = std::move(TARVO_CAT(tarvo_r_, __LINE__)).value()

// TARVO_CHECK(f()): returns the error of f() from the enclosing function, if any.
#define TARVO_CHECK(...)                                                 \
  do {                                                                   \
    auto tarvo_r_ = (__VA_ARGS__);                                       \
    if (!tarvo_r_) return std::move(tarvo_r_).error();                   \
  } while (0)

// The same two for coroutines.
#define TARVO_CO_TRY(var, ...)                                           \
  auto TARVO_CAT(tarvo_r_, __LINE__) = (__VA_ARGS__);                    \
  if (!TARVO_CAT(tarvo_r_, __LINE__))                                    \
    co_return std::move(TARVO_CAT(tarvo_r_, __LINE__)).error();          \
  auto var = std::move(TARVO_CAT(tarvo_r_, __LINE__)).value()

#define TARVO_CO_CHECK(...)                                              \
  do {                                                                   \
    auto tarvo_r_ = (__VA_ARGS__);                                       \
    if (!tarvo_r_) co_return std::move(tarvo_r_).error();                \
  } while (0)
