/*
 * Checks, without an X server, how an accessible window is matched to an X11 top level and how the
 * client window inside a frame is found. The first table feeds lists of TopLevel values and a
 * FrameQuery to match_toplevel; its rows are built either directly by window() or from raw server
 * facts by described(), which also puts toplevel_of under test. The second table walks small
 * hand-written window trees with client_below. Each row is one test and shares no state with the
 * others, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <xcb/xproto.h>

#include "platform_linux/x11.h"

namespace {

using platform_linux::x11::client_below;
using platform_linux::x11::FrameQuery;
using platform_linux::x11::Geometry;
using platform_linux::x11::match_toplevel;
using platform_linux::x11::Rect;
using platform_linux::x11::TopLevel;
using platform_linux::x11::toplevel_of;
using platform_linux::x11::Tree;
using platform_linux::x11::WindowFacts;

// Builds a TopLevel with its final values, bypassing toplevel_of. Without a frame argument the
// frame equals the client rectangle, so both are equally far from any query and the choice between
// them cannot affect the row. Rows about the frame must therefore pass one that differs from the
// client.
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

// A window as the server describes it, through the same reading of its facts as the backend's.
TopLevel described(unsigned long id, long pid, std::string title, int16_t x, int16_t y,
                   uint16_t width, uint16_t height, uint8_t map_state = XCB_MAP_STATE_VIEWABLE,
                   std::optional<Geometry> frame = std::nullopt) {
  WindowFacts facts;
  facts.window = id;
  facts.pid = pid;
  facts.title = std::move(title);
  facts.answered = true;
  facts.map_state = map_state;
  facts.x = x;
  facts.y = y;
  // The fifth value is the border width, 0 here, so the client rectangle is exactly the x, y,
  // width and height passed in. Rows that need a border supply it through the frame.
  facts.geometry = {x, y, width, height, 0};
  // Left empty for a window without a separate frame; a given frame keeps its border, which
  // toplevel_of has to add to the size.
  facts.frame = frame;
  return toplevel_of(facts);
}

// One row of the matching table, filled by position, so the order of the fields matters. The name
// becomes part of the test's name and must be unique in the table and made of letters and digits;
// the prose goes into what.
struct MatchCase {
  const char* name;
  const char* what;
  // In the order the server would list them. The tie rows depend on this: ids 3 and 5 appear in
  // both orders, and 3 has to win each time.
  std::vector<TopLevel> windows;
  // Process id, title and rectangle as the accessibility side reports them. In
  // RetitledAtTheLimitByTheFrame the client is 160 + 170 + 380 + 460 = 1170 pixels away, but the
  // frame differs only in height, 560 - 496 = 64, so the window is still accepted.
  FrameQuery query;
  // The id of the window that must be chosen, or nullopt when refusing is the right answer. A
  // wrong window is as much a failure here as none.
  std::optional<unsigned long> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the sentence for the
// parameter instead of dumping the bytes of the struct. It has to stay in the namespace of
// MatchCase.
void PrintTo(const MatchCase& c, std::ostream* out) {
  *out << c.what;
}

class MatchTopLevel : public testing::TestWithParam<MatchCase> {};

// Compares whole optionals, so a row fails if a window is returned where none is expected, and
// also if the id differs.
TEST_P(MatchTopLevel, PicksTheWindowTheAccessibleIs) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(match_toplevel(c.windows, c.query), c.expected) << c.what;
}

// The rectangle most queries ask for, and the base of the distances in the rows. For example {50,
// 46, 500, 578} is 10 + 16 + 20 + 18 = 64 pixels away and just accepted, while a height of 579
// makes 65. Changing a number here shifts every such limit row.
const Rect kMain{40, 30, 480, 560};
// Far from kMain on purpose: 560 + 70 + 220 + 440 = 1290 pixels, so the two can't be confused by
// geometry.
const Rect kSecond{600, 100, 260, 120};

// The 64 pixel limit applies to windows whose title differs. In ExactTitleWins the chosen window
// is 260 + 270 + 470 + 550 = 1550 pixels away and still beats one at distance 0. In
// FrameBorderOnBothSides the border gives 480 + 2 * 40 = 560 and 560 + 2 * 40 = 640, the queried
// size exactly. In OffScreenFarLeftIsNotNearTheFarRight, 33536 is -32000 + 65536, so positions cut
// to 16 bits would coincide; the row demands that they stay apart.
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
            1},
        // Equal ranks: the smaller window id, in whichever order the server lists them.
        MatchCase{"TieGoesToTheSmallerIdListedFirst",
                  "twins of one title and geometry: the smaller id, listed first",
                  {window(3, 7, "Twin", kMain), window(5, 7, "Twin", kMain)},
                  {7, "Twin", kMain},
                  3},
        MatchCase{"TieGoesToTheSmallerIdListedLast",
                  "twins of one title and geometry: the smaller id, listed last",
                  {window(5, 7, "Twin", kMain), window(3, 7, "Twin", kMain)},
                  {7, "Twin", kMain},
                  3},
        MatchCase{"TieAmongThreeRetitled",
                  "three retitled windows equally near: the smallest id, listed in the middle",
                  {window(9, 7, "A", {42, 30, 480, 560}), window(4, 7, "B", {38, 30, 480, 560}),
                   window(6, 7, "C", {40, 32, 480, 560})},
                  {7, "New", kMain},
                  4},
        // Read from the server's facts, as the backend reads them.
        MatchCase{"FrameBorderOnBothSides",
                  "a frame's border counts on both sides: 40 pixels of border make it 80 wider "
                  "and higher than its inside (once would be 80 off in all, beyond the limit)",
                  {described(1, 7, "Old title", 600, 600, 100, 100, XCB_MAP_STATE_VIEWABLE,
                             Geometry{40, 30, 480, 560, 40})},
                  {7, "New title", {40, 30, 560, 640}},
                  1},
        MatchCase{"UnviewableIsNotMapped",
                  "a mapped window inside an unmapped frame is not shown: the viewable twin wins "
                  "though its id is the larger",
                  {described(1, 7, "Main", 40, 30, 480, 560, XCB_MAP_STATE_UNVIEWABLE),
                   described(2, 7, "Main", 40, 30, 480, 560, XCB_MAP_STATE_VIEWABLE)},
                  {7, "Main", kMain},
                  2},
        MatchCase{"UnmappedIsNotMapped",
                  "an unmapped window loses to the viewable one of the same title",
                  {described(1, 7, "Main", 40, 30, 480, 560, XCB_MAP_STATE_UNMAPPED),
                   described(2, 7, "Main", 40, 30, 480, 560, XCB_MAP_STATE_VIEWABLE)},
                  {7, "Main", kMain},
                  2},
        MatchCase{"OffScreenAboveAndLeft",
                  "a window partly off screen, above and left of the origin, matches by "
                  "geometry at its negative position",
                  {described(1, 7, "Old title", -200, -150, 300, 200)},
                  {7, "New title", {-200, -150, 300, 200}},
                  1},
        MatchCase{"OffScreenFrameAboveAndLeft",
                  "a frame dragged off the top left corner matches by its own rectangle",
                  {described(1, 7, "Old title", 900, 900, 300, 200, XCB_MAP_STATE_VIEWABLE,
                             Geometry{-310, -25, 302, 221, 1})},
                  {7, "New title", {-310, -25, 304, 223}},
                  1},
        MatchCase{"OffScreenBeyondTheRightEdge",
                  "a window wholly beyond the screen's right and bottom edges still matches",
                  {described(1, 7, "Old title", 3000, 2500, 300, 200),
                   described(2, 7, "Old title", 0, 0, 300, 200)},
                  {7, "New title", {3000, 2500, 300, 200}},
                  1},
        MatchCase{"OffScreenFarLeftIsNotNearTheFarRight",
                  "a window at -32000 is not taken for one at the far positive end",
                  {described(1, 7, "Old title", -32000, 0, 300, 200)},
                  {7, "New title", {33536, 0, 300, 200}},
                  std::nullopt}),
    [](const testing::TestParamInfo<MatchCase>& param) { return std::string(param.param.name); });

// One row of the client search. The tree maps a window id to a pair: whether it carries WM_STATE,
// and its children's ids in server order. A child is found by looking up its id, so each window
// meant to be visited needs an entry of its own.
struct ClientCase {
  const char* name;
  const char* what;
  Tree tree;
  std::optional<unsigned long> expected;  // the client below window 1
};

void PrintTo(const ClientCase& c, std::ostream* out) {
  *out << c.what;
}

// A fixture type of its own keeps these rows apart from the matching rows, since a parameterized
// suite has one parameter type and both instantiations use the prefix Cases.
class ClientBelow : public testing::TestWithParam<ClientCase> {};

// The search starts at window 1, which may itself be the answer. In ThreeLevels the path 1, 2, 3,
// 4 ends at a client three steps down and yields 4; FourLevels adds window 5, one step too deep,
// and yields nullopt. In DepthFirst window 2 is followed down to 4 before its sibling 3 is
// considered, so 4 wins although 3 is nearer the top. With an empty tree even window 1 has no
// entry, and the answer must be nullopt.
TEST_P(ClientBelow, FindsTheWindowCarryingWmState) {
  const ClientCase& c = GetParam();
  EXPECT_EQ(client_below(c.tree, 1), c.expected) << c.what;
}

// Window 1 is the root's child; a node with `true` carries WM_STATE.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientBelow,
    testing::Values(
        ClientCase{"TheTopItself", "no window manager's frame", {{1, {true, {}}}}, 1},
        ClientCase{
            "OneLevel", "the client just below the frame", {{1, {false, {2}}}, {2, {true, {}}}}, 2},
        ClientCase{"TwoLevels",
                   "a frame that wraps the client in one more window",
                   {{1, {false, {2}}}, {2, {false, {3}}}, {3, {true, {}}}},
                   3},
        ClientCase{"ThreeLevels",
                   "three levels below the frame is as deep as is looked",
                   {{1, {false, {2}}}, {2, {false, {3}}}, {3, {false, {4}}}, {4, {true, {}}}},
                   4},
        ClientCase{"FourLevels",
                   "four levels below is not looked at",
                   {{1, {false, {2}}},
                    {2, {false, {3}}},
                    {3, {false, {4}}},
                    {4, {false, {5}}},
                    {5, {true, {}}}},
                   std::nullopt},
        ClientCase{"DepthFirst",
                   "depth first in the server's child order: the deeper client of the first "
                   "child comes before the second child",
                   {{1, {false, {2, 3}}}, {2, {false, {4}}}, {3, {true, {}}}, {4, {true, {}}}},
                   4},
        ClientCase{"ASiblingAfterAnEmptyBranch",
                   "a branch without a client is passed over",
                   {{1, {false, {2, 3}}}, {2, {false, {}}}, {3, {true, {}}}},
                   3},
        ClientCase{"None",
                   "a frame without any client",
                   {{1, {false, {2}}}, {2, {false, {}}}},
                   std::nullopt},
        ClientCase{"NotRead", "a window the tree does not hold", {}, std::nullopt}),
    [](const testing::TestParamInfo<ClientCase>& param) { return std::string(param.param.name); });

}  // namespace
