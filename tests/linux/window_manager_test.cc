// Window numbers under a real reparenting window manager (openbox): AT-SPI then reports frame
// rectangles, and the X11 top-levels come from _NET_CLIENT_LIST.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_macos/ax/api.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/window_numbers.h"

namespace {

using linux_tests::Child;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using linux_tests::window_manager_running;
using linux_tests::window_numbers;
using namespace std::chrono_literals;

// Whether the window manager put a frame around `window` (its parent is no longer the root).
bool framed(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  bool ok = XQueryTree(display, window, &root, &parent, &children, &count) != 0;
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return ok && parent != root;
}

TEST(UnderAWindowManager, WindowNumbersAreTheClientWindows) {
  Child window_manager({AXLINE_OPENBOX_PATH, "--sm-disable"});
  ASSERT_TRUE(eventually(window_manager_running, 20s)) << window_manager.standard_error();

  FixtureApp app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(
      eventually([&] { return framed(app.main_window()) && framed(app.second_window()); }, 10s));
  std::vector<CGWindowID> numbers;
  ASSERT_TRUE(eventually(
      [&] {
        numbers = window_numbers(app.pid());
        return numbers.size() == 2 && numbers[0] != 0 && numbers[1] != 0;
      },
      20s));
  EXPECT_EQ(numbers, (std::vector<CGWindowID>{static_cast<CGWindowID>(app.main_window()),
                                              static_cast<CGWindowID>(app.second_window())}));
  EXPECT_EQ(platform_cf::fault_count(), 0u);
  window_manager.terminate();
}

}  // namespace
