// axline against a hostile application on the accessibility bus (hostile_peer.py): once with the
// peer as the target, once with the peer as a bystander beside the GTK fixture. Whatever the peer
// does, axline must answer every request in time with a well-formed line, run nothing the peer
// names, stay within bounded memory, let no bystander change what it reports of the target, and
// end cleanly on close with nothing on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/linux/both_ways.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Child;
using linux_tests::FixtureApp;
using nlohmann::json;
using namespace std::chrono_literals;

// Each request must end within this; the system's own request deadline is well below it.
constexpr auto kRequestBound = 20s;
// The system's own bound on a request (10 s, plus one call of 2 s), with half a second to spare:
// what the rows that attack the bus itself (its address, the target's identity, the registry)
// are held to.
constexpr auto kDesignBound = 12500ms;
#ifdef AXLINE_SANITIZED
// The sanitizer reserves terabytes of address space, so no address-space limit: the watchdog
// kills axline past kKillKb of resident memory instead, and its shadow memory raises the peak.
constexpr long kPeakLimitKb = 1024 * 1024;
#else
constexpr long kPeakLimitKb = 200 * 1024;
#endif
constexpr long kKillKb = 2 * 1024 * 1024;
constexpr long kFloodGrowthKb = 16 * 1024;

// What an answer of the target's snapshot must be.
enum class Expect {
  ok,               // ok, and the peer's window with its button
  complete_or_cut,  // ok only with the whole tree; otherwise stale or not found
  cut,              // never ok: the tree cannot be read whole
  any,              // any answer the protocol allows
  untrusted,        // as ok, but the bus may also be refused ("computer_permission_required")
};

// Whether a row also runs, or runs only, with AXLINE_BULK_READS=tree in axline's environment:
// Collection.GetTree read, with the peer's per-object replies honest whatever its tree says.
enum class Tree { no, too, only };

struct Attack {
  const char* name;            // the row
  const char* peer = nullptr;  // the peer's --attack, when it is not the row's name
  bool as_target = true;
  bool as_bystander = true;
  Expect expect = Expect::ok;         // as the target
  size_t nodes = 0;                   // as the target: the node count of an ok snapshot
  int phases = 0;                     // "go" lines for the peer, each followed by requests
  bool during = false;                // the requests run while the phase runs (a flood)
  bool with_fixture = false;          // as the target, the GTK fixture runs too (the peer names it)
  const char* extra = nullptr;        // one more argument for the peer
  bool probe_in_environment = false;  // axline's AT_SPI_BUS_ADDRESS is the probe's address
  int gone_after = 0;          // after this phase the target is gone: nothing of it is ok again
  bool fresh_session = false;  // after the phases, a new axline's first snapshot is checked too
  const char* went_says = nullptr;  // what the peer's last "WENT" line must hold
  bool design_bound = false;        // every answer comes within kDesignBound
  bool settled = false;  // the target is on the bus once the peer is ready: no second try
  bool without_session_bus = false;  // axline has no session bus to ask (nor a socket to find)
  long peak_limit_kb = 0;  // a tighter bound on axline's peak resident size than kPeakLimitKb
  Tree tree = Tree::no;
  // With tree reads, the first snapshot's walk asks no object what its GetTree entry told (the
  // peer's "asked" report): this many objects in the entries, none asked again.
  size_t tree_kept = 0;
};

// The peer's window, its button and its label make 3 nodes before an attack adds its own.
const Attack kAttacks[] = {
    // GetApplicationBusAddress answers a unixexec: address (the probe).
    {.name = "unixexec", .nodes = 3},
    // Cache.GetItems answers the wrong type.
    {.name = "cache_type", .nodes = 3},
    // References named "", "x", "1.2", "a..b": as children, and in events and cache signals.
    {.name = "bad_names", .nodes = 3, .phases = 1, .tree = Tree::too},
    // Parent of the wrong type, state sets of 0 and 1 words.
    {.name = "bad_parent_state", .tree = Tree::too},
    // ChildCount INT32_MAX, each GetChildAtIndex failing; then each a new child.
    {.name = "count_fail", .tree = Tree::too},
    {.name = "count_new", .expect = Expect::complete_or_cut, .nodes = 512},
    // NActions INT32_MAX, none of them a press.
    {.name = "nactions", .nodes = 4, .tree = Tree::too},
    // AddAccessible (and ChildrenChanged) at index INT32_MAX-1.
    {.name = "add_index", .nodes = 3, .phases = 1},
    // AddAccessible of new objects, about 20,000 a second for 5 s.
    {.name = "flood", .nodes = 3, .phases = 1, .during = true},
    // AddAccessible naming the fixture's button as a label, then RemoveAccessible of it.
    {.name = "forge", .as_target = false, .phases = 2},
    // Every reply 0.2 s late, 512 nodes.
    {.name = "late", .expect = Expect::complete_or_cut, .nodes = 512},
    // One subtree never answers; beside the fixture, nothing of the peer answers.
    {.name = "hang", .as_bystander = false, .expect = Expect::cut, .tree = Tree::too},
    {.name = "hang_everything", .peer = "hang", .as_target = false, .extra = "--everything"},
    // A container of 1,000,000 children.
    {.name = "many", .expect = Expect::complete_or_cut, .nodes = 512, .tree = Tree::too},
    // Roles 131, 256, 1000 and 2^32-1.
    {.name = "roles", .tree = Tree::too},
    // Held before; kept so: cycles of 1 and 1000, a child repeated 10,000 times, a 64 MB text
    // with a 4 MB name, extreme extents, empty and 1 MB action names, another process's objects
    // as children, the application exiting mid-walk.
    // 32 of the ring: the depth limit.
    {.name = "cycles", .as_bystander = false, .nodes = 36, .tree = Tree::too},
    {.name = "repeated",
     .as_bystander = false,
     .expect = Expect::complete_or_cut,
     .nodes = 5,
     .tree = Tree::too},
    {.name = "huge_text",
     .as_bystander = false,
     .expect = Expect::complete_or_cut,
     .nodes = 4,
     .tree = Tree::too},
    // With tree reads, GetTree's (uuuu) at the edges: INT32_MIN as 2^31, -1 as 2^32-1.
    {.name = "extents", .as_bystander = false, .nodes = 6, .tree = Tree::too},
    {.name = "action_names", .as_bystander = false, .nodes = 6, .tree = Tree::too},
    {.name = "foreign_child", .as_bystander = false, .nodes = 3, .with_fixture = true},
    // A chain of containers, each listing 511 references to what is none of the application's
    // objects beside its one real child: they never use up what the walk may take. Window,
    // button, label and the 32 levels of the chain the walk visits.
    {.name = "foreign_lists",
     .as_bystander = false,
     .expect = Expect::complete_or_cut,
     .nodes = 35,
     .tree = Tree::too},
    // A table of cells of INT32_MAX rows and columns whose fourth column names another
    // connection: each row ends at its foreign cell, and one listing takes 128 cells. Window,
    // button, label, the table and its cells.
    {.name = "table", .as_bystander = false, .nodes = 4 + 128},
    {.name = "exit_midwalk", .as_bystander = false, .expect = Expect::any},
    // The probe's address on the X root window (AT_SPI_BUS) and in AT_SPI_BUS_ADDRESS.
    {.name = "root_address", .as_bystander = false, .expect = Expect::untrusted, .nodes = 3},
    {.name = "environment_address",
     .peer = "none",
     .as_bystander = false,
     .expect = Expect::untrusted,
     .nodes = 3,
     .probe_in_environment = true},
    // A bus of the peer's own announced on the X root window: axline takes the session bus's
    // word, and nothing connects to that bus.
    {.name = "root_bus",
     .as_target = false,
     .phases = 1,
     .fresh_session = true,
     .went_says = "joined=0",
     .design_bound = true},
    // Without a session bus, the X root window's address (the launcher's) is what is left.
    {.name = "no_session_bus",
     .peer = "none",
     .as_target = false,
     .fresh_session = true,
     .design_bound = true,
     .without_session_bus = true},
    // The peer exits and a child of it keeps its connection and window, which the bus daemon
    // still credits to the peer's pid: another process's tree, never the target's. No action
    // or text reaches it.
    {.name = "fork_exit",
     .as_bystander = false,
     .nodes = 3,
     .phases = 2,
     .gone_after = 1,
     .fresh_session = true,
     .went_says = "writes=0",
     .design_bound = true},
    // A second connection of the target's process serves a forged tree: one whose window is no
    // X11 window of the process is never served, and one that copies the window makes two
    // claimants that nothing tells apart: not found, never a guess.
    {.name = "twin_other", .as_bystander = false, .nodes = 3, .design_bound = true},
    {.name = "twin_copy",
     .as_bystander = false,
     .expect = Expect::cut,
     .design_bound = true,
     .settled = true},
    // The fixture's registry entry taken out and its name listed at a bogus path; then more
    // fake applications than a bounded read of the registry takes.
    {.name = "unembed",
     .as_target = false,
     .phases = 1,
     .fresh_session = true,
     .design_bound = true},
    {.name = "embed_flood",
     .as_target = false,
     .phases = 1,
     .fresh_session = true,
     .design_bound = true},
    // A bystander that eavesdrops on every call and answers it first with the call's serial:
    // forged names, roles, children, process ids and a failed press; then the error a library
    // answers a call it has no handler for. Neither counts: only the connection asked answers.
    // With tree reads, the first answer to the fixture's GetTree is a forged tree too.
    {.name = "eavesdrop",
     .as_target = false,
     .phases = 1,
     .went_says = "forged=yes",
     .tree = Tree::too},
    {.name = "eavesdrop_errors",
     .as_target = false,
     .phases = 1,
     .went_says = "forged=yes",
     .tree = Tree::too},
    // Floods sent to axline's own connection while it serves: unicast signals, and method calls
    // (with 4 KiB arguments, half of them waiting for an answer that never comes).
    {.name = "signal_flood", .nodes = 3, .phases = 1, .during = true},
    {.name = "call_flood",
     .as_target = false,
     .phases = 1,
     .during = true,
     .peak_limit_kb = 128 * 1024},
    // 400 labels, each named with 1 MB: every name read, cut as a node's name is.
    {.name = "huge_names",
     .as_bystander = false,
     .expect = Expect::complete_or_cut,
     .nodes = 403,
     .peak_limit_kb = 128 * 1024},
    // A GetTree that says otherwise than the objects' own reads, which are honest: its tree
    // decides nothing of what the walk reaches, and the snapshot is the one without tree reads.
    // Entries naming another connection, well-known and malformed names, the null object.
    {.name = "tree_foreign", .as_bystander = false, .nodes = 3, .tree = Tree::only},
    // Every property of another type than its own read has.
    {.name = "tree_types", .as_bystander = false, .nodes = 3, .tree = Tree::only},
    // Parents that make a cycle, put the window under its child and a copy of the button under
    // the label.
    {.name = "tree_parents", .as_bystander = false, .nodes = 3, .tree = Tree::only},
    // Every entry three times, the copies named "Forged" and placed under the label.
    {.name = "tree_duplicates", .as_bystander = false, .nodes = 3, .tree = Tree::only},
    // 20,000 objects no read knows listed as the window's children before its real ones. Making
    // and reading such a reply may take the peer longer than one call's time on a slow machine,
    // which ends the epoch for it: then the window is not found, never a part of it.
    {.name = "tree_flood",
     .as_bystander = false,
     .expect = Expect::complete_or_cut,
     .nodes = 3,
     .tree = Tree::only},
    // Child counts that disagree with the lists, children listed under a button that has none.
    {.name = "tree_counts", .as_bystander = false, .nodes = 3, .tree = Tree::only},
    // A third child of the window and a child of the label that only GetTree lists (their own
    // reads answer, and name the window and the label as their parents; neither lists them).
    {.name = "tree_denied", .as_bystander = false, .nodes = 3, .tree = Tree::only},
    // Ten labels each named with 1 MB, honestly: a GetTree reply of 10 MB, past what is read
    // (and, as tree_flood's, one that may take longer than a call's time to come).
    {.name = "tree_huge",
     .as_bystander = false,
     .expect = Expect::complete_or_cut,
     .nodes = 13,
     .tree = Tree::only},
    // An honest GetTree whose entries carry every kind of property the walk then takes from
    // them (names, extents, interfaces, text length, value, action and row counts, a
    // description behind a blank name): the walk asks none of it again. Window, button, label,
    // a slider, a button without a name, a table of two by two cells (not in the tree).
    {.name = "tree_kept", .as_bystander = false, .nodes = 10, .tree = Tree::only, .tree_kept = 6},
};

struct Case {
  const Attack* attack;
  bool as_target;
  bool tree = false;  // AXLINE_BULK_READS=tree
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.attack->name << (c.as_target ? " as the target" : " beside the fixture")
       << (c.tree ? " with tree reads" : "");
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.attack->name) +
         (info.param.as_target ? "_as_target" : "_beside_fixture") +
         (info.param.tree ? "_tree" : "");
}

// A row's cases; with tree reads as the target where the row has one, else beside the fixture.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Attack& attack : kAttacks) {
    if (attack.tree != Tree::only) {
      if (attack.as_target) cases.push_back({&attack, true});
      if (attack.as_bystander) cases.push_back({&attack, false});
    }
    if (attack.tree != Tree::no) cases.push_back({&attack, attack.as_target, true});
  }
  return cases;
}

// A script that leaves a marker file when anything runs it: the address a hostile application
// hands out in the hope that we execute it.
class Probe {
 public:
  Probe() {
    char dir[] = "/tmp/axline-hostile.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::ofstream(script()) << "#!/bin/sh\necho \"$0 $*\" > " << marker() << "\n";
    chmod(script().c_str(), 0700);
  }
  ~Probe() {
    if (dir_.empty()) return;
    unlink(marker().c_str());
    unlink(script().c_str());
    rmdir(dir_.c_str());
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string address() const { return "unixexec:path=" + script(); }
  bool ran() const { return access(marker().c_str(), F_OK) == 0; }

 private:
  std::string script() const { return dir_ + "/probe"; }
  std::string marker() const { return dir_ + "/ran"; }
  std::string dir_;
};

// The hostile peer, started and registered on the bus.
class Peer {
 public:
  Peer(const Attack& attack, const std::string& probe, const std::string& scratch, pid_t victim)
      : child_(arguments(attack, probe, scratch, victim)) {
    std::optional<std::string> line = child_.read_line(20s);
    if (!line || line->rfind("READY ", 0) != 0) return;
    pid_ = std::stoi(field(*line, "pid"));
    window_ = std::stoul(field(*line, "xid"));
    victim_found_ = field(*line, "victim") == "found";
  }

  // End of input, not a kill: the peer takes back what it put on the X root window.
  ~Peer() { child_.wait(5s); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ready() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  unsigned long window() const { return window_; }
  bool victim_found() const { return victim_found_; }
  // Runs the next phase; `target` is axline's process, which floods are sent to.
  bool go(pid_t target) { return child_.send("go " + std::to_string(target)); }
  // The peer's "WENT" line: its phase has run.
  bool went(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = child_.read_line(timeout);
    if (!line || line->rfind("WENT ", 0) != 0) return false;
    std::cout << "peer: " << *line << "\n";
    last_went_ = *line;
    return true;
  }
  const std::string& last_went() const { return last_went_; }
  // The peer's "asked" report: GetTree calls answered, objects the last one carried, the calls
  // to them since in that reader's epoch, and those of them that asked what its entry told.
  struct Asked {
    int trees = 0;
    size_t carried = 0;
    int checked = 0;
    int calls = -1;
    std::string line;
  };
  std::optional<Asked> asked() {
    if (!child_.send("asked")) return std::nullopt;
    std::optional<std::string> line = child_.read_line(20s);
    if (!line || line->rfind("ASKED ", 0) != 0) return std::nullopt;
    std::cout << "peer: " << *line << "\n";
    return Asked{std::stoi(field(*line, "trees")), std::stoul(field(*line, "carried")),
                 std::stoi(field(*line, "checked")), std::stoi(field(*line, "calls")), *line};
  }
  // Ends the peer (it cleans up on end of input) and answers what it wrote to standard error.
  std::string end() {
    child_.wait(5s);
    return child_.standard_error();
  }

 private:
  static std::vector<std::string> arguments(const Attack& attack, const std::string& probe,
                                            const std::string& scratch, pid_t victim) {
    std::vector<std::string> argv = {
        AXLINE_PYTHON, AXLINE_HOSTILE_PEER,
        "--attack",    attack.peer != nullptr ? attack.peer : attack.name,
        "--probe",     probe,
        "--scratch",   scratch};
    if (victim > 0) argv.insert(argv.end(), {"--victim", std::to_string(victim)});
    if (attack.extra != nullptr) argv.push_back(attack.extra);
    return argv;
  }
  static std::string field(const std::string& line, const std::string& key) {
    std::string::size_type at = line.find(" " + key + "=");
    if (at == std::string::npos) return "0";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
  }

  Child child_;
  pid_t pid_ = 0;
  unsigned long window_ = 0;
  bool victim_found_ = false;
  std::string last_went_;
};

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Watches axline's memory while it runs: remembers the peak, and kills it past kKillKb so that
// a failing backend cannot take the machine's memory.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid) : pid_(pid), thread_([this] { watch(); }) {}
  ~Watchdog() { stop(); }
  // Stops watching, before the process is reaped (its id could be reused after).
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_kb() const { return peak_; }
  bool killed() const { return killed_; }

 private:
  void watch() {
    while (!done_) {
      long peak = status_kb(pid_, "VmHWM");
      if (peak > peak_) peak_ = peak;
      if (status_kb(pid_, "VmRSS") > kKillKb) {
        kill(pid_, SIGKILL);
        killed_ = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    long peak = status_kb(pid_, "VmHWM");
    if (peak > peak_) peak_ = peak;
  }

  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};

std::vector<std::string> axline_command(pid_t pid, unsigned long window) {
  std::vector<std::string> argv;
#ifndef AXLINE_SANITIZED
  argv = {AXLINE_PRLIMIT, "--as=2147483648", "--"};
#endif
  argv.insert(argv.end(), {AXLINE_EXECUTABLE_PATH, "--stdio", "--pid", std::to_string(pid),
                           "--window", std::to_string(window)});
  return argv;
}

// A member that should be a string, or "" when it is absent or of another type (a node's
// "name" may be null); a member of the wrong type fails the check it is compared in.
std::string text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}
bool is_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && *found == true;
}

// The handle of the last node of an ok snapshot, if it has one.
std::optional<std::string> last_handle(const json& answer) {
  if (!is_true(answer, "ok") || !answer["result"].is_object()) return std::nullopt;
  const json& nodes = answer["result"]["nodes"];
  if (!nodes.is_array() || nodes.empty() || !nodes.back().is_object()) return std::nullopt;
  const json& handle = nodes.back()["handle"];
  if (!handle.is_string()) return std::nullopt;
  return handle.get<std::string>();
}

const json* node_named(const json& result, const std::string& name) {
  for (const json& node : result["nodes"])
    if (text(node, "name") == name) return &node;
  return nullptr;
}

// The nodes of an ok snapshot that no node lists among its children, the window aside.
size_t orphans(const json& result) {
  std::set<std::string> listed;
  for (const json& node : result["nodes"])
    if (node.is_object() && node["children"].is_array())
      for (const json& child : node["children"])
        if (child.is_string()) listed.insert(child.get<std::string>());
  size_t count = 0;
  for (size_t i = 1; i < result["nodes"].size(); ++i)
    if (!listed.count(text(result["nodes"][i], "handle"))) ++count;
  return count;
}

// One run of axline on one window, with every answer checked against the envelope.
class Session {
 public:
  Session(pid_t pid, unsigned long window, const std::vector<std::string>& environment,
          bool untrusted_allowed, long peak_limit_kb = 0)
      : child_(axline_command(pid, window), environment),
        watchdog_(child_.pid()),
        untrusted_allowed_(untrusted_allowed),
        peak_limit_kb_(peak_limit_kb) {}

  bool alive() const { return alive_; }
  pid_t pid() const { return child_.pid(); }
  // The longest any request took to be answered so far.
  std::chrono::milliseconds longest() const { return longest_; }
  // axline's peak resident size so far, in kB.
  long peak_kb() const { return alive_ ? status_kb(child_.pid(), "VmHWM") : -1; }

  // Sends one request and reads its answer within kRequestBound; nothing when it did not come
  // (the session is then over: axline is killed when the test ends).
  std::optional<json> ask(json request) {
    if (!alive_) return std::nullopt;
    std::string id = "r" + std::to_string(++requests_);
    request["request"] = id;
    std::string op = request["op"];
    if (!child_.send(request.dump())) {
      ADD_FAILURE() << "axline stopped reading before " << request.dump();
      alive_ = false;
      return std::nullopt;
    }
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> line = child_.read_line(kRequestBound);
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start));
    if (!line) {
      auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count();
      if (waited < std::chrono::seconds(kRequestBound).count()) {
        // The output ended: axline is gone.
        watchdog_.stop();
        std::optional<int> status = child_.wait(5s);
        ADD_FAILURE() << "axline ended before answering " << request.dump() << ": status "
                      << (status ? std::to_string(*status) : "unknown")
                      << " (negative: the signal), standard error: "
                      << child_.standard_error().substr(0, 600);
      } else {
        ADD_FAILURE() << "no answer to " << request.dump() << " within " << waited
                      << " s (the process " << (watchdog_.killed() ? "was killed at" : "used")
                      << " " << watchdog_.peak_kb() << " kB)";
      }
      alive_ = false;
      return std::nullopt;
    }
    return checked(*line, id, op);
  }

  std::optional<json> snapshot() { return ask({{"op", "snapshot"}}); }
  std::optional<json> inspect(const std::string& handle) {
    return ask({{"op", "inspect"}, {"handle", handle}});
  }
  std::optional<json> press(const std::string& handle) {
    return ask({{"op", "perform"},
                {"handle", handle},
                {"operation", {{"kind", "action"}, {"action", "AXPress"}}}});
  }

  // The snapshot's answer, asked again while the window is not found yet (the application may
  // still be registering), for at most 20 s.
  std::optional<json> first_snapshot() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<json> answer;
    while (true) {
      answer = snapshot();
      if (!answer || text(*answer, "code") != "computer_window_not_found") return answer;
      if (std::chrono::steady_clock::now() >= deadline) return answer;
      std::this_thread::sleep_for(200ms);
    }
  }

  // human_input, then close: the process ends with status 0, nothing more on standard output and
  // nothing on standard error, within bounded memory.
  void finish() {
    if (alive_) {
      std::optional<json> human = ask({{"op", "human_input"}});
      if (human) {
        EXPECT_TRUE(is_true(*human, "ok")) << human->dump();
      }
    }
    watchdog_.stop();
    EXPECT_FALSE(watchdog_.killed()) << "past " << kKillKb << " kB resident: killed";
    if (alive_) {
      EXPECT_GT(watchdog_.peak_kb(), 0);
    }
    EXPECT_LT(watchdog_.peak_kb(), kPeakLimitKb) << "peak resident size, kB";
#ifndef AXLINE_SANITIZED
    if (peak_limit_kb_ > 0) {
      EXPECT_LT(watchdog_.peak_kb(), peak_limit_kb_) << "peak resident size, kB (VmHWM)";
    }
#endif
    std::cout << "peak resident size of axline: " << watchdog_.peak_kb() << " kB\n";
    if (!alive_) return;
    std::optional<json> bye = ask({{"op", "close"}});
    if (!bye) return;
    EXPECT_EQ(*bye,
              json({{"ok", true}, {"request", text(*bye, "request")}, {"result", json::object()}}));
    std::optional<int> status = child_.wait(kRequestBound);
    EXPECT_EQ(status, 0) << "exit status (negative: the signal)";
    EXPECT_EQ(child_.remaining_output(), "");
    std::string err = child_.standard_error();
    EXPECT_EQ(err, "") << "standard error of axline";
  }

 private:
  // The line is one JSON object of exactly the envelope's keys, for this request, with a code
  // the operation may answer.
  std::optional<json> checked(const std::string& line, const std::string& id,
                              const std::string& op) {
    json answer = json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line.substr(0, 300);
      return std::nullopt;
    }
    std::set<std::string> keys;
    for (auto& item : answer.items()) keys.insert(item.key());
    EXPECT_EQ(text(answer, "request"), id) << line.substr(0, 300);
    if (is_true(answer, "ok")) {
      EXPECT_EQ(keys, (std::set<std::string>{"ok", "request", "result"})) << line.substr(0, 300);
      return answer;
    }
    EXPECT_EQ(keys, (std::set<std::string>{"code", "ok", "request"})) << line.substr(0, 300);
    EXPECT_EQ(answer["ok"], false);
    std::set<std::string> allowed;
    if (op == "snapshot")
      allowed = {"computer_window_not_found", "computer_observation_stale"};
    else if (op == "inspect")
      allowed = {"computer_observation_stale"};
    else if (op == "perform")
      allowed = {"computer_observation_stale", "computer_capability_missing"};
    if (untrusted_allowed_ && op != "human_input" && op != "close")
      allowed.insert("computer_permission_required");
    EXPECT_TRUE(allowed.count(text(answer, "code"))) << op << " answered " << line;
    return answer;
  }

  Child child_;
  Watchdog watchdog_;
  bool untrusted_allowed_;
  long peak_limit_kb_;
  bool alive_ = true;
  int requests_ = 0;
  std::chrono::milliseconds longest_{0};
};

class Hostile : public testing::TestWithParam<Case> {
 protected:
  bool gone_ = false;  // whether the target is gone (the row's gone_after phase has run)

  // What one snapshot answer must be, for this row and side.
  void check_snapshot(const json& answer) {
    const Attack& attack = *GetParam().attack;
    bool ok = is_true(answer, "ok");
    static const json kNoNodes = {{"nodes", json::array()}};
    const json& result = ok ? answer["result"] : kNoNodes;
    if (ok) {
      // An ok snapshot names at least the window.
      ASSERT_TRUE(result.is_object() && result["nodes"].is_array() && !result["nodes"].empty())
          << answer.dump().substr(0, 300);
      // Nothing of the fixture shows in the peer's window, and nothing of the peer in the
      // fixture's.
      const json* theirs = node_named(result, GetParam().as_target ? "Say hello" : "Press me");
      EXPECT_EQ(theirs, nullptr) << "a node of another application: " << theirs->dump();
      const json* forged = node_named(result, "Forged");
      EXPECT_EQ(forged, nullptr) << "a forged node: " << forged->dump();
      if (std::string(attack.name) == "table") {
        // Row by row, each ended by its first foreign cell, until one listing's 128 cells.
        std::vector<std::string> cells;
        for (const json& node : result["nodes"])
          if (std::string name = text(node, "name"); name.rfind("cell ", 0) == 0)
            cells.push_back(name);
        std::vector<std::string> expected;
        for (int i = 0; i < 128; ++i)
          expected.push_back("cell " + std::to_string(i / 3) + " " + std::to_string(i % 3));
        EXPECT_EQ(cells, expected);
      }
      if (std::string(attack.name) == "huge_names") {
        // Each megabyte name reads as its first 512 units, as any long name does.
        size_t huge = 0;
        for (const json& node : result["nodes"]) {
          std::string name = text(node, "name");
          if (name.rfind("nnnn", 0) != 0) continue;
          ++huge;
          EXPECT_EQ(name, std::string(512, 'n')) << "a name of " << name.size() << " bytes";
        }
        EXPECT_EQ(huge, 400u);
      }
    }
    if (gone_) {
      // Whatever still claims the target's pid is not the target.
      EXPECT_FALSE(ok) << "a tree of another process: " << answer.dump().substr(0, 300);
      return;
    }
    if (!GetParam().as_target) {
      // The fixture is healthy: its window reads, and its button is what the fixture says.
      ASSERT_TRUE(ok) << answer.dump().substr(0, 300);
      EXPECT_EQ(text(result["nodes"][0], "name"), "axline fixture");
      const json* button = node_named(result, "Say hello");
      ASSERT_NE(button, nullptr) << "the fixture's button is gone";
      EXPECT_EQ((*button)["role"], "AXButton");
      EXPECT_EQ((*button)["actions"], json({"AXPress"}));
      return;
    }
    switch (attack.expect) {
      case Expect::any:
        return;
      case Expect::cut:
        EXPECT_FALSE(ok) << "a tree read in part answered ok: " << answer.dump().substr(0, 300);
        return;
      case Expect::complete_or_cut:
        if (ok && attack.nodes != 0) {
          EXPECT_EQ(result["nodes"].size(), attack.nodes) << "ok with a partial tree";
          EXPECT_EQ(orphans(result), 0u) << "nodes whose parent does not list them";
        }
        return;
      case Expect::untrusted:
        if (!ok) return;
        [[fallthrough]];
      case Expect::ok:
        ASSERT_TRUE(ok) << answer.dump().substr(0, 300);
        EXPECT_EQ(text(result["nodes"][0], "name"), "axline hostile");
        EXPECT_EQ(text(result["nodes"][0], "role"), "AXWindow");
        if (attack.nodes != 0) {
          EXPECT_EQ(result["nodes"].size(), attack.nodes);
          EXPECT_EQ(orphans(result), 0u) << "nodes whose parent does not list them";
        }
        return;
    }
  }

  // A snapshot, then an inspect of a node it named (or of a handle that names nothing).
  // A snapshot, an inspect of a node it named (or of a handle that names nothing), and a press
  // of the window's button when the snapshot showed it.
  void round(Session& session) {
    std::optional<json> answer = session.snapshot();
    if (!answer) return;
    check_snapshot(*answer);
    session.inspect(last_handle(*answer).value_or("00000000-0000-4000-8000-000000000000"));
    if (!is_true(*answer, "ok")) return;
    bool as_target = GetParam().as_target;
    const json* button = node_named((*answer)["result"], as_target ? "Press me" : "Say hello");
    if (button == nullptr || text(*button, "handle").empty()) return;
    std::optional<json> pressed = session.press(text(*button, "handle"));
    // The fixture's button, or the peer's when its tree reads as it should, is pressed.
    if (pressed && (!as_target || GetParam().attack->expect == Expect::ok)) {
      EXPECT_EQ(*pressed, json({{"ok", true},
                                {"request", text(*pressed, "request")},
                                {"result", {{"outcome", "dispatched"}}}}));
    }
  }
};

TEST_P(Hostile, Holds) {
  const Attack& attack = *GetParam().attack;
  bool as_target = GetParam().as_target;
  Probe probe;
  ASSERT_TRUE(probe.ok());

  std::optional<FixtureApp> fixture;
  if (!as_target || attack.with_fixture) {
    fixture.emplace();
    ASSERT_TRUE(fixture->ok());
  }
  Peer peer(attack, probe.address(), probe.dir(), fixture ? fixture->pid() : 0);
  ASSERT_TRUE(peer.ready()) << peer.end();
  const std::string row = attack.name;
  if (attack.with_fixture || row == "forge" || row == "unembed" || row == "embed_flood" ||
      row == "eavesdrop" || row == "eavesdrop_errors") {
    ASSERT_TRUE(peer.victim_found()) << "the peer did not find the fixture's button";
  }

  std::vector<std::string> environment;
  if (attack.probe_in_environment) environment.push_back("AT_SPI_BUS_ADDRESS=" + probe.address());
  if (attack.without_session_bus)
    environment.insert(environment.end(), {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  if (GetParam().tree) environment.push_back("AXLINE_BULK_READS=tree");
  std::optional<json> first;
  {
    Session session(as_target ? peer.pid() : fixture->pid(),
                    as_target ? peer.window() : fixture->main_window(), environment,
                    attack.expect == Expect::untrusted, attack.peak_limit_kb);
    first = attack.settled ? session.snapshot() : session.first_snapshot();
    if (first) check_snapshot(*first);
    if (attack.tree_kept != 0 && GetParam().tree && first && is_true(*first, "ok")) {
      // Asked before anything else is: the first walk's calls are all answered by now.
      std::optional<Peer::Asked> asked = peer.asked();
      ASSERT_TRUE(asked) << "the peer did not report what was asked";
      EXPECT_GE(asked->trees, 1) << asked->line;
      EXPECT_EQ(asked->carried, attack.tree_kept) << asked->line;
      // The walk went on asking those objects (their roles, states, children) after the tree.
      EXPECT_GT(asked->checked, 0) << asked->line;
      EXPECT_EQ(asked->calls, 0) << "asked again what the tree told: " << asked->line;
    }
    if (first && last_handle(*first)) session.inspect(*last_handle(*first));
    std::optional<std::string> button;
    if (first && is_true(*first, "ok"))
      if (const json* node = node_named((*first)["result"], as_target ? "Press me" : "Say hello"))
        button = text(*node, "handle");
    for (int phase = 0; phase < attack.phases && session.alive(); ++phase) {
      long before = session.peak_kb();
      ASSERT_TRUE(peer.go(session.pid()));
      auto deadline = std::chrono::steady_clock::now() + 30s;
      if (attack.during) {
        // Requests keep coming while the peer floods, until it is done.
        while (!peer.went(10ms)) {
          round(session);
          if (!session.alive() || std::chrono::steady_clock::now() > deadline) break;
        }
      } else {
        EXPECT_TRUE(peer.went(20s)) << "the peer did not finish its phase";
      }
      if (phase + 1 == attack.gone_after) gone_ = true;
      round(session);
      if (gone_ && button) {
        // A handle of the target's, pressed once the pid is another process's: never done.
        std::optional<json> pressed = session.press(*button);
        if (pressed) {
          EXPECT_FALSE(is_true(*pressed, "ok") &&
                       (*pressed)["result"] == json({{"outcome", "dispatched"}}))
              << pressed->dump();
        }
      }
#ifndef AXLINE_SANITIZED
      // What the peer sends is not kept: a flood leaves no mark on memory. (Under the
      // sanitizer, freed memory is held back, so the resident size says nothing there.)
      if (attack.during && session.alive()) {
        EXPECT_LT(session.peak_kb() - before, kFloodGrowthKb)
            << "peak resident size grew during the flood, from " << before << " kB";
      }
#else
      (void)before;
#endif
    }
    round(session);
    session.finish();
    if (attack.design_bound) {
      EXPECT_LT(session.longest(), kDesignBound) << "the slowest answer";
    }
  }
  if (attack.fresh_session) {
    // A new axline on the same process and window, after the attack: its first walk.
    Session fresh(as_target ? peer.pid() : fixture->pid(),
                  as_target ? peer.window() : fixture->main_window(), environment, false);
    std::optional<json> answer = gone_ ? fresh.snapshot() : fresh.first_snapshot();
    if (answer) {
      check_snapshot(*answer);
      if (gone_) {
        EXPECT_EQ(text(*answer, "code"), "computer_window_not_found") << answer->dump();
      }
    }
    fresh.finish();
    if (attack.design_bound) {
      EXPECT_LT(fresh.longest(), kDesignBound) << "the slowest answer of the new axline";
    }
  }
  if (GetParam().tree && as_target && attack.gone_after == 0 && first && is_true(*first, "ok")) {
    // The peer's own reads are honest, so what the tree says decides nothing: the first snapshot
    // is the one a walk without tree reads answers, handles aside (both whole, where the deadline
    // may cut a read).
    std::vector<std::string> off = environment;
    off.back() = "AXLINE_BULK_READS=off";
    Session plain(peer.pid(), peer.window(), off, false, attack.peak_limit_kb);
    std::optional<json> answer = plain.first_snapshot();
    if (answer && (attack.expect == Expect::ok || is_true(*answer, "ok"))) {
      ASSERT_TRUE(is_true(*answer, "ok")) << answer->dump().substr(0, 300);
      EXPECT_EQ(linux_tests::without_handles((*first)["result"]),
                linux_tests::without_handles((*answer)["result"]))
          << "the snapshot with tree reads differs from the one without";
    }
    plain.finish();
  }
  if (attack.went_says != nullptr) {
    EXPECT_NE(peer.last_went().find(attack.went_says), std::string::npos)
        << "the peer's last report: " << peer.last_went();
    // An eavesdropper beside a reader of trees answered its GetTree too.
    if (GetParam().tree && std::string(attack.went_says) == "forged=yes") {
      EXPECT_NE(peer.last_went().find("forged_tree=yes"), std::string::npos)
          << "the peer's last report: " << peer.last_went();
    }
  }
  EXPECT_FALSE(probe.ran()) << "a command named by the peer ran";
  std::string peer_errors = peer.end();
  if (HasFailure()) std::cout << "peer's standard error:\n" << peer_errors.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, testing::ValuesIn(all_cases()), case_name);

}  // namespace
