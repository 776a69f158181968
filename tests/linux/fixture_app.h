// Runs the GTK fixture application for one test and talks to it over its standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"

namespace linux_tests {

class FixtureApp {
 public:
  // Starts the fixture and waits until both its windows are mapped. Check ok() afterwards.
  FixtureApp();
  // The same for the fixture at `path` (which prints the same READY lines), with `environment`
  // entries as for run_to_end.
  FixtureApp(const std::string& path, const std::vector<std::string>& environment);
  ~FixtureApp();
  FixtureApp(const FixtureApp&) = delete;
  FixtureApp& operator=(const FixtureApp&) = delete;

  bool ok() const { return running_ && main_window_ != 0 && second_window_ != 0; }
  pid_t pid() const { return process_.pid(); }
  unsigned long main_window() const { return main_window_; }
  unsigned long second_window() const { return second_window_; }

  // Sends a command and waits for its acknowledgement; answers the line the command printed
  // before it ("LABEL Hello" for "label"), or "" for commands that print nothing else.
  std::optional<std::string> command(const std::string& command,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line that starts with `prefix`, skipping others; nothing on timeout or exit.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout);
  // Ends the application now (SIGKILL) and reaps it.
  void kill_now();
  // For a failure message: how the application ended, when it has (its exit status, or minus
  // the signal that ended it, and its standard error); "still running" otherwise.
  std::string how_it_ended();

 private:
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);

  e2e::ServiceProcess process_;
  bool running_ = true;
  unsigned long main_window_ = 0;
  unsigned long second_window_ = 0;
};

// A child process with its three standard streams on pipes, talked to line by line.
using Child = e2e::ServiceProcess;

// Where the fixture and the probe binaries are (set by the build).
std::string fixture_path();
std::string probe_path();

// What a finished child process left.
struct Finished {
  int status = -1;  // exit status, or -1 when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

// Runs `argv` to its end with standard input closed. `environment` entries "NAME=value" set a
// variable, "NAME" alone removes it.
Finished run_to_end(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, std::chrono::milliseconds timeout);

// Polls `ready` every 20 ms until it is true or `timeout` passes.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause = {0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace linux_tests
