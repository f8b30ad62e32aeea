#include "device_service/keyboard/typing_queue.hpp"

#include <algorithm>
#include <iterator>

namespace device_service {

namespace {

// Both reports' keys down at once; none if more keys would be down than a report has slots for.
std::optional<KeyboardReport> with_keys(KeyboardReport down, const KeyboardReport& more) {
  down.modifier_bits |= more.modifier_bits;
  for (const std::uint8_t usage : more.key_usages) {
    if (usage == 0 || std::ranges::find(down.key_usages, usage) != down.key_usages.end()) continue;
    const auto free = std::ranges::find(down.key_usages, 0);
    if (free == down.key_usages.end()) return std::nullopt;
    *free = usage;
  }
  return down;
}

// The keys down without those of `less`, the rest kept in their order.
KeyboardReport without_keys(const KeyboardReport& down, const KeyboardReport& less) {
  KeyboardReport kept{static_cast<std::uint8_t>(down.modifier_bits & ~less.modifier_bits), {}};
  auto slot = kept.key_usages.begin();
  for (const std::uint8_t usage : down.key_usages) {
    if (usage != 0 && std::ranges::find(less.key_usages, usage) == less.key_usages.end()) *slot++ = usage;
  }
  return kept;
}

}  // namespace

std::expected<TypingId, TypingRefusal> TypingQueue::add(std::span<const KeyboardReport> keys, bool paced,
                                                        bool host_attached, TypistId typist) {
  if (!host_attached) return std::unexpected(TypingRefusal::no_host);
  if (keys.size() > max_waiting_keys - waiting_keys_) return std::unexpected(TypingRefusal::too_many_keys);
  Command command{next_id_, typist, std::vector<KeyboardReport>(keys.begin(), keys.end()),
                  paced ? 1U : keys.size(), 0, KeyTaken::pressed};
  if (holds_keys(typist)) {
    for (KeyboardReport& key : command.keys) {
      auto held_too = with_keys(held_->keys, key);
      if (!held_too) return std::unexpected(TypingRefusal::too_many_down);
      if (*held_too == held_->keys) return std::unexpected(TypingRefusal::held_already);
      key = *held_too;
    }
  }
  return queue(std::move(command));
}

std::expected<TypingId, TypingRefusal> TypingQueue::add_hold(const std::optional<KeyboardReport>& keys, bool press,
                                                             bool host_attached, TypistId typist) {
  if (!host_attached) return std::unexpected(TypingRefusal::no_host);
  if (waiting_keys_ == max_waiting_keys) return std::unexpected(TypingRefusal::too_many_keys);
  const KeyboardReport now = holds_keys(typist) ? held_->keys : KeyboardReport{};
  KeyboardReport next;
  if (press) {
    const auto held_too = with_keys(now, keys.value_or(KeyboardReport{}));
    if (!held_too) return std::unexpected(TypingRefusal::too_many_down);
    next = *held_too;
  } else if (keys) {
    next = without_keys(now, *keys);
  }
  Command command{next_id_, typist, {}, 1, 0, press ? KeyTaken::held : KeyTaken::let_go};
  if (next != now) command.keys.push_back(next);
  return queue(std::move(command));
}

std::expected<TypingId, TypingRefusal> TypingQueue::queue(Command command) {
  // Room for the answer is made first: once queued, a command's end cannot fail for want of memory.
  finished_.reserve(finished_.size() + commands_.size() + 1);
  if (command.keys.empty()) {
    finished_.push_back(Finished{command.id, TypingDone{}});
    typed_signal_due_ = true;
    return next_id_++;
  }
  const std::size_t keys = command.keys.size();
  // Whoever holds keys has the keyboard: its commands go before those waiting for it.
  if (holds_keys(command.typist)) {
    commands_.push_front(std::move(command));
  } else {
    commands_.push_back(std::move(command));
  }
  waiting_keys_ += keys;
  return next_id_++;
}

bool TypingQueue::let_go(TypistId typist) noexcept {
  if (!holds_keys(typist)) return false;
  held_.reset();
  return true;
}

void TypingQueue::release_next(TypingId id) {
  if (commands_.empty() || commands_.front().id != id) return;
  Command& front = commands_.front();
  // Capped, so surplus releases cannot let next_key read past the last key.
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
  return TypingUnderway{command->taken, command->keys.size(), host_takes_, key_down_ || next_key() != nullptr};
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
  // While a typist holds keys, the commands of others wait for it to let them go.
  if (held_ && front.typist != held_->typist) return nullptr;
  if (key_down_ || front.taken == front.released) return nullptr;
  return &front.keys[front.taken];
}

KeyTaken TypingQueue::key_taken() {
  Command& front = commands_.front();
  ++front.taken;
  --waiting_keys_;
  ++host_takes_;
  const KeyTaken taken_as = front.taken_as;
  if (taken_as == KeyTaken::pressed) {
    key_down_ = true;
    return taken_as;
  }
  // Keys held or let go are down or up as soon as the host has them: no filler follows.
  if (const KeyboardReport& down = front.keys.front(); down == KeyboardReport{}) {
    held_.reset();
  } else {
    held_ = Held{front.typist, down};
  }
  finish_front(false);
  return taken_as;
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
  held_.reset();
}

void TypingQueue::finish_front(bool host_let_go) {
  const Command& front = commands_.front();
  // finished_ has room for every command queued (see queue).
  finished_.push_back(Finished{front.id, TypingDone{front.taken, front.keys.size(), host_let_go}});
  waiting_keys_ -= front.keys.size() - front.taken;
  commands_.pop_front();
  typed_signal_due_ = true;
}

}  // namespace device_service
