/*
 * Converts file and directory records to JSON. Both share the same leading fields, and a directory
 * adds its children by recursion.
 */
#include "common/fs/file_info.hpp"

#include <nlohmann/json.hpp>

#include "orv_util/utf8.hpp"

namespace common::fs {

namespace {

using Json = nlohmann::ordered_json;

template <class Info>
orv_util::Result<Json, JsonWriteError> header(const Info& info) {
  const std::string path = info.path.string();
  // JSON text has to be UTF-8, while a path may hold any bytes.
  if (!orv_util::utf8::is_valid(path)) return orv_util::err(JsonWriteError::InvalidUtf8Path);
  Json j = Json::object();
  j["name"] = info.name;
  j["timestamp"] = orv_util::time::to_rfc3339(info.timestamp);
  j["path"] = path;
  j["user_id"] = info.user_id ? Json(*info.user_id) : Json(nullptr);
  return j;
}

}  // namespace

std::string_view to_string(JsonWriteError e) {
  switch (e) {
    case JsonWriteError::InvalidUtf8Path: return "path contains invalid UTF-8 characters";
  }
  return {};
}

orv_util::Result<Json, JsonWriteError> to_json(const FileInfo& info) { return header(info); }

orv_util::Result<Json, JsonWriteError> to_json(const DirectoryInfo& info) {
  Json j = ORV_TRY(header(info));
  if (!info.children) {
    // Null marks an entry without a child list, such as a file; an empty folder gives [].
    j["children"] = nullptr;
    return j;
  }
  Json children = Json::array();
  // One invalid path anywhere below fails the conversion of the whole tree.
  for (const auto& child : *info.children) children.push_back(ORV_TRY(to_json(child)));
  j["children"] = std::move(children);
  return j;
}

}  // namespace common::fs
