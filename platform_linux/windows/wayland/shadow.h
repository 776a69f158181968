// Where a native Wayland window's surface lies when its compositor names only the frame (the
// window geometry) and the toolkit draws a client-side shadow around it (GTK 3 with a header
// bar): the toolkit counts its extents from the surface, shadow included.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform_linux/rect.h"

namespace platform_linux::windows {

// What the toolkit reports of a top-level window: its own extents and those of its first
// children, as it reports them (counted from the surface).
struct SurfaceLayout {
  Rect toplevel;
  std::vector<Rect> children;
};

// The children read, and the widest shadow taken for one (each side); a wider margin is no
// shadow but a toolkit reporting nonsense.
inline constexpr std::size_t kMaxLayoutChildren = 4;
inline constexpr int kMaxShadow = 256;

// The surface on the screen for a window whose frame the compositor puts at `frame`, given what
// the toolkit reports; absent when the top-level is not larger than the frame (no shadow, the
// surface is the frame) or larger by more than kMaxShadow on a side.
std::optional<Rect> shadowed_surface(const Rect& frame, const SurfaceLayout& layout);

}  // namespace platform_linux::windows
