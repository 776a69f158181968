// Input as a person's would reach the X server, made with XTest. Kept apart from the tests: Xlib's
// macros clash with GoogleTest's names.
#pragma once

namespace linux_tests {

// Moves the pointer to (x, y) on the display named by DISPLAY; false when there is none.
bool fake_motion(int x, int y);

// Moves the top-level window `window` to (x, y) with the X server, as a window manager or the
// application itself would; false when there is no display.
bool move_window(unsigned long window, int x, int y);

}  // namespace linux_tests
