/*
 * Models the Core Foundation and accessibility value calls in process, recording misuse as faults
 * rather than crashing on it. One ledger maps the address of each counted object to its memory
 * block, retain count and live flag. When a release takes the count to zero the object is disposed
 * and normally parked in a quarantine, so a later use of the old pointer is still recognised and
 * named. A C call that takes an object holds the lock throughout, notifies the observer, then
 * checks its arguments against the ledger. The booleans and constant strings bypass the counting.
 * Call audit() before reset(), which drops the records and fault messages it reports from.
 */
#include "platform_cf/cf.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "unicode/utf.h"

namespace platform_cf {
namespace {

// constinit rules out initialization at run time, so static initializers elsewhere can already use
// these two. They never get a Record; immortal_object() recognises them by address.
constinit BooleanObject g_true(true);
constinit BooleanObject g_false(false);

constexpr std::size_t kDefaultQuarantine = 4096;
// Bounds memory when a run faults in a loop: later faults are still counted, but their text is
// dropped.
constexpr std::size_t kKeptFaultMessages = 100;

// The ledger's entry for one counted object. It outlives the object's last release while the
// address is in quarantine, which is how a stale pointer can still be described.
struct Record {
  Object* object;
  Block block;
  // Kept beside the object so that allocate_block() can match types under AddressReuse::same_type.
  CFTypeID type;
  long retains;
  // Cleared when retains reaches 0. The object is then disposed but not yet destroyed, so
  // describe() still works on it.
  bool live;
};

// All state shared by the calls, guarded by its mutex. The mutex is recursive because locked
// functions call one another, for example CFRetain reaches fault() through live_record().
struct Ledger {
  std::recursive_mutex mutex;
  std::unordered_map<const void*, Record> records;
  std::deque<const void*> quarantine;  // released objects, oldest first
  // Number of records whose live flag is set; register_object() and release_locked() keep the two
  // in step. Constants and booleans are not included.
  std::size_t live = 0;
  std::size_t quarantine_limit = kDefaultQuarantine;
  AddressReuse reuse = AddressReuse::off;
  CStringPtr cstring = CStringPtr::ascii;
  // How many of the next CFStringCreateWithBytes calls must return NULL; each forced failure takes
  // one off.
  int string_failures = 0;
  std::size_t fault_count = 0;
  std::vector<std::string> fault_messages;
  std::function<void(const char*)> observer;
  // Constant strings by address and by text; never freed.
  std::unordered_map<const void*, const Object*> constants;
  // Interns constants, so equal text yields the same reference.
  std::unordered_map<std::u16string, CFStringRef> constants_by_text;
};

// Never destroyed: objects may be released from other static destructors.
Ledger& ledger() {
  static Ledger* instance = new Ledger;
  return *instance;
}

// The object behind a reference that is never released (the booleans, constant strings).
const Object* immortal_object(const void* ref) {
  if (ref == &g_true) return &g_true;
  if (ref == &g_false) return &g_false;
  if (ref == nullptr) return nullptr;
  const auto& constants = ledger().constants;
  auto found = constants.find(ref);
  return found == constants.end() ? nullptr : found->second;
}

// False for NULL as well as for counted objects, so a caller still has to deal with NULL itself.
bool immortal(const void* ref) {
  return immortal_object(ref) != nullptr;
}

std::string address(const void* ref) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", ref);
  return text;
}

// Runs the destructor by hand because the object and its raw block are separate: allocate_block()
// may destroy one and keep the other. It neither calls dispose() nor erases the record; the caller
// must erase it, or the map keeps a dangling pointer.
void free_record(Record& record) {
  record.object->~Object();
  ::operator delete(record.block.memory);
}

// Frees the oldest entries until the limit holds. From then on their addresses are reported as
// unknown objects rather than released ones.
void trim_quarantine(Ledger& l) {
  while (l.quarantine.size() > l.quarantine_limit) {
    auto found = l.records.find(l.quarantine.front());
    l.quarantine.pop_front();
    if (found != l.records.end()) {
      free_record(found->second);
      l.records.erase(found);
    }
  }
}

// The record of a live, non-immortal object, or nullptr after a fault.
Record* live_record(Ledger& l, CFTypeRef ref, const char* call) {
  if (ref == nullptr) {
    fault(std::string(call) + ": NULL argument");
    return nullptr;
  }
  // The pointer returned below refers into the map. Inserting other records leaves it valid, but
  // erasing this one does not, so it must not be kept across a release.
  auto found = l.records.find(ref);
  if (found == l.records.end()) {
    fault(std::string(call) + ": unknown object " + address(ref));
    return nullptr;
  }
  if (!found->second.live) {
    fault(std::string(call) + ": use of released " + found->second.object->describe() + " at " +
          address(ref));
    return nullptr;
  }
  return &found->second;
}

// Returns its argument even after a fault, so a caller carries on with the same pointer and the
// mistake shows up in faults(). The caller must hold the lock.
CFTypeRef retain_locked(CFTypeRef ref, const char* call) {
  Ledger& l = ledger();
  if (immortal(ref)) return ref;
  if (Record* record = live_record(l, ref, call)) ++record->retains;
  return ref;
}

// Drops one retain; the last one disposes the object. With an array at 1 holding a string at 1,
// releasing the array disposes it, which releases the string; the string enters the quarantine
// first and the array after it. The caller must hold the lock.
void release_locked(CFTypeRef ref, const char* call) {
  Ledger& l = ledger();
  if (ref == nullptr) {
    fault(std::string(call) + ": NULL argument");
    return;
  }
  if (immortal(ref)) return;
  auto found = l.records.find(ref);
  if (found == l.records.end()) {
    fault(std::string(call) + ": unknown object " + address(ref));
    return;
  }
  Record& record = found->second;
  if (!record.live) {
    fault(std::string(call) + ": over-release of released " + record.object->describe() + " at " +
          address(ref));
    return;
  }
  if (--record.retains > 0) return;
  // Must come before dispose(): if the object is reachable from itself, the nested release then
  // finds it dead and records a fault instead of disposing it a second time.
  record.live = false;
  --l.live;
  Object* object = record.object;
  object->dispose();  // may release further objects; our record stays (not yet quarantined)
  if (l.quarantine_limit == 0) {
    // Looked up again because dispose() may have erased other records in nested releases. With no
    // quarantine the memory goes at once, so a later use reads as an unknown object.
    auto again = l.records.find(ref);
    free_record(again->second);
    l.records.erase(again);
    return;
  }
  l.quarantine.push_back(ref);
  trim_quarantine(l);
}

// The live object as a T, or nullptr after a fault (wrong type included).
template <typename T>
const T* typed(CFTypeRef ref, const char* call) {
  // live_object() has already recorded the fault for NULL, unknown or released references, so only
  // the wrong type is reported here.
  const Object* object = live_object(ref, call);
  if (object == nullptr) return nullptr;
  auto* result = dynamic_cast<const T*>(object);
  if (result == nullptr) fault(std::string(call) + ": wrong type: " + object->describe());
  return result;
}

bool equal_locked(CFTypeRef cf1, CFTypeRef cf2, const char* call) {
  // Both references are looked up before either result is tested, so two bad arguments give two
  // faults.
  const Object* a = live_object(cf1, call);
  const Object* b = live_object(cf2, call);
  if (a == nullptr || b == nullptr) return false;
  // Identity comes before equals(), so a number holding NaN equals itself though its value
  // compares unequal.
  if (a == b) return true;
  // The equals() overrides static_cast their argument, so the type check has to come first.
  if (a->type_id() != b->type_id()) return false;
  return a->equals(*b);
}

// CFNumberGetValue into a signed integer type: the value truncated toward zero (wrapped from a
// wider integer, clamped from a double, 0 for NaN), and whether that lost nothing.
template <typename I>
Boolean store_integer(const Number& number, void* out) {
  // The upper bound is tested as -low because the largest int64_t has no exact double, while 2^63
  // does. For int32_t, 2147483648.0 is >= -low, so it becomes 2147483647 and is not exact;
  // -2147483648.0 passes both tests and is exact.
  constexpr auto low = static_cast<double>(std::numeric_limits<I>::min());  // -2^(bits-1), exact
  I value = 0;
  bool exact = false;
  if (const std::optional<int64_t>& integer = number.integer()) {
    // Wraps modulo the width: 4294967297 stored as int32_t gives 1, and exact is false.
    value = static_cast<I>(*integer);
    exact = *integer >= std::numeric_limits<I>::min() && *integer <= std::numeric_limits<I>::max();
  } else if (double d = number.value(); !std::isnan(d)) {
    double whole = std::trunc(d);
    if (whole < low) {
      value = std::numeric_limits<I>::min();
    } else if (whole >= -low) {
      value = std::numeric_limits<I>::max();
    } else {
      // Both bounds are checked by now, and converting an out-of-range double would be undefined.
      // For 3.9 this stores 3 and exact stays false.
      value = static_cast<I>(whole);
      exact = whole == d;
    }
  }
  // Copied bytewise, so out needs room for the type but no particular alignment. It is written
  // even when the result is false.
  std::memcpy(out, &value, sizeof value);
  return exact;
}

// Runs the observer with the lock held. The recursive mutex lets it call back into these functions
// on the same thread, while other threads wait until it returns.
void notify(const char* call) {
  Ledger& l = ledger();
  if (l.observer) l.observer(call);
}

}  // namespace

// ---- Objects ----

bool String::equals(const Object& other) const {
  // Compares UTF-16 units with no normalisation, so a precomposed letter and its decomposed form
  // differ.
  return units_ == static_cast<const String&>(other).units_;
}

std::string String::describe() const {
  std::string text = unicode::utf8_from_utf16_lossy(units_);
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return "string \"" + text + "\"";
}

// Builds the C string on first use and keeps it in the object, because callers receive a bare
// pointer that has to stay valid as long as the string does. The cache is filled from a const
// method, so the caller must hold the lock. Text with a unit of 0x80 or above yields nullptr. Text
// with an embedded NUL, such as "a\0b", is returned only if nul_too is set, and a C reader then
// sees just "a".
const char* String::cstring_ptr(bool nul_too) const {
  if (!cstring_ready_) {
    cstring_ready_ = true;
    cstring_simple_ =
        std::all_of(units_.begin(), units_.end(), [](char16_t u) { return u < 0x80; });
    cstring_nul_ = std::find(units_.begin(), units_.end(), char16_t{0}) != units_.end();
    if (cstring_simple_) {
      for (char16_t u : units_) cstring_.push_back(static_cast<char>(u));
    }
  }
  return cstring_simple_ && (nul_too || !cstring_nul_) ? cstring_.c_str() : nullptr;
}

// Compares item by item, in order. Two NULL items match through the pointer test; a NULL against
// an object does not, and is settled before equal_locked() would record a fault for it.
bool Array::equals(const Object& other) const {
  const auto& theirs = static_cast<const Array&>(other).items_;
  if (theirs.size() != items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == theirs[i]) continue;
    if (items_[i] == nullptr || theirs[i] == nullptr) return false;
    if (!equal_locked(items_[i], theirs[i], "CFEqual (array item)")) return false;
  }
  return true;
}

std::string Array::describe() const {
  return "array of " + std::to_string(items_.size());
}

// Gives back the retains make_array() took. The list is cleared because the object lingers in
// quarantine and must not hold on to references it no longer owns; a released array is therefore
// described as "array of 0".
void Array::dispose() {
  for (CFTypeRef item : items_) {
    if (item != nullptr) release_locked(item, "CFRelease (array item)");
  }
  items_.clear();
}

bool Number::equals(const Object& other) const {
  const auto& theirs = static_cast<const Number&>(other);
  // Two integers are compared exactly, since past 2^53 neighbours can round to the same double:
  // 9007199254740992 and 9007199254740993 must stay different.
  if (integer_ && theirs.integer_) return *integer_ == *theirs.integer_;
  return value_ == theirs.value_;
}

std::string Number::describe() const {
  return "number " + (integer_ ? std::to_string(*integer_) : std::to_string(value_));
}

std::string Dictionary::describe() const {
  return "dictionary of " + std::to_string(entries_.size());
}

// Gives back the retains make_dictionary() took, skipping the NULL keys and values it did not
// retain.
void Dictionary::dispose() {
  for (auto& [key, value] : entries_) {
    if (key != nullptr) release_locked(key, "CFRelease (dictionary key)");
    if (value != nullptr) release_locked(value, "CFRelease (dictionary value)");
  }
  entries_.clear();
}

// All four parts count, including those a point or size does not use.
bool Value::equals(const Object& other) const {
  const auto& theirs = static_cast<const Value&>(other);
  return kind_ == theirs.kind_ && std::equal(parts_, parts_ + 4, theirs.parts_);
}

std::string Value::describe() const {
  return "value kind " + std::to_string(kind_) + " (" + std::to_string(parts_[0]) + ", " +
         std::to_string(parts_[1]) + ")";
}

// ---- Ledger ----

std::unique_lock<std::recursive_mutex> lock() {
  return std::unique_lock<std::recursive_mutex>(ledger().mutex);
}

// Returns raw memory for an object of the given size. With reuse on, it takes a fitting block from
// the quarantine, so a stale pointer can come to name a new object. It takes no lock itself, so
// the caller must hold it.
Block allocate_block(std::size_t size, CFTypeID type) {
  Ledger& l = ledger();
  if (l.reuse != AddressReuse::off) {
    // Newest first, so the address released last is the first to come back.
    for (auto it = l.quarantine.rbegin(); it != l.quarantine.rend(); ++it) {
      auto found = l.records.find(*it);
      if (found == l.records.end()) continue;
      Record& record = found->second;
      if (record.block.capacity < size) continue;
      if (l.reuse == AddressReuse::same_type && record.type != type) continue;
      Block block = record.block;
      // The old object was disposed at its release but not destroyed; that has to happen before a
      // new one is built in its memory. Its record and quarantine entry go too, or
      // trim_quarantine() could later free the block under the new object.
      record.object->~Object();
      l.records.erase(found);
      // erase() needs a forward iterator, and a reverse iterator's base() lies one past its
      // element; stepping once first makes base() point at the element itself.
      l.quarantine.erase(std::next(it).base());
      return block;
    }
  }
  // Rounded up so that a freed block fits more than its own type when reuse is on.
  std::size_t capacity = std::max<std::size_t>(64, (size + 15) / 16 * 16);
  return Block{::operator new(capacity), capacity};
}

// The object starts with one retain, which belongs to its creator. Assigning through the index
// replaces whatever record the address might have had.
void register_object(Object* object, Block block) {
  Ledger& l = ledger();
  l.records[object] = Record{object, block, object->type_id(), 1, true};
  ++l.live;
}

// The result is borrowed: another thread could release the object once the lock is dropped, so
// callers that read from it hold lock() around both steps.
const Object* live_object(CFTypeRef ref, const char* call) {
  auto guard = lock();
  if (const Object* constant = immortal_object(ref)) return constant;
  Record* record = live_record(ledger(), ref, call);
  return record == nullptr ? nullptr : record->object;
}

CFTypeRef retain(CFTypeRef ref) {
  auto guard = lock();
  return retain_locked(ref, "retain");
}

void release(CFTypeRef ref) {
  auto guard = lock();
  release_locked(ref, "release");
}

void fault(std::string message) {
  auto guard = lock();
  Ledger& l = ledger();
  ++l.fault_count;
  if (l.fault_messages.size() < kKeptFaultMessages) l.fault_messages.push_back(std::move(message));
}

// A query that records no fault: NULL, unknown and released references all give 0.
long retain_count(CFTypeRef ref) {
  auto guard = lock();
  if (immortal(ref)) return kImmortal;
  auto found = ledger().records.find(ref);
  if (found == ledger().records.end() || !found->second.live) return 0;
  return found->second.retains;
}

bool is_live(CFTypeRef ref) {
  return retain_count(ref) != 0;
}

std::size_t live_count() {
  auto guard = lock();
  return ledger().live;
}

// Borrowed references in no particular order; constants and booleans are not listed.
std::vector<CFTypeRef> live_objects() {
  auto guard = lock();
  std::vector<CFTypeRef> result;
  for (const auto& [ref, record] : ledger().records) {
    if (record.live) result.push_back(ref);
  }
  return result;
}

// Accepts released and unknown references without recording a fault, so it can be used while
// reporting one.
std::string describe(CFTypeRef ref) {
  auto guard = lock();
  if (ref == nullptr) return "NULL";
  if (const Object* constant = immortal_object(ref)) return constant->describe();
  auto found = ledger().records.find(ref);
  if (found == ledger().records.end()) return "unknown object " + address(ref);
  std::string text = found->second.object->describe();
  if (!found->second.live) text = "released " + text;
  return text;
}

std::size_t fault_count() {
  auto guard = lock();
  return ledger().fault_count;
}

std::vector<std::string> faults() {
  auto guard = lock();
  return ledger().fault_messages;
}

// Returns an empty string when nothing is live and no fault was recorded. Beyond the kept messages
// it gives a count: 130 faults list 100 and add "and 30 more faults".
std::string audit() {
  auto guard = lock();
  Ledger& l = ledger();
  std::string report;
  for (const auto& [ref, record] : l.records) {
    if (!record.live) continue;
    report += "leaked: " + record.object->describe() + " at " + address(ref) + " (" +
              std::to_string(record.retains) + " retains)\n";
  }
  for (const auto& message : l.fault_messages) report += "fault: " + message + "\n";
  if (l.fault_count > l.fault_messages.size()) {
    report += "and " + std::to_string(l.fault_count - l.fault_messages.size()) + " more faults\n";
  }
  return report;
}

// Takes effect at once: lowering the limit frees the oldest entries here. At 0 nothing is kept,
// which also leaves allocate_block() nothing to reuse.
void set_quarantine_limit(std::size_t limit) {
  auto guard = lock();
  ledger().quarantine_limit = limit;
  trim_quarantine(ledger());
}

std::size_t quarantine_limit() {
  auto guard = lock();
  return ledger().quarantine_limit;
}

void set_address_reuse(AddressReuse mode) {
  auto guard = lock();
  ledger().reuse = mode;
}

void set_cstring_ptr_policy(CStringPtr policy) {
  auto guard = lock();
  ledger().cstring = policy;
}

// Affects CFStringCreateWithBytes only; make_string() and constant_string() still succeed.
void fail_string_creations(int count) {
  auto guard = lock();
  ledger().string_failures = count;
}

void set_call_observer(std::function<void(const char*)> observer) {
  auto guard = lock();
  ledger().observer = std::move(observer);
}

// Takes the lock itself, so the type ID calls, which touch no object, need no guard of their own.
void notify_call(const char* call) {
  auto guard = lock();
  notify(call);
}

// Frees every counted object, live ones included, so references to them must not be used
// afterwards. Constant strings stay valid and the observer stays set.
void reset() {
  auto guard = lock();
  Ledger& l = ledger();
  // Does not call dispose(): its nested releases could erase records while this loop walks the
  // map, and the items are freed here anyway.
  for (auto& [ref, record] : l.records) free_record(record);
  l.records.clear();
  l.quarantine.clear();
  l.live = 0;
  l.quarantine_limit = kDefaultQuarantine;
  l.reuse = AddressReuse::off;
  l.cstring = CStringPtr::ascii;
  l.string_failures = 0;
  l.fault_count = 0;
  l.fault_messages.clear();
}

// ---- Creators and readers ----

CFStringRef make_string(std::u16string_view units) {
  return as_ref<CFStringRef>(create<String>(std::u16string(units)));
}

// Invalid UTF-8 gives nullptr without a fault, which CFStringCreateWithBytes passes on as its
// ordinary failure result.
CFStringRef make_string(std::string_view utf8) {
  auto units = unicode::utf16_from_utf8(utf8);
  if (!units) return nullptr;
  return as_ref<CFStringRef>(create<String>(std::move(*units)));
}

// The array takes a retain of its own on each item, so the caller keeps, and must still release,
// its own. An item listed twice is retained twice, matching the releases in Array::dispose().
CFArrayRef make_array(const std::vector<CFTypeRef>& items) {
  auto guard = lock();
  for (CFTypeRef item : items) {
    if (item != nullptr) retain_locked(item, "make_array");
  }
  return as_ref<CFArrayRef>(create<Array>(items));
}

CFTypeRef make_number(double value) {
  return as_ref<CFTypeRef>(create<Number>(value));
}

CFTypeRef make_integer(int64_t value) {
  return as_ref<CFTypeRef>(create<Number>(value));
}

// Retains keys and values alike. Duplicate keys are not merged; CFDictionaryGetValue returns the
// first match.
CFDictionaryRef make_dictionary(const Dictionary::Entries& entries) {
  auto guard = lock();
  for (const auto& [key, value] : entries) {
    if (key != nullptr) retain_locked(key, "make_dictionary");
    if (value != nullptr) retain_locked(value, "make_dictionary");
  }
  return as_ref<CFDictionaryRef>(create<Dictionary>(entries));
}

// The string goes into the constants maps instead of the records, so retains and releases leave it
// alone and audit() never calls it leaked.
CFStringRef constant_string(std::string_view utf8) {
  auto guard = lock();
  Ledger& l = ledger();
  std::optional<std::u16string> units = unicode::utf16_from_utf8(utf8);
  if (!units) {
    fault("constant_string: invalid UTF-8");
    return nullptr;
  }
  auto found = l.constants_by_text.find(*units);
  if (found != l.constants_by_text.end()) return found->second;
  const Object* object = new String(*units);
  auto ref = as_ref<CFStringRef>(object);
  l.constants.emplace(ref, object);
  // Has to be the last use of units, because the text is moved into the map.
  l.constants_by_text.emplace(std::move(*units), ref);
  return ref;
}

AXValueRef make_point(double x, double y) {
  return make_value(kAXValueCGPointType, x, y);
}

AXValueRef make_size(double width, double height) {
  return make_value(kAXValueCGSizeType, width, height);
}

AXValueRef make_value(AXValueType kind, double a, double b, double c, double d) {
  return as_ref<AXValueRef>(create<Value>(kind, a, b, c, d));
}

CFTypeRef make_opaque(std::string label) {
  return as_ref<CFTypeRef>(create<Opaque>(std::move(label)));
}

CFBooleanRef true_boolean() {
  return as_ref<CFBooleanRef>(&g_true);
}
CFBooleanRef false_boolean() {
  return as_ref<CFBooleanRef>(&g_false);
}

// Returns a copy, so the text can be used after the lock is dropped. Anything but a live string
// gives nullopt with no fault; a boolean fails the first cast and then has no record.
std::optional<std::u16string> string_units(CFTypeRef ref) {
  auto guard = lock();
  if (auto* constant = dynamic_cast<const String*>(immortal_object(ref))) return constant->units();
  auto found = ledger().records.find(ref);
  if (found == ledger().records.end() || !found->second.live) return std::nullopt;
  auto* string = dynamic_cast<const String*>(found->second.object);
  if (string == nullptr) return std::nullopt;
  return string->units();
}

std::optional<std::string> string_utf8(CFTypeRef ref) {
  auto units = string_units(ref);
  if (!units) return std::nullopt;
  return unicode::utf8_from_utf16_lossy(*units);
}

}  // namespace platform_cf

// ---- The platform's C calls ----

using platform_cf::Array;
using platform_cf::String;

extern "C" {

// Address constants, so no other initializer can see them unset.
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(&platform_cf::g_true);
const CFAllocatorRef kCFAllocatorDefault = nullptr;

// Returns 0 after a fault. The observer hears of the call before the argument is checked, here and
// in the calls below, so failed calls are seen too.
CFTypeID CFGetTypeID(CFTypeRef cf) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFGetTypeID");
  const platform_cf::Object* object = platform_cf::live_object(cf, "CFGetTypeID");
  return object == nullptr ? 0 : object->type_id();
}

CFTypeRef CFRetain(CFTypeRef cf) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFRetain");
  return platform_cf::retain_locked(cf, "CFRetain");
}

// NULL is a fault here, as it is an error on the platform; callers must test for it first.
void CFRelease(CFTypeRef cf) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFRelease");
  platform_cf::release_locked(cf, "CFRelease");
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFEqual");
  return platform_cf::equal_locked(cf1, cf2, "CFEqual");
}

CFTypeID CFArrayGetTypeID(void) {
  platform_cf::notify_call("CFArrayGetTypeID");
  return platform_cf::kArrayTypeID;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFArrayGetCount");
  const Array* a = platform_cf::typed<Array>(array, "CFArrayGetCount");
  return a == nullptr ? 0 : static_cast<CFIndex>(a->items().size());
}

// The item is borrowed, not retained: a caller that needs it after the array is released must
// CFRetain it. NULL can mean a fault or a stored NULL item.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFArrayGetValueAtIndex");
  const Array* a = platform_cf::typed<Array>(array, "CFArrayGetValueAtIndex");
  if (a == nullptr) return nullptr;
  if (index < 0 || static_cast<std::size_t>(index) >= a->items().size()) {
    platform_cf::fault("CFArrayGetValueAtIndex: index " + std::to_string(index) + " out of " +
                       std::to_string(a->items().size()));
    return nullptr;
  }
  return a->items()[static_cast<std::size_t>(index)];
}

CFTypeID CFDictionaryGetTypeID(void) {
  platform_cf::notify_call("CFDictionaryGetTypeID");
  return platform_cf::kDictionaryTypeID;
}

// A linear search in entry order, by pointer first and then by CFEqual's rules, so an equal string
// in another object finds the entry. The value is borrowed, and a stored NULL looks the same as a
// missing key.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFDictionaryGetValue");
  const auto* d = platform_cf::typed<platform_cf::Dictionary>(dictionary, "CFDictionaryGetValue");
  if (d == nullptr) return nullptr;
  if (key == nullptr) {
    platform_cf::fault("CFDictionaryGetValue: NULL key");
    return nullptr;
  }
  for (const auto& [entry_key, value] : d->entries()) {
    if (entry_key == key ||
        (entry_key != nullptr &&
         platform_cf::equal_locked(entry_key, key, "CFDictionaryGetValue (key)"))) {
      return value;
    }
  }
  return nullptr;
}

CFTypeID CFNumberGetTypeID(void) {
  platform_cf::notify_call("CFNumberGetTypeID");
  return platform_cf::kNumberTypeID;
}

// The result says whether the conversion lost nothing, not whether value_out was written: 2.5 read
// as a 32-bit integer stores 2 and returns false. After a fault nothing is written.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value_out) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFNumberGetValue");
  const auto* n = platform_cf::typed<platform_cf::Number>(number, "CFNumberGetValue");
  if (n == nullptr) return false;
  if (value_out == nullptr) {
    platform_cf::fault("CFNumberGetValue: NULL output");
    return false;
  }
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return platform_cf::store_integer<int32_t>(*n, value_out);
    case kCFNumberSInt64Type:
      return platform_cf::store_integer<int64_t>(*n, value_out);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double value = n->value();
      std::memcpy(value_out, &value, sizeof value);
      if (!n->integer()) return true;
      // 2^63 is the first double past the range: a value there has no int64 to compare with.
      return value < 9223372036854775808.0 && static_cast<int64_t>(value) == *n->integer();
    }
    default:
      platform_cf::fault("CFNumberGetValue: unsupported type " + std::to_string(type));
      return false;
  }
}

CFTypeID CFBooleanGetTypeID(void) {
  platform_cf::notify_call("CFBooleanGetTypeID");
  return platform_cf::kBooleanTypeID;
}

CFTypeID CFStringGetTypeID(void) {
  platform_cf::notify_call("CFStringGetTypeID");
  return platform_cf::kStringTypeID;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex byte_count,
                                    CFStringEncoding encoding, Boolean is_external_representation) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFStringCreateWithBytes");
  auto& l = platform_cf::ledger();
  // Forced failures come before the argument checks, so such a call returns NULL without a fault
  // even if its arguments are bad.
  if (l.string_failures > 0) {
    --l.string_failures;
    return nullptr;
  }
  if (byte_count < 0 || (bytes == nullptr && byte_count > 0)) {
    platform_cf::fault("CFStringCreateWithBytes: bad byte range");
    return nullptr;
  }
  if (encoding != kCFStringEncodingUTF8) {
    platform_cf::fault("CFStringCreateWithBytes: unsupported encoding " + std::to_string(encoding));
    return nullptr;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(byte_count));
  // A leading byte order mark is dropped only for an external representation; otherwise it stays
  // in the text as U+FEFF.
  if (is_external_representation && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return platform_cf::make_string(text);
}

// Counts UTF-16 units, so a character outside the basic plane counts as 2.
CFIndex CFStringGetLength(CFStringRef string) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFStringGetLength");
  const String* s = platform_cf::typed<String>(string, "CFStringGetLength");
  return s == nullptr ? 0 : static_cast<CFIndex>(s->units().size());
}

// Subtracts rather than adding location and length, whose sum could overflow. With length 5, (3,
// 2) and (5, 0) fit but (3, 3) does not. The tests run in order, so length - location is not
// negative when it is reached.
static bool range_fits(const String& s, CFRange range, const char* call) {
  auto length = static_cast<CFIndex>(s.units().size());
  if (range.location < 0 || range.length < 0 || range.location > length ||
      range.length > length - range.location) {
    platform_cf::fault(std::string(call) + ": range (" + std::to_string(range.location) + ", " +
                       std::to_string(range.length) + ") outside length " + std::to_string(length));
    return false;
  }
  return true;
}

// Copies units without a terminator; the buffer must have room for range.length of them. A NULL
// buffer is accepted for an empty range.
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFStringGetCharacters");
  const String* s = platform_cf::typed<String>(string, "CFStringGetCharacters");
  if (s == nullptr || !range_fits(*s, range, "CFStringGetCharacters")) return;
  if (buffer == nullptr) {
    if (range.length > 0) platform_cf::fault("CFStringGetCharacters: NULL buffer");
    return;
  }
  const char16_t* first = s->units().data() + range.location;
  std::copy(first, first + range.length, buffer);
}

// NULL is an ordinary answer here, so callers need a fallback such as CFStringGetBytes. The
// pointer belongs to the string and must not be used after its release.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFStringGetCStringPtr");
  const String* s = platform_cf::typed<String>(string, "CFStringGetCStringPtr");
  if (s == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  if (platform_cf::ledger().cstring == platform_cf::CStringPtr::never) return nullptr;
  return s->cstring_ptr(platform_cf::ledger().cstring == platform_cf::CStringPtr::eight_bit);
}

// Returns the number of UTF-16 units converted, while used_buffer_length receives the number of
// bytes. With a NULL buffer it only measures, and max_buffer_length is ignored. For U+00E9 then
// U+20AC (2 and 3 bytes) and a buffer of 4, it writes 2 bytes and returns 1; with a NULL buffer it
// reports 5 bytes and returns 2.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 loss_byte, Boolean, UInt8* buffer, CFIndex max_buffer_length,
                         CFIndex* used_buffer_length) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("CFStringGetBytes");
  // Set before any check, so the early returns leave a defined count.
  if (used_buffer_length != nullptr) *used_buffer_length = 0;
  const String* s = platform_cf::typed<String>(string, "CFStringGetBytes");
  if (s == nullptr || !range_fits(*s, range, "CFStringGetBytes")) return 0;
  if (encoding != kCFStringEncodingUTF8) {
    platform_cf::fault("CFStringGetBytes: unsupported encoding " + std::to_string(encoding));
    return 0;
  }
  if (buffer != nullptr && max_buffer_length < 0) {
    platform_cf::fault("CFStringGetBytes: negative buffer length");
    return 0;
  }
  const std::u16string& units = s->units();
  auto i = static_cast<std::size_t>(range.location);
  const std::size_t end = i + static_cast<std::size_t>(range.length);
  CFIndex used = 0;
  std::string bytes;
  while (i < end) {
    // A pair split by the end of the range is two unpaired halves, as the platform reads it.
    std::optional<unicode::Decoded> next =
        unicode::decode_utf16(std::u16string_view(units).substr(0, end), i);
    std::size_t width = next ? next->length : 1;
    bytes.clear();
    if (next) {
      unicode::append_utf8(bytes, next->code_point);
    } else {
      // With no loss byte the conversion stops at an unpaired half; the smaller return value tells
      // the caller where.
      if (loss_byte == 0) break;
      bytes.push_back(static_cast<char>(loss_byte));
    }
    auto size = static_cast<CFIndex>(bytes.size());
    if (buffer != nullptr) {
      // Stops before a character that does not fit whole, so the output never ends inside a UTF-8
      // sequence. Comparing with the room left also avoids an overflowing sum.
      if (size > max_buffer_length - used) break;
      std::memcpy(buffer + used, bytes.data(), bytes.size());
    }
    used += size;
    i += width;
  }
  if (used_buffer_length != nullptr) *used_buffer_length = used;
  return static_cast<CFIndex>(i - static_cast<std::size_t>(range.location));
}

CFTypeID AXUIElementGetTypeID(void) {
  platform_cf::notify_call("AXUIElementGetTypeID");
  return platform_cf::kAXUIElementTypeID;
}

Boolean AXValueGetValue(AXValueRef value, AXValueType type, void* value_out) {
  auto guard = platform_cf::lock();
  platform_cf::notify_call("AXValueGetValue");
  const platform_cf::Object* object = platform_cf::live_object(value, "AXValueGetValue");
  auto* v = dynamic_cast<const platform_cf::Value*>(object);
  if (v == nullptr) return false;  // another type of object is not a value of that kind
  if (value_out == nullptr) {
    platform_cf::fault("AXValueGetValue: NULL output");
    return false;
  }
  // A point and a size have the same layout, yet asking for one as the other returns false. That
  // is an answer, not a fault.
  if (v->kind() != type) return false;
  const double* parts = v->parts();
  switch (type) {
    case kAXValueCGPointType:
    case kAXValueCGSizeType:
      std::memcpy(value_out, parts, 2 * sizeof(double));
      return true;
    case platform_cf::kAXValueCGRectType:
      std::memcpy(value_out, parts, 4 * sizeof(double));
      return true;
    case platform_cf::kAXValueCFRangeType: {
      // The parts are doubles but a CFRange holds integers, so each is converted; copying the
      // bytes as for a point would give meaningless numbers.
      CFRange range{static_cast<CFIndex>(parts[0]), static_cast<CFIndex>(parts[1])};
      std::memcpy(value_out, &range, sizeof range);
      return true;
    }
    default:
      return false;
  }
}

}  // extern "C"
