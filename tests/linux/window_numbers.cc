#include "tests/linux/window_numbers.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string_view>

#include "platform_cf/cf.h"
#include "platform_linux/x11_property.h"
#include "platform_macos/ax/owned.h"

namespace linux_tests {

using platform_macos::ax::Owned;

std::vector<CGWindowID> window_numbers(pid_t pid) {
  std::vector<CGWindowID> numbers;
  if (AXIsProcessTrusted() == 0) return numbers;
  Owned<AXUIElementRef> app(AXUIElementCreateApplication(pid));
  if (!app) return numbers;
  CFTypeRef value = nullptr;
  Owned<CFStringRef> name(platform_cf::make_string(std::string_view("AXWindows")));
  if (AXUIElementCopyAttributeValue(app.get(), name.get(), &value) != kAXErrorSuccess)
    return numbers;
  Owned<CFTypeRef> windows(value);
  auto array = static_cast<CFArrayRef>(value);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    CGWindowID number = 0;
    auto window = static_cast<AXUIElementRef>(CFArrayGetValueAtIndex(array, i));
    numbers.push_back(_AXUIElementGetWindow(window, &number) == kAXErrorSuccess ? number : 0);
  }
  return numbers;
}

bool window_manager_running() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  bool found =
      platform_linux::x11::read_items(display, DefaultRootWindow(display), check, XA_WINDOW, 1)
          .value_or(std::vector<unsigned long>())
          .size() == 1;
  XCloseDisplay(display);
  return found;
}

}  // namespace linux_tests
