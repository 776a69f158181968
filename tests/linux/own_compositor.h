// A Wayland compositor of the test's own: a private runtime folder whose WAYLAND_DISPLAY names
// kWaylandSocket, and a display there served on a thread of its own, for the readers to find
// instead of the session's.
#pragma once

#include <wayland-server.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace linux_tests {

inline constexpr char kWaylandSocket[] = "wayland-test";

// Points XDG_RUNTIME_DIR at a new folder of its own (made from `pattern`, ending in XXXXXX) and
// WAYLAND_DISPLAY at kWaylandSocket in it; puts both back and removes the folder, with the
// socket and its lock, when it goes. Check ok() afterwards.
class PrivateWaylandRuntime {
 public:
  explicit PrivateWaylandRuntime(std::string pattern);
  ~PrivateWaylandRuntime();
  PrivateWaylandRuntime(const PrivateWaylandRuntime&) = delete;
  PrivateWaylandRuntime& operator=(const PrivateWaylandRuntime&) = delete;

  bool ok() const { return !folder_.empty(); }
  std::string socket_path() const { return folder_ + "/" + kWaylandSocket; }

 private:
  std::string folder_;
  std::optional<std::string> saved_runtime_, saved_display_;
};

// A display listening on kWaylandSocket in XDG_RUNTIME_DIR, dispatched on a thread of its own
// from start() until stop() or its end, which end every connection and remove the socket.
class ServedDisplay {
 public:
  ServedDisplay() = default;
  ~ServedDisplay() { stop(); }
  ServedDisplay(const ServedDisplay&) = delete;
  ServedDisplay& operator=(const ServedDisplay&) = delete;

  // `add_globals` is given the display before any client can connect; false when the display or
  // its socket could not be made.
  bool start(const std::function<void(wl_display*)>& add_globals);
  void stop();

 private:
  wl_display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace linux_tests
