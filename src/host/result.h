// Results instead of exceptions: every host operation that can fail says so in its type, and the
// failure carries the component's own text, which callers hand on unchanged (to the page, to
// standard error) or drop where a failure is meant to be ignored.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace host {

using Error = std::string;

template <class T>
using Result = std::expected<T, Error>;

using Outcome = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(std::move(text));
}

}  // namespace host
