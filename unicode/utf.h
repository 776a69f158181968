// UTF-8 and UTF-16, decoded and encoded once for every layer. The system speaks UTF-8; platform
// strings are UTF-16 and may hold unpaired surrogates. UTF-8 is read strictly: an overlong form,
// an encoded surrogate, a code point beyond U+10FFFF, a stray continuation byte or a truncated
// sequence is no character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// One character decoded from either form: its code point and how many units it took.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The well-formed UTF-8 sequence that starts at `text[at]` (`at` < size), or nothing when the
// bytes there are not one.
std::optional<Decoded> decode_utf8(std::string_view text, std::size_t at);

// The character that starts at `units[at]` (`at` < size): one unit, or a surrogate pair. An
// unpaired surrogate is nothing (it takes one unit).
std::optional<Decoded> decode_utf16(std::u16string_view units, std::size_t at);

// Appends the UTF-8 form of a code point (a scalar value: no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The text as UTF-16, or nothing when it is not valid UTF-8.
std::optional<std::u16string> utf16_from_utf8(std::string_view utf8);

// The units as UTF-8, or nothing when they hold an unpaired surrogate.
std::optional<std::string> utf8_from_utf16_exact(std::u16string_view units);
// The units as UTF-8 with every unpaired surrogate written as U+FFFD.
std::string utf8_from_utf16_lossy(std::u16string_view units);

// UTF-16 units of the text; a byte that begins no well-formed sequence counts as the one unit
// of the U+FFFD it stands for.
std::size_t utf16_length(std::string_view utf8);

}  // namespace unicode
