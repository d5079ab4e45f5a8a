#pragma once
// JSON record toolkit: typed reading and writing of records over nlohmann's
// ordered DOM (common::json::Json) with strict, fixed error texts.
//
//   struct Foo { std::uint8_t a; std::optional<std::string> b; int c; };
//   template <> struct common::json::Record<Foo> {      // any package may declare it
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::make_tuple(
//         field("a", &Foo::a), optional("b", &Foo::b), with_default("c", &Foo::c, 5));
//   };
//
//   auto foo = common::json::from_str<Foo>(R"({"a": 1})");   // Result<Foo, Error>
//   if (!foo) log(foo.error().text());                       // "missing field `a`", ...
//   std::string text = common::json::to_string(*foo);        // {"a":1,"b":null,"c":5}
//   common::json::Json dom = common::json::to_value(*foo);   // ordered DOM
//   auto again = common::json::from_value<Foo>(dom);
//
// Reading a record: from an object (keys in any order; unknown keys skipped
// unless the record denies them; a repeated key is refused by parse(); values
// read in document order; then required keys checked in declared order) or
// from an array of the values in field order (every position required, null
// allowed for optional members). Numbers must fit the target type exactly
// (never truncated); JSON integers are accepted for floats.
// Writing a record keeps the declared key order; an absent optional is null
// unless the field says skip_if_none(); JSON text never holds NaN or
// infinity (written as null).
//
// Field options (chain them): .skip_if_none(), .widened() (32-bit floats as
// the widened double instead of the shortest form), .required() (key needed
// even for an optional member), .via<MyCodec>() (own read/write; MyCodec::read
// may return any Error{"text"}).
//
// Built-in forms: bool, integers, float, double, std::string, std::optional,
// std::vector, std::array, std::map (keys through KeyCodec), records, enums
// (Enum<E>), std::variant (Variant<V>), Json / nlohmann::json (kept as is).
// A Codec<T> specialization gives a type a hand-written form.
// Specializations must be visible wherever the type is read or written: put
// them in a header next to the type (or in common for lower packages' types).
// Nothing here throws.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/record.hpp"
#include "common/json/text.hpp"
#include "orv_util/result.hpp"

namespace common::json {

template <class T>
using Result = orv_util::Result<T, Error>;
using Status = orv_util::Status<Error>;

struct WriteOptions {
  bool widen_f32 = false;  // 32-bit floats as the widened double
};

// Parses text into the DOM: repeated keys give "duplicate field `x`", nesting
// of 128 or more levels "recursion limit exceeded", bad syntax the parser's text.
Result<Json> parse(std::string_view text);
inline constexpr int max_depth = 128;
// Parses text this system wrote itself (stored rows): a repeated key keeps
// its first place and its last value, nesting is not limited; bad syntax
// gives the parser's text.
Result<Json> parse_lenient(std::string_view text);

// Compact text of a DOM value; non-finite numbers are written as null and
// invalid UTF-8 is replaced by U+FFFD.
std::string dump(const Json& v);
// Indented text (4 spaces).
std::string dump_pretty(const Json& v);

// Escapes text for use inside a JSON string: quote, backslash, \b \f \n \r \t,
// other control characters as \u00XX. quote() adds the surrounding quotes.
std::string escape(std::string_view text);
std::string quote(std::string_view text);

// The double whose shortest decimal form is the float's shortest form
// (0.1f -> 0.1); non-finite values are kept.
double float_shortest(float f);
// The float's exact value as a double (0.1f -> 0.10000000149011612).
inline double float_widened(float f) { return static_cast<double>(f); }

// A copy with the keys of every object sorted ascending.
Json sort_keys(const Json& v);

// What a value is, as quoted in "invalid type" texts: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Json& v);

namespace detail {

template <class C, class T>
Json write_with(const T& v, const WriteOptions& o) {
  if constexpr (requires { C::write(v, o); })
    return C::write(v, o);
  else
    return C::write(v);
}

// Appends the text of C's form of v, as dump(write_with<C>(v, o)) would,
// without the tree where C writes text itself (write_text).
template <class C, class T>
void text_with(std::string& out, const T& v, const WriteOptions& o) {
  if constexpr (requires { C::write_text(out, v, o); })
    C::write_text(out, v, o);
  else
    dump_into(out, write_with<C>(v, o));
}

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class I>
concept plain_int = std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                    !std::is_same_v<I, wchar_t> && !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                    !std::is_same_v<I, char32_t>;

template <class T>
concept has_record = requires {
  Record<T>::fields;
};
template <class T>
concept has_enum_names = std::is_enum_v<T> && requires {
  Enum<T>::names;
};
template <class T>
concept has_enum_numbers = std::is_enum_v<T> && requires {
  Enum<T>::numbers;
};

template <class Tuple, class F>
constexpr bool each_field(const Tuple& t, F&& f) {  // stops when f returns false
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)) && ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
constexpr bool is_tuple_record() {
  if constexpr (requires { Record<T>::tuple; })
    return Record<T>::tuple;
  else
    return false;
}

template <class T>
constexpr bool ignores_extra() {
  if constexpr (requires { Record<T>::extra_ignored; })
    return Record<T>::extra_ignored;
  else
    return false;
}

template <class T>
constexpr bool is_object_record() {
  if constexpr (requires { Record<T>::object_only; })
    return Record<T>::object_only;
  else
    return false;
}

template <class T>
std::string record_expecting() {
  if constexpr (requires { Record<T>::expecting; })
    return std::string(Record<T>::expecting);
  else
    return (is_tuple_record<T>() ? "tuple struct " : "struct ") + std::string(Record<T>::name);
}

std::string length_expecting(std::string_view expecting, std::size_t n);
Error fewer_elements(std::size_t n);

}  // namespace detail

// ---- scalars -------------------------------------------------------------

// The scalars' codecs are defined in json.cpp: each file that includes this
// header need not instantiate the DOM's conversions for them.
template <>
struct Codec<bool> {
  static Result<bool> read(const Json& v);
  static Json write(bool v);
  static void write_text(std::string& out, bool v, const WriteOptions&) { out += v ? "true" : "false"; }
};

template <detail::plain_int I>
struct Codec<I> {
  static Result<I> read(const Json& v) {
    constexpr auto name = detail::int_name<I>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return orv_util::err(Error::invalid_value("integer `" + std::to_string(u) + "`", name));
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max())
          return orv_util::err(Error::invalid_value("integer `" + std::to_string(s) + "`", name));
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max())
          return orv_util::err(Error::invalid_value("integer `" + std::to_string(s) + "`", name));
      }
      return static_cast<I>(s);
    }
    return orv_util::err(Error::invalid_type(describe(v), name));
  }
  static Json write(I v) { return Json(v); }
  static void write_text(std::string& out, I v, const WriteOptions&) { int_into(out, v); }
};

template <>
struct Codec<double> {
  static Result<double> read(const Json& v);
  static Json write(double v);
  static void write_text(std::string& out, double v, const WriteOptions&) { double_into(out, v); }
};

template <>
struct Codec<float> {
  static Result<float> read(const Json& v);
  static Json write(float v, const WriteOptions& o);
  static void write_text(std::string& out, float v, const WriteOptions& o) {
    double_into(out, o.widen_f32 ? float_widened(v) : float_shortest(v));
  }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Json& v);
  static Json write(const std::string& v);
  static void write_text(std::string& out, const std::string& v, const WriteOptions&) { string_into(out, v); }
};

// Raw sub-values, kept as they are.
template <>
struct Codec<Json> {
  static Result<Json> read(const Json& v);
  static Json write(const Json& v);
  static void write_text(std::string& out, const Json& v, const WriteOptions&) { dump_into(out, v); }
};
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> read(const Json& v);
  static Json write(const nlohmann::json& v);
};

// ---- containers ----------------------------------------------------------

namespace detail {
template <class C, class Seq>
void elements_into(std::string& out, const Seq& v, const WriteOptions& o) {
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!std::exchange(first, false)) out += ',';
    text_with<C>(out, e, o);
  }
  out += ']';
}
}  // namespace detail

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return orv_util::err(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
  static Json write(const std::optional<T>& v, const WriteOptions& o) {
    return v ? detail::write_with<Codec<T>>(*v, o) : Json(nullptr);
  }
  static void write_text(std::string& out, const std::optional<T>& v, const WriteOptions& o) {
    if (v)
      detail::text_with<Codec<T>>(out, *v, o);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return orv_util::err(Error::invalid_type(describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::read(e);
      if (!r) return orv_util::err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static Json write(const std::vector<T>& v, const WriteOptions& o) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(detail::write_with<Codec<T>>(e, o));
    return out;
  }
  static void write_text(std::string& out, const std::vector<T>& v, const WriteOptions& o) {
    detail::elements_into<Codec<T>>(out, v, o);
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<std::array<T, N>> read(const Json& v) {
    const std::string expecting = "an array of length " + std::to_string(N);
    if (!v.is_array()) return orv_util::err(Error::invalid_type(describe(v), expecting));
    if (v.size() < N) return orv_util::err(Error::invalid_length(v.size(), expecting));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto r = Codec<T>::read(v[i]);
      if (!r) return orv_util::err(std::move(r).error());
      out[i] = std::move(r).value();
    }
    if (v.size() > N) return orv_util::err(detail::fewer_elements(v.size()));
    return out;
  }
  static Json write(const std::array<T, N>& v, const WriteOptions& o) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(detail::write_with<Codec<T>>(e, o));
    return out;
  }
  static void write_text(std::string& out, const std::array<T, N>& v, const WriteOptions& o) {
    detail::elements_into<Codec<T>>(out, v, o);
  }
};

template <>
struct KeyCodec<std::string> {
  static Result<std::string> read(const std::string& k) { return k; }
  static std::string write(const std::string& k) { return k; }
};

namespace detail {
// Decimal digits with an optional leading minus, as a DOM integer.
std::optional<Json> integer_key(const std::string& k);
}  // namespace detail

template <detail::plain_int I>
struct KeyCodec<I> {
  static Result<I> read(const std::string& k) {
    auto num = detail::integer_key(k);
    if (!num) return orv_util::err(Error::invalid_type(describe(Json(k)), detail::int_name<I>()));
    return Codec<I>::read(*num);
  }
  static std::string write(I k) { return std::to_string(k); }
};

// Keys of maps written in the map's own order (ascending for std::map).
template <class K, class T, class Cmp>
struct Codec<std::map<K, T, Cmp>> {
  static Result<std::map<K, T, Cmp>> read(const Json& v) {
    if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "a map"));
    std::map<K, T, Cmp> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto k = KeyCodec<K>::read(it.key());
      if (!k) return orv_util::err(std::move(k).error());
      auto r = Codec<T>::read(it.value());
      if (!r) return orv_util::err(std::move(r).error());
      out.insert_or_assign(std::move(k).value(), std::move(r).value());
    }
    return out;
  }
  static Json write(const std::map<K, T, Cmp>& v, const WriteOptions& o) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[KeyCodec<K>::write(k)] = detail::write_with<Codec<T>>(e, o);
    return out;
  }
  static void write_text(std::string& out, const std::map<K, T, Cmp>& v, const WriteOptions& o) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!std::exchange(first, false)) out += ',';
      string_into(out, KeyCodec<K>::write(k));
      out += ':';
      detail::text_with<Codec<T>>(out, e, o);
    }
    out += '}';
  }
};

// ---- enums ---------------------------------------------------------------

namespace detail {
template <class E>
std::vector<std::string_view> enum_name_list() {
  std::vector<std::string_view> out;
  for (const auto& [e, n] : Enum<E>::names) out.push_back(n);
  return out;
}
template <class E>
Result<E> enum_from_name(std::string_view name) {
  for (const auto& [e, n] : Enum<E>::names)
    if (n == name) return e;
  const auto names = enum_name_list<E>();
  return orv_util::err(Error::unknown_variant(name, names));
}
template <class E>
std::string_view enum_to_name(E v) {
  for (const auto& [e, n] : Enum<E>::names)
    if (e == v) return n;
  return {};
}
Status unit_payload(const Json& v);
}  // namespace detail

// By name: "Name", also {"Name": null}.
template <detail::has_enum_names E>
struct Codec<E> {
  static Result<E> read(const Json& v) {
    if (v.is_string()) return detail::enum_from_name<E>(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return orv_util::err(Error::invalid_value("map", "map with a single key"));
      auto e = detail::enum_from_name<E>(v.begin().key());
      if (!e) return e;
      auto u = detail::unit_payload(v.begin().value());
      if (!u) return orv_util::err(std::move(u).error());
      return e;
    }
    return orv_util::err(Error::invalid_type(describe(v), "string or map"));
  }
  static Json write(E v) { return Json(std::string(detail::enum_to_name(v))); }
  static void write_text(std::string& out, E v, const WriteOptions&) { string_into(out, detail::enum_to_name(v)); }
};

template <detail::has_enum_names E>
struct KeyCodec<E> {
  static Result<E> read(const std::string& k) { return detail::enum_from_name<E>(k); }
  static std::string write(E k) { return std::string(detail::enum_to_name(k)); }
};

// By number: "invalid value: 7, expected one of: 0, 1, 2" for other numbers.
template <detail::has_enum_numbers E>
struct Codec<E> {
  using U = std::underlying_type_t<E>;
  static Result<E> read(const Json& v) {
    auto n = Codec<U>::read(v);
    if (!n) return orv_util::err(std::move(n).error());
    std::string list;
    for (const E e : Enum<E>::numbers) {
      if (static_cast<U>(e) == *n) return e;
      if (!list.empty()) list += ", ";
      list += std::to_string(static_cast<U>(e));
    }
    return orv_util::err(Error::invalid_value(std::to_string(*n), "one of: " + list));
  }
  static Json write(E v) { return Json(static_cast<U>(v)); }
  static void write_text(std::string& out, E v, const WriteOptions&) { int_into(out, static_cast<U>(v)); }
};

// ---- records -------------------------------------------------------------

namespace detail {

// Reads one present value (null included) into the member.
template <class T, class F>
Status read_field(const F& f, const Json& v, T& out) {
  using M = typename F::member_type;
  using C = typename F::codec_type;
  auto& dst = out.*(f.member);
  if constexpr (is_optional_v<M> && !std::is_same_v<C, DefaultCodec>) {
    if (v.is_null()) {
      dst.reset();
      return orv_util::Ok{};
    }
    auto r = C::read(v);
    if (!r) return orv_util::err(std::move(r).error());
    dst = std::move(r).value();
  } else {
    using RC = std::conditional_t<std::is_same_v<C, DefaultCodec>, Codec<M>, C>;
    auto r = RC::read(v);
    if (!r) return orv_util::err(std::move(r).error());
    dst = std::move(r).value();
  }
  return orv_util::Ok{};
}

template <class T, class F>
Status absent_field(const F& f, T& out) {
  using M = typename F::member_type;
  if (f.presence == Presence::required) return orv_util::err(Error::missing_field(f.key));
  if constexpr (std::is_same_v<typename F::default_type, ValueInit>) {
    out.*(f.member) = M{};
  } else if constexpr (!std::is_same_v<typename F::default_type, NoDefault>) {
    if constexpr (std::is_invocable_v<decltype(f.fallback)>)
      out.*(f.member) = static_cast<M>(f.fallback());
    else
      out.*(f.member) = static_cast<M>(f.fallback);
  } else if constexpr (is_optional_v<M>) {
    (out.*(f.member)).reset();
  }
  return orv_util::Ok{};
}

// The written value of one field; nullopt when it is left out.
template <class T, class F>
std::optional<Json> write_field(const F& f, const T& in, WriteOptions o) {
  using M = typename F::member_type;
  using C = typename F::codec_type;
  const auto& v = in.*(f.member);
  if (f.widen) o.widen_f32 = true;
  if constexpr (is_optional_v<M>) {
    if (!v) return f.omit_none ? std::nullopt : std::optional<Json>(Json(nullptr));
  }
  if constexpr (std::is_same_v<C, DefaultCodec>)
    return write_with<Codec<M>>(v, o);
  else if constexpr (is_optional_v<M>)
    return write_with<C>(*v, o);
  else
    return write_with<C>(v, o);
}

// Appends the written value of one field; false when it is left out.
template <class T, class F>
bool field_into(std::string& out, const F& f, const T& in, WriteOptions o) {
  using M = typename F::member_type;
  using C = typename F::codec_type;
  const auto& v = in.*(f.member);
  if (f.widen) o.widen_f32 = true;
  if constexpr (is_optional_v<M>) {
    if (!v) {
      if (f.omit_none) return false;
      out += "null";
      return true;
    }
  }
  if constexpr (std::is_same_v<C, DefaultCodec>)
    text_with<Codec<M>>(out, v, o);
  else if constexpr (is_optional_v<M>)
    text_with<C>(out, *v, o);
  else
    text_with<C>(out, v, o);
  return true;
}

template <class T>
constexpr bool denies_unknown() {
  if constexpr (requires { Record<T>::deny_unknown; })
    return Record<T>::deny_unknown;
  else
    return false;
}

template <class T>
std::vector<std::string_view> record_keys() {
  std::vector<std::string_view> keys;
  each_field(Record<T>::fields, [&](auto, const auto& f) {
    keys.push_back(f.key);
    return true;
  });
  return keys;
}

}  // namespace detail

template <detail::has_record T>
struct Codec<T> {
  static constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

  static Result<T> read(const Json& v) {
    if (v.is_object() && !detail::is_tuple_record<T>()) return read_object(v);
    if (v.is_array() && !detail::is_object_record<T>()) return read_array(v);
    return orv_util::err(Error::invalid_type(describe(v), detail::record_expecting<T>()));
  }

  static Json write(const T& v, const WriteOptions& o) {
    constexpr bool tuple = detail::is_tuple_record<T>();
    Json out = tuple ? Json::array() : Json::object();
    detail::each_field(Record<T>::fields, [&](auto, const auto& f) {
      auto e = detail::write_field(f, v, o);
      if (tuple)
        out.push_back(e ? std::move(*e) : Json(nullptr));
      else if (e)
        out[std::string(f.key)] = std::move(*e);
      return true;
    });
    return out;
  }

  static void write_text(std::string& out, const T& v, const WriteOptions& o) {
    constexpr bool tuple = detail::is_tuple_record<T>();
    out += tuple ? '[' : '{';
    bool first = true;
    detail::each_field(Record<T>::fields, [&](auto, const auto& f) {
      const auto mark = out.size();
      if (!first) out += ',';
      if (!tuple) {
        string_into(out, f.key);
        out += ':';
      }
      if (detail::field_into(out, f, v, o)) {
        first = false;
      } else if (tuple) {
        out += "null";  // a tuple keeps the place of a field left out
        first = false;
      } else {
        out.resize(mark);
      }
      return true;
    });
    out += tuple ? ']' : '}';
  }

 private:
  static Result<T> read_object(const Json& v) {
    T out{};
    std::array<bool, field_count> seen{};
    std::optional<Error> failure;
    for (auto it = v.begin(); it != v.end() && !failure; ++it) {
      const std::string& key = it.key();
      bool known = false;
      detail::each_field(Record<T>::fields, [&](auto i, const auto& f) {
        if (f.key != key) return true;
        known = true;
        seen[i] = true;
        auto r = detail::read_field(f, it.value(), out);
        if (!r) failure = std::move(r).error();
        return false;
      });
      if (!known && detail::denies_unknown<T>()) {
        const auto keys = detail::record_keys<T>();
        failure = Error::unknown_field(key, keys);
      }
    }
    if (failure) return orv_util::err(std::move(*failure));
    detail::each_field(Record<T>::fields, [&](auto i, const auto& f) {
      if (seen[i]) return true;
      auto r = detail::absent_field(f, out);
      if (!r) failure = std::move(r).error();
      return !failure;
    });
    if (failure) return orv_util::err(std::move(*failure));
    return out;
  }

  static Result<T> read_array(const Json& v) {
    T out{};
    std::optional<Error> failure;
    detail::each_field(Record<T>::fields, [&](auto i, const auto& f) {
      if (i >= v.size()) {
        failure = Error::invalid_length(v.size(), detail::length_expecting(detail::record_expecting<T>(), field_count));
        return false;
      }
      auto r = detail::read_field(f, v[i], out);
      if (!r) failure = std::move(r).error();
      return !failure;
    });
    if (failure) return orv_util::err(std::move(*failure));
    if (v.size() > field_count && !detail::ignores_extra<T>()) return orv_util::err(detail::fewer_elements(v.size()));
    return out;
  }
};

// ---- variants ------------------------------------------------------------

namespace detail {

template <class V>
constexpr Tagging tagging_of() {
  if constexpr (requires { Variant<V>::tagging; })
    return Variant<V>::tagging;
  else
    return external();
}

template <class V>
std::vector<std::string_view> variant_names() {
  return {std::begin(Variant<V>::names), std::end(Variant<V>::names)};
}

template <class V, std::size_t I = 0>
Result<V> read_alternative(std::size_t index, const Json* payload) {
  if constexpr (I == std::variant_size_v<V>) {
    return orv_util::err(Error{"invalid variant index"});
  } else {
    using A = std::variant_alternative_t<I, V>;
    if (index != I) return read_alternative<V, I + 1>(index, payload);
    if constexpr (is_unit<A>) {
      if (payload) {
        auto u = unit_payload(*payload);
        if (!u) return orv_util::err(std::move(u).error());
      }
      return V(std::in_place_index<I>);
    } else {
      if (!payload) return orv_util::err(Error::invalid_type("unit variant", "newtype variant"));
      auto r = Codec<A>::read(*payload);
      if (!r) return orv_util::err(std::move(r).error());
      return V(std::in_place_index<I>, std::move(r).value());
    }
  }
}

template <class V>
bool is_unit_index(std::size_t index) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((index == I && is_unit<std::variant_alternative_t<I, V>>) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V>
Result<std::size_t> variant_index(const Json& name) {
  if (!name.is_string()) return orv_util::err(Error::invalid_type(describe(name), "variant identifier"));
  const auto& n = name.get_ref<const std::string&>();
  const auto names = variant_names<V>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == n) return i;
  return orv_util::err(Error::unknown_variant(n, names));
}

// A variant named by text or by its index.
template <class V>
Result<std::size_t> lenient_index(const Json& tag) {
  if (!tag.is_number_unsigned()) return variant_index<V>(tag);
  const auto i = tag.get<std::uint64_t>();
  if (i >= std::variant_size_v<V>)
    return orv_util::err(Error::invalid_value("integer `" + std::to_string(i) + "`",
                                              "variant index 0 <= i < " + std::to_string(std::variant_size_v<V>)));
  return static_cast<std::size_t>(i);
}

template <class V, std::size_t I = 0>
Result<V> read_untagged(const Json& v) {
  if constexpr (I == std::variant_size_v<V>) {
    return orv_util::err(Error{"data did not match any variant of untagged enum " + std::string(Variant<V>::name)});
  } else {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (is_unit<A>) {
      if (v.is_null()) return V(std::in_place_index<I>);
    } else {
      auto r = Codec<A>::read(v);
      if (r) return V(std::in_place_index<I>, std::move(r).value());
    }
    return read_untagged<V, I + 1>(v);
  }
}

}  // namespace detail

template <class V>
requires requires { Variant<V>::names; }
struct Codec<V> {
  static Result<V> read(const Json& v) {
    constexpr Tagging t = detail::tagging_of<V>();
    const std::string name(Variant<V>::name);
    switch (t.kind) {
      case Tagging::Kind::external: {
        if (v.is_string()) return detail::read_alternative<V>(ORV_TRY(detail::variant_index<V>(v)), nullptr);
        if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "string or map"));
        if (v.size() != 1) return orv_util::err(Error::invalid_value("map", "map with a single key"));
        const auto idx = ORV_TRY(detail::variant_index<V>(Json(v.begin().key())));
        return detail::read_alternative<V>(idx, &v.begin().value());
      }
      case Tagging::Kind::adjacent: {
        if (t.lenient) {
          if (v.is_array()) {
            if (v.empty() || v.size() > 2)
              return orv_util::err(Error::invalid_length(v.size(), "adjacently tagged enum " + name));
            const auto idx = ORV_TRY(detail::lenient_index<V>(v[0]));
            return detail::read_alternative<V>(idx, v.size() == 2 ? &v[1] : nullptr);
          }
          if (v.is_object()) {
            if (const auto tag = v.find(std::string(t.tag)); tag != v.end() && tag->is_number()) {
              const auto idx = ORV_TRY(detail::lenient_index<V>(*tag));
              const auto content = v.find(std::string(t.content));
              if (content == v.end() && !detail::is_unit_index<V>(idx))
                return orv_util::err(Error::missing_field(t.content));
              return detail::read_alternative<V>(idx, content == v.end() ? nullptr : &*content);
            }
          }
        }
        if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "adjacently tagged enum " + name));
        const auto tag = v.find(std::string(t.tag));
        if (tag == v.end()) return orv_util::err(Error::missing_field(t.tag));
        const auto idx = ORV_TRY(detail::variant_index<V>(*tag));
        const auto content = v.find(std::string(t.content));
        if (content == v.end()) {
          if (!detail::is_unit_index<V>(idx)) return orv_util::err(Error::missing_field(t.content));
          return detail::read_alternative<V>(idx, nullptr);
        }
        return detail::read_alternative<V>(idx, &*content);
      }
      case Tagging::Kind::internal: {
        if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "internally tagged enum " + name));
        const auto tag = v.find(std::string(t.tag));
        if (tag == v.end()) return orv_util::err(Error::missing_field(t.tag));
        const auto idx = ORV_TRY(detail::variant_index<V>(*tag));
        if (detail::is_unit_index<V>(idx)) return detail::read_alternative<V>(idx, nullptr);
        Json rest = v;
        rest.erase(std::string(t.tag));
        return detail::read_alternative<V>(idx, &rest);
      }
      case Tagging::Kind::untagged: return detail::read_untagged<V>(v);
    }
    return orv_util::err(Error{"invalid tagging"});
  }

  static Json write(const V& v, const WriteOptions& o) {
    constexpr Tagging t = detail::tagging_of<V>();
    const std::string name(Variant<V>::names[v.index()]);
    return std::visit(
        [&](const auto& alt) -> Json {
          using A = std::remove_cvref_t<decltype(alt)>;
          std::optional<Json> payload;
          if constexpr (!is_unit<A>) payload = detail::write_with<Codec<A>>(alt, o);
          switch (t.kind) {
            case Tagging::Kind::external: {
              if (!payload) return Json(name);
              Json out = Json::object();
              out[name] = std::move(*payload);
              return out;
            }
            case Tagging::Kind::adjacent: {
              Json out = Json::object();
              out[std::string(t.tag)] = name;
              if (payload) out[std::string(t.content)] = std::move(*payload);
              return out;
            }
            case Tagging::Kind::internal: {
              Json out = Json::object();
              out[std::string(t.tag)] = name;
              if (payload && payload->is_object())
                for (auto it = payload->begin(); it != payload->end(); ++it) out[it.key()] = it.value();
              return out;
            }
            case Tagging::Kind::untagged: return payload ? std::move(*payload) : Json(nullptr);
          }
          return Json();
        },
        v);
  }

  static void write_text(std::string& out, const V& v, const WriteOptions& o) {
    constexpr Tagging t = detail::tagging_of<V>();
    if constexpr (t.kind == Tagging::Kind::internal) {
      dump_into(out, write(v, o));
    } else {
      const std::string_view name = Variant<V>::names[v.index()];
      std::visit(
          [&](const auto& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            constexpr bool unit = is_unit<A>;
            const auto payload = [&] {
              if constexpr (!unit) detail::text_with<Codec<A>>(out, alt, o);
            };
            if constexpr (t.kind == Tagging::Kind::external) {
              if (unit) {
                string_into(out, name);
                return;
              }
              out += '{';
              string_into(out, name);
              out += ':';
              payload();
              out += '}';
            } else if constexpr (t.kind == Tagging::Kind::adjacent) {
              out += '{';
              string_into(out, t.tag);
              out += ':';
              string_into(out, name);
              if (!unit) {
                out += ',';
                string_into(out, t.content);
                out += ':';
                payload();
              }
              out += '}';
            } else {
              if (unit)
                out += "null";
              else
                payload();
            }
          },
          v);
    }
  }
};

// ---- entry points --------------------------------------------------------

template <class T>
Result<T> from_value(const Json& v) {
  return Codec<T>::read(v);
}
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  return Codec<T>::read(Json(v));
}
template <class T>
Result<T> from_str(std::string_view text) {
  auto v = parse(text);
  if (!v) return orv_util::err(std::move(v).error());
  return Codec<T>::read(*v);
}
template <class T>
Json to_value(const T& v, const WriteOptions& o = {}) {
  return detail::write_with<Codec<T>>(v, o);
}
// Appends to_string(v, o), written without the tree where the forms allow.
template <class T>
void to_text_into(std::string& out, const T& v, const WriteOptions& o = {}) {
  detail::text_with<Codec<T>>(out, v, o);
}
template <class T>
std::string to_string(const T& v, const WriteOptions& o = {}) {
  std::string out;
  to_text_into(out, v, o);
  return out;
}

}  // namespace common::json
