// The protocol table: every entry must be something the bus can carry, and name one call only.
#include "platform_linux/protocol.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "platform_linux/glib_ref.h"

namespace {

namespace protocol = platform_linux::protocol;
using platform_linux::Variant;

// Checks the table of D-Bus methods and properties against GLib's own rules for names and type
// strings, without a bus connection. The first test walks both lists and looks each entry up again
// by its names, the second holds GetAll back from being asked, and the third tries argument values
// against the entries' types. Property reads tie the two lists together, since their arguments
// must fit the entry for Get.
bool tuple_type(const char* type) {
  // Validity is tested first because G_VARIANT_TYPE needs a valid type string. Definite rules out
  // wildcards: "(i)" passes, "r" is a tuple type but not a definite one, and "i" is no tuple.
  return g_variant_type_string_is_valid(type) && g_variant_type_is_tuple(G_VARIANT_TYPE(type)) &&
         g_variant_type_is_definite(G_VARIANT_TYPE(type));
}

TEST(ProtocolTable, EveryEntryIsWellTypedAndNamesOneCall) {
  std::set<std::pair<std::string, std::string>> methods;
  for (const protocol::Method* method : protocol::kMethods) {
    SCOPED_TRACE(std::string(method->interface) + "." + method->member);
    EXPECT_TRUE(g_dbus_is_interface_name(method->interface));
    EXPECT_TRUE(g_dbus_is_member_name(method->member));
    EXPECT_TRUE(tuple_type(method->arguments));
    EXPECT_TRUE(tuple_type(method->reply));
    // The second member of emplace's result is false when the pair is already in the set, so a
    // repeated entry fails here.
    EXPECT_TRUE(methods.emplace(method->interface, method->member).second) << "listed twice";
    // The calls spelled with names find their entry by interface and member.
    EXPECT_EQ(protocol::find_method(method->interface, method->member), method);
  }
  // A set of its own, so a property may share its interface and name with a method.
  std::set<std::pair<std::string, std::string>> properties;
  for (const protocol::Property* property : protocol::kPropertyTable) {
    SCOPED_TRACE(std::string(property->interface) + "." + property->name);
    EXPECT_TRUE(g_dbus_is_interface_name(property->interface));
    EXPECT_TRUE(g_dbus_is_member_name(property->name));
    EXPECT_TRUE(g_variant_type_string_is_valid(property->type));
    EXPECT_TRUE(g_variant_type_is_definite(G_VARIANT_TYPE(property->type)));
    EXPECT_TRUE(properties.emplace(property->interface, property->name).second) << "listed twice";
    EXPECT_NE(property->served, 0u);
    // Every property is read with Properties.Get, whose entry its arguments must fit.
    Variant arguments(protocol::get_arguments(*property));
    // The lookup below compares addresses, so it must return this very entry and not an equal one.
    EXPECT_TRUE(protocol::fits(protocol::kGet, arguments.get()));
    EXPECT_EQ(protocol::find_property(property->interface, property->name), property);
  }
}

// Qt 6.4 and 5.15 crash on Properties.GetAll for any interface.
TEST(ProtocolTable, GetAllIsNeverAskable) {
  const protocol::Method* get_all =
      protocol::find_method("org.freedesktop.DBus.Properties", "GetAll");
  // A missing entry must stop the test here, as the next line dereferences the pointer.
  ASSERT_NE(get_all, nullptr);
  EXPECT_FALSE(protocol::askable(*get_all));
  for (const protocol::Method* method : protocol::kMethods) {
    // Made a std::string so that the text is compared and not two pointers. The loop also covers a
    // GetAll listed under another interface.
    if (std::string(method->member) == "GetAll") {
      EXPECT_FALSE(protocol::askable(*method));
    }
  }
}

TEST(ProtocolTable, ArgumentsFitOnlyTheirEntrysType) {
  struct Case {
    const protocol::Method& method;
    GVariant* arguments;
    bool fits;
  };
  // The "^as" format reads strings up to a null pointer, so the list must end with one.
  static const char* const kNames[] = {"Name", nullptr};
  // No arguments at all count as the empty tuple: null fits GetRole but not GetChildAtIndex.
  // Signedness matters as well, so "(u)" is refused where "(i)" is wanted. In the last row each
  // null stands for an empty array.
  const Case cases[] = {
      {protocol::kGetRole, nullptr, true},
      {protocol::kGetRole, g_variant_new("()"), true},
      {protocol::kGetChildAtIndex, nullptr, false},
      {protocol::kGetChildAtIndex, g_variant_new("(i)", 3), true},
      {protocol::kGetChildAtIndex, g_variant_new("(u)", 3u), false},
      {protocol::kGetChildAtIndex, g_variant_new("(ii)", 3, 4), false},
      {protocol::kGetExtents, g_variant_new("(u)", 0u), true},
      {protocol::kGetExtents, g_variant_new("(i)", 0), false},
      {protocol::kInsertText, g_variant_new("(isi)", 0, "x", 1), true},
      {protocol::kInsertText, g_variant_new("(is)", 0, "x"), false},
      {protocol::kGet, g_variant_new("(ss)", "a.b", "Name"), true},
      {protocol::kGet, g_variant_new("(s)", "a.b"), false},
      // As the tree read builds them: a rule that matches everything, and the names asked.
      {protocol::kGetTree,
       g_variant_new("((aiia{ss}iaiiasib)^as)", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                     FALSE, kNames),
       true},
  };
  for (const Case& c : cases) {
    Variant arguments(c.arguments);
    // A null value has no type string to ask for, so the trace says "none" instead.
    SCOPED_TRACE(std::string(c.method.member) + " " +
                 (c.arguments != nullptr ? g_variant_get_type_string(c.arguments) : "none"));
    EXPECT_EQ(protocol::fits(c.method, arguments.get()), c.fits);
  }
}

}  // namespace
