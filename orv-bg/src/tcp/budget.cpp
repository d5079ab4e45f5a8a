/*
 * Keeps the count of requests out, for each connection and in all, under the budget's one mutex,
 * which the shares use too. take() and has_room() either find room or note what the share waits
 * for. release() and leave() free room, pass it on through grant() and call the wake-ups only
 * after unlocking, so a wake-up may itself come back to the budget.
 */
#include "orv_bg/tcp/budget.hpp"

#include <algorithm>

namespace orv_bg::tcp::budget {

std::shared_ptr<RequestBudget> RequestBudget::make(std::size_t total, std::size_t per_connection) {
  return std::shared_ptr<RequestBudget>(
      new RequestBudget(std::max<std::size_t>(total, 1), std::max<std::size_t>(per_connection, 1)));
}

std::shared_ptr<RequestBudget::Share> RequestBudget::join(std::function<void()> wake) {
  return std::make_shared<Share>(shared_from_this(), std::move(wake));
}

std::size_t RequestBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void RequestBudget::Wakes::run() {
  for (auto& w : calls) w();
  calls.clear();
  keep.clear();
}

// Room is counted for the waiting share before it asks again, so a busy one cannot slip in first.
// With a total of 2, both taken and A waiting, one release drops held_ to 1 and grant() raises it
// to 2 for A; A's next take() only clears granted_.
void RequestBudget::grant(Wakes& wakes) {
  while (held_ < total_ && !waiting_.empty()) {
    auto s = waiting_.front().lock();
    waiting_.pop_front();
    if (!s) continue;
    s->queued_ = false;
    s->granted_ = true;
    ++s->held_;
    ++held_;
    if (s->wake_) wakes.calls.push_back(s->wake_);
    // Dropping the last reference here would run leave(), which locks the mutex already held.
    wakes.keep.push_back(std::move(s));
  }
}

// Saying no has an effect: unless the share has left, it is marked as waiting, either for one of
// its own requests or in the queue for the total. Its own cap is tested first, so a share at that
// cap takes no place in the queue.
bool RequestBudget::Share::room_locked() {
  auto& b = *budget_;
  if (left_) return false;
  if (granted_) return true;
  if (queued_) return false;
  if (held_ >= b.per_connection_) {
    at_share_ = true;
    return false;
  }
  if (b.held_ >= b.total_) {
    queued_ = true;
    b.waiting_.push_back(weak_from_this());
    return false;
  }
  return true;
}

bool RequestBudget::Share::has_room() {
  std::lock_guard lock(budget_->mu_);
  return room_locked();
}

bool RequestBudget::Share::take() {
  auto& b = *budget_;
  std::lock_guard lock(b.mu_);
  if (!room_locked()) return false;
  if (granted_) {
    granted_ = false;  // already counted
    return true;
  }
  ++held_;
  ++b.held_;
  return true;
}

void RequestBudget::Share::release() {
  auto& b = *budget_;
  Wakes wakes;
  {
    std::lock_guard lock(b.mu_);
    if (held_ == 0) return;
    --held_;
    --b.held_;
    if (at_share_) {
      at_share_ = false;
      if (wake_) wakes.calls.push_back(wake_);
    }
    b.grant(wakes);
  }
  wakes.run();
}

void RequestBudget::Share::leave() {
  auto& b = *budget_;
  Wakes wakes;
  {
    std::lock_guard lock(b.mu_);
    if (left_) return;
    left_ = true;
    wake_ = nullptr;
    at_share_ = false;
    if (queued_) {
      queued_ = false;
      // By owner: on destruction this share is already expired. Locking an
      // entry here could run a share's destructor under the lock.
      const auto me = weak_from_this();
      std::erase_if(b.waiting_, [&me](const std::weak_ptr<Share>& w) {
        return w.expired() || (!w.owner_before(me) && !me.owner_before(w));
      });
    }
    if (granted_) {
      granted_ = false;
      --held_;
      --b.held_;
      b.grant(wakes);
    }
  }
  wakes.run();
}

std::size_t RequestBudget::Share::held() const {
  std::lock_guard lock(budget_->mu_);
  return held_;
}

}  // namespace orv_bg::tcp::budget
