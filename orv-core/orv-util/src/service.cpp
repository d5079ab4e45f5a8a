/*
 * Runs halt once however many threads call stop; later callers, like those in wait, block until
 * the first has finished it.
 */
#include "orv_util/service.hpp"

namespace orv_util::service {

void Core::stop() {
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    stopping_ = true;
  }
  halt();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void Core::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
}

}  // namespace orv_util::service
