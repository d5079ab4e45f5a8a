/*
 * Turns a reply into JSON text by appending to one string that the caller owns.
 * JSONResponse::write lays out the envelope and hands its data and messages to write_json, which
 * picks a JsonWriter by the value's static type; optionals and vectors call write_json again for
 * what they hold. An error from an inner writer is returned outward at once, and the string then
 * keeps the part already written, so the caller has to drop it, as render::json does with its
 * body.
 */
#pragma once
// The reply envelope {"data","message","error","status"} and its writer.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "orv_app_lib/error.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web {

// A piece of JSON text written as it stands.
struct RawJson {
  std::string text;
};

// Appends a JSON string literal.
void write_json_string(std::string& out, std::string_view text);

// Writes a value's JSON form; records and other types with a form in the
// JSON record toolkit are written by it. `write` returns an error text when
// the value cannot be written.
template <class T, class = void>
struct JsonWriter {
  // Fallback for a type without a writer of its own. The toolkit builds a separate string, which
  // is then appended, and no error is returned from here.
  static orv_util::Status<std::string> write(std::string& out, const T& v) {
    out += common::json::to_string(v);
    return orv_util::Ok{};
  }
};

template <class T>
orv_util::Status<std::string> write_json(std::string& out, const T& v) {
  return JsonWriter<T>::write(out, v);
}

template <>
struct JsonWriter<std::string> {
  static orv_util::Status<std::string> write(std::string& out, const std::string& v) {
    write_json_string(out, v);
    return orv_util::Ok{};
  }
};
template <>
struct JsonWriter<std::string_view> {
  static orv_util::Status<std::string> write(std::string& out, std::string_view v) {
    write_json_string(out, v);
    return orv_util::Ok{};
  }
};
template <>
struct JsonWriter<RawJson> {
  static orv_util::Status<std::string> write(std::string& out, const RawJson& v) {
    // The text has to be one complete JSON value, as nothing checks it: an empty one as data would
    // leave "data":, in the envelope.
    out += v.text;
    return orv_util::Ok{};
  }
};
template <>
struct JsonWriter<bool> {
  static orv_util::Status<std::string> write(std::string& out, bool v) {
    out += v ? "true" : "false";
    return orv_util::Ok{};
  }
};
// Narrow types are widened by std::to_string, so a uint8_t of 7 gives the digit 7 and not a
// control character.
template <class T>
struct JsonWriter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static orv_util::Status<std::string> write(std::string& out, T v) {
    out += std::to_string(v);
    return orv_util::Ok{};
  }
};
template <class T>
struct JsonWriter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static orv_util::Status<std::string> write(std::string& out, T v);
};
void write_json_double(std::string& out, double v);
// Defined apart from the class because the call does not depend on T: write_json_double has to be
// declared before this body.
template <class T>
orv_util::Status<std::string> JsonWriter<T, std::enable_if_t<std::is_floating_point_v<T>>>::write(std::string& out,
                                                                                                  T v) {
  write_json_double(out, static_cast<double>(v));
  return orv_util::Ok{};
}
// Inside the envelope this matters for a nested optional: a set `data` that holds an empty
// optional gives "data":null, while an unset `data` leaves the key out.
template <class T>
struct JsonWriter<std::optional<T>> {
  static orv_util::Status<std::string> write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "null";
      return orv_util::Ok{};
    }
    return write_json(out, *v);
  }
};
template <class T>
struct JsonWriter<std::vector<T>> {
  static orv_util::Status<std::string> write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      auto r = write_json(out, v[i]);
      // The array stays open in `out` when an element fails; {1, 2} gives [1,2] and an empty
      // vector gives [].
      if (!r) return r;
    }
    out.push_back(']');
    return orv_util::Ok{};
  }
};

struct NoData {};
template <>
struct JsonWriter<NoData> {
  static orv_util::Status<std::string> write(std::string& out, const NoData&) {
    out += "null";
    return orv_util::Ok{};
  }
};

enum class JSONResponseStatus { Success, Error };

template <class E = std::string>
struct JSONResponseError {
  error::ResponseError code = error::ResponseError::Unknown;
  // When absent, the envelope still writes the key, as "message":null.
  std::optional<E> message;
};

// Unset members are left out, while the status is written last in each complete envelope. That
// lets every earlier member end with its own comma: a message "ok" alone gives
// {"message":"ok","status":"success"}.
template <class D = NoData, class M = std::string, class E = std::string>
struct JSONResponse {
  std::optional<D> data;
  std::optional<M> message;
  std::optional<JSONResponseError<E>> error;
  // Not derived from `error`: code that sets `error` has to set this too, or the reply carries an
  // error under "success".
  JSONResponseStatus status = JSONResponseStatus::Success;

  // Writes the envelope into `out`; no white space.
  orv_util::Status<std::string> write(std::string& out) const {
    out.push_back('{');
    if (data) {
      out += "\"data\":";
      auto r = write_json(out, *data);
      if (!r) return r;
      out.push_back(',');
    }
    if (message) {
      out += "\"message\":";
      auto r = write_json(out, *message);
      if (!r) return r;
      out.push_back(',');
    }
    if (error) {
      out += "\"error\":{\"code\":";
      out += std::to_string(static_cast<uint16_t>(error->code));
      out += ",\"message\":";
      if (error->message) {
        auto r = write_json(out, *error->message);
        if (!r) return r;
      } else {
        out += "null";
      }
      out += "},";
    }
    out += status == JSONResponseStatus::Success ? "\"status\":\"success\"}" : "\"status\":\"error\"}";
    return orv_util::Ok{};
  }
};

// Short forms of the common envelopes.
inline JSONResponse<> success_message(std::string message) {
  JSONResponse<> r;
  r.message = std::move(message);
  return r;
}
// Leaves `error` unset, so the reply has the status "error" but no error code.
inline JSONResponse<> error_message(std::string message) {
  JSONResponse<> r;
  r.message = std::move(message);
  r.status = JSONResponseStatus::Error;
  return r;
}
template <class D>
JSONResponse<D> success_data(D data, std::string message) {
  JSONResponse<D> r;
  r.data = std::move(data);
  r.message = std::move(message);
  return r;
}

}  // namespace orv_app_lib::web
