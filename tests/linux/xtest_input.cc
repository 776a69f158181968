#include "tests/linux/xtest_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace linux_tests {

bool fake_motion(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool sent = XTestFakeMotionEvent(display, -1, x, y, CurrentTime) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

bool move_window(unsigned long window, int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XMoveWindow(display, window, x, y);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace linux_tests
