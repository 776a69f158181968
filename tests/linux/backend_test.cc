// The platform calls of the Linux backend, made directly against the GTK fixture.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_linux/bus.h"
#include "platform_linux/element.h"
#include "platform_linux/reply.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"
#include "tests/linux/ax_reads.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::attribute;
using linux_tests::cf_string;
using linux_tests::Element;
using linux_tests::elements;
using linux_tests::eventually;
using linux_tests::FixtureApp;
using platform_macos::ax::Owned;
using namespace std::chrono_literals;

// The state letter of /proc/PID/stat ('T' for a stopped process, '?' when it cannot be read).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, and that name may itself hold spaces or
  // parentheses, so the search runs from the end. In "12 (a) b) T 1" the last ')' closes the name
  // and the state letter stands two characters after it.
  std::size_t close = text.rfind(')');
  // An unreadable file leaves the text empty, so no parenthesis is found. The length check keeps
  // the index inside a text that was cut short.
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The start of a request: the system checks trust first, which opens a new read epoch.
bool new_request() {
  return AXIsProcessTrusted() != 0;
}

// Keeps "no text" apart from "empty text": a missing attribute or a value that is not a string
// gives nullopt, while an empty string gives "". The tests rely on this, since an untitled entry
// must read "" and a button's AXValue must read nullopt.
std::optional<std::string> string_attr(AXUIElementRef element, std::string_view name) {
  Owned<CFTypeRef> value = attribute(element, name);
  if (!value) return std::nullopt;
  return platform_cf::string_utf8(value.get());
}

// The value is used only after the checked cast finds a Number. Otherwise the answer is nullopt,
// which compares unequal to every number, so an expectation such as 2.5 fails instead of crashing.
std::optional<double> number_attr(AXUIElementRef element, std::string_view name) {
  Owned<CFTypeRef> value = attribute(element, name);
  const auto* number = platform_cf::live_as<platform_cf::Number>(value.get(), "test");
  if (number == nullptr) return std::nullopt;
  return number->value();
}

// Three answers: true, false, or nullopt when the attribute is missing or is no boolean. The type
// is checked first, because the pointer comparison alone would report a value of any other type as
// false.
std::optional<bool> enabled(AXUIElementRef element) {
  Owned<CFTypeRef> value = attribute(element, "AXEnabled");
  if (!value || CFGetTypeID(value.get()) != CFBooleanGetTypeID()) return std::nullopt;
  return value.get() == kCFBooleanTrue;
}

// Gives a whole frame or none. The null checks come first in the condition, so neither cast value
// is unpacked unless both attributes were read.
std::optional<std::pair<CGPoint, CGSize>> frame_of(AXUIElementRef element) {
  Owned<CFTypeRef> position = attribute(element, "AXPosition");
  Owned<CFTypeRef> size = attribute(element, "AXSize");
  CGPoint point{};
  CGSize extent{};
  if (!position || !size ||
      !AXValueGetValue(static_cast<AXValueRef>(position.get()), kAXValueCGPointType, &point) ||
      !AXValueGetValue(static_cast<AXValueRef>(size.get()), kAXValueCGSizeType, &extent))
    return std::nullopt;
  return std::make_pair(point, extent);
}

// An error reads as an empty list, the same as an element that offers no actions.
std::vector<std::string> action_names(AXUIElementRef element) {
  CFArrayRef names = nullptr;
  std::vector<std::string> out;
  if (AXUIElementCopyActionNames(element, &names) != kAXErrorSuccess) return out;
  // The Copy call hands over a reference, which this owner releases on return. The loop goes on
  // using the plain pointer, and the names in the array are borrowed from it, so they are copied
  // into std::string before the array goes.
  Owned<CFArrayRef> owned(names);
  for (CFIndex i = 0; i < CFArrayGetCount(names); ++i)
    out.push_back(platform_cf::string_utf8(CFArrayGetValueAtIndex(names, i)).value_or("?"));
  return out;
}

// False covers both a plain "no" and a failed query.
bool settable(AXUIElementRef element, std::string_view name) {
  Boolean answer = 0;
  return AXUIElementIsAttributeSettable(element, cf_string(name).get(), &answer) ==
             kAXErrorSuccess &&
         answer != 0;
}

AXError press(AXUIElementRef element) {
  return AXUIElementPerformAction(element, cf_string("AXPress").get());
}

// The length travels with the string_view, so a zero byte inside `text` reaches the conversion
// instead of ending the string early. The refusal test for embedded zeros depends on that.
AXError set_text(AXUIElementRef element, std::string_view name, std::string_view text) {
  Owned<CFStringRef> value = cf_string(text);
  return AXUIElementSetAttributeValue(element, cf_string(name).get(), value.get());
}

// Answers nullopt when the call fails, which is what the tests expect for the application element
// and for controls inside a window.
std::optional<CGWindowID> window_number(AXUIElementRef element) {
  CGWindowID window = 0;
  if (_AXUIElementGetWindow(element, &window) != kAXErrorSuccess) return std::nullopt;
  return window;
}

// Depth-first search by accessible id.
Element find(AXUIElementRef root, const std::string& id, int depth = 0) {
  // The match belongs to the caller, or to a child list that dies when the search returns, so the
  // result takes a reference of its own. An element with no identifier never matches, because
  // nullopt equals no string.
  if (string_attr(root, "AXIdentifier") == id)
    return Element(static_cast<AXUIElementRef>(CFRetain(root)));
  // The check comes after the comparison: with the root at depth 0, an element at depth 41 can
  // still match, but its children are not searched. The limit also ends the recursion if the tree
  // ever loops.
  if (depth > 40) return Element();
  for (Element& child : elements(root, "AXChildren"))
    if (Element found = find(child.get(), id, depth + 1)) return found;
  return Element();
}

// Parents come before their children. An element is only lent to the callback, as the child list
// that owns it is dropped after the loop, so a callback that keeps one must retain it.
void visit(AXUIElementRef element, const std::function<void(AXUIElementRef)>& each) {
  each(element);
  for (Element& child : elements(element, "AXChildren")) visit(child.get(), each);
}

// One call to the application's Text interface for the element, over the backend's own bus:
// what a person selecting text or moving the caret would do.
// The backend never makes these calls, so they are not in its protocol table.
namespace protocol = platform_linux::protocol;
// The arguments are a start and an end offset, the end not included: in "The quick brown fox", 4
// and 9 select "quick", the characters 4 to 8.
constexpr protocol::Method kAddSelection{
    protocol::kText, "AddSelection",           "(ii)",
    "(b)",           protocol::Effect::change, protocol::kEveryToolkit};
// The argument is the index of a selection, not a text offset; 0 is the first.
constexpr protocol::Method kRemoveSelection{
    protocol::kText, "RemoveSelection",        "(i)",
    "(b)",           protocol::Effect::change, protocol::kEveryToolkit};
constexpr protocol::Method kSetCaretOffset{
    protocol::kText, "SetCaretOffset",         "(i)",
    "(b)",           protocol::Effect::change, protocol::kEveryToolkit};

// `element` must be a live element of this backend, since the cast result is used without a null
// check. A reply that holds no boolean counts as a refusal.
bool text_call(AXUIElementRef element, const protocol::Method& method, GVariant* arguments) {
  const auto* target = platform_cf::live_as<platform_linux::Element>(element, "test");
  platform_linux::Reply reply =
      platform_linux::Bus::get().call(target->remote(), method, arguments);
  return platform_linux::reply::boolean(reply.value.get()).value_or(false);
}

// googletest builds a new object for each test, so each has its own fixture application, and
// presses or edits in one test do not show in the next. A fatal failure in SetUp skips the test
// body, so the bodies may use `main_` unchecked.
class LinuxBackend : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ok()) << "the fixture did not show its windows";
    ASSERT_TRUE(new_request()) << "the accessibility bus does not answer";
    // The application shows up on the bus a little after it maps its windows.
    ASSERT_TRUE(eventually(
        [&] {
          // Each try opens a new epoch; within one epoch a retry could be answered from what an
          // earlier try had already read.
          new_request();
          application_ = Element(AXUIElementCreateApplication(app_.pid()));
          // Both windows must be listed before the loop below looks for the main one, or it might
          // run while only the other is there.
          return application_ && elements(application_.get(), "AXWindows").size() >= 2;
        },
        20s));
    for (Element& window : elements(application_.get(), "AXWindows")) {
      std::optional<CGWindowID> number = window_number(window.get());
      if (number == app_.main_window()) main_ = std::move(window);
    }
    ASSERT_TRUE(main_) << "no window of the application has id " << app_.main_window();
  }

  // Walks the main window anew on each call and gives an empty Element when no control has the id.
  // In `control("x").get()` the element lives until the end of the full expression, long enough
  // for the call it is passed to.
  Element control(const std::string& id) { return find(main_.get(), id); }

  // Members are destroyed in reverse order, so the element references go before the application
  // they point into.
  FixtureApp app_;
  Element application_;
  Element main_;
};

TEST_F(LinuxBackend, ApplicationAndWindowsCarryTheProcessAndX11Ids) {
  pid_t pid = 0;
  ASSERT_EQ(AXUIElementGetPid(application_.get(), &pid), kAXErrorSuccess);
  EXPECT_EQ(pid, app_.pid());
  EXPECT_EQ(string_attr(application_.get(), "AXRole"), "AXApplication");
  EXPECT_FALSE(window_number(application_.get()));

  std::vector<CGWindowID> numbers;
  std::vector<std::string> titles;
  for (Element& window : elements(application_.get(), "AXWindows")) {
    EXPECT_EQ(string_attr(window.get(), "AXRole"), "AXWindow");
    // The placeholders 0 and "?" keep one entry per window, so a failed read shows up in its place
    // when the lists are compared. The comparison also fixes the order: main window first, then
    // the second.
    numbers.push_back(window_number(window.get()).value_or(0));
    titles.push_back(string_attr(window.get(), "AXTitle").value_or("?"));
  }
  EXPECT_EQ(numbers, (std::vector<CGWindowID>{static_cast<CGWindowID>(app_.main_window()),
                                              static_cast<CGWindowID>(app_.second_window())}));
  EXPECT_EQ(titles, (std::vector<std::string>{"axline fixture", "axline fixture second"}));

  // Only top-level windows have a number; everything inside names its window instead.
  Element button = control("deep-button");
  ASSERT_TRUE(button);
  EXPECT_FALSE(window_number(button.get()));
  Owned<CFTypeRef> window = attribute(button.get(), "AXWindow");
  ASSERT_TRUE(window);
  // Compared with CFEqual, since separate reads may give separate objects for one window.
  EXPECT_TRUE(CFEqual(window.get(), main_.get()));
  EXPECT_EQ(AXUIElementGetPid(button.get(), &pid), kAXErrorSuccess);
  EXPECT_EQ(pid, app_.pid());

  EXPECT_EQ(AXUIElementCreateApplication(999999), nullptr);
}

TEST_F(LinuxBackend, ControlsReadAsThePlatformNamesThem) {
  struct Case {
    const char* id;
    const char* role;
    // In `title` and `value`, nullopt means the attribute gives no text and "" means it gives an
    // empty one. The slider and the check box have nullopt as `value` because theirs are numbers,
    // checked after the loop.
    std::optional<std::string> title;
    std::optional<std::string> value;
    bool enabled;
    std::vector<std::string> actions;
    bool value_settable;
  };
  const std::vector<Case> cases = {
      {"status-label", "AXStaticText", "Ready", "Ready", true, {}, false},
      {"hello-button", "AXButton", "Say hello", std::nullopt, true, {"AXPress"}, false},
      {"disabled-button", "AXButton", "Disabled", std::nullopt, false, {"AXPress"}, false},
      {"name-entry", "AXTextField", "", "hello world", true, {}, true},
      {"notes-view",
       "AXTextArea",
       "",
       "The quick brown fox jumps over the lazy dog",
       true,
       {},
       true},
      {"feature-check", "AXCheckBox", "Feature", std::nullopt, true, {"AXPress"}, false},
      {"level-scale", "AXSlider", "", std::nullopt, true, {}, false},
      {"outer-box", "AXGroup", "", std::nullopt, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Element element = control(c.id);
    ASSERT_TRUE(element);
    EXPECT_EQ(string_attr(element.get(), "AXRole"), c.role);
    EXPECT_EQ(string_attr(element.get(), "AXTitle"), c.title);
    EXPECT_EQ(string_attr(element.get(), "AXValue"), c.value);
    // A missing attribute fails here even where false is expected, because nullopt does not equal
    // false.
    EXPECT_EQ(enabled(element.get()), c.enabled);
    EXPECT_EQ(action_names(element.get()), c.actions);
    EXPECT_EQ(settable(element.get(), "AXValue"), c.value_settable);
    // One flag serves both attributes: where the whole text can be replaced, the selection can be
    // too.
    EXPECT_EQ(settable(element.get(), "AXSelectedText"), c.value_settable);
    EXPECT_FALSE(settable(element.get(), "AXTitle"));
  }
  // Values that are not text come as numbers.
  EXPECT_EQ(number_attr(control("level-scale").get(), "AXValue"), 2.5);
  EXPECT_EQ(number_attr(control("feature-check").get(), "AXValue"), 0);
  EXPECT_EQ(string_attr(control("name-entry").get(), "AXSelectedText"), "");
  Owned<CFTypeRef> missing = attribute(control("hello-button").get(), "AXNoSuchThing");
  EXPECT_FALSE(missing);
}

TEST_F(LinuxBackend, BoundsAreScreenRectanglesInsideTheWindow) {
  std::optional<std::pair<CGPoint, CGSize>> window = frame_of(main_.get());
  ASSERT_TRUE(window);
  // No window manager here: the window sits where the fixture put it, at its default size.
  EXPECT_EQ(window->first.x, 40);
  EXPECT_EQ(window->first.y, 30);
  EXPECT_EQ(window->second.width, 480);
  EXPECT_EQ(window->second.height, 560);
  int checked = 0;
  visit(main_.get(), [&](AXUIElementRef element) {
    std::optional<std::pair<CGPoint, CGSize>> frame = frame_of(element);
    // A fatal failure inside the lambda leaves only this call, so the walk goes on to the other
    // elements, and the one without a frame is not counted.
    ASSERT_TRUE(frame) << string_attr(element, "AXIdentifier").value_or("?");
    EXPECT_GE(frame->first.x, window->first.x);
    EXPECT_GE(frame->first.y, window->first.y);
    // With the window at (40, 30) and 480 by 560 in size, the right edge may reach 520 and the
    // bottom edge 590.
    EXPECT_LE(frame->first.x + frame->second.width, window->first.x + window->second.width);
    EXPECT_LE(frame->first.y + frame->second.height, window->first.y + window->second.height);
    ++checked;
  });
  // Guards against a walk that finds little or nothing, which would pass the checks above without
  // testing much.
  EXPECT_GT(checked, 15);
}

TEST_F(LinuxBackend, ElementsAreEqualWhenTheyNameTheSameAccessible) {
  Element first = control("hello-button");
  Element second = control("hello-button");
  ASSERT_TRUE(first && second);
  // Two searches make two objects, so equality has to come from what they name and not from their
  // addresses.
  EXPECT_NE(first.get(), second.get());
  EXPECT_TRUE(CFEqual(first.get(), second.get()));
  EXPECT_FALSE(CFEqual(first.get(), control("count-button").get()));
  EXPECT_FALSE(CFEqual(first.get(), main_.get()));
}

TEST_F(LinuxBackend, PressActsAndTheNextRequestReadsTheChange) {
  Element hello = control("hello-button");
  Element label = control("status-label");
  ASSERT_TRUE(hello && label);
  EXPECT_EQ(string_attr(label.get(), "AXTitle"), "Ready");
  ASSERT_EQ(press(hello.get()), kAXErrorSuccess);
  // A successful press does not show that the application has handled the click. Its own event
  // line does, so the label is read only after that line arrives.
  ASSERT_TRUE(app_.wait_for("EVENT pressed hello", 5s));
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(label.get(), "AXTitle"), "Hello");
  EXPECT_EQ(string_attr(label.get(), "AXValue"), "Hello");

  Element count = control("count-button");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(new_request());
    ASSERT_EQ(press(count.get()), kAXErrorSuccess);
    ASSERT_TRUE(app_.wait_for("EVENT pressed count", 5s));
  }
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(label.get(), "AXTitle"), "Count 3");

  Element check = control("feature-check");
  ASSERT_EQ(press(check.get()), kAXErrorSuccess);
  ASSERT_TRUE(app_.wait_for("EVENT check 1", 5s));
  ASSERT_TRUE(new_request());
  EXPECT_EQ(number_attr(check.get(), "AXValue"), 1);
}

TEST_F(LinuxBackend, RefusalsAreErrorCodesNotSilentSuccess) {
  // GTK would accept the click of an insensitive button and do nothing.
  EXPECT_NE(press(control("disabled-button").get()), kAXErrorSuccess);
  EXPECT_NE(press(control("status-label").get()), kAXErrorSuccess);
  // The button offers AXPress alone, so an action it does not list must be refused.
  EXPECT_NE(AXUIElementPerformAction(control("hello-button").get(), cf_string("AXShowMenu").get()),
            kAXErrorSuccess);
  EXPECT_NE(set_text(control("status-label").get(), "AXValue", "no"), kAXErrorSuccess);
  EXPECT_NE(set_text(control("name-entry").get(), "AXTitle", "no"), kAXErrorSuccess);
  Owned<CFTypeRef> number(platform_cf::make_number(3));
  EXPECT_NE(AXUIElementSetAttributeValue(control("name-entry").get(), cf_string("AXValue").get(),
                                         number.get()),
            kAXErrorSuccess);
  // U+0000 cannot cross the bus: sent, the text would arrive cut.
  using namespace std::string_view_literals;
  // The `sv` literal keeps all 8 bytes; a plain literal would be measured up to the zero byte, and
  // "cut" would be a valid write.
  EXPECT_EQ(set_text(control("name-entry").get(), "AXValue", "cut\0here"sv),
            platform_cf::kAXErrorIllegalArgument);
  EXPECT_EQ(set_text(control("name-entry").get(), "AXSelectedText", "\0"sv),
            platform_cf::kAXErrorIllegalArgument);
  // The fixture is asked directly, not through the backend, so a write that was refused and yet
  // took effect would show here.
  EXPECT_EQ(app_.command("label"), "LABEL Ready");
  EXPECT_EQ(app_.command("entry"), "ENTRY hello world");
}

TEST_F(LinuxBackend, SetValueReplacesTheTextOfEntryAndTextView) {
  Element entry = control("name-entry");
  Element notes = control("notes-view");
  // Holds UTF-8 sequences of two, three and four bytes, so a mix-up between byte and character
  // counts would cut or spoil the text.
  const std::string unicode = "gr\xc3\xbc\xc3\x9f dich \xe2\x9c\x93 \xf0\x9f\x98\x80";
  ASSERT_EQ(set_text(entry.get(), "AXValue", unicode), kAXErrorSuccess);
  EXPECT_EQ(app_.command("entry"), "ENTRY " + unicode);
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(entry.get(), "AXValue"), unicode);

  ASSERT_EQ(set_text(notes.get(), "AXValue", "first line\nsecond line"), kAXErrorSuccess);
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(notes.get(), "AXValue"), "first line\nsecond line");

  ASSERT_EQ(set_text(entry.get(), "AXValue", ""), kAXErrorSuccess);
  EXPECT_EQ(app_.command("entry"), "ENTRY ");
}

TEST_F(LinuxBackend, SetSelectedTextReplacesTheSelectionOrInsertsAtTheCaret) {
  Element notes = control("notes-view");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(text_call(notes.get(), kAddSelection, g_variant_new("(ii)", 4, 9)));  // "quick"
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(notes.get(), "AXSelectedText"), "quick");
  // Five characters give way to four, which take five bytes, so the text after the selection must
  // stay whole although the lengths differ.
  ASSERT_EQ(set_text(notes.get(), "AXSelectedText", "sl\xc3\xb6w"), kAXErrorSuccess);
  EXPECT_EQ(app_.command("notes"), "NOTES The sl\xc3\xb6w brown fox jumps over the lazy dog");

  // The answer is ignored, since the replacement may have left no selection to remove.
  text_call(notes.get(), kRemoveSelection, g_variant_new("(i)", 0));
  // Offset 3 lies between "The" and the space after it, so the comma inserted below gives "The, ".
  ASSERT_TRUE(text_call(notes.get(), kSetCaretOffset, g_variant_new("(i)", 3)));
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(notes.get(), "AXSelectedText"), "");
  ASSERT_EQ(set_text(notes.get(), "AXSelectedText", ","), kAXErrorSuccess);
  EXPECT_EQ(app_.command("notes"), "NOTES The, sl\xc3\xb6w brown fox jumps over the lazy dog");
}

TEST_F(LinuxBackend, ChangesMadeByTheApplicationAreReadInTheNextRequest) {
  Element relabel = control("relabel-button");
  Element box = control("added-box");
  ASSERT_TRUE(relabel && box);
  EXPECT_EQ(string_attr(relabel.get(), "AXTitle"), "Original");
  EXPECT_TRUE(elements(box.get(), "AXChildren").empty());
  ASSERT_TRUE(app_.command("relabel"));
  ASSERT_TRUE(app_.command("add"));
  ASSERT_TRUE(new_request());
  EXPECT_EQ(string_attr(relabel.get(), "AXTitle"), "Renamed");
  std::vector<Element> added = elements(box.get(), "AXChildren");
  // Fatal, because the next lines index the first child.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(string_attr(added[0].get(), "AXTitle"), "Added later");
  EXPECT_EQ(press(added[0].get()), kAXErrorSuccess);
  EXPECT_TRUE(app_.wait_for("EVENT pressed added", 5s));
}

TEST_F(LinuxBackend, AnApplicationThatExitsAnswersErrorsNotCrashes) {
  Element button = control("hello-button");
  ASSERT_TRUE(button);
  app_.kill_now();
  // The bus may notice the exit a little later, so the element is asked again, in a new epoch each
  // time, until it answers with an error.
  ASSERT_TRUE(eventually(
      [&] {
        new_request();
        pid_t pid = 0;
        return AXUIElementGetPid(button.get(), &pid) != kAXErrorSuccess;
      },
      10s));
  EXPECT_NE(press(button.get()), kAXErrorSuccess);
  EXPECT_FALSE(window_number(main_.get()));
  EXPECT_NE(set_text(button.get(), "AXValue", "x"), kAXErrorSuccess);
  EXPECT_TRUE(eventually(
      [&] {
        new_request();
        return Element(AXUIElementCreateApplication(-app_.pid())).get() == nullptr;
      },
      10s));
}

TEST_F(LinuxBackend, AStoppedApplicationCostsOneTimeoutPerRequestNotOnePerCall) {
  // The elements are collected before the stop, because the walk itself needs the application to
  // answer. Each is retained so that it outlives the walk.
  std::vector<Element> all;
  visit(main_.get(), [&](AXUIElementRef element) {
    all.emplace_back(static_cast<AXUIElementRef>(CFRetain(element)));
  });
  ASSERT_GT(all.size(), 15u);
  // A stopped process keeps its bus connection but answers nothing, so calls wait for their
  // timeout instead of failing at once as they would after an exit.
  ASSERT_EQ(kill(app_.pid(), SIGSTOP), 0);
  ASSERT_TRUE(new_request());
  auto start = std::chrono::steady_clock::now();
  int titles = 0;
  // At least 16 elements with four reads each (title, position, size, actions) make 64 reads or
  // more. If each waited for its own timeout, the limit below would be far exceeded.
  for (Element& element : all) {
    if (string_attr(element.get(), "AXTitle")) ++titles;
    frame_of(element.get());
    action_names(element.get());
  }
  auto spent = std::chrono::steady_clock::now() - start;
  // The application is resumed before the results are judged, and the retries below need it
  // running.
  ASSERT_EQ(kill(app_.pid(), SIGCONT), 0);
  EXPECT_EQ(titles, 0);
  // One timed call runs out of time (for an application this young, after the start-up
  // allowance); without the guard every call of the walk would, and a timed-out read is no
  // empty title.
  EXPECT_LT(spent, std::chrono::milliseconds(platform_linux::kStartupTimeoutMs + 1500));
  // The next request asks again, and the application answers once it runs. A failure says what
  // the last try met: whether the walk found the button, what its title read, whether a call ran
  // out of time, and the fixture's process state.
  const std::string bus_name =
      platform_cf::live_as<platform_linux::Element>(main_.get(), "test")->remote().bus_name;
  // Declared outside the lambda so that the failure message can report the last try.
  int tries = 0;
  bool found = false;
  bool ran_out = false;
  std::optional<std::string> title;
  ASSERT_TRUE(eventually(
      [&] {
        ++tries;
        new_request();
        Element hello = control("hello-button");
        found = static_cast<bool>(hello);
        title = found ? string_attr(hello.get(), "AXTitle") : std::nullopt;
        ran_out = platform_linux::Bus::get().timed_out(bus_name);
        return title == "Say hello";
      },
      10s))
      << tries << " tries; the last found the button: " << found << ", read the title "
      << title.value_or("(none)") << ", ran out of time: " << ran_out << "; fixture state "
      << process_state(app_.pid()) << "; " << app_.how_it_ended();
}

TEST_F(LinuxBackend, ManyRequestsLeaveNoObjectBehind) {
  // One walk is one request that reads everything the tests use from each element and keeps none
  // of it, so whatever stays alive afterwards is held by the backend.
  auto walk = [&] {
    ASSERT_TRUE(new_request());
    visit(main_.get(), [&](AXUIElementRef element) {
      for (const char* name : {"AXRole", "AXTitle", "AXDescription", "AXIdentifier", "AXValue",
                               "AXSelectedText", "AXEnabled", "AXPosition", "AXSize", "AXWindow"})
        attribute(element, name);
      action_names(element);
      settable(element, "AXValue");
      pid_t pid = 0;
      AXUIElementGetPid(element, &pid);
      window_number(element);
    });
  };
  // The first walk comes before the count, so objects the backend makes once and keeps are part of
  // the baseline. After that, a single object leaked per walk would raise the count by 30.
  walk();
  std::size_t objects = platform_cf::live_count();
  for (int i = 0; i < 30; ++i) walk();
  EXPECT_EQ(platform_cf::live_count(), objects);
  EXPECT_EQ(platform_cf::fault_count(), 0u) << testing::PrintToString(platform_cf::faults());
}

}  // namespace
