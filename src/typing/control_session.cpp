#include "typing/control_session.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "keys/layout_catalogue.hpp"
#include "typing/control_protocol.hpp"

namespace typing {

using device_service::TypingDone;
using device_service::TypingPauseDue;
using device_service::TypingRefusal;

namespace {

constexpr std::string_view broken_keyboard = "the keyboard failed: its lock is broken";

struct Joined {
  std::shared_ptr<device_service::InputSignal> typed_signal;
  device_service::TypistId typist = 0;
};

Joined join(device_service::LockedKeyboard& keyboard) {
  std::optional<Joined> joined;
  {
    auto handler = keyboard.lock();
    if (handler) joined = Joined{(*handler)->typed_signal(), (*handler)->new_typist()};
  }
  // A broken lock is told to each command; the signal is then never rung.
  return joined ? std::move(*joined) : Joined{std::make_shared<device_service::InputSignal>(), 0};
}

std::string refusal_text(TypingRefusal refusal) {
  switch (refusal) {
    case TypingRefusal::no_host:
      return "no host holds the keyboard";
    case TypingRefusal::too_many_keys:
      return fmt::format("too many keys waiting: at most {}", device_service::TypingQueue::max_waiting_keys);
    case TypingRefusal::too_many_down:
      return "more keys would be down at once than the 6 a keyboard report holds";
    case TypingRefusal::held_already:
      return "a key to type is held down already: let it go first";
  }
  std::unreachable();
}

std::string stalled_answer(const device_service::TypingUnderway& underway) {
  return error_answer(fmt::format("the host took no key for {} s after {} of {} keys", max_host_stall.count(),
                                  underway.typed, underway.total));
}

std::string done_answer(const TypingDone& done) {
  if (!done.host_let_go) return ok_answer(done.typed);
  return error_answer(fmt::format("the host let go after {} of {} keys", done.typed, done.total));
}

// A peer's "address:port" against what the connection expects.
bool holds(const device_service::KeyboardHolder& holder, const ExpectHost& expected) {
  const std::string_view host = holder.host();
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(0, colon) != expected.address) return false;
  return !expected.port || host.substr(colon + 1) == std::to_string(*expected.port);
}

std::string expected_text(const ExpectHost& expected) {
  return expected.port ? fmt::format("{}:{}", expected.address, *expected.port) : expected.address;
}

// "10.0.0.7 holds the keyboard, not 10.0.0.5": the holder as precisely as the expectation.
std::string wrong_host_text(const device_service::KeyboardHolder& holder, const ExpectHost& expected) {
  std::string_view shown = holder.host();
  if (shown.empty())
    shown = "a host whose address is not known";
  else if (!expected.port)
    shown = shown.substr(0, shown.rfind(':'));
  return fmt::format("{} holds the keyboard, not {}", shown, expected_text(expected));
}

// "192.0.2.15:50712"; "unknown" when the holder's address could not be had, "none" with no holder.
std::string holder_text(const std::optional<device_service::KeyboardHolder>& holder) {
  if (!holder) return "none";
  return holder->host().empty() ? "unknown" : std::string(holder->host());
}

}  // namespace

ControlSession::ControlSession(std::shared_ptr<const TypedKeyboards> keyboards, TypingDefaults defaults)
    : keyboards_(std::move(keyboards)),
      current_(&keyboards_->front()),
      layout_(defaults.layout ? std::move(defaults.layout) : *keys::find_layout("us")),
      pace_(defaults.pace) {
  join_current();
}

void ControlSession::join_current() {
  Joined joined = join(keyboard());
  typed_signal_ = std::move(joined.typed_signal);
  typist_ = joined.typist;
}

ControlSession::~ControlSession() {
  cancel();
}

TypingDone ControlSession::cancel() noexcept {
  TypingDone stood;
  bool changed = false;
  if (auto handler = keyboard().lock()) {
    if (typing_) stood = (*handler)->forget_typing(*typing_);
    changed = (*handler)->let_go(typist_) || typing_;
  }
  typing_.reset();
  if (changed) wake_held_polls();
  return stood;
}

void ControlSession::wake_held_polls() noexcept {
  try {
    // A held poll wakes for the keys of the command behind, for the chord that waited, or to let
    // held keys go.
    current_->input->ring();
  } catch (...) {
    // No memory to post with: the poll waits for the next ring.
  }
}

bool ControlSession::holds_keys() const {
  auto handler = keyboard().lock();
  return handler && (*handler)->holds_keys(typist_);
}

void ControlSession::let_go() noexcept {
  bool let_go = false;
  if (auto handler = keyboard().lock()) let_go = (*handler)->let_go(typist_);
  if (let_go) wake_held_polls();
}

ControlStep ControlSession::start(std::string_view line, std::chrono::steady_clock::time_point now) {
  auto command = parse_command(line, *layout_);
  if (!command) return ControlAnswer{std::move(command.error())};
  if (const auto* pace = std::get_if<SetPace>(&*command)) {
    pace_ = pace->pace;
    return ControlAnswer{"ok"};
  }
  if (const auto* layout = std::get_if<SetLayout>(&*command)) {
    auto found = keys::find_layout(layout->name);
    if (!found) return ControlAnswer{error_answer(found.error())};
    layout_ = std::move(*found);
    return ControlAnswer{"ok"};
  }
  if (auto* expect = std::get_if<ExpectHost>(&*command)) {
    expected_ = std::move(*expect);
    return ControlAnswer{"ok"};
  }
  if (const auto* chosen = std::get_if<ChooseKeyboard>(&*command))
    return ControlAnswer{choose_keyboard(chosen->bus_id)};
  if (std::holds_alternative<QueryStatus>(*command)) return ControlAnswer{status_answer()};
  return start_keys(*command, now);
}

ControlStep ControlSession::start_keys(const ControlCommand& command, std::chrono::steady_clock::time_point now) {
  std::expected<device_service::TypingId, TypingRefusal> started = std::unexpected(TypingRefusal::no_host);
  std::optional<device_service::KeyboardHolder> other_holder;
  {
    auto handler = keyboard().lock();
    if (!handler) return ControlAnswer{error_answer(broken_keyboard)};
    // Checked under the same hold that queues the keys: no host can race in between.
    const auto holder = (*handler)->holder();
    if (expected_ && holder && !holds(*holder, *expected_)) {
      other_holder = holder;
    } else if (const auto* type = std::get_if<TypeKeys>(&command)) {
      started = (*handler)->start_typing(type->keys, pace_.count() > 0, typist_);
    } else if (const auto* hold = std::get_if<HoldKeys>(&command)) {
      started = (*handler)->start_hold(hold->keys, true, typist_);
    } else {
      started = (*handler)->start_hold(std::get<LetGoKeys>(command).keys, false, typist_);
    }
  }
  if (other_holder) return ControlAnswer{error_answer(wrong_host_text(*other_holder, *expected_))};
  if (!started) return ControlAnswer{error_answer(refusal_text(started.error()))};
  typing_ = *started;
  letting_go_ = std::holds_alternative<LetGoKeys>(command);
  host_takes_.reset();
  host_moved_ = now;
  current_->input->ring();
  return progress(now);
}

std::string ControlSession::status_answer() const {
  std::optional<device_service::KeyboardHolder> holder;
  std::size_t waiting = 0;
  {
    auto handler = keyboard().lock();
    if (!handler) return error_answer(broken_keyboard);
    holder = (*handler)->holder();
    waiting = (*handler)->waiting_keys();
  }
  std::string answer = "ok holder=" + holder_text(holder);
  if (holder) {
    const std::time_t since = std::chrono::system_clock::to_time_t(holder->since());
    answer += fmt::format(" since={:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(since));
  }
  answer += fmt::format(" layout={} pace={}ms waiting={}", layout_->name(), pace_.count(), waiting);
  if (expected_) answer += " expect=" + expected_text(*expected_);
  if (keyboards_->size() > 1) answer += keyboards_status();
  return answer;
}

std::string ControlSession::keyboards_status() const {
  std::string listed = fmt::format(" keyboard={} keyboards=", current_->bus_id);
  for (const TypedKeyboard& typed : *keyboards_) {
    std::optional<device_service::KeyboardHolder> holder;
    bool broken = false;
    {
      auto handler = typed.keyboard->lock();
      if (handler)
        holder = (*handler)->holder();
      else
        broken = true;
    }
    if (&typed != &keyboards_->front()) listed.push_back(',');
    listed += fmt::format("{}={}", typed.bus_id, broken ? "broken" : holder_text(holder));
  }
  return listed;
}

std::string ControlSession::choose_keyboard(std::string_view bus_id) {
  const auto chosen = std::ranges::find(*keyboards_, bus_id, &TypedKeyboard::bus_id);
  if (chosen == keyboards_->end()) {
    const std::string& first = keyboards_->front().bus_id;
    const std::string& last = keyboards_->back().bus_id;
    return error_answer(fmt::format("no keyboard '{}': this server has {}", bus_id,
                                    keyboards_->size() == 1 ? first : fmt::format("{} to {}", first, last)));
  }
  if (&*chosen == current_) return "ok";
  // What the connection holds down stays on the keyboard it was pressed on, so it must be let go there.
  if (holds_keys())
    return error_answer(fmt::format("keys are held down on {}: let them go first", current_->bus_id));
  current_ = &*chosen;
  join_current();
  return "ok";
}

ControlStep ControlSession::progress(std::chrono::steady_clock::time_point now) {
  const auto seen = typed_signal_->generation();
  device_service::TypingStatus status;
  {
    auto handler = keyboard().lock();
    if (!handler) {
      typing_.reset();
      return ControlAnswer{error_answer(broken_keyboard)};
    }
    status = (*handler)->typing_status(*typing_);
  }
  if (const auto* done = std::get_if<TypingDone>(&status)) {
    typing_.reset();
    if (letting_go_ && !done->host_let_go) return ControlAnswer{"ok"};
    return ControlAnswer{done_answer(*done), done->typed};
  }
  if (std::holds_alternative<TypingPauseDue>(status)) return PauseTyping{pace_};
  const auto& underway = std::get<device_service::TypingUnderway>(status);
  if (underway.host_takes != host_takes_ || !underway.host_owes) {
    host_takes_ = underway.host_takes;
    host_moved_ = now;
  } else if (now - host_moved_ >= max_host_stall) {
    cancel();
    return ControlAnswer{stalled_answer(underway), underway.typed};
  }
  return AwaitTyping{seen};
}

void ControlSession::resume(std::chrono::steady_clock::time_point now) {
  host_moved_ = now;
  {
    auto handler = keyboard().lock();
    if (!handler) return;  // progress() tells the client
    (*handler)->release_next_key(*typing_);
  }
  current_->input->ring();
}

}  // namespace typing
