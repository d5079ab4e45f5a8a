/*
 * Works out which local process and account hold one end of a TCP connection, by reading the proc
 * tree. An endpoint is first matched to a row of the kernel's socket tables, which gives a uid and
 * an inode; the inode is then looked for among the descriptor links of running processes. The
 * claim, group and account checks are built on these two steps. Each step is a separate snapshot,
 * so a process or socket may vanish between them, and that reads as not found.
 */
#include "orv_bg/tcp/peer.hpp"

#include <dirent.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orv_events/socket_address_asio.hpp"
#include "orv_util/process.hpp"

namespace orv_bg::tcp::peer {

namespace fs = std::filesystem;
using Endpoint = boost::asio::ip::tcp::endpoint;

namespace {

// The whole text must be hex digits that fit 32 bits: "1F90" gives 8080, while "" and "1F9Z" fail.
bool parse_hex(std::string_view s, std::uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as the kernel
// prints them: each 32-bit word of the address in host byte order.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = text.substr(0, colon);
  std::uint32_t port = 0;
  if (!parse_hex(text.substr(colon + 1), port) || port > 0xFFFF) return std::nullopt;
  if (addr.size() == 8) {
    std::uint32_t word = 0;
    if (!parse_hex(addr, word)) return std::nullopt;
    boost::asio::ip::address_v4::bytes_type b;
    // Copying the word as it lies in memory restores network byte order: on a little-endian
    // machine 0100007F becomes the bytes 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(b.data(), &word, 4);
    return Endpoint(boost::asio::ip::address_v4(b), static_cast<unsigned short>(port));
  }
  if (addr.size() == 32) {
    boost::asio::ip::address_v6::bytes_type b;
    // Each group of 8 digits is converted by itself, so the order of the four words is kept and
    // only the bytes within a word are restored.
    for (int i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      if (!parse_hex(addr.substr(static_cast<std::size_t>(i) * 8, 8), word)) return std::nullopt;
      std::memcpy(b.data() + i * 4, &word, 4);
    }
    return Endpoint(boost::asio::ip::address_v6(b), static_cast<unsigned short>(port));
  }
  return std::nullopt;
}

bool same_end(const Endpoint& a, const Endpoint& b) {
  if (a.port() != b.port()) return false;
  auto norm = [](const boost::asio::ip::address& x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped())
      return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, x.to_v6()));
    return x;
  };
  return norm(a.address()) == norm(b.address());
}

}  // namespace

// `local` is the end owned by the socket sought. A loopback connection has a row for each end, so
// to find the client's socket, callers pass the client's address as `local`. Without `remote` the
// first live row with that local end wins. A table that cannot be opened is treated as empty.
std::optional<SocketEntry> find_socket(const SocketAddress& local, const std::optional<SocketAddress>& remote,
                                       const fs::path& proc) {
  const auto local_end = orv_events::events::to_endpoint(local);
  std::optional<Endpoint> remote_end;
  if (remote) remote_end = orv_events::events::to_endpoint(*remote);
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::array<std::string, 10> f;
      // Of the fields split at blanks, 1 is the local end, 2 the remote end, 7 the uid and 9 the
      // inode. A short row leaves the last string empty and is skipped.
      for (auto& s : f) ls >> s;
      if (f[9].empty()) continue;
      auto l = parse_endpoint(f[1]);
      if (!l || !same_end(*l, local_end)) continue;
      if (remote_end) {
        auto r = parse_endpoint(f[2]);
        if (!r || !same_end(*r, *remote_end)) continue;
      }
      SocketEntry e;
      std::uint64_t inode = 0;
      std::uint32_t uid = 0;
      // Unlike the addresses, uid and inode are printed in decimal.
      auto ru = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
      auto ri = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
      // Inode 0 is an end no socket owns any more (TIME_WAIT): a live
      // connection may reuse its port.
      if (ru.ec != std::errc() || ri.ec != std::errc() || inode == 0) continue;
      e.uid = uid;
      e.inode = inode;
      return e;
    }
  }
  return std::nullopt;
}

namespace {
// Whether the process whose descriptors are under `fd_dir` holds `target`
// ("socket:[<inode>]").
bool holds(const fs::path& fd_dir, std::string_view target) {
  DIR* fds = ::opendir(fd_dir.c_str());
  // A process that has ended, or whose descriptors may not be read, counts as not holding the
  // socket.
  if (!fds) return false;
  bool found = false;
  while (const dirent* f = ::readdir(fds)) {
    // The longest socket link has 29 characters (8, up to 20 digits, and the bracket), so 64 is
    // ample; a longer path is cut off and cannot match. readlink adds no terminator, hence the
    // view built from its length.
    char link[64];
    const auto n = ::readlink((fd_dir / f->d_name).c_str(), link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

std::string socket_link(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }
}  // namespace

// readdir, unlike a directory_iterator, does not stop the scan when an entry
// vanishes under it: processes and their descriptors come and go meanwhile.
std::vector<std::uint32_t> pids_holding(std::uint64_t inode, const fs::path& proc) {
  // There can be several holders, since a forked child shares its parent's descriptors.
  std::vector<std::uint32_t> out;
  const std::string target = socket_link(inode);
  DIR* all = ::opendir(proc.c_str());
  if (!all) return out;
  while (const dirent* e = ::readdir(all)) {
    const std::string_view name(e->d_name);
    std::uint32_t pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers throughout are processes; "self" and "net" are passed over.
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
    if (holds(proc / name / "fd", target)) out.push_back(pid);
  }
  ::closedir(all);
  return out;
}

// Tries the processes found lately before scanning all of them. A remembered pid is never taken on
// trust: its descriptors are read again, so one that has ended or been reused does no harm.
std::optional<std::uint32_t> ProcessFinder::holder_of(std::uint64_t inode) {
  const std::string target = socket_link(inode);
  std::vector<std::uint32_t> recent;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so that the slow reads of proc happen without the lock.
    recent = recent_;
  }
  std::optional<std::uint32_t> found;
  for (const auto pid : recent)
    if (holds(proc_ / std::to_string(pid) / "fd", target)) {
      found = pid;
      break;
    }
  if (!found) {
    const auto all = pids_holding(inode, proc_);
    if (all.empty()) return std::nullopt;
    found = all.front();
  }
  std::lock_guard lock(mu_);
  // Moves the pid to the front: 4 found in [7, 9, 4] gives [4, 7, 9]. Erasing by value also avoids
  // a duplicate if another thread added it meanwhile. The list grows by one at most, so a single
  // pop keeps the limit.
  std::erase(recent_, *found);
  recent_.insert(recent_.begin(), *found);
  if (recent_.size() > kRecent) recent_.pop_back();
  return found;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  const auto info = orv_util::process::read_process(pid);
  if (!info) return std::nullopt;
  return info->parent;
}

// Lists the pid itself, then its parents upwards, such as [900, 300, 1]. It ends at pid 0 or at a
// process that cannot be read. Parents are read one by one while pids may be reused, so a repeated
// pid also ends the walk, and the length is capped.
std::vector<std::uint32_t> lineage(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  std::optional<std::uint32_t> cur = pid;
  while (cur && *cur != 0 && out.size() < 4096) {
    if (std::find(out.begin(), out.end(), *cur) != out.end()) break;
    out.push_back(*cur);
    cur = parent_of(*cur);
  }
  return out;
}

// Accepts a pid that holds the client's socket or is an ancestor of a holder, so a launcher may be
// named for its child. Pid 0 is always refused, as no lineage contains it.
orv_util::Status<std::string> check_claimed_pid(std::uint64_t claimed, const SocketAddress& client,
                                                const fs::path& proc) {
  const auto self = lineage(static_cast<std::uint32_t>(::getpid()));
  // Must precede the cast, which would turn 4294967297 into pid 1.
  if (claimed > 0xFFFFFFFFu) return orv_util::err(std::string("no such process"));
  const auto pid = static_cast<std::uint32_t>(claimed);
  // Ancestors shared with this server, such as pid 1, would match clients that have nothing else
  // in common with them.
  if (std::find(self.begin(), self.end(), pid) != self.end())
    return orv_util::err(std::string("the pid is this server or one of its ancestors"));
  const auto entry = find_socket(client, std::nullopt, proc);
  if (!entry) return orv_util::err(std::string("the client's socket is not found"));
  for (auto holder : pids_holding(entry->inode, proc)) {
    const auto chain = lineage(holder);
    if (std::find(chain.begin(), chain.end(), pid) != chain.end()) return {};
  }
  return orv_util::err(std::string("the pid does not hold the client's connection"));
}

// Gives each process group once, in the order found; a holder that ended before it could be read
// is left out.
std::vector<std::uint32_t> groups_holding(const SocketAddress& client, const SocketAddress& server,
                                          const fs::path& proc) {
  std::vector<std::uint32_t> out;
  const auto entry = find_socket(client, server, proc);
  if (!entry) return out;
  for (auto holder : pids_holding(entry->inode, proc)) {
    const auto info = orv_util::process::read_process(holder);
    if (info && std::find(out.begin(), out.end(), info->group) == out.end()) out.push_back(info->group);
  }
  return out;
}

// `inode` may be null and is written for both Same and Other, but left untouched for Gone. The
// comparison is with this process's effective uid, so a root client of a server not run as root is
// Other.
Account account_of(const SocketAddress& client, const SocketAddress& server, const fs::path& proc,
                   std::uint64_t* inode) {
  const auto entry = find_socket(client, server, proc);
  if (!entry) return Account::Gone;
  if (inode) *inode = entry->inode;
  return entry->uid == static_cast<std::uint32_t>(::geteuid()) ? Account::Same : Account::Other;
}

}  // namespace orv_bg::tcp::peer
