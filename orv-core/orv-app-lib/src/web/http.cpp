/*
 * Holds the basic HTTP pieces: headers, session data, route parameters, temporary body files and
 * responses. Headers are a flat list searched without regard to case. A Session shares its entries
 * between copies and replaces them with a private copy before each write, while its state records
 * whether anything changed or the session was purged. Purged is final: no later call moves the
 * state back.
 */
#include "orv_app_lib/web/http.hpp"

#include <strings.h>

#include <memory>
#include <system_error>
#include <utility>

namespace orv_app_lib::web {
namespace {
bool iequals(std::string_view a, std::string_view b) {
  // The lengths must agree before the compare, since the views need not end in a null character.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::set(std::string_view name, std::string value) {
  for (auto& [n, v] : items_)
    if (iequals(n, name)) {
      // Only the value is replaced; the name keeps the spelling and position it was first stored
      // with.
      v = std::move(value);
      return;
    }
  items_.emplace_back(std::string(name), std::move(value));
}

// The view points into the stored value, so setting or removing headers can invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return iequals(h.first, name); });
}

Session::Session(Entries entries) {
  // An empty map is stored as a null pointer, which entries() reads back as a shared empty map.
  if (!entries.empty()) entries_ = std::make_shared<const Entries>(std::move(entries));
}

const Session::Entries& Session::entries() const {
  static const Entries none;
  return entries_ ? *entries_ : none;
}

Session::Entries& Session::own() {
  auto copy = entries_ ? std::make_shared<Entries>(*entries_) : std::make_shared<Entries>();
  // The writable reference is taken before the move because entries_ points to const. Copies of
  // this session keep the old map and do not see the write.
  Entries& out = *copy;
  entries_ = std::move(copy);
  return out;
}

std::optional<std::string> Session::get(const std::string& key) const {
  const auto& e = entries();
  auto it = e.find(key);
  if (it == e.end()) return std::nullopt;
  return it->second;
}

void Session::insert(const std::string& key, std::string json_text) {
  // Writes after a purge are dropped, so a purged session cannot gain entries again.
  if (state_ == State::Purged) return;
  own()[key] = std::move(json_text);
  state_ = State::Changed;
}

void Session::remove(const std::string& key) {
  // Removing an absent key returns early, which avoids a copy and leaves the state unmarked.
  if (!entries().count(key)) return;
  own().erase(key);
  if (state_ != State::Purged) state_ = State::Changed;
}

void Session::clear() {
  entries_.reset();
  if (state_ != State::Purged) state_ = State::Changed;
}

void Session::purge() {
  entries_.reset();
  state_ = State::Purged;
}

BodyFile::~BodyFile() {
  std::error_code ec;
  // The error_code overload keeps a file that cannot be removed from throwing out of the
  // destructor.
  std::filesystem::remove(path, ec);
}

std::optional<std::string_view> Request::match_info(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

Response Response::with_body(uint16_t status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  // Room for what the middleware adds on the way out.
  r.headers.reserve(4);
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::string_view reason(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace orv_app_lib::web
