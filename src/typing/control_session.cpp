#include "typing/control_session.hpp"

#include <fmt/format.h>

#include <utility>

#include "keys/layout_catalogue.hpp"
#include "typing/control_protocol.hpp"

namespace typing {

using device_service::TypingDone;
using device_service::TypingPauseDue;
using device_service::TypingRefusal;

namespace {

constexpr std::string_view broken_keyboard = "the keyboard failed: its lock is broken";

std::shared_ptr<device_service::InputSignal> typed_signal_of(device_service::LockedKeyboard& keyboard) {
  auto handler = keyboard.lock();
  // A broken lock is told to each command; the signal is then never rung.
  if (!handler) return std::make_shared<device_service::InputSignal>();
  return (*handler)->typed_signal();
}

std::string refusal_text(TypingRefusal refusal) {
  switch (refusal) {
    case TypingRefusal::no_host:
      return "no host holds the keyboard";
    case TypingRefusal::too_many_keys:
      return fmt::format("too many keys waiting: at most {}", device_service::TypingQueue::max_waiting_keys);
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

}  // namespace

ControlSession::ControlSession(std::shared_ptr<device_service::LockedKeyboard> keyboard,
                               std::shared_ptr<device_service::InputSignal> input, TypingDefaults defaults)
    : keyboard_(std::move(keyboard)),
      input_(std::move(input)),
      typed_signal_(typed_signal_of(*keyboard_)),
      layout_(defaults.layout ? std::move(defaults.layout) : *keys::find_layout("us")),
      pace_(defaults.pace) {}

ControlSession::~ControlSession() {
  cancel();
}

TypingDone ControlSession::cancel() noexcept {
  if (!typing_) return {};
  TypingDone stood;
  if (auto handler = keyboard_->lock()) stood = (*handler)->forget_typing(*typing_);
  typing_.reset();
  try {
    // A held poll wakes for the keys of the command behind, or for the chord that waited.
    input_->ring();
  } catch (...) {
    // No memory to post with: the poll waits for the next ring.
  }
  return stood;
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
  const auto& keys = std::get<TypeKeys>(*command).keys;
  std::expected<device_service::TypingId, TypingRefusal> started;
  {
    auto handler = keyboard_->lock();
    if (!handler) return ControlAnswer{error_answer(broken_keyboard)};
    started = (*handler)->start_typing(keys, pace_.count() > 0);
  }
  if (!started) return ControlAnswer{error_answer(refusal_text(started.error()))};
  typing_ = *started;
  host_takes_.reset();
  host_moved_ = now;
  input_->ring();
  return progress(now);
}

ControlStep ControlSession::progress(std::chrono::steady_clock::time_point now) {
  const auto seen = typed_signal_->generation();
  device_service::TypingStatus status;
  {
    auto handler = keyboard_->lock();
    if (!handler) {
      typing_.reset();
      return ControlAnswer{error_answer(broken_keyboard)};
    }
    status = (*handler)->typing_status(*typing_);
  }
  if (const auto* done = std::get_if<TypingDone>(&status)) {
    typing_.reset();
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
    auto handler = keyboard_->lock();
    if (!handler) return;  // progress() tells the client
    (*handler)->release_next_key(*typing_);
  }
  input_->ring();
}

}  // namespace typing
