// The X11 side: top-level windows (their ids are our window numbers) and the idle time.
//
// Every function here opens its own short connection to the display named by DISPLAY and closes
// it before returning, so nothing stays connected between requests and a display that went away
// is simply absent next time. Xlib's error handlers are silenced while we look: windows vanish
// under our feet, and Xlib's defaults would print and exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform_linux::x11 {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A client top-level window: the one an application created, which carries _NET_WM_PID.
struct TopLevel {
  unsigned long window = 0;
  long pid = -1;      // _NET_WM_PID; -1 when absent
  std::string title;  // _NET_WM_NAME, else WM_NAME
  Rect client;        // the client window in root coordinates
  Rect frame;         // the window manager's frame around it; the client itself without one
  bool mapped = false;
};

// What AT-SPI tells of a top-level accessible.
struct FrameQuery {
  long pid = -1;
  std::string title;
  Rect extents;  // screen extents: the frame rectangle under a window manager, else the client
};

// The top-level client windows of the display: _NET_CLIENT_LIST when a window manager keeps one,
// otherwise the root's children that carry WM_STATE (below a frame or not) or _NET_WM_PID.
// Empty when there is no display.
std::vector<TopLevel> list_toplevels();

// The window among `windows` that the accessible described by `query` is: same process, then an
// exact title, then mapped, then the smallest geometry difference. A candidate whose title differs
// must lie within 64 pixels (summed over x, y, width and height). GDK's hidden 10x10 client
// leader window is never a candidate. Absent when nothing qualifies.
std::optional<unsigned long> match_toplevel(const std::vector<TopLevel>& windows,
                                            const FrameQuery& query);

// Whether the root window carries `property` (libatspi finds the accessibility bus there).
bool root_has_property(const char* property);

// Seconds since the last input event, from the screen-saver extension; NaN when there is no
// display or the extension is missing.
double idle_seconds();

}  // namespace platform_linux::x11
