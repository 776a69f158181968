// The axline entry over a simulated 512-node window, for weighing the service as a process:
//
//   axline_sim_service [--quarantine N] --stdio --pid 4242 --window 77
//
// The simulated platform keeps things a real one does not: the last N released objects
// (quarantined to catch a use after release; 4096 unless told) and a log of every call. The log
// is emptied as the service goes, so only the service and the window it observes stay.
#include <string>
#include <string_view>
#include <vector>

#include "bench/worlds.h"
#include "platform_cf/cf.h"
#include "src/entry.h"

int main(int argc, char** argv) {
  int first = 1;  // of the service's own arguments
  std::size_t quarantine = 4096;
  if (argc > 2 && std::string_view(argv[1]) == "--quarantine") {
    quarantine = static_cast<std::size_t>(std::stoull(argv[2]));
    first = 3;
  }

  platform_sim::World& world = platform_sim::world();
  world.reset();
  platform_cf::set_quarantine_limit(quarantine);
  bench::build_wide_window(world);
  // Told of every CF call (under the platform's lock): the place to keep the call log short.
  std::size_t calls = 0;
  platform_cf::set_call_observer([&world, &calls](const char*) {
    if (++calls % 1024 == 0) world.clear_calls();
  });

  std::vector<char*> service_argv = {argv[0]};
  for (int i = first; i < argc; ++i) service_argv.push_back(argv[i]);
  service_argv.push_back(nullptr);
  return axline::run(static_cast<int>(service_argv.size() - 1), service_argv.data());
}
