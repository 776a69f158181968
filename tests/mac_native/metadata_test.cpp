// Reading one element's metadata over the simulated platform.
#include "src/mac_native/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "platform_sim/testing.h"

namespace mac_native {
namespace {

using platform_sim::Element;
using platform_sim::Value;

constexpr int32_t kPid = 42;
constexpr uint32_t kWindow = 7;

// Gives each test one application with two windows and a button in the first, kWindow. The button
// starts out passing every check, so a test that changes one thing knows what made the result
// differ. The pointers refer to elements of the simulated world, so after world().reset() they
// must be set again by SetUp().
class MetadataTest : public platform_sim::SimTest {
 protected:
  // Also called by the table tests themselves, after world().reset(), to rebuild the elements in
  // the middle of a test.
  void SetUp() override {
    SimTest::SetUp();
    app = &world().add_application(kPid);
    window = &app->add_window(kWindow).set("AXRole", "AXWindow");
    other_window = &app->add_window(8).set("AXRole", "AXWindow");
    element = &window->add_child()
                   .set("AXRole", "AXButton")
                   .set("AXTitle", "OK")
                   .set_position(10, 20)
                   .set_size(30, 40)
                   .set("AXEnabled", true)
                   .set_actions({"AXPress"});
  }
  std::optional<Metadata> read() { return metadata(element->ref(), kPid, kWindow); }

 public:  // the case tables change them
  // Public because TEST_F derives a class per test, and C++ does not let a lambda in that class
  // reach protected members through a plain MetadataTest&.
  Element* app = nullptr;
  Element* window = nullptr;
  Element* other_window = nullptr;
  Element* element = nullptr;
};

// With ASCII characters one byte is one UTF-16 unit, so n is the length on both sides: in the
// attribute's units and in the UTF-8 result.
std::string repeat(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

// The baseline the other tests depart from. The fixture sets no AXValue and marks nothing
// settable, hence the absent value and the empty list.
TEST_F(MetadataTest, AReadableControl) {
  std::optional<Metadata> m = read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "AXButton");
  EXPECT_EQ(m->name, "OK");
  EXPECT_TRUE(m->name_complete);
  EXPECT_EQ(m->value, std::nullopt);
  EXPECT_EQ(m->bounds, (Bounds{10, 20, 30, 40}));
  EXPECT_TRUE(m->enabled);
  EXPECT_TRUE(m->pressable);
  EXPECT_TRUE(m->settable_attributes.empty());
}

// Elements that do not qualify: no metadata at all.
TEST_F(MetadataTest, ElementsThatDoNotQualify) {
  struct Case {
    const char* what;
    // Takes the whole fixture, not just the element, because one case needs other_window.
    std::function<void(MetadataTest&)> change;
  };
  const Case cases[] = {
      {"another process", [](MetadataTest& t) { t.element->set_pid(99); }},
      {"pid unreadable",
       [](MetadataTest& t) {
         t.element->fail("AXUIElementGetPid", platform_sim::kAXErrorFailure);
       }},
      {"in another window",
       [](MetadataTest& t) { t.element->set("AXWindow", Value(*t.other_window)); }},
      {"window attribute missing", [](MetadataTest& t) { t.element->unset("AXWindow"); }},
      {"window attribute not an element", [](MetadataTest& t) { t.element->set("AXWindow", 7); }},
      {"no role", [](MetadataTest& t) { t.element->unset("AXRole"); }},
      {"empty role", [](MetadataTest& t) { t.element->set("AXRole", ""); }},
      {"role of 65 units", [](MetadataTest& t) { t.element->set("AXRole", repeat(65)); }},
      {"role not a string", [](MetadataTest& t) { t.element->set("AXRole", 3); }},
      {"role with an unpaired surrogate",
       [](MetadataTest& t) {
         // A lone high surrogate has no UTF-8 form. In a role it rejects the element, while in a
         // name it is replaced and the element still qualifies.
         t.element->set("AXRole", std::u16string{u'A', char16_t(0xD800)});
       }},
      {"element gone", [](MetadataTest& t) { t.element->remove(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from a fresh world for each case: a changed pid, an injected failure or a removed
    // element would otherwise carry over, and a later case could be refused for an earlier one's
    // reason.
    world().reset();
    SetUp();
    c.change(*this);
    EXPECT_FALSE(read());
    EXPECT_TRUE(platform_sim::finished_clean());
  }
}

// The accepted side of the limit; the table above refuses 65.
TEST_F(MetadataTest, RoleOfExactly64UnitsQualifies) {
  element->set("AXRole", repeat(64));
  std::optional<Metadata> m = read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, repeat(64));
}

// Both windows belong to the same process, so only the window number, 7 against 8, can tell them
// apart. A null reference and a Core Foundation object of another type must be answered with
// false, not used as elements.
TEST_F(MetadataTest, TheWindowItselfBelongsByItsNumber) {
  EXPECT_TRUE(belongs(window->ref(), kPid, kWindow));
  EXPECT_FALSE(belongs(other_window->ref(), kPid, kWindow));
  EXPECT_FALSE(belongs(nullptr, kPid, kWindow));
  CFStringRef not_an_element = platform_cf::make_string(std::string_view("x"));
  // Core Foundation references are opaque pointers, so the cast compiles and only a check of the
  // object's type at run time can tell a string from an element.
  EXPECT_FALSE(belongs(reinterpret_cast<AXUIElementRef>(not_an_element), kPid, kWindow));
  CFRelease(not_an_element);
}

// The name is the first of title, description and identifier that is a string and not blank, cut
// at 512 UTF-16 units. It is complete only if nothing was cut or replaced; having no name at all
// still counts as complete.
TEST_F(MetadataTest, NameChoiceAndBounds) {
  struct Case {
    const char* what;
    std::function<void(Element&)> change;
    std::optional<std::string> name;
    bool complete;
  };
  const Case cases[] = {
      {"title kept with its spaces", [](Element& e) { e.set("AXTitle", "  OK \t"); }, "  OK \t",
       true},
      {"blank title falls through to the description",
       [](Element& e) { e.set("AXTitle", " \xc2\xa0 ").set("AXDescription", "Confirm"); },
       "Confirm", true},
      {"blank title and description fall through to the identifier",
       [](Element& e) {
         e.set("AXTitle", "").set("AXDescription", "\t").set("AXIdentifier", "ok-button");
       },
       "ok-button", true},
      {"no candidate", [](Element& e) { e.unset("AXTitle").set("AXDescription", "  "); },
       std::nullopt, true},
      {"title not a string falls through",
       [](Element& e) { e.set("AXTitle", 5).set("AXDescription", "Five"); }, "Five", true},
      {"title of 512 units is whole", [](Element& e) { e.set("AXTitle", repeat(512)); },
       repeat(512), true},
      {"title of 513 units is cut", [](Element& e) { e.set("AXTitle", repeat(513)); }, repeat(512),
       false},
      {"a surrogate pair cut at the bound ends in U+FFFD",
       [](Element& e) {
         // 511 units plus a surrogate pair make 513. The cut at 512 leaves the pair's first half
         // alone, and that half becomes U+FFFD, three bytes in UTF-8.
         std::u16string title(511, u'a');
         title += u"\U0001F600";
         e.set("AXTitle", title);
       },
       repeat(511) + "\xef\xbf\xbd", false},
      {"an unpaired surrogate is replaced and makes the name incomplete",
       [](Element& e) {
         e.set("AXTitle", std::u16string{u'O', char16_t(0xDC00), u'K'});
       },
       "O\xef\xbf\xbdK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases touch only these three attributes, so putting them back is enough and the world
    // need not be rebuilt.
    element->unset("AXDescription").unset("AXIdentifier").set("AXTitle", "OK");
    c.change(*element);
    std::optional<Metadata> m = read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->name_complete, c.complete);
    // The button is still enabled and still offers AXPress, so only the incomplete name can have
    // turned pressable off.
    if (!c.complete) {
      EXPECT_FALSE(m->pressable) << "an incomplete name never acts";
    }
  }
}

TEST_F(MetadataTest, LaterNameCandidatesAreNotReadOnceOneIsTaken) {
  element->set("AXDescription", "unused");
  // Forget the calls made so far, so that the counts below cover this one read.
  world().clear_calls();
  ASSERT_TRUE(read());
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXDescription"), 0u);
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXIdentifier"), 0u);
}

// An empty string is a value, distinct from no value; numbers, booleans and points give none.
// Unlike the name, a cut value leaves no mark that the expectations here look at.
TEST_F(MetadataTest, ValueIsAStringCutAt1024Units) {
  struct Case {
    Value value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Value(""), ""},
      {Value("text"), "text"},
      {Value(repeat(1024)), repeat(1024)},
      {Value(repeat(1500)), repeat(1024)},
      {Value(3), std::nullopt},
      {Value(true), std::nullopt},
      {Value::point(1, 2), std::nullopt},
  };
  for (const Case& c : cases) {
    element->set("AXValue", c.value);
    std::optional<Metadata> m = read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value, c.expected);
  }
}

// One bad component discards the whole rectangle: a NaN x with a good 10 by 10 size still gives
// four zeros. A negative position is usable, and so is a size of 1 by 1, but not a width of 0.5.
TEST_F(MetadataTest, UnusableRectanglesAreAllZero) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double x, y, w, h;
    Bounds expected;
  };
  const Case cases[] = {
      {"usable", -5, 7.5, 1, 1, {-5, 7.5, 1, 1}}, {"NaN x", nan, 0, 10, 10, {}},
      {"NaN width", 0, 0, nan, 10, {}},           {"infinite height", 0, 0, 10, inf, {}},
      {"infinite y", 0, -inf, 10, 10, {}},        {"negative width", 0, 0, -10, 10, {}},
      {"too small", 0, 0, 0.5, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    element->set_position(c.x, c.y).set_size(c.w, c.h);
    std::optional<Metadata> m = read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bounds, c.expected);
  }
  element->unset("AXSize");
  EXPECT_EQ(read()->bounds, Bounds{});
}

TEST_F(MetadataTest, EnabledOnlyForTheTrueBoolean) {
  struct Case {
    const char* what;
    std::optional<Value> enabled;
    bool expected;
  };
  const Case cases[] = {
      {"true", Value(true), true},
      {"false", Value(false), false},
      {"missing", std::nullopt, false},
      {"the number 1", Value(1), false},
      {"the string true", Value("true"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.enabled) {
      element->set("AXEnabled", *c.enabled);
    } else {
      element->unset("AXEnabled");
    }
    // A settable string is in place for every case, so an empty settable list can only come from
    // the enabled state.
    element->set("AXValue", "v").set_settable("AXValue");
    world().clear_calls();
    std::optional<Metadata> m = read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->enabled, c.expected);
    EXPECT_EQ(m->pressable, c.expected);
    EXPECT_EQ(m->settable_attributes.size(), c.expected ? 1u : 0u);
    // A control that is not enabled can be neither pressed nor set, so the platform is not even
    // asked about its actions or settable attributes.
    if (!c.expected) {
      EXPECT_EQ(world().count("AXUIElementCopyActionNames"), 0u);
      EXPECT_EQ(world().count("AXUIElementIsAttributeSettable"), 0u);
    }
  }
}

// The match is exact in case and spaces. An entry that is not a string is passed over without
// ending the search, so the AXPress after it is still found.
TEST_F(MetadataTest, PressableNeedsTheExactActionName) {
  element->set_actions({"AXShowMenu", "axpress", "AXPress "});
  EXPECT_FALSE(read()->pressable);
  element->set_actions({Value(5), "AXShowMenu", "AXPress"});
  EXPECT_TRUE(read()->pressable);
}

TEST_F(MetadataTest, SettableStringAttributes) {
  struct Case {
    const char* what;
    std::function<void(Element&)> change;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"both, in order",
       [](Element& e) {
         // Set in the reverse of the expected order: the result's order is fixed and does not
         // follow the element's.
         e.set("AXSelectedText", "").set("AXValue", "v");
         e.set_settable("AXSelectedText").set_settable("AXValue");
       },
       {kAXValue, kAXSelectedText}},
      {"settable but not a string",
       [](Element& e) { e.set("AXValue", 4).set_settable("AXValue"); },
       {}},
      {"settable but missing", [](Element& e) { e.set_settable("AXValue"); }, {}},
      {"a string but not settable", [](Element& e) { e.set("AXValue", "v"); }, {}},
      {"the settable test fails",
       [](Element& e) {
         // The value is a string and marked settable, so the failing query alone keeps it out: a
         // failure counts as not settable.
         e.set("AXValue", "v").set_settable("AXValue");
         e.fail("AXUIElementIsAttributeSettable", platform_sim::kAXErrorFailure, "AXValue");
       },
       {}},
      {"an incomplete name",
       [](Element& e) {
         // 600 units exceed the name's bound of 512, so the name is incomplete and the otherwise
         // good AXValue is not offered.
         e.set("AXValue", "v").set_settable("AXValue").set("AXTitle", repeat(600));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world().reset();
    SetUp();
    c.change(*element);
    std::optional<Metadata> m = read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->settable_attributes, c.expected);
    EXPECT_TRUE(platform_sim::finished_clean());
  }
}

// A failed read of anything but the role or the ownership attributes reads as absent. The title
// has no fallback here, as the fixture sets neither description nor identifier, so the name is
// missing too.
TEST_F(MetadataTest, FailedReadsAreAbsorbed) {
  for (const char* attribute : {"AXTitle", "AXValue", "AXPosition", "AXSize", "AXEnabled"}) {
    element->fail_read(attribute, platform_sim::kAXErrorCannotComplete);
  }
  // The fixture has no AXValue; with one set, the missing value below must come from the failed
  // read.
  element->set("AXValue", "v");
  std::optional<Metadata> m = read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, std::nullopt);
  EXPECT_EQ(m->value, std::nullopt);
  EXPECT_EQ(m->bounds, Bounds{});
  EXPECT_FALSE(m->enabled);
}

}  // namespace
}  // namespace mac_native
