/*
 * Tells whether UTF-8 text is blank by decoding code points until one is not white space.
 */
#include "src/mac_native/text.h"

#include "unicode/utf.h"

namespace mac_native {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    std::optional<unicode::Decoded> next = unicode::decode_utf8(utf8, i);
    // A malformed sequence counts as not blank.
    if (!next || !is_white_space(next->code_point)) return false;
    i += next->length;
  }
  // Empty text skips the loop and is blank.
  return true;
}

}  // namespace mac_native
