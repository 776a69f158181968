// The rules that turn what an accessible tells over AT-SPI into what a node reads: which action
// presses it, whether a person can use it, whether its text can be set. Each rule is one table
// or one expression over plain data (state bits, action names, interfaces), written once for
// every toolkit, so it needs no bus and each toolkit's spelling is a row, not a code path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform_linux {

// AT-SPI state numbers: bit positions in the two 32-bit words GetState answers.
namespace state {
inline constexpr uint32_t kChecked = 4;
inline constexpr uint32_t kDefunct = 6;
inline constexpr uint32_t kEditable = 7;
inline constexpr uint32_t kEnabled = 8;
inline constexpr uint32_t kMultiLine = 17;
inline constexpr uint32_t kPressed = 20;
inline constexpr uint32_t kSensitive = 24;
inline constexpr uint32_t kShowing = 25;
inline constexpr uint32_t kVisible = 30;
inline constexpr uint32_t kIndeterminate = 32;
}  // namespace state

// A state set: bit n stands for state number n.
using StateBits = uint64_t;

constexpr StateBits state_bit(uint32_t number) {
  return number < 64 ? StateBits{1} << number : 0;
}
constexpr bool has_state(StateBits states, uint32_t number) {
  return (states & state_bit(number)) != 0;
}
// GetState's two words, low word first.
constexpr StateBits state_bits(uint32_t low, uint32_t high) {
  return static_cast<StateBits>(low) | (static_cast<StateBits>(high) << 32);
}

// One action name that presses a control.
struct PressName {
  std::string_view name;  // compared exactly, case and all
  // A fallback presses only when the control has no primary press name.
  bool fallback = false;
  // Not a press on a text entry (a role with kTextEntry, or anything with EditableText).
  bool not_on_text_entry = false;
};

// Every toolkit's press-like action names (platform_linux/README.md says who uses which).
extern const std::span<const PressName> kPressNames;

// The index, among `names` (the accessible's actions in its own order), of the one that presses
// it: the first primary press name, else the first fallback that applies; absent when none does.
// `role` is the AT-SPI role number; `editable_text` whether the accessible serves EditableText.
std::optional<std::size_t> press_action(std::span<const std::string> names, uint32_t role,
                                        bool editable_text);

// Whether a person can use the control: it is sensitive to input, and not defunct. ENABLED is
// not asked: GTK 4 never sets it, and GTK 3 drops it from an inconsistent check box that still
// takes clicks; without SENSITIVE a control is greyed out in every toolkit. The one exception is
// text that says it is ENABLED and EDITABLE: LibreOffice's document text (Writer's paragraphs)
// never carries SENSITIVE, and a person types there.
constexpr bool reads_enabled(StateBits states) {
  bool usable = has_state(states, state::kSensitive) ||
                (has_state(states, state::kEnabled) && has_state(states, state::kEditable));
  return usable && !has_state(states, state::kDefunct);
}

// A checkable control's value: checked, or pressed for toggle buttons that say so.
constexpr bool reads_checked(StateBits states) {
  return has_state(states, state::kChecked) || has_state(states, state::kPressed);
}

// Whether the text ("AXValue", "AXSelectedText") can be set: the accessible serves EditableText
// and says it is editable, and is not defunct.
constexpr bool text_settable(StateBits states, bool editable_text) {
  return editable_text && has_state(states, state::kEditable) &&
         !has_state(states, state::kDefunct);
}

// Whether the application's extents asked in screen coordinates come back relative to the top-level
// window's client area instead, from the toolkit the application names (org.a11y.atspi.Application
// ToolkitName and Version): GTK from version 4 on, which has no screen coordinates at all. The name
// compares without case (GTK 3 says "gtk", GTK 4 "GTK").
bool window_relative_extents(std::string_view toolkit, std::string_view version);

// Where an accessible lies on screen, from the origin of its extents moved by (dx, dy): the
// origin of its top-level window's client area for a toolkit whose extents are window-relative,
// else nothing. Absent when either coordinate is INT32_MIN, which toolkits report for an object
// that is not on screen, and when a sum leaves 32 bits or lands on INT32_MIN, which would read
// as off screen in turn.
std::optional<std::pair<int32_t, int32_t>> screen_origin(int32_t x, int32_t y, int32_t dx = 0,
                                                         int32_t dy = 0);

// What differs per toolkit, from the name and version its application gives (as above).
struct ToolkitRules {
  // Extents come relative to the top-level window: they are asked in window coordinates (which
  // the toolkit serves without complaint) and the window's own position is added.
  bool window_extents = false;
  // The state that says an object is on a person's screen: SHOWING where the toolkit keeps it
  // (GTK 3, Qt, LibreOffice, the browsers), VISIBLE for GTK 4, which marks only its windows
  // SHOWING.
  uint32_t shown = state::kShowing;
};
ToolkitRules toolkit_rules(std::string_view toolkit, std::string_view version);

// Whether a child is left out of the tree with everything below it because a person cannot see
// it: it lacks the toolkit's shown state while its parent has it (a closed popover, a hidden
// notebook page, a tree view's rows out of sight). A parent that is not shown itself says
// nothing about its children, so they stay.
constexpr bool unseen_child(StateBits states, StateBits parent_states, uint32_t shown) {
  return !has_state(states, shown) && has_state(parent_states, shown);
}

// The text a person sees in an accessible's text: `text` without its object-replacement
// characters (U+FFFC), each of which stands for an embedded child that is a node of its own.
// Absent when the text held such characters and nothing else: a container whose content is
// its children has no value of its own.
std::optional<std::string> seen_text(std::string_view text);

// Whether an element belongs to a closed menu and is left out of the tree with everything below
// it: it is not showing while its parent is, and it is a menu or menu item, or a child of a menu
// (a separator, say). A closed menu's items keep VISIBLE but lose SHOWING; the parent's SHOWING
// keeps toolkits that set SHOWING on windows only (GTK 4) out of the rule. `role` and
// `parent_role` are AT-SPI role numbers.
bool in_closed_menu(uint32_t role, StateBits states, uint32_t parent_role, StateBits parent_states);

}  // namespace platform_linux
