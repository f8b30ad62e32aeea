#include "device_service/device/input_signal.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

namespace device_service {

InputSignal::Generation InputSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool InputSignal::listen(std::shared_ptr<Listener> listener, Generation seen) {
  std::lock_guard lock(mutex_);
  if (generation_ != seen) return false;
  listeners_.push_back(std::move(listener));
  return true;
}

bool InputSignal::forget(const Listener& listener) {
  std::lock_guard lock(mutex_);
  const auto found =
      std::ranges::find_if(listeners_, [&](const auto& listening) { return listening.get() == &listener; });
  if (found == listeners_.end()) return false;
  listeners_.erase(found);
  return true;
}

void InputSignal::ring() {
  std::vector<std::shared_ptr<Listener>> woken;
  Generation rung_at = 0;
  {
    std::lock_guard lock(mutex_);
    rung_at = ++generation_;
    woken.swap(listeners_);
  }
  // A listener's timer and socket belong to its executor: it is woken there, never from here.
  std::size_t posted = 0;
  try {
    for (; posted < woken.size(); ++posted) {
      const std::shared_ptr<Listener>& listener = woken[posted];
      asio::post(listener->executor(), [listener, rung_at] { listener->rung(rung_at); });
    }
  } catch (...) {
    // No memory to post with: the listeners not yet woken wait for the next ring.
    std::lock_guard lock(mutex_);
    listeners_.insert(listeners_.end(), woken.begin() + static_cast<std::ptrdiff_t>(posted), woken.end());
    throw;
  }
  woken.clear();
  // The room goes back, so that listening does not allocate again.
  std::lock_guard lock(mutex_);
  if (listeners_.empty()) listeners_.swap(woken);
}

}  // namespace device_service
