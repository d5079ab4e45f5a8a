#include "orv_app_lib/state/activate.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/device/kinds.hpp"
#include "common/error/foreign.hpp"
#include "common/system/pal_messages.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/handlers/errors.hpp"
#include "orv_app_lib/state/links.hpp"
#include "orv_events/events.hpp"
#include "orv_types/device/pal_mapping.hpp"
#include "orv_util/log.hpp"
#include "orv_util/time.hpp"

namespace orv_app_lib::state {

using common::json::Json;
using common::device::kinds::DeviceMapping;
namespace kinds = common::device::kinds;

namespace {

auto setup_log() {
  static const auto logger = orv_util::log::logger("orv_app_lib::state::setup");
  return logger;
}

// The object's members sorted by key bytes ("10" before "2").
std::vector<std::pair<std::string, const Json*>> sorted_entries(const Json& section) {
  std::vector<std::pair<std::string, const Json*>> out;
  for (auto it = section.begin(); it != section.end(); ++it) out.emplace_back(it.key(), &it.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<UserAppState> existing_user(const AppState& state, const UserId& user_id) {
  auto users = state.user();
  auto it = users.find(user_id);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

void load_devices(const setup::Setup& setup, const UserId& user_id, const Json& section, bool record) {
  for (const auto& [key, entry] : sorted_entries(section)) {
    if (!entry->is_object()) continue;
    const Json& node = utils::entry_node(*entry, "device");
    std::optional<std::uint8_t> device_id = utils::parse_u8_key(key);
    if (device_id && (*device_id < 1 || *device_id > 254)) device_id.reset();
    const auto summary = utils::extract_data(node);
    if (!summary.type) continue;
    DeviceMapping mapping;
    if (auto code = kinds::v1::from_str(*summary.type)) {
      mapping = kinds::v1::to_mapping(*code);
    } else if (summary.live) {
      mapping = DeviceMapping::make(*summary.type, *summary.live, 0);
    } else {
      continue;
    }
    mock::AddDeviceMessage message;
    message.user_id = user_id;
    message.device_id = device_id;
    message.mapping = mapping;
    if (summary.name) message.name = std::string(*summary.name);
    message.interface = common::interface::Interface::Sim;
    message.defaults.record = record;
    message.json = node;
    const std::string type(*summary.type);
    auto added = setup.add_device(std::move(message));
    if (!added)
      setup_log()->error("{}: {}, {}", added.error().debug(), common::error::quoted(type), common::error::quoted(key));
  }
}

void load_containers(const setup::Setup& setup, const Json& section) {
  for (const auto& [key, entry] : sorted_entries(section)) {
    if (!entry->is_object()) continue;
    const Json& node = utils::entry_node(*entry, "container");
    const auto summary = utils::extract_data(node);
    const auto id = utils::parse_u64_key(key);
    if (!summary.type) continue;
    std::optional<std::string> name;
    if (summary.name) name = std::string(*summary.name);
    auto added = setup.add_container(*summary.type, id, name);
    if (!added)
      setup_log()->error("{}: {}, {}", orv_types::container::error::debug(added.error()),
                         common::error::quoted(*summary.type), id ? "Some(" + std::to_string(*id) + ")" : "None");
  }
}

void load_connections(const setup::Setup& setup, const Json& section) {
  for (const auto& [key, entry] : sorted_entries(section)) {
    if (!entry->is_object()) continue;
    (void)setup.add_connection(utils::entry_node(*entry, "connection"));
  }
}

}  // namespace

void activate_model(const AppState& state, const UserId& user_id, const orv_entity::ActivatableModel& model,
                    ModelKind kind, std::optional<DeviceIdLinks> links) {
  load_sandbox_data(state, user_id, model.sandbox_data());
  load_setup(state, user_id, model.setup(), !user_id.is_lab());
  if (kind == ModelKind::Recipe) {
    auto recipe = state.setup(user_id).recipe();
    if (auto code = model.code()) recipe.set_code(std::move(*code)); else recipe.clear_code();
    if (auto name = model.name()) recipe.set_name(std::move(*name)); else recipe.clear_name();
  }
  if (!user_id.is_lab() || !links) return;
  // The users map is released before the lab's own locks are taken.
  if (auto lab = existing_user(state, UserId::lab())) utils::swap_mode(*lab, std::move(*links));
}

void load_sandbox_data(const AppState& state, const UserId& user_id, const std::optional<Json>& value) {
  if (!value) return;
  auto session = state.session(user_id);
  const auto now = orv_util::time::timestamp_utc_millis();
  std::optional<web::sandbox::SandboxData> data;
  if (auto read = common::json::from_value<web::sandbox::SandboxData>(*value)) data = std::move(read).value();
  session.write([&](web::setup::OrvSession& record) {
    record.sandbox_data = std::move(data);
    record.session_timestamp = now;
  });
}

void load_setup(const AppState& state, const UserId& user_id, const std::optional<Json>& value, bool simulation) {
  if (!value || !value->is_object()) return;
  const auto setup = state.setup(user_id);
  if (simulation) {
    setup.clear();
  } else {
    setup.connections().clear();
    setup.containers().clear();
  }
  const bool record = state.settings()->settings.devices.records_by_default();
  if (auto devices = value->find("devices"); simulation && devices != value->end() && devices->is_object())
    load_devices(setup, user_id, *devices, record);
  if (auto containers = value->find("containers"); containers != value->end() && containers->is_object())
    load_containers(setup, *containers);
  if (auto connections = value->find("connections"); connections != value->end() && connections->is_object())
    load_connections(setup, *connections);
}

std::optional<web::setup::DeviceLinks> guess_device_links(const AppState& state,
                                                          const orv_entity::ActivatableModel& model) {
  auto lab = existing_user(state, UserId::lab());
  if (!lab) return std::nullopt;
  return utils::guess_device_links(*lab, model);
}

orv_util::Status<orv_events::error::Error> load_mock_lab_devices(const AppState& state, mock::MockLabSetup mock) {
  state.setup(UserId::lab()).clear();
  auto messages = mock.to_add_device_messages(*state.settings());
  const auto sender = state.channels().sender;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto sent = orv_events::events::send(sender, orv_events::events::GlobalEvent(std::move(*it)));
    if (!sent) return sent;
  }
  return {};
}

orv_util::Result<PalDeviceMessages, Error> create_pal_device_messages(const AppState& state) {
  PalDeviceMessages out;
  const auto pal = state.settings()->get_pal();
  if (!pal.devices) return out;
  const bool record = state.settings()->settings.devices.records_by_default();
  for (const auto& [key, device] : *pal.devices) {
    auto create = common::system::pal::to_create_device_message({key, device});
    if (!create) return orv_util::err(handlers::to_error(create.error()));
    auto mapping = orv_types::device::mapping_from_pal(*create);
    if (!mapping) return orv_util::err(handlers::to_error(mapping.error()));
    auto id = state.add_temp_device(UserId::lab(), std::nullopt);
    if (!id) return orv_util::err(std::move(id).error());
    mock::AddDeviceMessage message;
    message.user_id = UserId::lab();
    message.device_id = *id;
    message.mapping = *mapping;
    message.name = device.get_name();
    message.interface = common::interface::Interface::Pal;
    message.defaults.record = record;
    out.emplace_back(std::move(create).value(), std::move(message));
  }
  return out;
}

namespace utils {

void swap_mode(const UserAppState& user_state, DeviceIdLinks links) {
  auto connections = user_state.setup().connections();
  user_state.session().write([&](web::setup::OrvSession& record) {
    if (record.sandbox_data) record.sandbox_data->swap_device_id(links);
    for (auto id : connections.map().keys())
      if (auto c = connections.get_mut(id)) (*c)->swap_device_id(links);
  });
}

web::setup::DeviceLinks guess_device_links(const UserAppState& lab, const orv_entity::ActivatableModel& model) {
  return guess_device_links(lab.setup().devices(), model.setup());
}

}  // namespace utils

}  // namespace orv_app_lib::state
