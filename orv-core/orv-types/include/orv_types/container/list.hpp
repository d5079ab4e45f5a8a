#pragma once
// A user's registry of containers under 64-bit ids.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json/json.hpp"
#include "orv_types/container/container.hpp"
#include "orv_types/typetag.hpp"
#include "orv_util/concurrent_map.hpp"
#include "orv_util/result.hpp"

namespace orv_types::container {

using Registry = typetag::Registry<Container>;

class ContainerList {
 public:
  using Map = orv_util::ConcurrentMap<std::uint64_t, ContainerObj>;

  ContainerList() : m_(std::make_shared<Map>()) {}

  // Empties the list, then stores every entry under its key.
  void set(std::map<std::uint64_t, ContainerObj> containers);
  void clear() { m_->clear(); }
  std::optional<ContainerObj> insert(std::uint64_t id, ContainerObj c) { return m_->insert(id, std::move(c)); }
  std::optional<std::pair<std::uint64_t, ContainerObj>> remove(std::uint64_t id);
  std::optional<Map::ReadGuard> get(std::uint64_t id) const { return m_->get(id); }
  std::optional<Map::WriteGuard> get_mut(std::uint64_t id) { return m_->get_mut(id); }
  std::uint64_t get_next_available_id() const;
  // Registers under `id`, or under the first free id as one step; the name is
  // `name`, or "<name> <id>" without one. A container under a given id is replaced.
  orv_util::Result<std::uint64_t, error::Error> add_container(std::optional<std::uint64_t> id,
                                                              const std::optional<std::string>& name,
                                                              ContainerObj container);
  orv_util::Status<error::Error> delete_container(std::uint64_t id);
  std::size_t size() const { return m_->size(); }

  common::json::Json to_json() const;

 private:
  std::shared_ptr<Map> m_;
};

struct UpdatedContainersPayload {
  std::optional<ContainerList> containers;
};

// The kind text an add or update payload names: its "type" when present (and
// a string), else the "type" of its "base" object.
std::optional<std::string> get_container_type_from_payload(const common::json::Json& payload);

}  // namespace orv_types::container

template <>
struct common::json::Record<orv_types::container::ContainerBase> {
  using T = orv_types::container::ContainerBase;
  static constexpr std::string_view name = "ContainerBase";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("type", &T::type),
                                                 field("container_id", &T::container_id),
                                                 field("number_ports", &T::number_ports));
};

// {"container": {"type": tag, ...own fields}}
template <>
struct common::json::Codec<orv_types::container::ContainerObj> {
  static Result<orv_types::container::ContainerObj> read(const Json& v);
  static Json write(const orv_types::container::ContainerObj& c);
};

template <>
struct common::json::Codec<orv_types::container::ContainerList> {
  static Result<orv_types::container::ContainerList> read(const Json& v);
  static Json write(const orv_types::container::ContainerList& l) { return l.to_json(); }
};

template <>
struct common::json::Record<orv_types::container::UpdatedContainersPayload> {
  using T = orv_types::container::UpdatedContainersPayload;
  static constexpr std::string_view name = "UpdatedContainersPayload";
  static constexpr auto fields = std::make_tuple(field("containers", &T::containers));
};
