#pragma once
// Network administration of the appliance through its own programs. Every
// program runs from an argument vector through the given CommandRunner.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_util/command/runner.hpp"
#include "orv_util/network/adapter.hpp"
#include "orv_util/result.hpp"

namespace orv_util::network::rpi {

inline constexpr std::string_view kSudo = "/usr/bin/sudo";
inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kWpaConfig = "/etc/wpa_supplicant/wpa_supplicant-wlan1.conf";
inline constexpr std::string_view kWpaHeader =
    "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n"
    "update_config=1\n"
    "country=US\n"
    "\n";

struct RoutingTableEntry {
  std::string destination;
  std::string gateway;
  std::string genmask;
  std::string flags;
  std::string mss;
  std::string window;
  std::string irtt;
  std::string iface;

  bool operator==(const RoutingTableEntry&) const = default;
};

// A failure with its description.
struct Error {
  std::string description;
  const std::string& text() const { return description; }
  bool operator==(const Error&) const = default;
};

// Runs the program with its arguments; only a failure to run is an error.
command::RunResult run_command(command::CommandRunner& runner, std::string_view program,
                               const std::vector<std::string>& args);

// Network names of a Wi-Fi scan in output order; empty when the scan cannot run.
std::vector<std::string> find_available_networks(command::CommandRunner& runner, std::string_view interface);

// Rows of "/sbin/route -ne", the header row first.
std::vector<RoutingTableEntry> find_routing_table(command::CommandRunner& runner);

// Addresses of the "nameserver" lines, in file order.
std::vector<std::string> find_dns(const std::filesystem::path& resolv_conf = kResolvConf);

// The network the interface is joined to, or none.
std::optional<std::string> get_essid(command::CommandRunner& runner, std::string_view interface);

// The restart's trimmed standard output.
Result<std::string, command::Error> restart_dhcpcd_service(command::CommandRunner& runner);

// Validates the network name (1 to 32 bytes, no control bytes; any other
// byte passes) and the passphrase (8 to 63 printable ASCII characters),
// builds the network block with wpa_passphrase (the name as one argument,
// no shell; the passphrase on its standard input), writes the name into it
// quoted, or as hexadecimal digits when it holds a quote, a backslash or a
// byte outside printable ASCII, replaces the configuration file atomically
// (owner-only) and has the Wi-Fi client reread it. A failing step keeps the
// old configuration.
Status<Error> connect_to_network(command::CommandRunner& runner, std::string_view essid, std::string_view passphrase,
                                 const std::filesystem::path& config = kWpaConfig);

// Adapters of the ifconfig listing with their addresses and joined network.
Result<std::map<std::string, AdapterInfo>, Error> adapter_info(command::CommandRunner& runner);

// The parsers, on program output.
std::vector<std::string> parse_scan(std::string_view output);
std::vector<RoutingTableEntry> parse_routing_table(std::string_view output);
std::vector<std::string> parse_dns(std::string_view text);
std::optional<std::string> parse_essid(std::string_view output);
std::map<std::string, AdapterInfo> parse_ifconfig(std::string_view output);

}  // namespace orv_util::network::rpi
