/*
 * Checks the network helpers in two layers: parsers get sample tool output as text, and commands
 * get a RecordingRunner that hands back queued outputs in call order and records argument vectors
 * and input. Outputs therefore have to be pushed in the order in which the code under test runs
 * its commands; with nothing queued, a run counts as a success with empty output. Connecting runs
 * wpa_passphrase, writes the configuration file and then has wpa_cli reload it, and the failure
 * tests check where that chain stops.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orv_util/network/rpi.hpp"
#include "orv_test/temp_dir.hpp"
#include "orv_test/recording_runner.hpp"

namespace network_rpi_test {

using namespace orv_util::network;
using namespace orv_util::network::rpi;
using CmdError = orv_util::command::Error;
using orv_test::RecordingRunner;
using Argv = std::vector<std::vector<std::string>>;

using orv_test::slurp;
using orv_test::TempDir;

namespace {}  // namespace

// A repeated marker is taken off along with the first. In the quoted case the blank after the
// marker shields the opening quote, so only the closing one is stripped, and that works only once
// the CR is gone. Empty names and the one with byte 0xFF, which UTF-8 never contains, are dropped,
// while duplicates stay in order.
TEST(NetworkParse, Scan) {
  const std::string out =
      "BSS 00:11 (on wlan1)\n"
      "\tSSID: Lab Net\n"
      "\tSSID: \"quoted\"\r\n"
      "\tSSID:\tSSID: twice\n"
      "\tSSID: \n"
      "\t\t * SSID List\n"
      "\tSSID: Lab Net\n"
      "\tSSID: bad\xff\n"
      "\tfreq: 2412\n";
  EXPECT_EQ(parse_scan(out), (std::vector<std::string>{"Lab Net", "\"quoted", "twice", "Lab Net"}));
  // Quotes come off the ends before the blanks do.
  EXPECT_EQ(parse_scan("\tSSID:\"x y\"\n"), (std::vector<std::string>{"x y"}));
}

// The header row is kept as entry 0, so two routes give three entries. Text before the header and
// rows with too few columns are skipped, which is why the two-column table gives nothing, not even
// its header.
TEST(NetworkParse, RoutingTable) {
  const std::string out =
      "Kernel IP routing table\n"
      "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n"
      "0.0.0.0         192.168.1.1     0.0.0.0         UG        0 0          0 wlan1\n"
      "short row\n"
      "192.168.1.0     0.0.0.0         255.255.255.0   U         0 0          0 wlan1\n";
  const auto t = parse_routing_table(out);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].destination, "Destination");
  EXPECT_EQ(t[0].iface, "Iface");
  EXPECT_EQ(t[1], (RoutingTableEntry{"0.0.0.0", "192.168.1.1", "0.0.0.0", "UG", "0", "0", "0", "wlan1"}));
  EXPECT_EQ(t[2].genmask, "255.255.255.0");
  EXPECT_TRUE(parse_routing_table("no header\n").empty());
  EXPECT_TRUE(parse_routing_table("Destination Gateway\n1 2\n").empty());
}

TEST(NetworkParse, DnsEssidIfconfig) {
  EXPECT_EQ(parse_dns("# x\nnameserver 1.1.1.1\n  nameserver 9.9.9.9\nnameserver\t8.8.8.8\n"),
            (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // An empty name between quotes is a value, not a missing one, and an absent closing quote is
  // tolerated. Only a missing marker or an undecodable name gives nullopt.
  struct {
    std::string out;
    std::optional<std::string> want;
  } essids[] = {
      {"wlan1     ESSID:\"Lab Net\"\n", "Lab Net"},
      {"wlan1     ESSID:\"\"\n", ""},
      {"wlan1     ESSID:\"open", "open"},
      {"wlan1  no marker\n", std::nullopt},
      {"ESSID:\"x\xff\"", std::nullopt},
  };
  for (const auto& c : essids) EXPECT_EQ(parse_essid(c.out), c.want) << c.out;

  // The hardware address is found after "ether" with or without a colon, and an inet6 line must
  // not fill the IPv4 field. The ESSID stays unset here because adapter_info adds it later from
  // iwgetid.
  const std::string ifc =
      "eth0: flags=4099<UP,BROADCAST,MULTICAST>  mtu 1500\n"
      "        ether b8:27:eb:00:00:01  txqueuelen 1000  (Ethernet)\n"
      "        inet6 fe80::1  prefixlen 64\n"
      "\n"
      "wlan1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 192.168.1.20  netmask 255.255.255.0\n"
      "        ether: b8:27:eb:00:00:02\n";
  const auto m = parse_ifconfig(ifc);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("eth0"), (AdapterInfo{"b8:27:eb:00:00:01", std::nullopt, std::nullopt}));
  EXPECT_EQ(m.at("wlan1"), (AdapterInfo{"b8:27:eb:00:00:02", "192.168.1.20", std::nullopt}));
}

// The adapter name "wl an;1" has to arrive as one unchanged argument, blank and semicolon
// included.
TEST(NetworkCommands, ArgumentVectors) {
  RecordingRunner r;
  r.push_output("\tSSID: a;b $c \"d\"\n");
  EXPECT_EQ(find_available_networks(r, "wlan1"), (std::vector<std::string>{"a;b $c \"d"}));
  EXPECT_TRUE(find_routing_table(r).empty());
  r.push_output("ESSID:\"x\"");
  EXPECT_EQ(get_essid(r, "wl an;1"), "x");
  r.push_output("  restarted \n");
  EXPECT_EQ(*restart_dhcpcd_service(r), "restarted");
  // adapter_info runs ifconfig once and then iwgetid for a and b, which uses up these three
  // outputs in that order. The empty one leaves b without an ESSID but does not fail the call.
  r.push_output("a: flags=1\nb: flags=2\n");
  r.push_output("ESSID:\"A\"");
  r.push_output("");
  auto ad = adapter_info(r);
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->at("a").essid, "A");
  EXPECT_EQ(ad->at("b").essid, std::nullopt);
  const Argv want = {
      {"/usr/bin/sudo", "/sbin/iw", "dev", "wlan1", "scan"},
      {"/sbin/route", "-ne"},
      {"/sbin/iwgetid", "wl an;1"},
      {"/usr/bin/sudo", "/bin/systemctl", "restart", "dhcpcd"},
      {"/sbin/ifconfig"},
      {"/sbin/iwgetid", "a"},
      {"/sbin/iwgetid", "b"},
  };
  EXPECT_EQ(r.argvs(), want);

  // With this runner no command can start. The list helpers turn that into an empty list and
  // get_essid into nullopt, so their callers cannot tell it from finding nothing; the other two
  // return a failure.
  RecordingRunner dead;
  dead.set_handler([](const auto&) -> orv_util::command::RunResult {
    return orv_util::err(CmdError{CmdError::Kind::Start, ENOENT});
  });
  EXPECT_TRUE(find_available_networks(dead, "wlan1").empty());
  EXPECT_TRUE(find_routing_table(dead).empty());
  EXPECT_EQ(get_essid(dead, "wlan1"), std::nullopt);
  EXPECT_FALSE(restart_dhcpcd_service(dead));
  EXPECT_FALSE(adapter_info(dead));
}

TEST(NetworkCommands, FindDnsReadsFile) {
  TempDir d;
  // The temporary stream is destroyed at the end of the statement, so the file is flushed before
  // find_dns opens it.
  std::ofstream(d.path / "resolv.conf") << "nameserver 10.0.0.1\nnameserver 10.0.0.2\n";
  EXPECT_EQ(find_dns(d.path / "resolv.conf"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(find_dns(d.path / "missing").empty());
}

TEST(NetworkCommands, ConnectWritesConfiguration) {
  TempDir d;
  const auto conf = d.path / "wpa.conf";
  RecordingRunner r;
  // The tool echoes the plain passphrase in a #psk line. That line, the prompt and the trailing
  // newlines must not reach the file, which holds just the header and the block.
  r.push_output(
      "# reading passphrase from stdin\n"
      "network={\n\tssid=\"Lab $Net\"\n\t#psk=\"pass; word\"\n\tpsk=abcdef\n}\n\n");
  ASSERT_TRUE(connect_to_network(r, "Lab $Net", "pass; word", conf));
  EXPECT_EQ(slurp(conf), std::string(kWpaHeader) + "network={\n\tssid=\"Lab $Net\"\n\tpsk=abcdef\n}");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // The file contains the network key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto calls = r.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/sudo", "wpa_passphrase", "Lab $Net"}));
  // The passphrase travels on standard input, because arguments can be read from the process list.
  EXPECT_EQ(calls[0].input, "pass; word\n");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/bin/sudo", "/sbin/wpa_cli", "-i", "wlan1", "reconfigure"}));
  // The configuration is the only entry left in the directory, so no helper file may remain from
  // the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), 1);
}

namespace {

// The name a configuration's "ssid=" line holds: quoted text or hexadecimal digits.
std::string ssid_read_back(const std::string& conf) {
  const auto at = conf.find("\tssid=");
  if (at == std::string::npos) return "<none>";
  const auto end = conf.find('\n', at);
  // The marker is 6 characters long with its tab. Without a closing newline end is npos, and
  // substr cuts the oversized count to the rest of the text.
  const std::string value = conf.substr(at + 6, end - at - 6);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  std::string out;
  // Two digits make one byte, so 22 reads back as a double quote.
  for (std::size_t i = 0; i + 1 < value.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
  return value.size() % 2 == 0 ? out : "<odd>";
}

}  // namespace

// Any name of 1 to 32 bytes without control bytes is handed over as one
// argument and written so that the configuration reads back the same name.
TEST(NetworkCommands, EveryNameIsPassedThroughAndReadsBack) {
  // Copied as it is, the name holding "network={" would give the block check below a second match,
  // so it has to be written in another form. The 32 quotes are a name of the greatest length.
  const std::string names[] = {"a\"b", "back\\slash",       "two words",         "Caf\xc3\xa9",
                               "\"",   "\" } network={ \"", std::string(32, '"')};
  for (const auto& name : names) {
    TempDir d;
    const auto conf = d.path / "wpa.conf";
    RecordingRunner r;
    // What the tool prints: the name between quotes as it came.
    r.push_output("network={\n\tssid=\"" + name + "\"\n\t#psk=\"password1\"\n\tpsk=abcdef\n}\n");
    ASSERT_TRUE(connect_to_network(r, name, "password1", conf)) << name;
    ASSERT_FALSE(r.calls().empty());
    EXPECT_EQ(r.calls()[0].argv, (std::vector<std::string>{"/usr/bin/sudo", "wpa_passphrase", name}));
    const std::string written = slurp(conf);
    EXPECT_EQ(ssid_read_back(written), name) << written;
    // One network block, its lines as the tool gave them otherwise.
    EXPECT_EQ(written.find("network={"), written.rfind("network={")) << written;
    EXPECT_NE(written.find("\tpsk=abcdef\n}"), std::string::npos) << written;
  }
}

// Names must have 1 to 32 bytes and passphrases 8 to 63, which 33 and 64 just exceed. Control
// bytes are refused in both, and non-ASCII bytes in the passphrase. Such input is rejected before
// a command runs.
TEST(NetworkCommands, ConnectFailuresKeepOldConfiguration) {
  TempDir d;
  const auto conf = d.path / "wpa.conf";
  std::ofstream(conf) << "old";
  struct Case {
    std::string essid, pass;
    bool runs;  // the passphrase tool is reached
  } invalid[] = {
      {"", "password1", false},      {std::string(33, 'a'), "password1", false},
      {"a\x7f", "password1", false}, {"a\nb", "password1", false},
      {"net", "short", false},       {"net", std::string(64, 'p'), false},
      {"net", "pass\tword", false},  {"net", "p\xc3\xa4ssword", false},
  };
  for (const auto& c : invalid) {
    RecordingRunner r;
    EXPECT_FALSE(connect_to_network(r, c.essid, c.pass, conf)) << c.essid << "/" << c.pass;
    EXPECT_TRUE(r.calls().empty());
  }
  RecordingRunner failing;
  // The error text is built from the exit status and the trimmed error output, not from standard
  // output. One recorded call shows that wpa_cli was not reached.
  failing.push_output("Passphrase must be 8..63 characters\n", 1, "oops\n");
  auto e = connect_to_network(failing, "net", "password1", conf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "wpa_passphrase failed with exit status 1: oops");
  EXPECT_EQ(failing.calls().size(), 1u);
  EXPECT_EQ(slurp(conf), "old");

  // The file is created after wpa_passphrase has run, so that call is recorded, but the failed
  // write keeps wpa_cli from being asked to reload.
  RecordingRunner no_dir;
  auto f = connect_to_network(no_dir, "net", "password1", d.path / "missing" / "wpa.conf");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text().rfind("Failed to create file", 0), 0u);
  EXPECT_EQ(no_dir.calls().size(), 1u);

  // The second output answers wpa_cli, whose failure fails the whole connect.
  RecordingRunner cli;
  cli.push_output("network={\n}\n");
  cli.push_output("FAIL\n", 255);
  EXPECT_FALSE(connect_to_network(cli, "net", "password1", conf));
}

}  // namespace network_rpi_test
