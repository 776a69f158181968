#include <gtest/gtest.h>

#include <cstdint>

#include "platform_linux/x11.h"

namespace {

using platform_linux::x11::InputClock;
using platform_linux::x11::InputReading;

constexpr double kWall = 1'700'000'000'000.0;
// A server stamp is the start of its millisecond: the offset puts it one millisecond before the
// wall clock read just before the question, so that no instant lands after it happened.
constexpr double kStamp = kWall - 1;

TEST(InputClock, OneInstantWhileTheIdleTimeGrowsWithTheServersClock) {
  InputClock clock;
  // Last input 5 s before the first reading, on a server whose clock reads 1000000.
  EXPECT_EQ(clock.last_input_ms({1'000'000, 5'000, kWall}), kStamp - 5'000);
  // Later readings: the wall clock wobbles against the server's (latency, steps of a millisecond)
  // but the instant is the server's, so it is the same number.
  EXPECT_EQ(clock.last_input_ms({1'000'010, 5'010, kWall + 10.4}), kStamp - 5'000);
  EXPECT_EQ(clock.last_input_ms({1'002'000, 7'000, kWall + 1'999.2}), kStamp - 5'000);
  // Input 1 ms before the server's time 1003000.
  EXPECT_EQ(clock.last_input_ms({1'003'000, 1, kWall + 3'000.3}), kStamp + 2'999);
}

TEST(InputClock, TheServersClockWrapsAfter2To32Milliseconds) {
  InputClock clock;
  const uint32_t before_wrap = UINT32_MAX - 99;
  EXPECT_EQ(clock.last_input_ms({before_wrap, 50, kWall}), kStamp - 50);
  // 200 ms later the server's time has wrapped to 100.
  EXPECT_EQ(clock.last_input_ms({100, 250, kWall + 200}), kStamp - 50);
}

TEST(InputClock, TheOffsetIsTakenAgainOnlyBeyondTheDriftLimit) {
  InputClock clock;
  EXPECT_EQ(clock.last_input_ms({1'000'000, 0, kWall}), kStamp);
  // The wall clock 250 ms ahead of where the server's clock puts it: still the first offset.
  EXPECT_EQ(clock.last_input_ms({1'001'000, 1'000, kWall + 1'249}), kStamp);
  // Set forward by an hour: the offset is taken again from this reading.
  EXPECT_EQ(clock.last_input_ms({1'002'000, 2'000, kWall + 3'600'000 + 2'000}), kStamp + 3'600'000);
  // And kept from then on.
  EXPECT_EQ(clock.last_input_ms({1'003'000, 3'000, kWall + 3'600'000 + 3'000.5}),
            kStamp + 3'600'000);
}

}  // namespace
