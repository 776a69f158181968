// Window lookup and idle time behind one small interface, with one implementation per window
// system: X11 (window numbers are X11 window ids), sway and KWin (the compositor's window ids for
// native Wayland windows, X11 ids for Xwayland ones). The session's window system is chosen once
// per process, from its environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/rect.h"

namespace platform_linux::windows {

using Rect = platform_linux::Rect;
using Margins = platform_linux::Margins;

// A top-level window of the session, with the process that owns it as something that cannot lie
// says (the X server's client ids, the compositor's client credentials): never a hint a client
// wrote.
struct Window {
  unsigned long number = 0;  // what --window takes
  pid_t pid = -1;
  std::string title;
  Rect bounds;  // on the screen: the client area, the window geometry on Wayland
  Rect frame;   // the window manager's frame around it (X11); `bounds` without one
  bool mapped = false;
  // Where the toolkit counts the window's accessible extents from, when it is a native Wayland
  // window: the surface's origin on the screen. Absent for an X11 window, whose toolkits report
  // screen coordinates (or window coordinates from `bounds`).
  std::optional<Rect> surface;
  // The compositor names the frame only (sway, KWin): `surface` is the frame, unless the toolkit
  // reports its top-level larger, a client-side shadow around it (wayland/shadow.h).
  bool frame_only = false;
  // An X11 client's _GTK_FRAME_EXTENTS: where a toolkit that draws its own frame says the frame
  // lies inside the window. Any client may write it.
  std::optional<Margins> frame_extents;
};

// What the accessibility bus tells of a top-level accessible.
struct FrameQuery {
  pid_t pid = -1;
  std::string title;
  Rect extents;  // as the toolkit reports them
};

// The instant by which a question to the window system must be answered; one that has not been
// by then is unknown, never waited for longer (a server held by another client's grab, a
// compositor that stopped reading).
using Deadline = std::chrono::steady_clock::time_point;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The session's top-level windows; absent when the window system does not answer by
  // `deadline`.
  virtual std::optional<std::vector<Window>> list(Deadline deadline) = 0;

  // The instant of the last input event, in ms on the wall clock, the same number for as long as
  // no input happens; absent when the session's idle source does not answer within one call
  // timeout.
  virtual std::optional<double> last_input_ms() = 0;

  // Whether some windows of this session are native Wayland ones, whose toolkits report
  // extents relative to their surface whatever coordinates are asked.
  virtual bool has_surface_relative_windows() const = 0;

  // Why the last list() was absent, in a line for a person.
  virtual std::string unanswered() const { return "no window system answers"; }
};

// The window among `windows` (of any window system) that the accessible described by `query`
// is: same process, then title and geometry, by the X11 rules (platform_linux/x11.h's
// match_toplevel); a native Wayland window takes part with its surface at 0,0, where its toolkit
// reports its frame. Absent when nothing qualifies.
std::optional<unsigned long> match_windows(const std::vector<Window>& windows,
                                           const FrameQuery& query);

// The X11 window system of DISPLAY.
std::unique_ptr<WindowSystem> make_x11();
// sway over its IPC socket `socket_path`, with X11 (DISPLAY) for its Xwayland windows.
std::unique_ptr<WindowSystem> make_sway(std::string socket_path);
// KWin over its plasma window list (WAYLAND_DISPLAY), with X11 (DISPLAY) for its Xwayland windows.
std::unique_ptr<WindowSystem> make_kwin();

// GNOME Shell through axline's shell extension, with X11 (DISPLAY) for its Xwayland windows;
// null when the extension's name is not owned by the compositor itself within `wait_ms`.
std::unique_ptr<WindowSystem> make_gnome(int wait_ms);

// The process's window system, chosen at its first use: sway when SWAYSOCK names a socket of
// our own user that answers, KWin in a KDE Wayland session, GNOME Shell when XDG_CURRENT_DESKTOP
// names GNOME and the shell answers through our extension, else X11.
WindowSystem& session();

}  // namespace platform_linux::windows
