#pragma once
// A user's session record, its shared handle, the sandbox update records and
// the activation request with its device links.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "common/types/mode.hpp"
#include "common/types/mode_json.hpp"
#include "orv_app_lib/web/sandbox.hpp"
#include "orv_app_lib/web/serde.hpp"
#include "orv_entity/activatable.hpp"
#include "orv_types/connection/list.hpp"
#include "orv_types/container/list.hpp"
#include "orv_types/device/list.hpp"
#include "orv_types/pid/list.hpp"
#include "orv_types/recipe/json.hpp"
#include "orv_types/setup/setup.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web::setup {

struct OrvSession {
  std::optional<sandbox::SandboxData> sandbox_data;
  std::optional<std::int64_t> session_timestamp;  // ms since the Unix epoch, UTC
  std::optional<bool> setup_loading;
};

struct LinkInfo {
  std::uint8_t device_id = 0;
  std::string name;
  std::string type;
};

struct Link {
  LinkInfo lab_device;
  LinkInfo sim_device;
};

struct DeviceLinks {
  std::vector<Link> links;
  void push(Link link) { links.push_back(std::move(link)); }
  // sim device id -> lab device id; the last link naming a sim device wins.
  std::map<std::uint8_t, std::uint8_t> into_mapping() const;
};

struct ActivateModelRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<ActivateModelRequestPayload, std::string> from_json(std::string_view text);
  std::optional<common::json::Json> user_id;  // integer or decimal text
  std::optional<std::int32_t> model_id;
  std::optional<bool> force;  // true, false, 1 or 0; anything else counts as absent
  std::optional<DeviceLinks> device_links;
  std::optional<common::types::mode::Mode> mode;  // required by the route
};

// A user's live setup as the setup-fetch route answers it. The server writes
// it with the live lists; a reading client uses plain maps
// (`ClientSetupResponse`), which convert into a SetupHashMap.
template <class D, class C, class N>
struct GetUserSetupResponsePayload {
  bool setup_loading = false;
  std::optional<std::int64_t> session_timestamp;
  bool action_queue_error = false;
  D devices{};
  C containers{};
  N connections{};
  std::optional<orv_types::recipe::Recipe> recipe;
  std::optional<orv_types::pid::PidControllerList> pid;
  bool logged_in = false;
  std::optional<OrvSession> session;
};

using ServerSetupResponse = GetUserSetupResponsePayload<std::optional<orv_types::device::DeviceList>,
                                                        std::optional<orv_types::container::ContainerList>,
                                                        std::optional<orv_types::connection::ConnectionList>>;
using ClientSetupResponse =
    GetUserSetupResponsePayload<std::optional<std::map<std::uint8_t, orv_types::device::DeviceObj>>,
                                std::optional<std::map<std::uint64_t, orv_types::container::ContainerObj>>,
                                std::optional<std::map<std::uint64_t, orv_types::connection::ConnectionObj>>>;

// The graph maps of the payload (absent ones empty); the rest is dropped.
orv_types::setup::SetupHashMap to_setup_hash_map(ClientSetupResponse payload);

struct ActivateModelResponsePayload {
  std::optional<orv_entity::ActivatableModel> model;
  std::optional<orv_types::device::DeviceList> lab;
  std::optional<DeviceLinks> device_links;
  std::optional<orv_types::recipe::RecipeStatusData> recipe;
  common::types::mode::Mode mode = common::types::mode::Mode::Sim;
};

// The pid list is written from the live list; a reader takes it as absent.
struct PidListCodec {
  static common::json::Result<std::optional<orv_types::pid::PidControllerList>> read(const common::json::Json&) {
    return std::optional<orv_types::pid::PidControllerList>{};
  }
  static common::json::Json write(const std::optional<orv_types::pid::PidControllerList>& p);
};

}  // namespace orv_app_lib::web::setup

namespace orv_app_lib::web::sandbox {
struct UpdateUserSandboxRequestPayload {
  // The route body, read once in the .cpp.
  static orv_util::Result<UpdateUserSandboxRequestPayload, std::string> from_json(std::string_view text);
  std::optional<SandboxData> sandbox_data;
  std::optional<std::int64_t> session_timestamp;  // not used
};
struct UpdateUserSandboxResponsePayload {
  std::int64_t session_timestamp = 0;
};
}  // namespace orv_app_lib::web::sandbox

namespace orv_app_lib::session {

// Shared handle to one user's session record; copies share the record.
// The lock is not re-entrant.
class OrvSession {
 public:
  OrvSession();

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(state_->mutex);
    return std::forward<F>(f)(static_cast<const web::setup::OrvSession&>(state_->record));
  }
  template <class F>
  decltype(auto) write(F&& f) const {
    std::unique_lock lock(state_->mutex);
    return std::forward<F>(f)(state_->record);
  }

  // Replaces the drawing; timestamp and loading marker stay.
  void update_sandbox_data(web::sandbox::SandboxData data) const;
  std::optional<web::sandbox::SandboxData> sandbox_data() const;

 private:
  struct State {
    mutable std::shared_mutex mutex;
    web::setup::OrvSession record;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv_app_lib::session

namespace common::json {
namespace setup_ = orv_app_lib::web::setup;
template <>
struct Record<setup_::OrvSession> {
  using P = setup_::OrvSession;
  static constexpr std::string_view name = "OrvSession";
  static constexpr auto fields = std::make_tuple(field("sandbox_data", &P::sandbox_data),
                                                 field("session_timestamp", &P::session_timestamp),
                                                 field("setup_loading", &P::setup_loading));
};
template <>
struct Record<setup_::LinkInfo> {
  using P = setup_::LinkInfo;
  static constexpr std::string_view name = "LinkInfo";
  static constexpr auto fields = std::make_tuple(field("device_id", &P::device_id), field("name", &P::name),
                                                 field("type", &P::type));
};
template <>
struct Record<setup_::Link> {
  using P = setup_::Link;
  static constexpr std::string_view name = "Link";
  static constexpr auto fields = std::make_tuple(field("lab_device", &P::lab_device),
                                                 field("sim_device", &P::sim_device));
};
template <>
struct Codec<setup_::DeviceLinks> {
  static Result<setup_::DeviceLinks> read(const Json& v) {
    auto r = Codec<std::vector<setup_::Link>>::read(v);
    if (!r) return orv_util::err(std::move(r).error());
    return setup_::DeviceLinks{std::move(r).value()};
  }
  static Json write(const setup_::DeviceLinks& d) { return to_value(d.links); }
};
template <>
struct Record<setup_::ActivateModelRequestPayload> {
  using P = setup_::ActivateModelRequestPayload;
  static constexpr std::string_view name = "ActivateModelRequestPayload";
  static constexpr auto fields = std::make_tuple(
      field("user_id", &P::user_id), field("model_id", &P::model_id),
      field("force", &P::force).via<orv_app_lib::web::serde::OptionalBoolFromIntCodec>(),
      field("device_links", &P::device_links), field("mode", &P::mode));
};
template <class D, class C, class N>
struct Record<setup_::GetUserSetupResponsePayload<D, C, N>> {
  using P = setup_::GetUserSetupResponsePayload<D, C, N>;
  static constexpr std::string_view name = "GetUserSetupResponsePayload";
  static constexpr auto fields = std::make_tuple(
      field("setup_loading", &P::setup_loading), field("session_timestamp", &P::session_timestamp),
      field("action_queue_error", &P::action_queue_error), field("devices", &P::devices),
      field("containers", &P::containers), field("connections", &P::connections), field("recipe", &P::recipe),
      field("pid", &P::pid).template via<setup_::PidListCodec>(), field("logged_in", &P::logged_in),
      field("session", &P::session));
};
template <>
struct Codec<setup_::ActivateModelResponsePayload> {
  static Json write(const setup_::ActivateModelResponsePayload& p);
};
template <>
struct Record<orv_app_lib::web::sandbox::UpdateUserSandboxRequestPayload> {
  using P = orv_app_lib::web::sandbox::UpdateUserSandboxRequestPayload;
  static constexpr std::string_view name = "UpdateUserSandboxRequestPayload";
  static constexpr auto fields = std::make_tuple(field("sandbox_data", &P::sandbox_data),
                                                 field("session_timestamp", &P::session_timestamp));
};
template <>
struct Record<orv_app_lib::web::sandbox::UpdateUserSandboxResponsePayload> {
  using P = orv_app_lib::web::sandbox::UpdateUserSandboxResponsePayload;
  static constexpr std::string_view name = "UpdateUserSandboxResponsePayload";
  static constexpr auto fields = std::make_tuple(field("session_timestamp", &P::session_timestamp));
};
}  // namespace common::json
