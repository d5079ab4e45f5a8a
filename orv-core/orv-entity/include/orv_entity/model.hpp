#pragma once
// Row records, change sets and their generic operations. A record type M
// describes itself with a specialisation of ModelInfo<M>:
//   static constexpr auto fields = std::make_tuple(&M::id, &M::name, ...);
//   static std::span<const ColumnDef> columns();   // same order
//   using Column = <enum of the columns>;           // tables only

#include <array>
#include <cassert>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "orv_entity/db.hpp"
#include "orv_entity/schema.hpp"
#include "orv_entity/value.hpp"

namespace orv_entity {

template <class M>
struct ModelInfo;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, std::optional<Json>>)
    return v ? Value::json(*v) : Value{};
  else if constexpr (std::is_same_v<T, Json>)
    return Value::json(v);
  else
    return Value(v);
}

template <class T>
T from_value(const Value& v) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return from_value<typename T::value_type>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* i = std::get_if<std::int64_t>(&v.storage())) return *i != 0;
    return std::get<bool>(v.storage());
  } else if constexpr (std::is_integral_v<T>) {
    if (auto* b = std::get_if<bool>(&v.storage())) return T(*b);
    return static_cast<T>(std::get<std::int64_t>(v.storage()));
  } else {
    return std::get<T>(v.storage());
  }
}

template <class M, class Fn, std::size_t... I>
void for_each_field(M& m, Fn&& fn, std::index_sequence<I...>) {
  constexpr auto f = ModelInfo<std::remove_const_t<M>>::fields;
  (fn(I, m.*(std::get<I>(f))), ...);
}

template <class M>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(ModelInfo<M>::fields)>>;
}

}  // namespace detail

// Calls fn(index, field) for each field of the record in column order.
template <class M, class Fn>
void for_each_field(M& m, Fn&& fn) {
  detail::for_each_field(m, fn, std::make_index_sequence<detail::field_count<std::remove_const_t<M>>()>{});
}

template <class M>
Value get_column(const M& m, std::size_t index) {
  Value out;
  for_each_field(m, [&](std::size_t i, const auto& f) {
    if (i == index) out = detail::to_value(f);
  });
  return out;
}

template <class M>
void set_column(M& m, std::size_t index, const Value& v) {
  for_each_field(m, [&](std::size_t i, auto& f) {
    if (i == index) f = detail::from_value<std::decay_t<decltype(f)>>(v);
  });
}

template <class M, class C>
requires std::is_enum_v<C> Value get_column(const M& m, C c) { return get_column(m, static_cast<std::size_t>(c)); }
template <class M, class C>
requires std::is_enum_v<C>
void set_column(M& m, C c, const Value& v) { set_column(m, static_cast<std::size_t>(c), v); }

// Reads a record from a result row, each column by name (with `prefix`).
template <class M>
DbResult<M> read_model(const Row& row, std::string_view prefix = {}) {
  M m{};
  std::optional<DbErr> error;
  const auto cols = ModelInfo<M>::columns();
  for_each_field(m, [&](std::size_t i, auto& f) {
    if (error) return;
    using F = std::decay_t<decltype(f)>;
    std::string name(prefix);
    name += cols[i].name;
    auto v = row.get(name, cols[i].kind);
    if (!v) {
      error = v.error();
      return;
    }
    if constexpr (!detail::is_optional<F>::value) {
      if (v->is_null()) {
        error = DbErr::type("error occurred while decoding " + name + ": Null");
        return;
      }
    }
    f = detail::from_value<F>(*v);
  });
  if (error) return orv_util::err(std::move(*error));
  return m;
}

// JSON form: every column as a key in column order, null for an empty field.
template <class M>
Json to_json(const M& m) {
  Json out = Json::object();
  const auto cols = ModelInfo<M>::columns();
  for_each_field(m, [&](std::size_t i, const auto& f) {
    const Value v = detail::to_value(f);
    auto& slot = out[std::string(cols[i].name)];
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            slot = nullptr;
          else if constexpr (std::is_same_v<T, Timestamp>)
            slot = timestamp_json_text(x);
          else
            slot = x;
        },
        v.storage());
  });
  return out;
}

template <class M>
std::string to_json_text(const M& m) {
  return to_json(m).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Column parser: the column name or its camel form, byte for byte.
template <class M>
orv_util::Result<typename ModelInfo<M>::Column, std::string> parse_column(std::string_view text) {
  const auto cols = ModelInfo<M>::columns();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (text == cols[i].name || (!cols[i].camel.empty() && text == cols[i].camel))
      return static_cast<typename ModelInfo<M>::Column>(i);
  return orv_util::err("Failed to parse '" + std::string(text) + "' as `Column`");
}

enum class SlotState : std::uint8_t { NotSet, Set, Unchanged };

struct Slot {
  SlotState state = SlotState::NotSet;
  Value value;
};

// Change set: one slot per column. An insert writes set and unchanged slots,
// an update only set ones (finding its row by id).
template <class M>
class ActiveModel {
 public:
  using Model = M;
  using Column = typename ModelInfo<M>::Column;
  static constexpr std::size_t size = detail::field_count<M>();

  ActiveModel() = default;
  static ActiveModel from_model(const M& m) {
    ActiveModel a;
    for_each_field(m, [&](std::size_t i, const auto& f) {
      a.slots_[i] = Slot{SlotState::Unchanged, detail::to_value(f)};
    });
    return a;
  }

  const Slot& get(Column c) const { return slots_[idx(c)]; }
  Slot take(Column c) { return std::exchange(slots_[idx(c)], Slot{}); }
  void set(Column c, Value v) { slots_[idx(c)] = Slot{SlotState::Set, std::move(v)}; }
  void set_json(Column c, std::optional<Json> v) { set(c, detail::to_value(v)); }
  void not_set(Column c) { slots_[idx(c)] = Slot{}; }
  const Slot& slot(std::size_t i) const { return slots_[i]; }

  bool any_set() const {
    for (const auto& s : slots_)
      if (s.state == SlotState::Set) return true;
    return false;
  }
  // The record the slots describe; a slot not set gives an empty field.
  M to_model() const {
    M m{};
    for (std::size_t i = 0; i < size; ++i)
      if (slots_[i].state != SlotState::NotSet) set_column(m, i, slots_[i].value);
    return m;
  }

 private:
  static std::size_t idx(Column c) { return static_cast<std::size_t>(c); }
  std::array<Slot, size> slots_{};
};

}  // namespace orv_entity
