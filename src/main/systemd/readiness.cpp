/*
 * The condition flags are guarded by one mutex, while the callback runs after its release, so it
 * may call back in without deadlock.
 */
#include "main/systemd/readiness.hpp"

#include <algorithm>

namespace tapwick {

std::size_t Readiness::add() {
  std::lock_guard lock(mutex_);
  met_.push_back(false);
  return met_.size() - 1;
}

void Readiness::met(std::size_t condition) {
  {
    std::lock_guard lock(mutex_);
    met_.at(condition) = true;
    if (told_ || !std::ranges::all_of(met_, [](bool done) { return done; })) return;
    told_ = true;
  }
  ready_();
}

}  // namespace tapwick
