/*
 * Turns query pairs and JSON bodies into typed request payloads, and works out which stored
 * parameter rows a request covers. Parse failures come back as text for the caller to report.
 */
#include "orv_app_lib/web/app.hpp"

#include "orv_app_lib/web/json_body.hpp"

#include <charconv>

namespace orv_app_lib::web::app {

namespace {
orv_util::Result<std::uint8_t, std::string> parse_u8(std::string_view t) {
  if (t.empty()) return orv_util::err(std::string("cannot parse integer from empty string"));
  // One leading plus is accepted and leading zeros are harmless: "+7" and "007" both give 7, while
  // "-1" and a lone "+" are refused.
  std::size_t i = (t[0] == '+') ? 1 : 0;
  if (i == t.size()) return orv_util::err(std::string("invalid digit found in string"));
  unsigned value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return orv_util::err(std::string("invalid digit found in string"));
    value = value * 10 + unsigned(t[i] - '0');
    // Tested after each digit, so the value never exceeds 2559 and cannot overflow, however long
    // the text is.
    if (value > 255) return orv_util::err(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint8_t>(value);
}
}  // namespace

orv_util::Result<GetSimParamsPayload, std::string> GetSimParamsPayload::from_query(const QueryPairs& q) {
  bool repeated = false;
  auto v = query_value(q, "device_id", &repeated);
  // A repeated field is reported before the value is looked at, so even two equal ids are refused.
  if (repeated) return orv_util::err(std::string("duplicate field `device_id`"));
  if (!v) return orv_util::err(std::string("missing field `device_id`"));
  auto id = parse_u8(*v);
  if (!id) return orv_util::err(std::move(id).error());
  return GetSimParamsPayload{*id};
}

GetRecipeStatusQuery GetRecipeStatusQuery::from_query(const QueryPairs& q) {
  // A missing user_id is no error here; the field just stays empty.
  return GetRecipeStatusQuery{query_value(q, "user_id")};
}

Window param_window(const std::optional<UserParamRequest>& req, std::uint64_t stored) {
  std::uint64_t limit = default_params_limit;
  std::uint64_t end = stored;
  if (req) {
    if (req->limit) limit = *req->limit;
    // An end past the stored count is pulled back to it.
    if (req->end) end = std::min(*req->end, stored);
  }
  // The test keeps the unsigned subtraction from wrapping. With 100 stored, a limit of 30 gives 70
  // to 100; with an end of 20 as well, it gives 0 to 20.
  return Window{limit > end ? 0 : end - limit, end};
}

}  // namespace orv_app_lib::web::app

namespace orv_app_lib::web::app {

orv_util::Result<UpdateSimParamsPayload, std::string> UpdateSimParamsPayload::from_json(std::string_view text) {
  return web::read_json_body<UpdateSimParamsPayload>(text);
}
orv_util::Result<GetUserParamsFromDbRequestPayload, std::string> GetUserParamsFromDbRequestPayload::from_json(
    std::string_view text) {
  return web::read_json_body<GetUserParamsFromDbRequestPayload>(text);
}
orv_util::Result<AddDeviceRequestPayload, std::string> AddDeviceRequestPayload::from_json(std::string_view text) {
  return web::read_json_body<AddDeviceRequestPayload>(text);
}
orv_util::Result<AddContainerRequestPayload, std::string> AddContainerRequestPayload::from_json(std::string_view text) {
  return web::read_json_body<AddContainerRequestPayload>(text);
}

}  // namespace orv_app_lib::web::app
