#pragma once
// Reading records from an already parsed toml++ table (pulls in toml++).

#include <toml++/toml.h>

#include "common/toml/toml.hpp"

namespace common::toml {

// toml++ table -> record DOM; dates and times become their TOML text.
json::Json to_value(const ::toml::table& t);

// to_value, refused with "recursion limit exceeded" at 128 levels as JSON is.
Result<json::Json> read_table(const ::toml::table& t);

template <class T>
Result<T> from_table(const ::toml::table& t) {
  auto v = read_table(t);
  if (!v) return orv_util::err(std::move(v).error());
  return from_value<T>(*v);
}

}  // namespace common::toml
