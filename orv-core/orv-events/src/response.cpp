/*
 * Converts responses between enum, wire name, JSON message and text frame, and gathers recorded
 * values into batches. Message text ends in frame_text, which nests the payload's JSON text as a
 * string; reading checks the array's shape, then the name, then the payload, and stops at the
 * first failure. GetDeviceLivePayloadMessage gets its text by way of ResponseMessage, whereas
 * RecordablesBatch appends device text to a string as devices are added and wraps it up in
 * take_text.
 */
#include "orv_events/response.hpp"

#include <algorithm>
#include <array>

#include "common/json/text.hpp"

namespace orv_events::response {

namespace {
// This table and kKinds are both indexed by the Response value, so a new response needs an entry
// at the same position in each, and a higher kResponseCount, which ResponseIter also uses as its
// end.
constexpr std::array<std::string_view, kResponseCount> kWire = {
    "cleared_user_recordables",
    "created_connections",
    "created_pid_controllers",
    "deleted_connections",
    "deleted_containers",
    "deleted_devices",
    "deleted_pid_controllers",
    "device_recordable_updated",
    "error",
    "get_device",
    "get_device_live",
    "get_recipe_input",
    "get_recipe_input_value",
    "get_recipe_prompt",
    "get_setup",
    "joined",
    "missing_lab_device",
    "recipe_status",
    "recordables_updated",
    "registered_user",
    "setup_refreshed",
    "updated_containers",
    "updated_pid_controllers",
    "updated_user_params",
};
constexpr std::array<std::string_view, kResponseCount> kKinds = {
    "ClearedUserRecordables",
    "CreatedConnections",
    "CreatedPidControllers",
    "DeletedConnections",
    "DeletedContainers",
    "DeletedDevices",
    "DeletedPidControllers",
    "DeviceRecordableUpdated",
    "Error",
    "GetDevice",
    "GetDeviceLive",
    "GetRecipeInput",
    "GetRecipeInputValue",
    "GetRecipePrompt",
    "GetSetup",
    "Joined",
    "MissingLabDevice",
    "RecipeStatus",
    "RecordablesUpdated",
    "RegisteredUser",
    "SetupRefreshed",
    "UpdatedContainers",
    "UpdatedPidControllers",
    "UpdatedUserParams",
};

error::Error not_a_vector() { return error::Error::invalid_response("not a vector"); }

// Wraps a parse failure as InvalidResponse, so a bad payload and a bad name reach the caller as
// the same kind of error.
orv_util::Result<Json, error::Error> read_payload_text(const std::string& text) {
  auto v = common::json::parse(text);
  if (!v) return orv_util::err(error::Error::invalid_response(v.error().text()));
  return std::move(v).value();
}
}  // namespace

std::string_view to_str(Response r) { return kWire[static_cast<std::size_t>(r)]; }
std::string_view debug_name(Response r) { return kKinds[static_cast<std::size_t>(r)]; }

orv_util::Result<Response, error::Error> from_str(std::string_view text) {
  for (std::size_t i = 0; i < kWire.size(); ++i)
    if (kWire[i] == text) return static_cast<Response>(i);
  return orv_util::err(error::Error::invalid_response(std::string(text)));
}

// front_ and back_ count the names given from each end. Once their sum reaches 24 the ends have
// met, so no name is given twice.
std::optional<Response> ResponseIter::next() {
  if (front_ + back_ >= kResponseCount) return std::nullopt;
  return static_cast<Response>(front_++);
}

std::optional<Response> ResponseIter::next_back() {
  if (front_ + back_ >= kResponseCount) return std::nullopt;
  ++back_;
  // The count has already been raised, so the first call gives 24 - 1 = 23, which is
  // UpdatedUserParams.
  return static_cast<Response>(kResponseCount - back_);
}

std::optional<Response> ResponseIter::nth(std::size_t n) {
  const std::size_t left = kResponseCount - std::min(kResponseCount, front_ + back_);
  // With 3 names left, nth(2) skips two and gives the last, while nth(3) returns nothing. Adding
  // what is left to front_ brings the sum to 24, which ends iteration from both sides.
  if (n >= left) {
    front_ += left;
    return std::nullopt;
  }
  front_ += n;
  return next();
}

std::string frame_text(std::string_view name, std::string_view payload) {
  std::string out;
  // The 16 covers the seven characters of punctuation and a few escapes; a payload with many
  // quotes makes the string grow further, as {"a":1} turns into {\"a\":1}.
  out.reserve(name.size() + payload.size() + 16);
  out += "[\"";
  common::json::escape_into(out, name);
  out += "\",\"";
  common::json::escape_into(out, payload);
  out += "\"]";
  return out;
}

orv_util::Result<std::string, error::Error> ResponseMessage::to_text() const {
  // Sorting makes payloads that differ in key order alone give the same text.
  return frame_text(to_str(response), common::json::dump(common::json::sort_keys(payload)));
}

orv_util::Result<ResponseMessage, error::Error> ResponseMessage::from_text(std::string_view text) {
  auto parts = common::json::from_str<std::vector<std::string>>(text);
  if (!parts) return orv_util::err(error::Error::invalid_response(parts.error().text()));
  if (parts->size() < 2) return orv_util::err(not_a_vector());
  ResponseMessage m;
  m.response = ORV_TRY(from_str((*parts)[0]));
  m.payload = ORV_TRY(read_payload_text((*parts)[1]));
  return m;
}

orv_util::Result<ResponseMessage, error::Error> ResponseMessage::from_value(const Json& v) {
  // The order of the tests matters: v[0] is touched after v is known to be an array of at least
  // two elements.
  if (!v.is_array() || v.size() < 2 || !v[0].is_string()) return orv_util::err(not_a_vector());
  ResponseMessage m;
  m.response = ORV_TRY(from_str(v[0].get_ref<const std::string&>()));
  // A string counts as JSON text, so "5" becomes the number 5, and a payload that is really a
  // string must arrive as quoted JSON inside the string. Other values are copied as they are.
  if (v[1].is_string())
    m.payload = ORV_TRY(read_payload_text(v[1].get_ref<const std::string&>()));
  else
    m.payload = v[1];
  return m;
}

orv_util::Result<ResponseMessage, error::Error> ResponseMessage::from(const GetDeviceLivePayloadMessage& p) {
  auto v = p.to_json();
  if (!v) return orv_util::err(error::Error::json(std::move(v).error()));
  return ResponseMessage{Response::GetDeviceLive, std::move(v).value()};
}

// The payload is the bare word ack, which is not JSON, so ResponseMessage::from_text answers such
// a frame with an error.
std::string ack(std::string_view name) { return frame_text(name, "ack"); }
std::string ack_ok() { return ack("ok"); }

common::json::Result<Json> GetDeviceLivePayloadMessage::to_json() const {
  Json out = Json::object();
  out["device_id"] = device_id;
  out["user_id"] = common::json::to_value(user_id);
  if (live) {
    out["live"] = ORV_TRY(live->to_json());
  } else {
    out["live"] = nullptr;
  }
  return out;
}

orv_util::Result<std::string, error::Error> GetDeviceLivePayloadMessage::to_text() const {
  auto m = ORV_TRY(ResponseMessage::from(*this));
  return m.to_text();
}

namespace {

// dump() of the entry's JSON form, written without building it.
void write_entry(std::string& out, const events::messages::RecordedEntry& e) {
  // Null means the entry holds a JSON value instead of samples. The layout written below mirrors
  // RecordedEntry::to_json(), so a change to one has to be made in the other.
  const auto* samples = e.samples();
  if (!samples) {
    common::json::dump_into(out, *e.json());
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& s : *samples) {
    if (!first) out += ',';
    first = false;
    common::json::string_into(out, s.name());
    out += ":[";
    common::json::int_into(out, s.time);
    out += ',';
    switch (s.kind) {
      case events::messages::RecordedSample::Kind::Unsigned: common::json::int_into(out, s.unsigned_value); break;
      case events::messages::RecordedSample::Kind::Float: common::json::double_into(out, s.float_value); break;
      case events::messages::RecordedSample::Kind::Null: out += "null"; break;
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

// Device 4 with an unsigned sample t of 21 at time 5 appends {"4":{"t":[5,21]}}. A device added
// twice gets two objects; they are not merged.
void RecordablesBatch::add_device(std::uint8_t device_id, const events::messages::RecordedEntry& values) {
  if (!d_.empty()) d_ += ',';
  d_ += "{\"";
  d_ += std::to_string(device_id);
  d_ += "\":";
  write_entry(d_, values);
  d_ += '}';
}

void RecordablesBatch::add_user(const std::vector<orv_param::Param>& params) {
  u_.insert(u_.end(), params.begin(), params.end());
}

std::string RecordablesBatch::take_text() {
  std::string out = "{\"u\":";
  common::json::to_text_into(out, u_);
  // Reserved after the user part is written, when its length is known; the 10 covers the eight
  // characters of ,"d":[ and ]}.
  out.reserve(out.size() + d_.size() + 10);
  out += ",\"d\":[";
  out += d_;
  out += "]}";
  u_.clear();
  d_.clear();
  return out;
}

}  // namespace orv_events::response

common::json::Result<orv_events::response::Response> common::json::Codec<orv_events::response::Response>::read(
    const Json& v) {
  if (!v.is_string()) return orv_util::err(Error::invalid_type(describe(v), "a response name"));
  auto r = orv_events::response::from_str(v.get_ref<const std::string&>());
  // An unknown name becomes a JSON error whose text is the debug form, such as
  // InvalidResponse("foo").
  if (!r) return orv_util::err(Error{r.error().debug()});
  return *r;
}
