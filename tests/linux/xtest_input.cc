#include "tests/linux/xtest_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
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

bool window_geometry(unsigned long window, Geometry* geometry) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // A window that is gone is an answer of false, not Xlib's default of ending the process.
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0;
  int y = 0;
  bool found =
      XGetWindowAttributes(display, window, &attributes) != 0 &&
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0;
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  if (found) *geometry = Geometry{x, y, attributes.width, attributes.height};
  return found;
}

std::vector<unsigned long> x_clients_of(pid_t pid) {
  std::vector<unsigned long> clients;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return clients;
  XResClientIdSpec every = {0, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &every, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientPid(&values[i]) == pid) clients.push_back(values[i].spec.client);
    }
    XResClientIdsDestroy(count, values);
  }
  XCloseDisplay(display);
  return clients;
}

bool kill_x_client(unsigned long client) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XKillClient(display, client);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace linux_tests
