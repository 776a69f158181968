// The simulated platform itself: references, reuse, changes to the world, scripts and records.
#include "platform_sim/sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform_cf/cf.h"
#include "platform_sim/testing.h"

namespace {

using platform_cf::retain_count;
using platform_sim::Element;
using platform_sim::Value;

// Each test builds a small tree of elements in world(), calls the C functions on it as a client
// would, and then checks the result codes, the reference counts and what the world recorded.
// Element objects are the test's side of the simulation and change its state; AXUIElementRef
// values are the client's side. ref() lends a reference, while copy_ref() and successful reads
// hand over one that the test must release. A reference left over is reported as a leak by
// finish(), which also replaces the world with a fresh one.
class SimWorldTest : public platform_sim::SimTest {
 protected:
  // The caller owns the returned string and has to release it.
  CFStringRef name(const char* text) { return platform_cf::make_string(std::string_view(text)); }

  // AXUIElementCopyAttributeValue with a name made and released here.
  AXError read(AXUIElementRef element, const char* attribute, CFTypeRef* value) {
    // The name is released whatever the result, so on success the caller is left owning just the
    // value.
    CFStringRef n = name(attribute);
    AXError error = AXUIElementCopyAttributeValue(element, n, value);
    platform_cf::release(n);
    return error;
  }
};

TEST_F(SimWorldTest, CanonicalAndFreshReferences) {
  Element& e = world().add_application(1).add_window(2).add_child();
  AXUIElementRef a = e.copy_ref();
  AXUIElementRef b = e.copy_ref();
  EXPECT_EQ(a, b);
  EXPECT_EQ(retain_count(a), 3) << "the world's and two copies";
  // The switch affects later copies only: a and b keep the shared address, while c and d each get
  // a new one. From here on identity has to be tested with CFEqual, not by comparing pointers.
  world().set_fresh_references(true);
  AXUIElementRef c = e.copy_ref();
  AXUIElementRef d = e.copy_ref();
  EXPECT_NE(c, d);
  EXPECT_NE(c, a);
  EXPECT_TRUE(CFEqual(c, d));
  EXPECT_TRUE(CFEqual(c, a));
  EXPECT_EQ(CFGetTypeID(c), AXUIElementGetTypeID());
  // A different element must compare unequal, which shows that CFEqual does not simply accept any
  // two elements.
  EXPECT_FALSE(CFEqual(c, world().application(1)->ref()));
  for (AXUIElementRef r : {a, b, c, d}) CFRelease(r);
}

TEST_F(SimWorldTest, AddressReuseHandsAReleasedElementsAddressToTheNext) {
  Element& window = world().add_application(1).add_window(2);
  Element& first = window.add_child();
  Element& second = window.add_child();
  world().set_fresh_references(true);
  world().set_address_reuse(platform_cf::AddressReuse::same_type);
  AXUIElementRef gone = first.copy_ref();
  CFRelease(gone);
  // Made after the release and before the next copy, when the freed address is up for reuse. With
  // same_type a string must not take it, or the address check below would fail.
  CFStringRef between = name("a string made in between");
  AXUIElementRef next = second.copy_ref();
  EXPECT_EQ(next, gone) << "same address, another element";
  // The reused address now stands for second alone, so anything remembered under that address for
  // first would be wrong.
  EXPECT_TRUE(CFEqual(next, second.ref()));
  EXPECT_FALSE(CFEqual(next, first.ref()));
  CFRelease(next);
  platform_cf::release(between);
}

TEST_F(SimWorldTest, RemovedElementsAnswerInvalidDetachedOnesStayValid) {
  Element& app = world().add_application(5);
  Element& window = app.add_window(6);
  Element& group = window.add_child().set("AXRole", "AXGroup");
  Element& leaf = group.add_child().set("AXRole", "AXButton");
  // Taken while the tree is whole and kept to the end, so the same reference is tried on a
  // detached element and on a closed one.
  AXUIElementRef held_leaf = leaf.copy_ref();

  group.detach();
  CFTypeRef value = nullptr;
  EXPECT_EQ(read(held_leaf, "AXRole", &value), 0) << "a detached subtree is still there";
  CFRelease(value);
  CFTypeRef children = nullptr;
  ASSERT_EQ(read(window.ref(), "AXChildren", &children), 0);
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(children)), 0);
  CFRelease(children);
  // Puts the group back under the window, so that closing the window below also ends the leaf two
  // levels down.
  window.attach(group);
  ASSERT_EQ(read(window.ref(), "AXChildren", &children), 0);
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(children)), 1);
  CFRelease(children);

  window.close();
  // value still holds the pointer released earlier, so the null check after this read proves that
  // a failing call overwrites its output.
  EXPECT_EQ(read(held_leaf, "AXRole", &value), platform_sim::kAXErrorInvalidUIElement);
  EXPECT_EQ(value, nullptr);
  pid_t pid = 0;
  EXPECT_EQ(AXUIElementGetPid(held_leaf, &pid), platform_sim::kAXErrorInvalidUIElement);
  EXPECT_EQ(retain_count(held_leaf), 1) << "our reference outlives the element";
  CFRelease(held_leaf);

  world().kill(5);
  // Creating a reference for a process that is gone still succeeds. The failure shows at the first
  // read, as "cannot complete" and not as an invalid element.
  AXUIElementRef phantom = AXUIElementCreateApplication(5);
  ASSERT_NE(phantom, nullptr);
  EXPECT_EQ(read(phantom, "AXWindows", &value), platform_sim::kAXErrorCannotComplete);
  CFRelease(phantom);
  world().set_create_application_null(true);
  EXPECT_EQ(AXUIElementCreateApplication(5), nullptr);
}

TEST_F(SimWorldTest, DerivedAttributesAndOverrides) {
  Element& app = world().add_application(3);
  Element& window = app.add_window(4);
  Element& child = window.add_child();
  Element& grandchild = child.add_child();
  CFTypeRef value = nullptr;
  // Nothing was set on these elements: AXWindow is found by climbing from grandchild through child
  // to the window, while AXParent stops one level up.
  ASSERT_EQ(read(grandchild.ref(), "AXWindow", &value), 0);
  // Comparing pointers works here because fresh references are off, so the world hands out the
  // same reference each time.
  EXPECT_EQ(value, window.ref());
  CFRelease(value);
  ASSERT_EQ(read(grandchild.ref(), "AXParent", &value), 0);
  EXPECT_EQ(value, child.ref());
  CFRelease(value);
  EXPECT_EQ(read(window.ref(), "AXWindow", &value), platform_sim::kAXErrorAttributeUnsupported);
  EXPECT_EQ(read(child.ref(), "AXRole", &value), platform_sim::kAXErrorAttributeUnsupported)
      << "no defaults beyond structure";
  Element& other = app.add_window(5);
  // An explicit value wins over the derived one: grandchild still sits under window 4 but now
  // reports window 5.
  grandchild.set("AXWindow", Value(other));
  ASSERT_EQ(read(grandchild.ref(), "AXWindow", &value), 0);
  EXPECT_EQ(value, other.ref());
  CFRelease(value);
  // unset hides the derived list as well, even though grandchild is still attached to child.
  child.unset("AXChildren");
  EXPECT_EQ(read(child.ref(), "AXChildren", &value), platform_sim::kAXErrorAttributeUnsupported);
  pid_t pid = 0;
  ASSERT_EQ(AXUIElementGetPid(grandchild.ref(), &pid), 0);
  EXPECT_EQ(pid, 3);
  // Until now the pid came from the application, 3; a pid set on the element itself replaces it.
  grandchild.set_pid(99);
  ASSERT_EQ(AXUIElementGetPid(grandchild.ref(), &pid), 0);
  EXPECT_EQ(pid, 99);
}

TEST_F(SimWorldTest, EachReadHandsOutAFreshValue) {
  Element& e = world().add_application(1).add_window(2).add_child().set("AXTitle", "OK");
  CFTypeRef first = nullptr;
  CFTypeRef second = nullptr;
  ASSERT_EQ(read(e.ref(), "AXTitle", &first), 0);
  ASSERT_EQ(read(e.ref(), "AXTitle", &second), 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(CFEqual(first, second));
  EXPECT_EQ(world().last_copied(), second);
  EXPECT_EQ(retain_count(first), 1) << "the caller's alone";
  CFRelease(first);
  CFRelease(second);
  // last_copied() keeps no reference of its own, so after both releases it returns an address that
  // is no longer live. is_live() is the way to ask about such an address without using the object.
  EXPECT_FALSE(platform_cf::is_live(world().last_copied()));
}

TEST_F(SimWorldTest, FailuresByCallElementAndDetail) {
  Element& window = world().add_application(1).add_window(2);
  Element& a = window.add_child().set("AXRole", "AXButton").set("AXTitle", "A");
  Element& b = window.add_child().set("AXRole", "AXButton");
  // This failure is tied to one attribute of one element, so AXRole on the same element still
  // reads.
  a.fail_read("AXTitle", -25212);
  CFTypeRef value = nullptr;
  EXPECT_EQ(read(a.ref(), "AXTitle", &value), -25212);
  EXPECT_EQ(read(a.ref(), "AXRole", &value), 0);
  CFRelease(value);
  // Without a detail the failure covers the whole call, so it also hits b, which has no failure of
  // its own.
  world().fail("AXUIElementCopyAttributeValue", -25204);
  EXPECT_EQ(read(b.ref(), "AXRole", &value), -25204);
  EXPECT_EQ(value, nullptr);
  CGWindowID number = 0;
  world().fail("_AXUIElementGetWindow", -25200);
  EXPECT_EQ(_AXUIElementGetWindow(window.ref(), &number), -25200);
  EXPECT_EQ(number, 0u);
}

TEST_F(SimWorldTest, ScriptsRecordsAndSettableValues) {
  Element& window = world().add_application(1).add_window(2);
  Element& field = window.add_child().set("AXValue", "old").set_settable("AXValue");
  Element& button = window.add_child().set_actions({"AXPress"});
  // The script closes the window that contains the button, so the button goes away during its own
  // action. The call still returns the script's 0, and only the next call finds the element
  // invalid.
  button.on_perform("AXPress", [&](Element&) {
    window.close();
    return 0;
  });
  CFStringRef value_name = name("AXValue");
  CFStringRef text = name("new");
  Boolean settable = false;
  ASSERT_EQ(AXUIElementIsAttributeSettable(field.ref(), value_name, &settable), 0);
  EXPECT_TRUE(settable);
  EXPECT_EQ(AXUIElementSetAttributeValue(field.ref(), value_name, text), 0);
  ASSERT_EQ(world().sets().size(), 1u);
  EXPECT_EQ(world().sets()[0].utf8(), "new");
  // materialize() returns an object the test owns. It reads "new" in place of "old", so the set
  // call changed the element as well as being recorded.
  CFTypeRef stored = field.get("AXValue")->materialize();
  EXPECT_EQ(platform_cf::string_utf8(stored), "new");
  CFRelease(stored);

  CFStringRef press = name("AXPress");
  EXPECT_EQ(AXUIElementPerformAction(button.ref(), press), 0);
  EXPECT_FALSE(window.alive()) << "the script ran";
  EXPECT_EQ(AXUIElementPerformAction(button.ref(), press), platform_sim::kAXErrorInvalidUIElement);
  ASSERT_EQ(world().performed().size(), 1u) << "a call on a gone element reaches no one";
  EXPECT_EQ(world().performed()[0].element, &button);
  for (CFStringRef s : {value_name, text, press}) platform_cf::release(s);
}

TEST_F(SimWorldTest, TrustIdleTimeAndTheCallLog) {
  EXPECT_TRUE(AXIsProcessTrusted());
  world().set_trusted(false);
  EXPECT_FALSE(AXIsProcessTrusted());
  // Negative and infinite times must come back unchanged, with no clamping on the way.
  for (double idle : {0.0, 12.5, -1.0, std::numeric_limits<double>::infinity()}) {
    world().set_idle_seconds(idle);
    EXPECT_EQ(CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                                     kCGAnyInputEventType),
              idle);
  }
  world().set_idle_seconds(std::numeric_limits<double>::quiet_NaN());
  // NaN is not equal to itself, so this case cannot join the loop above and needs isnan.
  EXPECT_TRUE(std::isnan(CGEventSourceSecondsSinceLastEventType(1, kCGAnyInputEventType)));
  EXPECT_EQ(world().last_idle_query(), std::make_pair(1, 0xFFFFFFFFu));
  // Four queries in the loop and one for NaN make five.
  EXPECT_EQ(world().count("CGEventSourceSecondsSinceLastEventType"), 5u);
  EXPECT_EQ(world().count("AXIsProcessTrusted"), 2u);
  world().clear_calls();
  EXPECT_EQ(world().platform_calls(), 0u);
  // The log starts again from empty after clear_calls(), and CoreFoundation calls are entered in
  // it too.
  CFRelease(kCFBooleanTrue);
  ASSERT_EQ(world().calls().size(), 1u);
  EXPECT_EQ(world().calls()[0].name, "CFRelease");
}

TEST_F(SimWorldTest, FinishReportsLeaksAndOverReleases) {
  Element& e = world().add_application(1).add_window(2).add_child().set("AXTitle", "T");
  CFTypeRef leaked = nullptr;
  ASSERT_EQ(read(e.ref(), "AXTitle", &leaked), 0);
  // leaked is deliberately not released, so the report has to name its type and its text.
  std::string report = world().finish();
  EXPECT_NE(report.find("leaked: string \"T\""), std::string::npos) << report;

  // The world is new after finish(), so the same ids can be added again; e belonged to the
  // finished one.
  Element& f = world().add_application(1).add_window(2);
  AXUIElementRef ref = f.copy_ref();
  // The count starts at 2, the world's reference and the copy. The three releases take it to 1, to
  // 0, and then one past the end.
  CFRelease(ref);
  CFRelease(ref);  // the world's retain
  CFRelease(ref);  // one too many: caught, not undefined
  report = world().finish();
  EXPECT_NE(report.find("over-release"), std::string::npos) << report;
  EXPECT_TRUE(platform_sim::finished_clean()) << "finish leaves a fresh world";
}

TEST_F(SimWorldTest, WrongArgumentsAreAnsweredNotTrusted) {
  Element& e = world().add_application(1).add_window(2);
  CFStringRef attr = name("AXRole");
  CFTypeRef value = nullptr;
  EXPECT_EQ(AXUIElementCopyAttributeValue(nullptr, attr, &value),
            platform_sim::kAXErrorIllegalArgument);
  // A string passed as the element, and below it an element passed as the attribute name, are the
  // two calls that count as faults.
  EXPECT_EQ(AXUIElementCopyAttributeValue(reinterpret_cast<AXUIElementRef>(attr), attr, &value),
            platform_sim::kAXErrorIllegalArgument);
  EXPECT_EQ(AXUIElementCopyAttributeValue(e.ref(), reinterpret_cast<CFStringRef>(e.ref()), &value),
            platform_sim::kAXErrorIllegalArgument);
  EXPECT_EQ(platform_cf::fault_count(), 2u) << "wrong-typed arguments are faults; NULL is not";
  // Released before finish() so that a leaked name cannot be the reason the report is not empty.
  platform_cf::release(attr);
  EXPECT_FALSE(world().finish().empty());
}

TEST_F(SimWorldTest, TheHeaderExampleBuildsAPressableButton) {
  auto& app = world().add_application(4242);
  auto& win = app.add_window(77).set("AXRole", "AXWindow").set("AXTitle", "Main");
  auto& ok = win.add_child()
                 .set("AXRole", "AXButton")
                 .set("AXTitle", "OK")
                 .set_position(10, 10)
                 .set_size(80, 20)
                 .set("AXEnabled", true)
                 .set_actions({"AXPress"});
  ok.on_perform("AXPress", [&](Element&) {
    win.close();
    return 0;
  });
  // From here the button is reached through C calls alone, from application to windows to
  // children, as a client would find it.
  AXUIElementRef application = AXUIElementCreateApplication(4242);
  CFTypeRef windows = nullptr;
  ASSERT_EQ(read(application, "AXWindows", &windows), 0);
  // window and, further down, button are borrowed from their arrays, so both arrays are kept until
  // the action has been performed.
  auto window =
      static_cast<AXUIElementRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(windows), 0));
  CFTypeRef children = nullptr;
  ASSERT_EQ(read(window, "AXChildren", &children), 0);
  auto button =
      static_cast<AXUIElementRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(children), 0));
  CFTypeRef enabled = nullptr;
  ASSERT_EQ(read(button, "AXEnabled", &enabled), 0);
  // Booleans are the shared constant and not a new object, so comparing pointers is right here.
  // The read still hands over a reference, which is released with the rest.
  EXPECT_EQ(enabled, static_cast<CFTypeRef>(kCFBooleanTrue));
  CFStringRef press = name("AXPress");
  EXPECT_EQ(AXUIElementPerformAction(button, press), 0);
  EXPECT_FALSE(win.alive());
  EXPECT_EQ(world().performed().size(), 1u);
  // The second argument narrows the count to one attribute: AXSize was given a value by set_size
  // but nobody read it.
  EXPECT_EQ(world().count("AXUIElementCopyAttributeValue", "AXSize"), 0u);
  for (CFTypeRef r : {enabled, children, windows, CFTypeRef(application), CFTypeRef(press)}) {
    CFRelease(r);
  }
}

}  // namespace

namespace {

TEST_F(SimWorldTest, TimeHangsExitsAndTheMessagingTimeout) {
  Element& app = world().add_application(1);
  Element& e = app.add_window(2).add_child().set("AXTitle", "T");
  Element& other = world().add_application(3).add_window(4);
  CFTypeRef value = nullptr;
  world().set_call_cost(0.25);
  EXPECT_EQ(read(e.ref(), "AXTitle", &value), kAXErrorSuccess);
  CFRelease(value);
  EXPECT_DOUBLE_EQ(world().now(), 0.25) << "each call costs its price";

  // From the second call on, every call waits the timeout and fails.
  app.hang_from(1);
  // Counting starts at hang_from, not at the application's first call: the read above does not
  // count, this one is call 0, and the next is call 1, which hangs.
  EXPECT_EQ(read(e.ref(), "AXTitle", &value), kAXErrorSuccess);
  CFRelease(value);
  EXPECT_EQ(read(e.ref(), "AXTitle", &value), platform_sim::kAXErrorCannotComplete);
  // Three reads at 0.25 make 0.75, and the hung one adds the whole default timeout. The CFRelease
  // calls in between cost nothing.
  EXPECT_DOUBLE_EQ(world().now(), 0.75 + platform_sim::kDefaultMessagingTimeout);
  EXPECT_EQ(read(other.ref(), "AXRole", &value), platform_sim::kAXErrorAttributeUnsupported)
      << "another application still answers";
  AXUIElementRef system_wide = AXUIElementCreateSystemWide();
  // Set on the system-wide element, the timeout becomes the world's default; set on e, it holds
  // for e. The negative value is refused and leaves the default at 2.0.
  EXPECT_EQ(AXUIElementSetMessagingTimeout(system_wide, 2.0f), kAXErrorSuccess);
  EXPECT_EQ(AXUIElementSetMessagingTimeout(e.ref(), 0.5f), kAXErrorSuccess);
  EXPECT_EQ(AXUIElementSetMessagingTimeout(system_wide, -1.0f),
            platform_sim::kAXErrorIllegalArgument);
  EXPECT_EQ(world().messaging_timeout(), 2.0f);
  EXPECT_EQ(e.messaging_timeout(), 0.5f);
  pid_t pid = 0;
  // The clock is sampled here because the calls since the last check have moved it on.
  const double before = world().now();
  EXPECT_EQ(AXUIElementGetPid(e.ref(), &pid), platform_sim::kAXErrorCannotComplete);
  EXPECT_EQ(AXUIElementGetPid(app.ref(), &pid), platform_sim::kAXErrorCannotComplete);
  // Each call pays its price and then its wait: 0.25 + 0.5 for e with its own timeout, 0.25 + 2.0
  // for app with the default, 3.0 in all.
  EXPECT_DOUBLE_EQ(world().now() - before, 0.25 + 0.5 + 0.25 + 2.0) << "own, then default";
  // The hung read of AXTitle and the two pid queries; the refused timeout and the unsupported
  // attribute do not count.
  EXPECT_EQ(world().timed_out_calls(), 3u);
  // The system-wide element belongs to no process, so this fails at once with a different error
  // and does not hang.
  EXPECT_EQ(AXUIElementGetPid(system_wide, &pid), platform_sim::kAXErrorFailure);
  CFRelease(system_wide);

  // Answers again; then exits at its next call.
  app.resume();
  EXPECT_EQ(AXUIElementGetPid(e.ref(), &pid), kAXErrorSuccess);
  // 0 means the very next call: the application exits during that call, which therefore already
  // answers invalid.
  app.exit_at(0);
  EXPECT_EQ(AXUIElementGetPid(e.ref(), &pid), platform_sim::kAXErrorInvalidUIElement);
  EXPECT_FALSE(app.alive());
  // The pid lookup no longer finds the application, although the app object itself can still be
  // asked whether it is alive.
  EXPECT_EQ(world().application(1), nullptr);
  // Clearing the log also resets the timeout count, which stood at 3.
  world().clear_calls();
  EXPECT_EQ(world().timed_out_calls(), 0u);
}

}  // namespace
