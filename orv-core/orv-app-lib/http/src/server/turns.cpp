#include "orv_app_lib/server/turns.hpp"

#include <unordered_map>

#include "orv_app_lib/server/admission.hpp"

namespace orv_app_lib::server {

namespace {

// The shared pools' admission rule deciding the turns: the principal running
// fewest goes first, then the one whose last turn is oldest; within one, in
// order of arrival. The pool's own cap (its threads, its reply room) is the
// pool's; every waiting request has a place here.
class FairTurns final : public Turns {
 public:
  FairTurns() : shares_(admission::Shares::Limits{}) {}

  void wait(Id id, const web::Principal& who) override {
    auto h = std::make_shared<Request>();
    h->id = id;
    h->rank.store(0, std::memory_order_relaxed);
    (void)shares_.admit(h, principal_of(who), true);
    requests_.emplace(id, std::move(h));
    ++waiting_;
  }
  std::optional<Id> next() override {
    auto h = shares_.next();
    if (!h) return std::nullopt;
    --waiting_;
    return static_cast<Request&>(*h).id;
  }
  void leave(Id id) override {
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    if (it->second->waiting()) --waiting_;
    shares_.remove(*it->second);
    requests_.erase(it);
  }
  void done(Id id) override { leave(id); }
  bool empty() const override { return waiting_ == 0; }

 private:
  struct Request final : admission::Holder {
    Id id = 0;
  };
  static admission::Principal principal_of(const web::Principal& who) {
    if (who.account) return {"a" + std::to_string(*who.account), who.sign_in};
    return {"c" + who.address, ""};
  }

  admission::Shares shares_;
  std::unordered_map<Id, std::shared_ptr<Request>> requests_;
  std::size_t waiting_ = 0;
};

}  // namespace

std::unique_ptr<Turns> fair_turns() { return std::make_unique<FairTurns>(); }

}  // namespace orv_app_lib::server
