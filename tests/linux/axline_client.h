// axline itself as a controlling process drives it: one child process over pipes, one request
// line and one response line at a time, and the helpers the end-to-end tests read answers with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/linux/fixture_app.h"

namespace linux_tests {

using nlohmann::json;

// Where the axline executable is (set by the build).
std::string axline_path();

class Axline {
 public:
  // Starts `axline --stdio --pid PID --window WINDOW`; `environment` as for Child.
  Axline(pid_t pid, unsigned long window, const std::vector<std::string>& environment = {});
  // The same with the axline at `executable` (a copy, say).
  Axline(const std::string& executable, pid_t pid, unsigned long window,
         const std::vector<std::string>& environment = {});

  // One request line, one response line. A request ends within its deadline and one call
  // timeout, 12 s; the wait is far longer, so a loaded machine never fails it.
  json ask(const json& request);
  json snapshot();
  json inspect(const std::string& handle);
  json press(const std::string& handle);
  json set_string(const std::string& handle, const std::string& attribute, const std::string& text);
  json human_input();
  // Snapshots until one succeeds or `timeout` passes (an application registers on the bus a
  // moment after it maps its windows; until then the window is not found). The last answer.
  json first_snapshot(std::chrono::milliseconds timeout);

  // Sends close and waits for the exit; what it wrote to standard error must be nothing.
  void close_cleanly();
  pid_t pid() const { return child_.pid(); }

 private:
  std::string next_id() { return "r" + std::to_string(++requests_); }
  Child child_;
  int requests_ = 0;
};

// The result of a successful answer (a test failure otherwise).
json result_of(const json& answer);
// The code of a failed answer (a test failure otherwise).
std::string code_of(const json& answer);
// The first node of a snapshot with that name, or with that role (a test failure, and null,
// when there is none).
const json& node_named(const json& snapshot, const std::string& name);
const json& node_with_role(const json& snapshot, const std::string& role);

}  // namespace linux_tests
