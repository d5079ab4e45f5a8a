#include "registry.hpp"

#include <spdlog/spdlog.h>

#include "frame.hpp"
#include "orv_events/response.hpp"
#include "orv_util/log.hpp"
#include "recurring.hpp"
#include "session.hpp"

ORV_LOG_TARGET("orv_ws::server");

namespace orv_ws::server {

namespace {
std::string clients_debug(const Room& room) {
  std::string s = "{";
  bool first = true;
  for (const auto& [id, c] : room.clients) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(id);
  }
  s += "}";
  s += room.live ? ", Some(LiveTask)" : ", None";
  return s;
}

bool has_tasks(const UserId& u) { return u.is_lab() || u.number() != 0; }
}  // namespace

WsServer::WsServer(boost::asio::io_context& ioc, std::shared_ptr<Gate> gate, std::uint64_t live_ms,
                   std::uint64_t recordable_ms)
    : ioc_(ioc),
      gate_(std::move(gate)),
      live_ms_(live_ms == 0 ? 1 : live_ms),
      recordable_ms_(recordable_ms == 0 ? 1 : recordable_ms),
      rng_(std::random_device{}()) {
  ORV_LOG->info("WsServer Actor started...");
}

WsServer::~WsServer() { abort_all(); }

void WsServer::leave(message::LeaveRoom m) {
  boost::asio::post(ioc_, [this, m] { on_leave(m); });
}

void WsServer::send(message::SendMessage m) {
  boost::asio::post(ioc_, [this, user = m.user_id, text = std::make_shared<const std::string>(std::move(m.text))] {
    send_ws_message(user, text);
  });
}

std::uint64_t WsServer::add_client_to_room(const UserId& user, std::optional<std::uint64_t> id,
                                           std::shared_ptr<message::Client> client) {
  std::uint64_t cid = id ? *id : rng_();
  auto it = rooms_.find(user);
  if (it != rooms_.end()) {
    while (it->second.clients.count(cid)) cid = rng_();
    it->second.clients.emplace(cid, std::move(client));
    return cid;
  }
  Room room;
  if (has_tasks(user)) {
    recurring::announce_task();
    room.live = std::make_shared<recurring::LiveTask>(ioc_, *this, user, state_, std::chrono::milliseconds(live_ms_));
    room.live->start();
    if (state_) {
      recurring::announce_task();
      room.recordable = std::make_shared<recurring::RecordableTask>(ioc_, gate_, *this, user, *state_,
                                                                    std::chrono::milliseconds(recordable_ms_));
      room.recordable->start();
    }
  }
  room.clients.emplace(cid, std::move(client));
  rooms_.emplace(user, std::move(room));
  return cid;
}

void WsServer::send_ws_message(const UserId& user, const std::shared_ptr<const std::string>& text) {
  auto it = rooms_.find(user);
  if (it == rooms_.end()) return;
  auto& clients = it->second.clients;
  session::DeliveryBatch batch;
  for (auto c = clients.begin(); c != clients.end();) {
    if (c->second->deliver(text))
      ++c;
    else
      c = clients.erase(c);
  }
}

void WsServer::abort_all() {
  for (auto& [u, room] : rooms_) {
    if (room.live) room.live->abort();
    if (room.recordable) room.recordable->abort();
  }
}

std::uint64_t WsServer::on_join(message::JoinRoom m, std::shared_ptr<const StateLink> state) {
  state_ = std::move(state);
  auto id = add_client_to_room(m.user_id, std::nullopt, std::move(m.client));
  auto payload = orv_events::response::to_text(orv_events::response::JoinedPayloadMessage{m.user_id});
  send_ws_message(m.user_id, std::make_shared<const std::string>(message::frame_text("joined", payload)));
  return id;
}

void WsServer::on_leave(const message::LeaveRoom& m) {
  auto it = rooms_.find(m.user_id);
  if (it == rooms_.end()) return;
  auto& room = it->second;
  room.clients.erase(m.id);
  const auto user = m.user_id.to_string();
  if (!room.clients.empty()) {
    ORV_LOG->debug("room {} not empty: {}", user, clients_debug(room));
    return;
  }
  ORV_LOG->info("room {} empty.", user);
  if (!has_tasks(m.user_id)) return;
  ORV_LOG->debug("deleting room {}: {}", user, clients_debug(room));
  if (room.live) room.live->abort();
  if (room.recordable) room.recordable->abort();
  rooms_.erase(it);
}

std::vector<UserId> WsServer::room_ids() const {
  std::vector<UserId> ids;
  ids.reserve(rooms_.size());
  for (const auto& [u, r] : rooms_) ids.push_back(u);
  return ids;
}

}  // namespace orv_ws::server
