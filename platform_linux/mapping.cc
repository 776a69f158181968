#include "platform_linux/mapping.h"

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

}  // namespace platform_linux
