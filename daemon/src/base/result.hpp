#pragma once
// Errors are values: one message text, passed back to the caller, never thrown
// across a task or a thread.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace zd {

struct Error {
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

}  // namespace zd
