/*
 * Keeps the connections by id and converts them to and from JSON. New connections get the first
 * free id, while loaded ones keep the id they carry or the key they were stored under. The
 * polymorphic object inside a ConnectionObj is written with a type tag and read back through the
 * typetag registry, which is filled on first use.
 */
#include "orv_types/connection/list.hpp"

#include <limits>

#include "orv_types/typetag.hpp"

namespace orv_types::connection {
namespace {

using Registry = typetag::Registry<Connection>;

// Reader for the "connection" tag: parses the concrete type, then hands it over as a pointer to
// the interface.
common::json::Result<std::unique_ptr<Connection>> read_base(const common::json::Json& v) {
  auto r = common::json::from_value<ConnectionBase>(v);
  if (!r) return orv_util::err(std::move(r).error());
  return std::unique_ptr<Connection>(std::make_unique<ConnectionBase>(std::move(r).value()));
}

Registry& registry() {
  // The initialiser of a function-local static runs once, even with several threads, so the reader
  // is present before any lookup made through this function. Reading therefore works without an
  // earlier register_types call.
  static const bool once = [] {
    Registry::global().add("connection", read_base);
    return true;
  }();
  (void)once;
  return Registry::global();
}

}  // namespace

void register_types() { registry(); }

common::json::Json ConnectionBase::fields_json() const { return common::json::to_value(*this); }

std::optional<std::pair<std::uint64_t, ConnectionObj>> ConnectionList::remove(std::uint64_t id) {
  auto c = m_->remove(id);
  if (!c) return std::nullopt;
  return std::make_pair(id, std::move(*c));
}

// The id is not reserved: another user of the list may take it before the caller does.
// add_connection searches and inserts through insert_first_free instead.
std::uint64_t ConnectionList::get_next_available_id() const {
  std::uint64_t id = 0;
  while (m_->contains(id) && id < std::numeric_limits<std::uint64_t>::max()) ++id;
  return id;
}

orv_util::Result<std::uint64_t, error::Error> ConnectionList::add_connection(const CreateConnectionMessage& message) {
  auto obj = create_connection(message);
  auto id = m_->insert_first_free(0, std::numeric_limits<std::uint64_t>::max(), [&](std::uint64_t k) {
    // The id is known only once a free key is found, so it is written into the object here, which
    // keeps the object's id equal to its key.
    obj.connection->assign_id(k);
    return std::move(obj);
  });
  if (!id) return orv_util::err(error::Error::ConnectionAdditionError);
  return *id;
}

// Removing an id that is not in the list also returns Ok.
orv_util::Status<error::Error> ConnectionList::delete_connection(std::uint64_t id) {
  m_->remove(id);
  return orv_util::Ok{};
}

// Takes the bare fields of a ConnectionBase, without the "connection" wrapper that the
// ConnectionObj codec needs. Returns false and leaves the list unchanged when they don't parse.
bool ConnectionList::generate_connection(const common::json::Json& value) {
  auto r = common::json::from_value<ConnectionBase>(value);
  if (!r) return false;
  // Copied out first because the next line moves the connection away while still needing its id as
  // the key.
  const auto id = r->id;
  m_->insert(id, ConnectionObj{std::make_unique<ConnectionBase>(std::move(r).value())});
  return true;
}

// Replaces the whole content. The map's keys are used as they are; the ids inside the objects are
// neither checked nor changed.
void ConnectionList::set(std::map<std::uint64_t, ConnectionObj> connections) {
  m_->clear();
  for (auto& [id, c] : connections) m_->insert(id, std::move(c));
}

common::json::Json ConnectionList::to_json() const {
  common::json::Json out = common::json::Json::object();
  m_->for_each([&](std::uint64_t id, const ConnectionObj& c) { out[std::to_string(id)] = common::json::to_value(c); });
  return out;
}

}  // namespace orv_types::connection

namespace common::json {

using orv_types::connection::ConnectionList;
using orv_types::connection::ConnectionObj;
using orv_types::connection::PortParentType;

Result<PortParentType> Codec<PortParentType>::read(const Json& v) {
  auto n = Codec<std::uint8_t>::read(v);
  if (!n) return orv_util::err(std::move(n).error());
  // Checked before the cast so that a number without an enumerator is refused.
  if (*n > 1) return orv_util::err(Error::invalid_value(std::to_string(*n), "0 or 1"));
  return static_cast<PortParentType>(*n);
}

Result<ConnectionObj> Codec<ConnectionObj>::read(const Json& v) {
  if (!v.is_object()) return orv_util::err(Error::invalid_type(describe(v), "struct ConnectionObj"));
  auto it = v.find("connection");
  if (it == v.end()) return orv_util::err(Error::missing_field("connection"));
  // Goes through the local registry() rather than Registry::global(), so that the reader is
  // registered first.
  auto c = orv_types::connection::registry().read(*it);
  if (!c) return orv_util::err(std::move(c).error());
  return ConnectionObj{std::move(c).value()};
}

Json Codec<ConnectionObj>::write(const ConnectionObj& c) {
  Json out = Json::object();
  // An empty object is written as null, which read refuses because the registry accepts only a
  // tagged object.
  out["connection"] = c.connection ? orv_types::typetag::Registry<orv_types::connection::Connection>::write(
                                         c.connection->tag_name(), c.connection->fields_json())
                                   : Json(nullptr);
  return out;
}

Result<ConnectionList> Codec<ConnectionList>::read(const Json& v) {
  auto m = Codec<std::map<std::uint64_t, ConnectionObj>>::read(v);
  if (!m) return orv_util::err(std::move(m).error());
  ConnectionList out;
  out.set(std::move(m).value());
  return out;
}

}  // namespace common::json
