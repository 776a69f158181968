/*
 * Drives one axline process for the Linux tests: requests are built as JSON, sent as single lines,
 * and the next output line is parsed as the answer. The operations all go through ask(), which
 * pairs answers with requests by order alone and does not compare ids. close_cleanly() must come
 * last, since it waits for the process to exit. Tests pass an answer through result_of() or
 * code_of(), then search the nodes of a snapshot's result.
 */
#include "tests/linux/axline_client.h"

#include <gtest/gtest.h>

#include <optional>

namespace linux_tests {

using namespace std::chrono_literals;

std::string axline_path() {
  return AXLINE_EXECUTABLE_PATH;
}

Axline::Axline(pid_t pid, unsigned long window, const std::vector<std::string>& environment)
    : Axline(axline_path(), pid, window, environment) {}

Axline::Axline(const std::string& executable, pid_t pid, unsigned long window,
               const std::vector<std::string>& environment)
    : child_(
          {executable, "--stdio", "--pid", std::to_string(pid), "--window", std::to_string(window)},
          environment) {}

json Axline::ask(const json& request) {
  EXPECT_TRUE(child_.send(request.dump()));
  std::optional<std::string> line = child_.read_line(60s);
  EXPECT_TRUE(line) << "no answer to " << request.dump();
  // The failed expectation does not stop the test; the caller gets a null value, on which value()
  // throws.
  if (!line) return json();
  return json::parse(*line);
}

json Axline::snapshot() {
  return ask({{"op", "snapshot"}, {"request", next_id()}});
}

json Axline::inspect(const std::string& handle) {
  return ask({{"op", "inspect"}, {"request", next_id()}, {"handle", handle}});
}

json Axline::press(const std::string& handle) {
  return ask({{"op", "perform"},
              {"request", next_id()},
              {"handle", handle},
              {"operation", {{"kind", "action"}, {"action", "AXPress"}}}});
}

json Axline::set_string(const std::string& handle, const std::string& attribute,
                        const std::string& text) {
  return ask({{"op", "perform"},
              {"request", next_id()},
              {"handle", handle},
              {"operation", {{"kind", "set_string"}, {"attribute", attribute}, {"text", text}}}});
}

json Axline::human_input() {
  return ask({{"op", "human_input"}, {"request", next_id()}});
}

json Axline::first_snapshot(std::chrono::milliseconds timeout) {
  json answer;
  // Every attempt is a new request with its own id. The last answer is returned even if it failed,
  // so the caller can still examine it.
  eventually(
      [&] {
        answer = snapshot();
        return answer.value("ok", false);
      },
      timeout);
  return answer;
}

void Axline::close_cleanly() {
  json answer = ask({{"op", "close"}, {"request", "bye"}});
  EXPECT_EQ(answer, json({{"ok", true}, {"request", "bye"}, {"result", json::object()}}));
  EXPECT_EQ(child_.wait(), 0);
  EXPECT_EQ(child_.standard_error(), "");
}

json result_of(const json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("result", json());
}

std::string code_of(const json& answer) {
  // The default is true, so an answer without "ok" fails here, just as it does in result_of().
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  return answer.value("code", "");
}

namespace {

// The result refers into the snapshot, which must outlive it. A node lacking the key compares as
// null and never matches.
const json& first_node_where(const json& snapshot, const char* key, const std::string& wanted) {
  static const json none;
  if (snapshot.contains("nodes"))
    for (const json& node : snapshot["nodes"])
      if (node.value(key, json()) == wanted) return node;
  ADD_FAILURE() << "no node whose " << key << " is " << wanted;
  return none;
}

}  // namespace

const json& node_named(const json& snapshot, const std::string& name) {
  return first_node_where(snapshot, "name", name);
}

const json& node_with_role(const json& snapshot, const std::string& role) {
  return first_node_where(snapshot, "role", role);
}

}  // namespace linux_tests
