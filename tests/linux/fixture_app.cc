/*
 * Runs programs as child processes and, for the windowed one, holds a line-based conversation with
 * it. Construction reads output until both windows have announced themselves; after that, commands
 * go in as lines and replies come back the same way. Every reader draws on one output stream
 * through a shared deadline helper, so a line that one call skips is gone for later calls.
 */
#include "tests/linux/fixture_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace linux_tests {
namespace {

// The key is matched with a space before it and "=" after it, hence the + 2. In "READY window=main
// xid=42" the number is read from just after " xid=" and gives 42; a value without leading digits
// gives 0.
std::optional<unsigned long> field(const std::string& line, const std::string& key) {
  std::string::size_type at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoul(line.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

std::string fixture_path() {
  return AXLINE_FIXTURE_PATH;
}
std::string probe_path() {
  return AXLINE_PROBE_PATH;
}

Finished run_to_end(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment,
                    std::chrono::milliseconds timeout) {
  Finished finished;
  Child child(argv, environment);
  std::optional<int> status = child.wait(timeout);
  // A timeout or a negative status leaves the field at its initial value.
  if (status && *status >= 0) finished.status = *status;
  finished.out = child.remaining_output();
  finished.err = child.standard_error();
  return finished;
}

FixtureApp::FixtureApp() : FixtureApp(fixture_path(), {}) {}

// GTK must see the accessibility bridge, whatever the test's own environment says.
FixtureApp::FixtureApp(const std::string& path, const std::vector<std::string>& environment)
    : process_({path}, [&] {
        std::vector<std::string> all = environment;
        all.push_back("NO_AT_BRIDGE");
        return all;
      }()) {
  // One limit covers both windows together, and they may report in either order.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Under Wayland a window has no X11 id (xid=0): its READY line still says it is mapped.
  bool main_ready = false;
  bool second_ready = false;
  while (!main_ready || !second_ready) {
    std::optional<std::string> line = next_line(deadline);
    if (!line) break;
    if (line->rfind("READY ", 0) != 0) continue;
    unsigned long window = field(*line, "xid").value_or(0);
    if (line->find("window=main") != std::string::npos) {
      main_window_ = window;
      main_ready = true;
    }
    if (line->find("window=second") != std::string::npos) {
      second_window_ = window;
      second_ready = true;
    }
  }
}

// End of input ends the application; the process holder kills it if it lingers.
FixtureApp::~FixtureApp() = default;

void FixtureApp::kill_now() {
  process_.kill_now();
  running_ = false;
}

std::string FixtureApp::how_it_ended() {
  // Only a process that has ended is waited for: waiting closes its input, which ends it.
  siginfo_t info{};
  // WNOWAIT leaves the ended child uncollected, so the wait below can still fetch its status. With
  // WNOHANG a live child leaves si_pid at 0.
  if (waitid(P_PID, static_cast<id_t>(process_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return "still running";
  std::optional<int> status = process_.wait(std::chrono::seconds(1));
  running_ = false;
  return "ended with status " + (status ? std::to_string(*status) : std::string("?")) +
         ", standard error: " + process_.standard_error();
}

std::optional<std::string> FixtureApp::next_line(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond rounds down to 0 and counts as expired.
  if (left.count() <= 0) return std::nullopt;
  return process_.read_line(left);
}

std::optional<std::string> FixtureApp::wait_for(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Lines with another prefix are dropped, and the deadline spans them all.
  while (std::optional<std::string> line = next_line(deadline))
    if (line->rfind(prefix, 0) == 0) return line;
  return std::nullopt;
}

std::optional<std::string> FixtureApp::command(const std::string& command,
                                               std::chrono::milliseconds timeout) {
  if (!running_ || !process_.send(command)) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string printed;
  while (std::optional<std::string> reply = next_line(deadline)) {
    // Success returns the last line that was not an event: "a", "EVENT b", "DONE x" gives "a" for
    // command "x". With no such line the result is an empty string, distinct from nullopt.
    if (*reply == "DONE " + command) return printed;
    if (reply->rfind("EVENT ", 0) != 0) printed = *reply;
  }
  return std::nullopt;
}

}  // namespace linux_tests
