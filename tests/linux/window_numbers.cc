/*
 * Asks the accessibility API for the window numbers of one application, and asks the X server
 * directly whether a window manager has announced itself. The two functions share no state, and
 * both turn a failure into a plain empty or false answer.
 */
#include "tests/linux/window_numbers.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

#include "platform_cf/cf.h"
#include "platform_linux/x11_property.h"
#include "platform_macos/ax/owned.h"

namespace linux_tests {

using platform_macos::ax::Owned;

std::vector<CGWindowID> window_numbers(pid_t pid) {
  std::vector<CGWindowID> numbers;
  if (AXIsProcessTrusted() == 0) return numbers;
  Owned<AXUIElementRef> app(AXUIElementCreateApplication(pid));
  if (!app) return numbers;
  CFTypeRef value = nullptr;
  Owned<CFStringRef> name(platform_cf::make_string(std::string_view("AXWindows")));
  if (AXUIElementCopyAttributeValue(app.get(), name.get(), &value) != kAXErrorSuccess)
    return numbers;
  // Takes over the reference that the Copy call handed out. The array and the elements read from
  // it are only borrowed, so this owner has to outlive the loop.
  Owned<CFTypeRef> windows(value);
  auto array = static_cast<CFArrayRef>(value);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    CGWindowID number = 0;
    auto window = static_cast<AXUIElementRef>(CFArrayGetValueAtIndex(array, i));
    numbers.push_back(_AXUIElementGetWindow(window, &number) == kAXErrorSuccess ? number : 0);
  }
  return numbers;
}

bool window_manager_running() {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  bool found = false;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the screen that the display string selected. If the server has fewer screens, rem
    // reaches 0 and roots.data must not be read.
    for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* check = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (roots.rem > 0 && check != nullptr) {
      found = platform_linux::x11::read_items(connection, roots.data->root, check->atom,
                                              XCB_ATOM_WINDOW, 1)
                  .value_or(std::vector<uint32_t>())
                  .size() == 1;
    }
    free(check);
  }
  // xcb_connect returns an object even when connecting fails, so it is released on both paths.
  xcb_disconnect(connection);
  return found;
}

}  // namespace linux_tests
