#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform_linux/x11.h"

namespace {

using platform_linux::x11::FrameQuery;
using platform_linux::x11::match_toplevel;
using platform_linux::x11::Rect;
using platform_linux::x11::TopLevel;

TopLevel window(unsigned long id, long pid, std::string title, Rect client, bool mapped = true,
                std::optional<Rect> frame = std::nullopt) {
  TopLevel top;
  top.window = id;
  top.pid = pid;
  top.title = std::move(title);
  top.client = client;
  top.frame = frame.value_or(client);
  top.mapped = mapped;
  return top;
}

struct MatchCase {
  const char* name;
  const char* what;
  std::vector<TopLevel> windows;
  FrameQuery query;
  std::optional<unsigned long> expected;
};

void PrintTo(const MatchCase& c, std::ostream* out) {
  *out << c.what;
}

class MatchTopLevel : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTopLevel, PicksTheWindowTheAccessibleIs) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(match_toplevel(c.windows, c.query), c.expected) << c.what;
}

const Rect kMain{40, 30, 480, 560};
const Rect kSecond{600, 100, 260, 120};

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTopLevel,
    testing::Values(
        MatchCase{"ExactTitleWins",
                  "the exact title wins over a closer geometry",
                  {window(1, 7, "Other", kMain), window(2, 7, "Main", {300, 300, 10, 10})},
                  {7, "Main", kMain},
                  2},
        MatchCase{"OtherProcess",
                  "windows of another process never match",
                  {window(1, 8, "Main", kMain)},
                  {7, "Main", kMain},
                  std::nullopt},
        MatchCase{"RetitledNearby",
                  "a retitled window still matches by geometry within 64 pixels",
                  {window(1, 7, "Old title", {42, 31, 480, 600})},
                  {7, "New title", kMain},
                  1},
        MatchCase{"RetitledFarAway",
                  "65 pixels off (one beyond the limit) needs the title",
                  {window(1, 7, "Old title", {40, 30, 480, 625})},
                  {7, "New title", kMain},
                  std::nullopt},
        MatchCase{"RetitledExactlyAtTheLimit",
                  "a retitled window exactly 64 pixels off is accepted",
                  {window(1, 7, "Old title", {40, 30, 480, 624})},
                  {7, "New title", kMain},
                  1},
        MatchCase{"RetitledAtTheLimitSpreadOverAllFour",
                  "the 64 pixels are summed over x, y, width and height",
                  {window(1, 7, "Old title", {50, 46, 500, 578})},
                  {7, "New title", kMain},
                  1},
        MatchCase{"RetitledOnePixelBeyondSpread",
                  "65 pixels summed over the four is refused",
                  {window(1, 7, "Old title", {50, 46, 500, 579})},
                  {7, "New title", kMain},
                  std::nullopt},
        MatchCase{"RetitledAtTheLimitByTheFrame",
                  "the nearer of client and frame counts: the frame is exactly 64 off",
                  {window(1, 7, "Old title", {200, 200, 100, 100}, true, Rect{40, 30, 480, 496})},
                  {7, "New title", kMain},
                  1},
        MatchCase{"MappedWins",
                  "a mapped window wins over an unmapped one of the same title",
                  {window(1, 7, "Main", kMain, false), window(2, 7, "Main", kMain, true)},
                  {7, "Main", kMain},
                  2},
        MatchCase{"FrameRectangle",
                  "under a window manager the frame rectangle is what AT-SPI reports",
                  {window(1, 7, "", {41, 60, 480, 560}, true, Rect{40, 30, 482, 591}),
                   window(2, 7, "", {600, 100, 260, 120})},
                  {7, "", {40, 30, 482, 591}},
                  1},
        MatchCase{"ClientLeader",
                  "GDK's hidden client leader is never taken, even for an untitled frame",
                  {window(9, 7, "", {-100, -100, 10, 10}, false)},
                  {7, "", {-100, -100, 10, 10}},
                  std::nullopt},
        MatchCase{"NearerOfTwo",
                  "two windows of one title: the nearer geometry wins",
                  {window(1, 7, "Same", kSecond), window(2, 7, "Same", kMain)},
                  {7, "Same", kMain},
                  2},
        MatchCase{"NoWindows", "no windows at all", {}, {7, "Main", kMain}, std::nullopt},
        // Browsers as measured: a hidden 10x10 leader at 10,10 beside each shown window.
        MatchCase{"BrowserWindowBesideItsLeader",
                  "Firefox: the frame is its window, never the leader",
                  {window(1, 7, "Firefox", {10, 10, 10, 10}, false),
                   window(2, 7, "page — Mozilla Firefox", {0, 0, 1152, 921})},
                  {7, "page — Mozilla Firefox", {0, 0, 1152, 921}},
                  2},
        MatchCase{"BrowserPopupWindow",
                  "a script's popup of the same process resolves to its own window",
                  {window(1, 7, "chromium", {10, 10, 10, 10}, false),
                   window(2, 7, "page - Chromium", {10, 10, 1050, 1004}),
                   window(3, 7, "second - Chromium", {0, 0, 420, 354})},
                  {7, "second - Chromium", {0, 0, 420, 354}},
                  3},
        MatchCase{"BrowserFrameWithoutAWindow",
                  "Chromium's unnamed frames that have no X11 window resolve to nothing",
                  {window(1, 7, "chromium", {10, 10, 10, 10}, false),
                   window(2, 7, "page - Chromium", {10, 10, 1050, 1004})},
                  {7, "", {109, 35, 888, 88}},
                  std::nullopt},
        MatchCase{
            "BrowserUnderAWindowManager",
            "Firefox framed by openbox, caught retitling: its client window, below the title bar, "
            "is the nearer rectangle",
            {window(1, 7, "page — Mozilla Firefox", {0, 19, 1280, 1005}, true,
                    Rect{0, 0, 1280, 1024})},
            {7, "page 1: hello — Mozilla Firefox", {0, 19, 1280, 1005}},
            1}),
    [](const testing::TestParamInfo<MatchCase>& param) { return std::string(param.param.name); });

}  // namespace
