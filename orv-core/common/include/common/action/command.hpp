#pragma once
// Per-channel command payloads of device actions: {"commands": [entry or null, ...]}.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "orv_protocol/codec.hpp"
#include "orv_protocol/command/list.hpp"
#include "orv_protocol/command/pump.hpp"
#include "orv_protocol/command/sensors.hpp"
#include "orv_protocol/command/systems.hpp"
#include "orv_protocol/command/types/pump_peristaltic.hpp"
#include "orv_protocol/command/types/pump_syringe.hpp"
#include "orv_protocol/command/valve.hpp"

namespace common::action {

// Entry i commands channel i; an empty entry leaves that channel alone.
template <class C>
struct ActionCommand {
  std::vector<std::optional<C>> commands;

  // n empty entries.
  static ActionCommand make(std::size_t n) { return ActionCommand{std::vector<std::optional<C>>(n)}; }
  // The same entries as the protocol list, in order.
  static ActionCommand from(orv_protocol::command::CommandList<C> list) {
    return ActionCommand{std::move(list.entries)};
  }
  bool operator==(const ActionCommand&) const = default;
};

// The numbers of a command entry, one codec per kind of field, so that every
// route reading an action (browser, recipe, controller, resume) judges them
// alike.

// Codec marker: a rate or amount a pump is asked for (and a flow of a
// calibration point): a finite 32-bit float that is neither negative
// ("expected a non-negative f32") nor subnormal as a 32-bit float ("expected a
// normal f32"); -0.0 reads as 0.
struct AmountCodec {
  static common::json::Result<float> read(const common::json::Json& v);
  static common::json::Json write(float v, const common::json::WriteOptions& o) {
    return common::json::Codec<float>::write(v, o);
  }
};

// Codec marker: any other number of an entry (a valve's opening, a
// calibration value): a finite 32-bit float; -0.0 reads as 0.
struct ValueCodec {
  static common::json::Result<float> read(const common::json::Json& v);
  static common::json::Json write(float v, const common::json::WriteOptions& o) {
    return common::json::Codec<float>::write(v, o);
  }
};

// The fields of an entry read by AmountCodec, as a mask of field positions;
// its other 32-bit floats are read by ValueCodec.
template <class C>
inline constexpr unsigned amount_fields = 0;
template <>
inline constexpr unsigned amount_fields<orv_protocol::command::pump::start::Command> = (1u << 3) | (1u << 4);
template <>
inline constexpr unsigned amount_fields<orv_protocol::command::pump::change_speed::Command> = 1u << 1;

// One entry in its JSON form: the bare value for a one-field record, else the
// array of its fields ("tuple struct CommandT with N elements").
template <class C>
struct EntryCodec {
  // Field I: AmountCodec or ValueCodec for its 32-bit floats, else its own codec.
  template <std::size_t I, class M>
  static common::json::Result<M> read_field(const common::json::Json& v) {
    using F = std::conditional_t<(amount_fields<C> & (1u << I)) != 0, AmountCodec, ValueCodec>;
    if constexpr (std::is_same_v<M, float>) {
      return F::read(v);
    } else if constexpr (std::is_same_v<M, std::optional<float>>) {
      if (v.is_null()) return M{};
      auto r = F::read(v);
      if (!r) return orv_util::err(std::move(r).error());
      return M(*r);
    } else {
      static_assert((amount_fields<C> & (1u << I)) == 0, "an amount field is a 32-bit float");
      return common::json::Codec<M>::read(v);
    }
  }

  static common::json::Result<C> read(const common::json::Json& v) {
    using namespace common::json;
    C out{};
    auto fs = out.orv_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
    const std::string expecting = "tuple struct CommandT with " + std::to_string(n) + " elements";
    std::optional<Error> failure;
    if constexpr (n == 1) {
      auto r = read_field<0, std::remove_cvref_t<std::tuple_element_t<0, decltype(fs)>>>(v);
      if (!r) return orv_util::err(std::move(r).error());
      std::get<0>(fs) = std::move(r).value();
      return out;
    } else {
      if (!v.is_array()) return orv_util::err(Error::invalid_type(describe(v), "tuple struct CommandT"));
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
           if (failure) return;
           if (I >= v.size()) {
             failure = Error::invalid_length(v.size(), expecting);
             return;
           }
           using M = std::remove_cvref_t<std::tuple_element_t<I, decltype(fs)>>;
           auto r = read_field<I, M>(v[I]);
           if (!r)
             failure = std::move(r).error();
           else
             std::get<I>(fs) = std::move(r).value();
         }()),
         ...);
      }
      (std::make_index_sequence<n>{});
      if (failure) return orv_util::err(std::move(*failure));
      if (v.size() > n) return orv_util::err(Error::invalid_length(v.size(), "fewer elements in array"));
      return out;
    }
  }

  static common::json::Json write(const C& c, const common::json::WriteOptions& o) {
    using namespace common::json;
    auto fs = c.orv_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
    auto one = [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(f)>;
      return detail::write_with<Codec<M>>(f, o);
    };
    if constexpr (n == 1) {
      return one(std::get<0>(fs));
    } else {
      Json out = Json::array();
      std::apply([&](const auto&... f) { (out.push_back(one(f)), ...); }, fs);
      return out;
    }
  }
};

namespace pump::start {
using ActionCommand = action::ActionCommand<orv_protocol::command::pump::start::Command>;
}
namespace pump::stop {
using ActionCommand = action::ActionCommand<orv_protocol::command::pump::stop::Command>;
}
namespace pump::change_speed {
using ActionCommand = action::ActionCommand<orv_protocol::command::pump::change_speed::Command>;
}
namespace valve::rotary::set_position {
using ActionCommand = action::ActionCommand<orv_protocol::command::valve::rotary::set_position::Command>;
}
namespace valve::pinch::set_position {
using ActionCommand = action::ActionCommand<orv_protocol::command::valve::pinch::set_position::Command>;
}
namespace valve::solenoid::set_position {
using ActionCommand = action::ActionCommand<orv_protocol::command::valve::solenoid::set_position::Command>;
}
namespace pressure::transducer::tare {
using ActionCommand = action::ActionCommand<orv_protocol::command::pressure::transducer::tare::Command>;
}
namespace pressure::controller::set_setpoint {
using ActionCommand = action::ActionCommand<orv_protocol::command::pressure::controller::set_setpoint::Command>;
}
namespace balance::tare {
using ActionCommand = action::ActionCommand<orv_protocol::command::balance::tare::Command>;
}
namespace ph::set_calibration {
using ActionCommand = action::ActionCommand<orv_protocol::command::ph::set_calibration::Command>;
}
namespace types::test_device::set_roc {
using ActionCommand = action::ActionCommand<orv_protocol::command::types::test_device::set_roc::Command>;
}
namespace types::pump::peristaltic::orvane::calc_frequency {
using ActionCommand =
    action::ActionCommand<orv_protocol::command::types::pump::peristaltic::orvane::calc_frequency::Command>;
}
namespace types::pump::peristaltic::masterflex::set_calibration {
using ActionCommand =
    action::ActionCommand<orv_protocol::command::types::pump::peristaltic::masterflex::set_calibration::Command>;
}
namespace types::pump::syringe::tricontinent::set_plunger {
using ActionCommand =
    action::ActionCommand<orv_protocol::command::types::pump::syringe::tricontinent::set_plunger::Command>;
}
namespace types::pump::syringe::tricontinent::initialize {
// Sixteen optional flags; the protocol folds them into a 16-bit mask.
struct ActionCommand {
  std::array<std::optional<bool>, 16> commands{};
  std::uint16_t mask() const {
    return orv_protocol::command::types::pump::syringe::tricontinent::initialize::encode_optional_initialize(commands);
  }
  bool operator==(const ActionCommand&) const = default;
};
}  // namespace types::pump::syringe::tricontinent::initialize

namespace detail {
// Reads {"commands": X} or [X]; X by `read_list`.
template <class T, class F>
common::json::Result<T> read_commands_object(const common::json::Json& v, F&& read_list) {
  using namespace common::json;
  if (v.is_object()) {
    auto it = v.find("commands");
    if (it == v.end()) return orv_util::err(Error::missing_field("commands"));
    return read_list(*it);
  }
  if (v.is_array()) {
    if (v.empty()) return orv_util::err(Error::invalid_length(0, "struct ActionCommand with 1 element"));
    if (v.size() > 1) return orv_util::err(Error::invalid_length(v.size(), "fewer elements in array"));
    return read_list(v[0]);
  }
  return orv_util::err(Error::invalid_type(describe(v), "struct ActionCommand"));
}
}  // namespace detail

}  // namespace common::action

// Protocol texts: strings of at most N bytes.
template <std::size_t N>
struct common::json::Codec<orv_protocol::Text<N>> {
  static Result<orv_protocol::Text<N>> read(const Json& v) {
    auto s = Codec<std::string>::read(v);
    if (!s) return orv_util::err(std::move(s).error());
    auto t = orv_protocol::Text<N>::from(*s);
    if (!t)
      return orv_util::err(
          Error::invalid_length(s->size(), "a string no more than " + std::to_string(N) + " bytes long"));
    return *t;
  }
  static Json write(const orv_protocol::Text<N>& t) { return Json(t.str()); }
};

template <class C>
struct common::json::Codec<common::action::ActionCommand<C>> {
  using AC = common::action::ActionCommand<C>;
  using E = std::conditional_t<common::json::detail::has_record<C>, Codec<C>, common::action::EntryCodec<C>>;
  static Result<AC> read(const Json& v) {
    return common::action::detail::read_commands_object<AC>(v, [](const Json& list) -> Result<AC> {
      if (!list.is_array()) return orv_util::err(Error::invalid_type(describe(list), "tuple struct CommandsV"));
      AC out;
      out.commands.reserve(list.size());
      for (const auto& e : list) {
        if (e.is_null()) {
          out.commands.emplace_back();
          continue;
        }
        auto r = E::read(e);
        if (!r) return orv_util::err(std::move(r).error());
        out.commands.emplace_back(std::move(r).value());
      }
      return out;
    });
  }
  static Json write(const AC& a, const WriteOptions& o) {
    Json list = Json::array();
    for (const auto& e : a.commands) list.push_back(e ? detail::write_with<E>(*e, o) : Json(nullptr));
    Json out = Json::object();
    out["commands"] = std::move(list);
    return out;
  }
};

template <>
struct common::json::Codec<common::action::types::pump::syringe::tricontinent::initialize::ActionCommand> {
  using AC = common::action::types::pump::syringe::tricontinent::initialize::ActionCommand;
  static Result<AC> read(const Json& v) {
    return common::action::detail::read_commands_object<AC>(v, [](const Json& list) -> Result<AC> {
      auto r = Codec<std::array<std::optional<bool>, 16>>::read(list);
      if (!r) return orv_util::err(std::move(r).error());
      return AC{*r};
    });
  }
  static Json write(const AC& a) {
    Json out = Json::object();
    out["commands"] = to_value(a.commands);
    return out;
  }
};

// The Masterflex calibration entry is the one written with field names.
template <>
struct common::json::Record<orv_protocol::command::types::pump::peristaltic::masterflex::set_calibration::Command> {
  using T = orv_protocol::command::types::pump::peristaltic::masterflex::set_calibration::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::make_tuple(field("point", &T::point), field("step", &T::step),
                                                 field("ml_min", &T::ml_min).via<common::action::AmountCodec>());
};

// Per-channel stat and config lists: arrays of objects, one per channel.
template <class C>
requires common::json::detail::has_record<C>
struct common::json::Codec<orv_protocol::command::CommandList<C>> {
  using L = orv_protocol::command::CommandList<C>;
  static Result<L> read(const Json& v) {
    if (!v.is_array()) return orv_util::err(Error::invalid_type(describe(v), "tuple struct Commands"));
    auto r = Codec<std::vector<std::optional<C>>>::read(v);
    if (!r) return orv_util::err(std::move(r).error());
    return L{std::move(r).value()};
  }
  static Json write(const L& l, const WriteOptions& o) {
    return detail::write_with<Codec<std::vector<std::optional<C>>>>(l.entries, o);
  }
};
