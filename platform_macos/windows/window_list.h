// axline-windows on macOS: the window server's windows, read through the platform calls of
// platform_macos/ax/api.h and written as the same JSON lines as on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform_macos::windows {

// Entries of the window server's list read at most; the list is front to back, so the ones left
// out are the hindmost.
inline constexpr std::size_t kMaxWindows = 4096;
// UTF-16 units a title is cut to, as a node's name is.
inline constexpr std::size_t kTitleUnits = 512;

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Window {
  int32_t pid = 0;
  uint32_t number = 0;
  std::string title;  // empty when the system gives none (no Screen Recording permission)
  Rect bounds;        // in the window server's screen coordinates (points)
  bool operator==(const Window&) const = default;
};

// The on-screen windows of layer 0 (applications' ordinary windows), front to back. Entries of
// the wrong shape are left out. Nothing when no window server answers.
std::optional<std::vector<Window>> list_windows();

// One JSON line per window: {"bounds":{...},"pid":N,"title":"...","window":"N"}.
std::string json_lines(const std::vector<Window>& windows);

// What the command prints and exits with: the lines and status 0, or one line for standard error
// and status 1 when no window server answers.
struct Listing {
  int status = 0;
  std::string out;
  std::string err;
  bool operator==(const Listing&) const = default;
};
Listing listing();

}  // namespace platform_macos::windows
