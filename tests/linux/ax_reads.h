// Reads of the platform's calls as the in-process Linux tests make them: each result owned by
// exactly one holder.
#pragma once

#include <string_view>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"

namespace linux_tests {

using Element = platform_macos::ax::Owned<AXUIElementRef>;

inline platform_macos::ax::Owned<CFStringRef> cf_string(std::string_view text) {
  return platform_macos::ax::Owned<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, 0));
}

// The attribute's value, or nothing when the call fails.
inline platform_macos::ax::Owned<CFTypeRef> attribute(AXUIElementRef element,
                                                      std::string_view name) {
  CFTypeRef value = nullptr;
  if (AXUIElementCopyAttributeValue(element, cf_string(name).get(), &value) != kAXErrorSuccess)
    return platform_macos::ax::Owned<CFTypeRef>();
  return platform_macos::ax::Owned<CFTypeRef>(value);
}

// The elements of an array attribute ("AXChildren", "AXWindows"), each retained once for the
// caller; none when the call fails or the value is no array.
inline std::vector<Element> elements(AXUIElementRef element, std::string_view name) {
  std::vector<Element> out;
  platform_macos::ax::Owned<CFTypeRef> value = attribute(element, name);
  if (!value || CFGetTypeID(value.get()) != CFArrayGetTypeID()) return out;
  auto array = static_cast<CFArrayRef>(value.get());
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
    out.emplace_back(static_cast<AXUIElementRef>(CFRetain(CFArrayGetValueAtIndex(array, i))));
  return out;
}

}  // namespace linux_tests
