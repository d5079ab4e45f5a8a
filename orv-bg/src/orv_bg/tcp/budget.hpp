#pragma once
// Room for the recipe socket's requests that are out (on the bus or being
// served): at most `total` in all and `per_connection` for each connection.
// A connection that finds no room is not read until it is woken. Room freed
// while connections wait for the total goes to the one waiting longest, so
// busy connections cannot keep a quiet one out.
//
//   auto budget = RequestBudget::make();
//   auto share = budget->join([w] { /* post a wake-up to the reader */ });
//   if (share->take()) publish(request, [share] { share->release(); });

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orv_bg::tcp::budget {

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
 public:
  static constexpr std::size_t kTotal = 1024;
  static constexpr std::size_t kPerConnection = 64;

  class Share;

  static std::shared_ptr<RequestBudget> make(std::size_t total = kTotal, std::size_t per_connection = kPerConnection);

  // A new connection's share. `wake` is called, from any thread and with no
  // lock held, when room may have come after take() said no; it must only
  // hand the wake-up over (post it).
  std::shared_ptr<Share> join(std::function<void()> wake);

  // Requests out, in all.
  std::size_t held() const;

 private:
  RequestBudget(std::size_t total, std::size_t per_connection) : total_(total), per_connection_(per_connection) {}
  // Who to wake once mu_ is released; the shares are kept until then.
  struct Wakes {
    std::vector<std::function<void()>> calls;
    std::vector<std::shared_ptr<Share>> keep;
    void run();
  };
  // Hands free room to the waiting connections, oldest first; with mu_ held.
  void grant(Wakes& wakes);

  const std::size_t total_;
  const std::size_t per_connection_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::deque<std::weak_ptr<Share>> waiting_;
};

class RequestBudget::Share : public std::enable_shared_from_this<Share> {
 public:
  Share(std::shared_ptr<RequestBudget> budget, std::function<void()> wake)
      : budget_(std::move(budget)), wake_(std::move(wake)) {}
  ~Share() { leave(); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Room for one more request: true when taken (or handed over while this
  // connection waited); false when there is none, and the connection is
  // woken once there may be.
  bool take();
  // Whether take() would find room, taking none; when not, as take().
  bool has_room();
  // One request of this connection is no longer out.
  void release();
  // The connection ends: it waits no more and room handed to it goes back.
  // Its requests still out keep their room until released.
  void leave();
  // Requests of this connection out.
  std::size_t held() const;

 private:
  friend class RequestBudget;
  // With the budget's lock held.
  bool room_locked();
  std::shared_ptr<RequestBudget> budget_;
  // Guarded by budget_->mu_.
  std::function<void()> wake_;
  std::size_t held_ = 0;
  bool granted_ = false;   // room handed over while it waited; counted in held_
  bool queued_ = false;    // waits for the total
  bool at_share_ = false;  // waits for one of its own to be released
  bool left_ = false;
};

}  // namespace orv_bg::tcp::budget
