// The simulated platform: every AX* and CG* call of platform_macos/ax/api.h (the idle time, the
// window server's list and its keys) over an in-memory world, with a C++ API for tests to
// build that world, change it between requests and inspect what the system did to it. The CF*
// calls and the object ledger come from platform_cf, which this library links.
//
//   #include "platform_sim/testing.h"          // SimTest: reset before, leak/fault audit after
//
//   class MyTest : public platform_sim::SimTest {};
//   TEST_F(MyTest, PressesOk) {
//     auto& world = platform_sim::world();
//     auto& app = world.add_application(4242);
//     auto& win = app.add_window(77).set("AXRole", "AXWindow").set("AXTitle", "Main");
//     auto& ok = win.add_child()
//                    .set("AXRole", "AXButton")
//                    .set("AXTitle", "OK")
//                    .set_position(10, 10)
//                    .set_size(80, 20)
//                    .set("AXEnabled", true)
//                    .set_actions({"AXPress"});
//     ok.on_perform("AXPress", [&](platform_sim::Element&) { win.close(); return 0; });
//     ... run the system ...
//     EXPECT_EQ(world.performed().size(), 1u);
//     EXPECT_EQ(world.count("AXUIElementCopyAttributeValue", "AXSize"), 2u);
//   }
//
// The world
// - Applications by process id; an application has windows (each with its window number, which
//   _AXUIElementGetWindow answers) and every element has children, in order.
// - Derived attributes, present unless a test sets or unsets them: "AXChildren" (an array of the
//   children; an application's are its windows), "AXWindows" (of an application), "AXParent",
//   and "AXWindow" (of every element below a window, the window). Nothing else has a default: a
//   role, title, position, "AXEnabled" and so on exist only once set.
// - Every read hands out a new object, as a copy from another process does: a string, number or
//   value made afresh, an array built afresh; an object a test passed with Value::object() is
//   handed out retained. last_copied() names the object of the latest successful copy.
// - An element reference is a platform_cf object; CFEqual is true for two references to the same
//   element. By default every copy of one element is its one canonical reference, retained; with
//   set_fresh_references(true) each copy is a new object (equal, at another address).
// - remove() (close() for a window, kill() for an application) makes an element and everything
//   below it gone: references to it stay valid objects, and every call on them answers
//   kAXErrorInvalidUIElement. detach() only takes an element out of its parent's children; it
//   stays valid and can be attached again. Element& references stay usable until reset().
//
// Defaults of the calls
// - AXUIElementCopyAttributeValue: an absent attribute answers kAXErrorAttributeUnsupported;
//   Value::null() answers success with a NULL value.
// - AXUIElementCopyActionNames: the items of set_actions() (none by default), non-strings too.
// - AXUIElementIsAttributeSettable: success, true for attributes given to set_settable().
// - AXUIElementPerformAction: 0 for an action among the element's action names, else
//   kAXErrorActionUnsupported, unless on_perform() scripts it. Every call is recorded.
// - AXUIElementSetAttributeValue: for a settable attribute 0, and the value becomes the
//   attribute's; else kAXErrorAttributeUnsupported; unless on_set() scripts it. Recorded.
// - AXUIElementGetPid: the application's pid (set_pid() overrides). _AXUIElementGetWindow: the
//   window number of a window, kAXErrorFailure for other elements (set_window_number()
//   overrides, 0 included).
// - AXUIElementCreateApplication: the application's element; for an unknown pid an element
//   whose every call answers kAXErrorCannotComplete; NULL under set_create_application_null().
// - AXUIElementCreateSystemWide: a new system-wide element each time (every other call on it
//   answers kAXErrorFailure). AXUIElementSetMessagingTimeout: on it, the default timeout of
//   every element; on an element, that element's; 0 restores the platform's default; negative
//   or NaN answers kAXErrorIllegalArgument.
// - AXIsProcessTrusted: true until set_trusted(false). CGEventSourceSecondsSinceLastEventType:
//   set_idle_seconds() (0 by default), any double.
// - CGWindowListCopyWindowInfo: set_window_list(), any value (an empty array by default); the
//   keys kCGWindowNumber and the rest are constant strings holding their own names, so a
//   dictionary built with the string "kCGWindowNumber" as key answers to them.
//   CGRectMakeWithDictionaryRepresentation: true when the dictionary has numbers under "X", "Y",
//   "Width" and "Height" (non-finite ones too), false otherwise, the rectangle then untouched.
// - fail() makes a call fail with a chosen code, on one element or everywhere, for every
//   attribute/action or for one; a NULL or released element, or a wrong-typed argument, answers
//   kAXErrorIllegalArgument (and the latter two are ledger faults).
//   platform_cf::fail_string_creations(n) makes the next n CFStringCreateWithBytes answer NULL.
//
// Time
// - A virtual clock (now(), in seconds from 0), which only the calls move: each call on an
//   element of an application costs set_call_cost() (0 by default). Nothing here reads the real
//   clock; platform_sim::VirtualClock (testing.h) hands now() to the system as its steady clock.
// - An application can stop answering from a chosen call on (hang_from): each of its later calls
//   then consumes the element's messaging timeout (kDefaultMessagingTimeout unless the system set
//   one) and fails with kAXErrorCannotComplete, and counts in timed_out_calls(). Or it exits at a
//   chosen call (exit_at): that call finds it gone, as after kill(). Calls are counted per
//   application from the moment the hang or exit is set (0: the very next call).
//
// Call log: every platform call, AX and CF alike, in order, with the attribute or action name as
// detail for the calls that take one (CF calls have none). One lock (platform_cf's) guards all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/budget.h"

namespace platform_sim {

// The platform's error codes, as tests write them (platform_sim::kAXErrorFailure, ...).
using platform_cf::kAXErrorActionUnsupported;
using platform_cf::kAXErrorAttributeUnsupported;
using platform_cf::kAXErrorCannotComplete;
using platform_cf::kAXErrorFailure;
using platform_cf::kAXErrorIllegalArgument;
using platform_cf::kAXErrorInvalidUIElement;
using platform_cf::kAXErrorNoValue;

class Element;

// What an attribute, an array item or an action name holds.
class Value {
 public:
  Value(const char* utf8);                 // a string; invalid UTF-8 is a ledger fault
  Value(std::string_view utf8);            // a string
  Value(const std::string& utf8);          // a string
  Value(std::u16string units);             // a string of any UTF-16 units, unpaired surrogates too
  Value(bool value);                       // kCFBooleanTrue or the false boolean
  Value(int value);                        // a number made from an integer
  Value(double value);                     // a number
  Value(Element& element);                 // a reference to the element
  static Value null();                     // success with NULL; a NULL array item
  static Value object(CFTypeRef ref);      // this object itself, retained while held here
  static Value point(double x, double y);  // an AXValue of kind point
  static Value size(double width, double height);
  static Value value(AXValueType kind, double a, double b, double c = 0, double d = 0);
  static Value opaque(std::string label);       // an object of no type the system knows
  static Value list(std::vector<Value> items);  // an array, built afresh per read
  static Value integer(int64_t value);          // a number made from a 64-bit integer
  // A dictionary of these keys and values, in this order, built afresh per read.
  static Value dictionary(std::vector<std::pair<Value, Value>> entries);

  // The object a read hands out (one retain owned by the caller; NULL for null()).
  CFTypeRef materialize() const;
  // The text of a string value.
  std::optional<std::u16string> text() const;

 private:
  struct Null {};
  struct Number {
    double value;
    std::optional<int64_t> integer;
  };
  struct Geometry {
    AXValueType kind;
    double a, b, c, d;
  };
  struct Link {
    Element* element;
  };
  struct Held {
    std::shared_ptr<const void> ref;  // releases its retain when the last copy goes
  };
  struct Opaque {
    std::string label;
  };
  using List = std::vector<Value>;
  struct Dict {
    std::vector<Value> keys;
    std::vector<Value> values;
  };
  Value() = default;
  std::variant<Null, std::u16string, bool, Number, Geometry, Link, Held, Opaque, List, Dict> v_;
};

// One AXUIElementPerformAction or AXUIElementSetAttributeValue as the platform received it.
struct Performed {
  Element* element;
  std::string action;
  AXError result;
};
struct Set {
  Element* element;
  std::string attribute;
  CFTypeID type;                       // of the value sent
  std::optional<std::u16string> text;  // when the value was a string
  AXError result;
  std::string utf8() const;  // the text, lossy
};

struct Call {
  std::string name;
  std::string detail;  // attribute or action name, pid for AXUIElementCreateApplication
};

class Element {
 public:
  enum class Kind { application, window, element };

  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // Structure.
  Element& add_child();                    // appended to the children
  Element& add_window(CGWindowID number);  // an application's; appended to its windows
  Element& attach(Element& child, std::optional<std::size_t> index = std::nullopt);
  void detach();  // out of the parent's children (or windows); still valid
  void remove();  // gone, with everything below it
  void close() { remove(); }

  // Attributes.
  Element& set(std::string_view attribute, Value value);
  Element& set_list(std::string_view attribute, std::vector<Value> items);
  Element& unset(std::string_view attribute);      // absent, a derived one too
  Element& set_position(double x, double y);       // "AXPosition"
  Element& set_size(double width, double height);  // "AXSize"
  Element& set_actions(std::vector<Value> names);
  Element& set_settable(std::string_view attribute, bool settable = true);
  Element& set_window_number(CGWindowID number);
  Element& set_pid(pid_t pid);

  // Failures and scripts. An empty detail matches every attribute or action of the call.
  Element& fail(std::string_view call, AXError code, std::string_view detail = {});
  Element& fail_read(std::string_view attribute, AXError code) {
    return fail("AXUIElementCopyAttributeValue", code, attribute);
  }
  Element& clear_failures();
  Element& on_perform(std::string_view action, AXError result);
  Element& on_perform(std::string_view action, std::function<AXError(Element&)> script);
  Element& on_set(std::string_view attribute, AXError result);
  Element& on_set(std::string_view attribute, std::function<AXError(Element&, CFTypeRef)> script);

  // Time, for an application (see "Time" above).
  Element& hang_from(std::size_t call);
  Element& exit_at(std::size_t call);
  Element& resume();  // answers again
  // The timeout this element's calls wait, when one was set on it.
  std::optional<float> messaging_timeout() const { return messaging_timeout_; }

  // Inspection.
  Kind kind() const { return kind_; }
  bool alive() const { return alive_; }
  Element* parent() const { return parent_; }
  const std::vector<Element*>& children() const { return children_; }
  pid_t pid() const;
  std::optional<Value> get(std::string_view attribute) const;  // what a read would find
  // The canonical reference, borrowed; made with the element, released when it is removed (a
  // gone element gets a new one, held until reset()).
  AXUIElementRef ref();
  // A reference owned by the caller: the canonical one retained, or a new object under
  // fresh references.
  AXUIElementRef copy_ref();

 private:
  friend class World;
  friend struct Calls;
  Element(class World& world, Kind kind, Element* parent, pid_t pid, std::uint64_t id);
  // Where a call on this element stands: 0 to go on, or the code it answers (hung or exited).
  AXError converse();
  Element* window() const;  // the window this element lies in (itself for a window)
  std::optional<AXError> failure(std::string_view call, std::string_view detail) const;

  class World& world_;
  Kind kind_;
  std::uint64_t id_;
  Element* parent_;
  Element* application_;                  // the application it was made in (itself for one)
  std::size_t calls_seen_ = 0;            // of an application: calls on its elements
  std::optional<std::size_t> hang_from_;  // of an application: in calls_seen_
  std::optional<std::size_t> exit_at_;
  std::optional<float> messaging_timeout_;
  pid_t pid_;
  bool alive_ = true;
  std::optional<CGWindowID> window_number_;
  std::vector<Element*> children_;  // for an application: its windows
  std::map<std::string, std::optional<Value>, std::less<>> attributes_;  // nullopt: unset
  std::vector<Value> actions_;
  std::set<std::string, std::less<>> settable_;
  std::map<std::pair<std::string, std::string>, AXError> failures_;
  std::map<std::string, std::function<AXError(Element&)>, std::less<>> perform_scripts_;
  std::map<std::string, std::function<AXError(Element&, CFTypeRef)>, std::less<>> set_scripts_;
  AXUIElementRef canonical_ = nullptr;  // one retain, held by the world while alive
};

class World {
 public:
  World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Element& add_application(pid_t pid);
  Element* application(pid_t pid);
  void kill(pid_t pid);  // the application and everything in it gone

  void set_trusted(bool trusted);
  void set_idle_seconds(double seconds);
  // What CGWindowListCopyWindowInfo hands out, made afresh per call: an empty array unless set;
  // Value::null() makes it answer NULL, as outside a graphical session.
  void set_window_list(Value list);
  void set_fresh_references(bool fresh);
  void set_address_reuse(platform_cf::AddressReuse mode);  // platform_cf's mode
  void set_create_application_null(bool null);
  // What every call on an element of an application costs on the virtual clock.
  void set_call_cost(double seconds);
  double now() const;
  // The default timeout the system set on the system-wide element (0: the platform's default).
  float messaging_timeout() const;
  // Calls that ran out of time since the last reset() or clear_calls().
  std::size_t timed_out_calls() const;
  // Makes `call` fail with `code` on every element (for one attribute/action when detail is set).
  void fail(std::string_view call, AXError code, std::string_view detail = {});

  // Inspection.
  std::vector<Call> calls() const;
  std::size_t count(std::string_view call, std::optional<std::string_view> detail = {}) const;
  std::size_t platform_calls() const { return calls().size(); }
  void clear_calls();
  const std::vector<Performed>& performed() const { return performed_; }
  const std::vector<Set>& sets() const { return sets_; }
  CFTypeRef last_copied() const { return last_copied_; }  // may be released by now
  std::pair<CGEventSourceStateID, CGEventType> last_idle_query() const { return idle_query_; }
  // The option and relative window of the latest CGWindowListCopyWindowInfo.
  std::pair<CGWindowListOption, CGWindowID> last_window_list_query() const {
    return window_list_query_;
  }

  // An empty world with the default settings, and a fresh ledger.
  void reset();
  // Gives back everything the world holds, then audits the ledger: "" when no object is left
  // alive and no fault was recorded, else the report. Leaves a fresh, empty world.
  std::string finish();

 private:
  friend class Element;
  friend struct Calls;
  void clear();
  Element& make(Element::Kind kind, Element* parent, pid_t pid);
  Element* resolve(std::uint64_t id) const;
  std::optional<AXError> failure(std::string_view call, std::string_view detail) const;

  std::vector<std::unique_ptr<Element>> elements_;  // every element ever made, gone ones too
  std::map<std::uint64_t, Element*> by_id_;
  std::map<pid_t, Element*> applications_;
  std::uint64_t next_id_ = 1;
  bool trusted_ = true;
  double idle_seconds_ = 0;
  bool fresh_references_ = false;
  bool create_null_ = false;
  std::map<std::pair<std::string, std::string>, AXError> failures_;
  std::vector<Call> calls_;
  std::vector<Performed> performed_;
  std::vector<Set> sets_;
  CFTypeRef last_copied_ = nullptr;
  std::pair<CGEventSourceStateID, CGEventType> idle_query_{0, 0};
  Value window_list_ = Value::list({});
  std::pair<CGWindowListOption, CGWindowID> window_list_query_{0, 0};
  double now_ = 0;
  double call_cost_ = 0;
  float messaging_timeout_ = 0;
  std::size_t timed_out_calls_ = 0;
};

// What a hung call waits when the system set no timeout: the platform's default, several seconds.
inline constexpr double kDefaultMessagingTimeout = 6.0;

// The one world behind the C calls.
World& world();

// A window's dictionary as the window server writes it: number (as a signed 32-bit number),
// owner pid and layer as integers, the bounds as a rectangle's dictionary, the title when given
// (absent without the Screen Recording permission).
Value window_info(CGWindowID number, pid_t pid, std::optional<std::string> title, double x,
                  double y, double width, double height, int layer = 0);
// A rectangle's dictionary, as CGRectMakeWithDictionaryRepresentation reads it.
Value rect_dictionary(double x, double y, double width, double height);

// The world's virtual clock as the system's steady clock: only the calls move it.
class VirtualClock final : public platform_macos::ax::SteadyClock {
 public:
  double seconds() override { return world().now(); }
};

}  // namespace platform_sim
