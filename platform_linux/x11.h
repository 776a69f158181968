// The X11 side: top-level windows (their ids are our window numbers) and the idle time.
//
// Every question goes over one xcb connection to the display named by DISPLAY, opened at the
// first question and kept: Xvfb resets its idle time whenever a client connects, so a connection
// per question would make our own work look like input. A connection that was lost (another
// client killed it, the server restarted) is opened again, and the question asked on the new one.
// Every question ends by its deadline (x11_property.h): one that ran out of time is an answer of
// "unknown", and its connection, whose state nobody knows then, is dropped and opened anew at the
// next question. X errors (a window that vanished) are values; nothing is printed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/rect.h"
#include "platform_linux/x11_property.h"

namespace platform_linux::x11 {

using Rect = platform_linux::Rect;
using Margins = platform_linux::Margins;

// A client top-level window: the one an application created.
struct TopLevel {
  unsigned long window = 0;
  // The process of the X client that created the window, as the server tells (X-Resource);
  // -1 when it does not (no such extension, a remote client). Never _NET_WM_PID, which any
  // client may write.
  long pid = -1;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  Rect client;        // the client window in root coordinates
  Rect frame;         // the window manager's frame around it; the client itself without one
  bool mapped = false;
  // _GTK_FRAME_EXTENTS as written on the client (by anyone: checked before it is used).
  std::optional<Margins> frame_extents;
};

// What AT-SPI tells of a top-level accessible.
struct FrameQuery {
  long pid = -1;
  std::string title;
  Rect extents;  // screen extents: the frame rectangle under a window manager, else the client
};

// A popup surface: a mapped (viewable) override-redirect child of the root, which toolkits make
// for menus and popovers and no window manager frames or lists.
struct Popup {
  unsigned long window = 0;
  long pid = -1;  // as TopLevel::pid
  Rect bounds;    // in root coordinates, inside its border
};

struct InputReading;

// One connection to the X server, opened when first needed and opened again when it was lost.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The process's own: what the platform calls ask.
  static Server& get();

  // The top-level client windows of the display: _NET_CLIENT_LIST when a live window manager
  // keeps one, otherwise the root's children that carry WM_STATE (below a frame or not) or
  // _NET_WM_PID. Empty when there is no display; absent when the server did not answer by
  // `deadline` (then nobody knows which windows there are).
  std::optional<std::vector<TopLevel>> list_toplevels(Deadline deadline);
  // The same within one call timeout, empty when absent.
  std::vector<TopLevel> list_toplevels();

  // The popup surfaces of the display (at most the root's first 8192 children are looked at).
  // Empty when there is no display; absent when the server did not answer by `deadline`.
  std::optional<std::vector<Popup>> list_popups(Deadline deadline);

  // See read_input(Deadline) below.
  std::optional<InputReading> read_input(Deadline deadline);

  // The root window's property `name` as the server holds it: at most `max_bytes` of its value
  // are asked for. Absent when there is no display, no such atom or property, or no answer by
  // `deadline`.
  struct RootProperty {
    bool string_type = false;  // of type STRING
    int format = 0;
    std::string data;        // the bytes sent, of a format-8 property
    uint32_t remaining = 0;  // bytes the server holds beyond them
  };
  std::optional<RootProperty> root_property(const char* name, uint32_t max_bytes,
                                            Deadline deadline);

 private:
  struct Link;
  struct Opening;
  // The open connection, opened now if there is none; nullptr when there is no display or it
  // could not be opened by `deadline`.
  Link* link(Deadline deadline);
  std::unique_ptr<Link> link_;
  // A connection being opened on a thread of its own (see x11.cc), while one is.
  std::shared_ptr<Opening> opening_;
};

// Server::get().list_toplevels(...).
std::optional<std::vector<TopLevel>> list_toplevels(Deadline deadline);
std::vector<TopLevel> list_toplevels();
// Server::get().list_popups(deadline).
std::optional<std::vector<Popup>> list_popups(Deadline deadline);

// A window's geometry as the server gives it: its outer corner relative to its parent, and its
// size inside its border.
struct Geometry {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t border = 0;
};

// What the server says of one client window and the frame around it, as read.
struct WindowFacts {
  unsigned long window = 0;
  long pid = -1;  // as TopLevel::pid
  std::string title;
  bool answered = false;  // attributes, geometry and position were all read
  uint8_t map_state =
      0;          // XCB_MAP_STATE_*: unmapped, unviewable (an ancestor is unmapped), viewable
  int16_t x = 0;  // the client's inner corner in root coordinates
  int16_t y = 0;
  Geometry geometry;                     // the client's own
  std::optional<Geometry> frame;         // the window manager's frame, a child of the root, if any
  std::optional<Margins> frame_extents;  // as TopLevel::frame_extents
};

// The top level those facts describe: mapped only when viewable (a mapped window inside an
// unmapped frame is not shown); the frame's rectangle includes its border on both sides.
TopLevel toplevel_of(const WindowFacts& facts);

// The part of the window tree below the root that was read: for each window asked, whether it
// carries WM_STATE and its children (read only for a window that does not).
struct TreeNode {
  bool wm_state = false;
  std::vector<unsigned long> children;
};
using Tree = std::map<unsigned long, TreeNode>;

// How far below a child of the root the client window carrying WM_STATE is looked for: a
// reparenting window manager may put it one or two windows deep inside its frame.
inline constexpr int kClientDepth = 3;

// The first window, depth first in the server's child order, at or at most kClientDepth levels
// below `top` that carries WM_STATE.
std::optional<unsigned long> client_below(const Tree& tree, unsigned long top);

// The window among `windows` that the accessible described by `query` is: same process, then an
// exact title, then mapped, then the smallest geometry difference. A candidate whose title differs
// must lie within 64 pixels (summed over x, y, width and height). GDK's hidden 10x10 client
// leader window is never a candidate. Between candidates that rank equal the smallest window id
// wins, whatever the order of the list (the stacking order, which changes as windows are
// raised). Absent when nothing qualifies.
std::optional<unsigned long> match_toplevel(const std::vector<TopLevel>& windows,
                                            const FrameQuery& query);

// One reading of the X server's own clock, in its milliseconds (which wrap after 2^32).
struct InputReading {
  uint32_t server_ms = 0;  // the server's time when it measured `idle_ms`
  uint32_t idle_ms = 0;    // the screen saver's idle time: since the last input event
  double wall_ms = 0;      // the wall clock, in ms since the epoch, just before the question
  double answered_ms = 0;  // the wall clock once the idle time was in
};

// The server's time and idle time, taken in the same millisecond of the server's clock (its time
// stamps just before and just after the idle time agree), or at most one millisecond apart when
// the server's clock turned between them five times running; absent when there is no display or
// no screen-saver extension, or when the server did not answer by the deadline (one call
// timeout without one). Server::get().read_input(...).
std::optional<InputReading> read_input(Deadline deadline);

// The instant of the last input event on the wall clock, derived on the X server's clock so that
// it is the same number for as long as no input happens: the server's last-input instant (its
// time minus the idle time, exact to its millisecond) plus one fixed offset between the server's
// clock and the wall clock. The offset is taken at the first reading and kept; it is taken again
// only when a reading shows the two clocks more than kMaxDriftMs apart from it (the wall clock
// was set, or the server is another one).
class InputClock {
 public:
  static constexpr double kMaxDriftMs = 250;

  double last_input_ms(const InputReading& reading);
  // Whether an offset has been taken. It is off by up to the round trip of the reading it was
  // taken from (plus the stamp's millisecond), so the first one is best taken from the quickest
  // of a few readings: an input made that long after a request would otherwise be put before
  // it, and taken for the input that request already answered.
  bool anchored() const { return anchor_.has_value(); }

 private:
  struct Anchor {
    uint32_t server_ms;
    double wall_ms;
  };
  std::optional<Anchor> anchor_;
};

}  // namespace platform_linux::x11
