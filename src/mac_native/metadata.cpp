/*
 * Reads one accessibility element into a Metadata, or nothing when it lies outside the target
 * window or lacks a whole, non-empty role. metadata() checks membership first, then takes text
 * through bounded_string() and attribute(), and asks for actions and settable attributes last. The
 * budget pointer is passed down through each step. A failed optional read looks just like a
 * missing attribute, so the caller has to check the budget before trusting what is absent.
 */
#include "src/mac_native/metadata.h"

#include <string>

#include "platform_macos/ax/bindings.h"
#include "platform_macos/ax/walk_limits.h"
#include "src/mac_native/text.h"
#include "unicode/utf.h"

namespace mac_native {

namespace bindings = platform_macos::ax::bindings;
using platform_macos::ax::bounded;
using platform_macos::ax::Owned;

bool belongs(AXUIElementRef element, int32_t pid, uint32_t window, Budget* budget) {
  if (element == nullptr || CFGetTypeID(element) != AXUIElementGetTypeID()) return false;
  pid_t owner = 0;
  if (bounded(budget, [&] { return AXUIElementGetPid(element, &owner); }) != kAXErrorSuccess ||
      owner != pid) {
    return false;
  }
  // The element may be the window itself; otherwise the window named by its AXWindow attribute
  // decides, and an element without one does not belong.
  if (bindings::ax_get_window_id(element, budget) == window) return true;
  Owned<AXUIElementRef> container = bindings::copy_element_attr(element, "AXWindow", budget);
  return container && bindings::ax_get_window_id(container.get(), budget) == window;
}

Owned<CFTypeRef> attribute(AXUIElementRef element, std::string_view name, Budget* budget) {
  Owned<CFStringRef> name_string = bindings::make_string(name);
  CFTypeRef value = nullptr;
  AXError error = bounded(
      budget, [&] { return AXUIElementCopyAttributeValue(element, name_string.get(), &value); });
  Owned<CFTypeRef> owned(value);
  if (error != kAXErrorSuccess) owned.reset();  // a value beside a failure is still ours to free
  return owned;
}

std::optional<BoundedText> bounded_string(AXUIElementRef element, std::string_view name,
                                          std::size_t bound, Budget* budget) {
  Owned<CFTypeRef> value = attribute(element, name, budget);
  if (!value || CFGetTypeID(value.get()) != CFStringGetTypeID()) return std::nullopt;
  auto string = static_cast<CFStringRef>(value.get());
  CFIndex length = CFStringGetLength(string);
  if (length < 0) length = 0;
  // With a bound of 64, a string of 70 units gives n = 64 and complete = false below, while one of
  // exactly 64 can stay complete.
  auto n = static_cast<CFIndex>(std::min<std::size_t>(static_cast<std::size_t>(length), bound));
  std::u16string units(static_cast<std::size_t>(n), u'\0');
  if (n > 0) {
    CFStringGetCharacters(string, CFRange{0, n}, reinterpret_cast<UniChar*>(units.data()));
  }
  // Releases the value early; `string` only borrowed it and must not be used from here on.
  value.reset();

  BoundedText result;
  // A cut between the two halves of a surrogate pair leaves a lone half, which fails the exact
  // conversion; the lossy one then supplies the text.
  if (std::optional<std::string> exact = unicode::utf8_from_utf16_exact(units)) {
    result.text = std::move(*exact);
    result.complete = static_cast<std::size_t>(length) <= bound;
  } else {
    result.text = unicode::utf8_from_utf16_lossy(units);
    result.complete = false;
  }
  return result;
}

namespace {

// A missing rectangle becomes all zeros, which overlaps nothing, so perform() later answers such a
// node as stale.
Bounds usable_bounds(AXUIElementRef element, Budget* budget) {
  return bindings::element_screen_rect(element, budget).value_or(Bounds{});
}

bool is_enabled(AXUIElementRef element, Budget* budget) {
  Owned<CFTypeRef> value = attribute(element, "AXEnabled", budget);
  return value && CFGetTypeID(value.get()) == CFBooleanGetTypeID() &&
         value.get() == static_cast<CFTypeRef>(kCFBooleanTrue);
}

// Being settable is not enough: the current value must also be a string, so an attribute with no
// value now is left out.
bool is_settable_string(AXUIElementRef element, std::string_view name, Budget* budget) {
  Boolean settable = 0;
  {
    Owned<CFStringRef> name_string = bindings::make_string(name);
    if (bounded(budget,
                [&] {
                  return AXUIElementIsAttributeSettable(element, name_string.get(), &settable);
                }) != kAXErrorSuccess ||
        !settable) {
      return false;
    }
  }
  Owned<CFTypeRef> value = attribute(element, name, budget);
  return value && CFGetTypeID(value.get()) == CFStringGetTypeID();
}

}  // namespace

std::optional<Metadata> metadata(AXUIElementRef element, int32_t pid, uint32_t window,
                                 Budget* budget) {
  if (!belongs(element, pid, window, budget)) return std::nullopt;

  std::optional<BoundedText> role = bounded_string(element, "AXRole", kRoleBound, budget);
  if (!role || role->text.empty() || !role->complete) return std::nullopt;

  Metadata result;
  result.role = std::move(role->text);

  // A blank or missing candidate falls through to the next, but a cut one is kept as the name with
  // name_complete false.
  for (std::string_view candidate : {"AXTitle", "AXDescription", "AXIdentifier"}) {
    std::optional<BoundedText> name =
        bounded_string(element, candidate, platform_macos::ax::kNameUnits, budget);
    if (name && !is_blank(name->text)) {
      result.name = std::move(name->text);
      result.name_complete = name->complete;
      break;
    }
  }

  if (std::optional<BoundedText> value =
          bounded_string(element, "AXValue", platform_macos::ax::kValueUnits, budget)) {
    result.value = std::move(value->text);
  }

  result.bounds = usable_bounds(element, budget);
  result.enabled = is_enabled(element, budget);

  // An element with no name keeps name_complete at its default true, so it can still act; one with
  // a cut name gets no actions.
  bool can_act = result.enabled && result.name_complete;
  if (can_act) {
    for (const std::string& action : bindings::copy_action_names(element, budget)) {
      if (action == kAXPress) {
        result.pressable = true;
        break;
      }
    }
    for (std::string_view name : {kAXValue, kAXSelectedText}) {
      if (is_settable_string(element, name, budget)) result.settable_attributes.push_back(name);
    }
  }
  return result;
}

}  // namespace mac_native
