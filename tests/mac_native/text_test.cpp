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
      {" \xc0\xa0 ", false},  // an overlong space is no character, so no white space
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

}  // namespace
}  // namespace mac_native
