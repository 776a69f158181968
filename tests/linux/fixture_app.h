// Runs the GTK fixture application for one test and talks to it over its standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace linux_tests {

class FixtureApp {
 public:
  // Starts the fixture and waits until both its windows are mapped. Check ok() afterwards.
  FixtureApp();
  ~FixtureApp();
  FixtureApp(const FixtureApp&) = delete;
  FixtureApp& operator=(const FixtureApp&) = delete;

  bool ok() const { return pid_ > 0 && main_window_ != 0 && second_window_ != 0; }
  pid_t pid() const { return pid_; }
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

 private:
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_app_ = -1;
  int from_app_ = -1;
  std::string buffer_;
  unsigned long main_window_ = 0;
  unsigned long second_window_ = 0;
};

// A child process with its three standard streams on pipes, talked to line by line.
class Child {
 public:
  // Starts `argv`; `environment` as for run_to_end below.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool send(const std::string& line);
  // The next line of standard output; nothing on timeout or at its end.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes standard input and waits; the exit status, or nothing (then it is killed).
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Asks it to end (SIGTERM) and waits, as finish() does.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What it wrote to standard error so far (all of it after finish()).
  std::string errors();

 private:
  void drain_errors(int wait_ms);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
};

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
