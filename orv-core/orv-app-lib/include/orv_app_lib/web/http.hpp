#pragma once
// The request and reply types that route handlers see. Free of the HTTP
// library's headers: the server converts its messages into these.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv_app_lib/web/budget.hpp"
#include "orv_util/result.hpp"

namespace orv_app_lib::web {

using Header = std::pair<std::string, std::string>;

// Case-insensitive header lookup over an ordered list.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  void remove(std::string_view name);
  void reserve(std::size_t n) { items_.reserve(n); }
  const std::vector<Header>& items() const { return items_; }

 private:
  std::vector<Header> items_;
};

// Typed application data of one scope, looked up innermost first.
class AppData {
 public:
  template <class T>
  void insert(std::shared_ptr<T> value) {
    slots_[std::type_index(typeid(T*))] = std::static_pointer_cast<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = slots_.find(std::type_index(typeid(T*)));
    if (it == slots_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool contains() const {
    return slots_.count(std::type_index(typeid(T*))) != 0;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// The cookie session of one request: text keys to JSON texts. The entries
// opened from a cookie are shared with the server until a change copies them.
class Session {
 public:
  enum class State { Unchanged, Changed, Purged };
  using Entries = std::map<std::string, std::string>;

  explicit Session(Entries entries = {});
  explicit Session(std::shared_ptr<const Entries> entries) : entries_(std::move(entries)) {}

  std::optional<std::string> get(const std::string& key) const;
  // Stores a JSON text; dropped when the session was purged in this request.
  void insert(const std::string& key, std::string json_text);
  void remove(const std::string& key);
  // Removes every entry; the cookie is written again.
  void clear();
  // Removes every entry and the cookie itself.
  void purge();

  State state() const { return state_; }
  const Entries& entries() const;

 private:
  // A copy of the entries for a change.
  Entries& own();
  std::shared_ptr<const Entries> entries_;  // null: none
  State state_ = State::Unchanged;
};

// A file stored by the body reader when a request body spills to disk.
// Removed with the last reference; its bytes count against `disk` until then.
struct BodyFile {
  std::filesystem::path path;
  uint64_t size = 0;
  Budget::Share disk;
  ~BodyFile();
};

// Whom a request is served for where requests share a pool: a signed-in
// request's account, then its sign-in within the account (the ledger's
// sign-in its cookie carries); a request signed out is its client's address.
struct Principal {
  std::optional<std::int32_t> account;
  std::string sign_in;  // with `account`
  std::string address;  // without `account`
  bool operator==(const Principal&) const = default;
};

struct Request {
  std::string method;  // upper case, as received
  std::string target;  // path and query as received
  std::string path;    // percent-decoded path
  std::string query;   // raw query string (after '?'), empty when none
  Headers headers;
  std::string body;                                         // whole body when held in memory
  std::shared_ptr<BodyFile> body_file;                      // set instead of body when it spilled to disk
  Budget::Share body_memory;                                // what `body` holds of the server's memory for bodies
  std::string peer;                                         // client address
  std::vector<std::pair<std::string, std::string>> params;  // path parameters
  std::vector<const AppData*> data;                         // innermost scope first
  // Set once the route's gate let the request in, with what the gate found.
  std::shared_ptr<const AppData> admitted;
  Session session;
  // The session cookie, opened once the headers are in: whether the request
  // carried one.
  bool had_cookie = false;
  // More than one session cookie came: the request was served as carrying
  // none, and its reply clears them.
  bool cookies_tossed = false;
  // The Host header once the server found it one of its own names; empty
  // when the request sent none. Links to the server are built from it.
  std::string host;
  // Set by the server, once, before the request waits for a shared pool.
  std::optional<Principal> principal;
  // What the request's reply holds of the server's memory for replies, from
  // its build until it is written.
  Budget::Share reply_memory;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // A path parameter by name.
  std::optional<std::string_view> match_info(std::string_view name) const;
  // Application data found by the route's gate, then registered on the
  // scopes of the matched route.
  template <class T>
  std::shared_ptr<T> app_data() const {
    if (admitted)
      if (auto v = admitted->get<T>()) return v;
    for (const AppData* d : data)
      if (auto v = d->get<T>()) return v;
    return nullptr;
  }
  uint64_t body_size() const { return body_file ? body_file->size : body.size(); }
};

// The next piece of a streamed body: whether more follows, or the error that
// ends the reply early.
using BodyChunk = orv_util::Result<bool, std::string>;

struct Response {
  uint16_t status = 200;
  Headers headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // body streamed from this file instead
  std::shared_ptr<const BodyFile> temp_file;  // a temporary `file`, removed with the last copy of the reply
  // A body made while it is sent, as a chunked reply: `body` goes first, then
  // each call appends the next piece to `out`. After an error the connection
  // is closed without the last chunk, so the client sees the reply cut short.
  std::function<BodyChunk(std::string& out)> stream;

  static Response empty(uint16_t status) {
    Response r;
    r.status = status;
    return r;
  }
  static Response with_body(uint16_t status, std::string content_type, std::string body);
};

std::string_view reason(uint16_t status);

}  // namespace orv_app_lib::web
