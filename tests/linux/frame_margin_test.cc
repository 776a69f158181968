// Where a GTK 4 top level that draws its own frame lies inside its X11 window.
#include "platform_linux/frame_margin.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

namespace {

using platform_linux::Margins;
using platform_linux::Rect;
using platform_linux::frame_margin::place;

// Runs place() over one table and compares the answers field by field. A row with no expected
// window means the call must answer nothing for that input.
TEST(FrameMargin, TheMarginIsTheShadowWhenTheWindowSaysSoElsePaintedEvenlyAround) {
  struct Case {
    const char* what;
    Rect client;
    int32_t width, height;  // the top level's, in window coordinates
    std::optional<Margins> frame_extents;
    // Expected: the window node, and where window coordinates start from the X11 corner.
    std::optional<Rect> window;
    int32_t dx, dy;
  };
  const Rect editor{100, 80, 700, 520};  // gnome-text-editor 43 without a compositor, measured
  // The margin is what the client has beyond the top level. For the editor that is 700 - 690 = 10
  // and 520 - 510 = 10, so dx and dy are 5 and the node keeps the whole client. Extents that add
  // up shrink the node instead: 822 - 700 = 61 + 61 and 642 - 520 = 55 + 67 put it at 228 + 61 =
  // 289, 134 + 55 = 189. An odd 11 rounds down to 5. The limit is per side: 256 gives 128 and
  // passes, 258 gives 129 and yields nothing, with or without extents.
  const std::vector<Case> cases = {
      {"no margin: the window is the top level",
       {10, 20, 300, 200},
       300,
       200,
       std::nullopt,
       Rect{10, 20, 300, 200},
       0,
       0},
      {"painted margin, no property", editor, 690, 510, std::nullopt, editor, 5, 5},
      // gnome-text-editor 43 under GNOME Shell on X11 (a compositor), measured.
      {"a shadow the property accounts for",
       {228, 134, 822, 642},
       700,
       520,
       Margins{61, 61, 55, 67},
       Rect{289, 189, 700, 520},
       61,
       55},
      {"a property that does not add up is not believed", editor, 690, 510, Margins{3, 4, 3, 4},
       editor, 5, 5},
      {"a property adding up with a negative side", editor, 690, 510, Margins{-5, 15, 5, 5}, editor,
       5, 5},
      {"a property over the widest margin",
       {0, 0, 700 + 258, 520},
       700,
       520,
       Margins{129, 129, 0, 0},
       std::nullopt,
       0,
       0},
      {"an odd margin", {0, 0, 701, 521}, 690, 510, std::nullopt, Rect{0, 0, 701, 521}, 5, 5},
      {"the window smaller than the top level",
       {0, 0, 680, 520},
       690,
       510,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"a margin beyond 128 a side",
       {0, 0, 700 + 258, 520},
       700,
       520,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"128 a side is still a margin",
       {0, 0, 956, 520},
       700,
       520,
       std::nullopt,
       Rect{0, 0, 956, 520},
       128,
       0},
      {"a corner that would leave 32 bits",
       {INT32_MAX - 10, 0, 700, 520},
       690,
       510,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"a negative top-level size", {0, 0, 700, 520}, -1, 510, std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<platform_linux::frame_margin::Placement> placed =
        place(c.client, c.width, c.height, c.frame_extents);
    // Fatal on a mismatch, because the lines below dereference c.window after testing placed
    // alone. Rows without a placement end here, so their zero dx and dy are not compared.
    ASSERT_EQ(placed.has_value(), c.window.has_value());
    if (!placed) continue;
    EXPECT_EQ(placed->window.x, c.window->x);
    EXPECT_EQ(placed->window.y, c.window->y);
    EXPECT_EQ(placed->window.width, c.window->width);
    EXPECT_EQ(placed->window.height, c.window->height);
    EXPECT_EQ(placed->dx, c.dx);
    EXPECT_EQ(placed->dy, c.dy);
  }
}

}  // namespace
