// Input as a person's would reach the X server, made with XTest. Kept apart from the tests: Xlib's
// macros clash with GoogleTest's names.
#pragma once

#include <sys/types.h>

#include <vector>

namespace linux_tests {

// Moves the pointer to (x, y) on the display named by DISPLAY; false when there is none.
bool fake_motion(int x, int y);

// Moves the top-level window `window` to (x, y) with the X server, as a window manager or the
// application itself would; false when there is no display.
bool move_window(unsigned long window, int x, int y);

// Where window `window` shows on the screen: the root coordinates of its inside corner, and its
// size. False when there is no display or no such window.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
bool window_geometry(unsigned long window, Geometry* geometry);

// The X clients of process `pid`, as the server knows them (the X-Resource extension's client
// ids): each one's resource id base. Empty when there is no display or no such extension.
std::vector<unsigned long> x_clients_of(pid_t pid);

// Kills the X client whose resource base is `client`, as any other client may (XKillClient).
bool kill_x_client(unsigned long client);

}  // namespace linux_tests
