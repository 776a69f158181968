// The CoreFoundation object model: strings, arrays, dictionaries, numbers, values, booleans and
// the ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform_cf/cf.h"

namespace {

using platform_cf::audit;
using platform_cf::retain_count;

// Exercises the CoreFoundation calls together with the ledger behind them, which tracks live
// objects, their retains and any misuse. A test starts from a reset ledger and has to end with an
// empty audit, so it must release what it creates. Tests that misuse objects on purpose collect
// the recorded faults through take_faults, which also resets the ledger, before the fixture audits
// it. Results are checked three ways: by the values read back, by retain counts, and by the number
// and sometimes the text of the faults.
class CfTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_cf::reset(); }
  void TearDown() override {
    // The audit has to come before the reset, which would wipe the leaks and faults it reports.
    EXPECT_EQ(audit(), "");
    platform_cf::reset();
  }
  // Faults a test provoked on purpose, then a clean ledger for the end-of-test audit.
  std::vector<std::string> take_faults() {
    // Copied out first, because the reset below empties the ledger's list.
    auto found = platform_cf::faults();
    auto live = platform_cf::live_count();
    // Objects must be released before faults are taken, or the reset would hide a leak. An EXPECT
    // is needed here, since a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(live, 0u) << audit();
    platform_cf::reset();
    return found;
  }
};

// Passes the length explicitly, so a NUL inside the text is kept. The caller owns the result and
// must release it; invalid UTF-8 gives null.
CFStringRef utf8_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// Asks for the length first and sizes the buffer to it, as CFStringGetCharacters writes the units
// without a terminator. UniChar and char16_t are both 16 bits wide, which the cast relies on.
std::u16string characters(CFStringRef s) {
  std::u16string out(static_cast<std::size_t>(CFStringGetLength(s)), u'\0');
  CFStringGetCharacters(s, CFRange{0, CFStringGetLength(s)},
                        reinterpret_cast<UniChar*>(out.data()));
  return out;
}

// Lengths count UTF-16 units, not bytes or characters: the four bytes of U+1F600 must report 2.
// The last case spells out its length of 3, because a string built from the bare literal would end
// at the NUL.
TEST_F(CfTest, StringsFromUtf8KeepUtf16Units) {
  struct Case {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"AXPress", u"AXPress"},
      {"\xC3\xA9", u"\u00E9"},              // two bytes, one unit
      {"\xE2\x82\xAC", u"\u20AC"},          // three bytes, one unit
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // four bytes, a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    CFStringRef s = utf8_string(c.utf8);
    ASSERT_NE(s, nullptr) << c.utf8;
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    EXPECT_EQ(CFStringGetLength(s), static_cast<CFIndex>(c.units.size())) << c.utf8;
    EXPECT_EQ(characters(s), c.units) << c.utf8;
    CFRelease(s);
  }
}

TEST_F(CfTest, InvalidUtf8GivesNoString) {
  const char* invalid[] = {
      "\x80",              // continuation without a lead
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong slash
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE2\x82",          // cut short
      "ok\xFF",            // never a UTF-8 byte
  };
  for (const char* text : invalid) EXPECT_EQ(utf8_string(text), nullptr) << text;
  // A rejected string must not leave a half-made object in the ledger.
  EXPECT_EQ(platform_cf::live_count(), 0u);
}

TEST_F(CfTest, GetBytesSizesConvertsAndStops) {
  // "a", U+00E9 (2 bytes), U+1F600 (4 bytes as a pair), lone high surrogate, "z".
  const std::u16string units = u"a\u00E9\U0001F600\xD800z";
  // Six units: "a" at 0, U+00E9 at 1, the pair at 2 and 3, the lone surrogate at 4 and "z" at 5.
  // The ranges in the table refer to these positions.
  CFStringRef s = platform_cf::make_string(std::u16string_view(units));
  const CFIndex length = CFStringGetLength(s);
  ASSERT_EQ(length, 6);

  // converted counts UTF-16 units taken in, bytes is the UTF-8 put out. With a loss byte all 6
  // units give 1 + 2 + 4 + 1 + 1 = 9 bytes; a loss of 0 stops at the lone surrogate after 4 units
  // and 7 bytes. In the half pair case "a" and U+00E9 fill 3 of 6 bytes, and the pair needs 4
  // more, so only 2 units are converted.
  struct Case {
    const char* what;
    CFRange range;
    UInt8 loss;
    bool with_buffer;
    CFIndex capacity;
    CFIndex converted;
    std::string bytes;
  } cases[] = {
      {"size query, loss byte", {0, 6}, '?', false, 0, 6, "a\xC3\xA9\xF0\x9F\x98\x80?z"},
      {"size query stops at the surrogate", {0, 6}, 0, false, 0, 4, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"fill with loss byte", {0, 6}, '?', true, 64, 6, "a\xC3\xA9\xF0\x9F\x98\x80?z"},
      {"fill stops at the surrogate", {0, 6}, 0, true, 64, 4, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"no half character", {0, 6}, '?', true, 2, 1, "a"},
      {"no half pair", {0, 6}, '?', true, 6, 2, "a\xC3\xA9"},
      {"pair cut by the range", {2, 1}, '?', true, 8, 1, "?"},
      {"empty range", {3, 0}, 0, true, 8, 0, ""},
      {"tail range", {5, 1}, 0, true, 8, 1, "z"},
  };
  for (const auto& c : cases) {
    // Filled with a marker byte so that a write just past the reported end shows up. At 64 bytes
    // the buffer is longer than any expected result, so that next byte exists.
    std::string buffer(64, '\x55');
    // Starts at a value no call may report, so a call that never sets it fails the comparison.
    CFIndex used = -1;
    CFIndex converted = CFStringGetBytes(
        s, c.range, kCFStringEncodingUTF8, c.loss, false,
        c.with_buffer ? reinterpret_cast<UInt8*>(buffer.data()) : nullptr, c.capacity, &used);
    EXPECT_EQ(converted, c.converted) << c.what;
    EXPECT_EQ(used, static_cast<CFIndex>(c.bytes.size())) << c.what;
    if (c.with_buffer) {
      EXPECT_EQ(buffer.substr(0, c.bytes.size()), c.bytes) << c.what;
      EXPECT_EQ(buffer[c.bytes.size()], '\x55') << c.what << ": wrote past what it reported";
    }
  }
  CFRelease(s);
}

TEST_F(CfTest, CStringPtrOnlyForPlainAscii) {
  CFStringRef ascii = utf8_string("AXPress");
  CFStringRef accented = utf8_string("caf\xC3\xA9");
  CFStringRef with_nul = utf8_string(std::string_view("a\0b", 3));
  ASSERT_NE(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), "AXPress");
  EXPECT_EQ(CFStringGetCStringPtr(accented, kCFStringEncodingUTF8), nullptr);
  // A C string pointer would end at the embedded NUL and lose the "b" without a sign, so null is
  // the answer.
  EXPECT_EQ(CFStringGetCStringPtr(with_nul, kCFStringEncodingUTF8), nullptr);
  // Under this policy even plain ASCII yields null, the answer callers must be ready for by
  // copying the bytes instead.
  platform_cf::set_cstring_ptr_policy(platform_cf::CStringPtr::never);
  EXPECT_EQ(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), nullptr);
  for (CFStringRef s : {ascii, accented, with_nul}) CFRelease(s);
}

TEST_F(CfTest, OutOfRangeStringReadsAreFaultsNotCrashes) {
  CFStringRef s = utf8_string("abc");
  UniChar units[8] = {};
  // Units 2 and 3 are asked for, but "abc" ends at 2. This is the first of three faults; the
  // negative location and the null string are the others.
  CFStringGetCharacters(s, CFRange{2, 2}, units);
  CFIndex used = 7;
  EXPECT_EQ(CFStringGetBytes(s, CFRange{-1, 1}, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used),
            0);
  // The failed read still overwrites the 7, so a caller that looks only at the used count sees
  // nothing to read.
  EXPECT_EQ(used, 0);
  EXPECT_EQ(CFStringGetLength(nullptr), 0);
  CFRelease(s);
  EXPECT_EQ(take_faults().size(), 3u);
}

TEST_F(CfTest, LedgerCountsRetainsAndCatchesOverRelease) {
  CFStringRef s = utf8_string("x");
  EXPECT_EQ(platform_cf::live_count(), 1u);
  EXPECT_EQ(retain_count(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(retain_count(s), 2);
  CFRelease(s);
  CFRelease(s);
  EXPECT_EQ(retain_count(s), 0);
  EXPECT_EQ(platform_cf::live_count(), 0u);
  EXPECT_EQ(platform_cf::fault_count(), 0u);

  // From here on the pointer is used only as an address. The ledger still remembers the released
  // object, which lets it report an over-release or a use of a released object and not merely an
  // unknown one.
  CFRelease(s);                   // over-release
  EXPECT_EQ(CFGetTypeID(s), 0u);  // use after release
  CFRetain(s);                    // retain of a dead object
  int stranger = 0;
  CFRelease(&stranger);  // never an object
  CFRelease(nullptr);
  // Five faults in call order: the over-release, the type query, the retain, the stranger and the
  // null. Index 3 below is therefore the stranger.
  auto found = take_faults();
  ASSERT_EQ(found.size(), 5u);
  EXPECT_NE(found[0].find("over-release"), std::string::npos) << found[0];
  EXPECT_NE(found[1].find("use of released"), std::string::npos) << found[1];
  EXPECT_NE(found[3].find("unknown object"), std::string::npos) << found[3];
}

TEST_F(CfTest, AuditNamesLeaks) {
  CFStringRef s = utf8_string("leaky");
  // The audit calls any object still alive leaked, so it is taken here while the string is held;
  // the release afterwards keeps the fixture's own audit empty.
  std::string report = audit();
  EXPECT_NE(report.find("leaked: string \"leaky\""), std::string::npos) << report;
  CFRelease(s);
}

TEST_F(CfTest, QuarantineIsBoundedAndProductionFreesAtOnce) {
  platform_cf::set_quarantine_limit(2);
  std::vector<CFTypeRef> gone;
  for (int i = 0; i < 4; ++i) {
    gone.push_back(platform_cf::make_number(i));
    CFRelease(gone.back());
  }
  // The two most recent are still known as released; the older ones are forgotten.
  EXPECT_EQ(platform_cf::describe(gone[3]).rfind("released", 0), 0u);
  // rfind with position 0 matches only at the start, which makes this a test for a prefix.
  EXPECT_EQ(platform_cf::describe(gone[0]).rfind("unknown", 0), 0u);

  // With no quarantine a released object is forgotten at once, so a second release can only be
  // reported against an unknown object. That is the single fault expected at the end; describing a
  // forgotten address adds none.
  platform_cf::set_quarantine_limit(0);
  CFTypeRef n = platform_cf::make_number(1);
  CFRelease(n);
  EXPECT_EQ(platform_cf::describe(n).rfind("unknown", 0), 0u);
  CFRelease(n);  // still caught, as an unknown object
  EXPECT_EQ(take_faults().size(), 1u);
}

TEST_F(CfTest, AddressReuseModes) {
  // Off: quarantined memory is never handed out again.
  CFTypeRef first = platform_cf::make_number(1);
  CFRelease(first);
  CFTypeRef second = platform_cf::make_number(2);
  EXPECT_NE(second, first);
  CFRelease(second);

  platform_cf::set_address_reuse(platform_cf::AddressReuse::same_type);
  CFTypeRef number = platform_cf::make_number(3);
  CFRelease(number);
  // Made while the number's block is the one most recently released, so a string that ignored the
  // type rule would be likely to land on it.
  CFStringRef string = utf8_string("other type");  // does not take the number's block
  EXPECT_NE(static_cast<CFTypeRef>(string), number);
  CFTypeRef again = platform_cf::make_number(4);
  EXPECT_EQ(again, number);
  // The reused address starts with a count of its own; nothing carries over from the object that
  // was there before.
  EXPECT_EQ(retain_count(again), 1);
  // The block held 3 before it was reused for 4, so comparing it with a fresh 3 would succeed if
  // the old contents had survived.
  CFTypeRef three = platform_cf::make_number(3);
  EXPECT_FALSE(CFEqual(again, three)) << "a new object, not the old one";
  CFRelease(three);
  CFRelease(again);
  CFRelease(string);

  platform_cf::set_address_reuse(platform_cf::AddressReuse::any);
  CFStringRef freed = utf8_string("s");
  CFRelease(freed);
  CFTypeRef next = platform_cf::make_number(5);
  // Here a number takes over the block a string has just given up, which the same_type mode does
  // not allow.
  EXPECT_EQ(next, static_cast<CFTypeRef>(freed));
  CFRelease(next);
}

TEST_F(CfTest, ArraysRetainItemsAndReleaseThemOnce) {
  CFStringRef a = utf8_string("a");
  CFTypeRef n = platform_cf::make_number(7);
  CFArrayRef array = platform_cf::make_array({a, n, a});
  // One retain from its creation and one for each of the two slots it fills: 1 + 2 = 3. Releasing
  // the array must give back both slots' retains.
  EXPECT_EQ(retain_count(a), 3);
  EXPECT_EQ(retain_count(n), 2);
  EXPECT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
  ASSERT_EQ(CFArrayGetCount(array), 3);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), static_cast<CFTypeRef>(a));
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), n);
  EXPECT_EQ(retain_count(a), 3) << "reading an item borrows it";
  CFRelease(array);
  EXPECT_EQ(retain_count(a), 1);
  EXPECT_EQ(retain_count(n), 1);
  CFRelease(a);
  CFRelease(n);

  CFArrayRef empty = platform_cf::make_array({});
  // Reading index 0 of an empty array and asking a string for an array's count both answer
  // harmless values, null and 0, yet each is recorded as a fault.
  EXPECT_EQ(CFArrayGetValueAtIndex(empty, 0), nullptr);
  CFStringRef not_array = utf8_string("not an array");
  EXPECT_EQ(CFArrayGetCount(reinterpret_cast<CFArrayRef>(not_array)), 0);
  CFRelease(not_array);
  CFRelease(empty);
  EXPECT_EQ(take_faults().size(), 2u);
}

TEST_F(CfTest, EqualityByValue) {
  CFStringRef a1 = utf8_string("same");
  CFStringRef a2 = utf8_string("same");
  CFStringRef b = utf8_string("other");
  CFTypeRef n = platform_cf::make_number(1);
  EXPECT_NE(a1, a2);
  EXPECT_TRUE(CFEqual(a1, a2));
  EXPECT_FALSE(CFEqual(a1, b));
  // Comparing objects of different types is an ordinary "no" and not misuse; a recorded fault
  // would fail the audit after the test.
  EXPECT_FALSE(CFEqual(a1, n));
  EXPECT_TRUE(CFEqual(kCFBooleanTrue, platform_cf::true_boolean()));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, platform_cf::false_boolean()));
  for (CFTypeRef r : {CFTypeRef(a1), CFTypeRef(a2), CFTypeRef(b), n}) CFRelease(r);
}

TEST_F(CfTest, BooleansAreImmortalSingletons) {
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  EXPECT_EQ(CFGetTypeID(platform_cf::false_boolean()), CFBooleanGetTypeID());
  EXPECT_NE(kCFBooleanTrue, platform_cf::false_boolean());
  CFRetain(kCFBooleanTrue);
  CFRelease(kCFBooleanTrue);
  // One release more than there were retains. On a counted object holding only these retains this
  // would be an over-release; for the singletons neither call changes the count.
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(retain_count(kCFBooleanTrue), platform_cf::kImmortal);
  EXPECT_EQ(platform_cf::live_count(), 0u);
}

TEST_F(CfTest, ValuesAnswerOnlyTheirOwnKind) {
  AXValueRef point = platform_cf::make_point(1.5, -2);
  AXValueRef size = platform_cf::make_size(3, 4);
  CFStringRef string = utf8_string("not a value");
  CGPoint p{9, 9};
  CGSize z{9, 9};
  EXPECT_TRUE(AXValueGetValue(point, kAXValueCGPointType, &p));
  EXPECT_EQ(p.x, 1.5);
  EXPECT_EQ(p.y, -2);
  EXPECT_TRUE(AXValueGetValue(size, kAXValueCGSizeType, &z));
  EXPECT_EQ(z.width, 3);
  EXPECT_EQ(z.height, 4);
  // Restores the marker values, so the failing reads below can be shown to leave the output
  // untouched.
  p = {9, 9};
  EXPECT_FALSE(AXValueGetValue(size, kAXValueCGPointType, &p));
  EXPECT_FALSE(AXValueGetValue(reinterpret_cast<AXValueRef>(string), kAXValueCGPointType, &p));
  EXPECT_EQ(p.x, 9) << "nothing written on failure";
  EXPECT_EQ(platform_cf::fault_count(), 0u) << "a wrong object is an answer, not a fault";
  for (CFTypeRef r : {CFTypeRef(point), CFTypeRef(size), CFTypeRef(string)}) CFRelease(r);
}

TEST_F(CfTest, ObserverHearsCallsAndCreationCanFail) {
  std::vector<std::string> heard;
  platform_cf::set_call_observer([&](const char* call) { heard.emplace_back(call); });
  // Applies to the next creation only: the first string fails, the second succeeds. The observer
  // hears the failed call as well, which is why the creation is listed twice and the release once.
  platform_cf::fail_string_creations(1);
  EXPECT_EQ(utf8_string("x"), nullptr);
  CFStringRef s = utf8_string("x");
  ASSERT_NE(s, nullptr);
  CFRelease(s);
  // The observer refers to the local list, so it has to be removed before the test returns and the
  // fixture goes on working with the ledger.
  platform_cf::set_call_observer(nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"CFStringCreateWithBytes", "CFStringCreateWithBytes",
                                             "CFRelease"}));
}

TEST_F(CfTest, NumbersConvertAndSayWhetherNothingWasLost) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2^53, up to which a double holds every integer exactly. The next one, 2^53 + 1, has no double
  // of its own, so that conversion must report a loss.
  constexpr int64_t kBig = int64_t{1} << 53;
  // The exact flags are the expected return values. The numbers beside them are what must be
  // written even when the flag is false, because a lossy conversion still delivers a result.
  struct Case {
    const char* what;
    CFTypeRef number;
    bool int32_exact;
    int32_t int32;
    bool int64_exact;
    int64_t int64;
    bool double_exact;
  };
  // Integers and doubles lose differently. An integer keeps its low 32 bits: 2^32 becomes 0, the
  // largest int64 becomes -1 and 2^53 + 1 becomes 1. A double is cut towards zero and then
  // clamped: -2.75 becomes -2, and 3e9 becomes the largest int32. 2^63 is one more than an int64
  // can hold, so it too is clamped and inexact, and NaN becomes 0.
  std::vector<Case> cases{
      {"a small integer", platform_cf::make_integer(-7), true, -7, true, -7, true},
      {"an integer past 32 bits", platform_cf::make_integer(int64_t{1} << 32), false, 0, true,
       int64_t{1} << 32, true},
      {"the largest int64", platform_cf::make_integer(std::numeric_limits<int64_t>::max()), false,
       -1, true, std::numeric_limits<int64_t>::max(), false},
      {"an integer a double cannot hold", platform_cf::make_integer(kBig + 1), false, 1, true,
       kBig + 1, false},
      {"a whole double", platform_cf::make_number(41.0), true, 41, true, 41, true},
      {"a fraction, truncated", platform_cf::make_number(-2.75), false, -2, false, -2, true},
      {"a double past 32 bits, clamped", platform_cf::make_number(3e9), false,
       std::numeric_limits<int32_t>::max(), true, 3000000000, true},
      {"a double past 64 bits, clamped", platform_cf::make_number(-1e300), false,
       std::numeric_limits<int32_t>::min(), false, std::numeric_limits<int64_t>::min(), true},
      {"2^63 exactly", platform_cf::make_number(9223372036854775808.0), false,
       std::numeric_limits<int32_t>::max(), false, std::numeric_limits<int64_t>::max(), true},
      {"NaN", platform_cf::make_number(nan), false, 0, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto number = static_cast<CFNumberRef>(c.number);
    EXPECT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
    // A starting value that no case expects, so an output left unwritten is noticed, also in the
    // cases that expect 0.
    int32_t int32 = 12345;
    EXPECT_EQ(bool(CFNumberGetValue(number, kCFNumberSInt32Type, &int32)), c.int32_exact);
    EXPECT_EQ(int32, c.int32);
    int64_t int64 = 12345;
    EXPECT_EQ(bool(CFNumberGetValue(number, kCFNumberSInt64Type, &int64)), c.int64_exact);
    EXPECT_EQ(int64, c.int64);
    double d = 0;
    EXPECT_EQ(bool(CFNumberGetValue(number, kCFNumberFloat64Type, &d)), c.double_exact);
    // The table created these numbers and each is owned once, so the loop releases them as it
    // goes.
    CFRelease(number);
  }
}

TEST_F(CfTest, NumberMisuseIsAFault) {
  CFTypeRef number = platform_cf::make_integer(1);
  CFStringRef text = utf8_string("1");
  int64_t out = 0;
  EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(number), 5 /* float32 */, &out));
  EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, nullptr));
  // The text "1" is not parsed as a number: an object of the wrong type is a fault here, unlike in
  // AXValueGetValue, where it is a plain false.
  EXPECT_FALSE(CFNumberGetValue(reinterpret_cast<CFNumberRef>(text), kCFNumberSInt64Type, &out));
  CFRelease(number);
  CFRelease(text);
  EXPECT_EQ(take_faults().size(), 3u);
}

TEST_F(CfTest, DictionariesFindKeysByEqualityAndOwnTheirEntries) {
  CFStringRef key = utf8_string("kCGWindowNumber");
  CFTypeRef value = platform_cf::make_integer(41);
  CFTypeRef other = platform_cf::make_integer(42);
  CFTypeRef stranger = platform_cf::make_opaque("not a string");
  // A key of another type and a later duplicate: neither is what a lookup finds.
  CFDictionaryRef dictionary =
      platform_cf::make_dictionary({{stranger, nullptr}, {key, value}, {key, other}});
  // The dictionary holds its own retain on the key, so the test can give up its reference at once.
  CFRelease(stranger);
  EXPECT_EQ(CFGetTypeID(dictionary), CFDictionaryGetTypeID());
  // One retain is the test's own and two belong to the entries, as the duplicate key is kept and
  // retained although lookups never reach it.
  EXPECT_EQ(retain_count(key), 3);
  EXPECT_EQ(retain_count(value), 2);

  // The constant key and a string made afresh with the same text both find the first entry.
  CFStringRef constant = platform_cf::constant_string("kCGWindowNumber");
  CFStringRef fresh = utf8_string("kCGWindowNumber");
  CFStringRef absent = utf8_string("kCGWindowName");
  EXPECT_EQ(CFDictionaryGetValue(dictionary, constant), value);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, fresh), value);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, absent), nullptr);
  CFRelease(fresh);
  CFRelease(absent);
  CFRelease(key);
  CFRelease(value);
  // The dictionary now holds the last retains on the keys and values, so releasing it has to free
  // them all. The looked-up values were only borrowed and need no release, and the constant key is
  // never counted.
  CFRelease(other);
  CFRelease(dictionary);
  EXPECT_EQ(audit(), "");  // every key and value went with the dictionary
}

TEST_F(CfTest, ConstantStringsOutliveResetAndAreNeverCounted) {
  CFStringRef constant = platform_cf::constant_string("kCGWindowBounds");
  // Asking twice for the same text gives the same object, not an equal copy.
  EXPECT_EQ(platform_cf::constant_string("kCGWindowBounds"), constant);
  EXPECT_EQ(platform_cf::live_count(), 0u);
  CFRelease(CFRetain(constant));
  // Resets in the middle of the test on purpose: code that keeps a constant's pointer across a
  // reset must still find the same text behind it.
  platform_cf::reset();
  EXPECT_EQ(retain_count(constant), platform_cf::kImmortal);
  EXPECT_EQ(platform_cf::string_utf8(constant), "kCGWindowBounds");
  CFStringRef same = utf8_string("kCGWindowBounds");
  EXPECT_TRUE(CFEqual(constant, same));
  CFRelease(same);
}

TEST_F(CfTest, DictionaryMisuseIsAFault) {
  CFArrayRef array = platform_cf::make_array({});
  CFDictionaryRef dictionary = platform_cf::make_dictionary({});
  // The array stands in for the dictionary and also serves as a key, so the wrong container type
  // is the fault; the second lookup has a proper dictionary but a null key.
  EXPECT_EQ(CFDictionaryGetValue(reinterpret_cast<CFDictionaryRef>(array), array), nullptr);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, nullptr), nullptr);
  CFRelease(array);
  CFRelease(dictionary);
  EXPECT_EQ(take_faults().size(), 2u);
}

TEST_F(CfTest, OneLockServesManyThreads) {
  CFStringRef shared = utf8_string("shared");
  std::vector<std::thread> threads;
  // Four threads make 2000 rounds each. A round adds two retains to the shared string, its own and
  // the array's, and gives both back, so after 8000 rounds the count must be 1 again; a lost
  // update would leave another number.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        CFRetain(shared);
        CFArrayRef array = platform_cf::make_array({shared});
        CFStringRef own = utf8_string("own");
        // Recorded in the ledger rather than through a test macro; the fixture's audit then fails
        // the test.
        if (!CFEqual(CFArrayGetValueAtIndex(array, 0), shared)) platform_cf::fault("lost item");
        CFRelease(own);
        CFRelease(array);
        CFRelease(shared);
      }
    });
  }
  // The count is read only after all threads have ended, and destroying a thread that was not
  // joined would terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(retain_count(shared), 1);
  CFRelease(shared);
}

}  // namespace
