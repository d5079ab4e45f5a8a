/*
 * Keeps one atomic count that many holders draw on, where a Share records its own part so that
 * clear can give it back.
 */
#include "orv_app_lib/web/budget.hpp"

namespace orv_app_lib::web {

bool Budget::take(uint64_t n) {
  auto held = held_.load();
  do {
    // Comparing n with the limit first keeps limit_ - n from wrapping. With a limit of 100 and 90
    // held, taking 20 fails because 90 > 80.
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

void Budget::give(uint64_t n) {
  held_.fetch_sub(n);
  if (on_room_) on_room_();
}

Budget::Share& Budget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    clear();
    budget_ = std::move(o.budget_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

bool Budget::Share::grow(uint64_t n) {
  if (budget_ && !budget_->take(n)) return false;
  size_ += n;
  return true;
}

void Budget::Share::hold(uint64_t n) {
  if (n < size_) {
    if (budget_) budget_->give(size_ - n);
  } else if (n > size_ && budget_) {
    // Adds without testing the limit, unlike grow, so the count may pass it; take then refuses
    // until enough is given back.
    budget_->held_.fetch_add(n - size_);
  }
  size_ = n;
}

void Budget::Share::clear() {
  if (budget_ && size_) budget_->give(size_);
  size_ = 0;
}

}  // namespace orv_app_lib::web
