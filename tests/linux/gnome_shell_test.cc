// GNOME Shell's side without a shell: the extension's List replies, whose connection counts as
// the compositor, and the idle clock.
#include <gtest/gtest.h>

#include <string>

#include "platform_linux/glib_ref.h"
#include "platform_linux/windows/gnome/idle_clock.h"
#include "platform_linux/windows/gnome/shell.h"

namespace {

namespace gnome = platform_linux::windows::gnome;
using platform_linux::Variant;

// The text is in GLib's GVariant text format and is also read as a format string, so a literal may
// carry @type annotations but no stray %. Text that does not parse aborts the program instead of
// failing one test.
Variant parsed(const std::string& text) {
  return Variant(g_variant_new_parsed(text.c_str()));
}

// A well-formed entry that other tests reuse: number, pid, title, two flags (minimized and X11),
// X11 id, then the frame and buffer rectangles as x, y, width, height.
const char kWindow[] =
    "(uint32 2, 1763, 'app', false, false, uint32 0, (200, 150, 360, 237), (174, 127, 412, 289))";

TEST(GnomeList, ReadsEachWindow) {
  Variant reply = parsed(std::string("([") + kWindow +
                         ", (uint32 3, 1800, 'x', true, true, uint32 4194307, (40, 32, 480, 597),"
                         " (30, 24, 500, 615))],)");
  std::optional<std::vector<gnome::ShellWindow>> windows = gnome::parse_list(reply.get());
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  const gnome::ShellWindow& native = (*windows)[0];
  EXPECT_EQ(native.number, 2u);
  EXPECT_EQ(native.pid, 1763);
  EXPECT_EQ(native.title, "app");
  EXPECT_FALSE(native.minimized);
  EXPECT_FALSE(native.x11);
  EXPECT_EQ(native.frame.x, 200);
  EXPECT_EQ(native.frame.height, 237);
  EXPECT_EQ(native.buffer.x, 174);
  EXPECT_EQ(native.buffer.width, 412);
  EXPECT_TRUE((*windows)[1].minimized);
  EXPECT_TRUE((*windows)[1].x11);
  EXPECT_EQ((*windows)[1].x11_window, 4194307u);
}

// Each text is a valid variant whose type differs from (a(uisbbu(iiii)(iiii))) in one place: a
// string for the array, a rectangle of three numbers, a flag short, no outer tuple, an extra
// member. The @ annotation is what gives an empty array its type.
TEST(GnomeList, RefusesOtherReplies) {
  for (const char* text : {"('[]',)", "(@a(uisbbu(iiii)(iii)) [],)", "(@a(uisbu(iiii)(iiii)) [],)",
                           "@a(uisbbu(iiii)(iiii)) []", "(@a(uisbbu(iiii)(iiii)) [], 1)"}) {
    Variant reply = parsed(text);
    EXPECT_FALSE(gnome::parse_list(reply.get())) << text;
  }
  EXPECT_FALSE(gnome::parse_list(nullptr));
}

// A bad entry costs only itself: each one is put ahead of the good kWindow, and the reply must
// still parse, to one window. The faults are number 0, a pid of 0 or below, a negative width or
// height, and a title one byte over the limit.
TEST(GnomeList, LeavesOutWindowsOfTheWrongShape) {
  const std::string long_title(gnome::kMaxTitleBytes + 1, 'a');
  for (const std::string& entry :
       {std::string("(uint32 0, 1763, 'app', false, false, uint32 0, (0, 0, 1, 1), (0, 0, 1, 1))"),
        std::string("(uint32 2, 0, 'app', false, false, uint32 0, (0, 0, 1, 1), (0, 0, 1, 1))"),
        std::string("(uint32 2, -4, 'app', false, false, uint32 0, (0, 0, 1, 1), (0, 0, 1, 1))"),
        std::string("(uint32 2, 9, 'app', false, false, uint32 0, (0, 0, -1, 1), (0, 0, 1, 1))"),
        std::string("(uint32 2, 9, 'app', false, false, uint32 0, (0, 0, 1, 1), (0, 0, 1, -1))"),
        "(uint32 2, 9, '" + long_title +
            "', false, false, uint32 0, (0, 0, 1, 1), (0, 0, 1, 1))"}) {
    Variant reply = parsed("([" + entry + ", " + kWindow + "],)");
    std::optional<std::vector<gnome::ShellWindow>> windows = gnome::parse_list(reply.get());
    ASSERT_TRUE(windows) << entry.substr(0, 80);
    ASSERT_EQ(windows->size(), 1u) << entry.substr(0, 80);
    EXPECT_EQ((*windows)[0].pid, 1763);
  }
  // A Wayland window's X11 id is no id.
  Variant reply =
      parsed("([(uint32 2, 9, 'a', false, false, uint32 77, (0, 0, 1, 1), (0, 0, 1, 1))],)");
  EXPECT_EQ(gnome::parse_list(reply.get())->at(0).x11_window, 0u);
}

TEST(GnomeList, ReadsNoMoreThanTheBound) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(uisbbu(iiii)(iiii))"));
  // The entries are well formed and share number 1, so the bound alone shortens the list; equal
  // numbers are not merged.
  for (std::size_t i = 0; i < gnome::kMaxWindows + 10; ++i)
    g_variant_builder_add(&builder, "(uisbbu(iiii)(iiii))", 1u, 5, "w", FALSE, FALSE, 0u, 0, 0, 1,
                          1, 0, 0, 1, 1);
  // The array format takes the builder's address and ends it, so the builder needs no end or clear
  // of its own.
  Variant reply(g_variant_new("(a(uisbbu(iiii)(iiii)))", &builder));
  EXPECT_EQ(gnome::parse_list(reply.get())->size(), gnome::kMaxWindows);
}

TEST(GnomeOwner, OnlyTheCompositorsOwnConnection) {
  gnome::OwnerFacts good;
  good.extension = good.shell = good.idle_monitor = ":1.4";
  good.uid = 1000;
  good.pid = 321;
  good.compositor_pid = 321;
  EXPECT_TRUE(gnome::owner_is_compositor(good, 1000));
  struct Case {
    const char* what;
    void (*spoil)(gnome::OwnerFacts&);
  };
  // Each case spoils a fresh copy of facts that pass. The first two give all three names the same
  // value, and pid 0 is set on both sides, so facts that merely agree with each other are not
  // enough.
  const Case cases[] = {
      {"a well-known name",
       [](gnome::OwnerFacts& f) { f.extension = f.shell = f.idle_monitor = "org.x"; }},
      {"no owner", [](gnome::OwnerFacts& f) { f.extension = f.shell = f.idle_monitor = ""; }},
      {"another connection than the shell's", [](gnome::OwnerFacts& f) { f.shell = ":1.9"; }},
      {"another connection than Mutter's", [](gnome::OwnerFacts& f) { f.idle_monitor = ":1.9"; }},
      {"another user", [](gnome::OwnerFacts& f) { f.uid = 0; }},
      {"no user", [](gnome::OwnerFacts& f) { f.uid.reset(); }},
      {"no pid", [](gnome::OwnerFacts& f) { f.pid.reset(); }},
      {"pid 0",
       [](gnome::OwnerFacts& f) {
         f.pid = 0u;
         f.compositor_pid = 0;
       }},
      {"not the compositor's process", [](gnome::OwnerFacts& f) { f.compositor_pid = 322; }},
      {"no compositor", [](gnome::OwnerFacts& f) { f.compositor_pid.reset(); }},
  };
  for (const Case& c : cases) {
    gnome::OwnerFacts facts = good;
    c.spoil(facts);
    EXPECT_FALSE(gnome::owner_is_compositor(facts, 1000)) << c.what;
  }
}

// The expected instants are now plus half the round trip minus the idle time: 10000 + 1 - 500 =
// 9501. The calls share one clock, so their order matters.
TEST(GnomeIdleClock, StaysPutWithoutInputAndMovesWithIt) {
  gnome::IdleClock clock;
  const double first = clock.last_input_ms(10'000, 2, 500);
  EXPECT_DOUBLE_EQ(first, 9'501);
  // Asked later with the idle time grown as much (give or take the round trip): the same input.
  EXPECT_DOUBLE_EQ(clock.last_input_ms(10'100, 1, 600), first);
  // The sum here is 10200 + 2 - 698 = 9504, and 9500.5 for the call before; both must answer the
  // held 9501, so jitter does not pass for new input.
  EXPECT_DOUBLE_EQ(clock.last_input_ms(10'200, 4, 698), first);
  // Input 50 ms ago.
  const double later = clock.last_input_ms(10'300, 2, 50);
  // 10300 + 1 - 50 = 10251 lies 750 ms past the held instant and replaces it.
  EXPECT_DOUBLE_EQ(later, 10'251);
  EXPECT_DOUBLE_EQ(clock.last_input_ms(10'400, 2, 150), later);
  // The wall clock set back an hour: the instant follows it.
  EXPECT_DOUBLE_EQ(clock.last_input_ms(10'400 - 3'600'000, 2, 250), 10'151 - 3'600'000);
}

}  // namespace
