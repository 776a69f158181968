/*
 * Checks how a command line becomes a target made of a process id and a window number, or nothing.
 * One test lists number spellings that are accepted and the other lists command lines that are
 * refused. Both pass through the same small helpers, so most number cases spell out only the two
 * values.
 */
#include "src/mac_wire/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mac_wire {
namespace {

// The views point into args, which therefore has to live until arguments() returns.
std::optional<Target> parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return arguments(views);
}

// Puts two number spellings into the accepted frame of fixed words, so a refusal can only come
// from the numbers.
std::vector<std::string> line(std::string pid, std::string window) {
  return {"--stdio", "--pid", std::move(pid), "--window", std::move(window)};
}

TEST(Arguments, AcceptsTheOneFormWithItsNumberSpellings) {
  struct Case {
    std::string pid;
    std::string window;
    Target target;
  };
  // The largest values are those of a signed 32-bit process id and an unsigned 32-bit window
  // number. Leading zeros do not count towards overflow: forty zeros and a "9" still read as 9.
  const Case cases[] = {
      {"42", "7", {42, 7}},
      {"+42", "+7", {42, 7}},
      {"0042", "007", {42, 7}},
      {"1", "1", {1, 1}},
      {"2147483647", "4294967295", {2147483647, 4294967295u}},
      {"+002147483647", "0004294967295", {2147483647, 4294967295u}},
      {std::string(40, '0') + "9", std::string(40, '0') + "3", {9, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(line(c.pid, c.window)), c.target) << c.pid << " " << c.window;
  }
}

TEST(Arguments, RefusesEveryOtherCommandLine) {
  // Some cases target particular shortcuts. The embedded NUL in "--window" would vanish in a C
  // string comparison. 4294967296 would wrap to 0 in 32 bits, and 18446744073709551623 is 2^64 +
  // 7, which would wrap to the valid window 7.
  const std::vector<std::vector<std::string>> cases = {
      // Count, order and the fixed words.
      {},
      {"--stdio", "--pid", "42", "--window"},
      {"--stdio", "--pid", "42", "--window", "7", "--window"},
      {"--stdio", "--pid", "42", "--window", "7", ""},
      {"--pid", "42", "--stdio", "--window", "7"},
      {"--stdio", "--window", "7", "--pid", "42"},
      {"--STDIO", "--pid", "42", "--window", "7"},
      {"--stdio=1", "--pid", "42", "--window", "7"},
      {"-stdio", "--pid", "42", "--window", "7"},
      {"--stdio ", "--pid", "42", "--window", "7"},
      {"--stdio", "--PID", "42", "--window", "7"},
      {"--stdio", "--pid=42", "42", "--window", "7"},
      {"--stdio", "--pid", "42", "--win", "7"},
      {"--stdio", "--pid", "42", "--Window", "7"},
      {"--stdio", "--pid", "42", std::string("--window\0", 9), "7"},
      // Process ids.
      line("0", "7"),
      line("-0", "7"),
      line("+0", "7"),
      line("-1", "7"),
      line("-2147483648", "7"),
      line("2147483648", "7"),
      line("99999999999999999999999", "7"),
      line("", "7"),
      line("+", "7"),
      line("-", "7"),
      line("++42", "7"),
      line("+-42", "7"),
      line(" 42", "7"),
      line("42 ", "7"),
      line("4_2", "7"),
      line("0x2A", "7"),
      line("42.0", "7"),
      line("4e1", "7"),
      line("\xd9\xa4\xd9\xa2", "7"),  // Arabic-Indic digits
      line("42\xff", "7"),
      line(std::string("42\0", 3), "7"),
      // Window numbers.
      line("42", "0"),
      line("42", "-0"),
      line("42", "+0"),
      line("42", "000"),
      line("42", "-7"),
      line("42", "4294967296"),
      line("42", "18446744073709551623"),
      line("42", ""),
      line("42", "+"),
      line("42", "7 "),
      line("42", "0x7"),
      line("42", "7\n"),
  };
  for (const auto& args : cases) {
    EXPECT_EQ(parse(args), std::nullopt) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace mac_wire
