/*
 * Holds tubing connections in a shared concurrent map keyed by id and defines how they and their
 * messages map to JSON. New connections enter through add_connection, which chooses the id itself,
 * while generate_connection and set restore existing ones under the ids they bring. The
 * specialisations at the end tie each type to its JSON form: records pair a key with a member,
 * enums go by number, and the list delegates writing to its own to_json.
 */
#pragma once
// A user's registry of tubing connections under 64-bit ids.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/json/json.hpp"
#include "orv_types/connection/connection.hpp"
#include "orv_util/concurrent_map.hpp"
#include "orv_util/result.hpp"

namespace orv_types::connection {

// Copying a list copies only the pointer to the map, so both copies see and change the same
// entries. An independent list has to be constructed anew and filled.
class ConnectionList {
 public:
  using Map = orv_util::ConcurrentMap<std::uint64_t, ConnectionObj>;

  ConnectionList() : m_(std::make_shared<Map>()) {}

  // A ConnectionObj owns its connection through a unique_ptr and cannot be copied, so the caller
  // has to move it in and gives up ownership.
  std::optional<ConnectionObj> insert(std::uint64_t id, ConnectionObj c) { return m_->insert(id, std::move(c)); }
  std::optional<std::pair<std::uint64_t, ConnectionObj>> remove(std::uint64_t id);
  // Returns a guard on the stored entry and not a copy, which a move-only entry would not allow.
  std::optional<Map::ReadGuard> get(std::uint64_t id) const { return m_->get(id); }
  std::optional<Map::WriteGuard> get_mut(std::uint64_t id) { return m_->get_mut(id); }
  // The smallest free id from 0.
  std::uint64_t get_next_available_id() const;
  // Builds the connection and stores it under the first free id, as one step.
  orv_util::Result<std::uint64_t, error::Error> add_connection(const CreateConnectionMessage& message);
  orv_util::Status<error::Error> delete_connection(std::uint64_t id);
  // Reads a whole connection (without tag) and stores it under its own id;
  // false, with nothing stored, when the value is not a connection.
  bool generate_connection(const common::json::Json& value);
  // Empties the list, then stores every entry under its key.
  void set(std::map<std::uint64_t, ConnectionObj> connections);
  void clear() { m_->clear(); }
  std::size_t size() const { return m_->size(); }

  common::json::Json to_json() const;
  // The reference stays valid only while this list or a copy of it keeps the map alive.
  const Map& map() const { return *m_; }

 private:
  // Set by the constructor and used without a null check, so a list that has been moved from must
  // not be used until it is assigned again.
  std::shared_ptr<Map> m_;
};

// The reply to a create-connection request.
struct CreatedConnectionPayloadMessage {
  // The entries are owned here, which makes the whole message move-only.
  std::map<std::uint64_t, ConnectionObj> connections;
  std::optional<std::int64_t> session_timestamp;
};

// Enters the connection kind in the tag registry (also done on first use).
void register_types();

}  // namespace orv_types::connection

template <>
struct common::json::Codec<orv_types::connection::PortParentType> {
  static Result<orv_types::connection::PortParentType> read(const Json& v);
  // Written as a number, 0 for a device and 1 for a container. The cast is needed because a scoped
  // enum does not convert by itself.
  static Json write(orv_types::connection::PortParentType t) { return Json(static_cast<std::uint8_t>(t)); }
};

template <>
struct common::json::Enum<orv_types::connection::ConnectionType> {
  using C = orv_types::connection::ConnectionType;
  // Lists the enumerators by hand, so a new ConnectionType has to be added here as well.
  static constexpr auto numbers = enum_numbers<C>({C::User, C::Device, C::Container});
};

template <>
struct common::json::Record<orv_types::connection::Port> {
  using T = orv_types::connection::Port;
  static constexpr std::string_view name = "Port";
  // The strings are the JSON keys and must stay as they are for stored data to remain readable,
  // even if a member is renamed.
  static constexpr auto fields = std::make_tuple(field("pt", &T::pt), field("pk", &T::pk), field("i", &T::i),
                                                 field("pos", &T::pos));
};

template <>
struct common::json::Record<orv_types::connection::ConnectionBase> {
  using T = orv_types::connection::ConnectionBase;
  static constexpr std::string_view name = "ConnectionBase";
  // The "type" tag is not among these fields, because it belongs to the wrapper around the record
  // and not to the record itself.
  static constexpr auto fields = std::make_tuple(field("t", &T::t), field("length_mm", &T::length_mm),
                                                 field("id_mm", &T::id_mm), field("od_mm", &T::od_mm),
                                                 field("p0", &T::p0), field("p1", &T::p1), field("id", &T::id));
};

template <>
struct common::json::Record<orv_types::connection::CreateConnectionMessage> {
  using T = orv_types::connection::CreateConnectionMessage;
  static constexpr std::string_view name = "CreateConnectionMessage";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("port_0_parent_id", &T::port_0_parent_id),
      field("port_0_parent_type", &T::port_0_parent_type), field("port_0_index", &T::port_0_index),
      field("port_0_position", &T::port_0_position), field("port_1_parent_id", &T::port_1_parent_id),
      field("port_1_parent_type", &T::port_1_parent_type), field("port_1_index", &T::port_1_index),
      field("port_1_position", &T::port_1_position));
};

// {"connection": {"type": "connection", ...}}
template <>
struct common::json::Codec<orv_types::connection::ConnectionObj> {
  static Result<orv_types::connection::ConnectionObj> read(const Json& v);
  static Json write(const orv_types::connection::ConnectionObj& c);
};

template <>
struct common::json::Codec<orv_types::connection::ConnectionList> {
  static Result<orv_types::connection::ConnectionList> read(const Json& v);
  static Json write(const orv_types::connection::ConnectionList& l) { return l.to_json(); }
};

template <>
struct common::json::Record<orv_types::connection::CreatedConnectionPayloadMessage> {
  using T = orv_types::connection::CreatedConnectionPayloadMessage;
  static constexpr std::string_view name = "CreatedConnectionPayloadMessage";
  static constexpr auto fields = std::make_tuple(field("connections", &T::connections),
                                                 field("session_timestamp", &T::session_timestamp));
};
