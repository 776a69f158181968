#include <cstdlib>
#include <string>

#include "platform_linux/windows/kwin/plasma.h"
#include "platform_linux/windows/sway/ipc.h"
#include "platform_linux/windows/windows.h"

namespace platform_linux::windows {

WindowSystem& session() {
  // Chosen once: the session a process runs in does not change under it.
  static std::unique_ptr<WindowSystem> chosen = [] {
    // sway when its socket answers; a SWAYSOCK left behind by a session that ended is not one.
    const char* sway_socket = std::getenv("SWAYSOCK");
    if (sway_socket != nullptr && *sway_socket != '\0' &&
        sway::ask(sway_socket, sway::kGetVersion, 2000))
      return make_sway(sway_socket);
    // KWin in a KDE Wayland session; its window list answers only a granted executable.
    if (kwin::kde_wayland_session()) return make_kwin();
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop != nullptr && std::string(desktop).find("GNOME") != std::string::npos)
      if (std::unique_ptr<WindowSystem> gnome = make_gnome(2000)) return gnome;
    return make_x11();
  }();
  return *chosen;
}

}  // namespace platform_linux::windows
