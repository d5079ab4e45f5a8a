/*
 * Keeps PID controllers in a map from 16-bit ids to controllers, edits it from request messages
 * and converts it to and from JSON. A create request first turns its device references into
 * accessors, then inserts the finished controllers one by one, so that a full list can be undone.
 * A name belongs to the controller inserted last; an older holder is removed under the naming
 * lock. Update and delete requests work by id and report what they touched.
 */
#include "orv_types/pid/list.hpp"

#include <algorithm>

#include "orv_types/device/list.hpp"
#include "orv_types/pid/list_json.hpp"
#include "orv_types/pid/device_accessor.hpp"

namespace orv_types::pid {

common::json::Result<common::json::Json> CreatedPidControllersMessage::to_json() const {
  common::json::Json out = common::json::Json::object();
  out["controllers"] = ORV_TRY(pid::to_json(controllers));
  return out;
}

namespace {
common::json::Result<std::map<std::uint16_t, Controller>> read_controllers(const common::json::Json& v,
                                                                           std::string_view expecting) {
  if (!v.is_object()) return orv_util::err(common::json::Error::invalid_type(common::json::describe(v), expecting));
  return common::json::Codec<std::map<std::uint16_t, Controller>>::read(v);
}
}  // namespace

common::json::Result<PidControllerList> list_from_json(const common::json::Json& v) {
  auto m = ORV_TRY(read_controllers(v, "tuple struct PidControllerList"));
  PidControllerList out;
  for (auto& [id, c] : m) out.insert(id, std::move(c));
  return out;
}

common::json::Result<CreatedPidControllersMessage> created_from_json(const common::json::Json& v) {
  if (!v.is_object())
    return orv_util::err(
        common::json::Error::invalid_type(common::json::describe(v), "struct CreatedPidControllersMessage"));
  auto it = v.find("controllers");
  if (it == v.end()) return orv_util::err(common::json::Error::missing_field("controllers"));
  return CreatedPidControllersMessage{ORV_TRY(read_controllers(*it, "a map"))};
}

common::json::Result<common::json::Json> PidControllerList::to_live() const {
  std::map<std::uint16_t, Controller> all;
  m_->for_each([&](std::uint16_t id, const Controller& c) { all.emplace(id, c); });
  return pid::to_json(all);
}

std::optional<std::uint16_t> PidControllerList::get_by_name(const std::string& name) const {
  std::optional<std::uint16_t> found;
  m_->for_each([&](std::uint16_t id, const Controller& c) {
    // The walk has no early exit, so !found keeps the first match in visiting order.
    if (!found && c.name == name) found = id;
  });
  return found;
}

std::optional<std::uint16_t> PidControllerList::get_next_available_id() const {
  // The counter is wider than the id: a 16-bit one would wrap to 0 after a kLastId of 65535 and
  // the loop would not end. The id found is not reserved.
  for (std::uint32_t id = 0; id <= kLastId; ++id)
    if (!m_->contains(static_cast<std::uint16_t>(id))) return static_cast<std::uint16_t>(id);
  return std::nullopt;
}

void PidControllerList::disable_all() {
  for (auto id : m_->keys())
    if (auto g = m_->get_mut(id)) (*g)->pid.enabled = false;
}

namespace {

orv_util::Result<accessor::AccessorData, common::error::Error> make_accessor(const device::DeviceList& devices,
                                                                             const accessor::CreateAccessorData& data,
                                                                             const char* missing) {
  auto g = devices.get(data.device_id);  // released before the controller map is touched
  if (!g || !(*g)->device) return orv_util::err(common::error::Error::custom(missing));
  return accessor::new_from_data_and_device(data, *(*g)->device);
}

}  // namespace

orv_util::Result<std::map<std::uint16_t, Controller>, common::error::Error>
PidControllerList::insert_from_create_message(const device::DeviceList& devices,
                                              const CreatePidControllersMessage& message) {
  // Accessors for the whole message are made before the map is touched, so a missing device
  // returns with nothing to undo.
  std::vector<Controller> made;
  made.reserve(message.controllers.size());
  for (const auto& m : message.controllers) {
    Controller c;
    c.input = ORV_TRY(make_accessor(devices, m.input, "missing input device"));
    c.output = ORV_TRY(make_accessor(devices, m.output, "missing output device"));
    c.pid.update_from_create_data(m.pid);
    c.name = m.name.value_or(std::string());
    made.push_back(std::move(c));
  }
  std::vector<std::uint16_t> noted;
  std::vector<std::pair<std::uint16_t, Controller>> displaced;  // replaced by name, in order
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto& c = made[i];
    const bool named = message.controllers[i].name.has_value();
    // Held from the insertion through the name sweep. Without it, two requests creating "x" could
    // both insert and then each remove the other's controller.
    std::lock_guard naming(*naming_);
    // The id is known only inside the callback, so an unnamed controller is named there, such as
    // pid_controller_7 for id 7. Writing to c gives the sweep below the same name.
    auto id = m_->insert_first_free(0, kLastId, [&](std::uint16_t k) {
      if (!named) c.name = "pid_controller_" + std::to_string(k);
      return c;
    });
    if (!id) {
      // All or nothing: take back what this request inserted, put back what it replaced.
      for (auto n : noted) m_->remove(n);
      // Must follow the removals: an id freed by a displaced controller may since have gone to a
      // later one of this request.
      for (auto it = displaced.rbegin(); it != displaced.rend(); ++it) m_->insert(it->first, std::move(it->second));
      return orv_util::err(common::error::Error::custom("PID controller list full"));
    }
    // A controller of the same name gives way; the new one keeps its id.
    for (auto other : m_->keys()) {
      if (other == *id) continue;
      if (auto removed = m_->remove_if(other, [&](const Controller& x) { return x.name == c.name; })) {
        // A same-named controller from earlier in this request is not kept for restoring, or a
        // failure would leave part of the request behind.
        const bool ours = std::find(noted.begin(), noted.end(), other) != noted.end();
        if (!ours) displaced.emplace_back(other, std::move(*removed));
      }
    }
    noted.push_back(*id);
  }
  std::map<std::uint16_t, Controller> out;
  // noted can hold repeated ids. Creating "x", "x", "y" in an empty list notes 0, 1, 0, because
  // the second "x" frees id 0 for "y"; the result is "y" at 0 and "x" at 1.
  for (auto id : noted)
    if (auto g = m_->get(id)) out.emplace(id, **g);
  return out;
}

std::map<std::uint16_t, Controller> PidControllerList::update_from_create_message(
    const UpdatePidControllersMessage& message) {
  std::map<std::uint16_t, Controller> out;
  for (const auto& m : message.controllers) {
    auto g = m_->get_mut(m.id);
    // An unknown id is skipped, so the reply lists just the controllers found; an id sent twice
    // appears once, in its final state.
    if (!g) continue;
    (*g)->pid.update_from_create_data(m.pid);
    out.insert_or_assign(m.id, **g);
  }
  return out;
}

DeletedControllersMessage PidControllerList::remove_from_delete_message(const DeleteControllersMessage& message) {
  DeletedControllersMessage out;
  if (message.all.value_or(false)) {
    out.ids = m_->keys();
    m_->clear();
    return out;
  }
  if (!message.ids) return out;
  // From here the reply has a list, perhaps an empty one, while a request with neither all nor ids
  // gets none.
  out.ids.emplace();
  for (auto id : *message.ids) {
    if (std::find(out.ids->begin(), out.ids->end(), id) != out.ids->end()) continue;
    if (m_->remove(id)) out.ids->push_back(id);
  }
  return out;
}

}  // namespace orv_types::pid
