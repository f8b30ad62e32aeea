#include "device_service/device/input_signal.hpp"

#include <algorithm>
#include <asio/post.hpp>

namespace device_service {

InputSignal::Generation InputSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool InputSignal::listen(Listener& listener, Generation seen) {
  std::lock_guard lock(mutex_);
  if (generation_ != seen) return false;
  listeners_.push_back(&listener);
  return true;
}

bool InputSignal::forget(Listener& listener) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(listeners_, &listener);
  if (found == listeners_.end()) return false;
  listeners_.erase(found);
  return true;
}

void InputSignal::ring() {
  std::lock_guard lock(mutex_);
  ++generation_;
  // A listener's timer and socket belong to its executor: it is woken there, never from here.
  for (Listener* listener : listeners_) asio::post(listener->executor(), [listener] { listener->rung(); });
  listeners_.clear();
}

}  // namespace device_service
