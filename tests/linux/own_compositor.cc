/*
 * Redirects the process's Wayland environment to a temporary folder, and serves a display from a
 * background thread. The two classes meet only through the environment and the socket name, so the
 * folder has to be in place before start() creates its socket under XDG_RUNTIME_DIR.
 */
#include "tests/linux/own_compositor.h"

#include <stdlib.h>
#include <unistd.h>

#include <utility>

namespace linux_tests {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = getenv(name);
  // Unset stays distinct from empty, so restore() can unset the variable again.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

}  // namespace

PrivateWaylandRuntime::PrivateWaylandRuntime(std::string pattern) {
  // mkdtemp writes the final name into pattern's own buffer; on failure folder_ stays empty and
  // the destructor changes nothing.
  if (mkdtemp(pattern.data()) == nullptr) return;
  folder_ = std::move(pattern);
  saved_runtime_ = variable("XDG_RUNTIME_DIR");
  saved_display_ = variable("WAYLAND_DISPLAY");
  setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  setenv("WAYLAND_DISPLAY", kWaylandSocket, 1);
}

PrivateWaylandRuntime::~PrivateWaylandRuntime() {
  if (folder_.empty()) return;
  restore("XDG_RUNTIME_DIR", saved_runtime_);
  restore("WAYLAND_DISPLAY", saved_display_);
  unlink(socket_path().c_str());
  unlink((socket_path() + ".lock").c_str());
  // rmdir takes only an empty folder, hence the unlinks first.
  rmdir(folder_.c_str());
}

bool ServedDisplay::start(const std::function<void(wl_display*)>& add_globals) {
  stop();
  display_ = wl_display_create();
  if (display_ == nullptr || wl_display_add_socket(display_, kWaylandSocket) != 0) return false;
  add_globals(display_);
  stop_ = false;
  thread_ = std::thread([this] {
    wl_event_loop* loop = wl_display_get_event_loop(display_);
    while (!stop_) {
      // Waits at most 20 ms, so stop_ is reread even when clients are idle.
      wl_event_loop_dispatch(loop, 20);
      wl_display_flush_clients(display_);
    }
  });
  return true;
}

void ServedDisplay::stop() {
  stop_ = true;
  // Joined before the display is destroyed, since the thread still uses it.
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) {
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    display_ = nullptr;
  }
}

}  // namespace linux_tests
