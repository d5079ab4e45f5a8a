/*
 * Keeps devices by id, with the children of a device in the block of ids directly behind it.
 * Adding takes two steps: add_device stores the device and fills its block with placeholders, then
 * after_add_device asks the model hooks for the children and add_children swaps them into those
 * slots. Deleting also takes two steps: before_delete_device removes the children, delete_device
 * the device itself. Changes that touch several entries run inside one locked call on the map, and
 * what they remove is collected in `dropped` so that it is destroyed after the lock is gone.
 */
#include "orv_types/device/list.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "orv_util/log.hpp"

ORV_LOG_TARGET("orv_types::device");

namespace orv_types::device {

namespace {

// Guards the installed hooks pointer, not the calls made through it.
std::mutex hooks_mutex;
// The pointer starts with default hooks and is never set to null. Callers must hold hooks_mutex.
std::shared_ptr<const DeviceModelHooks>& installed_hooks() {
  static std::shared_ptr<const DeviceModelHooks> h = std::make_shared<DeviceModelHooks>();
  return h;
}

common::error::Error addition_error() { return common::error::Error(common::device::error::Error::addition()); }

bool in_range(long long id) { return id >= DeviceList::kFirstId && id <= DeviceList::kLastId; }

// A placeholder that reserves an id for a child of `parent`.
bool is_reservation(const DeviceObj& o, std::uint8_t parent) {
  // Both conditions count: a TempDevice stored without a parent is an ordinary placeholder, and
  // comparing an empty virtual_device_id with `parent` gives false.
  const auto* t = o.device ? o.device->as<TempDevice>() : nullptr;
  return t && t->header.virtual_device_id == parent;
}

// Wider than is_reservation: it matches real children as well as the slots kept for them.
bool is_child_of(const DeviceObj& o, std::uint8_t parent) {
  return o.device && o.device->base().virtual_device_id == parent;
}

// The device id inside the placeholder is kPlaceholderId, not the key it is stored under. What
// ties it to its block is `parent`.
std::unique_ptr<Device> reservation(const common::types::user::UserId& user, std::uint8_t parent) {
  auto t = std::make_unique<TempDevice>();
  t->assign_id(DeviceList::kPlaceholderId, user, std::nullopt, parent);
  return t;
}

// The place of each id when ids are ordered as texts ("1" < "10" < "2").
std::uint8_t text_rank(std::uint8_t id) {
  // Built once, on first use. "0" has rank 0, the 111 ids that begin with "1" take ranks 1 to 111,
  // and so id 2 has rank 112.
  static const auto ranks = [] {
    std::array<std::uint8_t, 256> ids{};
    std::iota(ids.begin(), ids.end(), std::uint8_t{0});
    std::sort(ids.begin(), ids.end(), [](unsigned a, unsigned b) { return std::to_string(a) < std::to_string(b); });
    std::array<std::uint8_t, 256> r{};
    // Inverts the sorted list: ids[i] is the id at place i, while r gives the place of an id.
    for (unsigned i = 0; i < ids.size(); ++i) r[ids[i]] = static_cast<std::uint8_t>(i);
    return r;
  }();
  return ranks[id];
}

// One value per device, keyed by its id in text order; the first failure
// ends it. The object is sized first: growing it copies every entry.
template <class F>
common::json::Result<Json> per_device(const DeviceList::Map& map, F value) {
  std::vector<std::pair<std::uint8_t, Json>> entries;
  entries.reserve(map.size());
  std::optional<common::json::Error> failure;
  map.for_each([&](std::uint8_t id, const DeviceObj& o) {
    // The walk is not stopped on failure, so the remaining calls return at once and the first
    // error is kept. Entries without a device are left out of the result.
    if (failure || !o.device) return;
    auto v = value(*o.device);
    if (!v) {
      failure = std::move(v).error();
      return;
    }
    entries.emplace_back(id, std::move(v).value());
  });
  if (failure) return orv_util::err(std::move(*failure));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return text_rank(a.first) < text_rank(b.first); });
  Json out = Json::object();
  // The ids are distinct: appended as they are, without the object's search for a key already there.
  auto& object = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  object.reserve(entries.size());
  for (auto& [id, v] : entries) object.emplace_back(std::to_string(id), std::move(v));
  return out;
}

void log_block_in_way(unsigned p, std::uint8_t block, const std::string& type, unsigned x) {
  orv_util::log::caused(*ORV_LOG, spdlog::level::warn, "device block {}..{} for {} is not free: id {} is taken", p,
                        p + block, type, x);
}

// Removes every entry that belongs to `id` (its children and the slots
// reserved for them).
void remove_belonging(DeviceList::Map::Locked& m, std::uint8_t id, std::vector<DeviceObj>& dropped) {
  // The counter is wider than an id, so the loop ends even if kLastId is the highest value a byte
  // can hold.
  for (unsigned k = DeviceList::kFirstId; k <= DeviceList::kLastId; ++k) {
    const auto key = static_cast<std::uint8_t>(k);
    // Skipping `id` keeps the device itself in place even if it names itself as its parent.
    if (DeviceObj* o = key != id ? m.find(key) : nullptr; o && is_child_of(*o, id))
      dropped.push_back(std::move(*m.remove(key)));
  }
}

// Removes what belongs to the device under `id`: the children its model
// names, and every other entry that names it as its parent.
void remove_children(DeviceList::Map::Locked& m, const DeviceModelHooks& hooks, std::uint8_t id,
                     std::vector<DeviceObj>& dropped) {
  // The hook runs while the device is still in the map and the map is locked. The device under
  // `id` stays; the caller replaces or removes it.
  if (DeviceObj* parent = m.find(id); parent && parent->device) {
    if (auto ids = hooks.before_delete_device(*parent->device)) {
      for (auto child : *ids) {
        if (child == id) continue;
        // Only entries that belong to this parent are removed.
        if (DeviceObj* o = m.find(child); o && is_child_of(*o, id)) dropped.push_back(std::move(*m.remove(child)));
      }
    }
  }
  // Catches children and reserved slots that the hook did not name, and does the whole job when
  // there is no hook answer or no device under `id`.
  remove_belonging(m, id, dropped);
}

}  // namespace

// With the default hooks a device has no block, gets no children, and names none when it is
// deleted.
std::uint8_t DeviceModelHooks::child_block(const Device&, const AddDeviceMessage&) const { return 0; }
std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> DeviceModelHooks::after_add_device(
    Device&, const AddDeviceMessage&) const {
  return std::nullopt;
}
std::optional<std::vector<std::uint8_t>> DeviceModelHooks::before_delete_device(Device&) const { return std::nullopt; }

// Passing null goes back to the default hooks, so device_model_hooks always has an object to
// return.
void set_device_model_hooks(std::shared_ptr<const DeviceModelHooks> hooks) {
  std::lock_guard l(hooks_mutex);
  installed_hooks() = hooks ? std::move(hooks) : std::make_shared<DeviceModelHooks>();
}

// The returned shared pointer keeps the hooks alive for the caller even if another thread installs
// new ones meanwhile.
std::shared_ptr<const DeviceModelHooks> device_model_hooks() {
  std::lock_guard l(hooks_mutex);
  return installed_hooks();
}

DeviceList::DeviceList() : m_(std::make_shared<State>()) {}
DeviceList::DeviceList(std::shared_ptr<const DeviceModelHooks> hooks) : m_(std::make_shared<State>()) {
  m_->hooks = std::move(hooks);
}

// The list's own hooks win. Without them the installed ones are looked up on each call, so a later
// set_device_model_hooks also affects lists that already exist.
std::shared_ptr<const DeviceModelHooks> DeviceList::hooks() const {
  return m_->hooks ? m_->hooks : device_model_hooks();
}

// Takes out this one entry; children and reserved slots of the device stay in the map.
std::optional<std::pair<std::uint8_t, DeviceObj>> DeviceList::remove(std::uint8_t id) {
  auto d = m_->map.remove(id);
  if (!d) return std::nullopt;
  return std::make_pair(id, std::move(*d));
}

// Replaces the content. Devices are stored under the given keys as they are, without assign_id, so
// their own id fields and names do not change.
void DeviceList::set(std::map<std::uint8_t, DeviceObj> devices) {
  m_->map.clear();
  for (auto& [id, d] : devices) m_->map.insert(id, std::move(d));
}

// The answer holds just for the moment: another thread may take the id right after. add_device
// therefore places devices through the map's own search and uses this method for its log text.
std::optional<std::uint8_t> DeviceList::get_next_available_id() const {
  for (int id = kFirstId; id <= kLastId; ++id)
    if (!m_->map.contains(static_cast<std::uint8_t>(id))) return static_cast<std::uint8_t>(id);
  return std::nullopt;
}

// A requested id replaces what stands there; without one the lowest fitting place is taken. With
// id 5 and a block of 2, the device goes to 5 and placeholders for its children to 6 and 7.
// Children themselves come later, through after_add_device.
DeviceResult<std::uint8_t> DeviceList::add_device(const AddDeviceMessage& message, std::unique_ptr<Device> device) {
  if (!device) return orv_util::err(addition_error());
  const auto h = hooks();
  // The block size and the type are read now because the device is moved into the map below, and
  // the type is still needed for the log.
  const std::uint8_t block = h->child_block(*device, message);
  const std::string type = device->base().type;
  std::vector<DeviceObj> dropped;  // destroyed once the shards are released
  if (message.device_id) {
    const std::uint8_t id = *message.device_id;
    if (!in_range(id)) return orv_util::err(addition_error());
    device->assign_id(id, message.user_id, message.name, message.virtual_device_id);
    std::optional<unsigned> in_way;
    m_->map.locked([&](Map::Locked& m) {
      // Slots of the block may hold only what belongs to the device replaced at id.
      for (unsigned k = id + 1u; k <= id + unsigned{block}; ++k) {
        const DeviceObj* o = k <= kLastId ? m.find(static_cast<std::uint8_t>(k)) : nullptr;
        if (k > kLastId || (o && !is_child_of(*o, id))) {
          in_way = k;
          return;
        }
      }
      // Comes after the check of the whole block, so a refused request changes nothing, and before
      // the insert, because the hook needs the old device still under `id`.
      remove_children(m, *h, id, dropped);
      if (auto old = m.insert(id, DeviceObj{std::move(device)})) dropped.push_back(std::move(*old));
      for (unsigned k = 1; k <= block; ++k)
        m.insert(static_cast<std::uint8_t>(id + k), DeviceObj{reservation(message.user_id, id)});
    });
    if (in_way) {
      log_block_in_way(id, block, type, *in_way);
      return orv_util::err(addition_error());
    }
    m_->missing[id].store(false);
    return id;
  }
  std::optional<std::uint8_t> got;
  // The id is known first inside the callback, so assign_id has to run there: the default name
  // contains the id. The device is moved out in the same call.
  if (block == 0) {
    got = m_->map.insert_first_free(kFirstId, kLastId, [&](std::uint8_t k) {
      device->assign_id(k, message.user_id, message.name, message.virtual_device_id);
      return DeviceObj{std::move(device)};
    });
  } else {
    // Searches for block + 1 free ids in a row. Position 0 gets the device, and k - i leads the
    // others back to it: in a run from 10, key 12 has i = 2 and names 10 as its parent.
    got = m_->map.insert_first_free_run(kFirstId, kLastId, std::size_t{block} + 1, [&](std::uint8_t k, std::size_t i) {
      if (i == 0) {
        device->assign_id(k, message.user_id, message.name, message.virtual_device_id);
        return DeviceObj{std::move(device)};
      }
      return DeviceObj{reservation(message.user_id, static_cast<std::uint8_t>(k - i))};
    });
    if (!got) {
      // Named after the lowest free id and what stands in its block.
      const auto p = get_next_available_id().value_or(kFirstId);
      // `p` itself is normally free, so the search walks up to the first taken id. If there is
      // none, x ends at kLastId + 1, which means the block would run past the end of the range.
      unsigned x = p;
      while (x <= kLastId && !contains(static_cast<std::uint8_t>(x))) ++x;
      log_block_in_way(p, block, type, x);
    }
  }
  if (!got) return orv_util::err(addition_error());
  m_->missing[*got].store(false);
  return *got;
}

// Second step of adding, to be called with the id that add_device returned. If nothing is stored
// there any more, it succeeds without doing anything. The hook may change the parent, which is
// held for writing during the call.
Status DeviceList::after_add_device(std::uint8_t id, const AddDeviceMessage& message) {
  std::optional<std::vector<std::pair<DeviceObj, AddDeviceMessage>>> children;
  {
    auto g = m_->map.get_mut(id);
    if (!g || !(*g)->device) return orv_util::Ok{};
    children = hooks()->after_add_device(*(*g)->device, message);
  }  // the parent's shard is released before the children are stored
  // Called even without children, since add_children is also what frees the reserved slots that
  // stay unused.
  return add_children(id, children ? std::move(*children) : std::vector<std::pair<DeviceObj, AddDeviceMessage>>{});
}

// Child i goes to id + 1 + i, and an entry without a device still uses up its position. For parent
// 10 and children A, empty, B, all naming 10 as their parent, A lands on 11 and B on 13, and slot
// 12 is freed.
Status DeviceList::add_children(std::uint8_t id, std::vector<std::pair<DeviceObj, AddDeviceMessage>> children) {
  std::vector<DeviceObj> dropped;
  std::optional<unsigned> in_way;
  std::string type;
  m_->map.locked([&](Map::Locked& m) {
    // Copied for the log, which is written after the lock is released and after the parent may
    // have been removed.
    if (const auto* parent = m.find(id); parent && parent->device) type = parent->device->base().type;
    for (std::size_t i = 0; i < children.size() && !in_way; ++i) {
      auto& [obj, cmsg] = children[i];
      if (!obj.device) continue;
      const unsigned target = id + 1u + static_cast<unsigned>(i);
      DeviceObj* slot = target <= kLastId ? m.find(static_cast<std::uint8_t>(target)) : nullptr;
      // Only a placeholder reserved for this parent may be taken over. A missing slot, or one that
      // something else has filled since add_device, stops the whole block.
      if (!slot || !is_reservation(*slot, id)) {
        in_way = target;
        break;
      }
      // The parent link comes from the child's own message. It has to be `id`, because is_child_of
      // is how the loop below and a later delete find the child.
      obj.device->assign_id(static_cast<std::uint8_t>(target), cmsg.user_id, cmsg.name, cmsg.virtual_device_id);
      std::swap(slot->device, obj.device);  // the placeholder leaves with `obj`
    }
    if (in_way) {
      // Nothing of a block that cannot be completed stays.
      remove_belonging(m, id, dropped);
      // The parent goes too, along with the children already placed, so the caller gets an error
      // and no half-built device is left.
      if (auto p = m.remove(id)) dropped.push_back(std::move(*p));
      return;
    }
    // Reserved slots that no child took.
    for (unsigned k = id + 1u; k <= kLastId; ++k) {
      DeviceObj* o = m.find(static_cast<std::uint8_t>(k));
      // A block has no gaps before its end, so the first slot that is not this parent's ends the
      // walk. Later ids belong to other devices.
      if (!o || !is_child_of(*o, id)) break;
      if (is_reservation(*o, id)) dropped.push_back(std::move(*m.remove(static_cast<std::uint8_t>(k))));
    }
  });
  if (in_way) {
    log_block_in_way(id, static_cast<std::uint8_t>(children.size()), type, *in_way);
    return orv_util::err(addition_error());
  }
  return orv_util::Ok{};
}

// Holds a place for a device that is still to come. Unlike add_device it replaces nothing, and the
// requested id is just a wish: for id 5 with a block of 2, ids 5, 6 and 7 must all be empty,
// otherwise the first free run is used.
DeviceResult<std::uint8_t> DeviceList::add_temp_device(const common::types::user::UserId& user_id,
                                                       std::optional<std::uint8_t> requested_id, std::uint8_t block) {
  auto placeholder = [&] {
    auto temp = std::make_unique<TempDevice>();
    // No parent is set, so this placeholder is not mistaken for a child slot. The slots behind it
    // do name it, which lets a later add_device on the same id accept and replace them.
    temp->assign_id(kPlaceholderId, user_id, std::nullopt, std::nullopt);
    return DeviceObj{std::move(temp)};
  };
  if (requested_id && in_range(*requested_id) && *requested_id + unsigned{block} <= kLastId) {
    const std::uint8_t p = *requested_id;
    // Testing and filling happen in one locked call, so no other thread can take an id of the
    // block in between.
    const bool placed = m_->map.locked([&](Map::Locked& m) {
      for (unsigned k = p; k <= p + unsigned{block}; ++k)
        if (m.contains(static_cast<std::uint8_t>(k))) return false;
      m.insert(p, placeholder());
      for (unsigned k = 1; k <= block; ++k)
        m.insert(static_cast<std::uint8_t>(p + k), DeviceObj{reservation(user_id, p)});
      return true;
    });
    if (placed) return p;
  }
  std::optional<std::uint8_t> got;
  if (block == 0) {
    got = m_->map.insert_first_free(kFirstId, kLastId, [&](std::uint8_t) { return placeholder(); });
  } else {
    got = m_->map.insert_first_free_run(kFirstId, kLastId, std::size_t{block} + 1, [&](std::uint8_t k, std::size_t i) {
      return i == 0 ? placeholder() : DeviceObj{reservation(user_id, static_cast<std::uint8_t>(k - i))};
    });
  }
  if (!got) return orv_util::err(addition_error());
  return *got;
}

// Removes the children and leaves the device in place; delete_device has to follow to take out the
// device itself.
Status DeviceList::before_delete_device(std::uint8_t id) {
  const auto h = hooks();
  std::vector<DeviceObj> dropped;
  m_->map.locked([&](Map::Locked& m) { remove_children(m, *h, id, dropped); });
  return orv_util::Ok{};
}

Status DeviceList::delete_device(std::uint8_t id) {
  // Keeps the removed device until the function returns, so it is destroyed after the map's remove
  // has finished. An unknown id also counts as success.
  auto removed = m_->map.remove(id);
  return orv_util::Ok{};
}

// Writes the same kind of object as per_device, but as text and without building JSON values. Ids
// 2 and 10 come out as {"10":...,"2":...}. `out` is not touched unless all views succeed.
common::json::Status DeviceList::live_into(std::string& out) const {
  // Each view written once, into one scratch text, then the pieces in text order of their ids.
  struct Piece {
    std::uint8_t id;
    // Offsets rather than pointers, because `scratch` may move its storage while it grows.
    std::size_t at, size;
  };
  std::vector<Piece> pieces;
  pieces.reserve(m_->map.size());
  std::string scratch;
  std::optional<common::json::Error> failure;
  m_->map.for_each([&](std::uint8_t id, const DeviceObj& o) {
    if (failure || !o.device) return;
    const auto at = scratch.size();
    if (auto r = o.device->live_text(scratch); !r) {
      failure = std::move(r).error();
      return;
    }
    pieces.push_back({id, at, scratch.size() - at});
  });
  if (failure) return orv_util::err(std::move(*failure));
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return text_rank(a.id) < text_rank(b.id); });
  // Eight bytes per piece cover two quotes, a colon, a comma and up to three digits; the 2 is for
  // the braces.
  out.reserve(out.size() + scratch.size() + pieces.size() * 8 + 2);
  out += '{';
  for (const auto& p : pieces) {
    if (&p != pieces.data()) out += ',';
    out += '"';
    common::json::int_into(out, p.id);
    out += "\":";
    out.append(scratch, p.at, p.size);
  }
  out += '}';
  return orv_util::Ok{};
}

std::optional<Json> DeviceList::get_sim_params(std::uint8_t id) const {
  auto g = m_->map.get(id);
  if (!g || !(*g)->device) return std::nullopt;
  return (*g)->device->get_sim_params();
}

// Succeeds without effect when the id has no device, and the value that set_sim_params returns is
// dropped.
Status DeviceList::update_sim_params(std::uint8_t id, std::vector<orv_param::SimParam> params) {
  auto g = m_->map.get_mut(id);
  if (g && (*g)->device) (*g)->device->set_sim_params(std::move(params));
  return orv_util::Ok{};
}

// Goes through a list of the keys and holds one device at a time. A device removed in the meantime
// gives no guard and is skipped; one added after the keys were read is not reached.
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
    // Set as soon as one device exists, even if no device has a message. For a list without
    // devices the action keeps its default.
    out.action = "confirm";
    if (auto m = (*g)->device->get_eresume_actions()) out.messages.push_back(std::move(*m));
  }
  return out;
}

// Without `choices` nothing is executed. With them each device found is asked, and one that has no
// entry in the map receives an empty optional.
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

// Gives {"<id>": {"device": ...}}, the shape that the DeviceObj codec reads back. One device that
// fails to convert fails the whole list.
common::json::Result<Json> DeviceList::to_json() const {
  return per_device(m_->map, [](const Device& d) -> common::json::Result<Json> {
    auto v = d.to_json();
    if (!v) return v;
    Json wrapped = Json::object();
    wrapped["device"] = std::move(v).value();
    return wrapped;
  });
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

// Has no way to return an error, so a single failing device turns the whole list into null. Use
// to_json where the error matters.
common::json::Json common::json::Codec<orv_types::device::DeviceList>::write(const orv_types::device::DeviceList& l) {
  auto v = l.to_json();
  return v ? std::move(v).value() : Json(nullptr);
}
