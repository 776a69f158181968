/*
 * Simulates the macOS accessibility and window-list calls over an in-memory tree of elements that
 * a test builds and scripts. A reference carries just an id; an element call takes the shared
 * lock, logs itself, finds the element through world(), lets its application answer on a simulated
 * clock, then applies injected failures, scripts or stored attributes. Value describes data in
 * plain C++ and becomes a platform object when a call hands it out. Methods nest under the lock,
 * so it must be one that the same thread can take again. reset() and finish() destroy the
 * elements, so no Element pointer may be used after them.
 */
#include "platform_sim/sim.h"

#include <algorithm>
#include <string>

#include "unicode/utf.h"

namespace platform_sim {
namespace {

// The sim's element reference. Id 0 is the element of an application that does not exist;
// kSystemWide is the system-wide element.
constexpr std::uint64_t kSystemWide = ~std::uint64_t{0};

// Holds an id rather than a pointer, so a reference that outlives its element cannot dangle:
// Calls::resolve looks the id up again on each use. Two references are equal when their ids are,
// even if they are distinct objects.
class ElementObject final : public platform_cf::Object {
 public:
  static constexpr CFTypeID kTypeID = platform_cf::kAXUIElementTypeID;
  explicit ElementObject(std::uint64_t id) : Object(kTypeID), id_(id) {}
  std::uint64_t id() const { return id_; }
  bool equals(const Object& other) const override {
    auto* theirs = dynamic_cast<const ElementObject*>(&other);
    return theirs != nullptr && theirs->id_ == id_;
  }
  std::string describe() const override { return "element " + std::to_string(id_); }

 private:
  std::uint64_t id_;
};

// The caller owns the reference it gets and must release it.
AXUIElementRef new_reference(std::uint64_t id) {
  return platform_cf::as_ref<AXUIElementRef>(platform_cf::create<ElementObject>(id));
}

}  // namespace

// ---- Value ----

Value::Value(const char* utf8) : Value(std::string_view(utf8)) {}
Value::Value(const std::string& utf8) : Value(std::string_view(utf8)) {}
// Text that is not valid UTF-8 is reported as a fault; if the fault returns, the value holds empty
// text.
Value::Value(std::string_view utf8) {
  auto units = unicode::utf16_from_utf8(utf8);
  if (!units) platform_cf::fault("platform_sim::Value: invalid UTF-8 text");
  v_ = units.value_or(std::u16string());
}
Value::Value(std::u16string units) : v_(std::move(units)) {}
// A pointer converts to bool in preference to a string class, so without the const char*
// constructor above a string literal would end up here.
Value::Value(bool value) : v_(value) {}
// Keeps the integer beside the double, so Value(3) materializes through make_integer and
// Value(3.0) through make_number.
Value::Value(int value) : v_(Number{static_cast<double>(value), value}) {}
Value::Value(double value) : v_(Number{value, std::nullopt}) {}
// Stores the element's address, not a platform reference; the reference is made when the value is
// materialized. The element must still exist then, which holds until World::clear().
Value::Value(Element& element) : v_(Link{&element}) {}

Value Value::null() {
  return Value();
}

// Takes a retain of its own and leaves the caller's alone. Copies of the value share that one
// retain, and the last copy to go releases it. A null reference leaves the value as
// default-constructed.
Value Value::object(CFTypeRef ref) {
  Value result;
  if (ref != nullptr) {
    result.v_ = Held{std::shared_ptr<const void>(platform_cf::retain(ref),
                                                 [](const void* p) { platform_cf::release(p); })};
  }
  return result;
}

Value Value::point(double x, double y) {
  return value(kAXValueCGPointType, x, y);
}
Value Value::size(double width, double height) {
  return value(kAXValueCGSizeType, width, height);
}

Value Value::value(AXValueType kind, double a, double b, double c, double d) {
  Value result;
  result.v_ = Geometry{kind, a, b, c, d};
  return result;
}

Value Value::opaque(std::string label) {
  Value result;
  result.v_ = Opaque{std::move(label)};
  return result;
}

Value Value::list(std::vector<Value> items) {
  Value result;
  result.v_ = std::move(items);
  return result;
}

// The double can round beyond 2^53, but materialize() uses the integer whenever there is one, so
// large numbers stay exact.
Value Value::integer(int64_t value) {
  Value result;
  result.v_ = Number{static_cast<double>(value), value};
  return result;
}

// Splits the pairs into two vectors matched by index; materialize() relies on both having the same
// length. Order and duplicate keys are kept as given.
Value Value::dictionary(std::vector<std::pair<Value, Value>> entries) {
  Dict dict;
  for (auto& [key, value] : entries) {
    dict.keys.push_back(std::move(key));
    dict.values.push_back(std::move(value));
  }
  Value result;
  result.v_ = std::move(dict);
  return result;
}

// Builds one entry of the window list in the form that CGWindowListCopyWindowInfo hands out.
// Number 3000000000, for instance, is written as -1294967296. Without a title the name key is left
// out altogether, rather than written with an empty string.
Value window_info(CGWindowID number, pid_t pid, std::optional<std::string> title, double x,
                  double y, double width, double height, int layer) {
  std::vector<std::pair<Value, Value>> entries{
      // A signed 32-bit number, as the window server writes the unsigned window number.
      {Value("kCGWindowNumber"), Value::integer(static_cast<int32_t>(number))},
      {Value("kCGWindowOwnerPID"), Value::integer(pid)},
      {Value("kCGWindowLayer"), Value::integer(layer)},
      {Value("kCGWindowBounds"), rect_dictionary(x, y, width, height)},
  };
  if (title) entries.emplace_back(Value("kCGWindowName"), Value(*title));
  return Value::dictionary(std::move(entries));
}

// These four keys are the ones CGRectMakeWithDictionaryRepresentation below looks for, so the two
// must change together.
Value rect_dictionary(double x, double y, double width, double height) {
  return Value::dictionary({{Value("X"), Value(x)},
                            {Value("Y"), Value(y)},
                            {Value("Width"), Value(width)},
                            {Value("Height"), Value(height)}});
}

// Answers just for values that hold text; a number or an element gives nothing instead of a
// description.
std::optional<std::u16string> Value::text() const {
  if (auto* units = std::get_if<std::u16string>(&v_)) return *units;
  return std::nullopt;
}

// Builds a new platform object, or takes another retain on an existing one, and passes ownership
// to the caller. Element links are followed at this moment, so the same value can give a shared or
// a fresh reference depending on the world's current setting.
CFTypeRef Value::materialize() const {
  auto guard = platform_cf::lock();
  struct Visitor {
    // An attribute holding Null is thus answered with success and a null pointer, whereas one
    // hidden by unset() answers kAXErrorAttributeUnsupported.
    CFTypeRef operator()(const Null&) const { return nullptr; }
    CFTypeRef operator()(const std::u16string& units) const {
      return platform_cf::make_string(std::u16string_view(units));
    }
    CFTypeRef operator()(bool value) const {
      return value ? platform_cf::true_boolean() : platform_cf::false_boolean();
    }
    CFTypeRef operator()(const Number& n) const {
      return n.integer ? platform_cf::make_integer(*n.integer) : platform_cf::make_number(n.value);
    }
    CFTypeRef operator()(const Geometry& g) const {
      return platform_cf::make_value(g.kind, g.a, g.b, g.c, g.d);
    }
    CFTypeRef operator()(const Link& link) const { return link.element->copy_ref(); }
    CFTypeRef operator()(const Held& held) const { return platform_cf::retain(held.ref.get()); }
    CFTypeRef operator()(const Opaque& o) const { return platform_cf::make_opaque(o.label); }
    CFTypeRef operator()(const List& items) const {
      std::vector<CFTypeRef> made;
      made.reserve(items.size());
      for (const Value& item : items) made.push_back(item.materialize());
      // The array has to keep its own retains, because the ones taken while making the items are
      // given back right after. Null items are passed on to it and skipped in the release.
      CFArrayRef array = platform_cf::make_array(made);
      for (CFTypeRef item : made) {
        if (item != nullptr) platform_cf::release(item);
      }
      return array;
    }
    CFTypeRef operator()(const Dict& dict) const {
      platform_cf::Dictionary::Entries made;
      made.reserve(dict.keys.size());
      for (std::size_t i = 0; i < dict.keys.size(); ++i) {
        made.emplace_back(dict.keys[i].materialize(), dict.values[i].materialize());
      }
      // Same ownership as for lists: the dictionary must retain its keys and values itself before
      // the loop below lets go of them.
      CFDictionaryRef dictionary = platform_cf::make_dictionary(made);
      for (auto& [key, value] : made) {
        if (key != nullptr) platform_cf::release(key);
        if (value != nullptr) platform_cf::release(value);
      }
      return dictionary;
    }
  };
  return std::visit(Visitor{}, v_);
}

// A value that was not text also reads as an empty string, so check `text` to tell it from an
// empty string that was really set.
std::string Set::utf8() const {
  return text ? unicode::utf8_from_utf16_lossy(*text) : std::string();
}

// ---- Element ----

Element::Element(World& world, Kind kind, Element* parent, pid_t pid, std::uint64_t id)
    : world_(world),
      kind_(kind),
      id_(id),
      parent_(parent),
      application_(kind == Kind::application ? this
                   : parent != nullptr       ? parent->application_
                                             : nullptr),
      pid_(pid) {}

// Counts from the calls already seen: with 5 seen, hang_from(2) lets calls 5 and 6 through and
// times out from call 7 on. converse() reads this from the application element, so it has to be
// set there to take effect.
Element& Element::hang_from(std::size_t call) {
  auto guard = platform_cf::lock();
  hang_from_ = calls_seen_ + call;
  return *this;
}

// Uses the same relative count as hang_from(), also on the application element, but fires once:
// the call that reaches it removes the application.
Element& Element::exit_at(std::size_t call) {
  auto guard = platform_cf::lock();
  exit_at_ = calls_seen_ + call;
  return *this;
}

// Ends the hang but keeps the call count and any pending exit.
Element& Element::resume() {
  auto guard = platform_cf::lock();
  hang_from_.reset();
  return *this;
}

// Plays the target's side of one call: charges its cost to the simulated clock, counts it, and
// decides whether it is answered. The count belongs to the application, so calls to different
// elements of it form one sequence.
AXError Element::converse() {
  world_.now_ += world_.call_cost_;
  Element* app = application_;
  if (app == nullptr) return kAXErrorSuccess;
  const std::size_t call = app->calls_seen_++;
  // Checked before the hang, so an application due for both exits. The trigger is cleared first;
  // from then on resolve() finds the elements dead and does not get this far.
  if (app->exit_at_ && call >= *app->exit_at_) {
    app->exit_at_.reset();
    app->remove();
    return kAXErrorInvalidUIElement;
  }
  // The element's own timeout wins, then the world-wide one, then the default; zero at either
  // level means that it is not set. With a call cost of 0.5 s and a timeout of 2 s, the hung call
  // moves the clock by 2.5 s.
  if (app->hang_from_ && call >= *app->hang_from_) {
    double timeout = kDefaultMessagingTimeout;
    if (messaging_timeout_ && *messaging_timeout_ > 0) {
      timeout = *messaging_timeout_;
    } else if (world_.messaging_timeout_ > 0) {
      timeout = world_.messaging_timeout_;
    }
    world_.now_ += timeout;
    ++world_.timed_out_calls_;
    return kAXErrorCannotComplete;
  }
  return kAXErrorSuccess;
}

// The child takes over this element's pid and application. The world owns it, so the returned
// reference stays usable after detach() or remove(), until the world is cleared.
Element& Element::add_child() {
  auto guard = platform_cf::lock();
  Element& child = world_.make(Kind::element, this, pid_);
  children_.push_back(&child);
  return child;
}

// Windows hang directly below the application. Called on anything else, this reports a fault and,
// if that returns, still adds the window.
Element& Element::add_window(CGWindowID number) {
  auto guard = platform_cf::lock();
  if (kind_ != Kind::application)
    platform_cf::fault("platform_sim: add_window on a non-application");
  Element& window = world_.make(Kind::window, this, pid_);
  window.window_number_ = number;
  children_.push_back(&window);
  return window;
}

// The index counts after the child has left its old place. With children a, b, c, attaching a at 2
// first leaves b, c and then gives b, c, a. An index past the end appends, as does no index.
Element& Element::attach(Element& child, std::optional<std::size_t> index) {
  auto guard = platform_cf::lock();
  child.detach();
  child.parent_ = this;
  std::size_t at = std::min(index.value_or(children_.size()), children_.size());
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), &child);
  return *this;
}

// Unlinks the element but leaves it alive: its references still resolve, and it keeps the
// application it was created under. Use remove() to make calls to it fail. Without a parent it
// does nothing.
void Element::detach() {
  auto guard = platform_cf::lock();
  if (parent_ == nullptr) return;
  auto& siblings = parent_->children_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  parent_ = nullptr;
}

// Kills the element and its whole subtree. The objects stay in the world's tables, so a reference
// the caller still holds finds a dead element and gets kAXErrorInvalidUIElement.
void Element::remove() {
  auto guard = platform_cf::lock();
  detach();
  std::vector<Element*> pending{this};
  while (!pending.empty()) {
    Element* e = pending.back();
    pending.pop_back();
    e->alive_ = false;
    if (e->canonical_ != nullptr) platform_cf::release(std::exchange(e->canonical_, nullptr));
    pending.insert(pending.end(), e->children_.begin(), e->children_.end());
  }
  // The pid is freed only if the table still names this element, so that removing an old
  // application cannot unregister another one under the same pid.
  if (kind_ == Kind::application) {
    auto found = world_.applications_.find(pid_);
    if (found != world_.applications_.end() && found->second == this) {
      world_.applications_.erase(found);
    }
  }
}

// A value set here takes precedence over the answers get() derives from the tree, so setting
// AXChildren hides the real children from callers.
Element& Element::set(std::string_view attribute, Value value) {
  auto guard = platform_cf::lock();
  attributes_.insert_or_assign(std::string(attribute), std::optional<Value>(std::move(value)));
  return *this;
}

Element& Element::set_list(std::string_view attribute, std::vector<Value> items) {
  return set(attribute, Value::list(std::move(items)));
}

// Stores an explicit absence instead of erasing the entry. Erasing would let get() fall back to
// the tree for names such as AXChildren or AXParent.
Element& Element::unset(std::string_view attribute) {
  auto guard = platform_cf::lock();
  attributes_.insert_or_assign(std::string(attribute), std::optional<Value>());
  return *this;
}

Element& Element::set_position(double x, double y) {
  return set("AXPosition", Value::point(x, y));
}
Element& Element::set_size(double width, double height) {
  return set("AXSize", Value::size(width, height));
}

// Names are values, not strings, so a test can also put entries of the wrong type into the array
// that callers receive.
Element& Element::set_actions(std::vector<Value> names) {
  auto guard = platform_cf::lock();
  actions_ = std::move(names);
  return *this;
}

// Decides both what AXUIElementIsAttributeSettable answers and whether a set without a script is
// stored. A script from on_set() runs regardless of it.
Element& Element::set_settable(std::string_view attribute, bool settable) {
  auto guard = platform_cf::lock();
  if (settable) {
    settable_.emplace(attribute);
  } else if (auto found = settable_.find(attribute); found != settable_.end()) {
    settable_.erase(found);
  }
  return *this;
}

Element& Element::set_window_number(CGWindowID number) {
  auto guard = platform_cf::lock();
  window_number_ = number;
  return *this;
}

// Elements added below this one later inherit the new pid; existing ones keep theirs.
Element& Element::set_pid(pid_t pid) {
  auto guard = platform_cf::lock();
  pid_ = pid;
  return *this;
}

// An empty detail makes the failure apply to the call whatever attribute or action it names; a
// failure for a specific detail is preferred over it. Setting the same pair again replaces the
// code.
Element& Element::fail(std::string_view call, AXError code, std::string_view detail) {
  auto guard = platform_cf::lock();
  failures_[{std::string(call), std::string(detail)}] = code;
  return *this;
}

Element& Element::clear_failures() {
  auto guard = platform_cf::lock();
  failures_.clear();
  return *this;
}

Element& Element::on_perform(std::string_view action, AXError result) {
  return on_perform(action, [result](Element&) { return result; });
}

// The script runs inside the platform call with the lock held, and its result is what the caller
// gets. It may change the tree, even remove its own element, because the object itself survives
// until the world is cleared.
Element& Element::on_perform(std::string_view action, std::function<AXError(Element&)> script) {
  auto guard = platform_cf::lock();
  perform_scripts_.insert_or_assign(std::string(action), std::move(script));
  return *this;
}

Element& Element::on_set(std::string_view attribute, AXError result) {
  return on_set(attribute, [result](Element&, CFTypeRef) { return result; });
}

// The reference handed to the script is the caller's argument, without a retain for the script.
// The attribute is not stored for it: a script that wants the new value to be readable has to call
// set() itself.
Element& Element::on_set(std::string_view attribute,
                         std::function<AXError(Element&, CFTypeRef)> script) {
  auto guard = platform_cf::lock();
  set_scripts_.insert_or_assign(std::string(attribute), std::move(script));
  return *this;
}

pid_t Element::pid() const {
  return pid_;
}

// The search starts at the element itself, so a window is its own window. An application, or an
// element detached from its window, gives null.
Element* Element::window() const {
  const Element* e = this;
  while (e != nullptr && e->kind_ != Kind::window) e = e->parent_;
  return const_cast<Element*>(e);
}

// Explicit entries come first, including the empty ones left by unset(). After them, a few names
// are answered from the tree, so they follow attach() and detach() without being set. Nothing at
// all means that the attribute is unsupported.
std::optional<Value> Element::get(std::string_view attribute) const {
  auto guard = platform_cf::lock();
  if (auto found = attributes_.find(attribute); found != attributes_.end()) return found->second;
  const auto links = [this] {
    std::vector<Value> items;
    for (Element* child : children_) items.emplace_back(*child);
    return Value::list(std::move(items));
  };
  if (attribute == "AXChildren") return links();
  if (attribute == "AXWindows" && kind_ == Kind::application) return links();
  if (attribute == "AXParent" && parent_ != nullptr) return Value(*parent_);
  if (attribute == "AXWindow" && kind_ == Kind::element) {
    if (Element* w = window()) return Value(*w);
  }
  return std::nullopt;
}

// Lends the element's own reference, which the caller must not release. After remove() that
// reference is gone, so asking again makes a new one with the same id; calls through it still find
// the element dead.
AXUIElementRef Element::ref() {
  auto guard = platform_cf::lock();
  if (canonical_ == nullptr) canonical_ = new_reference(id_);
  return canonical_;
}

// Gives the caller a reference to release. In fresh mode each one is a separate object, which
// exposes code that compares elements by address instead of by equality.
AXUIElementRef Element::copy_ref() {
  auto guard = platform_cf::lock();
  if (world_.fresh_references_) return new_reference(id_);
  return static_cast<AXUIElementRef>(platform_cf::retain(ref()));
}

// Tries the exact detail, then the empty one that covers the whole call. A failure set for
// "AXTitle" therefore beats a general one when the title is read.
std::optional<AXError> Element::failure(std::string_view call, std::string_view detail) const {
  for (std::string_view d : {detail, std::string_view()}) {
    auto found = failures_.find({std::string(call), std::string(d)});
    if (found != failures_.end()) return found->second;
  }
  return std::nullopt;
}

// ---- World ----

World::World() {
  // Calls that platform_cf reports land in the same log as the accessibility calls, without a
  // detail, so calls() shows both in the order they happened.
  platform_cf::set_call_observer([this](const char* call) { calls_.push_back(Call{call, {}}); });
}

// Ids go on rising, and clear() does not restart them, so a reference left from before a reset
// cannot resolve to a newer element. They must never reach 0 or kSystemWide, which Calls::resolve
// answers without a lookup.
Element& World::make(Element::Kind kind, Element* parent, pid_t pid) {
  std::uint64_t id = next_id_++;
  elements_.push_back(std::unique_ptr<Element>(new Element(*this, kind, parent, pid, id)));
  by_id_[id] = elements_.back().get();
  // Made at once, so that counting live objects around a call sees only what the call made.
  elements_.back()->canonical_ = new_reference(id);
  return *elements_.back();
}

// An application already under this pid is removed first, as if its process had ended and the pid
// been used again; references to the old one stay invalid.
Element& World::add_application(pid_t pid) {
  auto guard = platform_cf::lock();
  if (auto found = applications_.find(pid); found != applications_.end()) found->second->remove();
  Element& app = make(Element::Kind::application, nullptr, pid);
  applications_[pid] = &app;
  return app;
}

Element* World::application(pid_t pid) {
  auto guard = platform_cf::lock();
  auto found = applications_.find(pid);
  return found == applications_.end() ? nullptr : found->second;
}

void World::kill(pid_t pid) {
  auto guard = platform_cf::lock();
  if (Element* app = application(pid)) app->remove();
}

void World::set_trusted(bool trusted) {
  auto guard = platform_cf::lock();
  trusted_ = trusted;
}

void World::set_idle_seconds(double seconds) {
  auto guard = platform_cf::lock();
  idle_seconds_ = seconds;
}

// Accepts a value of any shape, not just a list, so a test can exercise a caller's type checks.
void World::set_window_list(Value list) {
  auto guard = platform_cf::lock();
  window_list_ = std::move(list);
}

void World::set_fresh_references(bool fresh) {
  auto guard = platform_cf::lock();
  fresh_references_ = fresh;
}

void World::set_address_reuse(platform_cf::AddressReuse mode) {
  platform_cf::set_address_reuse(mode);
}

void World::set_create_application_null(bool null) {
  auto guard = platform_cf::lock();
  create_null_ = null;
}

// Charged to each call that converse() handles, answered or not. Calls served locally, such as
// setting a timeout, cost nothing.
void World::set_call_cost(double seconds) {
  auto guard = platform_cf::lock();
  call_cost_ = seconds;
}

// Time here moves only in converse() and goes back to 0 in clear(); no real time passes, so long
// timeouts can be tested at once.
double World::now() const {
  auto guard = platform_cf::lock();
  return now_;
}

float World::messaging_timeout() const {
  auto guard = platform_cf::lock();
  return messaging_timeout_;
}

std::size_t World::timed_out_calls() const {
  auto guard = platform_cf::lock();
  return timed_out_calls_;
}

// Applies to the call on any element and is consulted before the element's own failures.
void World::fail(std::string_view call, AXError code, std::string_view detail) {
  auto guard = platform_cf::lock();
  failures_[{std::string(call), std::string(detail)}] = code;
}

std::vector<Call> World::calls() const {
  auto guard = platform_cf::lock();
  return calls_;
}

// No detail counts all calls of that name; an empty detail counts just those logged without one.
std::size_t World::count(std::string_view call, std::optional<std::string_view> detail) const {
  auto guard = platform_cf::lock();
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.name == call && (!detail || c.detail == *detail);
  }));
}

// Also resets the timeout count, but leaves the clock and the records of performed actions and set
// attributes as they are.
void World::clear_calls() {
  auto guard = platform_cf::lock();
  calls_.clear();
  timed_out_calls_ = 0;
}

// Removed elements are found as well; the caller has to check alive().
Element* World::resolve(std::uint64_t id) const {
  auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

std::optional<AXError> World::failure(std::string_view call, std::string_view detail) const {
  for (std::string_view d : {detail, std::string_view()}) {
    auto found = failures_.find({std::string(call), std::string(d)});
    if (found != failures_.end()) return found->second;
  }
  return std::nullopt;
}

// Gives back what the simulation itself holds and restores the default settings. The action and
// set records must go along with the elements, since they point to them.
void World::clear() {
  for (auto& element : elements_) {
    if (element->canonical_ != nullptr)
      platform_cf::release(std::exchange(element->canonical_, nullptr));
  }
  elements_.clear();  // gives back every object held in attribute values
  by_id_.clear();
  applications_.clear();
  trusted_ = true;
  idle_seconds_ = 0;
  fresh_references_ = false;
  create_null_ = false;
  failures_.clear();
  calls_.clear();
  performed_.clear();
  sets_.clear();
  last_copied_ = nullptr;
  idle_query_ = {0, 0};
  window_list_ = Value::list({});
  window_list_query_ = {0, 0};
  now_ = 0;
  call_cost_ = 0;
  messaging_timeout_ = 0;
  timed_out_calls_ = 0;
}

void World::reset() {
  auto guard = platform_cf::lock();
  clear();
  platform_cf::reset();
}

std::string World::finish() {
  auto guard = platform_cf::lock();
  clear();
  // The order matters: the world's own references are released before the audit, so that it does
  // not count them, and the report is taken before the platform state is reset.
  std::string report = platform_cf::audit();
  platform_cf::reset();
  return report;
}

World& world() {
  static World* instance = new World;  // never destroyed: the C calls may outlive main's locals
  return *instance;
}

// ---- The platform's C calls ----

struct Calls {
  // Writes to shared state without locking, so callers must already hold the lock.
  static void log(const char* call, std::string detail = {}) {
    world().calls_.push_back(Call{call, std::move(detail)});
  }

  // The element behind `ref`, or the code the call answers. A call that reaches an element is one
  // the target must answer (`converse`), unless it is served locally.
  static AXError resolve(AXUIElementRef ref, const char* call, Element*& out,
                         bool converse = true) {
    // Cleared first, so that a call that fails leaves no element behind for its caller.
    out = nullptr;
    if (ref == nullptr) return kAXErrorIllegalArgument;
    const platform_cf::Object* object = platform_cf::live_object(ref, call);
    if (object == nullptr) return kAXErrorIllegalArgument;
    auto* element = dynamic_cast<const ElementObject*>(object);
    if (element == nullptr) {
      platform_cf::fault(std::string(call) + ": not an element: " + object->describe());
      return kAXErrorIllegalArgument;
    }
    // No application is behind this id, so the call fails at once, without moving the clock or
    // counting as a timeout.
    if (element->id() == 0) return kAXErrorCannotComplete;
    if (element->id() == kSystemWide) return kAXErrorFailure;
    Element* found = world().resolve(element->id());
    if (found == nullptr || !found->alive()) return kAXErrorInvalidUIElement;
    if (converse) {
      // kAXErrorSuccess is 0, so the condition is true just for real errors. The element is handed
      // out only after its application has answered.
      if (AXError error = found->converse()) return error;
    }
    out = found;
    return kAXErrorSuccess;
  }

  // Reports no fault of its own when the reference is not a string, because it serves the log
  // entry that is written before the arguments are checked.
  static std::optional<std::string> name_of(CFStringRef ref) {
    auto units = platform_cf::string_units(ref);
    if (!units) return std::nullopt;
    return unicode::utf8_from_utf16_lossy(*units);
  }

  // A string argument; a fault when it is not a live string.
  static std::optional<std::string> name_arg(CFStringRef ref, const char* call) {
    auto name = name_of(ref);
    if (!name) {
      const platform_cf::Object* object = platform_cf::live_object(ref, call);
      if (object != nullptr) {
        platform_cf::fault(std::string(call) + ": not a string: " + object->describe());
      }
    }
    return name;
  }

  // The world's failures win over the element's. Without an element, just the world's are
  // considered.
  static std::optional<AXError> failure(const Element* element, std::string_view call,
                                        std::string_view detail) {
    if (auto code = world().failure(call, detail)) return code;
    if (element != nullptr) return element->failure(call, detail);
    return std::nullopt;
  }

  static Boolean AXIsProcessTrusted_impl(void) {
    auto guard = platform_cf::lock();
    Calls::log("AXIsProcessTrusted");
    return world().trusted_;
  }

  // An injected failure makes the result null whatever its code, since this call has no way to
  // return one. An unknown pid still yields a reference, with id 0, and the error shows up when
  // that reference is used.
  static AXUIElementRef AXUIElementCreateApplication_impl(pid_t pid) {
    auto guard = platform_cf::lock();
    std::string detail = std::to_string(pid);
    Calls::log("AXUIElementCreateApplication", detail);
    auto& w = world();
    if (w.create_null_ || Calls::failure(nullptr, "AXUIElementCreateApplication", detail)) {
      return nullptr;
    }
    if (Element* app = w.application(pid)) return app->copy_ref();
    return new_reference(0);
  }

  static AXUIElementRef AXUIElementCreateSystemWide_impl(void) {
    auto guard = platform_cf::lock();
    Calls::log("AXUIElementCreateSystemWide");
    return new_reference(kSystemWide);
  }

  // Served locally: it neither moves the clock nor counts as a call to the application, so it
  // succeeds even while the application hangs.
  static AXError AXUIElementSetMessagingTimeout_impl(AXUIElementRef element, float seconds) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementSetMessagingTimeout";
    Calls::log(call);
    if (element == nullptr) return kAXErrorIllegalArgument;
    const platform_cf::Object* object = platform_cf::live_object(element, call);
    auto* reference = dynamic_cast<const ElementObject*>(object);
    if (reference == nullptr) return kAXErrorIllegalArgument;
    // Written as a negation so that NaN is refused too. Zero is accepted and takes this level out
    // of the choice made in converse().
    if (!(seconds >= 0)) return kAXErrorIllegalArgument;
    // Has to come before resolve(), which answers the system-wide element with kAXErrorFailure.
    if (reference->id() == kSystemWide) {
      world().messaging_timeout_ = seconds;
      return kAXErrorSuccess;
    }
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target, false)) return error;
    target->messaging_timeout_ = seconds;
    return kAXErrorSuccess;
  }

  // The application is asked before the arguments are judged, so a bad name sent to a hung target
  // still costs the full timeout. Injected failures come after both and before the stored value.
  static AXError AXUIElementCopyAttributeValue_impl(AXUIElementRef element, CFStringRef attribute,
                                                    CFTypeRef* value) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementCopyAttributeValue";
    auto name = Calls::name_of(attribute);
    Calls::log(call, name.value_or("?"));
    // The output is null on each error path below, whatever the caller's variable held before.
    if (value != nullptr) *value = nullptr;
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    // Passing name_arg() is what makes *name valid in the lines below; the check must stay ahead
    // of them.
    if (!Calls::name_arg(attribute, call) || value == nullptr) return kAXErrorIllegalArgument;
    if (auto code = Calls::failure(target, call, *name)) return *code;
    std::optional<Value> found = target->get(*name);
    if (!found) return kAXErrorAttributeUnsupported;
    *value = found->materialize();
    // Remembers the address without a retain. The reference belongs to the caller, so the object
    // may be gone by the time a test looks; compare the address, do not use the object.
    world().last_copied_ = *value;
    return kAXErrorSuccess;
  }

  static AXError AXUIElementCopyActionNames_impl(AXUIElementRef element, CFArrayRef* names) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementCopyActionNames";
    Calls::log(call);
    if (names != nullptr) *names = nullptr;
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    if (names == nullptr) return kAXErrorIllegalArgument;
    if (auto code = Calls::failure(target, call, {})) return *code;
    // A new array on each call, owned by the caller; later changes by set_actions() do not reach
    // it.
    CFTypeRef array = Value::list(target->actions_).materialize();
    *names = static_cast<CFArrayRef>(array);
    world().last_copied_ = array;
    return kAXErrorSuccess;
  }

  // An attribute that is unknown or was not marked settable gives success with false, not an
  // error.
  static AXError AXUIElementIsAttributeSettable_impl(AXUIElementRef element, CFStringRef attribute,
                                                     Boolean* settable) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementIsAttributeSettable";
    auto name = Calls::name_of(attribute);
    Calls::log(call, name.value_or("?"));
    if (settable != nullptr) *settable = false;
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    if (!Calls::name_arg(attribute, call) || settable == nullptr) {
      return kAXErrorIllegalArgument;
    }
    if (auto code = Calls::failure(target, call, *name)) return *code;
    *settable = target->settable_.count(*name) != 0;
    return kAXErrorSuccess;
  }

  // The outcome is picked in order: injected failure, script, plain store for a settable
  // attribute, else unsupported. Whichever applies is recorded in sets_ with its result, but a
  // call that fails earlier, on a dead target or a bad argument, appears only in the call log.
  static AXError AXUIElementSetAttributeValue_impl(AXUIElementRef element, CFStringRef attribute,
                                                   CFTypeRef value) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementSetAttributeValue";
    auto name = Calls::name_of(attribute);
    Calls::log(call, name.value_or("?"));
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    if (!Calls::name_arg(attribute, call)) return kAXErrorIllegalArgument;
    const platform_cf::Object* object = platform_cf::live_object(value, call);
    if (object == nullptr) return kAXErrorIllegalArgument;
    auto text = platform_cf::string_units(value);
    AXError result;
    if (auto code = Calls::failure(target, call, *name)) {
      result = *code;
    } else if (auto script = target->set_scripts_.find(*name);
               script != target->set_scripts_.end()) {
      result = script->second(*target, value);
    } else if (target->settable_.count(*name) != 0) {
      // Text is copied into the value as units, while any other object is kept by a retain, so a
      // later read hands back that very object.
      target->set(*name, text ? Value(*text) : Value::object(value));
      result = kAXErrorSuccess;
    } else {
      result = kAXErrorAttributeUnsupported;
    }
    world().sets_.push_back(Set{target, *name, object->type_id(), text, result});
    return result;
  }

  // Follows the same order as setting an attribute. Without a failure or script, an action in the
  // element's list succeeds and changes nothing in the tree; one not listed is unsupported.
  static AXError AXUIElementPerformAction_impl(AXUIElementRef element, CFStringRef action) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementPerformAction";
    auto name = Calls::name_of(action);
    Calls::log(call, name.value_or("?"));
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    if (!Calls::name_arg(action, call)) return kAXErrorIllegalArgument;
    AXError result;
    if (auto code = Calls::failure(target, call, *name)) {
      result = *code;
    } else if (auto script = target->perform_scripts_.find(*name);
               script != target->perform_scripts_.end()) {
      result = script->second(*target);
    } else {
      const auto& actions = target->actions_;
      // Entries that are not text are passed over, so they can sit in the list without matching a
      // name.
      bool offered = std::any_of(actions.begin(), actions.end(), [&](const Value& v) {
        auto units = v.text();
        return units && unicode::utf8_from_utf16_lossy(*units) == *name;
      });
      result = offered ? kAXErrorSuccess : kAXErrorActionUnsupported;
    }
    world().performed_.push_back(Performed{target, *name, result});
    return result;
  }

  // Answers the element's own pid, which set_pid() can make different from that of its
  // application.
  static AXError AXUIElementGetPid_impl(AXUIElementRef element, pid_t* pid) {
    auto guard = platform_cf::lock();
    const char* call = "AXUIElementGetPid";
    Calls::log(call);
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    if (pid == nullptr) return kAXErrorIllegalArgument;
    if (auto code = Calls::failure(target, call, {})) return *code;
    *pid = target->pid();
    return kAXErrorSuccess;
  }

  static AXError PrivateGetWindow_impl(AXUIElementRef element, CGWindowID* window) {
    auto guard = platform_cf::lock();
    const char* call = "_AXUIElementGetWindow";
    Calls::log(call);
    Element* target = nullptr;
    if (AXError error = Calls::resolve(element, call, target)) return error;
    if (window == nullptr) return kAXErrorIllegalArgument;
    if (auto code = Calls::failure(target, call, {})) return *code;
    // The number is taken from this element alone, with no search up the tree: a button inside a
    // window fails here unless set_window_number() gave it one.
    if (!target->window_number_) return kAXErrorFailure;
    *window = *target->window_number_;
    return kAXErrorSuccess;
  }

  static CFTimeInterval CGEventSourceSecondsSinceLastEventType_impl(CGEventSourceStateID state,
                                                                    CGEventType event_type) {
    auto guard = platform_cf::lock();
    Calls::log("CGEventSourceSecondsSinceLastEventType");
    auto& w = world();
    // Keeps the arguments so that a test can check which state and event type were asked for; they
    // do not affect the answer.
    w.idle_query_ = {state, event_type};
    return w.idle_seconds_;
  }

  // The caller owns the result and must release it. Neither argument filters the list; both are
  // just recorded.
  static CFArrayRef CGWindowListCopyWindowInfo_impl(CGWindowListOption option,
                                                    CGWindowID relative_to_window) {
    auto guard = platform_cf::lock();
    Calls::log("CGWindowListCopyWindowInfo");
    auto& w = world();
    w.window_list_query_ = {option, relative_to_window};
    // Whatever the test set: the caller has to check that it is an array.
    return static_cast<CFArrayRef>(w.window_list_.materialize());
  }
};

// A number under `key` of the rectangle's dictionary, as a double.
std::optional<double> rect_part(const platform_cf::Dictionary& dictionary, const char* key) {
  // The first entry with a matching key decides: if its value is not a number, the part is missing
  // even when a later duplicate would do.
  for (const auto& [entry_key, value] : dictionary.entries()) {
    if (platform_cf::string_utf8(entry_key) != key) continue;
    auto* number =
        platform_cf::live_as<platform_cf::Number>(value, "CGRectMakeWithDictionaryRepresentation");
    if (number == nullptr) return std::nullopt;
    return number->value();
  }
  return std::nullopt;
}

}  // namespace platform_sim

extern "C" {

// The functions from here on carry the system's names and signatures, so code linked with them
// reaches the simulation without changes. These wrappers just forward; locking and logging happen
// in Calls.
Boolean AXIsProcessTrusted(void) {
  return platform_sim::Calls::AXIsProcessTrusted_impl();
}

AXUIElementRef AXUIElementCreateApplication(pid_t pid) {
  return platform_sim::Calls::AXUIElementCreateApplication_impl(pid);
}

AXUIElementRef AXUIElementCreateSystemWide(void) {
  return platform_sim::Calls::AXUIElementCreateSystemWide_impl();
}

AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeout_in_seconds) {
  return platform_sim::Calls::AXUIElementSetMessagingTimeout_impl(element, timeout_in_seconds);
}

AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value) {
  return platform_sim::Calls::AXUIElementCopyAttributeValue_impl(element, attribute, value);
}

AXError AXUIElementCopyActionNames(AXUIElementRef element, CFArrayRef* names) {
  return platform_sim::Calls::AXUIElementCopyActionNames_impl(element, names);
}

AXError AXUIElementIsAttributeSettable(AXUIElementRef element, CFStringRef attribute,
                                       Boolean* settable) {
  return platform_sim::Calls::AXUIElementIsAttributeSettable_impl(element, attribute, settable);
}

AXError AXUIElementSetAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                     CFTypeRef value) {
  return platform_sim::Calls::AXUIElementSetAttributeValue_impl(element, attribute, value);
}

AXError AXUIElementPerformAction(AXUIElementRef element, CFStringRef action) {
  return platform_sim::Calls::AXUIElementPerformAction_impl(element, action);
}

AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid) {
  return platform_sim::Calls::AXUIElementGetPid_impl(element, pid);
}

AXError _AXUIElementGetWindow(AXUIElementRef element, CGWindowID* window) {
  return platform_sim::Calls::PrivateGetWindow_impl(element, window);
}

CFTimeInterval CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID state,
                                                      CGEventType event_type) {
  return platform_sim::Calls::CGEventSourceSecondsSinceLastEventType_impl(state, event_type);
}

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window) {
  return platform_sim::Calls::CGWindowListCopyWindowInfo_impl(option, relative_to_window);
}

// The texts must stay equal to the keys window_info() writes, or lookups with these constants
// would miss its entries.
const CFStringRef kCGWindowNumber = platform_cf::constant_string("kCGWindowNumber");
const CFStringRef kCGWindowOwnerPID = platform_cf::constant_string("kCGWindowOwnerPID");
const CFStringRef kCGWindowName = platform_cf::constant_string("kCGWindowName");
const CFStringRef kCGWindowBounds = platform_cf::constant_string("kCGWindowBounds");
const CFStringRef kCGWindowLayer = platform_cf::constant_string("kCGWindowLayer");

// Works on the dictionary alone, so it costs no simulated time. The rectangle is written only when
// all four parts are present as numbers; on failure the caller's value is left untouched.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dictionary, CGRect* rect) {
  auto guard = platform_cf::lock();
  platform_sim::Calls::log("CGRectMakeWithDictionaryRepresentation");
  const char* call = "CGRectMakeWithDictionaryRepresentation";
  const platform_cf::Object* object = platform_cf::live_object(dictionary, call);
  auto* d = dynamic_cast<const platform_cf::Dictionary*>(object);
  if (d == nullptr || rect == nullptr) {
    if (object != nullptr)
      platform_cf::fault(std::string(call) + ": not a dictionary or no rectangle");
    return false;
  }
  auto x = platform_sim::rect_part(*d, "X");
  auto y = platform_sim::rect_part(*d, "Y");
  auto width = platform_sim::rect_part(*d, "Width");
  auto height = platform_sim::rect_part(*d, "Height");
  if (!x || !y || !width || !height) return false;
  *rect = CGRect{CGPoint{*x, *y}, CGSize{*width, *height}};
  return true;
}

}  // extern "C"
