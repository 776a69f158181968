/*
 * Reads and parses /proc/PID/stat to tell when a process started and whether it has exited. The
 * parsers work on text alone, and ProcessIdentities feeds them through the reader it was given. It
 * keeps one start time per pid in a map whose entries are not changed or removed, so the first
 * call of same for a pid fixes what later calls compare with.
 */
#include "platform_linux/startup.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace platform_linux {
namespace {

// The whole of a small /proc file, bounded; nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  // The bound is tested before each read, so the text can end up to one buffer longer: at most
  // 8191 + 1024 = 9215 bytes.
  while (text.size() < 8192) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

std::optional<double> start_from_stat(std::string_view stat, long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the fields
  // are counted from its last closing parenthesis. The start time is field 22; the state is 3.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 2 is the command name just skipped; the increment below makes the next word, the state,
  // field 3.
  int field = 2;
  std::size_t at = 0;
  while (true) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    if (at >= rest.size()) return std::nullopt;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == 22) {
      unsigned long long ticks = 0;
      std::string_view digits = rest.substr(at, end - at);
      auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ticks);
      // The whole word must be a number that fits: "12x" stops early and is refused, as is an
      // overflow. 12345 ticks at 100 per second give 123.45.
      if (error != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
      return static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
    }
    at = end;
  }
}

std::optional<std::string> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_small_file("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<double> process_start_seconds(pid_t pid) {
  std::optional<std::string> stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return start_from_stat(*stat, sysconf(_SC_CLK_TCK));
}

bool exited_from_stat(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return true;
  std::size_t at = stat.find_first_not_of(' ', close + 1);
  if (at == std::string_view::npos) return true;
  // Z: a zombie, X (x on old kernels): dead.
  char state = stat[at];
  return state == 'Z' || state == 'X' || state == 'x';
}

ProcessIdentities::ProcessIdentities(StatReader read, long ticks_per_second)
    : read_(std::move(read)),
      ticks_(ticks_per_second > 0 ? ticks_per_second : sysconf(_SC_CLK_TCK)) {}

std::optional<double> ProcessIdentities::live_start(pid_t pid) const {
  if (pid <= 0 || !read_) return std::nullopt;
  std::optional<std::string> stat = read_(pid);
  // A zombie's stat text still carries its start time, so the exit test has to come first.
  if (!stat || exited_from_stat(*stat)) return std::nullopt;
  return start_from_stat(*stat, ticks_);
}

bool ProcessIdentities::same(pid_t pid) {
  std::optional<double> now = live_start(pid);
  auto known = starts_.find(pid);
  if (known == starts_.end()) {
    // A full map turns new pids away instead of dropping old ones, since a forgotten pid could be
    // met afresh under another process.
    if (starts_.size() >= kMaxRemembered) return false;
    starts_.emplace(pid, now);
    return now.has_value();
  }
  // Two missing start times do not count as a match. Comparing doubles exactly works because equal
  // ticks over the same rate give equal values.
  return now && known->second && *known->second == *now;
}

std::optional<double> boot_clock_seconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace platform_linux
