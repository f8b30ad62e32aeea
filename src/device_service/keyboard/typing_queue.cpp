#include "device_service/keyboard/typing_queue.hpp"

#include <algorithm>
#include <iterator>

namespace device_service {

std::expected<TypingId, TypingRefusal> TypingQueue::add(std::span<const KeyboardReport> keys, bool paced,
                                                        bool host_attached) {
  if (!host_attached) return std::unexpected(TypingRefusal::no_host);
  if (keys.size() > max_waiting_keys - waiting_keys_) return std::unexpected(TypingRefusal::too_many_keys);
  // Room for the answer is made first: once queued, a command's end cannot fail for want of memory.
  finished_.reserve(finished_.size() + commands_.size() + 1);
  if (keys.empty()) {
    finished_.push_back(Finished{next_id_, TypingDone{}});
    typed_signal_due_ = true;
    return next_id_++;
  }
  Command command{next_id_, std::vector<KeyboardReport>(keys.begin(), keys.end()), paced ? 1U : keys.size(),
                  0};
  commands_.push_back(std::move(command));
  waiting_keys_ += keys.size();
  return next_id_++;
}

void TypingQueue::release_next(TypingId id) {
  if (commands_.empty() || commands_.front().id != id) return;
  Command& front = commands_.front();
  front.released = std::min(front.released + 1, front.keys.size());
}

TypingStatus TypingQueue::status(TypingId id) {
  const auto finished = std::ranges::find(finished_, id, &Finished::id);
  if (finished != finished_.end()) {
    const TypingDone done = finished->done;
    finished_.erase(finished);
    return done;
  }
  if (!commands_.empty() && commands_.front().id == id) {
    const Command& front = commands_.front();
    if (!key_down_ && front.taken == front.released && front.taken < front.keys.size())
      return TypingPauseDue{};
  }
  const auto command = std::ranges::find(commands_, id, &Command::id);
  if (command == commands_.end()) return TypingUnderway{};
  const Command& front = commands_.front();
  return TypingUnderway{command->taken, command->keys.size(), host_takes_, key_down_ || front.taken < front.released};
}

TypingDone TypingQueue::forget(TypingId id) noexcept {
  const auto finished = std::ranges::find(finished_, id, &Finished::id);
  if (finished != finished_.end()) {
    const TypingDone done = finished->done;
    finished_.erase(finished);
    return done;
  }
  const auto command = std::ranges::find(commands_, id, &Command::id);
  if (command == commands_.end()) return {};
  const TypingDone stood{command->taken, command->keys.size(), false};
  if (command == commands_.begin()) key_down_ = false;
  waiting_keys_ -= command->keys.size() - command->taken;
  commands_.erase(command);
  return stood;
}

const KeyboardReport* TypingQueue::next_key() const {
  if (commands_.empty()) return nullptr;
  const Command& front = commands_.front();
  if (key_down_ || front.taken == front.released) return nullptr;
  return &front.keys[front.taken];
}

void TypingQueue::key_taken() {
  ++commands_.front().taken;
  --waiting_keys_;
  ++host_takes_;
  key_down_ = true;
}

void TypingQueue::filler_taken() {
  if (!std::exchange(key_down_, false)) return;
  ++host_takes_;
  const Command& front = commands_.front();
  if (front.taken == front.keys.size()) {
    finish_front(false);
  } else if (front.taken == front.released) {
    typed_signal_due_ = true;  // a paced command's pause begins
  }
}

void TypingQueue::host_let_go() {
  while (!commands_.empty()) finish_front(true);
  key_down_ = false;
}

void TypingQueue::finish_front(bool host_let_go) {
  const Command& front = commands_.front();
  // finished_ has room for every command queued (see add).
  finished_.push_back(Finished{front.id, TypingDone{front.taken, front.keys.size(), host_let_go}});
  waiting_keys_ -= front.keys.size() - front.taken;
  commands_.pop_front();
  typed_signal_due_ = true;
}

}  // namespace device_service
