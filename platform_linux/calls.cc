// The platform's Accessibility and CoreGraphics calls over AT-SPI2 and X11. The CoreFoundation
// calls, AXUIElementGetTypeID and AXValueGetValue come from platform_cf.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "platform_cf/cf.h"
#include "platform_linux/bus.h"
#include "platform_linux/element.h"
#include "platform_linux/x11.h"
#include "platform_macos/ax/api.h"
#include "unicode/utf.h"

namespace {

using platform_linux::Element;

const Element* element_of(AXUIElementRef element, const char* call) {
  platform_cf::notify_call(call);
  return platform_cf::live_as<Element>(element, call);
}

// The system-wide element: it only carries the default messaging timeout.
class SystemWide final : public platform_cf::Object {
 public:
  static constexpr CFTypeID kTypeID = platform_cf::kAXUIElementTypeID;
  SystemWide() : Object(kTypeID) {}
  std::string describe() const override { return "system-wide element"; }
};

// Whether the application whose root is `root` has a top-level window that matches an X11 window
// of its own process: what tells apart connections that claim one process.
bool serves_a_window(const platform_linux::Remote& root) {
  constexpr CFIndex kWindowsLooked = 64;
  AXUIElementRef application = platform_linux::make_element(root, -1);
  const auto* element = platform_cf::live_as<Element>(application, "AXUIElementCreateApplication");
  CFTypeRef windows = nullptr;
  bool found = false;
  if (element != nullptr &&
      platform_linux::copy_attribute(*element, "AXWindows", &windows) == kAXErrorSuccess &&
      windows != nullptr && CFGetTypeID(windows) == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(windows);
    CFIndex count = std::min(CFArrayGetCount(array), kWindowsLooked);
    for (CFIndex i = 0; i < count && !found; ++i) {
      const auto* window = platform_cf::live_as<Element>(
          static_cast<AXUIElementRef>(CFArrayGetValueAtIndex(array, i)),
          "AXUIElementCreateApplication");
      CGWindowID number = 0;
      found = window != nullptr && platform_linux::window_id(*window, &number) == kAXErrorSuccess;
    }
  }
  if (windows != nullptr) CFRelease(windows);
  if (application != nullptr) CFRelease(application);
  return found;
}

std::optional<std::string> name_of(CFStringRef name, const char* call) {
  const auto* string = platform_cf::live_as<platform_cf::String>(name, call);
  if (string == nullptr) return std::nullopt;
  return unicode::utf8_from_utf16_lossy(string->units());
}

}  // namespace

extern "C" {

Boolean AXIsProcessTrusted(void) {
  platform_cf::notify_call("AXIsProcessTrusted");
  return platform_linux::Bus::get().answers() ? 1 : 0;
}

AXUIElementRef AXUIElementCreateApplication(pid_t pid) {
  platform_cf::notify_call("AXUIElementCreateApplication");
  if (pid <= 0) return nullptr;
  std::optional<platform_linux::Remote> app =
      platform_linux::Bus::get().application(pid, serves_a_window);
  if (!app) return nullptr;
  return platform_linux::make_element(std::move(*app), -1);
}

AXUIElementRef AXUIElementCreateSystemWide(void) {
  platform_cf::notify_call("AXUIElementCreateSystemWide");
  return platform_cf::as_ref<AXUIElementRef>(platform_cf::create<SystemWide>());
}

// The backend keeps one call timeout for every application of the process: it is set on the
// system-wide element only.
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeout_in_seconds) {
  platform_cf::notify_call("AXUIElementSetMessagingTimeout");
  const auto* target = platform_cf::live_as<SystemWide>(element, "AXUIElementSetMessagingTimeout");
  if (target == nullptr) return platform_cf::kAXErrorIllegalArgument;
  if (!(timeout_in_seconds >= 0) || timeout_in_seconds > 3600)
    return platform_cf::kAXErrorIllegalArgument;
  platform_linux::Bus::get().set_call_timeout(static_cast<int>(timeout_in_seconds * 1000));
  return kAXErrorSuccess;
}

AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value) {
  const Element* target = element_of(element, "AXUIElementCopyAttributeValue");
  std::optional<std::string> name = name_of(attribute, "AXUIElementCopyAttributeValue");
  if (target == nullptr || !name || value == nullptr) return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::copy_attribute(*target, *name, value);
}

AXError AXUIElementCopyActionNames(AXUIElementRef element, CFArrayRef* names) {
  const Element* target = element_of(element, "AXUIElementCopyActionNames");
  if (target == nullptr || names == nullptr) return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::copy_action_names(*target, names);
}

AXError AXUIElementIsAttributeSettable(AXUIElementRef element, CFStringRef attribute,
                                       Boolean* settable) {
  const Element* target = element_of(element, "AXUIElementIsAttributeSettable");
  std::optional<std::string> name = name_of(attribute, "AXUIElementIsAttributeSettable");
  if (target == nullptr || !name || settable == nullptr)
    return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::is_settable(*target, *name, settable);
}

AXError AXUIElementSetAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                     CFTypeRef value) {
  const Element* target = element_of(element, "AXUIElementSetAttributeValue");
  std::optional<std::string> name = name_of(attribute, "AXUIElementSetAttributeValue");
  if (target == nullptr || !name) return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::set_attribute(*target, *name, value);
}

AXError AXUIElementPerformAction(AXUIElementRef element, CFStringRef action) {
  const Element* target = element_of(element, "AXUIElementPerformAction");
  std::optional<std::string> name = name_of(action, "AXUIElementPerformAction");
  if (target == nullptr || !name) return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::perform_action(*target, *name);
}

AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid) {
  const Element* target = element_of(element, "AXUIElementGetPid");
  if (target == nullptr || pid == nullptr) return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::process_id(*target, pid);
}

AXError _AXUIElementGetWindow(AXUIElementRef element, CGWindowID* window) {
  const Element* target = element_of(element, "_AXUIElementGetWindow");
  if (target == nullptr || window == nullptr) return platform_cf::kAXErrorIllegalArgument;
  return platform_linux::window_id(*target, window);
}

// Idle time never needs the accessibility bus. The seconds are counted from the wall clock read
// first thing, which the caller read a moment before, back to an instant that stays the same
// for as long as no input happens.
CFTimeInterval CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID, CGEventType) {
  double now_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  platform_cf::notify_call("CGEventSourceSecondsSinceLastEventType");
  // The X server is given one call timeout for all the readings of one call: a server held by
  // another client's grab answers nothing, and the idle time is then unknown (NaN).
  const platform_linux::x11::Deadline deadline = platform_linux::x11::call_deadline();
  std::optional<platform_linux::x11::InputReading> reading =
      platform_linux::x11::read_input(deadline);
  if (!reading) return std::nan("");
  static platform_linux::x11::InputClock clock;
  if (!clock.anchored()) {
    // The offset between the clocks is taken once: from the quickest of three readings, so it
    // is not off by a moment the process or the server was kept waiting.
    platform_linux::x11::InputReading quickest = *reading;
    for (int more = 0; more < 2; ++more) {
      std::optional<platform_linux::x11::InputReading> again =
          platform_linux::x11::read_input(deadline);
      if (!again) break;
      if (again->answered_ms - again->wall_ms < quickest.answered_ms - quickest.wall_ms)
        quickest = *again;
      reading = again;
    }
    clock.last_input_ms(quickest);
  }
  double last_ms = clock.last_input_ms(*reading);
  // Input that arrived while we asked is input of now.
  return std::max(0.0, now_ms - last_ms) / 1000.0;
}

}  // extern "C"
