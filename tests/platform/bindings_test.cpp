// The bindings over the simulated platform: results, failure paths and exact retain balance.
#include "platform_macos/ax/bindings.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_sim/testing.h"

namespace {

namespace bindings = platform_macos::ax::bindings;
using platform_cf::is_live;
using platform_cf::live_count;
using platform_cf::retain_count;
using platform_sim::Element;
using platform_sim::Value;

// Gives each test one application with a window numbered 7 and a group element inside it. The
// simulated world owns these objects, and the tests act on `subject`, the reference of the group
// element.
class BindingsTest : public platform_sim::SimTest {
 protected:
  void SetUp() override {
    // Runs first, since the lines below already build elements in the simulated world.
    SimTest::SetUp();
    app = &world().add_application(100);
    window = &app->add_window(7).set("AXRole", "AXWindow");
    element = &window->add_child().set("AXRole", "AXGroup");
    // A borrowed reference: it adds no retain, so the fixture has nothing to release and an
    // element that only the world holds shows a count of 1.
    subject = element->ref();
  }
  Element* app = nullptr;
  Element* window = nullptr;
  Element* element = nullptr;
  AXUIElementRef subject = nullptr;
};

// ---- copy_children / copy_ax_windows ----

TEST_F(BindingsTest, ChildrenComeInOrderEachRetainedOnce) {
  Element& a = element->add_child();
  Element& b = element->add_child();
  Element& c = element->add_child();
  // Taken after the elements exist, so any later difference comes from the binding. It counts live
  // objects, not retains, which is why the retain counts are checked separately.
  const std::size_t before = live_count();
  {
    auto children = bindings::copy_children(subject);
    // Fatal, because the loop indexes all three entries.
    ASSERT_EQ(children.size(), 3u);
    Element* expected[] = {&a, &b, &c};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(children[i].get(), expected[i]->ref()) << i;
      EXPECT_EQ(retain_count(children[i].get()), 2) << "the world's and ours";
    }
    // The copied array belongs to the caller. Each child needs a retain of its own, because it
    // would otherwise depend on an array that is already gone.
    EXPECT_FALSE(is_live(world().last_copied())) << "the array was released";
    EXPECT_EQ(live_count(), before) << "nothing but the retains we hold";
  }
  // The vector went out of scope, and its destructor gave back exactly one retain per child.
  for (Element* e : {&a, &b, &c}) EXPECT_EQ(retain_count(e->ref()), 1);
  // One read of the attribute is enough for the whole list.
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXChildren"), 1u);
}

TEST_F(BindingsTest, ChildrenSkipItemsThatAreNotElements) {
  Element& a = element->add_child();
  Element& b = element->add_child();
  // The test holds one retain and the world takes another when the value is stored, so 2 is the
  // resting count. A third would mean the binding had kept an item it should skip.
  CFTypeRef test_owned = platform_cf::make_opaque("kept by the test");
  element->set_list("AXChildren", {"text", a, 5, Value::object(test_owned), Value::null(), true,
                                   Value::point(1, 2), b, Value::list({a})});
  const std::size_t before = live_count();
  {
    auto children = bindings::copy_children(subject);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].get(), a.ref());
    EXPECT_EQ(children[1].get(), b.ref());
    // `a` also sits inside the nested list at the end. A count of 2 and not 3 shows that nested
    // arrays are skipped as a whole and not searched.
    EXPECT_EQ(retain_count(a.ref()), 2);
    EXPECT_EQ(retain_count(test_owned), 2) << "the test's and the world's; never the binding's";
    EXPECT_FALSE(is_live(world().last_copied()));
  }
  EXPECT_EQ(live_count(), before);
  EXPECT_EQ(retain_count(a.ref()), 1);
  // Gives back the test's own retain from make_opaque. It comes after the live count check, which
  // compares against a baseline that includes this object.
  platform_cf::release(test_owned);
}

TEST_F(BindingsTest, UnreadableChildrenGiveEmptyAndReleaseWhatCame) {
  element->add_child();
  struct Case {
    const char* what;
    std::function<void(Element&)> arrange;
    // Tells whether the read produced an object that the binding then owns. A failed read or a
    // NULL leaves nothing to release but the attribute name.
    bool value_handed_out;
  } cases[] = {
      {"attribute absent", [](Element& e) { e.unset("AXChildren"); }, false},
      {"read fails", [](Element& e) { e.fail_read("AXChildren", -25212); }, false},
      {"success with NULL", [](Element& e) { e.set("AXChildren", Value::null()); }, false},
      {"a string, not an array", [](Element& e) { e.set("AXChildren", "nope"); }, true},
      {"an element, not an array", [this](Element& e) { e.set("AXChildren", Value(*window)); },
       true},
      {"an empty array", [](Element& e) { e.set_list("AXChildren", {}); }, true},
  };
  for (const auto& c : cases) {
    // A new element for each row keeps one row's arrangement from affecting the next.
    Element& e = window->add_child();
    c.arrange(e);
    const std::size_t before = live_count();
    // Cleared after the arranging, so the release counts below belong to the binding alone.
    world().clear_calls();
    EXPECT_TRUE(bindings::copy_children(e.ref()).empty()) << c.what;
    EXPECT_EQ(live_count(), before) << c.what;
    if (c.value_handed_out) {
      // A value of the wrong type is still owned by the caller. Returning early without releasing
      // it would leave one release here and one object too many in the live count.
      EXPECT_EQ(world().count("CFRelease"), 2u) << c.what << ": the value and the name";
    } else {
      EXPECT_EQ(world().count("CFRelease"), 1u) << c.what << ": the name";
    }
  }
}

TEST_F(BindingsTest, FreshReferencesPerCopyAreOwnedAndEqual) {
  Element& a = element->add_child();
  // Each copy now hands out a new object for the same element. Code that compares pointers would
  // take them for different elements; CFEqual is the comparison that holds.
  world().set_fresh_references(true);
  const std::size_t before = live_count();
  {
    auto first = bindings::copy_children(subject);
    auto second = bindings::copy_children(subject);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_TRUE(CFEqual(first[0].get(), second[0].get()));
    EXPECT_TRUE(CFEqual(first[0].get(), a.ref()));
    // The world keeps no retain on a fresh reference, so the count is 1 where the shared
    // references above had 2.
    EXPECT_EQ(retain_count(first[0].get()), 1) << "ours alone";
    // One new object for each of the two copies. The arrays that carried them are already
    // released.
    EXPECT_EQ(live_count(), before + 2);
  }
  EXPECT_EQ(live_count(), before);
}

TEST_F(BindingsTest, WindowsOfTheApplication) {
  Element& second = app->add_window(8);
  app->add_child();  // not a window, but an element among the application's windows here
  auto windows = bindings::copy_ax_windows(app->ref());
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].get(), window->ref());
  EXPECT_EQ(windows[1].get(), second.ref());
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXWindows"), 1u);
  // Windows are read from their own attribute, so an element without AXWindows gives an empty
  // result instead of falling back to its children.
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXChildren"), 0u);
  EXPECT_TRUE(bindings::copy_ax_windows(element->ref()).empty()) << "no AXWindows on an element";
}

// ---- copy_element_attr ----

TEST_F(BindingsTest, ElementAttributeOnlyWhenAnElement) {
  {
    // The scope ends the ownership: the count is 2 while `found` lives and 1 again after it.
    auto found = bindings::copy_element_attr(subject, "AXWindow");
    ASSERT_TRUE(found);
    EXPECT_EQ(found.get(), window->ref());
    EXPECT_EQ(retain_count(window->ref()), 2);
  }
  EXPECT_EQ(retain_count(window->ref()), 1);

  struct Case {
    const char* what;
    Value value;
  } wrong[] = {{"a string", "AXWindow?"},
               {"a number", 3},
               {"an array of the element", Value::list({*window})},
               {"a boolean", true}};
  for (const auto& c : wrong) {
    element->set("AXTopLevelUIElement", c.value);
    const std::size_t before = live_count();
    world().clear_calls();
    EXPECT_FALSE(bindings::copy_element_attr(subject, "AXTopLevelUIElement")) << c.what;
    EXPECT_EQ(world().count("CFRelease"), 2u) << c.what << ": the value and the name released";
    EXPECT_EQ(live_count(), before) << c.what;
  }
  EXPECT_FALSE(bindings::copy_element_attr(subject, "AXMissing"));
  element->fail_read("AXWindow", -25204);
  EXPECT_FALSE(bindings::copy_element_attr(subject, "AXWindow"));
  // The failure must be cleared first, or the read would fail again and the NULL value would never
  // be reached.
  element->clear_failures().set("AXWindow", Value::null());
  EXPECT_FALSE(bindings::copy_element_attr(subject, "AXWindow"));
}

// ---- copy_action_names ----

TEST_F(BindingsTest, ActionNamesInOrderWithDuplicates) {
  // Neither sorted nor made unique: a repeated name is returned as often as the platform lists it.
  element->set_actions({"AXPress", "AXShowMenu", "AXPress", "AXCancel"});
  EXPECT_EQ(bindings::copy_action_names(subject),
            (std::vector<std::string>{"AXPress", "AXShowMenu", "AXPress", "AXCancel"}));
  EXPECT_FALSE(is_live(world().last_copied())) << "the array was released";
}

TEST_F(BindingsTest, ActionNamesConvertWholeStringsThroughEitherPath) {
  const std::u16string lone = std::u16string(u"AX") + char16_t(0xD800) + u"Press";
  element->set_actions({"AXPress", "caf\xC3\xA9 \xF0\x9F\x98\x80", Value(lone), ""});
  const std::vector<std::string> expected{"AXPress", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                          "AX\xEF\xBF\xBDPress", ""};
  EXPECT_EQ(bindings::copy_action_names(subject), expected);
  // The exact count shows that "AXPress" and the empty name were read through the direct pointer,
  // without a call for their bytes.
  EXPECT_EQ(world().count("CFStringGetBytes"), 3u) << "the direct buffer served the ASCII ones";

  // Takes the direct pointer away, so all four names use the byte conversion and the count rises
  // from 3 to at least 6. The resulting text must not change.
  platform_cf::set_cstring_ptr_policy(platform_cf::CStringPtr::never);
  world().clear_calls();
  EXPECT_EQ(bindings::copy_action_names(subject), expected);
  EXPECT_GE(world().count("CFStringGetBytes"), 6u) << "size query and fill for each";
}

TEST_F(BindingsTest, PlatformStringsAreTakenWholeThroughTheDirectBuffer) {
  using namespace std::string_literals;
  platform_cf::set_cstring_ptr_policy(platform_cf::CStringPtr::eight_bit);
  // The s suffix keeps the NULs inside the strings. Read up to its first NUL, "AX\0Press" would
  // come back as "AX", so the length has to come from the string object and not from a terminator.
  const std::string cases[] = {"AX\0Press"s, "\0"s, "AXPress\0"s,
                               "AXPress"s,   ""s,   "caf\xC3\xA9\0!"s};
  for (const std::string& expected : cases) {
    SCOPED_TRACE(testing::PrintToString(expected));
    CFStringRef string = platform_cf::make_string(std::string_view(expected));
    EXPECT_EQ(bindings::utf8_of(string), expected);
    platform_cf::release(string);
  }
  element->set_actions({Value("AX\0Press"s)});
  EXPECT_EQ(bindings::copy_action_names(subject), std::vector<std::string>{"AX\0Press"s});
}

TEST_F(BindingsTest, ActionItemsThatAreNotStringsAreSkipped) {
  element->set_actions({"AXPress", 7, Value(*window), Value::opaque("x"), Value::point(1, 1),
                        Value::list({"AXPress"}), true, "AXCancel"});
  const std::size_t before = live_count();
  world().clear_calls();
  EXPECT_EQ(bindings::copy_action_names(subject),
            (std::vector<std::string>{"AXPress", "AXCancel"}));
  // Two strings among eight items. The type is checked before any string function is used, because
  // those must not be given an object of another type.
  EXPECT_EQ(world().count("CFStringGetCStringPtr"), 2u) << "only strings reach a string call";
  EXPECT_EQ(live_count(), before);
}

TEST_F(BindingsTest, UnreadableActionNamesGiveEmpty) {
  element->set_actions({"AXPress"}).fail("AXUIElementCopyActionNames", -25204);
  EXPECT_TRUE(bindings::copy_action_names(subject).empty());
  EXPECT_TRUE(bindings::copy_action_names(window->add_child().ref()).empty()) << "none offered";
  Element& gone = window->add_child().set_actions({"AXPress"});
  // An owned reference that stays valid after the element has been removed from the world, so the
  // call gets a live object for a dead element. The CFRelease below balances it.
  AXUIElementRef held = gone.copy_ref();
  gone.remove();
  EXPECT_TRUE(bindings::copy_action_names(held).empty());
  CFRelease(held);
}

using BindingsDeathTest = BindingsTest;

TEST_F(BindingsDeathTest, NullActionItemStopsWithTheNullObjectMessage) {
  // In this style the child process runs the test again from the start instead of continuing from
  // a fork, so the fixture is built anew in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  element->set_actions({"AXPress", Value::null()});
  // An item of the wrong type is skipped, but a NULL item ends the process. The anchors require
  // this message to be the whole error output.
  EXPECT_DEATH(bindings::copy_action_names(subject), "^Attempted to create a NULL object\\.\n$");
}

// ---- element_screen_rect ----

TEST_F(BindingsTest, ScreenRectangle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    // Empty means the attribute is never set, which is a different case from Value::null(), an
    // attribute that reads as NULL.
    std::optional<Value> position;
    std::optional<Value> size;
    bool present;
    // The position is read first, and the size is not asked for when the position is missing or of
    // the wrong type. A position that is infinite or NaN still has the right type, so there the
    // size is read before the rectangle is refused.
    bool size_read;
  } cases[] = {
      {"plain", Value::point(10, 20), Value::size(30, 40), true, true},
      {"negative origin", Value::point(-5, -6), Value::size(1, 1), true, true},
      {"exactly 1 x 1", Value::point(0, 0), Value::size(1.0, 1.0), true, true},
      {"0.5 x 100", Value::point(0, 0), Value::size(0.5, 100), false, true},
      {"100 x 0.5", Value::point(0, 0), Value::size(100, 0.5), false, true},
      {"negative width", Value::point(0, 0), Value::size(-3, 10), false, true},
      {"NaN width", Value::point(0, 0), Value::size(nan, 10), false, true},
      {"infinite height", Value::point(0, 0), Value::size(10, inf), false, true},
      {"infinite x", Value::point(-inf, 0), Value::size(10, 10), false, true},
      {"NaN y", Value::point(0, nan), Value::size(10, 10), false, true},
      {"zero size", Value::point(0, 0), Value::size(0, 0), false, true},
      {"negative zero width", Value::point(0, 0), Value::size(-0.0, 10), false, true},
      {"missing size", Value::point(1, 2), std::nullopt, false, true},
      {"size is a point", Value::point(1, 2), Value::point(30, 40), false, true},
      {"size is a string", Value::point(1, 2), "30x40", false, true},
      {"size NULL", Value::point(1, 2), Value::null(), false, true},
      {"missing position", std::nullopt, Value::size(30, 40), false, false},
      {"position is a size", Value::size(1, 2), Value::size(30, 40), false, false},
      {"position is a number", 12, Value::size(30, 40), false, false},
      {"position NULL", Value::null(), Value::size(30, 40), false, false},
      {"position a rectangle", Value::value(platform_cf::kAXValueCGRectType, 1, 2, 3, 4),
       Value::size(30, 40), false, false},
  };
  for (const auto& c : cases) {
    Element& e = window->add_child();
    if (c.position) e.set("AXPosition", *c.position);
    if (c.size) e.set("AXSize", *c.size);
    const std::size_t before = live_count();
    world().clear_calls();
    auto rect = bindings::element_screen_rect(e.ref());
    // Both sides must be at least 1 and all four numbers finite. 1.0 x 1.0 passes, 0.5 x 100 does
    // not, while a negative origin is allowed.
    EXPECT_EQ(rect.has_value(), c.present) << c.what;
    EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXSize"), c.size_read ? 1u : 0u)
        << c.what;
    EXPECT_EQ(live_count(), before) << c.what << ": values and names released";
    if (rect && c.position && c.size) {
      CGPoint p{};
      CGSize s{};
      // Unpacks the expected numbers from the same values the element was given. materialize
      // returns an owned object, hence the two releases below.
      CFTypeRef pv = c.position->materialize();
      CFTypeRef sv = c.size->materialize();
      AXValueGetValue(static_cast<AXValueRef>(pv), kAXValueCGPointType, &p);
      AXValueGetValue(static_cast<AXValueRef>(sv), kAXValueCGSizeType, &s);
      CFRelease(pv);
      CFRelease(sv);
      // Exact comparison is right here, because the numbers are passed on without any arithmetic.
      EXPECT_EQ(rect->x, p.x) << c.what;
      EXPECT_EQ(rect->y, p.y) << c.what;
      EXPECT_EQ(rect->width, s.width) << c.what;
      EXPECT_EQ(rect->height, s.height) << c.what;
    }
  }
}

TEST_F(BindingsTest, ScreenRectangleFailedReads) {
  element->set_position(1, 2).set_size(3, 4);
  // Shows that the rectangle can be read before any failure is set, so the empty results below
  // come from the failures.
  ASSERT_TRUE(bindings::element_screen_rect(subject));
  element->fail_read("AXSize", -25200);
  EXPECT_FALSE(bindings::element_screen_rect(subject));
  // Without the clearing, the size failure would still be in place and could hide what a failing
  // position does on its own.
  element->clear_failures().fail_read("AXPosition", -25200);
  world().clear_calls();
  EXPECT_FALSE(bindings::element_screen_rect(subject));
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXSize"), 0u);
}

// ---- ax_get_window_id ----

TEST_F(BindingsTest, WindowNumber) {
  EXPECT_EQ(bindings::ax_get_window_id(window->ref()), 7u);
  EXPECT_EQ(bindings::ax_get_window_id(subject), std::nullopt) << "not a window";
  Element& zero = app->add_window(0);
  // A call that succeeds but delivers 0 is treated like a window without a number.
  EXPECT_EQ(bindings::ax_get_window_id(zero.ref()), std::nullopt) << "0 is no window number";
  Element& failing = app->add_window(9).fail("_AXUIElementGetWindow", -25204);
  EXPECT_EQ(bindings::ax_get_window_id(failing.ref()), std::nullopt);
  Element& big = app->add_window(UINT32_MAX);
  // The largest 32-bit number is an ordinary result, so it must not be used as a marker for
  // "none".
  EXPECT_EQ(bindings::ax_get_window_id(big.ref()), UINT32_MAX);
  // Keeps the reference usable after the window closes. Asking a closed window for its number then
  // fails cleanly.
  AXUIElementRef held = window->copy_ref();
  window->close();
  EXPECT_EQ(bindings::ax_get_window_id(held), std::nullopt);
  CFRelease(held);
}

// ---- perform_action / set_string_attr ----

TEST_F(BindingsTest, ActingReturnsThePlatformCodeUnchanged) {
  std::size_t round = 0;
  // Besides success and some negative codes, the list has a positive number and the smallest
  // 32-bit integer, so a binding that mapped or narrowed the code would be caught.
  for (AXError code : {0, -25200, -25204, -25206, 1, INT32_MIN}) {
    ++round;
    Element& e = window->add_child();
    e.on_perform("AXPress", code).on_set("AXValue", code);
    AXUIElementRef ref = e.ref();
    const std::size_t before = live_count();
    EXPECT_EQ(bindings::perform_action(ref, "AXPress"), code);
    EXPECT_EQ(bindings::set_string_attr(ref, "AXValue", "text"), code);
    EXPECT_EQ(live_count(), before) << "the name and value strings released";
    // The world's log grows over the loop, so a size equal to `round` means each call acted
    // exactly once and a failure was not retried.
    ASSERT_EQ(world().performed().size(), round);
    EXPECT_EQ(world().performed().back().action, "AXPress");
    EXPECT_EQ(world().performed().back().element, &e);
    EXPECT_EQ(world().performed().back().result, code);
    ASSERT_EQ(world().sets().size(), round);
    EXPECT_EQ(world().sets().back().attribute, "AXValue");
    EXPECT_EQ(world().sets().back().utf8(), "text");
  }
}

TEST_F(BindingsTest, SetSendsTheTextAsAString) {
  element->set_settable("AXValue").set_settable("AXSelectedText");
  // The last text has its length of 10 given explicitly, because its NUL would otherwise end it
  // after "nul".
  const std::string texts[] = {"", "hello", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                               std::string("nul\0inside", 10)};
  for (const std::string& text : texts) {
    EXPECT_EQ(bindings::set_string_attr(subject, "AXSelectedText", text), 0);
    ASSERT_FALSE(world().sets().empty());
    const auto& sent = world().sets().back();
    // Checks the type of the value sent as well as its text, so an empty text must arrive as an
    // empty string and not as NULL.
    EXPECT_EQ(sent.type, CFStringGetTypeID());
    ASSERT_TRUE(sent.text.has_value()) << "an empty text is still a string";
    EXPECT_EQ(sent.utf8(), text);
  }
  EXPECT_EQ(bindings::set_string_attr(subject, "AXTitle", "x"),
            platform_sim::kAXErrorAttributeUnsupported)
      << "the sim's own answer for an attribute that is not settable";
  EXPECT_EQ(bindings::perform_action(subject, "AXPress"), platform_sim::kAXErrorActionUnsupported);
}

// ---- the two guards ----

using GuardDeathTest = BindingsTest;

TEST_F(GuardDeathTest, NoStringFromThePlatformStopsTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failure is armed inside the death statement, so it takes effect only in the child process
  // and cannot disturb later tests.
  EXPECT_DEATH(
      {
        platform_cf::fail_string_creations(1);
        (void)bindings::perform_action(subject, "AXPress");
      },
      "^Attempted to create a NULL object\\.\n$");
}

TEST_F(GuardDeathTest, LengthBeyondTheIndexTypeStopsTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char byte = 'x';
  // The first length the signed CFIndex cannot hold: 2^63 where it has 64 bits. A plain cast would
  // make it negative, so the range has to be checked before converting.
  const auto huge = static_cast<std::size_t>(std::numeric_limits<CFIndex>::max()) + 1;
  // Never read: the length is refused first.
  EXPECT_DEATH((void)bindings::make_string(std::string_view(&byte, huge)),
               "^value out of range\n$");
}

TEST_F(BindingsTest, MadeStringsAreOwnedOnce) {
  const std::size_t before = live_count();
  {
    auto s = bindings::make_string("AXPress");
    ASSERT_TRUE(s);
    // A count of 1 means that the creating call's retain was taken over as it is. An extra retain
    // would leak the string when `s` goes out of scope.
    EXPECT_EQ(retain_count(s.get()), 1);
    EXPECT_EQ(platform_cf::string_utf8(s.get()), "AXPress");
    auto empty = bindings::make_string("");
    // Empty text gives a real string object of length 0, distinct from the NULL that stops the
    // process.
    EXPECT_EQ(CFStringGetLength(empty.get()), 0);
  }
  EXPECT_EQ(live_count(), before);
}

}  // namespace
