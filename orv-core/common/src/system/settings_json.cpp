/*
 * Renders the system settings as JSON or as one line of debug text, with the deployment's secret
 * key replaced by a mask in both. The JSON path masks a copy before converting it; the debug path
 * walks the record fields and masks when it meets a deployment. The code also converts the device
 * map to and from JSON, and on reading admits only a fixed set of peripheral keys.
 */
#include "common/system/settings_json.hpp"

#include <map>
#include <type_traits>
#include <vector>

#include "records.hpp"

namespace common::system {

namespace {

using common::json::Json;
using deployment::Deployment;

// Works on its own copy, so the caller's settings keep the real key.
Deployment masked(Deployment d) {
  d.secret_key = deployment::kSecretMask;
  return d;
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V>
struct is_map<std::map<K, V>> : std::true_type {};

// Declared ahead because records and values call each other: a record prints its fields as values,
// and a value of no other kind is printed as a record.
template <class T>
void debug_value(std::string& out, const T& v);

template <class T>
void debug_record(std::string& out, const T& v) {
  out += common::json::Record<T>::name;
  out += " { ";
  bool first = true;
  common::json::detail::each_field(common::json::Record<T>::fields, [&](auto, const auto& f) {
    if (!first) out += ", ";
    first = false;
    out += f.key;
    out += ": ";
    debug_value(out, v.*(f.member));
    return true;
  });
  out += " }";
}

template <class T>
void debug_value(std::string& out, const T& v) {
  // This test must stay ahead of the final branch, which would print the record with its key.
  // Optionals, vectors and maps come back through here for their contents, so a nested deployment
  // is masked too.
  if constexpr (std::is_same_v<T, Deployment>) {
    debug_record(out, masked(v));
  } else if constexpr (common::json::is_optional_v<T>) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value(out, *v);
      out += ")";
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += common::error::quoted(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is also an integral type; tested after the next branch it would print as 1 or 0.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.dump();
  } else if constexpr (is_vector<T>::value) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_value(out, v[i]);
    }
    out += "]";
  } else if constexpr (is_map<T>::value) {
    out += "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      out += common::error::quoted(k) + ": ";
      debug_value(out, x);
    }
    out += "}";
  } else {
    // A type that reaches this point needs a Record description, or the build fails.
    debug_record(out, v);
  }
}

}  // namespace

// The result is for display: reading it back would put the mask where the key belongs.
Json to_json(const SystemSettings& settings) {
  SystemSettings shown = settings;
  shown.deployment = masked(settings.deployment);
  return common::json::to_value(shown);
}

std::string debug(const SystemSettings& settings) {
  std::string out;
  debug_record(out, settings);
  return out;
}

bool pal::is_periph_key(std::string_view key) {
  static constexpr std::string_view keys[] = {"mio0", "mio1", "mio2", "uart2", "uart3", "uart4", "uart5"};
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

namespace records {

// Stops at the first unknown key or bad device and returns that error, so no partly filled map
// gets out. An empty object gives an empty map.
json::Result<PalDevicesCodec::Map> PalDevicesCodec::read(const Json& v) {
  if (!v.is_object()) return orv_util::err(json::Error::invalid_type(json::describe(v), "a map"));
  Map out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!pal::is_periph_key(it.key())) return orv_util::err(json::Error{"InvalidPeriph: " + it.key()});
    auto d = json::from_value<pal::PalDevice>(it.value());
    if (!d) return orv_util::err(std::move(d).error());
    out[it.key()] = std::move(d).value();
  }
  return out;
}

Json PalDevicesCodec::write(const Map& m) {
  // Starts as an object so that an empty map is written as {} and not as null.
  Json out = Json::object();
  for (const auto& [k, d] : m) out[k] = json::to_value(d);
  return out;
}

}  // namespace records

}  // namespace common::system
