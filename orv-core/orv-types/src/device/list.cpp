#include "orv_types/device/list.hpp"

#include <atomic>
#include <mutex>

namespace orv_types::device {

namespace {

std::mutex hooks_mutex;
std::shared_ptr<const DeviceModelHooks>& installed_hooks() {
  static std::shared_ptr<const DeviceModelHooks> h = std::make_shared<DeviceModelHooks>();
  return h;
}

common::error::Error addition_error() { return common::error::Error(common::device::error::Error::addition()); }

bool in_range(long long id) { return id >= DeviceList::kFirstId && id <= DeviceList::kLastId; }

// A placeholder that reserves an id for a child of `parent`.
bool is_reservation(const DeviceObj& o, std::uint8_t parent) {
  const auto* t = o.device ? o.device->as<TempDevice>() : nullptr;
  return t && t->header.virtual_device_id == parent;
}

bool is_child_of(const DeviceObj& o, std::uint8_t parent) {
  return o.device && o.device->base().virtual_device_id == parent;
}

std::unique_ptr<Device> reservation(const common::types::user::UserId& user, std::uint8_t parent) {
  auto t = std::make_unique<TempDevice>();
  t->assign_id(DeviceList::kPlaceholderId, user, std::nullopt, parent);
  return t;
}

}  // namespace

std::uint8_t DeviceModelHooks::child_block(const Device&, const AddDeviceMessage&) const { return 0; }
std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> DeviceModelHooks::after_add_device(
    Device&, const AddDeviceMessage&) const {
  return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> DeviceModelHooks::before_delete_device(Device&) const {
  return std::nullopt;
}

void set_device_model_hooks(std::shared_ptr<const DeviceModelHooks> hooks) {
  std::lock_guard l(hooks_mutex);
  installed_hooks() = hooks ? std::move(hooks) : std::make_shared<DeviceModelHooks>();
}

std::shared_ptr<const DeviceModelHooks> device_model_hooks() {
  std::lock_guard l(hooks_mutex);
  return installed_hooks();
}

DeviceList::DeviceList() : m_(std::make_shared<State>()) {}
DeviceList::DeviceList(std::shared_ptr<const DeviceModelHooks> hooks) : m_(std::make_shared<State>()) {
  m_->hooks = std::move(hooks);
}

std::shared_ptr<const DeviceModelHooks> DeviceList::hooks() const {
  return m_->hooks ? m_->hooks : device_model_hooks();
}

std::optional<std::pair<std::uint8_t, DeviceObj>> DeviceList::remove(std::uint8_t id) {
  auto d = m_->map.remove(id);
  if (!d) return std::nullopt;
  return std::make_pair(id, std::move(*d));
}

void DeviceList::set(std::map<std::uint8_t, DeviceObj> devices) {
  m_->map.clear();
  for (auto& [id, d] : devices) m_->map.insert(id, std::move(d));
}

std::optional<std::uint8_t> DeviceList::get_next_available_id() const {
  for (int id = kFirstId; id <= kLastId; ++id)
    if (!m_->map.contains(static_cast<std::uint8_t>(id))) return static_cast<std::uint8_t>(id);
  return std::nullopt;
}

DeviceResult<std::uint8_t> DeviceList::add_device(const AddDeviceMessage& message, std::unique_ptr<Device> device) {
  if (!device) return orv_util::err(addition_error());
  if (message.device_id) {
    const std::uint8_t id = *message.device_id;
    if (!in_range(id)) return orv_util::err(addition_error());
    device->assign_id(id, message.user_id, message.name, message.virtual_device_id);
    auto displaced = m_->map.insert(id, DeviceObj{std::move(device)});
    return id;  // the displaced device is dropped here, outside the shard lock
  }
  const std::uint8_t block = hooks()->child_block(*device, message);
  std::optional<std::uint8_t> got;
  if (block == 0) {
    got = m_->map.insert_first_free(kFirstId, kLastId, [&](std::uint8_t k) {
      device->assign_id(k, message.user_id, message.name, message.virtual_device_id);
      return DeviceObj{std::move(device)};
    });
  } else {
    got = m_->map.insert_first_free_run(kFirstId, kLastId, std::size_t{block} + 1,
                                        [&](std::uint8_t k, std::size_t i) {
                                          if (i == 0) {
                                            device->assign_id(k, message.user_id, message.name,
                                                              message.virtual_device_id);
                                            return DeviceObj{std::move(device)};
                                          }
                                          return DeviceObj{reservation(message.user_id,
                                                                       static_cast<std::uint8_t>(k - i))};
                                        });
  }
  if (!got) return orv_util::err(addition_error());
  return *got;
}

Status DeviceList::after_add_device(std::uint8_t id, const AddDeviceMessage& message) {
  std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> children;
  {
    auto g = m_->map.get_mut(id);
    if (!g || !(*g)->device) return orv_util::Ok{};
    children = hooks()->after_add_device(*(*g)->device, message);
  }  // the parent's shard is released before the children are stored
  if (children) {
    for (std::size_t i = 0; i < children->size(); ++i) {
      auto& child = (*children)[i];
      auto& obj = child.first;
      auto& cmsg = child.second;
      if (!obj.device) continue;
      const long long target = static_cast<long long>(id) + static_cast<long long>(i) + 1;
      bool placed = false;
      if (in_range(target)) {
        if (auto g = m_->map.get_mut(static_cast<std::uint8_t>(target)); g && is_reservation(**g, id)) {
          obj.device->assign_id(static_cast<std::uint8_t>(target), cmsg.user_id, cmsg.name, cmsg.virtual_device_id);
          std::swap((*g)->device, obj.device);  // the placeholder leaves with `obj`
          placed = true;
        }
      }
      if (!placed) {
        // No reserved slot: the first free id, or the child is dropped.
        m_->map.insert_first_free(kFirstId, kLastId, [&](std::uint8_t k) {
          obj.device->assign_id(k, cmsg.user_id, cmsg.name, cmsg.virtual_device_id);
          return DeviceObj{std::move(obj.device)};
        });
      }
    }
  }
  // Reserved slots that no child took.
  for (long long k = static_cast<long long>(id) + 1; in_range(k); ++k) {
    const auto key = static_cast<std::uint8_t>(k);
    if (m_->map.remove_if(key, [&](const DeviceObj& o) { return is_reservation(o, id); })) continue;
    auto g = m_->map.get(key);
    if (!g || !is_child_of(**g, id)) break;
  }
  (void)message;
  return orv_util::Ok{};
}

DeviceResult<std::uint8_t> DeviceList::add_temp_device(const common::types::user::UserId& user_id,
                                                       std::optional<std::uint8_t> requested_id) {
  auto temp = std::make_unique<TempDevice>();
  temp->assign_id(kPlaceholderId, user_id, std::nullopt, std::nullopt);
  if (requested_id && in_range(*requested_id)) {
    if (m_->map.try_insert(*requested_id, DeviceObj{std::move(temp)})) return *requested_id;
    temp = std::make_unique<TempDevice>();
    temp->assign_id(kPlaceholderId, user_id, std::nullopt, std::nullopt);
  }
  auto got = m_->map.insert_first_free(kFirstId, kLastId, [&](std::uint8_t) { return DeviceObj{std::move(temp)}; });
  if (!got) return orv_util::err(addition_error());
  return *got;
}

Status DeviceList::before_delete_device(std::uint8_t id) {
  std::optional<std::vector<std::uint8_t>> ids;
  {
    auto g = m_->map.get_mut(id);
    if (!g || !(*g)->device) return orv_util::Ok{};
    ids = hooks()->before_delete_device(*(*g)->device);
  }
  if (ids) {
    // Only entries that belong to this parent are removed.
    for (auto child : *ids) {
      if (child == id) continue;
      auto removed = m_->map.remove_if(child, [&](const DeviceObj& o) { return is_child_of(o, id); });
    }
  }
  return orv_util::Ok{};
}

Status DeviceList::delete_device(std::uint8_t id) {
  auto removed = m_->map.remove(id);
  return orv_util::Ok{};
}

common::json::Result<Json> DeviceList::to_live() const {
  std::map<std::string, Json> sorted;
  std::optional<common::json::Error> failure;
  m_->map.for_each([&](std::uint8_t id, const DeviceObj& o) {
    if (failure || !o.device) return;
    auto v = o.device->into_live()->to_json();
    if (!v) {
      failure = std::move(v).error();
      return;
    }
    sorted.emplace(std::to_string(id), std::move(v).value());
  });
  if (failure) return orv_util::err(std::move(*failure));
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

std::optional<Json> DeviceList::get_sim_params(std::uint8_t id) const {
  auto g = m_->map.get(id);
  if (!g || !(*g)->device) return std::nullopt;
  return (*g)->device->get_sim_params();
}

Status DeviceList::update_sim_params(std::uint8_t id, std::vector<orv_param::SimParam> params) {
  auto g = m_->map.get_mut(id);
  if (g && (*g)->device) (*g)->device->set_sim_params(std::move(params));
  return orv_util::Ok{};
}

void DeviceList::estop() {
  for (auto id : m_->map.keys())
    if (auto g = m_->map.get_mut(id); g && (*g)->device) (*g)->device->estop();
}

void DeviceList::clear_cached_state() {
  for (auto id : m_->map.keys())
    if (auto g = m_->map.get_mut(id); g && (*g)->device) (*g)->device->clear_cache();
}

recipe::RecipeStatusPayload DeviceList::get_eresume_messages() {
  recipe::RecipeStatusPayload out;
  for (auto id : m_->map.keys()) {
    auto g = m_->map.get_mut(id);
    if (!g || !(*g)->device) continue;
    out.action = "confirm";
    if (auto m = (*g)->device->get_eresume_actions()) out.messages.push_back(std::move(*m));
  }
  return out;
}

std::vector<Json> DeviceList::execute_eresume(
    const std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>>& choices) {
  std::vector<Json> out;
  if (!choices) return out;
  for (auto id : m_->map.keys()) {
    auto g = m_->map.get_mut(id);
    if (!g || !(*g)->device) continue;
    std::optional<std::vector<std::uint8_t>> choice;
    if (auto it = choices->find(id); it != choices->end()) choice = it->second;
    for (auto& a : (*g)->device->do_eresume_actions(choice)) out.push_back(std::move(a));
    (*g)->device->clear_cache();
  }
  return out;
}

common::json::Result<Json> DeviceList::to_json() const {
  std::map<std::string, Json> sorted;
  std::optional<common::json::Error> failure;
  m_->map.for_each([&](std::uint8_t id, const DeviceObj& o) {
    if (failure || !o.device) return;
    auto v = o.device->to_json();
    if (!v) {
      failure = std::move(v).error();
      return;
    }
    Json wrapped = Json::object();
    wrapped["device"] = std::move(v).value();
    sorted.emplace(std::to_string(id), std::move(wrapped));
  });
  if (failure) return orv_util::err(std::move(*failure));
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

}  // namespace orv_types::device

common::json::Result<orv_types::device::DeviceList> common::json::Codec<orv_types::device::DeviceList>::read(
    const Json& v) {
  auto m = common::json::from_value<std::map<std::uint8_t, orv_types::device::DeviceObj>>(v);
  if (!m) return orv_util::err(std::move(m).error());
  orv_types::device::DeviceList list;
  list.set(std::move(m).value());
  return list;
}

common::json::Json common::json::Codec<orv_types::device::DeviceList>::write(const orv_types::device::DeviceList& l) {
  auto v = l.to_json();
  return v ? std::move(v).value() : Json(nullptr);
}
