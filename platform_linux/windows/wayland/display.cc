#include "platform_linux/windows/wayland/display.h"

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform_linux/connect.h"

namespace platform_linux::windows::wayland {

int open_display(int timeout_ms) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return -1;
  std::string path = name;
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return -1;
    path = std::string(runtime) + "/" + path;
  }
  // Non-blocking as it comes; libwayland (1.21) sends and receives with MSG_DONTWAIT whatever the
  // descriptor's mode, and pump() polls before every read, so it is handed over as it is.
  return connect_socket_of(SocketName{path, false}, geteuid(), timeout_ms);
}

Display::Display(int timeout_ms) {
  int fd = open_display(timeout_ms);
  if (fd < 0) return;
  display_ = wl_display_connect_to_fd(fd);
  // On failure libwayland has not taken the descriptor.
  if (display_ == nullptr) close(fd);
}

Display::~Display() {
  if (display_ != nullptr) wl_display_disconnect(display_);
}

bool pump(wl_display* display, int wake, int timeout_ms) {
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0) return false;
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return false;
  }
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}};
  int n = poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0 || (wake >= 0 && (fds[1].revents & POLLIN) != 0) ||
      (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
    wl_display_cancel_read(display);
    // Nothing yet, or a signal: go on. Woken, or the connection failed: stop.
    return n == 0 || (n < 0 && errno == EINTR);
  }
  if (wl_display_read_events(display) < 0) return false;
  return wl_display_dispatch_pending(display) >= 0;
}

bool roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  wl_callback* sync = wl_display_sync(display);
  if (sync == nullptr) return false;
  bool done = false;
  static const wl_callback_listener kDone = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(sync, &kDone, &done);
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!pump(display, -1, static_cast<int>(std::min<long long>(left.count(), 1000)))) break;
    if (wl_display_get_error(display) != 0) break;
  }
  wl_callback_destroy(sync);
  return done;
}

}  // namespace platform_linux::windows::wayland
