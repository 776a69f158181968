// What the backend answers, in this process, for the window numbers of an application.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform_macos/ax/api.h"

namespace linux_tests {

// `_AXUIElementGetWindow` of each of the application's "AXWindows", in their order; 0 for a
// window that resolves to no number. Empty when there is no bus or no such application.
std::vector<CGWindowID> window_numbers(pid_t pid);

}  // namespace linux_tests
