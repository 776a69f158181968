#include "platform_macos/ax/bindings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "unicode/utf.h"

namespace platform_macos::ax::bindings {
namespace {

// The elements among the items of an array-valued attribute, each retained once.
std::vector<Owned<AXUIElementRef>> copy_elements(AXUIElementRef element, std::string_view attribute,
                                                 Budget* budget) {
  Owned<CFStringRef> name = make_string(attribute);
  CFTypeRef value = nullptr;
  const AXError error =
      bounded(budget, [&] { return AXUIElementCopyAttributeValue(element, name.get(), &value); });
  if (error == kAXErrorCannotComplete && budget != nullptr) budget->note_incomplete();
  if (error != kAXErrorSuccess || value == nullptr) return {};
  // Declared after the name, so the array is released first.
  Owned<CFArrayRef> array(static_cast<CFArrayRef>(value));
  if (CFGetTypeID(value) != CFArrayGetTypeID()) return {};
  const CFTypeID element_type = AXUIElementGetTypeID();
  const CFIndex count = CFArrayGetCount(array.get());
  std::vector<Owned<AXUIElementRef>> elements;
  elements.reserve(static_cast<std::size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    const void* item = CFArrayGetValueAtIndex(array.get(), i);
    // The array comes from another process: a NULL item is no element either.
    if (item == nullptr || CFGetTypeID(item) != element_type) continue;
    CFRetain(item);
    elements.emplace_back(static_cast<AXUIElementRef>(item));
  }
  return elements;
}

// The whole string as UTF-8, every unpaired surrogate as U+FFFD.
std::string lossy_utf8(CFStringRef string, CFIndex length) {
  std::u16string units(static_cast<std::size_t>(length), u'\0');
  CFStringGetCharacters(string, CFRange{0, length}, reinterpret_cast<UniChar*>(units.data()));
  return unicode::utf8_from_utf16_lossy(units);
}

}  // namespace

// A platform string as UTF-8, whole. The direct buffer is a C string and ends at the first
// U+0000, so it serves only when it holds every unit of the string. Strings that UTF-8 cannot
// hold exactly (unpaired surrogates) are converted lossily rather than cut at the first such unit.
std::string utf8_of(CFStringRef string) {
  const CFIndex length = CFStringGetLength(string);
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
    std::string_view text(direct);
    if (length >= 0 && unicode::utf16_length(text) == static_cast<std::size_t>(length)) {
      return std::string(text);
    }
  }
  const CFRange whole{0, length};
  CFIndex needed = 0;
  CFIndex converted =
      CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0, false, nullptr, 0, &needed);
  if (converted != length) return lossy_utf8(string, length);
  std::string out(static_cast<std::size_t>(needed), '\0');
  CFIndex used = 0;
  converted = CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0, false,
                               reinterpret_cast<UInt8*>(out.data()), needed, &used);
  if (converted != length) return lossy_utf8(string, length);
  out.resize(static_cast<std::size_t>(used));
  return out;
}

void stop_service(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

Owned<CFStringRef> make_string(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) {
    stop_service("value out of range");
  }
  CFStringRef string =
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
  if (string == nullptr) stop_service("Attempted to create a NULL object.");
  return Owned<CFStringRef>(string);
}

std::vector<Owned<AXUIElementRef>> copy_children(AXUIElementRef element, Budget* budget) {
  return copy_elements(element, "AXChildren", budget);
}

std::vector<Owned<AXUIElementRef>> copy_ax_windows(AXUIElementRef application, Budget* budget) {
  return copy_elements(application, "AXWindows", budget);
}

Owned<AXUIElementRef> copy_element_attr(AXUIElementRef element, std::string_view attribute,
                                        Budget* budget) {
  Owned<CFStringRef> name = make_string(attribute);
  CFTypeRef value = nullptr;
  if (bounded(budget, [&] { return AXUIElementCopyAttributeValue(element, name.get(), &value); }) !=
          kAXErrorSuccess ||
      value == nullptr) {
    return {};
  }
  Owned<AXUIElementRef> result(static_cast<AXUIElementRef>(value));
  if (CFGetTypeID(value) != AXUIElementGetTypeID()) return {};
  return result;
}

std::vector<std::string> copy_action_names(AXUIElementRef element, Budget* budget) {
  CFArrayRef names = nullptr;
  if (bounded(budget, [&] { return AXUIElementCopyActionNames(element, &names); }) !=
          kAXErrorSuccess ||
      names == nullptr) {
    return {};
  }
  Owned<CFArrayRef> array(names);
  if (CFGetTypeID(names) != CFArrayGetTypeID()) return {};
  const CFTypeID string_type = CFStringGetTypeID();
  const CFIndex count = CFArrayGetCount(names);
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    const void* item = CFArrayGetValueAtIndex(names, i);
    if (item == nullptr) stop_service("Attempted to create a NULL object.");
    // Items come from another process: anything but a string is skipped, never read as one.
    if (CFGetTypeID(item) != string_type) continue;
    result.push_back(utf8_of(static_cast<CFStringRef>(item)));
  }
  return result;
}

namespace {

// Reads a point- or size-valued attribute into `out` (two doubles). The value is released
// whatever its kind; a value of another kind reads as absent.
bool read_geometry(AXUIElementRef element, std::string_view attribute, AXValueType type, void* out,
                   Budget* budget) {
  Owned<CFStringRef> name = make_string(attribute);
  CFTypeRef value = nullptr;
  if (bounded(budget, [&] { return AXUIElementCopyAttributeValue(element, name.get(), &value); }) !=
          kAXErrorSuccess ||
      value == nullptr) {
    return false;
  }
  Owned<CFTypeRef> held(value);
  return AXValueGetValue(static_cast<AXValueRef>(value), type, out);
}

}  // namespace

std::optional<ScreenRect> element_screen_rect(AXUIElementRef element, Budget* budget) {
  // The position is read (and released) first; without it the size is never asked for.
  CGPoint point{0, 0};
  if (!read_geometry(element, "AXPosition", kAXValueCGPointType, &point, budget))
    return std::nullopt;
  CGSize size{0, 0};
  if (!read_geometry(element, "AXSize", kAXValueCGSizeType, &size, budget)) return std::nullopt;
  // A NaN side fails both comparisons, so it is refused with the small ones.
  if (!(size.width >= 1.0) || !(size.height >= 1.0)) return std::nullopt;
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(size.width) ||
      !std::isfinite(size.height))
    return std::nullopt;
  return ScreenRect{point.x, point.y, size.width, size.height};
}

std::optional<uint32_t> ax_get_window_id(AXUIElementRef element, Budget* budget) {
  CGWindowID number = 0;
  if (bounded(budget, [&] { return _AXUIElementGetWindow(element, &number); }) != kAXErrorSuccess ||
      number == 0) {
    return std::nullopt;
  }
  return number;
}

AXError perform_action(AXUIElementRef element, std::string_view action, Budget* budget) {
  Owned<CFStringRef> name = make_string(action);
  return bounded(budget, [&] { return AXUIElementPerformAction(element, name.get()); });
}

AXError set_string_attr(AXUIElementRef element, std::string_view attribute, std::string_view value,
                        Budget* budget) {
  Owned<CFStringRef> name = make_string(attribute);
  Owned<CFStringRef> text = make_string(value);  // released before the name
  return bounded(budget,
                 [&] { return AXUIElementSetAttributeValue(element, name.get(), text.get()); });
}

}  // namespace platform_macos::ax::bindings
