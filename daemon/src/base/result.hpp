#pragma once
// Errors are values: a kind and one message text, passed back to the
// caller, never thrown across a task or a thread. Exceptions stay at the
// edges, where a library throws; they are turned into an Error right there.
// Code that decides by an error decides by its kind, never by its text: the
// text is for people, and may be reworded.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace zd {

// The causes the code tells apart; everything else is `other`.
enum class ErrorKind {
  other,
  timed_out,         // a script or tool ran longer than it may
  output_too_large,  // a script's output went past its bound
  tool_missing,      // a program the work needs is not installed
  unsupported,       // the device lacks what the work needs (an X extension, say)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error{std::move(message), kind});
}

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace zd

// Propagation. Inside a function that returns a Result:
//   ZD_TRY(value, expr);  evaluates `expr` (a Result<T>); on error returns it
//                         from the enclosing function, else binds `value` to
//                         the T it holds;
//   ZD_CHECK(expr);       the same for a Result whose value is not needed.
#define ZD_CONCAT_INNER(a, b) a##b
#define ZD_CONCAT(a, b) ZD_CONCAT_INNER(a, b)

#define ZD_TRY(var, expr)                                                           \
  auto&& ZD_CONCAT(zd_try_, __LINE__) = (expr);                                     \
  if (!ZD_CONCAT(zd_try_, __LINE__)) return ::zd::fail(std::move(ZD_CONCAT(zd_try_, __LINE__)).error()); \
  auto&& var = *std::move(ZD_CONCAT(zd_try_, __LINE__))

#define ZD_CHECK(expr)                                                             \
  do {                                                                             \
    if (auto&& zd_check_ = (expr); !zd_check_) return ::zd::fail(std::move(zd_check_).error()); \
  } while (false)
