#include "src/mac_native/text.h"

namespace mac_native {
namespace {

bool is_high(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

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

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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

bool is_blank(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > utf8.size()) return false;
    uint32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1Fu
                 : length == 3 ? lead & 0x0Fu
                               : lead & 0x07u;
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (char byte : utf8) {
    auto b = static_cast<unsigned char>(byte);
    if ((b & 0xC0) != 0x80) ++units;  // one unit per character...
    if (b >= 0xF0) ++units;           // ...and a second for those beyond the BMP
  }
  return units;
}

}  // namespace mac_native
