/*
 * Converts UTF-16 to UTF-8 through one decoder that both public functions share. The decoder
 * replaces what it cannot pair and reports that through a flag; the exact form then drops the
 * text, while the lossy form ignores the flag.
 */
#include "platform_macos/ax/utf16.h"

#include <cstdint>

namespace platform_macos::ax {
namespace {

bool is_high(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The range picks the length: U+00E9 lies below 0x800 and gives 0xC3 0xA9. A lone surrogate must
// not reach this function, since it would come out as three bytes that are not valid UTF-8.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Decodes the units; an unpaired surrogate becomes U+FFFD and clears `exact`.
std::string decode(std::u16string_view units, bool& exact) {
  std::string out;
  out.reserve(units.size());
  exact = true;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (is_high(unit) && i + 1 < units.size() && is_low(units[i + 1])) {
      // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is used up
      // here, so the index moves past it.
      uint32_t code_point = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
      append_utf8(out, code_point);
      ++i;
    } else if (is_high(unit) || is_low(unit)) {
      append_utf8(out, 0xFFFD);
      exact = false;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> utf16_to_utf8_exact(std::u16string_view units) {
  bool exact = true;
  std::string text = decode(units, exact);
  if (!exact) return std::nullopt;
  return text;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  bool exact = true;
  return decode(units, exact);
}

}  // namespace platform_macos::ax
