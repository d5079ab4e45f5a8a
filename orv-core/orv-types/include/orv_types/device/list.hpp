#pragma once
// A user's registry of devices under 8-bit ids (1 to 254).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orv_types/device/device.hpp"
#include "orv_util/concurrent_map.hpp"

namespace orv_types::device {

using AddDeviceMessage = orv_events::events::messages::AddDeviceMessage;
using Status = orv_util::Status<common::error::Error>;

// What the device models tell the registry about their children. The device
// models install theirs at start-up; the defaults describe a device without
// children.
class DeviceModelHooks {
 public:
  virtual ~DeviceModelHooks() = default;
  // The number of children that will sit at the ids right after the device's
  // own (parent + 1 ..); they are reserved when the device takes a free id.
  virtual std::uint8_t child_block(const Device& device, const AddDeviceMessage& message) const;
  // The children of a just registered device, in order.
  virtual std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> after_add_device(
      Device& device, const AddDeviceMessage& message) const;
  // The ids of the device's children, removed before the device itself.
  virtual std::optional<std::vector<std::uint8_t>> before_delete_device(Device& device) const;
};

void set_device_model_hooks(std::shared_ptr<const DeviceModelHooks> hooks);
std::shared_ptr<const DeviceModelHooks> device_model_hooks();

class DeviceList {
 public:
  using Map = orv_util::ConcurrentMap<std::uint8_t, DeviceObj>;
  static constexpr std::uint8_t kFirstId = 1;
  static constexpr std::uint8_t kLastId = 254;
  static constexpr std::uint8_t kPlaceholderId = 255;

  DeviceList();
  // A registry that asks `hooks` instead of the installed device-model hooks.
  explicit DeviceList(std::shared_ptr<const DeviceModelHooks> hooks);

  std::optional<Map::ReadGuard> get(std::uint8_t id) const { return m_->map.get(id); }
  std::optional<Map::WriteGuard> get_mut(std::uint8_t id) { return m_->map.get_mut(id); }
  std::optional<DeviceObj> insert(std::uint8_t id, DeviceObj device) { return m_->map.insert(id, std::move(device)); }
  std::optional<std::pair<std::uint8_t, DeviceObj>> remove(std::uint8_t id);
  void clear() { m_->map.clear(); }
  // Empties the registry, then stores every entry under its key.
  void set(std::map<std::uint8_t, DeviceObj> devices);
  std::optional<std::uint8_t> get_next_available_id() const;
  bool contains(std::uint8_t id) const { return m_->map.contains(id); }
  std::size_t size() const { return m_->map.size(); }
  std::vector<std::uint8_t> ids() const { return m_->map.keys(); }
  // Calls f(id, device) for every device, one shard of the list write-locked
  // at a time: f must not reach this list again.
  template <class F>
  void for_each_mut(F&& f) {
    m_->map.for_each_mut(std::forward<F>(f));
  }

  // Registers a device built from `message`: under its named id (replacing
  // what is there and the children of what is there), else under the first
  // free id. A device with a child block takes p .. p + block (p its named id,
  // else the lowest such free run), with placeholders at p + 1 .. p + block,
  // all in one step; slots holding children of the device replaced at p count
  // as free. AdditionError when there is no id or the block is not free.
  DeviceResult<std::uint8_t> add_device(const AddDeviceMessage& message, std::unique_ptr<Device> device);
  // Registers the children of the device under `id` (call right after add_device).
  Status after_add_device(std::uint8_t id, const AddDeviceMessage& message);
  // Puts `children` into the slots add_device reserved after `id`, in order.
  // When one cannot be placed, the whole block (parent included) is removed
  // and the answer is AdditionError.
  Status add_children(std::uint8_t id, std::vector<std::pair<DeviceObj, AddDeviceMessage>> children);
  // Reserves an id with a placeholder whose header keeps 255; with a child
  // block, the `block` ids after it are reserved for its children in the same
  // step (the requested id when its whole block is free, else the lowest free
  // block).
  DeviceResult<std::uint8_t> add_temp_device(const common::types::user::UserId& user_id,
                                             std::optional<std::uint8_t> requested_id, std::uint8_t block = 0);
  // Removes the children of the device under `id`, and the slots reserved for
  // them (call before delete_device).
  Status before_delete_device(std::uint8_t id);
  Status delete_device(std::uint8_t id);
  // Ids whose device stopped answering and was removed: kept until a device
  // is added under that id again.
  void mark_missing(std::uint8_t id) { m_->missing[id].store(true); }
  bool is_missing(std::uint8_t id) const { return m_->missing[id].load(); }

  // Appends {"<id>": live view}, keys in ascending text order; nothing on a
  // failure.
  common::json::Status live_into(std::string& out) const;
  std::optional<Json> get_sim_params(std::uint8_t id) const;
  Status update_sim_params(std::uint8_t id, std::vector<orv_param::SimParam> params);

  void estop();
  void clear_cached_state();
  recipe::RecipeStatusPayload get_eresume_messages();
  std::vector<Json> execute_eresume(const std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>>& choices);

  // {"<id>": {"device": ...}}, keys sorted as texts.
  common::json::Result<Json> to_json() const;

 private:
  struct State {
    Map map;
    std::shared_ptr<const DeviceModelHooks> hooks;
    std::array<std::atomic<bool>, 256> missing{};
  };
  std::shared_ptr<const DeviceModelHooks> hooks() const;
  std::shared_ptr<State> m_;
};

}  // namespace orv_types::device

template <>
struct common::json::Codec<orv_types::device::DeviceList> {
  static Result<orv_types::device::DeviceList> read(const Json& v);
  static Json write(const orv_types::device::DeviceList& l);
};
