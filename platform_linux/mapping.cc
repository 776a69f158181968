#include "platform_linux/mapping.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform_linux/roles.h"

namespace platform_linux {
namespace {

constexpr PressName kNames[] = {
    {"click", false, false},        // GTK 3, GTK 4, Gecko, Chromium, LibreOffice, Java
    {"press", false, false},        // GTK 3 combo boxes, Gecko, Chromium
    {"toggle", false, false},       // GTK 3 and GTK 4 switches
    {"Press", false, false},        // Qt 5 and 6
    {"Toggle", false, false},       // Qt 5 and 6 check boxes and toggle buttons
    {"check", false, false},        // Gecko and Chromium check boxes, unchecked
    {"uncheck", false, false},      // Gecko check boxes, checked
    {"jump", false, false},         // Gecko and Chromium links
    {"switch", false, false},       // Gecko tabs
    {"open", false, false},         // Gecko closed drop-downs
    {"select", false, false},       // Gecko options
    {"push", false, false},         // LibreOffice drop-down buttons
    {"togglePopup", false, false},  // Java combo boxes
    {"activate", true, true},       // GTK 3 and GTK 4; Return on text entries
    {"ShowMenu", true, false}       // Qt 5 and 6 menu buttons and combo boxes
};

}  // namespace

const std::span<const PressName> kPressNames(kNames);

std::optional<std::size_t> press_action(std::span<const std::string> names, uint32_t role,
                                        bool editable_text) {
  bool text_entry = editable_text || is_text_entry(role);
  std::optional<std::size_t> fallback;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const PressName& press : kPressNames) {
      if (names[i] != press.name) continue;
      if (!press.fallback) return i;
      if (!fallback && !(press.not_on_text_entry && text_entry)) fallback = i;
    }
  }
  return fallback;
}

namespace {

// A toolkit whose screen extents are relative to the window: its name, and the first major
// version that does it.
struct WindowRelativeToolkit {
  std::string_view name;  // compared without case
  int from_major;
};

constexpr WindowRelativeToolkit kWindowRelative[] = {
    {"gtk", 4},  // GTK 4.8: "Screen coordinates not supported"; every window reads 0,0
};

// A toolkit whose shown state is not SHOWING: its name, the first major version, the state.
struct ShownState {
  std::string_view name;  // compared without case
  int from_major;
  uint32_t shown;
};

constexpr ShownState kShownStates[] = {
    {"gtk", 4, state::kVisible},  // GTK 4.8: only windows are SHOWING
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The leading decimal number of a version ("4.8.3" is 4); absent without one, or a huge one.
std::optional<int> major_version(std::string_view version) {
  int major = 0;
  std::size_t digits = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    if (++digits > 6) return std::nullopt;
    major = major * 10 + (c - '0');
  }
  if (digits == 0) return std::nullopt;
  return major;
}

constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC in UTF-8

bool is_menu(uint32_t role) {
  return role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_POPUP_MENU;
}

bool is_menu_part(uint32_t role) {
  return is_menu(role) || role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM ||
         role == ATSPI_ROLE_RADIO_MENU_ITEM || role == ATSPI_ROLE_TEAROFF_MENU_ITEM;
}

}  // namespace

bool window_relative_extents(std::string_view toolkit, std::string_view version) {
  std::optional<int> major = major_version(version);
  if (!major) return false;
  for (const WindowRelativeToolkit& row : kWindowRelative)
    if (same_name(toolkit, row.name) && *major >= row.from_major) return true;
  return false;
}

std::optional<std::pair<int32_t, int32_t>> screen_origin(int32_t x, int32_t y, int32_t dx,
                                                         int32_t dy) {
  constexpr int64_t kLowest = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHighest = std::numeric_limits<int32_t>::max();
  if (x == kLowest || y == kLowest) return std::nullopt;
  const int64_t moved_x = int64_t{x} + dx;
  const int64_t moved_y = int64_t{y} + dy;
  if (moved_x <= kLowest || moved_x > kHighest || moved_y <= kLowest || moved_y > kHighest)
    return std::nullopt;
  return std::make_pair(static_cast<int32_t>(moved_x), static_cast<int32_t>(moved_y));
}

ToolkitRules toolkit_rules(std::string_view toolkit, std::string_view version) {
  ToolkitRules rules;
  rules.window_extents = window_relative_extents(toolkit, version);
  if (std::optional<int> major = major_version(version))
    for (const ShownState& row : kShownStates)
      if (same_name(toolkit, row.name) && *major >= row.from_major) rules.shown = row.shown;
  return rules;
}

std::optional<std::string> seen_text(std::string_view text) {
  std::string seen;
  seen.reserve(text.size());
  bool replaced = false;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, kObjectReplacement.size()) == kObjectReplacement) {
      replaced = true;
      at += kObjectReplacement.size();
    } else {
      seen.push_back(text[at++]);
    }
  }
  if (replaced && seen.empty()) return std::nullopt;
  return seen;
}

bool in_closed_menu(uint32_t role, StateBits states, uint32_t parent_role,
                    StateBits parent_states) {
  if (has_state(states, state::kShowing) || !has_state(parent_states, state::kShowing))
    return false;
  return is_menu_part(role) || is_menu(parent_role);
}

}  // namespace platform_linux
