#pragma once
// An error of a package below `common`, kept with its texts and the original
// value (for callers that need to inspect it).

#include <any>
#include <string_view>
#include <string>
#include <utility>

namespace common::error {

struct ForeignError {
  std::string text;   // display text
  std::string debug;  // diagnostic form
  std::any original;

  template <class E>
  static ForeignError of(const E& e, std::string text, std::string debug) {
    return ForeignError{std::move(text), std::move(debug), std::any(e)};
  }
  template <class E>
  const E* as() const {
    return std::any_cast<E>(&original);
  }
};

}  // namespace common::error

namespace common::error {
// The text in double quotes with quotes, backslashes and control characters
// escaped by a backslash (the diagnostic form of a text).
std::string quoted(std::string_view text);
}  // namespace common::error
