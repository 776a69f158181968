// Window numbers as the backend answers them in this process, and the window manager.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform_macos/ax/api.h"

namespace linux_tests {

// `_AXUIElementGetWindow` of each of the application's "AXWindows", in their order; 0 for a
// window that resolves to no number. Empty when there is no bus or no such application.
std::vector<CGWindowID> window_numbers(pid_t pid);

// Whether a window manager runs on the display (it has set _NET_SUPPORTING_WM_CHECK).
bool window_manager_running();

}  // namespace linux_tests
