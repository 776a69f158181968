#include "platform_linux/windows/wayland/shadow.h"

#include <algorithm>
#include <cstdint>

namespace platform_linux::windows {

std::optional<Rect> shadowed_surface(const Rect& frame, const SurfaceLayout& layout) {
  // In 64 bits: every number here is the application's.
  const int64_t spare_x = int64_t{layout.toplevel.width} - frame.width;
  const int64_t spare_y = int64_t{layout.toplevel.height} - frame.height;
  if (spare_x < 0 || spare_y < 0 || (spare_x == 0 && spare_y == 0)) return std::nullopt;
  if (spare_x > 2 * kMaxShadow || spare_y > 2 * kMaxShadow) return std::nullopt;
  // The shadow's split between the sides: a toolkit offsets it downwards (GTK 3's is 3 px
  // narrower above than below), so the middle is only the guess when nothing better is known.
  int64_t left = spare_x / 2;
  int64_t top = spare_y / 2;
  // The window's content fills the frame to its sides and its bottom edge (a header bar, when
  // the toolkit lists it, above it): so the children's extent, inside the top-level, tells
  // where the frame lies, less a border the window may keep inside its frame on every side.
  bool any = false;
  int64_t min_x = 0, max_x = 0, max_y = 0;
  for (std::size_t i = 0; i < layout.children.size() && i < kMaxLayoutChildren; ++i) {
    const Rect& child = layout.children[i];
    if (child.width <= 0 || child.height <= 0) continue;
    const int64_t x = int64_t{child.x} - layout.toplevel.x;
    const int64_t y = int64_t{child.y} - layout.toplevel.y;
    const int64_t right = x + child.width, bottom = y + child.height;
    if (x < 0 || y < 0 || right > layout.toplevel.width || bottom > layout.toplevel.height)
      continue;
    min_x = any ? std::min(min_x, x) : x;
    max_x = any ? std::max(max_x, right) : right;
    max_y = any ? std::max(max_y, bottom) : bottom;
    any = true;
  }
  if (any) {
    const int64_t border = std::max<int64_t>(0, (frame.width - (max_x - min_x)) / 2);
    const int64_t at_left = min_x - border;
    const int64_t at_top = max_y - frame.height + border;
    if (at_left >= 0 && at_left <= spare_x && at_top >= 0 && at_top <= spare_y) {
      left = at_left;
      top = at_top;
    }
  }
  auto coordinate = [](int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
  };
  return Rect{coordinate(frame.x - left), coordinate(frame.y - top), layout.toplevel.width,
              layout.toplevel.height};
}

}  // namespace platform_linux::windows
