// Platform strings are UTF-16 and may hold unpaired surrogates; the system speaks UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform_macos::ax {

// The units as UTF-8, or nothing when they hold an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_exact(std::u16string_view units);
// The units as UTF-8 with every unpaired surrogate written as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace platform_macos::ax
