// KWin: native Wayland windows from its plasma window list, under their KWin ids; Xwayland
// windows from the X server (DISPLAY), under their X11 ids, with the process the X server names.
#include <cstdlib>
#include <string>
#include <utility>

#include "platform_linux/startup.h"
#include "platform_linux/windows/kwin/plasma.h"
#include "platform_linux/windows/wayland/idle.h"
#include "platform_linux/windows/windows.h"
#include "platform_linux/windows/x11/x11_windows.h"

namespace platform_linux::windows {
namespace {

class KWinSystem final : public WindowSystem {
 public:
  std::optional<std::vector<Window>> list(Deadline deadline) override {
    kwin::Listing listing = kwin::plasma_windows(deadline);
    // Refused: this executable is not granted the list (no desktop file names it), and without
    // it no native window can be told; the X11 ones alone would be half an answer.
    if (listing.access != kwin::Access::kListed) return std::nullopt;
    std::vector<kwin::PlasmaWindow> alive;
    for (kwin::PlasmaWindow& told : listing.windows) {
      // A pid whose process is gone names nothing (the kernel may hand it on).
      std::optional<std::string> stat = read_proc_stat(told.pid);
      if (told.has_pid && stat && !exited_from_stat(*stat)) alive.push_back(std::move(told));
    }
    // KWin's entries for Xwayland windows are told apart by the X server's list: without it
    // they would pass for native ones, owned by the pid their client wrote.
    std::vector<Window> x11;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
      std::optional<std::vector<Window>> listed = x11_windows(deadline);
      if (!listed) return std::nullopt;
      x11 = std::move(*listed);
    }
    return kwin::merge(alive, std::move(x11));
  }

  std::optional<double> last_input_ms() override { return idle_.last_input_ms(); }

  bool has_surface_relative_windows() const override { return true; }

 private:
  wayland::IdleWatch idle_;
};

}  // namespace

bool kwin::kde_wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (wayland == nullptr || *wayland == '\0' || desktops == nullptr) return false;
  std::string names = std::string(":") + desktops + ":";
  return names.find(":KDE:") != std::string::npos;
}

std::unique_ptr<WindowSystem> make_kwin() {
  return std::make_unique<KWinSystem>();
}

}  // namespace platform_linux::windows
