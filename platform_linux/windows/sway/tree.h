// sway's window tree (the i3-IPC get_tree reply): the views it holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_linux/windows/windows.h"

namespace platform_linux::windows::sway {

// Bounds on what one reply may hold.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxViews = 4096;
inline constexpr std::size_t kMaxTitleBytes = 16 * 1024;

// One window of the tree.
struct View {
  unsigned long con_id = 0;
  pid_t pid = -1;                // the client's, from the compositor's socket credentials
  std::string title;             // "name"; "" when null
  bool xwayland = false;         // shell "xwayland"
  unsigned long x11_window = 0;  // an Xwayland view's X11 id, else 0
  Rect rect;                     // the window geometry on the screen (no client-side shadow)
};

// The views of a get_tree reply, in tree order, tiled and floating; absent when the text is not
// such a tree (malformed, nested deeper than kMaxDepth, or bigger than kMaxReplyBytes). Views past
// kMaxViews are left out; a node of the wrong shape is no view.
std::optional<std::vector<View>> parse_tree(std::string_view json);

}  // namespace platform_linux::windows::sway
