/*
 * Converts between JSON text, Json values and C++ scalars, and words the errors for all three.
 * Parsing wraps the library's parser and turns its exceptions into Result errors; the strict form
 * also follows the nesting to refuse repeated keys and deep input. The writers ending in _into
 * append to the caller's string, so a document can be put together from pieces. The Codec readers
 * check the type of a value before extracting it and use describe to say what was found instead.
 */
#include "common/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "orv_util/unescape.hpp"

namespace common::json {

Error Error::invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}
Error Error::invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}
Error Error::invalid_length(std::size_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}
Error Error::missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }
Error Error::duplicate_field(std::string_view key) { return {"duplicate field `" + std::string(key) + "`"}; }
Error Error::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string m = "unknown field `" + std::string(key) + "`, ";
  // An empty list gets its own wording, because one_of returns an empty string for it and the
  // message would end after "expected ".
  m += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return {m};
}
Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `" + std::string(name) + "`, ";
  m += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return {m};
}
Error Error::recursion_limit() { return {"recursion limit exceeded"}; }

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`", and a single name stands alone
// in its backticks.
std::string one_of(std::span<const std::string_view> names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return {};
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

namespace detail {

std::string length_expecting(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Reads an object key as an integer. A leading minus selects int64_t and everything else uint64_t,
// so the range runs from the smallest signed to the largest unsigned value. Empty text, a leading
// plus or space, and values out of range give nullopt.
std::optional<Json> integer_key(const std::string& k) {
  const char* first = k.data();
  const char* last = k.data() + k.size();
  if (!k.empty() && k[0] == '-') {
    std::int64_t s = 0;
    auto [p, ec] = std::from_chars(first, last, s);
    // from_chars stops at the first character it cannot use, so "12x" would pass as 12 without the
    // test that all the text was consumed.
    if (ec != std::errc{} || p != last) return std::nullopt;
    return Json(s);
  }
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(first, last, u);
  if (ec != std::errc{} || p != last) return std::nullopt;
  return Json(u);
}

Error fewer_elements(std::size_t n) { return Error::invalid_length(n, "fewer elements in array"); }

// Both null and {} count as unit. An empty array does not and is reported as "sequence".
Status unit_payload(const Json& v) {
  if (v.is_null() || (v.is_object() && v.empty())) return orv_util::Ok{};
  return orv_util::err(Error::invalid_type(describe(v), "unit"));
}

}  // namespace detail

namespace {

// Thrown out of the parser callback to end the parse. Returning false there would only drop the
// value and let parsing go on.
struct ParseAbort {
  Error error;
};

// Shortest round-trip digits without exponent, with ".0" for whole numbers.
std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // tiniest ones need over 320 characters for their leading zeros.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  // to_chars writes 3.0 as "3"; the added ".0" keeps it recognisable as a floating point value in
  // a message.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + display_float(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + orv_util::unescape::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // Leaves the switch for the fallback text below, as there is no value to show.
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

namespace {
// The parser's own text, without its "[json.exception...] " prefix.
Error syntax_error(const Json::exception& e) {
  std::string m = e.what();
  if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string::npos) m.erase(0, p + 2);
  return Error{m};
}
}  // namespace

// Strict parse. The callback keeps a stack of key sets in step with the parser's nesting, so a key
// is compared only with the keys of its own object, not with those of parents or siblings.
Result<Json> parse(std::string_view text) {
  // One key set per open object; arrays hold an empty placeholder.
  std::vector<std::unordered_set<std::string>> open;
  std::vector<bool> is_object;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Tested before the push, so size + 1 is the depth this container would have. With a
        // max_depth of 4, three nested containers pass and the fourth is refused.
        if (open.size() + 1 >= static_cast<std::size_t>(max_depth)) throw ParseAbort{Error::recursion_limit()};
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        // The key event comes before the member's value, so the top of the stack is still the
        // object that owns the key. insert reports false in second when the key was already there;
        // the DOM alone would keep one entry and raise no error.
        if (!open.empty() && !open.back().insert(k).second) throw ParseAbort{Error::duplicate_field(k)};
        break;
      }
      case Json::parse_event_t::value: break;
    }
    // True keeps the value in the result; false would discard it.
    return true;
  };
  // ParseAbort does not derive from std::exception and needs its own handler. Json::exception must
  // be caught before its base std::exception, or the library's prefix would stay in the message.
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const ParseAbort& a) {
    return orv_util::err(a.error);
  } catch (const Json::exception& e) {
    return orv_util::err(syntax_error(e));
  } catch (const std::exception& e) {
    return orv_util::err(Error{e.what()});
  }
}

// Runs without the callback, so repeated keys are accepted and max_depth is not applied. Syntax
// errors are reported as in parse.
Result<Json> parse_lenient(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return orv_util::err(syntax_error(e));
  } catch (const std::exception& e) {
    return orv_util::err(Error{e.what()});
  }
}

// Indent -1 puts everything on one line, and false leaves non-ASCII text unescaped. With replace,
// invalid UTF-8 becomes the replacement character; the default handler would throw.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& v) { return v.dump(4, ' ', false, Json::error_handler_t::replace); }

// Appends straight to out without a temporary string. The settings match those of dump, so both
// give the same text. It uses the library's detail namespace, which has no stable interface, so
// check it when upgrading.
void dump_into(std::string& out, const Json& v) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

// Copies unescaped stretches in one go and stops only at characters that need an escape. For a"b
// the quote at index 1 flushes "a", sets run to 2 and adds \", and the final append adds "b". No
// surrounding quotes are written.
void escape_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  std::size_t run = 0;  // start of the text not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and be mistaken for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escape(std::string_view text) {
  std::string out;
  escape_into(out, text);
  return out;
}

std::string quote(std::string_view text) { return "\"" + escape(text) + "\""; }

void double_into(std::string& out, double v) {
  // JSON has no NaN or infinity; the DOM's writer gives null for them too.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The digits the DOM's writer gives.
  char buf[64];
  out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, v));
}

// Plain ASCII is escaped directly, which saves building a temporary Json. The escapes are the same
// on both paths, so the output does not depend on which one is taken.
void string_into(std::string& out, std::string_view v) {
  // Beyond ASCII the DOM's writer also replaces invalid UTF-8.
  if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    dump_into(out, Json(std::string(v)));
    return;
  }
  out += '"';
  escape_into(out, v);
  out += '"';
}

// Finds the double that prints like the float. Cast directly, 0.1f becomes 0.10000000149011612;
// going through its shortest text gives 0.1.
double float_shortest(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Rebuilds objects at every level by inserting their keys in ascending byte order. Arrays keep the
// order of their elements, but objects inside them are sorted too.
Json sort_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sort_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sort_keys(v.at(k));
  return out;
}

Result<bool> Codec<bool>::read(const Json& v) {
  if (!v.is_boolean()) return orv_util::err(Error::invalid_type(describe(v), "a boolean"));
  return v.get<bool>();
}
Json Codec<bool>::write(bool v) { return Json(v); }

Result<double> Codec<double>::read(const Json& v) {
  // Integers count as numbers, so 3 reads as 3.0. Integers beyond 2^53 may be rounded.
  if (!v.is_number()) return orv_util::err(Error::invalid_type(describe(v), "f64"));
  return v.get<double>();
}
Json Codec<double>::write(double v) { return Json(v); }

Result<float> Codec<float>::read(const Json& v) {
  if (!v.is_number()) return orv_util::err(Error::invalid_type(describe(v), "f32"));
  // Checked as a double, before the narrowing cast. The negated comparison also refuses NaN, for
  // which every <= is false.
  const double d = v.get<double>();
  // Narrowing must stay finite: 1e39 would become infinity.
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())))
    return orv_util::err(Error::invalid_value(describe(v), "a finite f32"));
  return static_cast<float>(d);
}
Json Codec<float>::write(float v, const WriteOptions& o) {
  return Json(o.widen_f32 ? float_widened(v) : float_shortest(v));
}

Result<std::string> Codec<std::string>::read(const Json& v) {
  if (!v.is_string()) return orv_util::err(Error::invalid_type(describe(v), "a string"));
  return v.get<std::string>();
}
Json Codec<std::string>::write(const std::string& v) { return Json(v); }

Result<Json> Codec<Json>::read(const Json& v) { return v; }
Json Codec<Json>::write(const Json& v) { return v; }

// nlohmann::json keeps object keys sorted, so the order of members in the source does not survive
// this conversion.
Result<nlohmann::json> Codec<nlohmann::json>::read(const Json& v) { return nlohmann::json(v); }
Json Codec<nlohmann::json>::write(const nlohmann::json& v) { return Json(v); }

}  // namespace common::json
