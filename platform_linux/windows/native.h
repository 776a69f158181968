// A native Wayland window as a compositor lists it (sway, KWin, GNOME Shell): the fields every
// window system fills alike.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform_linux/windows/windows.h"

namespace platform_linux::windows {

// Whether `pid` names a process that runs: one gone, or a zombie, names nothing (the kernel may
// hand its pid on), so a compositor's window of it is no window.
bool process_running(pid_t pid);

// The window numbered `number`, of `pid`, at `frame` (its window geometry); its toolkit counts
// from `buffer` (the surface, client-side shadow included) when the compositor names one, else
// from the frame until the toolkit's own extents show a shadow (Window::frame_only).
Window native_window(unsigned long number, pid_t pid, std::string title, const Rect& frame,
                     const std::optional<Rect>& buffer, bool mapped = true);

}  // namespace platform_linux::windows
