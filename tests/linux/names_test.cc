// The bus grammar checked by our own code, case by case, and against GIO's answers where the
// two are meant to agree.
#include "platform_linux/dbus/names.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using platform_linux::dbus::escape_address_value;
using platform_linux::dbus::is_address;
using platform_linux::dbus::is_unique_name;

TEST(BusNames, UniqueNamesFollowTheGrammar) {
  struct Case {
    std::string name;
    bool unique;
  };
  // ":1." plus 252 digits is 255 bytes, the longest bus name D-Bus allows; the row with one more
  // digit must fail.
  const std::string longest = ":1." + std::string(252, '9');
  const Case cases[] = {
      {":1.42", true},
      {":12.3", true},
      {":1.4.2", true},
      {":a-b.c_d", true},
      {":-.-", true},
      {":1", false},  // one element only
      {":1.", false},
      {":1..2", false},
      {":.1", false},  // GIO lets an empty first element through; the grammar does not
      {":", false},
      {"", false},
      {"1.42", false},
      {"org.kde.KWin", false},
      {":1.42 ", false},
      {":1.4/2", false},
      {":1.42', 'x", false},
      {":1.4\xc3\xa9", false},
      {std::string(":1.4\0"
                   "2",
                   6),
       false},
      {longest, true},
      {longest + "9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unique_name(c.name), c.unique);
    // GIO is not asked about ":.1", where its answer differs, nor about a name with an embedded
    // NUL: c_str() would show it just ":1.4", which is valid.
    if (c.name != ":.1" && c.name.find('\0') == std::string::npos) {
      EXPECT_EQ(g_dbus_is_unique_name(c.name.c_str()) != FALSE, c.unique);
    }
  }
}

// No row is exempt from the GIO comparison. Separators must stand between parts, never at an end
// or doubled, and a % needs two hex digits.
TEST(BusNames, AddressesAreWellFormed) {
  struct Case {
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", true},
      {"unix:path=/a,guid=0b89e5e5e82db7fd0e766b4f6b25f128;unix:abstract=/b", true},
      {"unix:path=/a%2Cb%3b", true},
      {"unix:path=a b", true},  // should be escaped, but readers take it
      {"unix:path=/a,guid=", true},
      {"unix:path=/a=b:c", true},
      {"autolaunch:", true},
      {"unix:", true},
      {"", false},
      {";", false},
      {"unix:path=/a;", false},
      {";unix:path=/a", false},
      {"unix:path=/a;;unix:path=/b", false},
      {"unix:path=/a,", false},
      {"unix:path=/a,guid", false},
      {"unix:path=/a,=x", false},
      {":path=/a", false},
      {"unix", false},
      {"unix:path=%2", false},
      {"unix:path=/a%", false},
      {"unix:path=%zz", false},
      {"unix:path=/a,guid=%4g", false},
      {"unix:path=%00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_address(c.address), c.valid);
    EXPECT_EQ(g_dbus_is_address(c.address) != FALSE, c.valid);
  }
}

TEST(BusNames, EveryByteIsEscapedAsGioEscapesIt) {
  std::string all;
  // Starts at 1 because GIO takes a C string, which a zero byte would end.
  for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
  gchar* theirs = g_dbus_address_escape_value(all.c_str());
  const std::string ours = escape_address_value(all);
  // EXPECT rather than ASSERT, so a mismatch still reaches the g_free of GIO's string.
  EXPECT_EQ(ours, theirs);
  g_free(theirs);
  EXPECT_EQ(escape_address_value("/run/user/1000/bus"), "/run/user/1000/bus");
  // Hex digits come out in upper case, and the slash stays as it is.
  EXPECT_EQ(escape_address_value("/tmp/a b,c;d=e"), "/tmp/a%20b%2Cc%3Bd%3De");
  // Needs the explicit length, or the string would stop at "a". GIO cannot confirm this one, so
  // the expected text is written out.
  EXPECT_EQ(escape_address_value(std::string("a\0b", 3)), "a%00b");
  // What is escaped reads back as one well-formed value.
  EXPECT_TRUE(is_address("unix:path=" + escape_address_value("/tmp/a b,c;d=e%")));
}

}  // namespace
