/*
 * Sends input to the X server and reads or changes its windows. Each function opens its own
 * connection to the display named by DISPLAY, makes its requests and closes it again, so only the
 * server's own state carries over between calls. Those that change something call XSync before
 * closing, so the server has processed the change when they return. screen_pixels and
 * window_geometry also swap Xlib's process-wide error handler while they ask, then put the
 * previous one back.
 */
#include "tests/linux/xtest_input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

bool fake_click(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // Screen -1 is the one the pointer is on. The chain stops at the first request that cannot be
  // sent, so the button is not pressed at the old position.
  bool sent = XTestFakeMotionEvent(display, -1, x, y, CurrentTime) != 0 &&
              XTestFakeButtonEvent(display, 1, True, CurrentTime) != 0 &&
              XTestFakeButtonEvent(display, 1, False, CurrentTime) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

std::vector<uint32_t> screen_pixels(int x, int y, int width, int height) {
  std::vector<uint32_t> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pixels;
  // A rectangle off the screen is an answer of nothing, not Xlib's default of ending the process.
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image != nullptr) {
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    // The pixel at (column, row) lands at index row * width + column: with a width of 4, (1, 2) is
    // item 9. The mask drops any bits above the 24 of colour.
    for (int row = 0; row < height; ++row)
      for (int column = 0; column < width; ++column)
        pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    XDestroyImage(image);
  }
  // Sync before the previous handler is back, so that an error still on its way meets the quiet
  // one.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return pixels;
}

bool set_property(unsigned long window, const char* name, const char* type, int format,
                  const std::vector<uint32_t>& items) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // Xlib takes format-32 items as longs, format-8 and -16 ones packed.
  std::vector<long> longs(items.begin(), items.end());
  // Each item keeps only its low byte here: 0x141 becomes 0x41.
  std::vector<unsigned char> bytes(items.begin(), items.end());
  const unsigned char* data =
      format == 32 ? reinterpret_cast<const unsigned char*>(longs.data()) : bytes.data();
  XChangeProperty(display, window, XInternAtom(display, name, False),
                  XInternAtom(display, type, False), format, PropModeReplace, data,
                  static_cast<int>(items.size()));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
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
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // own (0, 0) is translated to the root instead. A window 20 down inside a frame at (100, 100)
  // gives (100, 120). Only the size comes from the attributes.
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
  // Client 0 stands for all clients, and the mask asks for their process ids alone.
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
