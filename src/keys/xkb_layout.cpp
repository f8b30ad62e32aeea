#include "keys/xkb_layout.hpp"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "console_log/utf8.hpp"
#include "keys/hid_key_codes.hpp"

namespace keys {

namespace {

constexpr std::size_t longest_name = 64;
constexpr std::uint8_t first_keypad_usage = 0x53;
constexpr std::uint8_t last_keypad_usage = 0x63;
constexpr xkb_keycode_t xkb_code_offset = 8;
constexpr xkb_keycode_t left_shift_code = 42;  // KEY_LEFTSHIFT
constexpr xkb_keycode_t right_alt_code = 100;  // KEY_RIGHTALT
constexpr const char* compose_locale = "en_US.UTF-8";

// The modifier keys a character may need, fewest first.
constexpr std::array<std::uint8_t, 4> modifier_choices{0, left_shift_bit, right_alt_bit,
                                                       left_shift_bit | right_alt_bit};

struct ContextUnref {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapUnref {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateUnref {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
struct ComposeTableUnref {
  void operator()(xkb_compose_table* table) const { xkb_compose_table_unref(table); }
};
struct ComposeStateUnref {
  void operator()(xkb_compose_state* state) const { xkb_compose_state_unref(state); }
};
using Context = std::unique_ptr<xkb_context, ContextUnref>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapUnref>;
using State = std::unique_ptr<xkb_state, StateUnref>;
using ComposeTable = std::unique_ptr<xkb_compose_table, ComposeTableUnref>;
using ComposeState = std::unique_ptr<xkb_compose_state, ComposeStateUnref>;

// libxkbcommon writes its complaints to stderr by default; ours are the answers.
void discard_log(xkb_context*, xkb_log_level, const char*, va_list) {}

struct LayoutName {
  std::string layout;
  std::string variant;
};

bool is_name_part(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The name selects the files libxkbcommon includes: nothing but plain names reaches it.
std::optional<LayoutName> split_name(std::string_view name) {
  if (name.size() > longest_name) return std::nullopt;
  const std::size_t colon = name.find(':');
  const std::string_view layout = name.substr(0, colon);
  if (!is_name_part(layout)) return std::nullopt;
  if (colon == std::string_view::npos) return LayoutName{std::string(layout), {}};
  const std::string_view variant = name.substr(colon + 1);
  if (!is_name_part(variant)) return std::nullopt;
  return LayoutName{std::string(layout), std::string(variant)};
}

Context make_context() {
  // The default include paths are added once the log is silenced: a missing one is logged.
  Context context(xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  if (!context) return context;
  xkb_context_set_log_fn(context.get(), discard_log);
  xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
  xkb_context_include_path_append_default(context.get());
  return context;
}

Keymap compile_keymap(xkb_context* context, const LayoutName& name) {
  const xkb_rule_names names{.rules = "evdev",
                             .model = "pc105",
                             .layout = name.layout.c_str(),
                             .variant = name.variant.c_str(),
                             .options = ""};
  return Keymap(xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// The real modifiers the keymap holds while these modifier keys are down.
std::optional<xkb_mod_mask_t> held_modifiers(xkb_keymap* keymap, std::uint8_t modifier_bits) {
  const State state(xkb_state_new(keymap));
  if (!state) return std::nullopt;
  if (modifier_bits & left_shift_bit)
    xkb_state_update_key(state.get(), left_shift_code + xkb_code_offset, XKB_KEY_DOWN);
  if (modifier_bits & right_alt_bit)
    xkb_state_update_key(state.get(), right_alt_code + xkb_code_offset, XKB_KEY_DOWN);
  return xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE);
}

// The level of the key's first layout that exactly these modifiers select, by the key's type.
std::optional<xkb_level_index_t> level_for(xkb_keymap* keymap, xkb_keycode_t code, xkb_mod_mask_t modifiers) {
  if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) return std::nullopt;
  const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
  for (xkb_level_index_t level = 0; level < levels; ++level) {
    std::array<xkb_mod_mask_t, 32> masks{};
    const std::size_t count =
        xkb_keymap_key_get_mods_for_level(keymap, code, 0, level, masks.data(), masks.size());
    if (std::find(masks.begin(), masks.begin() + static_cast<std::ptrdiff_t>(count), modifiers) !=
        masks.begin() + static_cast<std::ptrdiff_t>(count)) {
      return level;
    }
  }
  return std::nullopt;
}

// A key at one of its levels, and the one keysym it gives there.
struct KeyLevel {
  KeyStroke stroke;
  xkb_keysym_t keysym = XKB_KEY_NoSymbol;
};

struct KeyLevels {
  std::vector<KeyLevel> main;    // in the order the simplest comes first
  std::vector<KeyLevel> keypad;  // the same
};

std::optional<KeyLevels> key_levels(xkb_keymap* keymap) {
  KeyLevels levels;
  for (const std::uint8_t modifier_bits : modifier_choices) {
    const auto modifiers = held_modifiers(keymap, modifier_bits);
    if (!modifiers) return std::nullopt;
    for (unsigned usage = first_key_usage; usage <= last_key_usage; ++usage) {
      const xkb_keycode_t code = linux_key_code(static_cast<std::uint8_t>(usage)) + xkb_code_offset;
      const auto level = level_for(keymap, code, *modifiers);
      if (!level) continue;
      const xkb_keysym_t* keysyms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, *level, &keysyms) != 1) continue;
      const KeyLevel key{{static_cast<std::uint8_t>(usage), modifier_bits}, keysyms[0]};
      const bool keypad = usage >= first_keypad_usage && usage <= last_keypad_usage;
      (keypad ? levels.keypad : levels.main).push_back(key);
    }
  }
  return levels;
}

// A character text can ask for: no control character.
bool is_typed(char32_t character) {
  return character >= U' ' && !(character >= 0x7F && character <= 0x9F);
}

char32_t typed_character(xkb_keysym_t keysym) {
  const char32_t character = xkb_keysym_to_utf32(keysym);
  return is_typed(character) ? character : 0;
}

int modifier_count(const KeyStroke& stroke) {
  return std::popcount(stroke.modifier_bits);
}

// The one character the Compose state has composed, if it is one.
char32_t composed_text(xkb_compose_state* state) {
  std::array<char, 16> text{};
  const int length = xkb_compose_state_get_utf8(state, text.data(), text.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return 0;
  const std::string_view composed(text.data(), static_cast<std::size_t>(length));
  const auto character = console_log::decode_utf8_character(composed);
  if (!character || character->length != composed.size() || !is_typed(character->code_point)) return 0;
  return character->code_point;
}

// What a key types alone: its keysym's character, unless the Compose table makes the keysym
// another text or the start of a sequence (a dead key). Nothing where that is no character, or
// more than one.
enum class Alone { character, dead, nothing };

struct AloneResult {
  Alone kind = Alone::nothing;
  char32_t character = 0;
};

AloneResult typed_alone(xkb_compose_state* state, xkb_keysym_t keysym) {
  xkb_compose_state_reset(state);
  xkb_compose_state_feed(state, keysym);
  switch (xkb_compose_state_get_status(state)) {
    case XKB_COMPOSE_COMPOSING:
      return {Alone::dead, 0};
    case XKB_COMPOSE_COMPOSED:
      if (const char32_t character = composed_text(state)) return {Alone::character, character};
      return {};
    case XKB_COMPOSE_CANCELLED:
      return {};
    case XKB_COMPOSE_NOTHING:
      break;
  }
  if (const char32_t character = typed_character(keysym)) return {Alone::character, character};
  return {};
}

// The one character a dead key and then a base key compose, if they compose one.
char32_t composed_character(xkb_compose_state* state, xkb_keysym_t dead, xkb_keysym_t base) {
  xkb_compose_state_reset(state);
  xkb_compose_state_feed(state, dead);
  xkb_compose_state_feed(state, base);
  if (xkb_compose_state_get_status(state) != XKB_COMPOSE_COMPOSED) return 0;
  return composed_text(state);
}

using Characters = std::unordered_map<char32_t, CharacterKeys>;

void add_direct(Characters& characters, const std::vector<KeyLevel>& levels, xkb_compose_state* compose) {
  for (const KeyLevel& key : levels) {
    const AloneResult alone = typed_alone(compose, key.keysym);
    if (alone.kind == Alone::character) {
      characters.try_emplace(alone.character, CharacterKeys{alone.character, key.stroke, std::nullopt});
    }
  }
}

// What only a dead key types: the dead key, then the base key, the fewest modifiers in all winning.
void add_dead(Characters& characters, const std::vector<KeyLevel>& levels, xkb_compose_state* compose) {
  std::vector<KeyLevel> dead;
  std::vector<KeyLevel> bases;
  for (const KeyLevel& key : levels) {
    const Alone kind = typed_alone(compose, key.keysym).kind;
    if (kind == Alone::dead) {
      if (std::ranges::none_of(dead, [&](const KeyLevel& d) { return d.keysym == key.keysym; }))
        dead.push_back(key);
    } else if (kind == Alone::character) {
      bases.push_back(key);
    }
  }
  Characters composed;
  for (const KeyLevel& first : dead) {
    for (const KeyLevel& then : bases) {
      const char32_t character = composed_character(compose, first.keysym, then.keysym);
      if (!character || characters.contains(character)) continue;
      const CharacterKeys keys{character, first.stroke, then.stroke};
      const auto [row, added] = composed.try_emplace(character, keys);
      const auto cost = [](const CharacterKeys& k) {
        return modifier_count(k.first) + modifier_count(*k.then);
      };
      if (!added && cost(keys) < cost(row->second)) row->second = keys;
    }
  }
  characters.merge(composed);
}

}  // namespace

std::expected<Layout, std::string> compile_xkb_layout(std::string_view name) {
  const auto parts = split_name(name);
  if (!parts) {
    return std::unexpected(fmt::format(
        "a layout name is LAYOUT or LAYOUT:VARIANT of letters, digits, '-' and '_', at most {} bytes",
        longest_name));
  }
  const Context context = make_context();
  if (!context) return std::unexpected(std::string("cannot start libxkbcommon"));
  const Keymap keymap = compile_keymap(context.get(), *parts);
  if (!keymap) {
    if (!parts->variant.empty() && compile_keymap(context.get(), LayoutName{parts->layout, {}})) {
      return std::unexpected(
          fmt::format("unknown variant '{}' of layout '{}': xkb-data names the variants "
                      "(localectl list-x11-keymap-variants {}, xkbcli list)",
                      parts->variant, parts->layout, parts->layout));
    }
    return std::unexpected(fmt::format(
        "unknown layout '{}': xkb-data names the layouts (localectl list-x11-keymap-layouts, xkbcli list)",
        parts->layout));
  }
  const ComposeTable table(
      xkb_compose_table_new_from_locale(context.get(), compose_locale, XKB_COMPOSE_COMPILE_NO_FLAGS));
  if (!table)
    return std::unexpected(fmt::format("no Compose table for {}: install libx11-data", compose_locale));
  const ComposeState compose(xkb_compose_state_new(table.get(), XKB_COMPOSE_STATE_NO_FLAGS));
  const auto levels = key_levels(keymap.get());
  if (!compose || !levels) return std::unexpected(std::string("out of memory"));

  Characters characters;
  add_direct(characters, levels->main, compose.get());
  add_dead(characters, levels->main, compose.get());
  add_direct(characters, levels->keypad, compose.get());
  std::vector<CharacterKeys> rows;
  rows.reserve(characters.size());
  for (auto& [character, keys] : characters) rows.push_back(keys);
  return Layout(std::string(name), std::move(rows));
}

}  // namespace keys
