/*
 * Pins down the exact text the JSON writer produces, since equal values must give equal bytes.
 * Tables fix the expected text for chosen doubles, integers, strings and containers, while a
 * randomized test checks rules that hold for any finite double. Most cases go through
 * to_json_text(), which returns a new string; the last one uses write_json(), which adds to a
 * string the caller already has.
 */
#include "src/mac_wire/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace mac_wire {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

TEST(JsonWriter, WritesDoublesShortestWithPlainOrExponentForm) {
  // The cases sit close to both limits of the plain form. 1e-5 is written as 0.00001 but 9.5e-6
  // keeps an exponent, and 9999999999999998.0 is the last double below 1e16. Plain numbers always
  // have a fraction, so 17 becomes "17.0", while a one-digit mantissa stands alone, as in "1e-6".
  const DoubleCase cases[] = {
      {17.0, "17.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.25, "-1.25"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {0.00123, "0.00123"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {-1e-5, "-0.00001"},
      {9.5e-6, "9.5e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-6, "-2.5e-6"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {12345678901234568.0, "1.2345678901234568e+16"},
      {2.5e20, "2.5e+20"},
      {1e21, "1e+21"},
      {-1e100, "-1e+100"},
      {1.0000000000000002, "1.0000000000000002"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.value)), c.text) << "value " << c.value;
  }
}

// Whatever the double, the text reads back as the same bits, uses exponent form exactly outside
// 1e-5 <= |v| < 1e16, and carries no superfluous zero.
TEST(JsonWriter, DoublesRoundTripAcrossTheRange) {
  // The fixed seed gives the same bit sequence in each run, so a failure can be repeated.
  std::mt19937_64 bits(20240611);
  std::uniform_real_distribution<double> decades(-30.0, 30.0);
  for (int i = 0; i < 200000; ++i) {
    double value = 0;
    if (i % 2 == 0) {
      // Raw bit patterns reach the whole exponent range, subnormals included. Patterns for NaN and
      // infinity are skipped because they are written as null and cannot be read back.
      value = std::bit_cast<double>(bits());
      if (!std::isfinite(value)) continue;
    } else {
      // Dense around the two boundaries of the plain form.
      value = std::pow(10.0, decades(bits)) * ((bits() & 1) ? -1.0 : 1.0);
    }
    const std::string text = to_json_text(Json(value));
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing bits also tells -0.0 from 0.0, which compare equal as doubles.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;

    const double magnitude = std::fabs(value);
    // Zero lies below 1e-5 but is still written in plain form.
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    const auto e = text.find('e');
    if (plain) {
      ASSERT_EQ(e, std::string::npos) << text;
      const auto point = text.find('.');
      ASSERT_NE(point, std::string::npos) << text;
      const std::string fraction = text.substr(point + 1);
      ASSERT_FALSE(fraction.empty()) << text;
      // A lone "0" is the required fraction of a whole number, as in "17.0"; otherwise a trailing
      // zero, as in "1.50", is refused.
      ASSERT_TRUE(fraction == "0" || fraction.back() != '0') << text;
    } else {
      ASSERT_NE(e, std::string::npos) << text;
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      // This is the first digit after the exponent's sign. In "1e-7" it is the 7; a padded "1e-07"
      // would fail here.
      ASSERT_NE(text[e + 2], '0') << text;
      const std::string mantissa = text.substr(0, e);
      // An exponent form has no forced fraction, so both "1.0e-7" and "1.e-7" fail these two
      // checks.
      ASSERT_NE(mantissa.back(), '0') << text;
      ASSERT_NE(mantissa.back(), '.') << text;
    }
  }
}

TEST(JsonWriter, NonFiniteDoublesBecomeNull) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_json_text(Json(inf)), "null");
  // A non-finite element becomes null and is not dropped, so the elements after it keep their
  // positions.
  EXPECT_EQ(to_json_text(Json(JsonArray{Json(-inf), Json(1.0)})), "[null,1.0]");
}

TEST(JsonWriter, WritesIntegersPlain) {
  EXPECT_EQ(to_json_text(Json(0)), "0");
  EXPECT_EQ(to_json_text(Json(-1)), "-1");
  // The extremes catch a detour through another type: the lowest value has no positive counterpart
  // in 64 signed bits, the highest unsigned value does not fit a signed one, and a double would
  // round them.
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_json_text(Json(uint32_t{4294967295u})), "4294967295");
  EXPECT_EQ(to_json_text(Json(int16_t{-7})), "-7");
}

TEST(JsonWriter, WritesLiteralsAndEmptyContainers) {
  EXPECT_EQ(to_json_text(Json()), "null");
  EXPECT_EQ(to_json_text(Json(true)), "true");
  EXPECT_EQ(to_json_text(Json(false)), "false");
  EXPECT_EQ(to_json_text(Json(JsonArray{})), "[]");
  EXPECT_EQ(to_json_text(Json(JsonObject{})), "{}");
  // The empty literal must come out as a string; a character pointer also converts to bool, which
  // would give true.
  EXPECT_EQ(to_json_text(Json(JsonArray{Json(), Json(JsonArray{}), Json("")})), "[null,[],\"\"]");
}

struct StringCase {
  std::string value;
  std::string text;
};

TEST(JsonWriter, EscapesStringsExactly) {
  // Five control characters have short escapes and the others use four lowercase hex digits, while
  // the slash and 0x7f pass through unchanged. Replacement counts bytes, not sequences: the
  // encoded surrogate ED A0 80 gives three replacement characters, and the cut-off E2 82 gives
  // two.
  const StringCase cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x07\x0b\x0e\x1f", R"("\u0001\u0007\u000b\u000e\u001f")"},
      {"\x1a", R"("\u001a")"},
      {"/", "\"/\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
      {" a\"b\\c ", R"(" a\"b\\c ")"},
      // Bytes that are not well-formed UTF-8 are each written as U+FFFD.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\x80", "\"\xef\xbf\xbd\""},
      {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.value)), c.text) << "value " << testing::PrintToString(c.value);
  }
  // Every control character has exactly one written form, and none is passed through raw.
  for (int c = 0; c < 0x20; ++c) {
    // The string is built from a single character, so the NUL at c = 0 is kept as content.
    const std::string text = to_json_text(Json(std::string(1, static_cast<char>(c))));
    for (const char written : text) EXPECT_GE(static_cast<unsigned char>(written), 0x20) << c;
  }
}

TEST(JsonWriter, WritesObjectKeysInByteOrderAtEveryLevel) {
  JsonObject inner;
  // Keys are added out of order on purpose. The expected order compares unsigned bytes: the empty
  // key, "B" (0x42), "_" (0x5f), "a" (0x61), "aa", "z", then 0xc3. With signed bytes the last one
  // would sort before "B".
  inner.emplace("z", 1);
  inner.emplace("\xc3\xa9", 2);  // é sorts after every ASCII key
  inner.emplace("B", 3);
  inner.emplace("_", 4);
  inner.emplace("a", 5);
  inner.emplace("aa", 6);
  inner.emplace("", 7);
  JsonObject outer;
  outer.emplace("result", JsonArray{Json(inner), Json(JsonObject{{"y", 1}, {"x", 2}})});
  outer.emplace("ok", true);
  outer.emplace("code\n", "c");
  // The objects inside the array are sorted as well, and a key is escaped just like a string
  // value.
  EXPECT_EQ(to_json_text(Json(outer)),
            "{\"code\\n\":\"c\",\"ok\":true,\"result\":[{\"\":7,\"B\":3,\"_\":4,\"a\":5,\"aa\":6,"
            "\"z\":1,\"\xc3\xa9\":2},{\"x\":2,\"y\":1}]}");
}

TEST(JsonWriter, AppendsToExistingText) {
  // Text already in the buffer must survive, so a caller can build a longer line around a value.
  std::string out = "prefix:";
  write_json(Json(JsonArray{Json(1), Json("a")}), out);
  EXPECT_EQ(out, "prefix:[1,\"a\"]");
}

}  // namespace
}  // namespace mac_wire
