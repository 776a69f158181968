// GNOME Shell: native Wayland windows from axline's shell extension, under their stable
// sequence numbers; Xwayland windows from the X server (DISPLAY), under their X11 ids, with the
// process the X server names; the idle time from Mutter's idle monitor.
#include <chrono>
#include <set>
#include <utility>

#include "platform_linux/windows/gnome/idle_clock.h"
#include "platform_linux/windows/gnome/shell.h"
#include "platform_linux/windows/native.h"
#include "platform_linux/windows/windows.h"
#include "platform_linux/windows/x11/x11_windows.h"
#include "platform_linux/x11_property.h"

namespace platform_linux::windows {
namespace {

class GnomeSystem final : public WindowSystem {
 public:
  std::optional<std::vector<Window>> list(Deadline deadline) override {
    std::optional<std::vector<gnome::ShellWindow>> shown = shell_.list(deadline);
    if (!shown) return std::nullopt;
    const std::optional<pid_t> compositor = shell_.compositor_pid();
    std::vector<Window> windows;
    bool xwayland = false;
    for (const gnome::ShellWindow& shell_window : *shown) {
      if (shell_window.x11) {
        xwayland = true;
        continue;
      }
      // The shell's own windows are no application's.
      if (shell_window.pid == compositor) continue;
      if (!process_running(shell_window.pid)) continue;
      // A window the shell has not placed yet has no size; a minimized one is not shown. The
      // toolkit counts from the surface, whose shadow the buffer rectangle includes.
      windows.push_back(native_window(shell_window.number, shell_window.pid, shell_window.title,
                                      shell_window.frame, shell_window.buffer,
                                      !shell_window.minimized && shell_window.frame.width > 0 &&
                                          shell_window.frame.height > 0));
    }
    // Xwayland windows' owners come from the X server's client ids, never from the compositor,
    // which takes an X11 window's pid from a property any client may write.
    if (xwayland) {
      std::vector<Window> x11 = x11_windows(deadline).value_or(std::vector<Window>());
      std::erase_if(x11, [&](const Window& w) { return w.pid == compositor; });
      std::set<unsigned long> numbers;
      for (const Window& window : x11) numbers.insert(window.number);
      // A sequence number that is also an X11 id would be two windows under one number.
      std::erase_if(windows, [&](const Window& w) { return numbers.count(w.number) != 0; });
      for (Window& window : x11) windows.push_back(std::move(window));
    }
    return windows;
  }

  std::optional<double> last_input_ms() override {
    std::optional<gnome::Shell::IdleReading> reading = shell_.idle(x11::call_deadline());
    if (!reading) return std::nullopt;
    return clock_.last_input_ms(reading->asked_ms, reading->round_trip_ms, reading->idle_ms);
  }

  bool has_surface_relative_windows() const override { return true; }

  // Whether the extension answers from the compositor's own connection.
  bool answers(Deadline deadline) { return shell_.verified_owner(deadline).has_value(); }

 private:
  gnome::Shell shell_;
  gnome::IdleClock clock_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_gnome(int wait_ms) {
  auto system = std::make_unique<GnomeSystem>();
  if (!system->answers(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)))
    return nullptr;
  return system;
}

}  // namespace platform_linux::windows
