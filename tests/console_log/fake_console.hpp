/*
 * Implements the console interface with answers taken from public fields and a log of calls that
 * tests compare as text. Changes are recorded but not applied: after set_mode or
 * set_text_attributes the fields still hold what the test put there.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console_log/console_api.hpp"

namespace console_log {

// A console whose answers the test sets, and which records each call that reads a mode or changes
// anything, in order: "get Output", "set Error 0x7", "attributes 0x18", "write text".
class FakeConsole final : public ConsoleApi {
 public:
  // Unset means that the stream has no console mode, as when it is redirected; zero would be a
  // real mode.
  std::optional<std::uint32_t> output_mode;
  std::optional<std::uint32_t> error_mode;
  // Streams listed here answer false to set_mode.
  std::set<StandardStream> refuses_mode;
  bool shared = false;
  std::optional<std::uint32_t> line_console_mode;
  std::optional<std::wstring> pipe_name;
  std::optional<ConsoleAttributes> attributes;
  std::vector<std::string> calls;

  std::optional<std::uint32_t> mode(StandardStream stream) override {
    calls.push_back(fmt::format("get {}", name(stream)));
    return stream == StandardStream::Output ? output_mode : error_mode;
  }
  bool set_mode(StandardStream stream, std::uint32_t mode) override {
    // Recorded before the answer, so a refused attempt shows up as well.
    calls.push_back(fmt::format("set {} {:#x}", name(stream), mode));
    return !refuses_mode.contains(stream);
  }
  // This query and the three after it leave no entry in calls, so tests don't depend on how often
  // they are made.
  bool standard_streams_shared() override { return shared; }
  std::optional<std::uint32_t> line_mode() override { return line_console_mode; }
  std::optional<std::wstring> line_pipe_name() override { return pipe_name; }
  std::optional<ConsoleAttributes> text_attributes() override { return attributes; }
  void set_text_attributes(ConsoleAttributes value) override {
    calls.push_back(fmt::format("attributes {:#x}", value));
  }
  void write(std::string_view text) override { calls.push_back(fmt::format("write {}", text)); }

 private:
  static const char* name(StandardStream stream) {
    return stream == StandardStream::Output ? "Output" : "Error";
  }
};

}  // namespace console_log
