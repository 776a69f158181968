// axline itself as a child process, talked to over pipes as a controlling process talks to it.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/linux/fixture_app.h"

namespace linux_tests {

class Axline {
 public:
  // `environment` entries as for run_to_end.
  Axline(pid_t pid, unsigned long window, const std::vector<std::string>& environment = {});

  // One request line, one response line. A request ends within its deadline and one call
  // timeout, 12 s; the wait is far longer, so a loaded machine never fails it.
  nlohmann::json ask(const nlohmann::json& request);
  nlohmann::json snapshot();
  nlohmann::json inspect(const std::string& handle);
  nlohmann::json press(const std::string& handle);
  nlohmann::json set_string(const std::string& handle, const std::string& attribute,
                            const std::string& text);
  nlohmann::json human_input();

  // Sends close and waits for the exit; what it wrote to standard error must be nothing.
  void close_cleanly();
  pid_t pid() const { return child_.pid(); }

 private:
  std::string next_id() { return "r" + std::to_string(++requests_); }
  Child child_;
  int requests_ = 0;
};

// The result of a success line (a test failure otherwise).
nlohmann::json result_of(const nlohmann::json& answer);
// The code of a failure line (a test failure otherwise).
std::string code_of(const nlohmann::json& answer);
// The first node of a snapshot result with this name (a test failure when there is none).
const nlohmann::json& node_named(const nlohmann::json& snapshot, const std::string& name);

}  // namespace linux_tests
