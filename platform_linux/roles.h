// The role table: what each AT-SPI role number stands for on this side.
//
// Pure data over the role numbers of the AT-SPI protocol (GetRole's answer), so it needs no bus
// and no library enum: a number from another process is looked up, never cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform_linux {

// What one role number stands for.
struct RoleRow {
  std::string_view name;             // the "AXRole"; empty: an element of this role is no node
  std::string_view multi_line_name;  // the "AXRole" with the multi-line state, when it differs
  uint8_t traits = 0;                // kTextEntry, kCheckable, kWindow
};

// A text entry: its "activate" action means "the user hit Return", not a press.
inline constexpr uint8_t kTextEntry = 1;
// A checkable control: its value is 1 or 0 from the checked state.
inline constexpr uint8_t kCheckable = 2;
// A window role: a window at the top level, a container inside one.
inline constexpr uint8_t kWindow = 4;

// The number of rows: role numbers from 0 up to this (exclusive) have one.
std::size_t role_count();

// The row of `role`; the empty row (no name, no traits) for a number beyond the table.
const RoleRow& role_row(uint32_t role);

// The macOS role name ("AXButton", ...) that stands for `role`, paired as the W3C Core
// Accessibility API Mappings pair them; "AXGroup" for containers and "AXUnknown" for roles with
// no counterpart. Plain text is a text field on one line and a text area on several. Where the
// element sits counts too: a top-level element (a child of its application) whose role is a
// container is a window (Qt's windows are fillers), and a window role below the top level is a
// container (Qt's inner frames), as a window's tree on macOS holds one window. Empty for the
// invalid role and for numbers beyond the table: an element whose role cannot be named is no
// node.
std::string_view mac_role(uint32_t role, bool multi_line, bool top_level);

inline bool is_text_entry(uint32_t role) {
  return (role_row(role).traits & kTextEntry) != 0;
}
inline bool is_checkable(uint32_t role) {
  return (role_row(role).traits & kCheckable) != 0;
}

}  // namespace platform_linux
