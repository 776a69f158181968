// Links against the simulated platform alone and calls every function and reads every constant
// that platform_macos/ax/api.h declares: a missing or misnamed definition fails the link.
#include <gtest/gtest.h>

#include "platform_macos/ax/api.h"
#include "platform_sim/testing.h"

namespace {

// The tests start from an application reference and follow it the way a client would: to its
// window, the window's number and process id, its action names, and an action performed on it. The
// system-wide element and the window list are reached separately, since neither hangs off an
// application reference. world() supplies the simulated state, so it is filled before the C calls
// that read it. References from Create and Copy calls belong to the test, which releases them at
// its end, while those from a Get call are borrowed from their container.
class ExportsTest : public platform_sim::SimTest {};

TEST_F(ExportsTest, EveryDeclaredCallIsDefined) {
  world().add_application(10).add_window(20).set("AXRole", "AXWindow").set_actions({"AXPress"});
  EXPECT_TRUE(AXIsProcessTrusted());
  AXUIElementRef app = AXUIElementCreateApplication(10);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(CFGetTypeID(app), AXUIElementGetTypeID());

  const char windows_text[] = "AXWindows";
  // The length 9 counts the bytes of "AXWindows" without the terminating zero.
  CFStringRef windows_name =
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(windows_text), 9,
                              kCFStringEncodingUTF8, false);
  CFTypeRef windows = nullptr;
  ASSERT_EQ(AXUIElementCopyAttributeValue(app, windows_name, &windows), kAXErrorSuccess);
  EXPECT_EQ(CFGetTypeID(windows), CFArrayGetTypeID());
  ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(windows)), 1);
  // The array only lends its element, so the extra retain gives window a reference of its own,
  // balanced in the release loop.
  auto window = static_cast<AXUIElementRef>(
      CFRetain(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(windows), 0)));
  EXPECT_TRUE(CFEqual(window, window));

  CGWindowID number = 0;
  EXPECT_EQ(_AXUIElementGetWindow(window, &number), kAXErrorSuccess);
  EXPECT_EQ(number, 20u);
  pid_t pid = 0;
  EXPECT_EQ(AXUIElementGetPid(window, &pid), kAXErrorSuccess);
  EXPECT_EQ(pid, 10);

  CFArrayRef actions = nullptr;
  ASSERT_EQ(AXUIElementCopyActionNames(window, &actions), kAXErrorSuccess);
  // press is borrowed from actions, so actions has to outlive its last use below and press is
  // absent from the release loop.
  auto press = static_cast<CFStringRef>(CFArrayGetValueAtIndex(actions, 0));
  EXPECT_EQ(CFGetTypeID(press), CFStringGetTypeID());
  EXPECT_EQ(CFStringGetLength(press), 7);
  UniChar units[7];
  CFStringGetCharacters(press, CFRange{0, 7}, units);
  EXPECT_EQ(units[0], 'A');
  EXPECT_NE(CFStringGetCStringPtr(press, kCFStringEncodingUTF8), nullptr);
  UInt8 bytes[7];
  CFIndex used = 0;
  EXPECT_EQ(
      CFStringGetBytes(press, CFRange{0, 7}, kCFStringEncodingUTF8, 0, false, bytes, 7, &used), 7);
  EXPECT_EQ(AXUIElementPerformAction(window, press), kAXErrorSuccess);

  // Starts as true so that the false checked below can only have been written by the call.
  Boolean settable = true;
  EXPECT_EQ(AXUIElementIsAttributeSettable(window, windows_name, &settable), kAXErrorSuccess);
  EXPECT_FALSE(settable);
  EXPECT_NE(AXUIElementSetAttributeValue(window, windows_name, press), kAXErrorSuccess);

  CFTypeRef point_value = platform_cf::make_point(1, 2);
  CGPoint point{};
  EXPECT_TRUE(AXValueGetValue(static_cast<AXValueRef>(point_value), kAXValueCGPointType, &point));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());

  // This test sets no idle time, so the expected 0.0 is the world's default.
  EXPECT_EQ(CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                                   kCGAnyInputEventType),
            0.0);
  for (CFTypeRef r : {CFTypeRef(actions), CFTypeRef(window), windows, CFTypeRef(windows_name),
                      CFTypeRef(app), point_value}) {
    CFRelease(r);
  }
}

TEST_F(ExportsTest, TheSystemWideElementAndTheMessagingTimeout) {
  AXUIElementRef system_wide = AXUIElementCreateSystemWide();
  ASSERT_NE(system_wide, nullptr);
  EXPECT_EQ(CFGetTypeID(system_wide), AXUIElementGetTypeID());
  EXPECT_EQ(AXUIElementSetMessagingTimeout(system_wide, 2.0f), kAXErrorSuccess);
  CFRelease(system_wide);
}

TEST_F(ExportsTest, EveryWindowListCallIsDefined) {
  world().set_window_list(platform_sim::Value::list(
      {platform_sim::window_info(20, 10, std::string("Main"), 1, 2, 3, 4)}));
  CFArrayRef list = CGWindowListCopyWindowInfo(
      kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(CFArrayGetCount(list), 1);
  // entry and everything looked up in it are borrowed from list, which is therefore the one thing
  // released, and released last.
  auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 0));
  EXPECT_EQ(CFGetTypeID(entry), CFDictionaryGetTypeID());
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kCGWindowNumber));
  EXPECT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
  // The variable must be 64 bits wide, because kCFNumberSInt64Type makes the call write eight
  // bytes.
  int64_t value = 0;
  EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt64Type, &value));
  EXPECT_EQ(value, 20);
  EXPECT_NE(CFDictionaryGetValue(entry, kCGWindowOwnerPID), nullptr);
  EXPECT_NE(CFDictionaryGetValue(entry, kCGWindowLayer), nullptr);
  EXPECT_NE(CFDictionaryGetValue(entry, kCGWindowName), nullptr);
  CGRect rect{};
  EXPECT_TRUE(CGRectMakeWithDictionaryRepresentation(
      static_cast<CFDictionaryRef>(CFDictionaryGetValue(entry, kCGWindowBounds)), &rect));
  EXPECT_EQ(rect.size.height, 4);
  CFRelease(list);
}

}  // namespace
