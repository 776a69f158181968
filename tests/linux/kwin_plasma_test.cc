// KWin's window list turned into the session's windows: which of its entries are native windows,
// and which are its copies of X11 windows that the X server's list names instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_linux/windows/kwin/plasma.h"

namespace {

namespace kwin = platform_linux::windows::kwin;
using platform_linux::windows::Rect;
using platform_linux::windows::Window;

TEST(KWinCaption, IsTheTitleOrTheTitleWithKWinsNumber) {
  struct Case {
    const char* caption;
    const char* title;
    bool same;
  };
  const Case cases[] = {
      {"axline fixture", "axline fixture", true},
      {"axline fixture <2>\u200e", "axline fixture", true},
      {"axline fixture <12>\u200e", "axline fixture", true},
      {"axline fixture <2>", "axline fixture", false},  // no mark: a title of its own
      {"axline fixture <>\u200e", "axline fixture", false},
      {"axline fixture <02>\u200e", "axline fixture", false},
      {"axline fixture <2a>\u200e", "axline fixture", false},
      {"axline fixture 2", "axline fixture", false},
      {"axline", "axline fixture", false},
      {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kwin::same_caption(c.caption, c.title), c.same) << c.caption << " / " << c.title;
}

kwin::PlasmaWindow told(uint32_t id, pid_t pid, const std::string& title, Rect geometry) {
  kwin::PlasmaWindow window;
  window.id = id;
  window.pid = pid;
  window.has_pid = true;
  window.title = title;
  window.geometry = geometry;
  window.has_geometry = true;
  return window;
}

Window x11_window(unsigned long number, pid_t pid, const std::string& title, Rect bounds,
                  Rect frame) {
  Window window;
  window.number = number;
  window.pid = pid;
  window.title = title;
  window.bounds = bounds;
  window.frame = frame;
  window.mapped = true;
  return window;
}

TEST(KWinMerge, NativeWindowsUnderKWinIdsAndX11WindowsOnlyUnderTheirX11Ids) {
  const Rect at{40, 30, 480, 560};
  std::vector<kwin::PlasmaWindow> plasma = {
      told(1, 100, "native", {400, 232, 480, 560}),
      // KWin's copy of the X11 window below, with the pid its client wrote.
      told(3, 666, "app <2>\u200e", at),
      // Its copy of an X11 window whose frame is what KWin reports.
      told(4, 666, "framed", {10, 10, 100, 120}),
  };
  std::vector<Window> x11 = {
      x11_window(0x400003, 200, "app", at, at),
      x11_window(0x400010, 201, "framed", {12, 30, 96, 98}, {10, 10, 100, 120})};
  std::vector<Window> windows = kwin::merge(plasma, x11);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].number, 1u);
  EXPECT_EQ(windows[0].pid, 100);
  EXPECT_TRUE(windows[0].mapped);
  ASSERT_TRUE(windows[0].surface.has_value());
  EXPECT_EQ(windows[0].surface->x, 400);
  EXPECT_EQ(windows[0].surface->y, 232);
  EXPECT_EQ(windows[0].bounds.width, 480);
  EXPECT_EQ(windows[1].number, 0x400003u);
  EXPECT_EQ(windows[1].pid, 200);
  EXPECT_FALSE(windows[1].surface.has_value());
  EXPECT_EQ(windows[2].number, 0x400010u);
  EXPECT_EQ(windows[2].pid, 201);
}

TEST(KWinMerge, LeavesOutWhatIsNoWindow) {
  kwin::PlasmaWindow no_pid = told(1, -1, "a", {0, 0, 10, 10});
  no_pid.has_pid = false;
  kwin::PlasmaWindow no_geometry = told(2, 10, "b", {});
  no_geometry.has_geometry = false;
  std::vector<kwin::PlasmaWindow> plasma = {
      no_pid,
      no_geometry,
      told(0, 10, "id zero", {0, 0, 10, 10}),
      // A KWin id that is also an X11 id would be two windows under one number.
      told(0x400003, 10, "clash", {0, 0, 10, 10}),
      // Same title as an X11 window but elsewhere: a native window of its own.
      told(7, 10, "app", {300, 300, 50, 50}),
  };
  std::vector<Window> x11 = {x11_window(0x400003, 200, "app", {0, 0, 20, 20}, {0, 0, 20, 20})};
  std::vector<Window> windows = kwin::merge(plasma, x11);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].number, 7u);
  EXPECT_EQ(windows[1].number, 0x400003u);
}

}  // namespace
