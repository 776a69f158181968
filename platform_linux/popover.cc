/*
 * Ties a GTK 4 popover's accessible to the X11 surface that shows it, and turns extents counted
 * from the popover's parent into screen positions. Role and placement say what may be a popover,
 * surface_of() finds its surface's bounds, and on_screen() moves an object by the offset between
 * the two.
 */
#include "platform_linux/popover.h"

#include <atspi/atspi-constants.h>

#include <limits>
#include <utility>

#include "platform_linux/mapping.h"

namespace platform_linux::popover {

Kind kind_of_role(uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return Kind::menu;
    // GTK 4.8 gives a plain GtkPopover the filler role, as it does to any widget without a role
    // of its own; an application may make a popover a dialog.
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_DIALOG:
      return Kind::perhaps;
    default:
      return Kind::none;
  }
}

// Sizes are not compared, so an ordinary child at its parent's corner passes too.
bool placed_like_popover(const Rect& extents, const Rect& parent) {
  return extents.x == parent.x && extents.y == parent.y;
}

std::optional<Rect> surface_of(const std::vector<windows::Window>& popups, pid_t pid,
                               const Rect& extents) {
  if (pid <= 0 || extents.width <= 0 || extents.height <= 0) return std::nullopt;
  std::optional<Rect> found;
  for (const windows::Window& popup : popups) {
    if (!popup.mapped || popup.pid != pid || popup.bounds.width != extents.width ||
        popup.bounds.height != extents.height)
      continue;
    if (found) return std::nullopt;
    found = popup.bounds;
  }
  return found;
}

std::optional<std::pair<int32_t, int32_t>> on_screen(const Rect& extents, const Rect& popover,
                                                     const Rect& surface) {
  constexpr int64_t kLowest = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHighest = std::numeric_limits<int32_t>::max();
  if (extents.x == kLowest || extents.y == kLowest) return std::nullopt;
  // Subtracted in 64 bits, as the difference of two 32-bit values can overflow. With the surface
  // at x 500 and the popover at 20, dx is 480, and an item at 30 lands on 510.
  const int64_t dx = int64_t{surface.x} - popover.x;
  const int64_t dy = int64_t{surface.y} - popover.y;
  // Keeps the casts below lossless; screen_origin() checks the sums.
  if (dx < kLowest || dx > kHighest || dy < kLowest || dy > kHighest) return std::nullopt;
  return screen_origin(extents.x, extents.y, static_cast<int32_t>(dx), static_cast<int32_t>(dy));
}

}  // namespace platform_linux::popover
