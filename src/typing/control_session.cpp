#include "typing/control_session.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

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
  if (auto* expect = std::get_if<ExpectHost>(&*command)) {
    expected_ = std::move(*expect);
    return ControlAnswer{"ok"};
  }
  if (std::holds_alternative<QueryStatus>(*command)) return ControlAnswer{status_answer()};
  const auto& keys = std::get<TypeKeys>(*command).keys;
  std::expected<device_service::TypingId, TypingRefusal> started = std::unexpected(TypingRefusal::no_host);
  std::optional<device_service::KeyboardHolder> other_holder;
  {
    auto handler = keyboard_->lock();
    if (!handler) return ControlAnswer{error_answer(broken_keyboard)};
    // Checked under the same hold that queues the keys: no host can race in between.
    const auto holder = (*handler)->holder();
    if (expected_ && holder && !holds(*holder, *expected_)) {
      other_holder = holder;
    } else {
      started = (*handler)->start_typing(keys, pace_.count() > 0);
    }
  }
  if (other_holder) return ControlAnswer{error_answer(wrong_host_text(*other_holder, *expected_))};
  if (!started) return ControlAnswer{error_answer(refusal_text(started.error()))};
  typing_ = *started;
  host_takes_.reset();
  host_moved_ = now;
  input_->ring();
  return progress(now);
}

std::string ControlSession::status_answer() const {
  std::optional<device_service::KeyboardHolder> holder;
  std::size_t waiting = 0;
  {
    auto handler = keyboard_->lock();
    if (!handler) return error_answer(broken_keyboard);
    holder = (*handler)->holder();
    waiting = (*handler)->waiting_keys();
  }
  std::string answer = "ok holder=";
  if (holder) {
    const std::time_t since = std::chrono::system_clock::to_time_t(holder->since());
    answer += fmt::format("{} since={:%Y-%m-%dT%H:%M:%SZ}",
                          holder->host().empty() ? "unknown" : holder->host(), fmt::gmtime(since));
  } else {
    answer += "none";
  }
  answer += fmt::format(" layout={} pace={}ms waiting={}", layout_->name(), pace_.count(), waiting);
  if (expected_) answer += " expect=" + expected_text(*expected_);
  return answer;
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
