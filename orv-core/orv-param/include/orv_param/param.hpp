#pragma once
// Typed user parameters and their three stores.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "orv_util/guarded.hpp"

namespace orv_param {

// A named typed value {"n", "d", "v", "t"}.
struct Param {
  std::string n;                  // name
  std::string d;                  // data-type text, not checked
  common::json::Json v;           // value
  std::optional<std::int64_t> t;  // ms since the Unix epoch (UTC)

  // Name (empty when absent), value (null when absent), type text (empty when
  // absent); no time.
  static Param make(std::optional<std::string_view> name, std::optional<common::json::Json> value,
                    std::optional<std::string_view> d);
  bool operator==(const Param&) const = default;
};

enum class Dtype : std::uint8_t { Bool = 0, Float = 1, Int = 2, String = 3 };

std::string_view to_str(Dtype d);
inline bool operator==(Dtype d, std::string_view text) { return to_str(d) == text; }

// A parameter typed "float" or "int"; none for any other type text.
std::optional<Param> create_param(std::string_view dtype, std::string_view name, common::json::Json value);

using Params = std::map<std::string, Param>;
// name -> (time -> value)
using StoredParams = std::map<std::string, std::map<std::int64_t, common::json::Json>>;
using StoredDeviceParams = std::map<std::uint8_t, StoredParams>;

// A shared handle to one value under a read-write lock.
using orv_util::Locked;

class ParamsList : public Locked<Params> {
 public:
  // Appends the map's JSON text, written under the shared lock.
  void live_into(std::string& out) const;
  void clear();
  // Updates the value of each named parameter, or inserts a new one; the whole
  // list under one exclusive lock.
  void create_or_update_user_params(std::vector<Param> params);
};

class StoredParamsList : public Locked<StoredParams> {
 public:
  common::json::Json to_json() const;
  void clear();
  void clear_by_key(std::string_view name);
};

class StoredDeviceParamsList : public Locked<StoredDeviceParams> {
 public:
  common::json::Json to_json() const;
  void clear();
  void clear_by_id(std::uint8_t device_id);
  // Merges device reports: for each device, an object of name -> [time, value].
  void update_from_response(std::vector<std::map<std::uint8_t, common::json::Json>> reports);
};

}  // namespace orv_param

template <>
struct common::json::Record<orv_param::Param> {
  using T = orv_param::Param;
  static constexpr std::string_view name = "Param";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("n", &T::n), field("d", &T::d), field("v", &T::v),
                                                 field("t", &T::t));
};

// The stores are written as their maps, under the shared lock.
template <class L>
requires std::is_base_of_v<orv_param::Locked<typename L::value_type>, L>
struct common::json::Codec<L> {
  static common::json::Result<L> read(const common::json::Json& v) {
    auto m = common::json::Codec<typename L::value_type>::read(v);
    if (!m) return orv_util::err(std::move(m).error());
    L out;
    *out.write() = std::move(m).value();
    return out;
  }
  static common::json::Json write(const L& l) { return common::json::to_value(*l.read()); }
};
