// Reading one property of an X window, bounded in bytes. Any X client may set any property of any
// window to any size, so a read asks the server for no more than the bound: a property longer
// than it is refused as a whole, and nothing beyond the bound is ever sent or allocated.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace platform_linux::x11 {

// The items of a format-32 property of type `type`, at most `max_items` of them. Absent when
// the property is missing, of another type or format, or longer than that.
std::optional<std::vector<unsigned long>> read_items(Display* display, Window window, Atom property,
                                                     Atom type, unsigned long max_items);

// The bytes of a format-8 property of type `type`, at most `max_bytes` of them. Absent when the
// property is missing, of another type or format, or longer than that.
std::optional<std::string> read_bytes(Display* display, Window window, Atom property, Atom type,
                                      unsigned long max_bytes);

// Whether the window has the property at all (of any type; nothing of it is read).
bool has_property(Display* display, Window window, Atom property);

}  // namespace platform_linux::x11
