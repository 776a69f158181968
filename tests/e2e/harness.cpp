// Runs the axline entry over a simulated platform, so tests and the demo can drive the real
// process over pipes against a scenario of their choosing.
//
//   axline_sim_harness SCENARIO [--report FILE] -- --stdio --pid PID --window WINDOW
//
// SCENARIO builds the simulated world (applications, windows, trees). Lines on standard input
// are forwarded to the service, one at a time, and each answer is copied to standard output.
// A line starting with "!" is a harness command instead: it changes the world between two
// requests (see `apply`) and is never seen by the service. At the end the report file, when
// asked for, receives a JSON object: "audit" (empty when no platform object leaked and none was
// released twice), "performed" ([element, action, code]), "sets" ([element, attribute, text,
// code]) and "exit" (the entry's status).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform_sim/sim.h"
#include "src/entry.h"

namespace {

using platform_sim::Element;
using platform_sim::Value;
using platform_sim::World;

struct Scene {
  std::map<std::string, Element*, std::less<>> named;
  pid_t pid = 0;

  Element& at(std::string_view name) const {
    auto found = named.find(name);
    if (found == named.end()) {
      std::fprintf(stderr, "harness: no element named %.*s\n", static_cast<int>(name.size()),
                   name.data());
      std::exit(70);
    }
    return *found->second;
  }
  std::string name_of(const Element* element) const {
    for (const auto& [name, e] : named) {
      if (e == element) return name;
    }
    return "?";
  }
};

Element& control(Element& parent, const char* role, const char* title, double x, double y, double w,
                 double h) {
  return parent.add_child()
      .set("AXRole", role)
      .set("AXTitle", title)
      .set_position(x, y)
      .set_size(w, h)
      .set("AXEnabled", true);
}

// Window 7 of process 42, the target every scenario serves.
Element& target_window(World& world, Scene& scene, const char* title, double w, double h) {
  scene.pid = 42;
  return world.add_application(42)
      .add_window(7)
      .set("AXRole", "AXWindow")
      .set("AXTitle", title)
      .set_position(0, 0)
      .set_size(w, h)
      .set("AXEnabled", true);
}

// A window 7 of process 42 with the usual controls, a second window 8 and another process.
void basic(World& world, Scene& scene) {
  Element& window = target_window(world, scene, "Main", 800, 600);
  Element& app = *window.parent();
  Element& ok = control(window, "AXButton", "OK", 10, 10, 80, 24).set_actions({"AXPress"});
  Element& field = control(window, "AXTextField", "Name", 10, 50, 200, 24)
                       .set("AXValue", "hello")
                       .set("AXSelectedText", "")
                       .set_settable("AXValue")
                       .set_settable("AXSelectedText");
  Element& label = window.add_child()
                       .set("AXRole", "AXStaticText")
                       .set("AXValue", "Count: 0")
                       .set_position(10, 90)
                       .set_size(200, 20)
                       .set("AXEnabled", true);
  Element& disabled = control(window, "AXButton", "Disabled", 100, 10, 80, 24)
                          .set("AXEnabled", false)
                          .set_actions({"AXPress"});
  Element& group = control(window, "AXGroup", "Options", 10, 120, 300, 100);
  Element& check = control(group, "AXCheckBox", "Remember", 20, 130, 120, 20)
                       .set("AXValue", 0)
                       .set_actions({"AXPress"});
  int count = 0;
  ok.on_perform("AXPress", [&label, count](Element&) mutable {
    label.set("AXValue", "Count: " + std::to_string(++count));
    return 0;
  });
  Element& second = app.add_window(8)
                        .set("AXRole", "AXWindow")
                        .set("AXTitle", "Second")
                        .set_position(900, 0)
                        .set_size(300, 200)
                        .set("AXEnabled", true);
  control(second, "AXButton", "Elsewhere", 910, 10, 80, 24).set_actions({"AXPress"});
  Element& other = world.add_application(43);
  other.add_window(9).set("AXRole", "AXWindow").set("AXTitle", "Other");

  scene.named = {{"app", &app},     {"window", &window}, {"ok", &ok},
                 {"field", &field}, {"label", &label},   {"disabled", &disabled},
                 {"group", &group}, {"check", &check},   {"second", &second}};
}

// Exactly 512 qualifying nodes (the walk's limit) in window 7 of process 42: 7 groups of 72
// controls with names and values at and past their bounds (512 and 1024 UTF-16 units) holding
// quotes, backslashes, line feeds, non-ASCII letters and surrogate pairs. "first" names the
// first button, "last" the last control.
void wide(World& world, Scene& scene) {
  const auto text = [](std::size_t units, std::size_t seed) {
    static const std::u16string pieces[] = {u"a", u"\"", u"\\", u"\n", u"\u00e9", u"\U0001F600"};
    std::u16string out = u"N";
    for (std::size_t i = seed; out.size() < units; ++i) {
      const std::u16string& piece = pieces[i % 6];
      if (out.size() + piece.size() > units) {
        out.push_back(u'z');
      } else {
        out += piece;
      }
    }
    return out;
  };
  Element& window = target_window(world, scene, "Wide", 1600, 1200);
  scene.named["window"] = &window;
  static const char* const roles[] = {"AXButton", "AXTextField", "AXStaticText", "AXCheckBox"};
  std::size_t k = 0;
  for (int g = 0; g < 7; ++g) {
    Element& group = control(window, "AXGroup", "Group", 10, 10 + 160.0 * g, 1580, 150);
    for (int c = 0; c < 72; ++c, ++k) {
      Element& e = group.add_child()
                       .set("AXRole", roles[k % 4])
                       .set("AXTitle", text(k % 5 == 4 ? 513 : 512 - k % 3, k))
                       .set_position(20 + 95.0 * (c % 16), 20 + 160.0 * g + 30.0 * (c / 16))
                       .set_size(90, 22)
                       .set("AXEnabled", true);
      if (k % 4 == 1) {
        e.set("AXValue", text(k % 3 == 0 ? 1025 : 1024, k)).set_settable("AXValue");
      } else if (k % 4 == 2) {
        e.set("AXValue", text(1000, k));
      } else {
        e.set_actions({"AXPress"});
      }
      if (k == 0) scene.named["first"] = &e;
      scene.named["last"] = &e;
    }
  }
}

using Builder = std::function<void(World&, Scene&)>;
const std::map<std::string, Builder, std::less<>>& scenarios() {
  static const std::map<std::string, Builder, std::less<>> all = {
      {"basic", basic},
      {"empty", [](World&, Scene&) {}},
      {"wide", wide},
  };
  return all;
}

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The rest of the line after the first `skip` words, as one text (may hold spaces).
std::string tail(std::string_view line, std::size_t skip) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < skip; ++i) {
    at = line.find_first_not_of(' ', at);
    at = line.find(' ', at);
    if (at == std::string_view::npos) return "";
  }
  return std::string(line.substr(at + 1));
}

// Harness commands, one per line:
//   !set NAME ATTRIBUTE TEXT...     a string attribute (the rest of the line)
//   !set_bool NAME ATTRIBUTE 0|1    !set_number NAME ATTRIBUTE N     !unset NAME ATTRIBUTE
//   !move NAME X Y                  !resize NAME W H
//   !add NAME PARENT ROLE TITLE...  a new enabled, pressable control
//   !detach NAME  !attach NAME PARENT  !remove NAME  !kill
//   !trust 0|1  !idle SECONDS  !fresh 0|1
//   !fail NAME ATTRIBUTE CODE       reads of the attribute fail
//   !perform_result NAME CODE       !set_result NAME ATTRIBUTE CODE
//   !hang N                         the application stops answering from its Nth call from now
//   !resume                         it answers again
//   !cost SECONDS                   what each call costs on the simulated clock
void apply(World& world, Scene& scene, std::string_view line) {
  std::vector<std::string> w = words(line.substr(1));
  auto need = [&](std::size_t n) {
    if (w.size() < n) {
      std::fprintf(stderr, "harness: bad command %.*s\n", static_cast<int>(line.size()),
                   line.data());
      std::exit(70);
    }
  };
  need(1);
  const std::string& op = w[0];
  if (op == "set") {
    need(3);
    scene.at(w[1]).set(w[2], tail(line.substr(1), 3));
  } else if (op == "set_bool") {
    need(4);
    scene.at(w[1]).set(w[2], w[3] == "1");
  } else if (op == "set_number") {
    need(4);
    scene.at(w[1]).set(w[2], std::stod(w[3]));
  } else if (op == "unset") {
    need(3);
    scene.at(w[1]).unset(w[2]);
  } else if (op == "move") {
    need(4);
    scene.at(w[1]).set_position(std::stod(w[2]), std::stod(w[3]));
  } else if (op == "resize") {
    need(4);
    scene.at(w[1]).set_size(std::stod(w[2]), std::stod(w[3]));
  } else if (op == "add") {
    need(5);
    Element& added =
        control(scene.at(w[2]), w[3].c_str(), tail(line.substr(1), 4).c_str(), 400, 400, 50, 20)
            .set_actions({"AXPress"});
    scene.named[w[1]] = &added;
  } else if (op == "detach") {
    need(2);
    scene.at(w[1]).detach();
  } else if (op == "attach") {
    need(3);
    scene.at(w[2]).attach(scene.at(w[1]));
  } else if (op == "remove") {
    need(2);
    scene.at(w[1]).remove();
  } else if (op == "kill") {
    world.kill(scene.pid);
  } else if (op == "hang") {
    need(2);
    if (Element* app = world.application(scene.pid)) app->hang_from(std::stoul(w[1]));
  } else if (op == "resume") {
    if (Element* app = world.application(scene.pid)) app->resume();
  } else if (op == "cost") {
    need(2);
    world.set_call_cost(std::stod(w[1]));
  } else if (op == "trust") {
    need(2);
    world.set_trusted(w[1] == "1");
  } else if (op == "idle") {
    need(2);
    world.set_idle_seconds(std::stod(w[1]));
  } else if (op == "fresh") {
    need(2);
    world.set_fresh_references(w[1] == "1");
  } else if (op == "fail") {
    need(4);
    scene.at(w[1]).fail_read(w[2], std::stoi(w[3]));
  } else if (op == "perform_result") {
    need(3);
    scene.at(w[1]).on_perform("AXPress", std::stoi(w[2]));
  } else if (op == "set_result") {
    need(4);
    scene.at(w[1]).on_set(w[2], std::stoi(w[3]));
  } else {
    need(1000);
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line (with its line feed, if any) from `fd` through `buffer`; empty at the end of
// input, or once `done_fd` becomes readable while waiting (-1: never).
std::string read_line(int fd, std::string& buffer, int done_fd = -1) {
  while (true) {
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      std::string line = buffer.substr(0, lf + 1);
      buffer.erase(0, lf + 1);
      return line;
    }
    if (done_fd >= 0) {
      pollfd fds[2] = {{done_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return "";
      }
      if (fds[0].revents != 0) return "";
    }
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(buffer, std::string());
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Feeds the service one line at a time and waits for its answer before the next, so commands
// change the world only while the service is waiting for input.
void relay(int outside_in, int outside_out, int service_in, int service_out, int done_fd,
           World& world, Scene& scene) {
  std::string from_outside;
  std::string from_service;
  while (true) {
    std::string line = read_line(outside_in, from_outside, done_fd);
    if (line.empty()) break;
    if (line[0] == '!') {
      std::string command = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
      apply(world, scene, command);
      continue;
    }
    if (!write_all(service_in, line)) break;
    if (line.back() != '\n') break;  // an unterminated last line: nothing more can follow
    std::string answer = read_line(service_out, from_service);
    if (answer.empty()) break;  // the service ended without answering
    if (!write_all(outside_out, answer)) break;
  }
  close(service_in);
  // Whatever the service still writes (nothing, unless it answered without being asked).
  for (std::string rest; !(rest = read_line(service_out, from_service)).empty();) {
    write_all(outside_out, rest);
  }
}

std::string report(World& world, const Scene& scene, int status) {
  nlohmann::json performed = nlohmann::json::array();
  for (const auto& p : world.performed()) {
    performed.push_back({scene.name_of(p.element), p.action, p.result});
  }
  nlohmann::json sets = nlohmann::json::array();
  for (const auto& s : world.sets()) {
    sets.push_back({scene.name_of(s.element), s.attribute, s.utf8(), s.result});
  }
  nlohmann::json out = {{"exit", status}, {"performed", performed}, {"sets", sets}};
  out["audit"] = world.finish();
  return out.dump();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> own;
  int separator = 1;
  while (separator < argc && std::string_view(argv[separator]) != "--") {
    own.emplace_back(argv[separator++]);
  }
  if (own.empty() || separator == argc) {
    std::fputs("usage: axline_sim_harness SCENARIO [--report FILE] -- AXLINE-ARGUMENTS\n", stderr);
    return 64;
  }
  auto scenario = scenarios().find(own[0]);
  if (scenario == scenarios().end()) {
    std::fprintf(stderr, "harness: unknown scenario %s\n", own[0].c_str());
    return 64;
  }
  std::string report_file = own.size() == 3 && own[1] == "--report" ? own[2] : "";

  World& world = platform_sim::world();
  world.reset();
  Scene scene;
  scenario->second(world, scene);

  // The service gets pipes of its own as standard input and output; the relay thread stands
  // between them and the real ones.
  int to_service[2];
  int from_service[2];
  int done[2];
  if (pipe(to_service) != 0 || pipe(from_service) != 0 || pipe(done) != 0) return 71;
  int outside_in = dup(STDIN_FILENO);
  int outside_out = dup(STDOUT_FILENO);
  dup2(to_service[0], STDIN_FILENO);
  dup2(from_service[1], STDOUT_FILENO);
  close(to_service[0]);
  close(from_service[1]);
  std::thread relay_thread(relay, outside_in, outside_out, to_service[1], from_service[0], done[0],
                           std::ref(world), std::ref(scene));

  // The same entry as the axline executable, with the harness's name in argv[0].
  std::vector<char*> service_argv = {argv[0]};
  for (int i = separator + 1; i < argc; ++i) service_argv.push_back(argv[i]);
  service_argv.push_back(nullptr);
  // Timed by the simulated platform's clock, so a slow host (memcheck, say) never runs a request
  // past its deadline; only the world's own call costs and hangs move it.
  int status = axline::run(static_cast<int>(service_argv.size() - 1), service_argv.data(),
                           std::make_unique<platform_sim::VirtualClock>());

  // The service has ended: closing its output lets the relay see that after copying the last
  // answer, and the done pipe stops it waiting for more input, as the real process would.
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDIN_FILENO);
  close(null_fd);
  write_all(done[1], "x");
  relay_thread.join();

  if (!report_file.empty()) {
    std::ofstream(report_file) << report(world, scene, status) << "\n";
  }
  return status;
}
