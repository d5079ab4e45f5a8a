/*
 * Brings a stored model into a user's state: sandbox data, setup and, for a recipe, its code and
 * name. activate_model checks the channel limit before it changes anything, then runs the loaders
 * and, for the lab, swaps device ids. Stored devices are first sorted into parent blocks and
 * single devices, then added in an order that keeps stored ids where possible; an entry that fails
 * is logged and the rest go on. The remaining functions prepare the lab's devices, from mock
 * messages sent as events or from the PAL's device list with ids reserved in advance.
 */
#include "orv_app_lib/state/activate.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/device/kinds.hpp"
#include "common/error/foreign.hpp"
#include "common/system/pal_messages.hpp"
#include "common/system/system_settings.hpp"
#include "orv_app_lib/error_from.hpp"
#include "orv_app_lib/state/links.hpp"
#include "orv_devices/devices.hpp"
#include "orv_devices/virtual_device/device.hpp"
#include "orv_events/events.hpp"
#include "orv_types/device/pal_mapping.hpp"
#include "orv_util/log.hpp"
#include "orv_util/time.hpp"

ORV_LOG_TARGET("orv_app_lib::state::setup");

namespace orv_app_lib::state {

using common::device::kinds::DeviceMapping;
using common::json::Json;
namespace kinds = common::device::kinds;

namespace {

// The object's members sorted by key bytes ("10" before "2").
std::vector<std::pair<std::string, const Json*>> sorted_entries(const Json& section) {
  // The pointers lead into `section`, which must outlive the result.
  std::vector<std::pair<std::string, const Json*>> out;
  for (auto it = section.begin(); it != section.end(); ++it) out.emplace_back(it.key(), &it.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Looks the user up without creating one. The entry is returned as a copy, so the access to the
// users map ends with this function and the caller can go on to other locks.
std::optional<UserAppState> existing_user(const AppState& state, const UserId& user_id) {
  auto users = state.user();
  auto it = users.find(user_id);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

// Whether the node's "config" is the text "None".
bool config_none(const Json& node) {
  auto config = node.find("config");
  return config != node.end() && config->is_string() && config->get_ref<const std::string&>() == "None";
}

// The mapping a stored device node is built from; none for a node that is
// skipped without a word (no type, or a kind name without channels).
std::optional<DeviceMapping> stored_mapping(const utils::NodeSummary& summary, bool none) {
  if (!summary.type) return std::nullopt;
  // Names known to kinds::v1 are tried first and bring their own mapping; only for other names
  // does the stored channel count decide.
  if (auto code = kinds::v1::from_str(*summary.type)) return kinds::v1::to_mapping(*code);
  if (summary.live) return DeviceMapping::make(*summary.type, *summary.live, 0);
  // A stored virtual device has no channels; "None" is the one without children.
  if (*summary.type == kinds::as_str(kinds::Type::VirtualDevice))
    return DeviceMapping{kinds::Type::VirtualDevice, 0, static_cast<std::uint16_t>(none ? 1 : 0)};
  return std::nullopt;
}

// One stored device entry that will be loaded.
struct StoredDevice {
  std::string key;
  // Borrowed from the section passed to stored_devices, which has to stay alive as long as this
  // entry is used.
  const Json* node = nullptr;
  std::optional<std::uint8_t> id;      // the key, when it is a valid id
  std::optional<std::uint8_t> parent;  // the stored virtual_device_id
  DeviceMapping mapping;
  std::optional<std::string> name;
  std::string type;
};

// The result is in byte order of the keys. Entries that are not objects or give no mapping are
// dropped without a log entry.
std::vector<StoredDevice> stored_devices(const Json& section) {
  std::vector<StoredDevice> out;
  for (const auto& [key, entry] : sorted_entries(section)) {
    if (!entry->is_object()) continue;
    const Json& node = utils::entry_node(*entry, "device");
    const auto summary = utils::extract_data(node);
    auto mapping = stored_mapping(summary, config_none(node));
    if (!mapping) continue;
    StoredDevice d;
    d.key = key;
    d.node = &node;
    d.id = utils::parse_u8_key(key);
    // 0 and 255 fit a byte but are not accepted as device ids. Such an entry is kept without an id
    // and gets a new one in the last pass of load_devices.
    if (d.id && (*d.id < 1 || *d.id > 254)) d.id.reset();
    if (auto base = node.find("base"); base != node.end() && base->is_object()) {
      auto v = base->find("virtual_device_id");
      // Checked before the cast, so that 256 does not wrap round to parent 0.
      if (v != base->end() && v->is_number_unsigned() && v->get<std::uint64_t>() <= 255)
        d.parent = static_cast<std::uint8_t>(v->get<std::uint64_t>());
    }
    d.mapping = *mapping;
    if (summary.name) d.name = std::string(*summary.name);
    // The type is present here, because stored_mapping gives no mapping without one.
    d.type = std::string(*summary.type);
    out.push_back(std::move(d));
  }
  return out;
}

// Stored devices come back on the simulated interface, whatever their node says about it; the node
// itself travels along as json.
mock::AddDeviceMessage stored_message(const StoredDevice& d, const UserId& user_id, bool record) {
  mock::AddDeviceMessage message;
  message.user_id = user_id;
  message.device_id = d.id;
  message.mapping = d.mapping;
  message.name = d.name;
  message.interface = common::interface::Interface::Sim;
  message.defaults.record = record;
  message.json = *d.node;
  return message;
}

void log_load_error(const common::error::Error& e, const StoredDevice& d) {
  orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}: {}, {}", e.debug(), common::error::quoted(d.type),
                        common::error::quoted(d.key));
}

// The kinds of the children a device generates, in order; empty for a device
// without children.
std::vector<kinds::Type> child_kinds(const mock::AddDeviceMessage& message) {
  std::vector<kinds::Type> out;
  // A throwaway device, asked for its children without touching the setup. A failure on the way
  // gives an empty list, just like a device without children.
  auto probe = orv_devices::create_device(message);
  if (!probe) return out;
  if (auto children = orv_devices::after_add_device(*probe, message))
    for (const auto& c : *children) out.push_back(c.second.mapping.kind);
  return out;
}

// A parent and its children under one block: the stored id when that block is
// free, else the lowest free block. `children` are the stored children in
// order; without them the device generates its own.
void load_block(const setup::Setup& setup, const StoredDevice& parent, const std::vector<const StoredDevice*>& children,
                const UserId& user_id, bool record) {
  auto devices = setup.devices();
  auto message = stored_message(parent, user_id, record);
  // A lambda, because the first attempt to add moves the device away and a second one needs a
  // fresh device. It reads `message` by reference and so sees the id cleared before the retry.
  const auto make = [&]() -> std::unique_ptr<orv_types::device::Device> {
    auto d = orv_devices::create_device(message);
    if (auto* v = d ? d->as_mut<orv_devices::virtual_device::VirtualDevice>() : nullptr; v && !children.empty())
      v->device.number_devices = children.size();
    return d;
  };
  auto device = make();
  if (!device) return log_load_error(common::error::Error(common::device::error::Error::invalid_type()), parent);
  auto id = devices.add_device(message, std::move(device));
  // Worth a second try only if a certain id was asked for; without one the store has already been
  // free to choose.
  if (!id && message.device_id) {
    message.device_id.reset();
    id = devices.add_device(message, make());
  }
  if (!id) return log_load_error(id.error(), parent);
  orv_util::Status<common::error::Error> placed = orv_util::Ok{};
  if (children.empty()) {
    placed = devices.after_add_device(*id, message);
  } else {
    std::vector<std::pair<orv_types::device::DeviceObj, mock::AddDeviceMessage>> objs;
    // The children give up their stored ids and follow the parent's actual one. If a parent stored
    // as 10 lands on 20, the children stored as 11 and 12 are added with virtual_device_id 20, in
    // their stored order.
    for (const auto* c : children) {
      auto m = stored_message(*c, user_id, record);
      m.device_id.reset();
      m.virtual_device_id = *id;
      // create_device still reads a complete `m`: std::move is only a cast, and the message is
      // moved inside emplace_back, after the arguments have been evaluated.
      objs.emplace_back(orv_types::device::DeviceObj{orv_devices::create_device(m)}, std::move(m));
    }
    placed = devices.add_children(*id, std::move(objs));
  }
  if (!placed) log_load_error(placed.error(), parent);
}

// Works in two stages: it first decides for the stored entries whether they form a block, are
// refused or stand alone, and only then adds devices. The decisions use indexes and pointers into
// `stored`, which therefore must not change size.
void load_devices(const setup::Setup& setup, const UserId& user_id, const Json& section, bool record) {
  const auto stored = stored_devices(section);
  // emplace does not overwrite, so if two keys give the same id, the first in key order stands for
  // it.
  std::map<std::uint8_t, std::size_t> by_id;  // the first entry under each id
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (stored[i].id) by_id.emplace(*stored[i].id, i);

  // Parents with children, and the stored children that make up their blocks.
  struct Block {
    std::size_t parent;
    std::vector<const StoredDevice*> children;
  };
  std::vector<Block> blocks;
  std::map<std::uint8_t, std::size_t> parent_ids;  // parent id -> block
  // Marks entries that belong to a block or were refused, so that load_plain passes over them.
  std::vector<bool> claimed(stored.size(), false);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].mapping.kind != kinds::Type::VirtualDevice) continue;
    const auto child_types = child_kinds(stored_message(stored[i], user_id, record));
    // A virtual device without children needs no block; it stays unclaimed and is loaded like a
    // single device.
    if (child_types.empty()) continue;
    Block b{i, {}};
    // The children of parent p are expected at p + 1, p + 2 and so on, in the order the device
    // would generate them. The search ends at the first gap.
    if (const auto p = stored[i].id) {
      std::vector<std::size_t> fit;
      for (std::size_t k = 0; k < child_types.size(); ++k) {
        // The lookup uses the id narrowed to a byte, but its result counts only if the next line
        // finds the full sum within 254. For parent 253 with two children, 254 is looked at and
        // 255 ends the search.
        auto it = by_id.find(static_cast<std::uint8_t>(*p + k + 1));
        if (*p + k + 1 > 254 || it == by_id.end()) break;
        const auto& c = stored[it->second];
        // A neighbouring id is not enough: the entry must also name this parent and have the kind
        // expected at its position.
        if (c.parent != *p || c.mapping.kind != child_types[k]) break;
        fit.push_back(it->second);
      }
      // All or nothing. If parent 10 needs three children and only 11 and 12 are stored, fit has 2
      // entries instead of 3 and the block stays without children, so the device generates its
      // own. Entries 11 and 12, which name 10 as their parent, are then refused below.
      if (fit.size() == child_types.size())
        for (auto f : fit) {
          claimed[f] = true;
          b.children.push_back(&stored[f]);
        }
      // Entered even when the children did not fit, since the loop below finds the leftovers
      // through it.
      parent_ids.emplace(*p, blocks.size());
    }
    claimed[i] = true;
    blocks.push_back(std::move(b));
  }
  // Entries that name a parent with children but are not in its block are skipped.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // An entry whose named parent has no block is not refused; it is loaded like a single device.
    if (claimed[i] || !stored[i].parent || !parent_ids.count(*stored[i].parent)) continue;
    claimed[i] = true;
    log_load_error(common::error::Error(common::device::error::Error::addition()), stored[i]);
  }

  // Loads the unclaimed entries, either those with a usable stored id or those without, in key
  // order.
  const auto load_plain = [&](bool named) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (claimed[i] || stored[i].id.has_value() != named) continue;
      auto added = setup.add_device(stored_message(stored[i], user_id, record));
      if (!added) log_load_error(added.error(), stored[i]);
    }
  };
  // Devices under their own ids first, so a block never displaces one of them.
  load_plain(true);
  for (const auto& b : blocks) load_block(setup, stored[b.parent], b.children, user_id, record);
  load_plain(false);
}

void load_containers(const setup::Setup& setup, const Json& section) {
  for (const auto& [key, entry] : sorted_entries(section)) {
    if (!entry->is_object()) continue;
    const Json& node = utils::entry_node(*entry, "container");
    const auto summary = utils::extract_data(node);
    // A key that is no number leaves the id unset, and the container is added all the same. An
    // entry without a type is skipped silently.
    const auto id = utils::parse_u64_key(key);
    if (!summary.type) continue;
    std::optional<std::string> name;
    if (summary.name) name = std::string(*summary.name);
    auto added = setup.add_container(*summary.type, id, name);
    if (!added)
      orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}: {}, {}",
                            orv_types::container::error::debug(added.error()), common::error::quoted(*summary.type),
                            id ? "Some(" + std::to_string(*id) + ")" : "None");
  }
}

// A connection that cannot be generated is passed over without a log entry, unlike devices and
// containers.
void load_connections(const setup::Setup& setup, const Json& section) {
  for (const auto& [key, entry] : sorted_entries(section)) {
    if (!entry->is_object()) continue;
    (void)setup.add_connection(utils::entry_node(*entry, "connection"));
  }
}

}  // namespace

// Reports the first device over the limit in key order. A setup that is absent, not an object or
// without a devices object has nothing to check and passes.
std::optional<std::string> setup_channel_error(const std::optional<Json>& setup) {
  if (!setup || !setup->is_object()) return std::nullopt;
  auto devices = setup->find("devices");
  if (devices == setup->end() || !devices->is_object()) return std::nullopt;
  for (const auto& [key, entry] : sorted_entries(*devices)) {
    if (!entry->is_object()) continue;
    const Json& node = utils::entry_node(*entry, "device");
    if (auto e = device_channel_error(key, utils::extract_data(node), config_none(node))) return e;
  }
  return std::nullopt;
}

std::optional<std::string> device_channel_error(std::string_view key, const utils::NodeSummary& summary,
                                                bool config_is_none) {
  const auto mapping = stored_mapping(summary, config_is_none);
  // A node without a mapping passes, because stored_devices will not load it either. Exactly
  // kMaxSetupChannels is still allowed.
  if (!mapping || mapping->size <= kMaxSetupChannels) return std::nullopt;
  return "invalid setup: device " + std::string(key) + " has " + std::to_string(mapping->size) + " channels, at most " +
         std::to_string(kMaxSetupChannels);
}

void activate_model(const AppState& state, const UserId& user_id, const orv_entity::ActivatableModel& model,
                    ModelKind kind, std::optional<DeviceIdLinks> links) {
  // load_setup makes the same check, but by then the sandbox data would already have been
  // replaced. Checking here leaves the user's state untouched when the model is refused.
  if (auto e = setup_channel_error(model.setup())) {
    orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}", *e);
    return;
  }
  load_sandbox_data(state, user_id, model.sandbox_data());
  // The lab is loaded with simulation off, which keeps its devices and replaces only containers
  // and connections.
  load_setup(state, user_id, model.setup(), !user_id.is_lab());
  if (kind == ModelKind::Recipe) {
    // A model without code or name clears the field, so that nothing of the previous recipe
    // remains next to the new one.
    auto recipe = state.setup(user_id).recipe();
    if (auto code = model.code())
      recipe.set_code(std::move(*code));
    else
      recipe.clear_code();
    if (auto name = model.name())
      recipe.set_name(std::move(*name));
    else
      recipe.clear_name();
  }
  if (!user_id.is_lab() || !links) return;
  // The users map is released before the lab's own locks are taken.
  if (auto lab = existing_user(state, UserId::lab())) utils::swap_mode(*lab, std::move(*links));
}

// Without a value the session stays as it is. A value that cannot be read as SandboxData still
// counts as a change: it empties the sandbox data and sets the timestamp.
void load_sandbox_data(const AppState& state, const UserId& user_id, const std::optional<Json>& value) {
  if (!value) return;
  auto session = state.session(user_id);
  // The clock and the conversion come before write(), so the callback has only two assignments to
  // make.
  const auto now = orv_util::time::timestamp_utc_millis();
  std::optional<web::sandbox::SandboxData> data;
  if (auto read = common::json::from_value<web::sandbox::SandboxData>(*value)) data = std::move(read).value();
  session.write([&](web::setup::OrvSession& record) {
    record.sandbox_data = std::move(data);
    record.session_timestamp = now;
  });
}

void load_setup(const AppState& state, const UserId& user_id, const std::optional<Json>& value, bool simulation) {
  // A missing or malformed setup leaves the current one in place instead of clearing it.
  if (!value || !value->is_object()) return;
  if (auto e = setup_channel_error(value)) {
    orv_util::log::caused(*ORV_LOG, spdlog::level::err, "{}", *e);
    return;
  }
  const auto setup = state.setup(user_id);
  if (simulation) {
    setup.clear();
  } else {
    // Only these two are cleared: the devices stay, and those listed in the value are not loaded.
    setup.connections().clear();
    setup.containers().clear();
  }
  const bool record = state.settings()->settings.devices.records_by_default();
  if (auto devices = value->find("devices"); simulation && devices != value->end() && devices->is_object())
    load_devices(setup, user_id, *devices, record);
  // Connections come last, when the devices and containers from the same setup have been added.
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

// Clears the lab at once, but adds nothing itself: the devices go out as events, last message
// first. The first send that fails ends the loop, with the lab already cleared and the earlier
// events already sent.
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

// Reserves an id in the lab's device list for each PAL device and returns the create and add
// messages in pairs. Without configured devices the result is empty, not an error.
orv_util::Result<PalDeviceMessages, Error> create_pal_device_messages(const AppState& state) {
  PalDeviceMessages out;
  const auto pal = state.settings()->get_pal();
  if (!pal.devices) return out;
  const bool record = state.settings()->settings.devices.records_by_default();
  // On a failure the ids reserved so far are given back.
  const auto fail = [&](Error e) -> orv_util::Result<PalDeviceMessages, Error> {
    auto lab = state.get_device_list(UserId::lab());
    // `out` is the only record of the reservations. If the third device fails, the ids of the
    // first two are deleted.
    for (const auto& pair : out)
      if (pair.second.device_id) (void)lab.delete_device(*pair.second.device_id);
    return orv_util::err(std::move(e));
  };
  for (const auto& [key, device] : *pal.devices) {
    // Both conversions come before the reservation, so a device that cannot be converted has not
    // taken an id yet.
    auto create = common::system::pal::to_create_device_message({key, device});
    if (!create) return fail(error::to_error(create.error()));
    auto mapping = orv_types::device::mapping_from_pal(*create);
    if (!mapping) return fail(error::to_error(mapping.error()));
    auto id = state.add_temp_device(UserId::lab(), std::nullopt);
    if (!id) return fail(std::move(id).error());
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

// Replaces device ids in the sandbox data and in the connections with the same links. Both happen
// inside one write to the session, so whoever reads through the session does not find the sandbox
// data swapped and the connections not.
void swap_mode(const UserAppState& user_state, DeviceIdLinks links) {
  auto connections = user_state.setup().connections();
  user_state.session().write([&](web::setup::OrvSession& record) {
    if (record.sandbox_data) record.sandbox_data->swap_device_id(links);
    for (auto id : connections.map().keys())
      if (auto c = connections.get_mut(id)) (*c)->swap_device_id(links);
  });
}

// Passes the lab's devices and the model's setup on to the overload that does the matching.
web::setup::DeviceLinks guess_device_links(const UserAppState& lab, const orv_entity::ActivatableModel& model) {
  return guess_device_links(lab.setup().devices(), model.setup());
}

}  // namespace utils

}  // namespace orv_app_lib::state
