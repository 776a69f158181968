// What the service reads from one element, and whether the element lies in the target window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_macos/ax/api.h"
#include "platform_macos/ax/bindings.h"
#include "platform_macos/ax/budget.h"
#include "platform_macos/ax/owned.h"

namespace mac_native {

inline constexpr std::size_t kRoleBound = 64;

inline constexpr std::string_view kAXValue = "AXValue";
inline constexpr std::string_view kAXSelectedText = "AXSelectedText";
inline constexpr std::string_view kAXPress = "AXPress";

using Bounds = platform_macos::ax::bindings::ScreenRect;

struct Metadata {
  std::string role;                 // never empty, at most 64 UTF-16 units
  std::optional<std::string> name;  // first non-blank of title, description, identifier
  bool name_complete = true;        // the name was read whole and decoded exactly
  std::optional<std::string> value;
  Bounds bounds;  // all zero when the element has no usable rectangle
  bool enabled = false;
  bool pressable = false;
  // A subset of "AXValue", "AXSelectedText", in that order.
  std::vector<std::string_view> settable_attributes;
  bool operator==(const Metadata&) const = default;
};

struct BoundedText {
  std::string text;
  bool complete = false;  // read whole, and no unpaired surrogate was replaced
};

// Each read below calls the target under the request's budget (none: unbounded). A reading made
// while the budget was cut short is not the element's whole reading; the caller checks the
// budget, not the reading.
using platform_macos::ax::Budget;

// Whether the element is of process `pid` and is, or lies in, the window numbered `window`.
bool belongs(AXUIElementRef element, int32_t pid, uint32_t window, Budget* budget = nullptr);

// The attribute's value (owned), or empty when it is missing or unreadable.
platform_macos::ax::Owned<CFTypeRef> attribute(AXUIElementRef element, std::string_view name,
                                               Budget* budget = nullptr);

// A string attribute cut to `bound` UTF-16 units; nothing when missing or not a string.
std::optional<BoundedText> bounded_string(AXUIElementRef element, std::string_view name,
                                          std::size_t bound, Budget* budget = nullptr);

// The element's metadata, or nothing when it does not qualify as a node of the window.
std::optional<Metadata> metadata(AXUIElementRef element, int32_t pid, uint32_t window,
                                 Budget* budget = nullptr);

}  // namespace mac_native
