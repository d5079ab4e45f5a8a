/*
 * Checks request bodies before they are decoded and builds the plain text answer for a rejected
 * one. The body functions take their size limit from the application's config, or from a
 * default-constructed config if none is registered. They return a view into the request's own
 * body, so the request must outlive the result. The JsonDecode specializations cover callers that
 * want the raw text or the parsed document.
 */
#include "orv_app_lib/web/handler.hpp"

#include <strings.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"

namespace orv_app_lib::web {

Response Rejection::response() const { return Response::with_body(status, "text/plain; charset=utf-8", message); }

namespace {

bool is_json_type(std::string_view ct) {
  // Parameters after the semicolon do not count. "application/problem+json; charset=utf-8" is cut
  // to "application/problem+json", which passes the suffix test below. With no semicolon, semi is
  // npos and substr keeps the whole text.
  auto semi = ct.find(';');
  auto essence = ct.substr(0, semi);
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  if (essence.size() == 16 && strncasecmp(essence.data(), "application/json", 16) == 0) return true;
  return essence.size() > 5 && strncasecmp(essence.data() + essence.size() - 5, "+json", 5) == 0 &&
         strncasecmp(essence.data(), "application/", 12) == 0;
}

bool is_form_type(std::string_view ct) {
  auto essence = ct.substr(0, ct.find(';'));
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  return essence.size() == 33 && strncasecmp(essence.data(), "application/x-www-form-urlencoded", 33) == 0;
}

std::string too_large(std::string_view what, uint64_t size, uint64_t limit) {
  return std::string(what) + " payload (" + std::to_string(size) +
         " bytes) is larger than allowed (limit: " + std::to_string(limit) + " bytes).";
}

}  // namespace

orv_util::Result<std::string, std::string> JsonDecode<std::string>::decode(std::string_view text) {
  // The parse only proves that the text is valid JSON; its result is dropped and the caller gets
  // the text exactly as sent, spacing included.
  if (!common::json::parse(text)) return orv_util::err(std::string("invalid JSON text"));
  return std::string(text);
}

orv_util::Result<common::json::Json, std::string> JsonDecode<common::json::Json>::decode(std::string_view text) {
  auto doc = common::json::parse(text);
  if (!doc) return orv_util::err(std::string("invalid JSON text"));
  return std::move(*doc);
}

orv_util::Result<std::string_view, Rejection> json_body(const Request& req) {
  auto ct = req.header("Content-Type");
  // The type is judged before the size, so an oversized body of the wrong type is answered with
  // 400 and not 413.
  if (!ct || !is_json_type(*ct)) return orv_util::err(Rejection{400, "Content type error"});
  auto cfg = req.app_data<JsonConfig>();
  uint64_t limit = cfg ? cfg->limit : JsonConfig{}.limit;
  // A body held in a file is refused whatever its size, because the view returned below covers
  // only the in-memory body.
  if (req.body_size() > limit || req.body_file)
    return orv_util::err(Rejection{413, too_large("JSON", req.body_size(), limit)});
  return std::string_view(req.body);
}

orv_util::Result<std::string_view, Rejection> form_body(const Request& req) {
  auto ct = req.header("Content-Type");
  if (!ct || !is_form_type(*ct)) return orv_util::err(Rejection{400, "Content type error"});
  auto cfg = req.app_data<FormConfig>();
  uint64_t limit = cfg ? cfg->limit : FormConfig{}.limit;
  if (req.body_size() > limit || req.body_file)
    return orv_util::err(Rejection{413, too_large("URL encoded", req.body_size(), limit)});
  return std::string_view(req.body);
}

// Applies no content type test, so a request without that header is accepted as long as its size
// fits.
orv_util::Result<std::string_view, Rejection> raw_body(const Request& req) {
  auto cfg = req.app_data<PayloadConfig>();
  uint64_t limit = cfg ? cfg->limit : PayloadConfig{}.limit;
  if (req.body_size() > limit || req.body_file)
    return orv_util::err(Rejection{413, too_large("Request", req.body_size(), limit)});
  return std::string_view(req.body);
}

}  // namespace orv_app_lib::web
