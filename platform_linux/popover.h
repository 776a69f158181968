// GTK 4 popovers on X11: a popover is a surface of its own (an override-redirect window of the
// application's X client), but GTK 4 reports its content's extents in window coordinates that
// start from the popover's parent: the popover itself lies at its parent's origin with its
// surface's size, and each item at its offset inside the popover from there. On the screen an
// item lies at the popover surface's position plus that offset. What is decided here needs no
// bus and no display.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform_linux/rect.h"
#include "platform_linux/windows/windows.h"

namespace platform_linux::popover {

// What an object's role says of it being a popover.
enum class Kind {
  none,     // no popover has this role
  menu,     // a menu (GtkPopoverMenu): below a window, every one is a popover
  perhaps,  // a filler or dialog (GtkPopover, its subclasses): one only if a surface matches
};
Kind kind_of_role(uint32_t role);

// The popover an object lies in: its extents, and the popup surface that shows it when one is
// found.
struct Found {
  Rect extents;
  std::optional<Rect> surface;
};

// Whether an object with `extents` is placed as GTK 4 places a popover: at its parent's origin.
bool placed_like_popover(const Rect& extents, const Rect& parent);

// The popup surface among `popups` that a popover of process `pid` with `extents` is: mapped,
// created by that process, of the popover's exact size. Absent when none is, or more than one
// (two open popovers of one size cannot be told apart by what the server says).
std::optional<Rect> surface_of(const std::vector<windows::Window>& popups, pid_t pid,
                               const Rect& extents);

// Where an object with `extents` inside a popover with `popover` extents lies on the screen, when
// the popover's surface lies at `surface`; absent when off screen or beyond 32 bits.
std::optional<std::pair<int32_t, int32_t>> on_screen(const Rect& extents, const Rect& popover,
                                                     const Rect& surface);

}  // namespace platform_linux::popover
