// The popup surfaces the X server lists: mapped override-redirect children of the root, each with
// the process that created it as the server says, and where it lies.
#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None) clash with its names.
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform_linux/x11.h"
#include "platform_linux/x11_property.h"

namespace {

using platform_linux::x11::Popup;

TEST(PopupSurfaces, OnlyMappedOverrideRedirectChildrenOfTheRootAreListed) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  auto make = [&](Window parent, bool override_redirect, int x, int y, unsigned width,
                  unsigned height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = override_redirect ? True : False;
    return XCreateWindow(display, parent, x, y, width, height, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect, &attributes);
  };
  const Window shown = make(root, true, 30, 40, 50, 60);
  const Window hidden = make(root, true, 100, 100, 50, 60);
  const Window framed = make(root, false, 200, 100, 70, 80);
  const Window inside = make(framed, true, 5, 5, 20, 20);
  XMapWindow(display, shown);
  XMapWindow(display, framed);
  XMapWindow(display, inside);
  XSync(display, False);

  std::optional<std::vector<Popup>> popups =
      platform_linux::x11::list_popups(platform_linux::x11::call_deadline());
  ASSERT_TRUE(popups);
  auto listed = [&](Window window) {
    return std::find_if(popups->begin(), popups->end(),
                        [&](const Popup& popup) { return popup.window == window; });
  };
  auto found = listed(shown);
  ASSERT_NE(found, popups->end());
  EXPECT_EQ(found->pid, static_cast<long>(getpid()));
  EXPECT_EQ(found->bounds.x, 30);
  EXPECT_EQ(found->bounds.y, 40);
  EXPECT_EQ(found->bounds.width, 50);
  EXPECT_EQ(found->bounds.height, 60);
  EXPECT_EQ(listed(hidden), popups->end()) << "unmapped";
  EXPECT_EQ(listed(framed), popups->end()) << "not override-redirect";
  EXPECT_EQ(listed(inside), popups->end()) << "not a child of the root";

  // Once unmapped it is no popup any more.
  XUnmapWindow(display, shown);
  XSync(display, False);
  popups = platform_linux::x11::list_popups(platform_linux::x11::call_deadline());
  ASSERT_TRUE(popups);
  EXPECT_EQ(listed(shown), popups->end());
  XCloseDisplay(display);
}

}  // namespace
