/*
 * Keeps the containers by id, converts them to and from JSON and finds the container type named in
 * a payload. Adding a container also sets its id and name before it enters the map. Reading relies
 * on the typetag registry, and since no reader is added here, the concrete container types must be
 * registered before any container is read.
 */
#include "orv_types/container/list.hpp"

#include <limits>

namespace orv_types::container {

// Drops the old content, then stores each object under its map key without calling assign_id, so
// loaded names and ids stay as they were.
void ContainerList::set(std::map<std::uint64_t, ContainerObj> containers) {
  m_->clear();
  for (auto& [id, c] : containers) m_->insert(id, std::move(c));
}

std::optional<std::pair<std::uint64_t, ContainerObj>> ContainerList::remove(std::uint64_t id) {
  auto c = m_->remove(id);
  if (!c) return std::nullopt;
  return std::make_pair(id, std::move(*c));
}

// Only a snapshot: the id may be taken before the caller uses it. add_container without an id
// searches and inserts through insert_first_free.
std::uint64_t ContainerList::get_next_available_id() const {
  std::uint64_t id = 0;
  while (m_->contains(id) && id < std::numeric_limits<std::uint64_t>::max()) ++id;
  return id;
}

orv_util::Result<std::uint64_t, error::Error> ContainerList::add_container(std::optional<std::uint64_t> id,
                                                                           const std::optional<std::string>& name,
                                                                           ContainerObj container) {
  // Checked first because both paths below call assign_id through this pointer.
  if (!container.container) return orv_util::err(error::Error::ContainerAdditionError);
  // A given id is used as it is, with no search for a free one.
  if (id) {
    container.container->assign_id(*id, name);
    m_->insert(*id, std::move(container));
    return *id;
  }
  auto got = m_->insert_first_free(0, std::numeric_limits<std::uint64_t>::max(), [&](std::uint64_t k) {
    // Runs once the key is chosen, since a container without a given name gets the id in its name:
    // key 0 turns "Flask" into "Flask 0".
    container.container->assign_id(k, name);
    return std::move(container);
  });
  if (!got) return orv_util::err(error::Error::ContainerAdditionError);
  return *got;
}

// An id that is not in the list is not an error.
orv_util::Status<error::Error> ContainerList::delete_container(std::uint64_t id) {
  m_->remove(id);
  return orv_util::Ok{};
}

common::json::Json ContainerList::to_json() const {
  common::json::Json out = common::json::Json::object();
  m_->for_each([&](std::uint64_t id, const ContainerObj& c) { out[std::to_string(id)] = common::json::to_value(c); });
  return out;
}

// A top-level "type" wins over the one in "base": {"type": "a", "base": {"type": "b"}} gives "a".
std::optional<std::string> get_container_type_from_payload(const common::json::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (auto t = payload.find("type"); t != payload.end()) {
    if (t->is_string()) return t->get<std::string>();
    // A top-level "type" that isn't a string ends the search; "base" is not tried.
    return std::nullopt;
  }
  auto base = payload.find("base");
  if (base == payload.end() || !base->is_object()) return std::nullopt;
  auto t = base->find("type");
  if (t == base->end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

}  // namespace orv_types::container

namespace common::json {

using orv_types::container::ContainerList;
using orv_types::container::ContainerObj;

Result<ContainerObj> Codec<ContainerObj>::read(const Json& v) {
  if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "struct ContainerObj"));
  auto it = v.find("container");
  if (it == v.end()) return orv_util::err(Error::missing_field("container"));
  auto c = orv_types::container::Registry::global().read(*it);
  if (!c) return orv_util::err(std::move(c).error());
  return ContainerObj{std::move(c).value()};
}

Json Codec<ContainerObj>::write(const ContainerObj& c) {
  Json out = Json::object();
  // A missing container becomes null, which read rejects since it needs a tagged object.
  out["container"] = c.container
                         ? orv_types::container::Registry::write(c.container->tag_name(), c.container->fields_json())
                         : Json(nullptr);
  return out;
}

// The keys are parsed as 64-bit ids, and one entry that fails to read fails the whole list.
Result<ContainerList> Codec<ContainerList>::read(const Json& v) {
  auto m = Codec<std::map<std::uint64_t, ContainerObj>>::read(v);
  if (!m) return orv_util::err(std::move(m).error());
  ContainerList out;
  out.set(std::move(m).value());
  return out;
}

}  // namespace common::json
