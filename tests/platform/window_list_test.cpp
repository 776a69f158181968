// axline-windows on macOS, over the simulated window server: what is listed, what is left out,
// and that the list and everything read from it is given back.
#include "platform_macos/windows/window_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform_sim/testing.h"

namespace platform_macos::windows {
// Readable failures.
void PrintTo(const Window& w, std::ostream* os) {
  *os << "{pid " << w.pid << ", window " << w.number << ", \"" << w.title << "\", " << w.bounds.x
      << "," << w.bounds.y << " " << w.bounds.width << "x" << w.bounds.height << "}";
}
}  // namespace platform_macos::windows

namespace {

using platform_macos::windows::kMaxWindows;
using platform_macos::windows::kTitleUnits;
using platform_macos::windows::list_windows;
using platform_macos::windows::Listing;
using platform_macos::windows::Rect;
using platform_macos::windows::Window;
using platform_sim::Value;

// Takes world() from the base fixture: a test sets the window list there, and list_windows() reads
// it back through the simulated calls.
class WindowListTest : public platform_sim::SimTest {};

using Changes = std::vector<std::pair<std::string, std::optional<Value>>>;

// A window's dictionary with some keys replaced (a value) or left out (nullopt).
Value entry(const Changes& changes) {
  // The defaults describe the same window as kDoc, so a case names just the key it disturbs. The
  // optional lets a key be dropped without erasing from the vector.
  std::vector<std::pair<std::string, std::optional<Value>>> keys{
      {"kCGWindowNumber", Value::integer(41)},
      {"kCGWindowOwnerPID", Value::integer(500)},
      {"kCGWindowLayer", Value::integer(0)},
      {"kCGWindowBounds", platform_sim::rect_dictionary(10, 20, 300, 200)},
      {"kCGWindowName", Value("Doc")}};
  // A change whose name matches a default overwrites the held value in place. With kCGWindowNumber
  // and nullopt, the 41 becomes empty and the other four keys stay as they are.
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& [name, held] : keys) {
      if (name == key) {
        held = value;
        found = true;
      }
    }
    // A name outside the defaults is appended, which is how the case with kCGWindowAlpha ends up
    // with six keys.
    if (!found) keys.emplace_back(key, value);
  }
  std::vector<std::pair<Value, Value>> entries;
  for (const auto& [name, held] : keys) {
    // An empty optional leaves the key out altogether, which is not the same as a key present with
    // a null value.
    if (held) entries.emplace_back(Value(name), *held);
  }
  return Value::dictionary(std::move(entries));
}

// Must agree with the defaults in entry(): pid 500, number 41, the title, then x, y, width and
// height. Changing one side alone breaks the cases that expect this window.
const Window kDoc{500, 41, "Doc", Rect{10, 20, 300, 200}};

// For cases where the bounds change but pid, number and title must come through untouched.
Window with_bounds(Rect bounds) {
  Window window = kDoc;
  window.bounds = bounds;
  return window;
}

TEST_F(WindowListTest, ListsTheOrdinaryOnScreenWindowsFrontToBack) {
  // The helper takes the window number before the pid, while Window starts with the pid, so 7, 300
  // here is {300, 7} in the expected value. Only the second entry passes a last argument, 25, and
  // it is the one left out.
  world().set_window_list(Value::list({
      platform_sim::window_info(7, 300, "Inbox", 0, 25, 800, 600),
      platform_sim::window_info(3, 100, std::nullopt, 0, 0, 1440, 25, 25),  // the menu bar
      platform_sim::window_info(9, 301, std::nullopt, -1440, 0, 640, 480),  // no permission
  }));
  std::optional<std::vector<Window>> windows = list_windows();
  ASSERT_TRUE(windows);
  // Vectors compare in order, so the result has to keep the array's order. A window without a name
  // is still listed, with an empty title, and a negative x is kept.
  EXPECT_EQ(*windows, (std::vector<Window>{{300, 7, "Inbox", Rect{0, 25, 800, 600}},
                                           {301, 9, "", Rect{-1440, 0, 640, 480}}}));
  // One copy call means the whole result comes from a single state of the screen, not from lists
  // taken at different moments.
  EXPECT_EQ(world().count("CGWindowListCopyWindowInfo"), 1u);
  EXPECT_EQ(
      world().last_window_list_query(),
      (std::pair<CGWindowListOption, CGWindowID>{
          kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID}));
}

// Each case lists one altered entry and expects that one window or an empty vector. A bad number,
// pid, layer or bounds drops the entry, while a bad title only empties the title.
TEST_F(WindowListTest, EachEntryIsCheckedKeyByKey) {
  // NaN compares false with both ends of a range, so a check that merely rejects values below or
  // above it would let NaN through. The window number, x and height each have a case for this.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Changes changes;
    std::optional<Window> listed;
  };
  // Adding 2^32 to -41 gives 4294967255, the number expected for it, while -2147483649 is one
  // below the signed 32-bit range and 4294967296 one above the unsigned range, so both are
  // dropped. Halves round away from zero: -20.5 becomes -21 and 300.5 becomes 301. A width or
  // height may be 0 but not negative, and x and y may use the whole int32_t range.
  std::vector<Case> cases{
      {"as the window server writes it", {}, kDoc},
      {"extra keys", {{"kCGWindowAlpha", Value(1.0)}}, kDoc},
      {"the highest window number",
       {{"kCGWindowNumber", Value::integer(4294967295)}},
       Window{500, 4294967295u, "Doc", Rect{10, 20, 300, 200}}},
      {"window number missing", {{"kCGWindowNumber", std::nullopt}}, std::nullopt},
      {"window number a string", {{"kCGWindowNumber", Value("41")}}, std::nullopt},
      {"window number not whole", {{"kCGWindowNumber", Value(41.5)}}, std::nullopt},
      {"window number 0", {{"kCGWindowNumber", Value::integer(0)}}, std::nullopt},
      // The window server's signed 32-bit form of a number past 2^31.
      {"window number negative",
       {{"kCGWindowNumber", Value::integer(-41)}},
       Window{500, 4294967255u, "Doc", Rect{10, 20, 300, 200}}},
      {"window number below 32 bits",
       {{"kCGWindowNumber", Value::integer(-2147483649)}},
       std::nullopt},
      {"window number past 32 bits",
       {{"kCGWindowNumber", Value::integer(4294967296)}},
       std::nullopt},
      {"window number NaN", {{"kCGWindowNumber", Value(nan)}}, std::nullopt},
      {"pid missing", {{"kCGWindowOwnerPID", std::nullopt}}, std::nullopt},
      {"pid a boolean", {{"kCGWindowOwnerPID", Value(true)}}, std::nullopt},
      {"pid 0", {{"kCGWindowOwnerPID", Value::integer(0)}}, std::nullopt},
      {"pid negative", {{"kCGWindowOwnerPID", Value::integer(-1)}}, std::nullopt},
      {"pid past a pid_t", {{"kCGWindowOwnerPID", Value::integer(2147483648)}}, std::nullopt},
      {"pid huge", {{"kCGWindowOwnerPID", Value(1e300)}}, std::nullopt},
      {"layer missing", {{"kCGWindowLayer", std::nullopt}}, std::nullopt},
      {"layer above the windows", {{"kCGWindowLayer", Value::integer(3)}}, std::nullopt},
      {"layer below the windows", {{"kCGWindowLayer", Value::integer(-2147483624)}}, std::nullopt},
      {"layer a string", {{"kCGWindowLayer", Value("0")}}, std::nullopt},
      {"layer 0 as a double", {{"kCGWindowLayer", Value(0.0)}}, kDoc},
      {"bounds missing", {{"kCGWindowBounds", std::nullopt}}, std::nullopt},
      {"bounds an array", {{"kCGWindowBounds", Value::list({Value(1), Value(2)})}}, std::nullopt},
      {"bounds a point", {{"kCGWindowBounds", Value::point(1, 2)}}, std::nullopt},
      {"bounds without a width",
       {{"kCGWindowBounds",
         Value::dictionary(
             {{Value("X"), Value(1)}, {Value("Y"), Value(2)}, {Value("Height"), Value(4)}})}},
       std::nullopt},
      {"bounds with a string width",
       {{"kCGWindowBounds", Value::dictionary({{Value("X"), Value(1)},
                                               {Value("Y"), Value(2)},
                                               {Value("Width"), Value("3")},
                                               {Value("Height"), Value(4)}})}},
       std::nullopt},
      {"title missing", {{"kCGWindowName", std::nullopt}}, Window{500, 41, "", kDoc.bounds}},
      {"title a number", {{"kCGWindowName", Value(7)}}, Window{500, 41, "", kDoc.bounds}},
      {"title an array",
       {{"kCGWindowName", Value::list({Value("Doc")})}},
       Window{500, 41, "", kDoc.bounds}},
      {"title empty", {{"kCGWindowName", Value("")}}, Window{500, 41, "", kDoc.bounds}},
      // Bounds are whole points: rounded to the nearest, and only when they fit.
      {"fractional bounds",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(10.4, -20.5, 300.5, 199.6)}},
       with_bounds(Rect{10, -21, 301, 200})},
      {"the extreme coordinates",
       {{"kCGWindowBounds",
         platform_sim::rect_dictionary(-2147483648.0, 2147483647.0, 2147483647.0, 0)}},
       with_bounds(Rect{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                        std::numeric_limits<int32_t>::max(), 0})},
      {"x NaN", {{"kCGWindowBounds", platform_sim::rect_dictionary(nan, 0, 1, 1)}}, std::nullopt},
      {"y infinite",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(0, -inf, 1, 1)}},
       std::nullopt},
      {"width infinite",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(0, 0, inf, 1)}},
       std::nullopt},
      {"height NaN",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(0, 0, 1, nan)}},
       std::nullopt},
      {"x past 32 bits",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(2147483648.0, 0, 1, 1)}},
       std::nullopt},
      {"y below 32 bits",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(0, -2147483649.0, 1, 1)}},
       std::nullopt},
      {"negative width",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(0, 0, -1, 1)}},
       std::nullopt},
      {"height past 32 bits",
       {{"kCGWindowBounds", platform_sim::rect_dictionary(0, 0, 1, 1e10)}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world().set_window_list(Value::list({entry(c.changes)}));
    std::optional<std::vector<Window>> windows = list_windows();
    // The call succeeds even when its only entry is rejected; an empty optional is kept for a list
    // that could not be read at all.
    ASSERT_TRUE(windows);
    // Holds one window or none, so a rejected entry is compared with an empty vector instead of
    // going unchecked.
    std::vector<Window> expected;
    if (c.listed) expected.push_back(*c.listed);
    EXPECT_EQ(*windows, expected);
  }
}

TEST_F(WindowListTest, ItemsThatAreNoWindowDictionaryAreSkipped) {
  // The good entry stands last, so a reader that gave up at the first odd item would fail here.
  // Core Foundation's dictionary lookups are valid only on a dictionary, so an item's type must be
  // settled before its keys are read. The nested list holds a valid entry that must not be
  // searched out.
  world().set_window_list(Value::list({
      Value("kCGWindowNumber"),
      Value::null(),
      Value::opaque("a stranger's object"),
      Value::list({entry({})}),
      Value::dictionary({}),
      // A key that is no string at all, beside the real ones.
      Value::dictionary({{Value(41), Value(41)}}),
      entry({}),
  }));
  std::optional<std::vector<Window>> windows = list_windows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, std::vector<Window>{kDoc});
}

TEST_F(WindowListTest, NoWindowServerIsExitStatusOneWithOneLine) {
  struct Case {
    const char* what;
    Value list;
  };
  // Anything but an array counts as no answer, even a dictionary that would be listed if it stood
  // inside one.
  std::vector<Case> cases{
      {"NULL", Value::null()},
      {"a dictionary instead of the array", entry({})},
      {"a string", Value("windows")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world().set_window_list(c.list);
    // The failure shows as an empty optional here and as status 1 with one line of error text from
    // listing(). The list stays set between the two calls, so both meet the same state.
    EXPECT_FALSE(list_windows());
    EXPECT_EQ(platform_macos::windows::listing(),
              (Listing{1, "", "axline-windows: no window server answered\n"}));
  }
}

TEST_F(WindowListTest, AnEmptyListIsAnAnswer) {
  // The test sets no list, so the fixture's untouched world answers with no windows. Status 0 and
  // two empty texts tell this apart from a failure.
  EXPECT_EQ(platform_macos::windows::listing(), (Listing{0, "", ""}));
}

TEST_F(WindowListTest, ReadsNoMoreThanTheBoundOfEntries) {
  // The filler is cheap to build and never listed, so only the bound decides about the window
  // that follows it.
  for (std::size_t filler : {kMaxWindows - 1, kMaxWindows}) {
    SCOPED_TRACE(filler);
    std::vector<Value> items(filler, Value::opaque("filler"));
    items.push_back(entry({}));
    world().set_window_list(Value::list(std::move(items)));
    // Drops the counts of the previous round; otherwise the second round would see the reads of
    // both.
    world().clear_calls();
    std::optional<std::vector<Window>> windows = list_windows();
    ASSERT_TRUE(windows);
    // With kMaxWindows - 1 fillers the real entry has index kMaxWindows - 1, the last one read,
    // and is listed. With kMaxWindows fillers it lies one past that and is not reached.
    EXPECT_EQ(windows->size(), filler < kMaxWindows ? 1u : 0u);
    // The lists hold kMaxWindows and kMaxWindows + 1 items, so the reads are equal in both rounds.
    // Items that are not listed still use up the bound.
    EXPECT_EQ(world().count("CFArrayGetValueAtIndex"), kMaxWindows);
  }
}

TEST_F(WindowListTest, TitlesAreCutToWholeCharacters) {
  // One unit short of the bound, so the first unit appended to it takes the last place that is
  // kept.
  const std::u16string a511(kTitleUnits - 1, u'a');
  const std::u16string pair = u"\U0001F600";  // two units
  struct Case {
    const char* what;
    std::u16string title;
    std::string listed;
  };
  // The bound counts UTF-16 units, not bytes or characters. A pair split by it is dropped whole,
  // leaving kTitleUnits - 1 letters; substr(1) frees one more unit, so the pair fills the last two
  // places and stays. A high surrogate that had no partner in the source becomes U+FFFD even in
  // the last place, so telling it from a split pair takes a look at the unit beyond the bound.
  std::vector<Case> cases{
      {"longer than the bound", std::u16string(kTitleUnits + 100, u'b'),
       std::string(kTitleUnits, 'b')},
      {"exactly the bound", std::u16string(kTitleUnits, u'b'), std::string(kTitleUnits, 'b')},
      {"a pair across the bound", a511 + pair + u"tail", std::string(kTitleUnits - 1, 'a')},
      {"a pair ending at the bound", a511.substr(1) + pair + u"tail",
       std::string(kTitleUnits - 2, 'a') + "\xF0\x9F\x98\x80"},
      {"a pair that ends the title at the bound", a511.substr(1) + pair,
       std::string(kTitleUnits - 2, 'a') + "\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate at the bound", a511 + u"\xD800" + u"x",
       std::string(kTitleUnits - 1, 'a') + "\xEF\xBF\xBD"},
      {"an unpaired low surrogate", u"A\xDC00Z", "A\xEF\xBF\xBDZ"},
      {"not ASCII", u"Caf\u00e9 \u6587\u66f8", "Caf\xC3\xA9 \xE6\x96\x87\xE6\x9B\xB8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world().set_window_list(Value::list({entry({{"kCGWindowName", Value(c.title)}})}));
    std::optional<std::vector<Window>> windows = list_windows();
    ASSERT_TRUE(windows);
    // The subscript below needs an element, and the count also shows that cutting or repairing a
    // title does not cost the window its place.
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0].title, c.listed);
  }
}

TEST_F(WindowListTest, WritesOneLinePerWindowThroughTheJsonWriter) {
  world().set_window_list(Value::list({
      platform_sim::window_info(4294967295u, 2147483647, "say \"hi\"\n\\", -5, -6, 7, 8),
      platform_sim::window_info(12, 34, std::nullopt, 0, 0, 0, 0),
  }));
  // The window number is written as a JSON string, while pid and bounds are JSON numbers, and the
  // keys come in alphabetical order. The line feed inside the title is escaped, so a raw one
  // occurs only at the end of a window's line.
  EXPECT_EQ(platform_macos::windows::listing(),
            (Listing{0,
                     "{\"bounds\":{\"height\":8,\"width\":7,\"x\":-5,\"y\":-6},\"pid\":2147483647,"
                     "\"title\":\"say \\\"hi\\\"\\n\\\\\",\"window\":\"4294967295\"}\n"
                     "{\"bounds\":{\"height\":0,\"width\":0,\"x\":0,\"y\":0},\"pid\":34,"
                     "\"title\":\"\",\"window\":\"12\"}\n",
                     ""}));
}

TEST_F(WindowListTest, GivesBackTheListOnEveryPath) {
  // Every path above ends with the fixture's audit; here the list itself is watched as well.
  CFTypeRef list = platform_sim::Value::list({entry({}), Value("junk")}).materialize();
  world().set_window_list(Value::object(list));
  // Gives up the reference from materialize(). The world holds its own, so the object lives on and
  // the pointer can still be used below.
  platform_cf::release(list);
  ASSERT_TRUE(list_windows());
  // A list that list_windows() copied and did not release would show here as a count above 1.
  EXPECT_EQ(platform_cf::retain_count(list), 1);  // only the world's own
  // Replacing the list drops the last reference, so the object must end here. From now on the
  // pointer is only asked about, not used as an object.
  world().set_window_list(Value::null());
  EXPECT_FALSE(platform_cf::is_live(list));
}

}  // namespace
