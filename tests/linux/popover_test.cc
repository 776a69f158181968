// Which popup surface a GTK 4 popover shows on, and where its items then lie on the screen.
#include "platform_linux/popover.h"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform_linux::Rect;
using platform_linux::popover::Kind;
using platform_linux::windows::Window;

// Checks the popover helpers on tables of hand-made windows and rectangles, without asking an X
// server or a running application. One test sorts accessibility roles into kinds, the next picks
// the window a popover shows on, and the last uses such a window's position to turn window
// coordinates into screen coordinates. In the last two an empty optional means no answer. The
// builder here gives a window one rectangle as both bounds and frame.
Window popup(unsigned long number, pid_t pid, Rect bounds, bool mapped = true) {
  Window window;
  window.number = number;
  window.pid = pid;
  window.bounds = bounds;
  window.frame = bounds;
  window.mapped = mapped;
  return window;
}

TEST(PopoverRoles, MenusArePopoversAndFillersAndDialogsMayBe) {
  // The last row lies 5 past the last role the header defines: a number from outside the
  // enumeration must read as none too.
  const std::vector<std::pair<uint32_t, Kind>> cases = {
      {ATSPI_ROLE_MENU, Kind::menu},
      {ATSPI_ROLE_POPUP_MENU, Kind::menu},
      {ATSPI_ROLE_FILLER, Kind::perhaps},
      {ATSPI_ROLE_DIALOG, Kind::perhaps},
      {ATSPI_ROLE_MENU_ITEM, Kind::none},
      {ATSPI_ROLE_MENU_BAR, Kind::none},
      {ATSPI_ROLE_PANEL, Kind::none},
      {ATSPI_ROLE_PUSH_BUTTON, Kind::none},
      {ATSPI_ROLE_FRAME, Kind::none},
      {ATSPI_ROLE_INVALID, Kind::none},
      {ATSPI_ROLE_LAST_DEFINED + 5u, Kind::none},
  };
  for (const auto& [role, kind] : cases)
    EXPECT_EQ(platform_linux::popover::kind_of_role(role), kind) << role;
}

TEST(PopoverSurface, OnlyOneMappedWindowOfTheProcessWithThePopoversSizeIsIt) {
  // GTK 4.8 on X11, measured: the fixture's popover menu reads 342,278 127x120 in window
  // coordinates (its menu button's origin) and shows on a 127x120 window at 318,310.
  const Rect popover{342, 278, 127, 120};
  // The same size, but 24 left of and 32 below the popover's own numbers, so position cannot
  // decide the match.
  const Rect shown{318, 310, 127, 120};
  struct Case {
    const char* what;
    std::vector<Window> popups;
    pid_t pid;
    Rect extents;
    std::optional<Rect> surface;
  };
  // Equal process ids are not enough: -1 on both sides gives no surface, and neither does a 0x0
  // popover beside a 0x0 window. Two windows of 127x120 give none either, rather than the first.
  const std::vector<Case> cases = {
      {"the one", {popup(1, 100, {0, 0, 1, 1}), popup(2, 100, shown)}, 100, popover, shown},
      {"none listed", {}, 100, popover, std::nullopt},
      {"a pixel off in width", {popup(2, 100, {318, 310, 128, 120})}, 100, popover, std::nullopt},
      {"a pixel off in height", {popup(2, 100, {318, 310, 127, 119})}, 100, popover, std::nullopt},
      {"another process's", {popup(2, 200, shown)}, 100, popover, std::nullopt},
      {"another process's beside ours",
       {popup(2, 200, {0, 0, 127, 120}), popup(3, 100, shown)},
       100,
       popover,
       shown},
      {"unmapped", {popup(2, 100, shown, false)}, 100, popover, std::nullopt},
      {"two of one size",
       {popup(2, 100, shown), popup(3, 100, {5, 5, 127, 120})},
       100,
       popover,
       std::nullopt},
      {"no owner known", {popup(2, -1, shown)}, -1, popover, std::nullopt},
      {"a popover of no size",
       {popup(2, 100, {318, 310, 0, 0})},
       100,
       {342, 278, 0, 0},
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Rect> found = platform_linux::popover::surface_of(c.popups, c.pid, c.extents);
    // A mismatch ends the whole test here, so below this line either both optionals hold a value
    // or neither does.
    ASSERT_EQ(found.has_value(), c.surface.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->x, c.surface->x) << c.what;
      EXPECT_EQ(found->y, c.surface->y) << c.what;
    }
  }
}

TEST(PopoverSurface, AnItemLiesAtTheSurfacePlusItsOffsetInsideThePopover) {
  using platform_linux::popover::on_screen;
  using platform_linux::popover::placed_like_popover;
  const Rect popover{342, 278, 127, 120};
  // At its menu button's origin; its content is not.
  EXPECT_TRUE(placed_like_popover(popover, {342, 278, 78, 34}));
  // The sizes differ in both checks, so the origin decides: 351,298 is 9 right of and 20 below
  // 342,278.
  EXPECT_FALSE(placed_like_popover({351, 298, 109, 90}, popover));
  struct Case {
    const char* what;
    Rect extents, popover, surface;
    std::optional<std::pair<int32_t, int32_t>> at;
  };
  // The first row is 318 + (363 - 342) = 339 and 310 + (298 - 278) = 330. For the offset beyond 32
  // bits, wrapping arithmetic would come back to a believable 361. In the last row the offset
  // still fits, but adding 400 ends 48 past INT32_MAX.
  const std::vector<Case> cases = {
      {"the first item", {363, 298, 85, 30}, popover, {318, 310, 127, 120}, std::pair{339, 330}},
      {"the popover itself", popover, popover, {318, 310, 127, 120}, std::pair{318, 310}},
      {"a surface left of the screen",
       {363, 298, 85, 30},
       popover,
       {-400, -20, 127, 120},
       std::pair{-379, 0}},
      {"off screen", {INT32_MIN, 298, 85, 30}, popover, {318, 310, 127, 120}, std::nullopt},
      {"an offset beyond 32 bits",
       {363, 298, 85, 30},
       {INT32_MIN + 1, 278, 127, 120},
       {INT32_MAX, 310, 127, 120},
       std::nullopt},
      {"a sum beyond 32 bits",
       {INT32_MAX - 10, 298, 85, 30},
       popover,
       {400, 310, 127, 120},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(on_screen(c.extents, c.popover, c.surface), c.at) << c.what;
}

}  // namespace
