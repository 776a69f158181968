// Small text helpers for what the platform hands us as UTF-16 and what we hand it as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mac_native {

// The units as UTF-8, or nothing when they hold an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_exact(std::u16string_view units);
// The units as UTF-8 with every unpaired surrogate written as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// True when the text, after removing characters with the Unicode White_Space property from both
// ends, is empty. The text must be valid UTF-8.
bool is_blank(std::string_view utf8);

// Length of valid UTF-8 text in UTF-16 code units.
std::size_t utf16_length(std::string_view utf8);

}  // namespace mac_native
