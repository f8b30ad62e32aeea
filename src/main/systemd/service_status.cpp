#include "main/systemd/service_status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/post.hpp>
#include <utility>

#include "console_log/line_format.hpp"

namespace tapwick {

std::string status_text(const StatusFacts& facts) {
  fmt::memory_buffer text;
  auto out = fmt::appender(text);
  if (facts.listening_on.empty()) {
    fmt::format_to(out, "Starting");
  } else {
    fmt::format_to(out, "Listening on {}", fmt::join(facts.listening_on, " and "));
  }
  if (facts.keyboards > 1) {
    fmt::format_to(out, "; {} keyboard{} held, {} offered", facts.held, facts.held == 1 ? "" : "s",
                   facts.keyboards - facts.held);
  } else if (facts.holder) {
    fmt::format_to(out, "; {} holds the keyboard since ", facts.holder->empty() ? "a host" : *facts.holder);
    console_log::append_timestamp(text, facts.held_since);
    fmt::format_to(out, " ({} chord{})", facts.chords_to_holder, facts.chords_to_holder == 1 ? "" : "s");
  } else {
    fmt::format_to(out, "; no host holds the keyboard");
  }
  fmt::format_to(out, "; {} chord{} typed{}", facts.chords, facts.chords == 1 ? "" : "s",
                 facts.keyboards > 1 ? " on each" : "");
  if (facts.keys_from_control > 0) {
    fmt::format_to(out, "; {} key{} typed through the control socket", facts.keys_from_control,
                   facts.keys_from_control == 1 ? "" : "s");
  }
  return fmt::to_string(text);
}

ServiceStatus::ServiceStatus(asio::any_io_executor executor, Notify notify, std::size_t keyboards,
                             std::chrono::milliseconds gap)
    : executor_(std::move(executor)), notify_(std::move(notify)), gap_(gap), timer_(executor_) {
  facts_.keyboards = keyboards;
}

template <typename Change>
void ServiceStatus::update(Change&& change) noexcept {
  try {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      change(facts_);
      // Only the change that finds the flag clear posts a send; later ones ride along with the
      // pending line.
      schedule = !std::exchange(send_pending_, true);
    }
    if (schedule) asio::post(executor_, [self = shared_from_this()] { self->send_when_due(); });
  } catch (...) {
    // Out of memory: the line shows the change with the next event that gets through.
  }
}

void ServiceStatus::send_when_due() {
  // With a 250 ms gap and a line sent at 1000 ms, a change at 1100 goes out at 1250, while one at
  // 1400 finds the expiry past and goes out at once.
  timer_.expires_at(last_sent_ + gap_);
  timer_.async_wait([self = shared_from_this()](std::error_code) {
    std::string line;
    {
      std::lock_guard lock(self->mutex_);
      // Cleared under the same lock as the snapshot: a change made after it schedules a new line,
      // where a later clearing could leave that change unsent.
      self->send_pending_ = false;
      line = "STATUS=" + status_text(self->facts_);
    }
    self->last_sent_ = std::chrono::steady_clock::now();
    self->notify_(line);
  });
}

void ServiceStatus::listening(std::string_view address) {
  update([&](StatusFacts& facts) { facts.listening_on.emplace_back(address); });
}

void ServiceStatus::chord_typed() {
  update([](StatusFacts& facts) {
    ++facts.chords;
    if (facts.holder) ++facts.chords_to_holder;
  });
}

void ServiceStatus::keys_typed(std::uint64_t keys) {
  update([&](StatusFacts& facts) { facts.keys_from_control += keys; });
}

void ServiceStatus::imported(std::string_view, std::string_view host) noexcept {
  update([&](StatusFacts& facts) {
    ++facts.held;
    facts.holder = std::string(host);
    facts.held_since = std::chrono::system_clock::now();
    facts.chords_to_holder = 0;
  });
}

void ServiceStatus::released(std::string_view) noexcept {
  update([](StatusFacts& facts) {
    --facts.held;
    facts.holder.reset();
  });
}

}  // namespace tapwick
