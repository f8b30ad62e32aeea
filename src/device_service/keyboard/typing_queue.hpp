#pragma once

// Text and keys typed on request, each press followed by the key-up filler. Commands are typed one
// after the other, never interleaved; while one is in progress it has the keyboard to itself, so
// the periodic chord waits for it. A typist may also hold keys down: then it has the keyboard to
// itself until it lets them go, the keys it types are pressed with the held ones, and the filler
// after each goes back to the held keys. The keyboard handler keeps one, under its lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "device_service/keyboard/keyboard_report.hpp"

namespace device_service {

using TypingId = std::uint64_t;
// Whoever sends commands one after the other: a control connection.
using TypistId = std::uint64_t;

// A report that presses or lets go of held keys, as a poll took it.
enum class KeyTaken : std::uint8_t {
  pressed,  // a typed key: its filler follows
  held,     // keys held down: no filler follows, the host repeats them as it does a held key
  let_go,   // held keys let go
};

enum class TypingRefusal : std::uint8_t {
  no_host,       // no host holds the keyboard: nothing is queued for one that attaches later
  too_many_keys,  // the keys already waiting and these would pass the bound
  too_many_down,  // with the keys held, more keys would be down at once than a report holds
  held_already    // a key to type is held down already: pressing it again would change nothing
};

// A command is over: the host took `typed` of its `total` keys, all of them unless it let go.
struct TypingDone {
  std::size_t typed = 0;
  std::size_t total = 0;
  bool host_let_go = false;

  friend bool operator==(const TypingDone&, const TypingDone&) = default;
};
// A paced command's last released key is up: the next one waits for release_next().
struct TypingPauseDue {
  friend bool operator==(const TypingPauseDue&, const TypingPauseDue&) = default;
};
// Still typing, or waiting for the commands before it: the host has taken `typed` of its `total`
// keys so far. `host_takes` counts every key and filler the host took, for any command, and
// `host_owes` says whether a released key or its filler waits for the host's poll now: a host
// that owes one and takes nothing is stuck.
struct TypingUnderway {
  std::size_t typed = 0;
  std::size_t total = 0;
  std::uint64_t host_takes = 0;
  bool host_owes = false;

  friend bool operator==(const TypingUnderway&, const TypingUnderway&) = default;
};
using TypingStatus = std::variant<TypingUnderway, TypingPauseDue, TypingDone>;

class TypingQueue {
 public:
  // Keys waiting across all commands: four of the longest lines fit.
  static constexpr std::size_t max_waiting_keys = 4 * 65536;

  // A typist of its own for each connection.
  [[nodiscard]] TypistId new_typist() noexcept { return next_typist_++; }
  // Queues one command behind the others, or, from the typist that holds keys, ahead of them. A
  // paced one releases one key at a time.
  [[nodiscard]] std::expected<TypingId, TypingRefusal> add(std::span<const KeyboardReport> keys, bool paced,
                                                           bool host_attached, TypistId typist);
  // Queues a command that presses these keys and holds them, with whatever the typist holds
  // already (`press`), or lets go of those of them it holds (not `press`; all of them when none
  // are named). One that changes nothing is done at once, with no key typed.
  [[nodiscard]] std::expected<TypingId, TypingRefusal> add_hold(const std::optional<KeyboardReport>& keys,
                                                                bool press, bool host_attached, TypistId typist);
  // Lets go of whatever the typist holds; true if it held anything, and then the keys the host
  // still sees down are to be let go with the next filler.
  bool let_go(TypistId typist) noexcept;
  [[nodiscard]] bool holds_keys(TypistId typist) const noexcept { return held_ && held_->typist == typist; }
  // What the host sees between typed keys: the held keys, or none.
  [[nodiscard]] KeyboardReport rest_report() const noexcept { return held_ ? held_->keys : KeyboardReport{}; }
  // Lets a paced command's next key go.
  void release_next(TypingId id);
  // Where the command stands; once it is done, the answer is given once and the command forgotten.
  [[nodiscard]] TypingStatus status(TypingId id);
  // The command's client has gone: what it did not type is dropped, and its keys no longer count
  // against the bound. A key it has down still gets its filler. Returns where it stood.
  TypingDone forget(TypingId id) noexcept;
  // Keys the commands in progress and waiting have still to type.
  [[nodiscard]] std::size_t waiting_keys() const noexcept { return waiting_keys_; }

  // The next key a poll may take, if any.
  [[nodiscard]] const KeyboardReport* next_key() const;
  KeyTaken key_taken();
  // A filler was delivered: a typed key that was down is released.
  void filler_taken();
  // A command is in progress, or a typist holds keys: nothing else may be typed now.
  [[nodiscard]] bool holds_keyboard() const noexcept { return !commands_.empty() || held_; }
  // The host let go: every command ends with what it typed so far.
  void host_let_go();

  // Whether a command ended or paused since the last call: the typed signal is to be rung.
  [[nodiscard]] bool take_typed_signal_due() noexcept { return std::exchange(typed_signal_due_, false); }

 private:
  struct Command {
    TypingId id = 0;
    TypistId typist = 0;
    std::vector<KeyboardReport> keys;
    std::size_t released = 0;  // keys a poll may take
    std::size_t taken = 0;
    // Held or let_go: its one key is what the typist holds from then on.
    KeyTaken taken_as = KeyTaken::pressed;
  };
  struct Held {
    TypistId typist = 0;
    KeyboardReport keys;
  };
  struct Finished {
    TypingId id = 0;
    TypingDone done;
  };

  [[nodiscard]] std::expected<TypingId, TypingRefusal> queue(Command command);
  void finish_front(bool host_let_go);

  std::deque<Command> commands_;
  std::optional<Held> held_;  // keys held down, as the host has taken them
  std::vector<Finished> finished_;
  std::size_t waiting_keys_ = 0;
  bool key_down_ = false;  // the front command's last taken key waits for its filler
  bool typed_signal_due_ = false;
  std::uint64_t host_takes_ = 0;
  TypingId next_id_ = 1;
  TypistId next_typist_ = 1;
};

}  // namespace device_service
