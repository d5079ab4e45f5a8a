#include "orv_app_lib/server/turns.hpp"

#include <list>
#include <unordered_map>

namespace orv_app_lib::server {

namespace {

class FirstComeFirstServed final : public Turns {
 public:
  void wait(Id id, const web::Principal&) override { where_[id] = order_.insert(order_.end(), id); }
  std::optional<Id> next() override {
    if (order_.empty()) return std::nullopt;
    const Id id = order_.front();
    order_.pop_front();
    where_.erase(id);
    return id;
  }
  void leave(Id id) override {
    auto it = where_.find(id);
    if (it == where_.end()) return;
    order_.erase(it->second);
    where_.erase(it);
  }
  void done(const web::Principal&) override {}
  bool empty() const override { return order_.empty(); }

 private:
  std::list<Id> order_;
  std::unordered_map<Id, std::list<Id>::iterator> where_;
};

}  // namespace

std::unique_ptr<Turns> first_come_first_served() { return std::make_unique<FirstComeFirstServed>(); }

}  // namespace orv_app_lib::server
