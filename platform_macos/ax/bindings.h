// Thin, stateless questions and actions on accessibility elements.
//
// Reading bindings never say why they failed: a missing, unreadable or wrongly typed attribute
// gives an empty or absent result. Acting bindings hand the platform's error code back unchanged.
// No binding retains or releases the element it is given.
//
// Each binding that messages the target takes the request's Budget (none: unbounded); once the
// request is cut short, it answers as if the platform had failed, without calling it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_macos/ax/api.h"
#include "platform_macos/ax/budget.h"
#include "platform_macos/ax/owned.h"

namespace platform_macos::ax::bindings {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A platform string made from UTF-8 text (owned). Stops the service with "value out of range"
// when the length does not fit CFIndex, and with "Attempted to create a NULL object." when the
// platform gives no string.
Owned<CFStringRef> make_string(std::string_view utf8);

// Writes `message` and a line feed to standard error and stops the process.
[[noreturn]] void stop_service(const char* message);

// The whole platform string as UTF-8, U+0000 included; unpaired surrogates become U+FFFD.
std::string utf8_of(CFStringRef string);

// "AXChildren" that are elements, in platform order, each owned. For both lists, an answer of
// kAXErrorCannotComplete cuts the request short (Budget::note_incomplete): the list is not all
// there is.
std::vector<Owned<AXUIElementRef>> copy_children(AXUIElementRef element, Budget* budget = nullptr);
// "AXWindows" of an application element that are elements, in platform order, each owned.
std::vector<Owned<AXUIElementRef>> copy_ax_windows(AXUIElementRef application,
                                                   Budget* budget = nullptr);
// The attribute's value when it is an element (owned); empty otherwise.
Owned<AXUIElementRef> copy_element_attr(AXUIElementRef element, std::string_view attribute,
                                        Budget* budget = nullptr);
// The element's action names as UTF-8, in platform order; items that are not strings are skipped.
std::vector<std::string> copy_action_names(AXUIElementRef element, Budget* budget = nullptr);
// "AXPosition" and "AXSize"; absent when either is unreadable, any side or coordinate is not
// finite, or the size is below 1 x 1 (zero, negative and NaN sizes included).
std::optional<ScreenRect> element_screen_rect(AXUIElementRef element, Budget* budget = nullptr);
// The window number of a window element; absent on failure or for number 0.
std::optional<uint32_t> ax_get_window_id(AXUIElementRef element, Budget* budget = nullptr);

AXError perform_action(AXUIElementRef element, std::string_view action, Budget* budget = nullptr);
AXError set_string_attr(AXUIElementRef element, std::string_view attribute, std::string_view value,
                        Budget* budget = nullptr);

}  // namespace platform_macos::ax::bindings
