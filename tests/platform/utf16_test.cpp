/*
 * Runs a table of UTF-16 strings through a strict and a lossy conversion to UTF-8. The strict one
 * must yield a value just when no surrogate is unpaired; the lossy one must turn each unpaired
 * half into U+FFFD, the bytes EF BF BD.
 */
#include "platform_macos/ax/utf16.h"

#include <gtest/gtest.h>

namespace platform_macos::ax {
namespace {

TEST(Utf16Decoding, ExactAndLossyForms) {
  struct Case {
    std::u16string units;
    bool exact;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", true, ""},
      {u"OK", true, "OK"},
      {u"\u00e9\u4e2d", true, "\xc3\xa9\xe4\xb8\xad"},
      {u"\U0001F600", true, "\xf0\x9f\x98\x80"},
      {std::u16string{char16_t(0xD83D)}, false, "\xef\xbf\xbd"},  // lone high
      {std::u16string{char16_t(0xDE00), u'a'}, false,
       "\xef\xbf\xbd"
       "a"},  // lone low
      {std::u16string{u'a', char16_t(0xD83D), u'b'}, false,
       "a\xef\xbf\xbd"
       "b"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false,
       "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed pair is two unpaired halves
  };
  for (const Case& c : cases) {
    std::optional<std::string> exact = utf16_to_utf8_exact(c.units);
    EXPECT_EQ(exact.has_value(), c.exact) << c.utf8;
    // A failed EXPECT does not stop the loop, so the optional is tested before it is dereferenced.
    if (exact) {
      EXPECT_EQ(*exact, c.utf8);
    }
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.utf8);
  }
}

}  // namespace
}  // namespace platform_macos::ax
