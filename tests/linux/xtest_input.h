// Input as a person's would reach the X server, made with XTest. Kept apart from the tests: Xlib's
// macros clash with GoogleTest's names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace linux_tests {

// Moves the pointer to (x, y) on the display named by DISPLAY; false when there is none.
bool fake_motion(int x, int y);

// Moves the pointer to (x, y) and clicks the first button there, as a person would.
bool fake_click(int x, int y);

// The screen's pixels in the rectangle at (x, y), row by row, each 0xRRGGBB (a 24-bit TrueColor
// screen, as the private desktop's). Empty when there is no display or the rectangle leaves the
// screen.
std::vector<uint32_t> screen_pixels(int x, int y, int width, int height);

// Writes property `name` of `window` as any X client may: `items` of `format` (8 or 32) bits,
// of type `type`. False when there is no display.
bool set_property(unsigned long window, const char* name, const char* type, int format,
                  const std::vector<uint32_t>& items);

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
