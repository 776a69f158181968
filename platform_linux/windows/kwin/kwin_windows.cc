// KWin: native Wayland windows from its plasma window list, under their KWin ids, or where that
// list is refused to this executable from a script of ours run inside KWin, under numbers folded
// from their internal ids; Xwayland windows from the X server (DISPLAY), under their X11 ids,
// with the process the X server names.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "platform_linux/windows/kwin/plasma.h"
#include "platform_linux/windows/kwin/script.h"
#include "platform_linux/windows/native.h"
#include "platform_linux/windows/wayland/display.h"
#include "platform_linux/windows/wayland/idle.h"
#include "platform_linux/windows/windows.h"
#include "platform_linux/windows/x11/x11_windows.h"

namespace platform_linux::windows {
namespace {

constexpr const char* kRefused =
    "KWin shows its window list only to executables that an installed desktop file names "
    "(X-KDE-Wayland-Interfaces), none names this one, and KWin's scripting (org.kde.KWin on the "
    "session bus, owned by the compositor) did not answer: install with cmake --install or the "
    "package, then log in again";

class KWinSystem final : public WindowSystem {
 public:
  std::optional<std::vector<Window>> list(Deadline deadline) override {
    kwin::Listing listing = kwin::plasma_windows(deadline);
    // Refused: this executable is not granted the list (no desktop file names it); a script run
    // by KWin itself can still read it. Without either no native window can be told, and the
    // X11 ones alone would be half an answer.
    const bool refused = listing.access == kwin::Access::kRefused;
    if (refused) listing = kwin::script_windows(deadline);
    note(refused ? kRefused : "KWin does not answer");
    if (listing.access != kwin::Access::kListed) return std::nullopt;
    std::vector<kwin::PlasmaWindow> alive;
    for (kwin::PlasmaWindow& told : listing.windows) {
      if (told.has_pid && process_running(told.pid)) alive.push_back(std::move(told));
    }
    // KWin's entries for Xwayland windows are told apart by the X server's list: without it
    // they would pass for native ones, owned by the pid their client wrote.
    std::vector<Window> x11;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
      std::optional<std::vector<Window>> listed = x11_windows(deadline);
      if (!listed) {
        note("the X server of KWin's Xwayland windows (DISPLAY) does not answer");
        return std::nullopt;
      }
      x11 = std::move(*listed);
    }
    return kwin::merge(alive, std::move(x11));
  }

  std::optional<double> last_input_ms() override { return idle_.last_input_ms(); }

  bool has_surface_relative_windows() const override { return true; }

  std::string unanswered() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return why_;
  }

 private:
  void note(const char* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    why_ = why;
  }

  mutable std::mutex mutex_;  // lists may be asked from more than one thread
  std::string why_ = "KWin does not answer";
  wayland::IdleWatch idle_;
};

}  // namespace

bool kwin::kde_wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (wayland == nullptr || *wayland == '\0' || desktops == nullptr) return false;
  std::string names = std::string(":") + desktops + ":";
  if (names.find(":KDE:") == std::string::npos) return false;
  // A variable inherited by a private desktop of another kind (a test's X server) names no
  // socket there: only a compositor of our own user that takes the connection is KWin's.
  int fd = wayland::open_display(2000);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::unique_ptr<WindowSystem> make_kwin() {
  return std::make_unique<KWinSystem>();
}

}  // namespace platform_linux::windows
