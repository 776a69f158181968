// A process's start time and age, which decide its start-up allowance.
#include "platform_linux/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using platform_linux::boot_clock_seconds;
using platform_linux::process_start_seconds;
using platform_linux::start_from_stat;

// A /proc/PID/stat line with this command name and start time (field 22) in ticks.
std::string stat_line(const std::string& comm, const std::string& start) {
  std::string line = "1234 (" + comm + ") S";
  for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
  return line + " " + start + " 23 24 25\n";
}

TEST(StartupAllowance, TheStartTimeIsField22CountedAfterTheCommandName) {
  struct Case {
    const char* what;
    std::string stat;
    long ticks;
    std::optional<double> start;
  };
  const Case cases[] = {
      {"plain", stat_line("fixture", "12345"), 100, 123.45},
      {"a command name with spaces and parentheses", stat_line("a) (b c) d", "500"), 100, 5.0},
      {"other ticks per second", stat_line("x", "250"), 250, 1.0},
      {"no closing parenthesis", "1234 (fixture S 1 2 3", 100, std::nullopt},
      {"too few fields", "1234 (x) S 4 5 6", 100, std::nullopt},
      {"not a number", stat_line("x", "12a"), 100, std::nullopt},
      {"negative", stat_line("x", "-5"), 100, std::nullopt},
      {"no ticks", stat_line("x", "100"), 0, std::nullopt},
      {"empty", "", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(start_from_stat(c.stat, c.ticks), c.start);
  }
}

TEST(StartupAllowance, TheStartOfARealProcessOnTheBootClock) {
  std::optional<double> now = boot_clock_seconds();
  ASSERT_TRUE(now);
  std::optional<double> mine = process_start_seconds(getpid());
  ASSERT_TRUE(mine);
  EXPECT_LE(*mine, *now) << "a running process started before now";
  std::optional<double> init = process_start_seconds(1);
  ASSERT_TRUE(init);
  EXPECT_LE(*init, *mine) << "the first process is the oldest";
  EXPECT_FALSE(process_start_seconds(0));
  EXPECT_FALSE(process_start_seconds(std::numeric_limits<pid_t>::max()));
}

}  // namespace
