/*
 * Converts TOML text to JSON values and back, using toml++ for the parsing. Reading checks the
 * nesting depth before it builds the JSON tree; writing walks the tree once and collects text
 * together with the first failure. Dates and times, which JSON lacks, travel as a one-key object
 * that holds their text and are written back unquoted.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "common/toml/table.hpp"

namespace common::toml {

namespace {

using json::Json;

// Each as_ call gives null when the node is of another kind, so the tests run in turn and what is
// left is a date or time. Tables and arrays recurse.
Json node_to_value(const ::toml::node& n) {
  if (auto t = n.as_table()) return to_value(*t);
  if (auto a = n.as_array()) {
    Json out = Json::array();
    for (const auto& e : *a) out.push_back(node_to_value(e));
    return out;
  }
  if (auto s = n.as_string()) return Json(s->get());
  if (auto i = n.as_integer()) return Json(i->get());
  if (auto f = n.as_floating_point()) return Json(f->get());
  if (auto b = n.as_boolean()) return Json(b->get());
  std::ostringstream os;  // date, time, date-time
  n.visit([&](const auto& v) {
    // visit compiles this body for every node type, so the test has to be made at compile time to
    // limit the printing to dates and times.
    if constexpr (::toml::is_date<decltype(v)> || ::toml::is_time<decltype(v)> || ::toml::is_date_time<decltype(v)>)
      os << v;
  });
  return Json::object({{std::string(kDateTimeKey), os.str()}});
}

// The DOM form of a date or time: {"<kDateTimeKey>": "<its TOML text>"}.
bool is_date_time(const Json& v) {
  return v.is_object() && v.size() == 1 && v.begin().key() == kDateTimeKey && v.begin()->is_string();
}

// An empty key is legal in TOML only in quotes, hence the early false.
bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up fall through to the plain copy and UTF-8 text stays
  // whole. As signed values they would pass for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view k) { return bare_key(k) ? std::string(k) : basic_string(k); }

// to_chars gives the shortest text that reads back as the same double.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // A whole number such as 3.0 comes out as 3, which TOML would read as an integer, so .0 is
  // added. A text with an exponent, such as 1e+30, is already a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool is_table(const Json& v) { return v.is_object() && !is_date_time(v); }

// One element that is no table makes the whole array inline, and an empty array is written as []
// since it has no element to put under a header.
bool is_table_array(const Json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v)
    if (!is_table(e)) return false;
  return true;
}

// Serves one document: `out` grows as tables are visited. A failure doesn't stop the walk, so
// `out` may be used only when `failure` is empty.
class Emitter {
 public:
  std::optional<Error> failure;
  std::string out;

  // Writes a table's plain values first and its subtables after them, because a key that follows a
  // subtable's header would belong to that subtable.
  void table(const std::string& path, const Json& obj, bool array_element) {
    bool has_plain = false, has_sub = false;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // TOML has no null, so a null member is left out and doesn't count as a value.
      if (it->is_null()) continue;
      if (is_table(*it) || is_table_array(*it))
        has_sub = true;
      else
        has_plain = true;
    }
    // A table that holds only subtables needs no header: {"a":{"b":{"c":1}}} gives just [a.b] and
    // c = 1. An empty table keeps its header, or it would vanish, and each array element needs one
    // to begin it.
    if (array_element)
      header("[[" + path + "]]");
    else if (!path.empty() && (has_plain || !has_sub))
      header("[" + path + "]");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const Json& v = *it;
      if (v.is_null() || is_table(v) || is_table_array(v)) continue;
      out += key_text(it.key()) + " = ";
      // Arrays of two or more elements go one to a line with a closing comma, which TOML allows in
      // arrays; shorter ones stay on the key's line.
      if (v.is_array() && v.size() >= 2) {
        out += "[\n";
        for (const auto& e : v) out += "    " + value(e) + ",\n";
        out += "]\n";
      } else {
        out += value(v) + "\n";
      }
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // Each part is quoted by itself, so a dot within a key isn't taken for a path separator.
      const std::string sub = path.empty() ? key_text(it.key()) : path + "." + key_text(it.key());
      if (is_table(*it))
        table(sub, *it, false);
      else if (is_table_array(*it))
        for (const auto& e : *it) table(sub, e, true);
    }
  }

 private:
  void header(const std::string& h) {
    if (!out.empty()) out += "\n";
    out += h + "\n";
  }

  std::string value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::string: return basic_string(v.get_ref<const std::string&>());
      case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
      case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
      // The document's integers must fit a signed 64-bit value: 9223372036854775807 passes and
      // 9223372036854775808 fails.
      case Json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          fail("out-of-range integer " + std::to_string(u));
        return std::to_string(u);
      }
      case Json::value_t::number_float: return float_text(v.get<double>());
      case Json::value_t::array: {
        std::string s = "[";
        for (const auto& e : v) {
          if (s.size() > 1) s += ", ";
          s += value(e);
        }
        return s + "]";
      }
      // Objects arrive here from inside an array that is written inline, and become inline tables
      // with their null members dropped.
      case Json::value_t::object: {
        if (is_date_time(v)) return v.begin()->get<std::string>();
        std::string s = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (it->is_null()) continue;
          s += first ? " " : ", ";
          first = false;
          s += key_text(it.key()) + " = " + value(*it);
        }
        return s + (first ? "}" : " }");
      }
      // Leaving out an array's null would shift the elements after it, so this is a failure and
      // not an omission.
      case Json::value_t::null: fail("unsupported null value in array"); return "";
      default: fail("unsupported value"); return "";
    }
  }

  void fail(std::string m) {
    // Later failures are dropped, so the error names the first one met.
    if (!failure) failure = Error{std::move(m)};
  }
};

// Levels of tables and arrays, the document's own table included.
int nesting(const ::toml::node& n) {
  // Scalars count 0 and each container adds one: for a = [[1]] the inner array is 1, the outer 2
  // and the document 3.
  int inner = 0;
  if (auto t = n.as_table())
    for (const auto& [k, v] : *t) inner = std::max(inner, nesting(v));
  else if (auto a = n.as_array())
    for (const auto& e : *a) inner = std::max(inner, nesting(e));
  else
    return 0;
  return inner + 1;
}

}  // namespace

Result<json::Json> read_table(const ::toml::table& t) {
  // The JSON reader's limit: the same document refused in either form.
  if (nesting(t) >= json::max_depth) return orv_util::err(Error{"recursion limit exceeded"});
  return to_value(t);
}

json::Json to_value(const ::toml::table& t) {
  Json out = Json::object();
  for (const auto& [k, v] : t) out[std::string(k.str())] = node_to_value(v);
  return out;
}

// toml++ reports errors by exception or by result, depending on how it is built. Both branches put
// position and description into the same text, so callers see no difference.
Result<json::Json> parse(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return read_table(::toml::parse(text));
  } catch (const ::toml::parse_error& e) {
    const auto& b = e.source().begin;
    return orv_util::err(Error{"TOML parse error at line " + std::to_string(b.line) + ", column " +
                               std::to_string(b.column) + ": " + std::string(e.description())});
  } catch (const std::exception& e) {
    return orv_util::err(Error{e.what()});
  }
#else
  auto r = ::toml::parse(text);
  if (!r) {
    const auto& b = r.error().source().begin;
    return orv_util::err(Error{"TOML parse error at line " + std::to_string(b.line) + ", column " +
                               std::to_string(b.column) + ": " + std::string(r.error().description())});
  }
  return read_table(r.table());
#endif
}

// Any failure during the walk discards the text, so a caller never gets a partial document.
Result<std::string> emit(const json::Json& root) {
  if (!root.is_object()) return orv_util::err(Error{"the document root must be a table"});
  Emitter e;
  e.table("", root, false);
  if (e.failure) return orv_util::err(std::move(*e.failure));
  return std::move(e.out);
}

}  // namespace common::toml
