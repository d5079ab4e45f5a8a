/*
 * Guesses which lab device each device of a saved setup stands for. Setup entries are reduced to
 * an id, name and type, then matched in three passes that grow looser: name and type, name alone,
 * type alone. Missing or oddly shaped JSON yields fewer links or none, not an error.
 */
#include "orv_app_lib/state/links.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace orv_app_lib::state::utils {

using common::json::Json;
using web::setup::DeviceLinks;
using web::setup::LinkInfo;

namespace {

template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  // One leading plus is accepted, so "+7" is 7, while "+" alone gives nullopt like an empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For eight bits, "255" reaches n = 25, d = 5 and 25 is
    // allowed; "256" has d = 6, where the limit is 24, so it is refused.
    if (n > (std::numeric_limits<U>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return static_cast<U>(n);
}

// The view points into the JSON string, so obj must outlive it.
std::optional<std::string_view> text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

struct Candidate {
  std::optional<std::uint8_t> device_id;
  NodeSummary summary;
  bool usable() const { return device_id && summary.name && summary.type; }
};

enum class Match { NameAndType, Name, Type };

// The first lab device, in the list's order, that satisfies `how`.
std::optional<LinkInfo> find_lab_device(const orv_types::device::DeviceList& lab, const Candidate& c, Match how) {
  // The candidate must be usable(), because its name and type are read without a check.
  for (std::uint8_t id : lab.ids()) {
    auto guard = lab.get(id);
    if (!guard || !(*guard)->device) continue;
    const auto& base = (*guard)->device->base();
    const bool name_eq = base.name == *c.summary.name;
    const bool type_eq = base.type == *c.summary.type;
    const bool hit = how == Match::NameAndType ? name_eq && type_eq : how == Match::Name ? name_eq : type_eq;
    if (hit) return LinkInfo{base.device_id, base.name, base.type};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> parse_u8_key(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }
std::optional<std::uint64_t> parse_u64_key(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

NodeSummary extract_data(const Json& node) {
  NodeSummary s;
  if (!node.is_object()) return s;
  auto base = node.find("base");
  const bool has_base = base != node.end();
  // A "name" key on the node decides even when it is not a string; the base is then not tried.
  if (node.contains("name"))
    s.name = text_of(node, "name");
  else if (has_base && base->is_object())
    s.name = text_of(*base, "name");
  // Once "base" exists, the type comes only from there and the node's own "type" is ignored.
  if (has_base) {
    if (base->is_object()) s.type = text_of(*base, "type");
  } else {
    s.type = text_of(node, "type");
  }
  auto live = node.find("live");
  if (live != node.end() && live->is_array()) s.live = live->size();
  return s;
}

// Accepts both wrapped and bare entries. The result refers into entry, so entry must stay alive.
const Json& entry_node(const Json& entry, std::string_view key) {
  auto it = entry.find(std::string(key));
  if (it != entry.end() && it->is_object()) return *it;
  return entry;
}

DeviceLinks guess_device_links(const orv_types::device::DeviceList& lab_devices, const std::optional<Json>& setup) {
  DeviceLinks links;
  if (!setup || !setup->is_object()) return links;
  auto devices = setup->find("devices");
  if (devices == setup->end() || !devices->is_object()) return links;

  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = devices->begin(); it != devices->end(); ++it) entries.emplace_back(it.key(), &it.value());
  // Keys sort as text, so "10" comes before "2".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Candidate> first;
  for (const auto& [key, entry] : entries) {
    if (!entry->is_object()) continue;
    first.push_back({parse_u8_key(key), extract_data(entry_node(*entry, "device"))});
  }

  // Each pass takes its list from the back; misses go to the next list.
  auto pass = [&](std::vector<Candidate>& list, Match how, std::vector<Candidate>* misses) {
    // Taking from the back reverses the order on each pass: keys 1, 10, 2 are tried as 2, 10, 1,
    // and if all miss, the next pass tries 1, 10, 2.
    while (!list.empty()) {
      Candidate c = std::move(list.back());
      list.pop_back();
      // Entries without a valid id, name or type are dropped here and reach no later pass.
      if (!c.usable()) continue;
      if (auto lab = find_lab_device(lab_devices, c, how)) {
        links.push(
            {std::move(*lab), LinkInfo{*c.device_id, std::string(*c.summary.name), std::string(*c.summary.type)}});
      } else if (misses) {
        misses->push_back(std::move(c));
      }
    }
  };
  std::vector<Candidate> second, third;
  pass(first, Match::NameAndType, &second);
  pass(second, Match::Name, &third);
  pass(third, Match::Type, nullptr);
  return links;
}

}  // namespace orv_app_lib::state::utils
