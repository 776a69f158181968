// KWin's window list over its org_kde_plasma_window_management Wayland protocol, which KWin
// offers only to an executable a desktop file grants it to (X-KDE-Wayland-Interfaces), and the
// pure rules that turn it into the session's windows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform_linux/windows/windows.h"

namespace platform_linux::windows::kwin {

// Bounds on what the compositor may hand us in one listing.
inline constexpr std::size_t kMaxWindows = 4096;
inline constexpr std::size_t kMaxTitleBytes = 16 * 1024;
inline constexpr std::size_t kMaxUuidBytes = 64;

// One window as KWin tells it.
struct PlasmaWindow {
  uint32_t id = 0;   // the window number
  std::string uuid;  // KWin's internal id, as its scripts name the window
  pid_t pid = -1;    // a Wayland client's from its socket credentials; an X11 one's from a hint
  std::string title;
  Rect geometry;  // the window geometry (frame) on the screen, client-side shadow left out
  bool has_pid = false;
  bool has_geometry = false;
};

enum class Access {
  kListed,      // the list came, whole
  kRefused,     // the compositor answers but offers no window list to this executable
  kUnanswered,  // no compositor, or it did not answer in time
};

struct Listing {
  Access access = Access::kUnanswered;
  std::vector<PlasmaWindow> windows;
};

// Whether this is a KDE Wayland session, whose compositor is KWin: KDE among
// XDG_CURRENT_DESKTOP's names, and WAYLAND_DISPLAY's socket, our own user's, takes a connection.
bool kde_wayland_session();

// Asks the compositor of WAYLAND_DISPLAY on a connection of our own, bounded by `deadline`.
Listing plasma_windows(Deadline deadline);

// Whether KWin's `caption` for a window is `title`: the same, or with the " <N>" KWin appends to
// tell windows of one title apart.
bool same_caption(std::string_view caption, std::string_view title);

// The session's windows from KWin's list and the X server's (Xwayland): KWin's entries for
// X11 windows are left out (their pid is a hint any client may write; the X server's own client
// ids name the owner): an entry with an X11 window's title (same_caption) and geometry. The native
// windows come under their KWin ids with their surface at their geometry (plain GTK windows
// draw no client-side shadow under KWin, which decorates on the server side), the X11 windows
// under their X11 ids; a KWin id that is also an X11 id would be two windows under one number
// and is left out. Entries without a pid or a sane geometry are no windows.
std::vector<Window> merge(const std::vector<PlasmaWindow>& plasma, std::vector<Window> x11);

}  // namespace platform_linux::windows::kwin
