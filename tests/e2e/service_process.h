// Runs an executable as a child process with its standard streams on pipes, so tests can talk to
// it exactly as a controlling process would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class ServiceProcess {
 public:
  // Starts `argv[0]` with the given arguments (argv[0] included). Entries of `environment` are
  // "NAME=value" to set a variable for the child, or "NAME" to remove it.
  explicit ServiceProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes raw bytes to the child's standard input; false once the child stopped reading.
  bool write(std::string_view bytes);
  // Writes one line, adding the line feed.
  bool send(std::string_view line) { return write(std::string(line) + "\n"); }
  // The next line of standard output without its line feed; nothing at end of output or after
  // the timeout.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one line and reads the answer.
  std::optional<std::string> ask(std::string_view line);

  void close_input();
  void close_output();  // closes our reading end of the child's standard output
  // Waits for the child to end (closing its input first); its exit status, or -signal when a
  // signal ended it, or nothing after the timeout (the child is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Asks the child to end (SIGTERM), then waits as wait() does.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the child at once (SIGKILL) and reaps it.
  void kill_now();
  // Everything the child wrote to standard error (complete once it has ended).
  std::string standard_error();
  // Everything left on standard output once the child has ended.
  std::string remaining_output();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<int> status_;
  bool ended_ = false;
};

}  // namespace e2e
