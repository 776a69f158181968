// Time of a snapshot of the 512-node simulated window: the first (walk and refresh, by a new
// session) and a later one (refresh only), each with its answer written as the wire's JSON.
// After the timings it prints the platform calls each makes, and whether a later one walks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "bench/worlds.h"
#include "platform_cf/cf.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/json.h"

namespace {

// Both benchmarks and the closing report share this one simulated world, so a session over it has
// to be gone before the next call here resets it. The call log is cleared last, which keeps
// anything logged while the window is built out of the counts.
platform_sim::World& fresh_world() {
  platform_sim::World& world = platform_sim::world();
  world.reset();
  platform_cf::set_quarantine_limit(0);  // freed at the last release, as on the platform
  bench::build_wide_window(world);
  world.clear_calls();
  return world;
}

// Writing the JSON is part of the measured work. An answer that holds no Json gives 0 and writes
// nothing.
std::size_t answer_size(const mac_wire::Answer& answer) {
  const auto* json = std::get_if<mac_wire::Json>(&answer);
  if (json == nullptr) return 0;
  std::string line;
  mac_wire::write_json(*json, line);
  return line.size();
}

// The counter is multiplied by the iterations, divided by the elapsed time and then inverted,
// which gives time per node: 512 nodes over 100 iterations in 0.1 s are 512000 nodes a second,
// shown as about 1.95 microseconds.
void per_node(benchmark::State& state, std::size_t nodes) {
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["time_per_node"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_FirstSnapshot(benchmark::State& state) {
  std::size_t nodes = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform_sim::World& world = fresh_world();
    // A new session each time is what makes every timed snapshot a first one.
    auto session = std::make_unique<mac_native::Session>(bench::kPid, bench::kWindow);
    state.ResumeTiming();
    benchmark::DoNotOptimize(answer_size(session->snapshot()));
    state.PauseTiming();
    nodes = session->entries().size();
    calls = world.platform_calls();
    // Ended while the timer is paused, after the counts are read and before the next iteration
    // resets the world beneath it.
    session.reset();
    state.ResumeTiming();
  }
  per_node(state, nodes);
  state.counters["platform_calls"] = static_cast<double>(calls);
}

void BM_LaterSnapshot(benchmark::State& state) {
  platform_sim::World& world = fresh_world();
  mac_native::Session session(bench::kPid, bench::kWindow);
  // This untimed snapshot does the walk, so the loop times refreshes only.
  session.snapshot();
  std::size_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Cleared in each iteration, so the reported count is that of the last snapshot and not a
    // running sum.
    world.clear_calls();
    state.ResumeTiming();
    benchmark::DoNotOptimize(answer_size(session.snapshot()));
    state.PauseTiming();
    calls = world.platform_calls();
    state.ResumeTiming();
  }
  per_node(state, session.entries().size());
  state.counters["platform_calls"] = static_cast<double>(calls);
}

BENCHMARK(BM_FirstSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterSnapshot)->Unit(benchmark::kMillisecond);

// What one first and one later snapshot ask of the platform.
int report_calls() {
  platform_sim::World& world = fresh_world();
  auto session = std::make_unique<mac_native::Session>(bench::kPid, bench::kWindow);
  const bool first_ok = std::holds_alternative<mac_wire::Json>(session->snapshot());
  const std::size_t nodes = session->entries().size();
  const std::size_t first_calls = world.platform_calls();
  const std::size_t first_children = world.count("AXUIElementCopyAttributeValue", "AXChildren");
  world.clear_calls();
  const bool later_ok = std::holds_alternative<mac_wire::Json>(session->snapshot());
  const std::size_t later_calls = world.platform_calls();
  // Reads of children, reads of windows and application lookups are the marks of a walk; a sum of
  // 0 means the later snapshot reused what the first one found.
  const std::size_t walking = world.count("AXUIElementCopyAttributeValue", "AXChildren") +
                              world.count("AXUIElementCopyAttributeValue", "AXWindows") +
                              world.count("AXUIElementCreateApplication");
  // The session goes first, so that the audit sees the world without anything the session still
  // held.
  session.reset();
  const std::string audit = world.finish();
  const auto per = [nodes](std::size_t calls) {
    return static_cast<double>(calls) / static_cast<double>(nodes == 0 ? 1 : nodes);
  };
  std::printf(
      "snapshot calls: %zu nodes; first snapshot %zu platform calls (%.1f per node, %zu "
      "\"AXChildren\" reads), later snapshot %zu (%.1f per node); the later snapshot walks: %s "
      "(%zu reads of \"AXChildren\"/\"AXWindows\" or application lookups), target: never: %s\n",
      nodes, first_calls, per(first_calls), first_children, later_calls, per(later_calls),
      walking == 0 ? "no" : "YES", walking, walking == 0 ? "met" : "MISSED");
  // Failed answers, a node count other than 512 or a non-empty audit make the run fail; a walk in
  // the later snapshot shows only in the printed line.
  if (!first_ok || !later_ok || nodes != 512 || !audit.empty()) {
    std::fprintf(stderr, "snapshot bench: unexpected state (nodes %zu)\n%s", nodes, audit.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return report_calls();
}
