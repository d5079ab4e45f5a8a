/*
 * Turns a list of entity rows and its pagination data into one flat JSON object. Each list reply
 * is its own type, which inherits its data from ListPayload and adds only a static key; write_list
 * does the writing for all of them. The Codec specializations at the end connect the types to the
 * JSON layer and only write, so these replies cannot be read back through them. The single-user
 * reply has no pagination and its own Codec.
 */
#pragma once
// List replies about accounts and a user's stored documents: the list under
// its own key, then the pagination block's keys at the same level.

#include <optional>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/web/pagination.hpp"
#include "orv_entity/layout.hpp"
#include "orv_entity/log_event_table.hpp"
#include "orv_entity/setup.hpp"
#include "orv_entity/user.hpp"

namespace orv_app_lib::web::users {

template <class Row>
struct ListPayload {
  std::optional<std::vector<Row>> list;
  pagination::PaginationResponsePayload pagination;
};

struct GetUsersResponsePayload : ListPayload<orv_entity::user::ModelSmall> {
  static constexpr std::string_view key = "users";
};
struct GetUserSetupsResponsePayload : ListPayload<orv_entity::setup::ModelSmall> {
  static constexpr std::string_view key = "setups";
};
// Recipes are listed in the setup's short shape.
struct GetUserRecipesResponsePayload : ListPayload<orv_entity::setup::ModelSmall> {
  static constexpr std::string_view key = "recipes";
};
struct GetUserLayoutsResponsePayload : ListPayload<orv_entity::layout::ModelSmall> {
  static constexpr std::string_view key = "layouts";
};
struct GetUserLogEventsResponsePayload : ListPayload<orv_entity::log_event::Model> {
  static constexpr std::string_view key = "events";
};

struct GetUserInfoResponsePayload {
  std::optional<orv_entity::user::ModelSmall> info;
};

// P must be one of the derived replies, since ListPayload itself has no key.
template <class P>
common::json::Json write_list(const P& p) {
  common::json::Json out = common::json::Json::object();
  if (p.list) {
    // Starting from an array makes an empty list come out as [] and not as null, which stands for
    // no list.
    auto arr = common::json::Json::array();
    // A qualified call gets no argument-dependent lookup, so to_json for a new Row must be
    // declared in orv_entity before this template.
    for (const auto& row : *p.list) arr.push_back(orv_entity::to_json(row));
    out[std::string(P::key)] = std::move(arr);
  } else {
    out[std::string(P::key)] = nullptr;
  }
  // The named object must outlive the loop, because items() refers into it. A pagination key equal
  // to P::key would overwrite the list.
  const common::json::Json block = common::json::to_value(p.pagination);
  for (const auto& [k, v] : block.items()) out[k] = v;
  return out;
}

}  // namespace orv_app_lib::web::users

namespace common::json {
// Takes the bare type name, as the macro adds the namespace. A new list reply needs its own line
// below to get a Codec.
#define ORV_LIST_CODEC(T)                                                                                     \
  template <>                                                                                                 \
  struct Codec<orv_app_lib::web::users::T> {                                                                  \
    static Json write(const orv_app_lib::web::users::T& p) { return orv_app_lib::web::users::write_list(p); } \
  };
ORV_LIST_CODEC(GetUsersResponsePayload)
ORV_LIST_CODEC(GetUserSetupsResponsePayload)
ORV_LIST_CODEC(GetUserRecipesResponsePayload)
ORV_LIST_CODEC(GetUserLayoutsResponsePayload)
ORV_LIST_CODEC(GetUserLogEventsResponsePayload)
#undef ORV_LIST_CODEC

template <>
struct Codec<orv_app_lib::web::users::GetUserInfoResponsePayload> {
  static Json write(const orv_app_lib::web::users::GetUserInfoResponsePayload& p) {
    Json out = Json::object();
    // Both arms are made Json so that the conditional has one type; without a user the key stays,
    // with null.
    out["info"] = p.info ? Json(orv_entity::to_json(*p.info)) : Json(nullptr);
    return out;
  }
};
}  // namespace common::json
