/*
 * Builds the text in two passes over the headers: the first refuses what it can't write and sums
 * the sizes, the second appends to a string reserved once. The body is used just for its length.
 */
#include "reply_head.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace orv_app_lib::server::server {
namespace {

bool managed_header(std::string_view name) {
  return boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Transfer-Encoding") ||
         boost::beast::iequals(name, "Connection");
}

constexpr std::size_t kMostHeaders = 32;

}  // namespace

std::optional<std::string> reply_head(const web::Response& resp, unsigned version, bool keep_alive) {
  const unsigned status = resp.status;
  // These bounds keep the status at three digits. 204 and 304 carry no body, so the
  // "Content-Length" below would not suit them.
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  const auto& headers = resp.headers.items();
  if (headers.size() > kMostHeaders) return std::nullopt;
  // Just a reservation: 4 covers ": " and the line end of a header, 64 is for the fixed lines. A
  // longer head still grows the string.
  std::size_t size = 64;
  for (const auto& [n, v] : headers) {
    if (managed_header(n)) return std::nullopt;
    size += n.size() + v.size() + 4;
  }
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out;
  out.reserve(size + reason.size());
  out += "HTTP/";
  // Version 11 gives '1' and '1', version 10 gives '1' and '0'.
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  // A repeated name joins the last field of that name, as the library
  // inserts it: names in their first order, each group in its own.
  std::array<bool, kMostHeaders> written{};
  // A, B, a comes out as A, a, B. The size check above keeps i and j inside `written`.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (written[i]) continue;
    for (std::size_t j = i; j < headers.size(); ++j) {
      if (written[j] || !boost::beast::iequals(headers[i].first, headers[j].first)) continue;
      written[j] = true;
      out += headers[j].first;
      out += ": ";
      out += headers[j].second;
      out += "\r\n";
    }
  }
  // HTTP/1.1 keeps connections open by default and 1.0 closes them, so just the departure from the
  // default is written.
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  out += std::to_string(resp.body.size());
  out += "\r\n\r\n";
  return out;
}

}  // namespace orv_app_lib::server::server
