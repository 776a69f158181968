// The X11 parts other window systems reuse for their X11 windows (Xwayland's under sway).
#pragma once

#include <optional>
#include <vector>

#include "platform_linux/windows/windows.h"

namespace platform_linux::windows {

// The X11 top-level windows of DISPLAY, each with the process the X server names (-1 when it
// names none); absent when there is no display or it did not answer by `deadline`.
std::optional<std::vector<Window>> x11_windows(Deadline deadline);

// The popup surfaces of DISPLAY (menus, popovers: mapped override-redirect windows), each with
// the process the X server names and its place on the screen as `bounds`; absent as above.
std::optional<std::vector<Window>> x11_popups(Deadline deadline);

}  // namespace platform_linux::windows
