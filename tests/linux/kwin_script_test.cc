// What a KWin script of ours sends back, read into windows: values of the wrong type or out of
// range, X11 windows, a foreign nonce, too many windows, and two windows under one number.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform_linux/glib_ref.h"
#include "platform_linux/windows/kwin/script.h"

namespace {

namespace kwin = platform_linux::windows::kwin;
using platform_linux::Variant;
using platform_linux::windows::Rect;

// Builds replies in the shape a KWin script sends and checks what the parser keeps of them. A test
// makes its windows with plain, may swap single values with set, and has reply_of pack them beside
// a nonce; parse_script_reply then returns a list, or nothing when the reply as a whole is
// refused. Values start as floating GVariant references that reply_of uses up, so a Told goes into
// one reply only. The last tests leave replies aside and check the window number, the nonce and
// the script text directly.
constexpr const char* kNonce = "0123abcd";

// One window as the script tells it; each value a variant of whatever type the engine chose.
struct Told {
  // These pointers are floating references with no owner: copying a Told copies the pointers, not
  // the values, and no destructor frees them. Passing the same Told to reply_of twice would use
  // values the first reply already took.
  GVariant* id;
  GVariant* pid;
  GVariant* caption;
  // In the order x, y, width, height, so the cases below spoil a width through frame[2] and a
  // height through frame[3].
  std::vector<GVariant*> frame;  // four
  GVariant* x11;
};

// The final 0 is the X11 id and marks a native window. The pid goes in as an int32 and the frame
// as doubles, so a plain window already mixes the number types the parser has to accept.
Told plain(const std::string& id, double pid, const std::string& caption, Rect frame) {
  return {g_variant_new_string(id.c_str()),
          g_variant_new_int32(static_cast<int32_t>(pid)),
          g_variant_new_string(caption.c_str()),
          {g_variant_new_double(frame.x), g_variant_new_double(frame.y),
           g_variant_new_double(frame.width), g_variant_new_double(frame.height)},
          g_variant_new_double(0)};
}

// Puts `value` in `slot`, freeing what was there.
void set(GVariant*& slot, GVariant* value) {
  // Sinking turns the floating reference into an owned one, which the unref then drops, freeing a
  // value that will never reach a builder.
  g_variant_unref(g_variant_ref_sink(slot));
  slot = value;
}

// The reply of `windows` (whose values it takes); `extra_frames` adds values to the frame array
// alone.
Variant reply_of(const std::vector<Told>& windows, const char* nonce = kNonce,
                 int extra_frames = 0) {
  // Five parallel arrays in the order id, pid, caption, frame, X11 id, matching the signature
  // below. A window adds one value to each, but four to the frames.
  GVariantBuilder arrays[5];
  for (GVariantBuilder& array : arrays) g_variant_builder_init(&array, G_VARIANT_TYPE("av"));
  for (const Told& told : windows) {
    // Adding under "v" boxes the value, whatever its type, and sinks its floating reference: from
    // here on the builder owns it.
    g_variant_builder_add(&arrays[0], "v", told.id);
    g_variant_builder_add(&arrays[1], "v", told.pid);
    g_variant_builder_add(&arrays[2], "v", told.caption);
    for (GVariant* value : told.frame) g_variant_builder_add(&arrays[3], "v", value);
    g_variant_builder_add(&arrays[4], "v", told.x11);
  }
  // With one window and 4 extra values there are 8 frame values for 1 id: still a multiple of
  // four, so only a comparison with the number of ids shows the mismatch.
  for (int i = 0; i < extra_frames; ++i)
    g_variant_builder_add(&arrays[3], "v", g_variant_new_double(1));
  // g_variant_new ends the five builders and consumes their contents. Its result is floating too,
  // so it is sunk before Variant gets it.
  return Variant(g_variant_ref_sink(g_variant_new("(savavavavav)", nonce, &arrays[0], &arrays[1],
                                                  &arrays[2], &arrays[3], &arrays[4])));
}

TEST(KWinScriptReply, NativeWindowsUnderTheirFoldedIds) {
  Variant reply = reply_of({plain("{aaaa}", 4242, "axline fixture", {200, 150, 480, 560}),
                            plain("{bbbb}", 4243, "second", {-10, 5, 260, 124})});
  std::optional<std::vector<kwin::PlasmaWindow>> windows =
      kwin::parse_script_reply(reply.get(), kNonce);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  const kwin::PlasmaWindow& first = (*windows)[0];
  EXPECT_EQ(first.id, kwin::window_number("{aaaa}"));
  EXPECT_EQ(first.uuid, "{aaaa}");
  EXPECT_EQ(first.pid, 4242);
  EXPECT_TRUE(first.has_pid);
  EXPECT_EQ(first.title, "axline fixture");
  EXPECT_TRUE(first.has_geometry);
  EXPECT_EQ(first.geometry.x, 200);
  EXPECT_EQ(first.geometry.y, 150);
  EXPECT_EQ(first.geometry.width, 480);
  EXPECT_EQ(first.geometry.height, 560);
  // A window partly off the left or top of the screen has negative coordinates, which must come
  // through unchanged.
  EXPECT_EQ((*windows)[1].geometry.x, -10);
  EXPECT_NE(first.id, (*windows)[1].id);
}

TEST(KWinScriptReply, AWholeReplyThatCannotBeTrustedIsNoList) {
  struct Case {
    const char* name;
    Variant reply;
  };
  // The ids differ, "{0}", "{1}" and so on, because windows sharing a number are dropped and the
  // count would then no longer test the bound.
  auto windows_of = [](std::size_t count) {
    std::vector<Told> windows;
    for (std::size_t i = 0; i < count; ++i)
      windows.push_back(plain("{" + std::to_string(i) + "}", 100, "w", {0, 0, 10, 10}));
    return windows;
  };
  Case cases[] = {
      {"another listing's nonce", reply_of({plain("{a}", 100, "w", {0, 0, 10, 10})}, "ffff")},
      {"arrays of different lengths",
       reply_of({plain("{a}", 100, "w", {0, 0, 10, 10})}, kNonce, 4)},
      {"more windows than the bound", reply_of(windows_of(kwin::kMaxWindows + 1))},
      {"another type", Variant(g_variant_ref_sink(g_variant_new("(s)", kNonce)))},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(kwin::parse_script_reply(c.reply.get(), kNonce)) << c.name;
  EXPECT_FALSE(kwin::parse_script_reply(nullptr, kNonce));
  // Exactly the bound is a list.
  std::optional<std::vector<kwin::PlasmaWindow>> bound =
      kwin::parse_script_reply(reply_of(windows_of(kwin::kMaxWindows)).get(), kNonce);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->size(), kwin::kMaxWindows);
}

TEST(KWinScriptReply, EntriesOutOfRangeOrOfTheWrongTypeAreNoWindows) {
  struct Case {
    const char* name;
    Told told;
    bool listed;
    bool has_pid;
    bool has_geometry;
  };
  const Rect frame{0, 0, 100, 100};
  // Makes a fresh Told for each case, since the reply built from it consumes the values.
  auto with = [&](auto change) {
    Told told = plain("{x}", 100, "w", frame);
    change(told);
    return told;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two outcomes are told apart. A bad id, caption or X11 id drops the entry, while a bad pid or
  // frame keeps the window and clears only its own flag. A pid may come as a double if it is whole
  // and fits: 100 passes, 100.5 and 3e9 (above 2147483647) do not.
  Case cases[] = {
      {"an X11 window (the X server lists it)",
       with([](Told& t) { set(t.x11, g_variant_new_double(4194307)); }), false, false, false},
      {"an X11 id of the wrong type", with([](Told& t) { set(t.x11, g_variant_new_string("0")); }),
       false, false, false},
      {"an empty id", with([](Told& t) { set(t.id, g_variant_new_string("")); }), false, false,
       false},
      {"an id past its bound", with([](Told& t) {
         set(t.id, g_variant_new_string(std::string(kwin::kMaxUuidBytes + 1, 'u').c_str()));
       }),
       false, false, false},
      {"an id that is a number", with([](Told& t) { set(t.id, g_variant_new_double(7)); }), false,
       false, false},
      {"a caption past its bound", with([](Told& t) {
         set(t.caption, g_variant_new_string(std::string(kwin::kMaxTitleBytes + 1, 't').c_str()));
       }),
       false, false, false},
      {"a pid of 0", with([](Told& t) { set(t.pid, g_variant_new_int32(0)); }), true, false, true},
      {"a pid past INT32_MAX", with([](Told& t) { set(t.pid, g_variant_new_double(3e9)); }), true,
       false, true},
      {"a fractional pid", with([](Told& t) { set(t.pid, g_variant_new_double(100.5)); }), true,
       false, true},
      {"a pid as a string", with([](Told& t) { set(t.pid, g_variant_new_string("100")); }), true,
       false, true},
      {"a pid as a double", with([](Told& t) { set(t.pid, g_variant_new_double(100)); }), true,
       true, true},
      {"an empty width", with([](Told& t) { set(t.frame[2], g_variant_new_double(0)); }), true,
       true, false},
      {"a height past any screen",
       with([](Told& t) { set(t.frame[3], g_variant_new_double(70000)); }), true, true, false},
      {"a coordinate that is not a number",
       with([&](Told& t) { set(t.frame[0], g_variant_new_double(nan)); }), true, true, false},
      {"a coordinate past int32",
       with([](Told& t) { set(t.frame[1], g_variant_new_double(1e12)); }), true, true, false},
      {"a coordinate as a string",
       with([](Told& t) { set(t.frame[1], g_variant_new_string("1")); }), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<kwin::PlasmaWindow>> windows =
        kwin::parse_script_reply(reply_of({c.told}).get(), kNonce);
    ASSERT_TRUE(windows);
    // A dropped entry leaves an empty list, not a missing one: one bad window does not void the
    // reply.
    ASSERT_EQ(windows->size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ((*windows)[0].has_pid, c.has_pid);
    EXPECT_EQ((*windows)[0].has_geometry, c.has_geometry);
  }
}

// The twins stand first and third, so the first must be withdrawn after it was read, and a
// comparison of neighbours alone would miss them. Their differing pids and captions do not save
// them.
TEST(KWinScriptReply, TwoWindowsUnderOneNumberAreNeither) {
  // The same internal id twice is a collision whatever the hash.
  Variant reply = reply_of({plain("{same}", 100, "a", {0, 0, 10, 10}),
                            plain("{other}", 101, "b", {0, 0, 10, 10}),
                            plain("{same}", 102, "c", {0, 0, 10, 10})});
  std::optional<std::vector<kwin::PlasmaWindow>> windows =
      kwin::parse_script_reply(reply.get(), kNonce);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].uuid, "{other}");
}

// Empty input gives the hash's starting value, 2166136261. For "a" that value is xored with 0x61,
// then multiplied by 16777619 modulo 2^32, giving 0xe40c292c.
TEST(KWinScriptNumber, IsTheIdsFnv1aHash) {
  // FNV-1a of the id's bytes: the same in axline and axline-windows, whichever runs.
  EXPECT_EQ(kwin::window_number(""), 2166136261u);
  EXPECT_EQ(kwin::window_number("a"), 0xe40c292cu);
  EXPECT_EQ(kwin::window_number("{5754d9c7-71d8-42ee-8245-59dc73fc5ba9}"),
            kwin::window_number(std::string("{5754d9c7-71d8-42ee-8245-59dc73fc5ba9}")));
  EXPECT_NE(kwin::window_number("{a}"), kwin::window_number("{b}"));
}

// Every byte the source gives lands in the nonce, high digit first; a source that gives none
// makes no nonce (and so no listing), never one of zeros.
TEST(KWinScriptNonce, IsTheSourcesBytesInHexOrNothing) {
  // Byte i is i * 17 + 1: 0x01, 0x12, 0x23, up to 256 for i = 15, which wraps to 0x00.
  // Neighbouring digits differ, so swapped digits or a skipped byte would show in the text.
  auto counting = [](std::span<uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 17 + 1);
    return true;
  };
  EXPECT_EQ(kwin::make_nonce(counting), "0112233445566778899aabbccddeef00");
  EXPECT_EQ(kwin::make_nonce([](std::span<uint8_t>) { return false; }), std::nullopt);
  EXPECT_EQ(kwin::make_nonce(nullptr), std::nullopt);

  std::optional<std::string> fresh = kwin::make_nonce(kwin::system_entropy);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
  // Ties the two functions together: a nonce from make_nonce must be one that script_text accepts.
  EXPECT_TRUE(kwin::script_text(":1.42", *fresh)) << *fresh;
}

// Both values land inside quoted JavaScript strings, so a quote in either would end the string and
// run the rest as code. The name needs a colon and digits around its dots, which refuses
// "org.kde.KWin", ":1." and ":.4"; the nonce must be non-empty lowercase hex.
TEST(KWinScriptText, OnlyAUniqueNameAndHexNonceAreWrittenIntoTheScript) {
  struct Case {
    const char* destination;
    const char* nonce;
    bool written;
  };
  const Case cases[] = {
      {":1.42", "0123abcd", true},      {":12.3", "ff", true}, {"org.kde.KWin", "ff", false},
      {":1.42', 'x", "ff", false},      {":1.", "ff", false},  {":.4", "ff", false},
      {":1.4.2", "ff", true},           {":1.42", "", false},  {":1.42", "ABCD", false},
      {":1.42", "ab'); evil('", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> text = kwin::script_text(c.destination, c.nonce);
    EXPECT_EQ(text.has_value(), c.written) << c.destination << " " << c.nonce;
    if (text) {
      // The destination must come straight before the object path in the call. The impostor in
      // kwin_test.cc finds its target by a pattern of this same shape, so a change of layout has
      // to be made there too.
      EXPECT_NE(text->find(std::string("callDBus('") + c.destination + "', '" + kwin::kScriptPath),
                std::string::npos);
      EXPECT_NE(text->find(std::string("'") + c.nonce + "'"), std::string::npos);
    }
  }
}

}  // namespace
