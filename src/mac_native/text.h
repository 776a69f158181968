// Small text helpers for names read from the platform and texts sent to it.
#pragma once

#include <string_view>

namespace mac_native {

// True when the text, after removing characters with the Unicode White_Space property from both
// ends, is empty. The text must be valid UTF-8.
bool is_blank(std::string_view utf8);

}  // namespace mac_native
