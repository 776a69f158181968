/*
 * Converts text between UTF-8 and UTF-16 one character at a time. The two decoders read the
 * character at an index and report how many units it took; the whole-string functions advance by
 * that length and re-encode or count each code point. At a malformed position the strict
 * conversions return nothing, while the lossy conversion and the length count step one unit and go
 * on.
 */
#include "unicode/utf.h"

namespace unicode {
namespace {

bool is_high(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<Decoded> decode_utf8(std::string_view text, std::size_t at) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;
    // ED A0 80 would otherwise decode to the surrogate 0xD800.
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return std::nullopt;
  }
  // Must precede the reads below, as string_view indexing is unchecked.
  if (text.size() - at < length) return std::nullopt;
  if (byte(at + 1) < second_low || byte(at + 1) > second_high) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return std::nullopt;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (byte(at + i) & 0x3Fu);
  }
  return Decoded{code_point, length};
}

std::optional<Decoded> decode_utf16(std::u16string_view units, std::size_t at) {
  const char16_t unit = units[at];
  if (is_high(unit) && at + 1 < units.size() && is_low(units[at + 1])) {
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return Decoded{0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[at + 1]} - 0xDC00),
                   2};
  }
  if (is_high(unit) || is_low(unit)) return std::nullopt;
  return Decoded{unit, 1};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    // U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::optional<std::u16string> utf16_from_utf8(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: one to three bytes yield one unit, and four bytes yield two.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::optional<Decoded> next = decode_utf8(utf8, i);
    if (!next) return std::nullopt;
    if (next->code_point >= 0x10000) {
      // For 0x1F600 the offset is 0xF600, which splits into D83D and DE00.
      const char32_t offset = next->code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(next->code_point));
    }
    i += next->length;
  }
  return out;
}

namespace {

// Decodes the units; an unpaired surrogate becomes U+FFFD and clears `exact`.
std::string decode(std::u16string_view units, bool& exact) {
  std::string out;
  // Only a lower bound, since one unit can take three bytes; the string grows as needed.
  out.reserve(units.size());
  exact = true;
  for (std::size_t i = 0; i < units.size();) {
    std::optional<Decoded> next = decode_utf16(units, i);
    if (!next) exact = false;
    append_utf8(out, next ? next->code_point : kReplacement);
    i += next ? next->length : 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_from_utf16_exact(std::u16string_view units) {
  bool exact = true;
  std::string text = decode(units, exact);
  // Testing the flag rather than the text lets a genuine U+FFFD in the input through.
  if (!exact) return std::nullopt;
  return text;
}

std::string utf8_from_utf16_lossy(std::u16string_view units) {
  bool exact = true;
  return decode(units, exact);
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::optional<Decoded> next = decode_utf8(utf8, i);
    // A truncated E2 82 counts as two units, one per byte.
    units += next && next->code_point >= 0x10000 ? 2 : 1;
    i += next ? next->length : 1;
  }
  return units;
}

}  // namespace unicode
