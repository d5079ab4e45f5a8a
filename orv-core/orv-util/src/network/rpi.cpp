/*
 * Queries and changes a Linux host's network setup by running command-line tools through a
 * CommandRunner and parsing the text they print. Most queries pair a function that runs the tool
 * with a parse function that takes only text, so the parsing can be exercised without running
 * anything. Lookups of networks, routes, name servers and the ESSID answer a failed run or read
 * with an empty result, while connecting, restarting dhcpcd and listing adapters return an error.
 * Joining a network checks the input, generates a configuration block, replaces the configuration
 * file and only then asks for a reload.
 */
#include "orv_util/network/rpi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orv_util/utf8.hpp"

namespace orv_util::network::rpi {

namespace {

using command::Invocation;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the argument, so the text behind it must outlive the result. An input
// of nothing but white space gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at line feeds, a carriage return before one dropped, no empty
// piece after a final line feed.
std::vector<std::string_view> lines_of(std::string_view s) {
  // The pieces are views into `s`, which is why callers that convert the text first keep the
  // converted string in a local variable.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string sudo_failure(std::string_view what, const command::Error& e) {
  return "Failed to run " + std::string(what) + ": " + e.text();
}

std::string exit_failure(std::string_view what, const command::Output& o) {
  std::string text = std::string(what) + " failed with " + o.status_text();
  // The temporary string from to_lossy lives until the end of this statement, by which time the
  // trimmed view has been copied or converted for `err`.
  const std::string err = utf8::to_lossy(trim(o.err));
  if (!err.empty()) text += ": " + err;
  return text;
}

bool valid_essid(std::string_view s) {
  // The limit of 32 counts bytes, not characters. Bytes from 0x80 up pass, so a UTF-8 name is
  // accepted, with a two-byte letter using two of the 32.
  if (s.empty() || s.size() > 32) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool valid_passphrase(std::string_view s) {
  // Accepts 8 to 63 printable ASCII characters. Refusing control characters also keeps a line feed
  // out, which matters because connect_to_network sends the passphrase as one line of input.
  if (s.size() < 8 || s.size() > 63) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The name as the configuration file holds it: quoted when it is plain
// printable ASCII without quote or backslash, else as hexadecimal digits,
// so that no byte of it can end the value.
std::string ssid_value(std::string_view essid) {
  const bool plain = std::all_of(essid.begin(), essid.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) return "\"" + std::string(essid) + "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : essid) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside the digit
    // table. The name "Café" in UTF-8 becomes 436166c3a9, written without quotes.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// The network block without the clear-text passphrase comment and the note
// the tool prints when it reads the passphrase from standard input; its name
// line written from `essid` itself.
std::string network_block(std::string_view output, std::string_view essid) {
  const std::string text = utf8::to_lossy(output);
  std::string kept;
  for (const auto line : lines_of(text)) {
    const auto t = trim(line);
    // Tests the trimmed line, so indentation does not matter; rfind with position 0 matches only
    // at the start.
    if (t.rfind("#psk=", 0) == 0 || t == "# reading passphrase from stdin") continue;
    if (t.rfind("ssid=", 0) == 0) {
      // Keeps the tool's indentation in front of the name. Writing the value from `essid` also
      // means that the lossy conversion above cannot alter a name that is not valid UTF-8.
      kept.append(line.substr(0, line.find("ssid=")));
      kept.append("ssid=" + ssid_value(essid));
    } else {
      kept.append(line);
    }
    kept.push_back('\n');
  }
  // Trimming drops the final line feed too, so the block ends with its last visible character.
  return std::string(trim(kept));
}

// Replaces `path` by a new owner-only file holding `content`.
Status<Error> write_atomically(const std::filesystem::path& path, std::string_view content) {
  // The temporary file lies in the same directory as the target, because rename replaces a file
  // atomically only within one file system. Readers of `path` see either the old content or the
  // complete new one.
  std::string tmpl = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return err(Error{"Failed to create file: " + std::string(std::strerror(errno))});
  // Takes the error number by value, since close and unlink may overwrite errno before the message
  // is built.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err(Error{"Failed to write to file: " + std::string(std::strerror(e))});
  };
  // Set before the first byte is written, so the content is never in a file with wider
  // permissions.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    // One write may take fewer bytes than asked for, so `done` advances by what was taken and the
    // loop sends the rest.
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  // Flushes the data before the rename; otherwise a crash could leave `path` naming a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return err(Error{"Failed to write to file: " + std::string(std::strerror(e))});
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return err(Error{"Failed to write to file: " + std::string(std::strerror(e))});
  }
  return Ok{};
}

}  // namespace

command::RunResult run_command(command::CommandRunner& runner, std::string_view program,
                               const std::vector<std::string>& args) {
  Invocation inv;
  inv.argv.emplace_back(program);
  inv.argv.insert(inv.argv.end(), args.begin(), args.end());
  return runner.run(inv);
}

std::vector<std::string> parse_scan(std::string_view output) {
  // A line made of a tab and "SSID: home" yields "home", and one with nothing after the colon
  // yields no entry. Names are not made unique, so a network seen through two access points
  // appears twice.
  static constexpr std::string_view prefix = "\tSSID:";
  std::vector<std::string> out;
  for (auto line : lines_of(output)) {
    if (!utf8::is_valid(line) || line.find("SSID") == std::string_view::npos) continue;
    while (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.find("SSID List") != std::string_view::npos) continue;
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> find_available_networks(command::CommandRunner& runner, std::string_view interface) {
  auto r = run_command(runner, kSudo, {"/sbin/iw", "dev", std::string(interface), "scan"});
  // The caller cannot tell a scan that could not be run from one that found nothing.
  if (!r) return {};
  return parse_scan(r->out);
}

std::vector<RoutingTableEntry> parse_routing_table(std::string_view output) {
  const std::string text = utf8::to_lossy(output);
  const auto lines = lines_of(text);
  // Skips any title printed above the column names.
  std::size_t header = 0;
  while (header < lines.size() && lines[header].find("Destination") == std::string_view::npos) ++header;
  std::vector<RoutingTableEntry> out;
  if (header == lines.size()) return out;
  const std::size_t columns = words_of(lines[header]).size();
  // The entries below read words 0 to 7. Since each accepted row must have exactly as many words
  // as the header, this one check keeps all those indexes in range.
  if (columns < 8) return out;
  // Starts at the header itself, so the column names come back as the first entry.
  for (std::size_t i = header; i < lines.size(); ++i) {
    const auto w = words_of(lines[i]);
    if (w.size() != columns) continue;
    out.push_back(RoutingTableEntry{std::string(w[0]), std::string(w[1]), std::string(w[2]), std::string(w[3]),
                                    std::string(w[4]), std::string(w[5]), std::string(w[6]), std::string(w[7])});
  }
  return out;
}

std::vector<RoutingTableEntry> find_routing_table(command::CommandRunner& runner) {
  auto r = run_command(runner, "/sbin/route", {"-ne"});
  if (!r) return {};
  return parse_routing_table(r->out);
}

std::vector<std::string> parse_dns(std::string_view text) {
  std::vector<std::string> out;
  for (const auto line : lines_of(text)) {
    // The keyword must start the line, so indented or commented entries are passed over. The last
    // word of a matching line is taken as the address.
    if (!utf8::is_valid(line) || line.substr(0, 10) != "nameserver") continue;
    const auto w = words_of(line);
    if (!w.empty()) out.emplace_back(w.back());
  }
  return out;
}

std::vector<std::string> find_dns(const std::filesystem::path& resolv_conf) {
  std::ifstream in(resolv_conf, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_dns(ss.str());
}

std::optional<std::string> parse_essid(std::string_view output) {
  static constexpr std::string_view marker = "ESSID:\"";
  if (!utf8::is_valid(output)) return std::nullopt;
  const auto at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = output.substr(at + marker.size());
  // The output ESSID:"home" yields home. An empty pair of quotes yields an empty string, which
  // differs from the nullopt given when the marker is absent. Without a closing quote, the rest of
  // the output is taken.
  return std::string(rest.substr(0, rest.find('"')));
}

std::optional<std::string> get_essid(command::CommandRunner& runner, std::string_view interface) {
  auto r = run_command(runner, "/sbin/iwgetid", {std::string(interface)});
  if (!r) return std::nullopt;
  return parse_essid(r->out);
}

Result<std::string, command::Error> restart_dhcpcd_service(command::CommandRunner& runner) {
  auto r = run_command(runner, kSudo, {"/bin/systemctl", "restart", "dhcpcd"});
  if (!r) return err(r.error());
  return std::string(trim(utf8::to_lossy(r->out)));
}

Status<Error> connect_to_network(command::CommandRunner& runner, std::string_view essid, std::string_view passphrase,
                                 const std::filesystem::path& config) {
  if (!valid_essid(essid)) return err(Error{"Invalid network name"});
  if (!valid_passphrase(passphrase)) return err(Error{"Invalid passphrase"});

  Invocation gen;
  gen.argv = {std::string(kSudo), "wpa_passphrase", std::string(essid)};
  // The passphrase goes through standard input because command arguments can be read by other
  // users in the process list.
  gen.input = std::string(passphrase) + "\n";
  auto block = runner.run(gen);
  if (!block) return err(Error{sudo_failure("wpa_passphrase", block.error())});
  if (!block->success()) return err(Error{exit_failure("wpa_passphrase", *block)});

  // The file is written anew from the header and this one block, so networks configured in it
  // before are not kept.
  std::string content(kWpaHeader);
  content += network_block(block->out, essid);
  auto written = write_atomically(config, content);
  // Stops here when the file could not be replaced, so no reload is requested. If the reload below
  // fails instead, the new file stays in place.
  if (!written) return written;

  auto reconf = run_command(runner, kSudo, {"/sbin/wpa_cli", "-i", "wlan1", "reconfigure"});
  if (!reconf) return err(Error{sudo_failure("wpa_cli", reconf.error())});
  if (!reconf->success()) return err(Error{exit_failure("wpa_cli", *reconf)});
  return Ok{};
}

std::map<std::string, AdapterInfo> parse_ifconfig(std::string_view output) {
  const std::string text = utf8::to_lossy(output);
  std::map<std::string, AdapterInfo> out;
  AdapterInfo* current = nullptr;
  for (const auto line : lines_of(text)) {
    if (line.find(':') != std::string_view::npos && line.find("flags=") != std::string_view::npos) {
      const std::string name(trim(line.substr(0, line.find(':'))));
      // The pointer stays valid while further adapters are added, because std::map does not move
      // its elements. A name met again starts over with an empty entry.
      current = &(out[name] = AdapterInfo{});
      continue;
    }
    // Detail lines before the first adapter line belong to no adapter and are dropped.
    if (!current) continue;
    const auto w = words_of(line);
    if (w.size() < 2) continue;
    std::string_view key = w[0];
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    // Compares the whole word, so "inet6" lines do not match. If an adapter has several "inet"
    // lines, the last one wins.
    if (key == "inet")
      current->ip = std::string(w[1]);
    else if (key == "ether")
      current->mac = std::string(w[1]);
  }
  return out;
}

Result<std::map<std::string, AdapterInfo>, Error> adapter_info(command::CommandRunner& runner) {
  auto r = run_command(runner, "/sbin/ifconfig", {});
  if (!r) return err(Error{sudo_failure("/sbin/ifconfig", r.error())});
  auto adapters = parse_ifconfig(r->out);
  // Runs iwgetid once for each adapter. One without a wireless network name just gets no ESSID and
  // does not fail the call.
  for (auto& [name, info] : adapters) info.essid = get_essid(runner, name);
  return adapters;
}

}  // namespace orv_util::network::rpi
