// sway: native Wayland windows from the compositor's tree, under their container ids; Xwayland
// windows from the X server (DISPLAY), under their X11 ids, with the process the X server names.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include "platform_linux/windows/native.h"
#include "platform_linux/windows/sway/ipc.h"
#include "platform_linux/windows/sway/tree.h"
#include "platform_linux/windows/wayland/idle.h"
#include "platform_linux/windows/windows.h"
#include "platform_linux/windows/x11/x11_windows.h"

namespace platform_linux::windows {
namespace {

// One question to the compositor takes at most this long.
constexpr int kIpcTimeoutMs = 2000;

class SwaySystem final : public WindowSystem {
 public:
  explicit SwaySystem(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  std::optional<std::vector<Window>> list(Deadline deadline) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> reply =
        sway::ask(socket_path_, sway::kGetTree,
                  static_cast<int>(std::min<int64_t>(left.count(), kIpcTimeoutMs)));
    if (!reply) return std::nullopt;
    std::optional<std::vector<sway::View>> views = sway::parse_tree(*reply);
    if (!views) return std::nullopt;
    std::vector<Window> windows;
    bool xwayland = false;
    for (const sway::View& view : *views) {
      if (view.xwayland) {
        xwayland = true;
        continue;
      }
      if (!process_running(view.pid)) continue;
      // sway's IPC gives the window geometry only ("geometry" is its size at 0,0): the surface
      // is there for a window that draws no client-side shadow (plain GTK windows do not on
      // sway, which offers server-side decoration); one that does is placed from its toolkit's
      // extents (Bus::surface_of).
      windows.push_back(native_window(view.con_id, view.pid, view.title, view.rect, std::nullopt));
    }
    // Xwayland starts on its first X client: it is asked only when it already serves windows.
    // Its windows' owners come from the X server's client ids, never from the compositor, which
    // takes an X11 window's pid from a property any client may write.
    if (xwayland) {
      std::vector<Window> x11 = x11_windows(deadline).value_or(std::vector<Window>());
      std::set<unsigned long> numbers;
      for (const Window& window : x11) numbers.insert(window.number);
      // A container id that is also an X11 id would be two windows under one number.
      std::erase_if(windows, [&](const Window& w) { return numbers.count(w.number) != 0; });
      for (Window& window : x11) windows.push_back(std::move(window));
    }
    return windows;
  }

  std::optional<double> last_input_ms() override { return idle_.last_input_ms(); }

  bool has_surface_relative_windows() const override { return true; }

 private:
  std::string socket_path_;
  wayland::IdleWatch idle_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_sway(std::string socket_path) {
  return std::make_unique<SwaySystem>(std::move(socket_path));
}

}  // namespace platform_linux::windows
