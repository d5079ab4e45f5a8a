#pragma once
// Who is at the other end of a loopback TCP connection: the socket's owner
// account and inode from /proc/net/tcp (tcp6 for IPv6), the processes holding
// it from /proc/<pid>/fd, and the parent chain from /proc/<pid>/stat.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orv_events/socket_address.hpp"
#include "orv_util/result.hpp"

namespace orv_bg::tcp::peer {

using orv_events::events::SocketAddress;

struct SocketEntry {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The open socket whose local end is `local` (and remote end `remote`, when
// given); ends left in TIME_WAIT are passed over.
std::optional<SocketEntry> find_socket(const SocketAddress& local, const std::optional<SocketAddress>& remote = {},
                                       const std::filesystem::path& proc = "/proc");

// Processes with a descriptor on the socket `inode`.
std::vector<std::uint32_t> pids_holding(std::uint64_t inode, const std::filesystem::path& proc = "/proc");

// The parent of `pid`, if the process exists.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// `pid` itself and its ancestors, nearest first.
std::vector<std::uint32_t> lineage(std::uint32_t pid);

// Whether `claimed` may speak for the client at `client`: it holds the
// client's socket or is an ancestor of a process that does, and it is neither
// this server process nor one of its ancestors. The error says why not. The
// socket tables and descriptors are read under `proc`.
orv_util::Status<std::string> check_claimed_pid(std::uint64_t claimed, const SocketAddress& client,
                                                const std::filesystem::path& proc = "/proc");

// Who made the connection from `client` to `server`: a process of this
// server's own account, of another one, or nobody any more (the client's
// socket is already closed, as after a port probe). `inode`, when given, is
// set to the client socket's inode.
enum class Account : std::uint8_t { Same, Other, Gone };
Account account_of(const SocketAddress& client, const SocketAddress& server,
                   const std::filesystem::path& proc = "/proc", std::uint64_t* inode = nullptr);

// The process holding a client socket, by the socket's inode. The processes
// found last are looked at first (a client opens connection after
// connection), then every process. Thread-safe.
class ProcessFinder {
 public:
  explicit ProcessFinder(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  std::optional<std::uint32_t> holder_of(std::uint64_t inode);

 private:
  static constexpr std::size_t kRecent = 8;
  std::filesystem::path proc_;
  std::mutex mu_;
  std::vector<std::uint32_t> recent_;  // the last found first
};

// The process groups of the processes holding the connection from `client`
// to `server` (none when its socket is gone).
std::vector<std::uint32_t> groups_holding(const SocketAddress& client, const SocketAddress& server,
                                          const std::filesystem::path& proc = "/proc");

}  // namespace orv_bg::tcp::peer
