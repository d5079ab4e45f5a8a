/*
 * Keeps a set of PID controllers by id and defines the messages that act on it. A request is read
 * through the Record tables at the end, handed to the matching method of the list, and answered
 * with the controllers or ids concerned. The list is a handle: its copies share one map and one
 * creation lock, so a change made through one copy shows in all of them.
 */
#pragma once
// A user's registry of PID controllers under 16-bit ids (0 to 65534), and the
// requests that create, change and remove them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "orv_types/pid/json.hpp"
#include "orv_types/pid/pid.hpp"
#include "orv_util/concurrent_map.hpp"

namespace orv_types::device {
// Declared only, since the list takes it by reference; code that calls the create method needs the
// full type.
class DeviceList;
}

namespace orv_types::pid {

struct ControllerCreateMessage {
  std::optional<std::string> name;
  accessor::CreateAccessorData input;
  accessor::CreateAccessorData output;
  CreatePidData pid;
};
struct CreatePidControllersMessage {
  std::vector<ControllerCreateMessage> controllers;
};
// The default id 0 is itself a valid id, so code that builds an entry by hand must set it or it
// will address controller 0.
struct ControllerUpdateMessage {
  std::uint16_t id = 0;
  CreatePidData pid;
};
struct UpdatePidControllersMessage {
  std::vector<ControllerUpdateMessage> controllers;
};
// Both members are optional, so a missing `ids` can be told from an empty list.
struct DeleteControllersMessage {
  std::optional<std::vector<std::uint16_t>> ids;
  std::optional<bool> all;
};
// Answers creation and update requests: {"controllers": {"<id>": controller}}.
struct CreatedPidControllersMessage {
  std::map<std::uint16_t, Controller> controllers;
  // A member function instead of a Record table, because controllers hold instants and writing
  // them can fail.
  common::json::Result<common::json::Json> to_json() const;
};
struct DeletedControllersMessage {
  std::optional<std::vector<std::uint16_t>> ids;
};

class PidControllerList {
 public:
  using Map = orv_util::ConcurrentMap<std::uint16_t, Controller>;
  // One below the largest 16-bit value, which gives 65535 usable ids. A 16-bit counter looping up
  // to and including this id can still step past it to 65535 and stop; with 65535 as the last id
  // it would wrap to 0 and never end.
  static constexpr std::uint16_t kLastId = 65534;

  PidControllerList() : m_(std::make_shared<Map>()), naming_(std::make_shared<std::mutex>()) {}

  void clear() { m_->clear(); }
  // Goes straight to the map: it takes no creation lock and checks neither the id against kLastId
  // nor the name against other controllers.
  std::optional<Controller> insert(std::uint16_t id, Controller c) { return m_->insert(id, std::move(c)); }
  // Hands out the map's guard, not a copy, so a caller that needs the controller for longer must
  // copy it out.
  std::optional<Map::ReadGuard> get(std::uint16_t id) const { return m_->get(id); }
  std::optional<Map::WriteGuard> get_mut(std::uint16_t id) { return m_->get_mut(id); }
  // A snapshot. Other holders of the registry may add or remove controllers before the caller uses
  // an id, so each later lookup has to cope with a missing one.
  std::vector<std::uint16_t> ids() const { return m_->keys(); }
  std::size_t size() const { return m_->size(); }

  common::json::Result<common::json::Json> to_live() const;
  std::optional<std::uint16_t> get_by_name(const std::string& name) const;
  // Optional because the id range is finite and can be used up.
  std::optional<std::uint16_t> get_next_available_id() const;
  void disable_all();

  // Every entry is checked (devices present, channel indexes valid) before
  // any controller is stored; a failure stores nothing.
  orv_util::Result<std::map<std::uint16_t, Controller>, common::error::Error> insert_from_create_message(
      const device::DeviceList& devices, const CreatePidControllersMessage& message);
  // Has no error result, unlike creation, so a caller learns what happened to each entry only from
  // the ids in the returned map.
  std::map<std::uint16_t, Controller> update_from_create_message(const UpdatePidControllersMessage& message);
  DeletedControllersMessage remove_from_delete_message(const DeleteControllersMessage& message);

 private:
  // Shared by all copies of the list. Constness of a list covers this pointer, not the map behind
  // it.
  std::shared_ptr<Map> m_;
  // Orders the creations of one registry, one entry at a time, so that two
  // controllers of one name never both give way to each other.
  std::shared_ptr<std::mutex> naming_;
};

}  // namespace orv_types::pid

// `pid` is read through RequestedPidCodec, so a number out of range is refused while the message
// is read, before any registry is involved.
template <>
struct common::json::Record<orv_types::pid::ControllerCreateMessage> {
  using T = orv_types::pid::ControllerCreateMessage;
  static constexpr std::string_view name = "ControllerCreateMessage";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("input", &T::input),
                                                 field("output", &T::output),
                                                 field("pid", &T::pid).via<orv_types::pid::RequestedPidCodec>());
};
template <>
struct common::json::Record<orv_types::pid::CreatePidControllersMessage> {
  using T = orv_types::pid::CreatePidControllersMessage;
  static constexpr std::string_view name = "CreatePidControllersMessage";
  static constexpr auto fields = std::make_tuple(field("controllers", &T::controllers));
};
// Uses the same checked codec as creation; without it an update could bring in numbers that
// creation refuses.
template <>
struct common::json::Record<orv_types::pid::ControllerUpdateMessage> {
  using T = orv_types::pid::ControllerUpdateMessage;
  static constexpr std::string_view name = "ControllerUpdateMessage";
  static constexpr auto fields = std::make_tuple(field("id", &T::id),
                                                 field("pid", &T::pid).via<orv_types::pid::RequestedPidCodec>());
};
template <>
struct common::json::Record<orv_types::pid::UpdatePidControllersMessage> {
  using T = orv_types::pid::UpdatePidControllersMessage;
  static constexpr std::string_view name = "UpdatePidControllersMessage";
  static constexpr auto fields = std::make_tuple(field("controllers", &T::controllers));
};
template <>
struct common::json::Record<orv_types::pid::DeleteControllersMessage> {
  using T = orv_types::pid::DeleteControllersMessage;
  static constexpr std::string_view name = "DeleteControllersMessage";
  static constexpr auto fields = std::make_tuple(field("ids", &T::ids), field("all", &T::all));
};
template <>
struct common::json::Record<orv_types::pid::DeletedControllersMessage> {
  using T = orv_types::pid::DeletedControllersMessage;
  static constexpr std::string_view name = "DeletedControllersMessage";
  static constexpr auto fields = std::make_tuple(field("ids", &T::ids));
};
