#include "platform_linux/startup.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace platform_linux {
namespace {

// The whole of a small /proc file, bounded; nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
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
      if (error != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
      return static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
    }
    at = end;
  }
}

std::optional<double> process_start_seconds(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<std::string> stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return start_from_stat(*stat, sysconf(_SC_CLK_TCK));
}

std::optional<double> boot_clock_seconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace platform_linux
