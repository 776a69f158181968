#include "src/mac_native/text.h"

#include <gtest/gtest.h>

namespace mac_native {
namespace {

TEST(BlankTest, UsesUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {" \t\n\r\v\f", true},
      {"\xc2\xa0", true},       // no-break space
      {"\xe3\x80\x80", true},   // ideographic space
      {"\xe2\x80\xa8", true},   // line separator
      {"\xc2\x85", true},       // next line
      {"\xe2\x80\x8b", false},  // zero-width space is not White_Space
      {" a ", false},
      {"\xef\xbf\xbd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(Utf16Length, CountsAstralCharactersTwice) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xc3\xa9\xe4\xb8\xad"), 2u);
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80"
                         "a"),
            3u);
}

}  // namespace
}  // namespace mac_native
