// A GTK 4 top level that draws its own frame (a header bar) keeps a margin around that frame
// inside its X11 window: a shadow the compositor shows through, or without a compositor a strip
// it paints itself for resizing. GTK 4's window coordinates start at the frame, not at the
// window, so the margin is added to every position read in them. What is decided here needs no
// bus and no display.
#pragma once

#include <cstdint>
#include <optional>

#include "platform_linux/rect.h"

namespace platform_linux::frame_margin {

// The widest margin on one side taken as a frame's: GTK's shadows and resize strips are
// narrower (measured: 61, 61, 55 and 67 px under GNOME Shell on X11, 5 px without a compositor).
// A window larger than its top level by more is not corrected.
inline constexpr int32_t kMaxMargin = 128;

struct Placement {
  Rect window;     // where the window's own node lies on the screen
  int32_t dx = 0;  // where window coordinates start, from the X11 window's corner
  int32_t dy = 0;
};

// The top level's place in its X11 window, from what the server says of the window (`client`,
// in root coordinates) and the size the toolkit gives its top level. The window being larger
// than the top level is the margin. When `frame_extents` (the window's _GTK_FRAME_EXTENTS, which
// any client may write) accounts for exactly that margin, the margin is a shadow: the frame lies
// inside it, and the window's node is the frame. Otherwise (no compositor: GTK writes none) the
// margin is painted, evenly around the frame, and the node is the whole window. Absent when the
// window is smaller than the top level or larger by more than kMaxMargin a side: something other
// than a margin, left as the toolkit says.
std::optional<Placement> place(const Rect& client, int32_t toplevel_width, int32_t toplevel_height,
                               const std::optional<Margins>& frame_extents);

}  // namespace platform_linux::frame_margin
