// Window numbers under a real reparenting window manager (openbox): AT-SPI then reports frame
// rectangles, and the X11 top-levels come from _NET_CLIENT_LIST.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"
#include "tests/linux/applications.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/window_numbers.h"

namespace {

using linux_tests::Child;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using linux_tests::window_manager_running;
using linux_tests::window_numbers;
using platform_macos::ax::Owned;
using namespace std::chrono_literals;

// Xlib's default handler ends the process on any protocol error. The fixture's windows can be
// gone or replaced by the time the test asks about them (the window manager reparents them, GTK 4
// may remake its surface), which is an answer to try again on, not a reason to exit.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}
Display* open_display() {
  XSetErrorHandler(ignore_x_error);
  return XOpenDisplay(nullptr);
}

// Whether the window manager put a frame around `window` (its parent is no longer the root).
bool framed(unsigned long window) {
  Display* display = open_display();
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
  AXLINE_NEEDS_APPLICATIONS({"openbox", AXLINE_OPENBOX_PATH});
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

// Where the client window `window` lies on the screen, as the X server says.
std::optional<std::pair<int, int>> client_origin(unsigned long window) {
  Display* display = open_display();
  if (display == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  bool ok =
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0;
  XCloseDisplay(display);
  if (!ok) return std::nullopt;
  return std::make_pair(x, y);
}

void move(unsigned long window, int x, int y) {
  Display* display = open_display();
  if (display == nullptr) return;
  XMoveWindow(display, window, x, y);
  XSync(display, False);
  XCloseDisplay(display);
}

// The position of the application's first window, read afresh (a new read epoch).
std::optional<std::pair<double, double>> first_window_position(pid_t pid) {
  if (AXIsProcessTrusted() == 0) return std::nullopt;
  Owned<AXUIElementRef> app(AXUIElementCreateApplication(pid));
  if (!app) return std::nullopt;
  CFTypeRef value = nullptr;
  Owned<CFStringRef> windows_name(platform_cf::make_string(std::string_view("AXWindows")));
  if (AXUIElementCopyAttributeValue(app.get(), windows_name.get(), &value) != kAXErrorSuccess)
    return std::nullopt;
  Owned<CFTypeRef> windows(value);
  auto array = static_cast<CFArrayRef>(value);
  if (CFArrayGetCount(array) < 1) return std::nullopt;
  auto window = static_cast<AXUIElementRef>(CFArrayGetValueAtIndex(array, 0));
  Owned<CFStringRef> position_name(platform_cf::make_string(std::string_view("AXPosition")));
  CFTypeRef position = nullptr;
  if (AXUIElementCopyAttributeValue(window, position_name.get(), &position) != kAXErrorSuccess)
    return std::nullopt;
  Owned<CFTypeRef> owned(position);
  CGPoint point{};
  if (AXValueGetValue(static_cast<AXValueRef>(position), kAXValueCGPointType, &point) == 0)
    return std::nullopt;
  return std::make_pair(point.x, point.y);
}

// GTK 4 answers window-relative extents; under a window manager its window reads where its
// client window lies inside the frame, and follows the window when the window manager moves it.
TEST(UnderAWindowManager, Gtk4WindowsReadTheirClientWindowsPlaceOnTheScreen) {
  AXLINE_NEEDS_APPLICATIONS({"openbox", AXLINE_OPENBOX_PATH},
                            {"the GTK 4 fixture", AXLINE_GTK4_FIXTURE_PATH});
  Child window_manager({AXLINE_OPENBOX_PATH, "--sm-disable"});
  ASSERT_TRUE(eventually(window_manager_running, 20s)) << window_manager.standard_error();

  FixtureApp app(AXLINE_GTK4_FIXTURE_PATH, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"});
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(eventually([&] { return framed(app.main_window()); }, 10s));
  for (std::pair<int, int> target : {std::make_pair(300, 200), std::make_pair(20, 40)}) {
    move(app.main_window(), target.first, target.second);
    std::optional<std::pair<int, int>> client;
    // Not an optional: GCC 12 at -O2 takes its members for uninitialised in the message below.
    std::pair<double, double> position{-1.0, -1.0};
    // The window manager moves the frame a moment later; the client window lies inside it.
    EXPECT_TRUE(eventually(
        [&] {
          client = client_origin(app.main_window());
          position = first_window_position(app.pid()).value_or(std::make_pair(-1.0, -1.0));
          return client && client->first != 0 && client->second != 0 &&
                 position.first == client->first && position.second == client->second;
        },
        20s))
        << "client " << client.value_or(std::make_pair(-1, -1)).first << ","
        << client.value_or(std::make_pair(-1, -1)).second << " read " << position.first << ","
        << position.second;
    // The window went where it was asked, or near it: the frame's border is around the client.
    ASSERT_TRUE(client);
    EXPECT_NEAR(client->first, target.first, 64);
    EXPECT_NEAR(client->second, target.second, 64);
  }
  EXPECT_EQ(platform_cf::fault_count(), 0u);
  window_manager.terminate();
}

}  // namespace
