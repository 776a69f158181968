// Shows the protocol working: drives axline over pipes through one short conversation and prints
// every request and response line.
//
//   axline_demo HARNESS   (the simulated-window harness, scenario "basic")
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/service_process.h"

namespace {

using nlohmann::json;

struct Demo {
  e2e::ServiceProcess& process;

  // Sends one request line and blocks until `ask` returns. With no answer the result is a null
  // json, while an answer that isn't valid JSON makes json::parse throw. The flush shows each
  // exchange at once even when stdout is a pipe.
  json say(const std::string& request) {
    std::printf("-> %s\n", request.c_str());
    std::optional<std::string> answer = process.ask(request);
    std::printf("<- %s\n\n", answer ? answer->c_str() : "(no answer)");
    std::fflush(stdout);
    return answer ? json::parse(*answer) : json();
  }
  void note(const char* text) { std::printf("## %s\n", text); }
};

// Gives the handle of the first node, in snapshot order, whose role and name match; an empty
// `name` matches any. Without a match the result is "", which callers splice into requests
// unchecked.
std::string find(const json& snapshot, const std::string& role, const std::string& name) {
  for (const json& node : snapshot["result"]["nodes"]) {
    if (node["role"] == role && (name.empty() || node["name"] == name)) return node["handle"];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: axline_demo HARNESS\n", stderr);
    return 64;
  }
  // Arguments before "--" choose the harness scenario; those after it reach the axline entry. Pid
  // 42 and window 7 are the ones "basic" builds.
  e2e::ServiceProcess process({argv[1], "basic", "--", "--stdio", "--pid", "42", "--window", "7"});
  Demo demo{process};

  demo.note("A simulated application (pid 42) with window 7: a button, a text field, a label.");
  json shot = demo.say(R"({"op":"snapshot","request":"snap-1"})");
  std::string ok = find(shot, "AXButton", "OK");
  std::string field = find(shot, "AXTextField", "Name");
  // The scenario gives this label a value but no title, so it is looked up by role alone.
  std::string label = find(shot, "AXStaticText", "");

  demo.note("Read one node again by its handle.");
  demo.say(R"({"op":"inspect","request":"insp-1","handle":")" + label + R"("})");
  demo.note("Press the button; it counts presses in the label.");
  demo.say(R"({"op":"perform","request":"press-1","handle":")" + ok +
           R"(","operation":{"kind":"action","action":"AXPress"}})");
  demo.note("A second press without observing again is refused: the reading was used up.");
  demo.say(R"({"op":"perform","request":"press-2","handle":")" + ok +
           R"(","operation":{"kind":"action","action":"AXPress"}})");
  // Shows whether the second press took effect: the label starts at "Count: 0" and each performed
  // press adds one, so a single press reads "Count: 1".
  demo.say(R"({"op":"inspect","request":"insp-2","handle":")" + label + R"("})");
  demo.note("Type into the text field (positional form of the request).");
  demo.say(R"(["perform","set-1",")" + field + R"(",["set_string","AXValue","Hello, axline"]])");
  demo.say(R"({"op":"inspect","request":"insp-3","handle":")" + field + R"("})");
  demo.note("When did a person last use an input device?");
  demo.say(R"({"op":"human_input","request":"idle-1"})");
  // The service answers a close request before its loop ends, so this still prints a response, and
  // the wait below can then finish.
  demo.say(R"({"op":"close","request":"bye"})");
  std::optional<int> status = process.wait();
  std::printf("## axline exited with status %d\n", status.value_or(-1));
  // A missing status compares unequal to 0, so it also exits with 1.
  return status == 0 ? 0 : 1;
}
