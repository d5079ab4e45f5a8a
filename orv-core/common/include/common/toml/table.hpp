#pragma once
// Reading records from an already parsed toml++ table (pulls in toml++).

#include <toml++/toml.h>

#include "common/toml/toml.hpp"

namespace common::toml {

// toml++ table -> record DOM; dates and times become their TOML text.
json::Json to_value(const ::toml::table& t);

template <class T>
Result<T> from_table(const ::toml::table& t) {
  return from_value<T>(to_value(t));
}

}  // namespace common::toml
