// JSON text -> strict DOM -> typed record; objects also go through the TOML
// writer and must read back (toml++) to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.hpp"
#include "common/toml/toml.hpp"

namespace {

struct Item {
  std::uint8_t id = 0;
  std::optional<std::string> name;
  std::vector<double> values;
  std::map<std::string, std::int64_t> counts;
};

}  // namespace

// A specialization has to sit outside the unnamed namespace, and ahead of the first
// from_value<Item> that uses it.
template <>
struct common::json::Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(field("id", &Item::id), optional("name", &Item::name),
                                                 with_default("values", &Item::values),
                                                 with_default("counts", &Item::counts));
};

namespace {

using common::json::Json;

// TOML has no null, so this gives the form a document should have after the trip through it. Only
// object members are dropped; a null inside an array stays: {"a":null,"b":[null,1]} becomes
// {"b":[null,1]}.
Json without_nulls(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(without_nulls(e));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!it->is_null()) out[it.key()] = without_nulls(*it);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dom = common::json::parse(text);
  if (!dom) return 0;
  if (auto item = common::json::from_value<Item>(*dom)) {
    // Text that doesn't fit Item is skipped, but a record once accepted must survive being written
    // and read again.
    auto again = common::json::from_str<Item>(common::json::to_string(*item));
    if (!again || again->id != item->id || again->values.size() != item->values.size()) std::abort();
  }
  if (dom->is_object()) {
    auto toml = common::toml::emit(*dom);
    // The writer may refuse a document, which ends the check; text it does produce has to parse.
    if (toml) {
      auto back = common::toml::parse(*toml);
      if (!back) std::abort();
      // Keys are sorted on both sides, so a different member order doesn't count as a difference.
      if (common::json::sort_keys(*back) != common::json::sort_keys(without_nulls(*dom))) std::abort();
    }
  }
  return 0;
}
