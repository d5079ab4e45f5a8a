#pragma once
// Ports and tubing connections of a setup.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/json/record.hpp"

namespace orv_types::connection {

enum class PortParentType : std::uint8_t { Device = 0, Container = 1 };
enum class ConnectionType : std::uint8_t { User = 0, Device = 1, Container = 2 };

std::string_view variant_name(PortParentType t);
std::string_view variant_name(ConnectionType t);

struct Port {
  PortParentType pt = PortParentType::Device;
  std::uint64_t pk = 0;  // parent id: device id or container id
  std::uint64_t i = 0;   // port index on the parent
  std::optional<std::string> pos;

  std::string debug() const;
  bool operator==(const Port&) const = default;
};

// Map from old to new device id.
using DeviceIdMap = std::map<std::uint8_t, std::uint8_t>;

// The interface of connections.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string debug() const = 0;
  // The concrete kind's own fields (without the "type" tag).
  virtual common::json::Json fields_json() const = 0;
  virtual void assign_id(std::uint64_t id) = 0;
  virtual std::uint64_t get_id() const = 0;
  virtual void swap_device_id(const DeviceIdMap& map) = 0;
  virtual std::string_view tag_name() const = 0;
  virtual void on_register() {}
};

struct CreateConnectionMessage {
  std::uint8_t type = 0;
  std::uint64_t port_0_parent_id = 0;
  PortParentType port_0_parent_type = PortParentType::Device;
  std::uint64_t port_0_index = 0;
  std::optional<std::string> port_0_position;
  std::uint64_t port_1_parent_id = 0;
  PortParentType port_1_parent_type = PortParentType::Device;
  std::uint64_t port_1_index = 0;
  std::optional<std::string> port_1_position;
  bool operator==(const CreateConnectionMessage&) const = default;
};

// The one connection record.
class ConnectionBase : public Connection {
 public:
  ConnectionType t = ConnectionType::User;
  float length_mm = 0;
  float id_mm = 0;
  float od_mm = 0;
  std::optional<Port> p0;
  std::optional<Port> p1;
  std::uint64_t id = 0;

  std::string debug() const override;
  common::json::Json fields_json() const override;
  void assign_id(std::uint64_t new_id) override { id = new_id; }
  std::uint64_t get_id() const override { return id; }
  // Device ports whose id the map holds take the new id; ids above 255 are
  // not device ids and stay as they are.
  void swap_device_id(const DeviceIdMap& map) override;
  std::string_view tag_name() const override { return "connection"; }

  bool operator==(const ConnectionBase& o) const {
    return t == o.t && length_mm == o.length_mm && id_mm == o.id_mm && od_mm == o.od_mm && p0 == o.p0 && p1 == o.p1 &&
           id == o.id;
  }
};

// Owns one connection; JSON {"connection": {"type": "connection", ...}}.
struct ConnectionObj {
  std::unique_ptr<Connection> connection;
  void swap_device_id(const DeviceIdMap& map) {
    if (connection) connection->swap_device_id(map);
  }
};

// A new connection from a request, with id 0.
ConnectionObj create_connection(const CreateConnectionMessage& message);

namespace error {
enum class Error { ConnectionAdditionError };
inline std::string text(Error) { return "Connection Addition Error"; }
inline std::string debug(Error) { return "ConnectionAdditionError"; }
// An I/O error of kind "other" carrying the text.
inline common::error::IoError to_io_error(Error e) { return common::error::IoError::other(text(e)); }
}  // namespace error

}  // namespace orv_types::connection
