// The process entry of the service, shared by the axline executable and the test harness that
// runs it over a simulated platform.
#pragma once

#include <memory>

#include "platform_macos/ax/budget.h"

namespace axline {

// Runs the whole process: the command line, then the service loop over standard input and
// output. Returns the exit status (2 for a refused command line, 0 once the loop has ended).
int run(int argc, char** argv);
// The same, with calls to the target timed by `steady` (the test harness's simulated time).
int run(int argc, char** argv, std::unique_ptr<platform_macos::ax::SteadyClock> steady);

}  // namespace axline
