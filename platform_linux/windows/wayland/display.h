// A Wayland connection of our own to the session's compositor, and the bounded waits every
// question on it takes: the compositor is another process, which may stop reading or answering.
#pragma once

#include <chrono>

struct wl_display;

namespace platform_linux::windows::wayland {

// The compositor's socket (WAYLAND_DISPLAY, under XDG_RUNTIME_DIR unless absolute), opened by us
// and refused unless its listening end is our own user's; -1 when there is none.
int open_display(int timeout_ms);

// Owns a connection made from open_display(); empty when none could be made.
class Display {
 public:
  explicit Display(int timeout_ms);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  wl_display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

 private:
  wl_display* display_ = nullptr;
};

// Reads and dispatches what the compositor sent, waiting up to `timeout_ms` for it; false once
// the connection failed or `wake` (a descriptor, -1 for none) became readable.
bool pump(wl_display* display, int wake, int timeout_ms);

// Sends what is queued and waits for the compositor to have answered all of it (a sync's done),
// dispatching events meanwhile; false when it did not by `deadline` or the connection failed.
bool roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline);

}  // namespace platform_linux::windows::wayland
