#pragma once
// An error of a package below `common`, kept with its texts and the original
// value (for callers that need to inspect it).

#include <any>
#include <string_view>
#include <string>
#include <utility>

#include "orv_util/unescape.hpp"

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
using orv_util::unescape::quoted;
}  // namespace common::error
