// A rectangle in whole pixels: a window as the window system places it, an accessible's extents as
// its toolkit reports them. One type for all of them, so a value passes between the layers as it
// is.
#pragma once

#include <cstdint>

namespace platform_linux {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// How far a toolkit's frame lies inside its window's edges (left, right, top, bottom).
struct Margins {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
};

}  // namespace platform_linux
