// Every character a compiled layout types, read back as the host's desktop reads it: the reports
// become key events as the host's kernel makes them, and libxkbcommon's own key state and Compose
// state turn them into text. The encoder chooses keys by the levels of the keymap; the reader
// only presses them, so a wrong level, modifier, key code or dead key shows as another character.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keys/hid_key_codes.hpp"
#include "keys/layout_text.hpp"
#include "keys/xkb_layout.hpp"

namespace keys {
namespace {

using device_service::KeyboardReport;

constexpr xkb_keycode_t evdev_offset = 8;

// The modifier byte's bits in order, as the kernel presses them.
constexpr std::array<xkb_keycode_t, 8> modifier_codes{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT,
                                                      KEY_LEFTMETA, KEY_RIGHTCTRL, KEY_RIGHTSHIFT,
                                                      KEY_RIGHTALT, KEY_RIGHTMETA};

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// A desktop with one layout: its keymap, key state and Compose state.
class HostDesktop {
 public:
  explicit HostDesktop(std::string_view name) {
    const std::size_t colon = name.find(':');
    const std::string layout(name.substr(0, colon));
    const std::string variant(colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1));
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    xkb_context_set_log_level(context_.get(), XKB_LOG_LEVEL_CRITICAL);
    const xkb_rule_names names{.rules = "evdev",
                               .model = "pc105",
                               .layout = layout.c_str(),
                               .variant = variant.c_str(),
                               .options = ""};
    keymap_.reset(xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (keymap_) state_.reset(xkb_state_new(keymap_.get()));
    table_.reset(
        xkb_compose_table_new_from_locale(context_.get(), "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS));
    if (table_) compose_.reset(xkb_compose_state_new(table_.get(), XKB_COMPOSE_STATE_NO_FLAGS));
  }

  [[nodiscard]] bool ready() const { return state_ && compose_; }

  // The text the reports type, each report pressed and then released: its modifiers before its
  // keys, released after them. A dead key that composes nothing shows as "{cancelled}".
  std::string type(const std::vector<KeyboardReport>& reports) {
    std::string text;
    for (const KeyboardReport& report : reports) {
      const auto wire = report.wire_form();
      for (std::size_t bit = 0; bit < 8; ++bit) {
        if (wire[0] & (1U << bit)) update(modifier_codes[bit], XKB_KEY_DOWN);
      }
      for (std::size_t at = 2; at < wire.size(); ++at) {
        if (wire[at] != 0) text += press(linux_key_code(wire[at]));
      }
      for (std::size_t at = 2; at < wire.size(); ++at) {
        if (wire[at] != 0) update(linux_key_code(wire[at]), XKB_KEY_UP);
      }
      for (std::size_t bit = 0; bit < 8; ++bit) {
        if (wire[0] & (1U << bit)) update(modifier_codes[bit], XKB_KEY_UP);
      }
    }
    return text;
  }

 private:
  void update(xkb_keycode_t code, xkb_key_direction direction) {
    xkb_state_update_key(state_.get(), code + evdev_offset, direction);
  }

  std::string press(xkb_keycode_t code) {
    const xkb_keycode_t key = code + evdev_offset;
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state_.get(), key);
    update(code, XKB_KEY_DOWN);
    std::array<char, 64> buffer{};
    xkb_compose_state_feed(compose_.get(), keysym);
    switch (xkb_compose_state_get_status(compose_.get())) {
      case XKB_COMPOSE_COMPOSING:
        return {};
      case XKB_COMPOSE_COMPOSED:
        xkb_compose_state_get_utf8(compose_.get(), buffer.data(), buffer.size());
        xkb_compose_state_reset(compose_.get());
        return buffer.data();
      case XKB_COMPOSE_CANCELLED:
        xkb_compose_state_reset(compose_.get());
        return "{cancelled}";
      case XKB_COMPOSE_NOTHING:
        break;
    }
    xkb_keysym_to_utf8(keysym, buffer.data(), buffer.size());
    return buffer.data();
  }

  struct Free {
    void operator()(xkb_context* p) const { xkb_context_unref(p); }
    void operator()(xkb_keymap* p) const { xkb_keymap_unref(p); }
    void operator()(xkb_state* p) const { xkb_state_unref(p); }
    void operator()(xkb_compose_table* p) const { xkb_compose_table_unref(p); }
    void operator()(xkb_compose_state* p) const { xkb_compose_state_unref(p); }
  };
  std::unique_ptr<xkb_context, Free> context_;
  std::unique_ptr<xkb_keymap, Free> keymap_;
  std::unique_ptr<xkb_state, Free> state_;
  std::unique_ptr<xkb_compose_table, Free> table_;
  std::unique_ptr<xkb_compose_state, Free> compose_;
};

struct RoundTrip {
  std::size_t characters = 0;
  std::vector<std::string> faults;  // empty when every character came back as itself
};

RoundTrip round_trip(std::string_view name) {
  RoundTrip result;
  const auto layout = compile_xkb_layout(name);
  if (!layout) {
    result.faults.push_back(fmt::format("{} does not compile: {}", name, layout.error()));
    return result;
  }
  HostDesktop host(name);
  if (!host.ready()) {
    result.faults.push_back(fmt::format("the desktop cannot read {}", name));
    return result;
  }
  for (const CharacterKeys& keys : layout->characters()) {
    const std::string character = utf8(keys.character);
    const auto reports = text_keys(*layout, character == "\\" ? "\\\\" : character);
    if (!reports) {
      result.faults.push_back(
          fmt::format("{} U+{:04X} refused: {}", name, std::uint32_t(keys.character), reports.error().text));
      continue;
    }
    const std::string typed = host.type(*reports);
    if (typed != character) {
      result.faults.push_back(fmt::format("{} U+{:04X} '{}' came out as '{}'", name,
                                          std::uint32_t(keys.character), character, typed));
    }
  }
  result.characters = layout->characters().size();
  return result;
}

void expect_round_trip(std::string_view name, std::size_t fewest_characters) {
  const RoundTrip result = round_trip(name);
  EXPECT_GE(result.characters, fewest_characters) << name;
  for (std::size_t i = 0; i < std::min<std::size_t>(result.faults.size(), 10); ++i)
    ADD_FAILURE() << result.faults[i];
  EXPECT_EQ(result.faults.size(), 0U) << name;
}

TEST(LayoutRoundTripTest, EveryCharacterOfTheseLayoutsComesBackAsItself) {
  // Latin layouts with AltGr and dead keys, layouts that move the letters, and other scripts.
  // Each types at least the printable ASCII it has, or its own alphabet.
  const std::vector<std::pair<std::string_view, std::size_t>> layouts{
      {"de", 95},        {"fr", 95},      {"gb", 95},      {"es", 95},
      {"it", 95},        {"ch:fr", 95},   {"us:intl", 95}, {"de:nodeadkeys", 95},
      {"us:dvorak", 95}, {"fr:bepo", 95}, {"be", 95},      {"nl", 95},
      {"pt", 95},        {"br", 95},      {"se", 95},      {"no", 95},
      {"dk", 95},        {"fi", 95},      {"pl", 95},      {"cz", 95},
      {"hu", 95},        {"tr", 95},      {"ca", 95},      {"latam", 95},
      {"ru", 66},        {"ua", 66},      {"gr", 48},      {"il", 27},
      {"ara", 28},       {"jp", 90},
  };
  for (const auto& [name, fewest] : layouts) expect_round_trip(name, fewest);
}

// Every layout and variant xkb-data lists, as `xkbcli list` and localectl read them.
std::vector<std::string> listed_layouts() {
  std::ifstream list("/usr/share/X11/xkb/rules/evdev.lst");
  std::vector<std::string> names;
  std::string section;
  for (std::string line; std::getline(list, line);) {
    if (line.starts_with("! ")) {
      section = line.substr(2);
      continue;
    }
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::size_t end = line.find(' ', start);
    const std::string name = line.substr(start, end - start);
    if (section == "layout") names.push_back(name);
    if (section == "variant") {
      // "  nodeadkeys      de: German (no dead keys)"
      const std::size_t layout_start = line.find_first_not_of(' ', end);
      const std::size_t colon = line.find(':', layout_start);
      names.push_back(line.substr(layout_start, colon - layout_start) + ":" + name);
    }
  }
  return names;
}

TEST(LayoutRoundTripTest, EveryLayoutAndVariantOfXkbDataCompilesAndTypesNothingAsSomethingElse) {
  const std::vector<std::string> names = listed_layouts();
  ASSERT_GT(names.size(), 500U) << "xkb-data's list of layouts is missing";
  std::size_t characters = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& name : names) {
    // Listed for the user's own symbols file, which xkb-data does not ship.
    if (name == "custom") continue;
    const RoundTrip result = round_trip(name);
    characters += result.characters;
    for (std::size_t i = 0; i < std::min<std::size_t>(result.faults.size(), 3); ++i)
      ADD_FAILURE() << result.faults[i];
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("layouts", int(names.size()));
  RecordProperty("characters", int(characters));
  std::cout << fmt::format("{} layouts and variants, {} characters, {:.1f} s\n", names.size(), characters,
                           seconds);
}

}  // namespace
}  // namespace keys
