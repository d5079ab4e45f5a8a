#pragma once
// Listening addresses of the HTTP API, the WebSocket server and the local
// TCP socket for recipe processes.

#include <cstdint>
#include <string>

namespace common::system::servers {

struct ServerSettings {
  std::string ip;
  uint16_t port = 0;

  std::string get_ip() const { return ip; }
  // The ip text as stored, ":" and the port in decimal; nothing is validated.
  std::string address() const { return ip + ":" + std::to_string(port); }

  bool operator==(const ServerSettings&) const = default;
};

struct Servers {
  ServerSettings http;
  ServerSettings ws;
  ServerSettings tcp;

  // 127.0.0.1 on ports 5000, 8080 and 59000.
  static Servers default_servers() { return Servers{{"127.0.0.1", 5000}, {"127.0.0.1", 8080}, {"127.0.0.1", 59000}}; }

  std::string http_bind_to() const { return http.address(); }
  std::string ws_bind_to() const { return ws.address(); }
  std::string tcp_bind_to() const { return tcp.address(); }

  bool operator==(const Servers&) const = default;
};

}  // namespace common::system::servers
