// Where a surface lies around a frame that a compositor names alone, from what the toolkit
// reports of its top-level (GTK 3's measured layout with a header bar: a 480x607 frame in a
// 532x659 surface, shadow 26 px left and right, 23 above and 29 below).
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "platform_linux/windows/wayland/shadow.h"

namespace {

using platform_linux::Rect;
using platform_linux::windows::kMaxShadow;
using platform_linux::windows::shadowed_surface;
using platform_linux::windows::SurfaceLayout;

constexpr Rect kFrame{200, 150, 480, 607};
constexpr Rect kHeaderBar{26, 23, 480, 47};
constexpr Rect kContent{26, 70, 480, 560};

struct Case {
  const char* name;
  Rect frame;
  SurfaceLayout layout;
  std::optional<Rect> surface;
};

class ShadowedSurface : public ::testing::TestWithParam<Case> {};

TEST_P(ShadowedSurface, PlacesTheSurfaceAroundTheFrame) {
  const Case& c = GetParam();
  std::optional<Rect> surface = shadowed_surface(c.frame, c.layout);
  ASSERT_EQ(surface.has_value(), c.surface.has_value());
  if (!surface) return;
  EXPECT_EQ(surface->x, c.surface->x);
  EXPECT_EQ(surface->y, c.surface->y);
  EXPECT_EQ(surface->width, c.surface->width);
  EXPECT_EQ(surface->height, c.surface->height);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ShadowedSurface,
    ::testing::Values(
        Case{"HeaderBarAndContent",
             kFrame,
             {{0, 0, 532, 659}, {kHeaderBar, kContent}},
             Rect{174, 127, 532, 659}},
        // GTK lists no header bar for a window whose title bar it makes itself.
        Case{"ContentAlone", kFrame, {{0, 0, 532, 659}, {kContent}}, Rect{174, 127, 532, 659}},
        // Reported from an origin of its own: the children count from the top-level's.
        Case{"TopLevelNotAtZero",
             kFrame,
             {{10, 5, 532, 659}, {{36, 28, 480, 47}, {36, 75, 480, 560}}},
             Rect{174, 127, 532, 659}},
        // A border the window keeps inside its frame on every side.
        Case{"BorderInsideTheFrame",
             kFrame,
             {{0, 0, 532, 659}, {{32, 29, 468, 595}}},
             Rect{174, 127, 532, 659}},
        // Nothing to tell the split by: the middle (3 px from GTK 3's above and below).
        Case{"NoChildren", kFrame, {{0, 0, 532, 659}, {}}, Rect{174, 124, 532, 659}},
        Case{"OnlyEmptyOrOutsideChildren",
             kFrame,
             {{0, 0, 532, 659}, {{26, 23, 0, 47}, {-5, 23, 480, 47}, {26, 23, 480, 900}}},
             Rect{174, 124, 532, 659}},
        // Children that put the frame outside the surface tell nothing.
        Case{"ChildrenThatDoNotFit",
             kFrame,
             {{0, 0, 532, 659}, {{0, 0, 20, 20}}},
             Rect{174, 124, 532, 659}},
        // The children read are the first few; one beyond them changes nothing.
        Case{"OnlyTheFirstChildren",
             kFrame,
             {{0, 0, 532, 659}, {kHeaderBar, kContent, kContent, kContent, {0, 0, 532, 659}}},
             Rect{174, 127, 532, 659}},
        Case{"NoShadow", kFrame, {{0, 0, 480, 607}, {{0, 0, 480, 607}}}, std::nullopt},
        Case{"SmallerThanTheFrame", kFrame, {{0, 0, 470, 700}, {}}, std::nullopt},
        Case{"WiderThanAnyShadow",
             kFrame,
             {{0, 0, 480 + 2 * kMaxShadow + 1, 659}, {}},
             std::nullopt},
        Case{"TallerThanAnyShadow",
             kFrame,
             {{0, 0, 532, 607 + 2 * kMaxShadow + 1}, {}},
             std::nullopt},
        // Far at the edge of the coordinates, nothing overflows: the surface stays at the edge.
        Case{"AtTheEdgeOfTheCoordinates",
             {INT32_MIN, INT32_MIN, 480, 607},
             {{INT32_MAX - 10, INT32_MAX - 10, 532, 659}, {{INT32_MAX, INT32_MAX, 480, 560}}},
             Rect{INT32_MIN, INT32_MIN, 532, 659}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
