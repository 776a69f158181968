// Runs one measured piece of work for callgrind, which counts instructions repeatably:
//
//   axline_bench_probe first|refresh|lookup COUNT
//
// first: COUNT first snapshots (walk and refresh) of the 512-node window, each by a new session;
// refresh: COUNT later snapshots (refresh only) by one session; each through the whole service
// loop (read, decode, snapshot, envelope, write) over in-memory streams. lookup: COUNT finds in
// a hash map of 1024 addresses, the cost of the cheapest platform call imaginable. Run under
//   valgrind --tool=callgrind --toggle-collect='*measured_*' axline_bench_probe ...
// so that only the measured functions count. Prints the platform calls and nodes of one unit.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/worlds.h"
#include "platform_cf/cf.h"
#include "src/mac_native/session.h"
#include "src/mac_wire/memory_io.h"
#include "src/mac_wire/serve.h"

namespace {

std::string snapshot_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += R"({"op":"snapshot","request":"r)" + std::to_string(i) + "\"}\n";
  }
  return lines;
}

// Under callgrind the host runs many times slower than the platform it simulates: the session is
// timed by the simulated clock, so no request runs past its deadline here.
mac_native::Environment simulated_time() {
  mac_native::Environment environment;
  environment.steady = std::make_unique<platform_sim::VirtualClock>();
  return environment;
}

__attribute__((noinline)) std::size_t serve_lines(mac_native::Session& session,
                                                  const std::string& lines) {
  mac_wire::MemorySource source(lines);
  mac_wire::MemorySink sink(/*keep=*/false);
  mac_wire::serve(session, source, sink);
  return sink.flushed_bytes();
}

__attribute__((noinline)) std::size_t measured_serve(mac_native::Session& session,
                                                     const std::string& lines) {
  return serve_lines(session, lines);
}

__attribute__((noinline)) std::size_t measured_lookups(
    const std::unordered_map<const void*, int>& map, const std::vector<const void*>& keys,
    std::size_t count) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) found += map.count(keys[i % keys.size()]);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: axline_bench_probe first|refresh|lookup COUNT\n", stderr);
    return 64;
  }
  const std::string_view mode = argv[1];
  const auto count = static_cast<std::size_t>(std::stoull(argv[2]));
  platform_sim::World& world = platform_sim::world();

  if (mode == "lookup") {
    std::vector<int> slots(1024);
    std::unordered_map<const void*, int> map;
    std::vector<const void*> keys;
    for (int& slot : slots) {
      map.emplace(&slot, 1);
      keys.push_back(&slot);
    }
    std::printf("lookups %zu found %zu\n", count, measured_lookups(map, keys, count));
    return 0;
  }

  std::size_t calls = 0;
  std::size_t bytes = 0;
  std::size_t nodes = 0;
  if (mode == "first") {
    for (std::size_t i = 0; i < count; ++i) {
      world.reset();
      platform_cf::set_quarantine_limit(0);
      bench::build_wide_window(world);
      world.clear_calls();
      mac_native::Session session(bench::kPid, bench::kWindow, simulated_time());
      bytes = measured_serve(session, snapshot_lines(1));
      calls = world.platform_calls();
      nodes = session.entries().size();
    }
  } else if (mode == "refresh") {
    world.reset();
    platform_cf::set_quarantine_limit(0);
    bench::build_wide_window(world);
    mac_native::Session session(bench::kPid, bench::kWindow, simulated_time());
    serve_lines(session, snapshot_lines(1));  // the walk, outside the counted work
    world.clear_calls();
    bytes = measured_serve(session, snapshot_lines(count)) / count;
    calls = world.platform_calls() / count;
    nodes = session.entries().size();
    if (world.count("AXUIElementCopyAttributeValue", "AXChildren") != 0) {
      std::fputs("a refresh walked the tree\n", stderr);
      return 1;
    }
  } else {
    return 64;
  }
  std::printf("calls %zu nodes %zu bytes %zu\n", calls, nodes, bytes);
  return 0;
}
