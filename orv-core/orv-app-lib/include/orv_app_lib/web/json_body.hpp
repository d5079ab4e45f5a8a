#pragma once
// A JSON request body read into a record, failures as the reader's message.
//
// A body type declares `static orv_util::Result<T, std::string> from_json(std::string_view)`
// in its header and defines it in its .cpp with read_json_body<T>: the record
// reader is then instantiated once, not in every route table using it.

#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web {

template <class T>
orv_util::Result<T, std::string> read_json_body(std::string_view text) {
  auto v = common::json::from_str<T>(text);
  if (!v) return orv_util::err(std::move(v).error().message);
  return std::move(*v);
}

}  // namespace orv_app_lib::web
