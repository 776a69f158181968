// Input as a person's would reach the X server, made with XTest. Kept apart from the tests: Xlib's
// macros clash with GoogleTest's names.
#pragma once

namespace linux_tests {

// Moves the pointer to (x, y) on the display named by DISPLAY; false when there is none.
bool fake_motion(int x, int y);

}  // namespace linux_tests
