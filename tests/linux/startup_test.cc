// A process's start time and age, which decide its start-up allowance.
#include "platform_linux/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/bus.h"
#include "platform_macos/ax/api.h"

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

namespace {

// A pid's identity against a /proc that the test writes: a process that exits, one that becomes
// a zombie, and a pid the kernel hands to another process.
TEST(ProcessIdentity, APidIsTheProcessFirstMetBehindIt) {
  std::map<pid_t, std::string> proc;
  platform_linux::ProcessIdentities identities(
      [&](pid_t pid) -> std::optional<std::string> {
        auto found = proc.find(pid);
        if (found == proc.end()) return std::nullopt;
        return found->second;
      },
      100);
  // No process there when first met: it names none, and a process that gets it later is not it.
  EXPECT_FALSE(identities.same(41)) << "no process there";
  EXPECT_TRUE(identities.remembers(41));
  proc[41] = stat_line("later", "1000");
  EXPECT_FALSE(identities.same(41)) << "a process that got the pid later";
  proc[42] = stat_line("target", "1000");
  EXPECT_TRUE(identities.same(42)) << "first met: remembered";
  EXPECT_TRUE(identities.remembers(42));
  EXPECT_TRUE(identities.same(42));
  // The same process, whatever else of it changed.
  proc[42] = stat_line("renamed (x)", "1000");
  EXPECT_TRUE(identities.same(42));
  // It exited and was not reaped yet.
  std::string zombie = stat_line("target", "1000");
  zombie.replace(zombie.find(") S") + 2, 1, "Z");
  proc[42] = zombie;
  EXPECT_FALSE(identities.same(42)) << "a zombie";
  // Gone.
  proc.erase(42);
  EXPECT_FALSE(identities.same(42));
  // The pid came back for another process: never the one remembered.
  proc[42] = stat_line("target", "1001");
  EXPECT_FALSE(identities.same(42));
  EXPECT_FALSE(identities.same(42)) << "the new process is never taken for the old one";
  proc[42] = "42 (target) S garbled";
  EXPECT_FALSE(identities.same(42));
  // Bounded: past kMaxRemembered pids, a new one is never taken for the same.
  for (pid_t pid = 100;
       pid < 100 + static_cast<pid_t>(platform_linux::ProcessIdentities::kMaxRemembered); ++pid)
    proc[pid] = stat_line("other", "5");
  std::size_t remembered = 2;
  for (pid_t pid = 100; remembered < platform_linux::ProcessIdentities::kMaxRemembered; ++pid)
    if (identities.same(pid)) ++remembered;
  proc[99] = stat_line("late", "7");
  EXPECT_FALSE(identities.same(99));
  EXPECT_TRUE(identities.same(100));
}

// The session names its target as it begins, before any bus is connected (this process never
// connects one): the pid's process is read then, though no application can be found yet.
TEST(ProcessIdentity, TheTargetIsMetBeforeTheBusIsConnected) {
  std::vector<pid_t> asked;
  platform_linux::Bus::get().set_stat_reader([&](pid_t pid) {
    asked.push_back(pid);
    return platform_linux::read_proc_stat(pid);
  });
  EXPECT_EQ(AXUIElementCreateApplication(getpid()), nullptr);
  EXPECT_EQ(asked, std::vector<pid_t>({getpid()}));
  platform_linux::Bus::get().set_stat_reader(platform_linux::read_proc_stat);
}

TEST(ProcessIdentity, ARealProcessThatExitsIsNoLongerTheSame) {
  platform_linux::ProcessIdentities identities;
  EXPECT_TRUE(identities.same(getpid()));
  EXPECT_TRUE(identities.same(getpid()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(identities.same(child));
  kill(child, SIGKILL);
  // Exited, and not reaped yet: a zombie, then gone once reaped.
  // Bounded by a deadline rather than a count, so a loaded machine that is slow to deliver the
  // signal still gets its time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (identities.same(child) && std::chrono::steady_clock::now() < deadline) usleep(1000);
  EXPECT_FALSE(identities.same(child));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(identities.same(child));
}

}  // namespace
