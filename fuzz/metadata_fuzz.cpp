// Metadata reading and the session's operations over random simulated trees: random roles,
// texts of any UTF-16 units near and past their bounds, wrongly typed attributes, failing calls,
// cycles and duplicates among children, elements of other windows and processes, changes
// between requests. Never a crash or sanitizer report; every answer is valid, sorted JSON; and
// once the session is gone no platform object is left alive and none was released twice.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "platform_cf/cf.h"
#include "platform_sim/sim.h"
#include "src/mac_native/metadata.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/json.h"
#include "unicode/utf.h"

namespace {

using platform_sim::Element;
using platform_sim::Value;

// The session under test is opened for this process and window number. The tree also gets near
// misses made from them: process 43, window 8, and a window numbered 7 that belongs to process 43.
constexpr pid_t kPid = 42;
constexpr CGWindowID kWindow = 7;

// Half the draws take an entry of the table, the rest a length from 0 to 40. The range 0 to 13
// spans the 14 entries, so it must change together with the table.
std::size_t length_near_bounds(FuzzedDataProvider& in) {
  static constexpr std::array<std::size_t, 14> kLengths = {0,   1,   2,   63,   64,   65,   511,
                                                           512, 513, 514, 1023, 1024, 1025, 3000};
  if (in.ConsumeBool()) return kLengths[in.ConsumeIntegralInRange<std::size_t>(0, 13)];
  return in.ConsumeIntegralInRange<std::size_t>(0, 40);
}

// The units are drawn without regard to surrogate pairing, so the text may hold lone surrogates
// and need not be valid UTF-16.
std::u16string units(FuzzedDataProvider& in) {
  const std::size_t length = length_near_bounds(in);
  std::u16string out;
  out.reserve(length);
  // A few distinct units repeated keep the input small while any unit can appear.
  std::array<char16_t, 4> palette{};
  for (char16_t& unit : palette) unit = in.ConsumeIntegral<char16_t>();
  palette[0] = in.ConsumeBool() ? u' ' : palette[0];
  for (std::size_t i = 0; i < length; ++i) {
    // The index walks the palette as 0, 3, 2, 1 and shifts by one place every eight units: i = 0
    // gives 0, i = 1 gives 7 % 4 = 3, and i = 8 gives (56 + 1) % 4 = 1. The text therefore depends
    // only on the length and the four units.
    out.push_back(palette[(i * 7 + (i >> 3)) % palette.size()]);
  }
  return out;
}

// ConsumeFloatingPoint yields finite numbers only, so NaN and infinity need cases of their own.
double any_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return -0.0;
    case 3:
      return -in.ConsumeFloatingPoint<double>();
    default:
      return in.ConsumeFloatingPoint<double>();
  }
}

// Needs a non-empty `elements`, since size() - 1 would wrap around on an empty one. With `null`
// false, case 0 gives a text in place of the null value.
Value any_value(FuzzedDataProvider& in, std::vector<Element*>& elements, bool null = true) {
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 0:
      return null ? Value::null() : Value("AXShowMenu");
    case 1:
      return Value(in.ConsumeBool());
    case 2:
      return Value(any_double(in));
    case 3:
      return Value::point(any_double(in), any_double(in));
    case 4:
      return Value::size(any_double(in), any_double(in));
    case 5:
      return Value::opaque("thing");
    case 6:
      // The element may be an ancestor of the one being decorated, or that element itself, which
      // is how cycles arise.
      return *elements[in.ConsumeIntegralInRange<std::size_t>(0, elements.size() - 1)];
    case 7: {
      std::vector<Value> items;
      const auto n = in.ConsumeIntegralInRange<int>(0, 4);
      for (int i = 0; i < n; ++i) {
        // Items are texts or elements and never lists, so nesting stops at one level. The same
        // element can be drawn twice, which gives duplicates among children.
        items.push_back(
            in.ConsumeBool()
                ? Value(units(in))
                : Value(*elements[in.ConsumeIntegralInRange<std::size_t>(0, elements.size() - 1)]));
      }
      return Value::list(std::move(items));
    }
    default:
      return Value(units(in));
  }
}

// decorate() picks from this table and the two below with literal ranges (0 to 10, 0 to 6, 0 to
// 4). An entry added without widening its range is never drawn, and one removed without narrowing
// it lets the index run past the end.
constexpr std::array<const char*, 11> kAttributes = {
    "AXRole",    "AXTitle",    "AXDescription", "AXIdentifier", "AXValue",   "AXSelectedText",
    "AXEnabled", "AXPosition", "AXSize",        "AXWindow",     "AXChildren"};
constexpr std::array<const char*, 7> kCalls = {
    "AXUIElementCopyAttributeValue",  "AXUIElementCopyActionNames",
    "AXUIElementIsAttributeSettable", "AXUIElementGetPid",
    "_AXUIElementGetWindow",          "AXUIElementPerformAction",
    "AXUIElementSetAttributeValue"};
constexpr std::array<AXError, 5> kCodes = {
    platform_sim::kAXErrorFailure, platform_sim::kAXErrorIllegalArgument,
    platform_sim::kAXErrorInvalidUIElement, platform_sim::kAXErrorCannotComplete,
    platform_sim::kAXErrorAttributeUnsupported};

// Starts by overwriting the basic attributes, also when called again on an element already in use,
// so a window passed here takes the role AXButton unless a later change replaces it.
void decorate(FuzzedDataProvider& in, Element& element, std::vector<Element*>& elements) {
  // Usually a plausible control, so that deep paths are reached; then anything.
  element.set("AXRole", "AXButton").set("AXTitle", "b").set("AXEnabled", true);
  element.set_position(1, 2).set_size(3, 4).set_actions({"AXPress"});
  const auto changes = in.ConsumeIntegralInRange<int>(0, 6);
  // An exhausted provider returns the low end of each range, so without the check on remaining
  // bytes the leftover rounds would all just unset AXRole.
  for (int i = 0; i < changes && in.remaining_bytes() > 0; ++i) {
    const char* attribute = kAttributes[in.ConsumeIntegralInRange<std::size_t>(0, 10)];
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        element.unset(attribute);
        break;
      case 1:
        element.set_settable(attribute, in.ConsumeBool());
        break;
      case 2: {
        std::vector<Value> actions;
        const auto n = in.ConsumeIntegralInRange<int>(0, 3);
        // Anything but NULL, which a platform's array never holds (the bindings stop on it).
        for (int a = 0; a < n; ++a) actions.push_back(any_value(in, elements, false));
        // Keeps AXPress on offer in about half of the lists, next to whatever odd entries were
        // drawn.
        if (in.ConsumeBool()) actions.push_back("AXPress");
        element.set_actions(std::move(actions));
        break;
      }
      case 3:
        element.fail(kCalls[in.ConsumeIntegralInRange<std::size_t>(0, 6)],
                     kCodes[in.ConsumeIntegralInRange<std::size_t>(0, 4)],
                     in.ConsumeBool() ? attribute : "");
        break;
      case 4:
        if (in.ConsumeBool()) {
          // The element stays where it is in the tree but reports another process, so its place
          // and its pid disagree.
          element.set_pid(in.ConsumeBool() ? kPid + 1 : kPid);
        } else {
          // The range takes in both of the application's usual numbers, 7 and 8, as well as
          // numbers that match neither.
          element.set_window_number(in.ConsumeIntegralInRange<CGWindowID>(0, 9));
        }
        break;
      case 5:
        element.on_perform("AXPress", kCodes[in.ConsumeIntegralInRange<std::size_t>(0, 4)]);
        element.on_set("AXValue", in.ConsumeBool() ? 0 : platform_sim::kAXErrorFailure);
        break;
      default:
        element.set(attribute, any_value(in, elements));
    }
  }
}

// Only the Json alternative is checked; an answer holding anything else passes as it is. A breach
// aborts inside check_value.
void check_answer(const mac_wire::Answer& answer) {
  if (const auto* json = std::get_if<mac_wire::Json>(&answer)) {
    fuzz::check_value(mac_wire::to_json_text(*json));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  platform_sim::World& world = platform_sim::world();
  // The world outlives a single run, so it is reset before anything is built; otherwise a result
  // could depend on earlier inputs and a crash might not repeat from its own input.
  world.reset();
  world.set_fresh_references(in.ConsumeBool());
  world.set_address_reuse(in.ConsumeBool() ? platform_cf::AddressReuse::same_type
                                           : platform_cf::AddressReuse::off);

  Element& app = world.add_application(kPid);
  std::vector<Element*> elements;
  // Half the time the number is arbitrary, so the session may be opened for a window its
  // application does not have.
  Element& window = app.add_window(in.ConsumeBool() ? kWindow : in.ConsumeIntegral<CGWindowID>());
  window.set("AXRole", "AXWindow").set_position(0, 0).set_size(100, 100);
  elements.push_back(&window);
  if (in.ConsumeBool()) elements.push_back(&app.add_window(kWindow + 1).set("AXRole", "AXWindow"));
  if (in.ConsumeBool()) {
    // Same window number, different process: only the pid tells this window from the session's
    // own.
    elements.push_back(&world.add_application(kPid + 1).add_window(kWindow).set("AXRole", "W"));
  }
  const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 32);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    // Any earlier element can be the parent, those under the second and the foreign window
    // included, so the shape ranges from flat to a chain 32 deep.
    Element& parent = *elements[in.ConsumeIntegralInRange<std::size_t>(0, elements.size() - 1)];
    Element& element = parent.add_child();
    // Added before decorate() runs, so that the element can be drawn as a value of its own
    // attributes.
    elements.push_back(&element);
    decorate(in, element, elements);
  }
  if (in.ConsumeBool()) decorate(in, window, elements);

  {
    // The inner block ends the session's life before finish() takes its audit; in the outer scope,
    // references the session still held would be counted as left alive.
    mac_native::Session session(kPid, kWindow);
    for (Element* element : elements) {
      // The reading on its own, outside any operation.
      auto reading = mac_native::metadata(element->ref(), kPid, kWindow);
      // The limit is 192 bytes, room for 64 UTF-16 units at three UTF-8 bytes each. A surrogate
      // pair needs four bytes for two units, so it stays below that rate.
      if (reading && (reading->role.empty() || reading->role.size() > 64 * 3)) {
        fuzz::fail("a role outside its bound");
      }
    }
    // Two entries stand here before any snapshot, which keeps the index ranges below valid and
    // lets inspect and perform run first.
    std::vector<std::string> handles = {"", "00000000-0000-4000-8000-000000000000"};
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
      switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
        case 1: {
          const mac_wire::Answer answer = session.snapshot();
          check_answer(answer);
          // Handles pile up and are never dropped, so later steps can present one from an older
          // snapshot or one whose element has since been detached.
          for (const auto& entry : session.entries()) handles.push_back(entry.handle);
          break;
        }
        case 2:
          check_answer(session.inspect(
              handles[in.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)]));
          break;
        case 3: {
          // The reference stays valid because nothing in this case adds to `handles`.
          const std::string& handle =
              handles[in.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)];
          mac_wire::Operation operation = mac_wire::Action{};
          if (in.ConsumeBool()) {
            // A request's text reaches the session as valid UTF-8: the decoder takes no other.
            operation =
                mac_wire::SetString{in.ConsumeBool() ? mac_wire::StringAttribute::ax_value
                                                     : mac_wire::StringAttribute::ax_selected_text,
                                    unicode::utf8_from_utf16_lossy(units(in))};
          }
          check_answer(session.perform(handle, std::move(operation)));
          break;
        }
        case 4:
          check_answer(session.human_input());
          break;
        case 5: {  // the world changes between requests
          Element& element =
              *elements[in.ConsumeIntegralInRange<std::size_t>(0, elements.size() - 1)];
          // The boolean is drawn before the kind is tested, so the same number of bytes is used
          // whatever the kind. Anything that is not a plain element, a window for example, is
          // decorated again instead.
          if (in.ConsumeBool() && element.kind() == Element::Kind::element) {
            element.detach();
          } else {
            decorate(in, element, elements);
          }
          break;
        }
        default:
          if (in.ConsumeBool()) {
            world.set_trusted(in.ConsumeBool());
          } else {
            // The pointer stays in `elements`, so a removed element can still be picked by later
            // steps.
            elements[in.ConsumeIntegralInRange<std::size_t>(0, elements.size() - 1)]->remove();
          }
      }
    }
  }
  // An empty audit means that nothing was left or released twice. The handles kept above are plain
  // strings and hold no platform object.
  const std::string audit = world.finish();
  if (!audit.empty()) fuzz::fail("platform objects left or released twice", audit);
  return 0;
}
