// Our CoreFoundation object model: the reference-counted objects behind the platform's C calls
// (CFRetain, CFRelease, CFGetTypeID, CFEqual, strings, arrays, dictionaries, booleans, numbers,
// point and size values) for the backends that stand in for the real frameworks (platform_sim,
// platform_linux).
//
// The C symbols of platform_macos/ax/api.h that belong to this model are defined here with C
// linkage: every CF* call, kCFBooleanTrue, kCFAllocatorDefault, AXValueGetValue and
// AXUIElementGetTypeID. The backends define the remaining AX* calls over their own element type,
// a subclass of Object whose type id is kAXUIElementTypeID.
//
// Every object lives in one ledger, guarded by one recursive mutex. The ledger never trusts a
// pointer: each call first looks the reference up, so NULL, a stranger's pointer, a released
// object or an object of the wrong type is recorded as a fault and answered with a safe value
// (NULL, 0, false) instead of undefined behaviour. Tests end with audit() == "": nothing alive
// beyond what they expect and no fault recorded.
//
// Released objects are quarantined (memory kept, marked dead, the last quarantine_limit() of
// them), so a second release or a use after release is caught as a fault rather than touching
// another object. With a limit of 0 (the production policy) an object is freed at its last
// release and only its address is forgotten.
//
// Address reuse (off by default): the real allocator hands a freed block to the next object of
// the same size. In AddressReuse::same_type mode the next object of a type takes the address of
// the most recently released object of that type (when it was quarantined); AddressReuse::any
// does the same for the next object of any type that fits the freed block.
//
// Strings are UTF-16 code units, so lengths and unpaired surrogates behave as on the platform.
// CFStringGetCStringPtr answers a pointer to the UTF-8 text for strings of ASCII characters
// without NUL (the platform gives a direct buffer only for such simple strings) and NULL for all
// others; set_cstring_ptr_policy(CStringPtr::never) makes it always NULL, and
// CStringPtr::eight_bit gives one for ASCII strings that hold NUL too, as the platform's 8-bit
// strings can (a reader that takes it as a C string loses the rest). CFStringGetBytes
// supports kCFStringEncodingUTF8 only: it converts whole characters (a surrogate pair is one
// character of four bytes), stops when the buffer is full, and treats an unpaired surrogate as
// unconvertible: with loss byte 0 it stops there, otherwise that byte is written in its place.
// With a NULL buffer it reports the bytes needed. The external-representation flag is ignored for
// UTF-8 (no byte-order mark is written or expected).
//
// Example (a backend's element type):
//
//   class MyElement final : public platform_cf::Object {
//    public:
//     static constexpr CFTypeID kTypeID = platform_cf::kAXUIElementTypeID;
//     explicit MyElement(int id) : Object(kTypeID), id_(id) {}
//     bool equals(const Object& other) const override {
//       auto* e = dynamic_cast<const MyElement*>(&other);
//       return e != nullptr && e->id_ == id_;
//     }
//     std::string describe() const override { return "element " + std::to_string(id_); }
//    private:
//     int id_;
//   };
//   AXUIElementRef ref = platform_cf::as_ref<AXUIElementRef>(platform_cf::create<MyElement>(7));
//   ...
//   if (auto* e = platform_cf::live_as<MyElement>(ref, "AXUIElementGetPid")) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_macos/ax/api.h"

namespace platform_cf {

// Type ids. The CF ones match the platform's numbering; the others are ours.
inline constexpr CFTypeID kStringTypeID = 7;
inline constexpr CFTypeID kDictionaryTypeID = 18;
inline constexpr CFTypeID kArrayTypeID = 19;
inline constexpr CFTypeID kBooleanTypeID = 21;
inline constexpr CFTypeID kNumberTypeID = 22;
inline constexpr CFTypeID kAXValueTypeID = 0x1001;
inline constexpr CFTypeID kAXUIElementTypeID = 0x1002;  // shared by every backend's element type
inline constexpr CFTypeID kOpaqueTypeID = 0x1003;       // "some other object" for tests

// The platform's error codes beyond success, by their numeric values: what both backends answer
// with when a call cannot be served.
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorActionUnsupported = -25206;
inline constexpr AXError kAXErrorNoValue = -25212;

// AXValue kinds beyond point and size, for "a value of another kind".
inline constexpr AXValueType kAXValueCGRectType = 3;
inline constexpr AXValueType kAXValueCFRangeType = 4;

// Base of every object. Subclasses declare `static constexpr CFTypeID kTypeID` and pass it on.
class Object {
 public:
  explicit constexpr Object(CFTypeID type) : type_(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID type_id() const { return type_; }
  // CFEqual; only called with another live object of the same type id.
  virtual bool equals(const Object& other) const { return this == &other; }
  // For fault and leak messages.
  virtual std::string describe() const { return "object"; }
  // Called once, under the ledger lock, at the last release: give back the references this
  // object holds (it may call release()). The C++ destructor runs later, when the memory is freed.
  virtual void dispose() {}

 private:
  CFTypeID type_;
};

class String final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kStringTypeID;
  explicit String(std::u16string units) : Object(kTypeID), units_(std::move(units)) {}
  const std::u16string& units() const { return units_; }
  bool equals(const Object& other) const override;
  std::string describe() const override;
  // NUL-terminated UTF-8 for ASCII strings without NUL (with `nul_too`, for those with NUL as
  // well), else nullptr; built once.
  const char* cstring_ptr(bool nul_too = false) const;

 private:
  std::u16string units_;
  mutable std::string cstring_;
  mutable bool cstring_ready_ = false;
  mutable bool cstring_simple_ = false;  // ASCII
  mutable bool cstring_nul_ = false;     // and holds U+0000
};

class Array final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kArrayTypeID;
  // Takes over one retain on every non-null item.
  explicit Array(std::vector<CFTypeRef> items) : Object(kTypeID), items_(std::move(items)) {}
  const std::vector<CFTypeRef>& items() const { return items_; }
  bool equals(const Object& other) const override;
  std::string describe() const override;
  void dispose() override;

 private:
  std::vector<CFTypeRef> items_;
};

class BooleanObject final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kBooleanTypeID;
  explicit constexpr BooleanObject(bool value) : Object(kTypeID), value_(value) {}
  bool value() const { return value_; }
  std::string describe() const override { return value_ ? "true" : "false"; }

 private:
  bool value_;
};

// A number holds a 64-bit integer or a double, as the platform's numbers hold their value in the
// type they were made with; CFNumberGetValue converts from that.
class Number final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kNumberTypeID;
  explicit Number(double value) : Object(kTypeID), value_(value) {}
  explicit Number(int64_t value)
      : Object(kTypeID), value_(static_cast<double>(value)), integer_(value) {}
  double value() const { return value_; }
  const std::optional<int64_t>& integer() const { return integer_; }
  bool equals(const Object& other) const override;
  std::string describe() const override;

 private:
  double value_;
  std::optional<int64_t> integer_;  // set when made from an integer
};

// Keys and values each hold one retain; a key is looked up with CFEqual. Entries keep the order
// given (a later duplicate key is never found).
class Dictionary final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kDictionaryTypeID;
  using Entries = std::vector<std::pair<CFTypeRef, CFTypeRef>>;
  // Takes over one retain on every non-null key and value.
  explicit Dictionary(Entries entries) : Object(kTypeID), entries_(std::move(entries)) {}
  const Entries& entries() const { return entries_; }
  std::string describe() const override;
  void dispose() override;

 private:
  Entries entries_;
};

class Value final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kAXValueTypeID;
  Value(AXValueType kind, double a, double b, double c = 0, double d = 0)
      : Object(kTypeID), kind_(kind), parts_{a, b, c, d} {}
  AXValueType kind() const { return kind_; }
  const double* parts() const { return parts_; }
  bool equals(const Object& other) const override;
  std::string describe() const override;

 private:
  AXValueType kind_;
  double parts_[4];
};

class Opaque final : public Object {
 public:
  static constexpr CFTypeID kTypeID = kOpaqueTypeID;
  explicit Opaque(std::string label) : Object(kTypeID), label_(std::move(label)) {}
  std::string describe() const override { return "opaque " + label_; }

 private:
  std::string label_;
};

// ---- The ledger ----

enum class AddressReuse { off, same_type, any };
// ascii: for ASCII strings without U+0000; never; eight_bit: for every ASCII string, U+0000
// included, as the platform's 8-bit strings have it (read as a C string, it ends at the first NUL).
enum class CStringPtr { ascii, never, eight_bit };

// The one lock of the model. Backends may hold it around their own state (it is recursive).
std::unique_lock<std::recursive_mutex> lock();

// Memory for a new object of `type` and `size` bytes, honouring the reuse mode; used by create().
struct Block {
  void* memory;
  std::size_t capacity;
};
Block allocate_block(std::size_t size, CFTypeID type);
// Files a constructed object with one retain; used by create().
void register_object(Object* object, Block block);

// A new object with one retain, owned by the caller.
template <typename T, typename... Args>
T* create(Args&&... args) {
  auto guard = lock();
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  Block block = allocate_block(sizeof(T), T::kTypeID);
  T* object = new (block.memory) T(std::forward<Args>(args)...);
  register_object(object, block);
  return object;
}

template <typename Ref>
Ref as_ref(const Object* object) {
  return static_cast<Ref>(static_cast<const void*>(object));
}

// The live object behind `ref`, or nullptr after recording a fault that names `call` (NULL, an
// unknown pointer, a released object). The two booleans are live objects.
const Object* live_object(CFTypeRef ref, const char* call);
// The same, then nullptr without a fault when the object is not a T.
template <typename T>
const T* live_as(CFTypeRef ref, const char* call) {
  return dynamic_cast<const T*>(live_object(ref, call));
}

// Reference counting without a call-log entry (for backends and tests). Faults as CFRetain.
CFTypeRef retain(CFTypeRef ref);
void release(CFTypeRef ref);

// Records a fault: tests fail on any.
void fault(std::string message);

// Inspection.
inline constexpr long kImmortal = -1;  // retain_count of the two booleans
// Retains of a live object, kImmortal for the booleans, 0 for released or unknown references.
long retain_count(CFTypeRef ref);
bool is_live(CFTypeRef ref);
std::size_t live_count();  // booleans not counted
std::vector<CFTypeRef> live_objects();
std::string describe(CFTypeRef ref);
std::size_t fault_count();
std::vector<std::string> faults();  // the first 100 messages
// "" when no object is alive and no fault was recorded; otherwise one line per leak and fault.
std::string audit();

// Policies.
void set_quarantine_limit(std::size_t limit);  // 0: free at the last release
std::size_t quarantine_limit();
void set_address_reuse(AddressReuse mode);
void set_cstring_ptr_policy(CStringPtr policy);
// The next `count` calls of CFStringCreateWithBytes answer NULL, as when memory is exhausted.
void fail_string_creations(int count);
// Told the name of every C call of this model as it is made (not of the C++ functions here).
void set_call_observer(std::function<void(const char*)> observer);
void notify_call(const char* call);  // for backends' own C calls

// Frees every object, live or quarantined, without disposing, forgets all faults and restores the
// default policies (quarantine 4096, no reuse, CStringPtr::ascii, no creation failures). The call
// observer stays.
void reset();

// ---- Creators for backends and tests; each answers one retain owned by the caller ----

CFStringRef make_string(std::u16string_view units);
// Invalid UTF-8 gives nullptr (no fault), as CFStringCreateWithBytes does.
CFStringRef make_string(std::string_view utf8);
// Retains every non-null item (a NULL item is kept as NULL, which no platform array holds).
CFArrayRef make_array(const std::vector<CFTypeRef>& items);
CFTypeRef make_number(double value);
CFTypeRef make_integer(int64_t value);
// Retains every non-null key and value.
CFDictionaryRef make_dictionary(const Dictionary::Entries& entries);
// A string that lives as long as the process, as the platform's constant strings (CFSTR) do:
// never counted as alive, never freed by reset(); the same text gives the same object.
CFStringRef constant_string(std::string_view utf8);
AXValueRef make_point(double x, double y);
AXValueRef make_size(double width, double height);
AXValueRef make_value(AXValueType kind, double a, double b, double c = 0, double d = 0);
CFTypeRef make_opaque(std::string label);
CFBooleanRef true_boolean();   // the same object as kCFBooleanTrue; immortal
CFBooleanRef false_boolean();  // immortal

// Readers for tests: the string's units or UTF-8 (unpaired surrogates as U+FFFD); empty optional
// for a reference that is not a live string (no fault).
std::optional<std::u16string> string_units(CFTypeRef ref);
std::optional<std::string> string_utf8(CFTypeRef ref);

}  // namespace platform_cf
