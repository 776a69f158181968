/*
 * Takes the size difference between window and top level as the margin, rejects implausible ones,
 * then chooses between a frame inset by matching extents and the whole window.
 */
#include "platform_linux/frame_margin.h"

#include <climits>

namespace platform_linux::frame_margin {

std::optional<Placement> place(const Rect& client, int32_t toplevel_width, int32_t toplevel_height,
                               const std::optional<Margins>& frame_extents) {
  const int64_t wide = int64_t{client.width} - toplevel_width;
  const int64_t high = int64_t{client.height} - toplevel_height;
  // The limit covers both sides together: a difference of 256 passes, 257 does not.
  if (wide < 0 || high < 0 || wide > 2 * kMaxMargin || high > 2 * kMaxMargin) return std::nullopt;
  // Every position is the window's corner plus at most a margin; none may leave 32 bits.
  if (int64_t{client.x} + kMaxMargin > INT32_MAX || int64_t{client.y} + kMaxMargin > INT32_MAX)
    return std::nullopt;
  auto side = [](int32_t margin) { return margin >= 0 && margin <= kMaxMargin; };
  // Sides are checked singly because -10 and 132 would also sum to 122; a mismatch falls through
  // to the even split.
  if (frame_extents && side(frame_extents->left) && side(frame_extents->right) &&
      side(frame_extents->top) && side(frame_extents->bottom) &&
      int64_t{frame_extents->left} + frame_extents->right == wide &&
      int64_t{frame_extents->top} + frame_extents->bottom == high) {
    // Cannot overflow: each offset is at most kMaxMargin, checked above.
    Rect frame{client.x + frame_extents->left, client.y + frame_extents->top, toplevel_width,
               toplevel_height};
    return Placement{frame, frame_extents->left, frame_extents->top};
  }
  // An odd difference rounds down: 11 gives 5.
  return Placement{client, static_cast<int32_t>(wide / 2), static_cast<int32_t>(high / 2)};
}

}  // namespace platform_linux::frame_margin
