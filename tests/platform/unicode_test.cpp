#include "unicode/utf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace unicode {
namespace {

std::u16string units(std::initializer_list<char16_t> list) {
  return std::u16string(list);
}

// Printable form of bytes for failure messages.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
    out += ' ';
  }
  return out;
}

TEST(Utf8, StrictDecodingAndUnitCounts) {
  struct Case {
    std::string bytes;
    std::optional<std::u16string> utf16;  // nothing: not valid UTF-8
    std::size_t counted;                  // utf16_length: a bad byte is one U+FFFD
  };
  const Case cases[] = {
      {"", u"", 0},
      {"abc", u"abc", 3},
      {std::string("a\0b", 3), units({u'a', 0, u'b'}), 3},  // U+0000 is a character
      {"\xC2\x80", u"\u0080", 1},                           // smallest of each length...
      {"\xDF\xBF", u"\u07FF", 1},                           // ...and largest
      {"\xE0\xA0\x80", u"\u0800", 1},
      {"\xED\x9F\xBF", u"\uD7FF", 1},  // just below the surrogates
      {"\xEE\x80\x80", u"\uE000", 1},  // just above them
      {"\xEF\xBF\xBF", u"\uFFFF", 1},
      {"\xF0\x90\x80\x80", units({0xD800, 0xDC00}), 2},  // U+10000, a pair
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF}), 2},  // U+10FFFF
      {"\xF0\x9F\x98\x80"
       "a",
       units({0xD83D, 0xDE00, u'a'}), 3},
      {"\xC0\x80", std::nullopt, 2},                  // overlong U+0000
      {"\xC1\xBF", std::nullopt, 2},                  // overlong U+007F
      {"\xE0\x9F\xBF", std::nullopt, 3},              // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", std::nullopt, 4},          // overlong U+FFFF
      {"\xED\xA0\x80", std::nullopt, 3},              // encoded lone high surrogate
      {"\xED\xBF\xBF", std::nullopt, 3},              // encoded lone low surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", std::nullopt, 6},  // an encoded pair is still two surrogates
      {"\xF4\x90\x80\x80", std::nullopt, 4},          // beyond U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 4},
      {"\xFF", std::nullopt, 1},
      {"\x80", std::nullopt, 1},  // stray continuation byte
      {"a\xBF"
       "b",
       std::nullopt, 3},
      {"\xE2\x82", std::nullopt, 2},  // truncated at the end
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xE2\x41\x42", std::nullopt, 3},  // continuation replaced by ASCII
      {"\xC3\xA9\xC3", std::nullopt, 2},  // valid character, then a cut one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(utf16_from_utf8(c.bytes), c.utf16);
    EXPECT_EQ(utf16_length(c.bytes), c.counted);
    // Every valid text decodes one character at a time to the units and back to its bytes.
    if (c.utf16) {
      EXPECT_EQ(utf8_from_utf16_exact(*c.utf16), c.bytes);
      EXPECT_EQ(utf16_length(c.bytes), c.utf16->size());
    }
  }
}

TEST(Utf16, ExactAndLossyForms) {
  struct Case {
    std::u16string units;
    bool exact;
    std::string utf8;  // lossy form; the exact one when `exact`
  };
  const Case cases[] = {
      {u"", true, ""},
      {u"OK", true, "OK"},
      {units({u'a', 0, u'b'}), true, std::string("a\0b", 3)},  // U+0000 is not an end
      {u"\u00e9\u4e2d", true, "\xc3\xa9\xe4\xb8\xad"},
      {u"\uFFFF", true, "\xEF\xBF\xBF"},
      {u"\U0001F600", true, "\xf0\x9f\x98\x80"},
      {units({0xDBFF, 0xDFFF}), true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {units({0xD83D}), false, "\xef\xbf\xbd"},             // lone high at the end
      {units({0xDE00, u'a'}), false,
       "\xef\xbf\xbd"
       "a"},  // lone low
      {units({u'a', 0xD83D, u'b'}), false,
       "a\xef\xbf\xbd"
       "b"},  // high followed by no low
      {units({0xDE00, 0xD83D}), false,
       "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed pair is two unpaired halves
      {units({0xD83D, 0xD83D, 0xDE00}), false,
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // lone high, then a pair
      {units({0xD83D, 0}), false, std::string("\xef\xbf\xbd\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.utf8));
    std::optional<std::string> exact = utf8_from_utf16_exact(c.units);
    EXPECT_EQ(exact.has_value(), c.exact);
    if (exact) {
      EXPECT_EQ(*exact, c.utf8);
    }
    EXPECT_EQ(utf8_from_utf16_lossy(c.units), c.utf8);
  }
}

}  // namespace
}  // namespace unicode
