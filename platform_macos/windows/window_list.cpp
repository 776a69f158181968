#include "platform_macos/windows/window_list.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"
#include "src/mac_wire/json.h"
#include "unicode/utf.h"

namespace platform_macos::windows {
namespace {

// Values in the dictionary are borrowed from it: the list owns them all.
CFTypeRef value_of(CFDictionaryRef entry, CFStringRef key) {
  return key == nullptr ? nullptr : CFDictionaryGetValue(entry, key);
}

std::optional<int64_t> integer_of(CFDictionaryRef entry, CFStringRef key) {
  CFTypeRef value = value_of(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  int64_t result = 0;
  // False when the number is not a whole one that fits: no window number, pid or layer.
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &result))
    return std::nullopt;
  return result;
}

// The window server writes the unsigned 32-bit window number as a signed 32-bit number, so one
// past 2^31 reads as negative; 0 is no window.
std::optional<uint32_t> window_number_of(CFDictionaryRef entry) {
  std::optional<int64_t> number = integer_of(entry, kCGWindowNumber);
  if (!number || *number == 0 || *number < std::numeric_limits<int32_t>::min() ||
      *number > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(*number);
}

// The title cut to kTitleUnits at a character boundary; an unpaired surrogate reads as U+FFFD.
std::string title_of(CFDictionaryRef entry) {
  CFTypeRef value = value_of(entry, kCGWindowName);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return {};
  auto string = static_cast<CFStringRef>(value);
  CFIndex length = CFStringGetLength(string);
  if (length <= 0) return {};
  auto n =
      static_cast<CFIndex>(std::min<std::size_t>(static_cast<std::size_t>(length), kTitleUnits));
  std::u16string units(static_cast<std::size_t>(n), u'\0');
  CFStringGetCharacters(string, CFRange{0, n}, reinterpret_cast<UniChar*>(units.data()));
  if (n < length) {
    // Keep a pair whole: one cut between its halves would end the title in U+FFFD.
    UniChar next = 0;
    CFStringGetCharacters(string, CFRange{n, 1}, &next);
    char16_t last = units.back();
    if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) units.pop_back();
  }
  return unicode::utf8_from_utf16_lossy(units);
}

// A coordinate rounded to a whole point, when it is finite and fits.
std::optional<int32_t> whole(double value, double low) {
  if (!std::isfinite(value)) return std::nullopt;
  double rounded = std::round(value);
  if (rounded < low || rounded > static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  return static_cast<int32_t>(rounded);
}

std::optional<Rect> bounds_of(CFDictionaryRef entry) {
  CFTypeRef value = value_of(entry, kCGWindowBounds);
  if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) return std::nullopt;
  CGRect rect{};
  if (!CGRectMakeWithDictionaryRepresentation(static_cast<CFDictionaryRef>(value), &rect))
    return std::nullopt;
  constexpr auto kLowest = static_cast<double>(std::numeric_limits<int32_t>::min());
  std::optional<int32_t> x = whole(rect.origin.x, kLowest);
  std::optional<int32_t> y = whole(rect.origin.y, kLowest);
  std::optional<int32_t> width = whole(rect.size.width, 0);
  std::optional<int32_t> height = whole(rect.size.height, 0);
  if (!x || !y || !width || !height) return std::nullopt;
  return Rect{*x, *y, *width, *height};
}

std::optional<Window> window_of(CFTypeRef item) {
  if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) return std::nullopt;
  auto entry = static_cast<CFDictionaryRef>(item);
  // Layer 0 holds applications' ordinary windows; menus, the Dock and overlays lie above it.
  std::optional<int64_t> layer = integer_of(entry, kCGWindowLayer);
  if (!layer || *layer != 0) return std::nullopt;
  std::optional<uint32_t> number = window_number_of(entry);
  if (!number) return std::nullopt;
  std::optional<int64_t> pid = integer_of(entry, kCGWindowOwnerPID);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<int32_t>::max()) return std::nullopt;
  std::optional<Rect> bounds = bounds_of(entry);
  if (!bounds) return std::nullopt;
  return Window{static_cast<int32_t>(*pid), *number, title_of(entry), *bounds};
}

}  // namespace

std::optional<std::vector<Window>> list_windows() {
  ax::Owned<CFArrayRef> list(CGWindowListCopyWindowInfo(
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID));
  if (!list || CFGetTypeID(list.get()) != CFArrayGetTypeID()) return std::nullopt;
  CFIndex count = CFArrayGetCount(list.get());
  if (count < 0) count = 0;
  auto n =
      static_cast<CFIndex>(std::min<std::size_t>(static_cast<std::size_t>(count), kMaxWindows));
  std::vector<Window> windows;
  for (CFIndex i = 0; i < n; ++i) {
    if (std::optional<Window> window = window_of(CFArrayGetValueAtIndex(list.get(), i)))
      windows.push_back(std::move(*window));
  }
  return windows;
}

std::string json_lines(const std::vector<Window>& windows) {
  using mac_wire::Json;
  using mac_wire::JsonObject;
  std::string out;
  for (const Window& window : windows) {
    JsonObject bounds;
    bounds["x"] = Json(window.bounds.x);
    bounds["y"] = Json(window.bounds.y);
    bounds["width"] = Json(window.bounds.width);
    bounds["height"] = Json(window.bounds.height);
    JsonObject line;
    line["pid"] = Json(window.pid);
    line["window"] = Json(std::to_string(window.number));
    line["title"] = Json(window.title);
    line["bounds"] = Json(std::move(bounds));
    mac_wire::write_json(Json(std::move(line)), out);
    out += '\n';
  }
  return out;
}

Listing listing() {
  std::optional<std::vector<Window>> windows = list_windows();
  if (!windows) return Listing{1, {}, "axline-windows: no window server answered\n"};
  return Listing{0, json_lines(*windows), {}};
}

}  // namespace platform_macos::windows
