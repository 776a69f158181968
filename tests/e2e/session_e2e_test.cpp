// The axline process end to end over real pipes: the command line and process behaviour against
// the executable itself, and whole conversations against the same entry over a simulated world.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"

namespace {

using e2e::ServiceProcess;
using nlohmann::json;

const std::string kAxline = AXLINE_EXECUTABLE;
const std::string kHarness = AXLINE_HARNESS;

// ---- the command line ----

TEST(CommandLine, RefusedFormsWrite24BytesAndExit2) {
  // The arguments are positional: "--stdio" must come first and be spelled exactly, and nothing
  // may follow the window. The numeric rows sit just outside the accepted ranges: 2147483648 is
  // one above the largest pid and 4294967296 one above the largest window that AcceptedFormsServe
  // passes.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--stdio", "--pid", "42", "--window"},
      {"--stdio", "--pid", "42", "--window", "7", "extra"},
      {"--pid", "42", "--stdio", "--window", "7"},
      {"--STDIO", "--pid", "42", "--window", "7"},
      {"--stdio=1", "--pid", "42", "--window", "7"},
      {"--stdio", "--pid", "0", "--window", "7"},
      {"--stdio", "--pid", "-1", "--window", "7"},
      {"--stdio", "--pid", "2147483648", "--window", "7"},
      {"--stdio", "--pid", "4_2", "--window", "7"},
      {"--stdio", "--pid", "42", "--window", "0"},
      {"--stdio", "--pid", "42", "--window", "-7"},
      {"--stdio", "--pid", "42", "--window", "4294967296"},
      {"--stdio", "--pid", "\xff", "--window", "7"},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv = {kAxline};
    argv.insert(argv.end(), args.begin(), args.end());
    ServiceProcess process(argv);
    // The result is ignored because the child may have exited already, which makes the write fail.
    // If the request does arrive, the empty output checked below shows that it was not served.
    process.send(R"({"op":"close","request":"r1"})");
    // wait() has to come first: once the child has ended, the two reads below run to the end of
    // their pipes instead of taking only what is there now.
    EXPECT_EQ(process.wait(), 2);
    EXPECT_EQ(process.standard_error(), "computer_action_invalid\n");
    EXPECT_EQ(process.remaining_output(), "");
  }
}

TEST(CommandLine, AcceptedFormsServe) {
  // A leading plus sign and leading zeros are allowed, and the last row holds the largest accepted
  // values.
  const std::vector<std::vector<std::string>> accepted = {
      {"--stdio", "--pid", "42", "--window", "7"},
      {"--stdio", "--pid", "+42", "--window", "+7"},
      {"--stdio", "--pid", "0042", "--window", "007"},
      {"--stdio", "--pid", "2147483647", "--window", "4294967295"},
  };
  for (const auto& args : accepted) {
    std::vector<std::string> argv = {kAxline};
    argv.insert(argv.end(), args.begin(), args.end());
    ServiceProcess process(argv);
    // Compared as text, so the order of the keys and the absence of spaces are checked too.
    EXPECT_EQ(process.ask(R"({"op":"close","request":"r1"})"),
              R"({"ok":true,"request":"r1","result":{}})");
    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(process.standard_error(), "");
  }
}

TEST(Process, ImmediateEndOfInputWritesNothing) {
  ServiceProcess process({kAxline, "--stdio", "--pid", "42", "--window", "7"});
  process.close_input();
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(process.remaining_output(), "");
  EXPECT_EQ(process.standard_error(), "");
}

TEST(Process, AVanishedReaderEndsTheServiceQuietly) {
  ServiceProcess process({kAxline, "--stdio", "--pid", "42", "--window", "7"});
  // Waiting for one answer proves the service is up and can write before its reader goes away.
  ASSERT_TRUE(process.ask(R"({"op":"human_input","request":"r1"})"));
  process.close_output();
  // The answers now go to a pipe without a reader. The loop stops early once send() fails, and 100
  // rounds bound it if the service keeps reading.
  for (int i = 0; i < 100 && process.send(R"({"op":"human_input","request":"r2"})"); ++i) {
  }
  EXPECT_EQ(process.wait(), 0) << "ended by the failed write, not by a signal";
  EXPECT_EQ(process.standard_error(), "");
}

TEST(Process, ClosedStandardDescriptorsAreNoFault) {
  // The shell closes all three descriptors, then exec replaces it with the service, so the status
  // system() returns is the service's own.
  std::string serve = "exec " + kAxline + " --stdio --pid 42 --window 7 <&- >&- 2>&-";
  EXPECT_EQ(std::system(serve.c_str()), 0);
  // Without standard error the refusal message has nowhere to go, but the exit code must still be
  // 2.
  std::string refuse = "exec " + kAxline + " --bad 2>&-";
  int status = std::system(refuse.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// ---- conversations over a simulated world ----

// One run of the harness: requests go out as lines, answers come back parsed; lines starting
// with "!" change the world between requests.
class Conversation {
 public:
  // What follows "--" is the command line of the service itself; what precedes it is for the
  // harness. report_path_ is declared before process_, so it is set by the time the arguments are
  // built.
  explicit Conversation(const std::string& scenario, const std::string& pid = "42",
                        const std::string& window = "7")
      : report_path_(make_report_path()),
        process_({kHarness, scenario, "--report", report_path_, "--", "--stdio", "--pid", pid,
                  "--window", window}) {}
  ~Conversation() { unlink(report_path_.c_str()); }

  // A missing answer fails the test without stopping it here and yields "", on which the parse in
  // ask() throws.
  std::string ask_line(const std::string& request) {
    std::optional<std::string> line = process_.ask(request);
    EXPECT_TRUE(line) << "no answer to " << request;
    return line.value_or("");
  }
  json ask(const std::string& request) { return json::parse(ask_line(request)); }
  // World changes get no answer to wait for; they take effect in order because they share the pipe
  // with the requests. A failed ASSERT_TRUE returns from this method only, not from the test.
  void change(const std::string& command) { ASSERT_TRUE(process_.send("!" + command)); }
  ServiceProcess& process() { return process_; }

  // Ends the run; the report the harness wrote (its "audit" is empty when every platform object
  // was given back exactly once).
  json finish() {
    // wait() closes the input and sees the harness exit, so the report is read only after its
    // writer has ended.
    std::optional<int> status = process_.wait();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(process_.standard_error(), "");
    std::ifstream in(report_path_);
    std::stringstream text;
    text << in.rdbuf();
    // An empty or absent report becomes {}, so the next check fails with "no report" instead of a
    // parse exception.
    json report = json::parse(text.str().empty() ? "{}" : text.str());
    EXPECT_EQ(report.value("audit", "no report"), "");
    return report;
  }

  // Handles of the nodes of a snapshot by name (or value, for unnamed nodes).
  std::map<std::string, std::string> handles() {
    json shot = ask(R"({"op":"snapshot","request":"handles"})");
    std::map<std::string, std::string> out;
    for (const json& node : shot["result"]["nodes"]) {
      // Nodes with the same key overwrite one another and the last one wins, so a test can look up
      // only controls whose key is unique in the window.
      std::string key = node["name"].is_string()    ? node["name"].get<std::string>()
                        : node["value"].is_string() ? node["value"].get<std::string>()
                                                    : node["role"].get<std::string>();
      out[key] = node["handle"];
    }
    return out;
  }

 private:
  static std::string make_report_path() {
    // mkstemp replaces the X characters in place, so this must be a writable array. The file is
    // created here to reserve the name, and the harness is given only its path.
    char path[] = "/tmp/axline-report-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return path;
  }
  std::string report_path_;
  ServiceProcess process_;
};

// The id and the handle are pasted in unescaped, so neither may contain a quote or a backslash.
std::string inspect(const std::string& id, const std::string& handle) {
  return R"({"op":"inspect","request":")" + id + R"(","handle":")" + handle + R"("})";
}
std::string press(const std::string& id, const std::string& handle) {
  return R"({"op":"perform","request":")" + id + R"(","handle":")" + handle +
         R"(","operation":{"kind":"action","action":"AXPress"}})";
}
// Only the text is escaped: dump() adds the surrounding quotes and turns typed "text" into "typed
// \"text\"".
std::string set_string(const std::string& id, const std::string& handle,
                       const std::string& attribute, const std::string& text) {
  return R"({"op":"perform","request":")" + id + R"(","handle":")" + handle +
         R"(","operation":{"kind":"set_string","attribute":")" + attribute + R"(","text":)" +
         json(text).dump() + "}}";
}

TEST(Conversation, TheWholeProtocolOnOneWindow) {
  Conversation c("basic");
  json shot = c.ask(R"({"op":"snapshot","request":"s1"})");
  ASSERT_EQ(shot["ok"], true);
  EXPECT_EQ(shot["result"]["pid"], 42);
  EXPECT_EQ(shot["result"]["window"], "7");
  const json& nodes = shot["result"]["nodes"];
  ASSERT_EQ(nodes.size(), 7u) << "the window and its six controls, not window 8's";
  EXPECT_EQ(nodes[0]["role"], "AXWindow");
  // Five direct children plus the window make six; the seventh node is the check box inside the
  // group.
  EXPECT_EQ(nodes[0]["children"].size(), 5u);

  std::map<std::string, std::string> h = c.handles();
  EXPECT_EQ(c.ask_line(press("p1", h["OK"])),
            R"({"ok":true,"request":"p1","result":{"outcome":"dispatched"}})");
  // A second press through the same handle with no snapshot in between is stale, while other
  // handles from that snapshot still work below.
  EXPECT_EQ(c.ask_line(press("p2", h["OK"])),
            R"({"code":"computer_observation_stale","ok":false,"request":"p2"})");
  // The map key is the text seen when handles() ran; the handle still leads to the label after its
  // text has changed.
  json label = c.ask(inspect("i1", h["Count: 0"]));
  EXPECT_EQ(label["result"]["node"]["value"], "Count: 1") << "the press changed the label";

  EXPECT_EQ(c.ask_line(set_string("t1", h["Name"], "AXValue", "typed \"text\"")),
            R"({"ok":true,"request":"t1","result":{"outcome":"dispatched"}})");
  json field = c.ask(inspect("i2", h["Name"]));
  EXPECT_EQ(field["result"]["node"]["value"], "typed \"text\"");
  EXPECT_EQ(field["result"]["node"]["settableStringAttributes"],
            json::array({"AXValue", "AXSelectedText"}));

  EXPECT_EQ(c.ask(press("d1", h["Disabled"]))["code"], "computer_capability_missing");
  EXPECT_EQ(c.ask_line(R"({"op":"close","request":"bye"})"),
            R"({"ok":true,"request":"bye","result":{}})");
  // Nothing is answered after close. The result of send() is ignored since the process may be
  // gone, and read_line() gives nothing both at end of output and after two seconds.
  c.process().send(R"({"op":"snapshot","request":"never"})");
  EXPECT_EQ(c.process().read_line(std::chrono::milliseconds(2000)), std::nullopt);

  json report = c.finish();
  // One entry for three press requests: neither the stale p2 nor the refused d1 reached the
  // platform.
  ASSERT_EQ(report["performed"].size(), 1u) << "the disabled button was never pressed";
  EXPECT_EQ(report["performed"][0], json::array({"ok", "AXPress", 0}));
  ASSERT_EQ(report["sets"].size(), 1u);
  EXPECT_EQ(report["sets"][0], json::array({"field", "AXValue", "typed \"text\"", 0}));
}

TEST(Conversation, ChangesBetweenRequests) {
  Conversation c("basic");
  std::map<std::string, std::string> h = c.handles();

  c.change("set ok AXTitle Cancel");
  EXPECT_EQ(c.ask(press("p1", h["OK"]))["code"], "computer_observation_stale")
      << "a relabelled button is not the one observed";
  // The old title is restored so that p3 can press the button through the same handle later.
  c.change("set ok AXTitle OK");

  c.change("move check 25 135");
  json shot = c.ask(R"({"op":"snapshot","request":"s1"})");
  EXPECT_EQ(c.ask(press("p2", h["Remember"]))["result"]["outcome"], "dispatched")
      << "moved, but still over its old place";

  c.change("add late window AXButton Late");
  json later = c.ask(R"({"op":"snapshot","request":"s2"})");
  EXPECT_EQ(later["result"]["nodes"].size(), shot["result"]["nodes"].size())
      << "controls added after the first snapshot never appear";

  c.change("detach group");
  json without = c.ask(R"({"op":"snapshot","request":"s3"})");
  // With the seven nodes of this scenario, five remain.
  EXPECT_EQ(without["result"]["nodes"].size(), shot["result"]["nodes"].size() - 2)
      << "the group and its check box left the window";
  c.change("attach group window");
  EXPECT_EQ(c.handles(), h) << "back under the same handles";

  c.change("perform_result ok -25204");
  // The platform's call reports an error, yet the request is answered with a result whose outcome
  // is "lost", not with an error code.
  EXPECT_EQ(c.ask(press("p3", h["OK"]))["result"], json({{"outcome", "lost"}}));

  c.change("kill");
  // The window was observed before, so its loss is reported as stale, not as a window that was not
  // found.
  EXPECT_EQ(c.ask(R"({"op":"snapshot","request":"s4"})")["code"], "computer_observation_stale");
  EXPECT_EQ(c.ask(inspect("i2", h["OK"]))["code"], "computer_observation_stale");
  EXPECT_EQ(c.ask(press("p4", h["OK"]))["code"], "computer_observation_stale");
  c.finish();
}

TEST(Conversation, ATargetThatStopsAnsweringOrAnswersSlowly) {
  Conversation c("basic");
  std::map<std::string, std::string> h = c.handles();
  c.change("hang 0");
  EXPECT_EQ(c.ask(R"({"op":"snapshot","request":"s1"})")["code"], "computer_observation_stale");
  EXPECT_EQ(c.ask(inspect("i1", h["OK"]))["code"], "computer_observation_stale");
  EXPECT_EQ(c.ask(press("p1", h["OK"]))["code"], "computer_observation_stale");
  // The human_input request is still answered while the target hangs.
  EXPECT_EQ(c.ask(R"({"op":"human_input","request":"h1"})")["ok"], true);
  c.change("resume");
  EXPECT_EQ(c.handles(), h) << "the whole window under the same handles";
  // Every call answers, but slowly: the request's deadline ends it.
  c.change("cost 1");
  EXPECT_EQ(c.ask(R"({"op":"snapshot","request":"s2"})")["code"], "computer_observation_stale");
  c.change("cost 0");
  EXPECT_EQ(c.handles(), h);
  c.finish();

  // A new process that has observed nothing yet: the same silence is now reported as a window not
  // found, and a later snapshot can still succeed.
  Conversation first("basic");
  first.change("hang 5");
  EXPECT_EQ(first.ask(R"({"op":"snapshot","request":"s1"})")["code"], "computer_window_not_found");
  first.change("resume");
  // Only the counts are compared, because these handles come from a different process.
  EXPECT_EQ(first.handles().size(), h.size()) << "the whole window, walked again";
  first.finish();
}

TEST(Conversation, PermissionAndHumanInput) {
  Conversation c("basic");
  std::map<std::string, std::string> h = c.handles();
  c.change("trust 0");
  c.change("idle 1.5");
  for (const std::string& request : {std::string(R"({"op":"snapshot","request":"a"})"),
                                     inspect("b", h["OK"]), press("c", h["OK"])}) {
    EXPECT_EQ(c.ask(request)["code"], "computer_permission_required");
  }
  // A request may also be an array of the operation and the id. human_input is answered even while
  // permission is missing.
  json human = c.ask(R"(["human_input","h1"])");
  ASSERT_TRUE(human["result"]["last_input_ms"].is_number());
  c.change("idle -1");
  EXPECT_EQ(c.ask_line(R"({"request":"h2","op":"human_input"})"),
            R"({"ok":true,"request":"h2","result":{"last_input_ms":null}})");
  c.change("trust 1");
  // The press refused for lack of permission did not use up the handle, or this one would be
  // stale.
  EXPECT_EQ(c.ask(press("d", h["OK"]))["result"]["outcome"], "dispatched");
  c.finish();
}

TEST(Conversation, WrongWindowAndUnansweredLines) {
  {
    Conversation c("basic", "42", "99");
    EXPECT_EQ(c.ask_line(R"({"op":"snapshot","request":"s"})"),
              R"({"code":"computer_window_not_found","ok":false,"request":"s"})");
    // The same id again: a failed snapshot does not end the service, and a repeated id is answered
    // like a new one.
    EXPECT_EQ(c.ask(R"({"op":"snapshot","request":"s"})")["code"], "computer_window_not_found");
    c.finish();
  }
  for (const std::string& bad : {std::string(R"({"op":"snapshot","request":"a.b"})"),
                                 std::string(R"({"op":"snapshot"})"), std::string("")}) {
    Conversation c("basic");
    // One answered request first, so the silence below is due to the bad line and not to a slow
    // start.
    c.handles();
    c.process().send(bad);
    EXPECT_EQ(c.process().read_line(std::chrono::milliseconds(3000)), std::nullopt) << bad;
    // Ignoring the line is not enough: the process must also exit with 0 and an empty standard
    // error.
    c.finish();
  }
}

}  // namespace
