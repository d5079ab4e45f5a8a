#pragma once
// Declarations of record forms, without the JSON library itself: a header
// that only declares Record/Enum/Variant specializations needs just this.
// Reading and writing live in common/json/json.hpp (and common/toml/toml.hpp).

#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::json {

// The DOM of the toolkit: objects keep their key order.
using Json = nlohmann::ordered_json;

// Specialize for a plain struct (default-constructible) to give it a record form:
//   static constexpr std::string_view name = "Foo";         // used in "struct Foo"
//   static constexpr auto fields = std::make_tuple(field(...), ...);
// optional members:
//   static constexpr std::string_view expecting = "tuple struct Foo";  // replaces "struct Foo"
//   static constexpr bool deny_unknown = true;                          // unknown keys fail
//   static constexpr bool tuple = true;  // array form only, also written as an array
//                                        // (expecting "tuple struct Foo")
//   static constexpr bool extra_ignored = true;  // a longer array: extra values ignored
//   static constexpr bool object_only = true;    // the array form is refused
// `fields` may be `static inline const auto` when a default is not a literal.
template <class T>
struct Record {};

// Specialize for an enum: either `names` (written as strings) or `numbers`
// (written as the underlying integer, other numbers refused).
//   static constexpr auto names = enum_names<Mode>({{Mode::Lab, "Lab"}, {Mode::Sim, "Sim"}});
//   static constexpr auto numbers = enum_numbers<Interface>({Interface::Sim, Interface::Can});
template <class E>
struct Enum {};

// How a std::variant is tagged in its text form.
struct Tagging {
  enum class Kind { external, internal, adjacent, untagged };
  Kind kind = Kind::external;
  std::string_view tag;      // internal, adjacent
  std::string_view content;  // adjacent
  bool lenient = false;      // adjacent: also [tag, content] and the variant's index as tag
};
// "Name" for unit alternatives, {"Name": payload} otherwise.
constexpr Tagging external() { return {Tagging::Kind::external, {}, {}}; }
// {"<tag>": "Name", ...payload's own keys}.
constexpr Tagging internal(std::string_view tag) { return {Tagging::Kind::internal, tag, {}}; }
// {"<tag>": "Name", "<content>": payload}; unit alternatives carry no content.
constexpr Tagging adjacent(std::string_view tag, std::string_view content) {
  return {Tagging::Kind::adjacent, tag, content};
}
// As adjacent(), also reading the array [tag, content] (or [tag] for a unit
// alternative) and a tag given as the alternative's index.
constexpr Tagging adjacent_lenient(std::string_view tag, std::string_view content) {
  return {Tagging::Kind::adjacent, tag, content, true};
}
// The payload alone; reading tries the alternatives in order.
constexpr Tagging untagged() { return {Tagging::Kind::untagged, {}, {}}; }

// Specialize for a std::variant<...>:
//   static constexpr std::string_view name = "PumpConfig";
//   static constexpr std::array<std::string_view, 2> names = {"Sim", "Serial"};  // per alternative
//   static constexpr Tagging tagging = adjacent("type", "config");              // default: external()
template <class V>
struct Variant {};

// Alternatives without payload: std::monostate, or any type marked here
// (`template <> inline constexpr bool common::json::is_unit<Sim> = true;`).
template <class T>
inline constexpr bool is_unit = std::is_same_v<T, std::monostate>;

// Hand-written form. Specialize with
//   static Result<T> read(const Json& v);
//   static Json write(const T& v);   // or write(const T&, const WriteOptions&)
// (Result is common::json::Result from json.hpp).
template <class T>
struct Codec;

// Text form of a map key. Specialize with
//   static Result<K> read(const std::string& key);  static std::string write(const K&);
template <class K>
struct KeyCodec;

template <class E, std::size_t N>
constexpr std::array<std::pair<E, std::string_view>, N> enum_names(const std::pair<E, std::string_view> (&a)[N]) {
  std::array<std::pair<E, std::string_view>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  return out;
}
template <class E, std::size_t N>
constexpr std::array<E, N> enum_numbers(const E (&a)[N]) {
  std::array<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  return out;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<std::remove_cvref_t<T>>::value;

enum class Presence {
  required,   // key must be present (an optional member may still be null)
  optional,   // std::optional member: absent or null gives nullopt
  defaulted,  // absent gives the field's default
};

struct DefaultCodec {};
struct NoDefault {};
struct ValueInit {};

// One field of a record. Built by field(), optional() and with_default(), then
// adjusted with the chainable options below.
template <class T, class M, class C = DefaultCodec, class D = NoDefault>
struct Field {
  using owner_type = T;
  using member_type = M;
  using codec_type = C;
  using default_type = D;

  std::string_view key;
  M T::*member;
  Presence presence;
  D fallback{};
  bool omit_none = false;  // absent optional written as nothing instead of null
  bool widen = false;      // 32-bit floats below written as the widened double

  // Leave an absent optional out of the written object (default: null).
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
  // Write 32-bit floats of this field as the widened double (0.10000000149011612)
  // instead of their shortest form (0.1).
  constexpr Field widened() const {
    Field f = *this;
    f.widen = true;
    return f;
  }
  // The key must be present even for an optional member (null still allowed).
  constexpr Field required() const {
    Field f = *this;
    f.presence = Presence::required;
    return f;
  }
  // Read and write the value with codec C2 (static read/write like Codec<X>);
  // for an optional member C2 handles the contained type, null is handled here.
  template <class C2>
  constexpr Field<T, M, C2, D> via() const {
    return {key, member, presence, fallback, omit_none, widen};
  }
};

// A field; an optional member makes it optional (absent or null -> nullopt).
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, is_optional_v<M> ? Presence::optional : Presence::required};
}

// An optional field (member must be a std::optional).
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  static_assert(is_optional_v<M>, "optional() needs a std::optional member");
  return {key, member, Presence::optional};
}

// A field that takes `fallback` when absent; fallback is a value convertible to
// the member type, or a callable returning one.
template <class T, class M, class D>
constexpr Field<T, M, DefaultCodec, D> with_default(std::string_view key, M T::*member, D fallback) {
  return {key, member, Presence::defaulted, fallback};
}

// A field that takes a value-initialized member (M{}) when absent.
template <class T, class M>
constexpr Field<T, M, DefaultCodec, ValueInit> with_default(std::string_view key, M T::*member) {
  return {key, member, Presence::defaulted, ValueInit{}};
}

}  // namespace common::json
