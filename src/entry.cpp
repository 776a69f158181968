#include "src/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/mac_native/session.h"
#include "src/mac_wire/arguments.h"
#include "src/mac_wire/serve.h"

namespace axline {
namespace {

// A descriptor closed at start would be handed to the next file opened, which could then be
// written to as if it were standard output; the null device holds the place instead.
void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void write_refusal() {
  static constexpr std::string_view kRefusal = "computer_action_invalid\n";
  std::size_t written = 0;
  while (written < kRefusal.size()) {
    ssize_t n = write(STDERR_FILENO, kRefusal.data() + written, kRefusal.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

int run(int argc, char** argv) {
  return run(argc, argv, platform_macos::ax::system_steady_clock());
}

int run(int argc, char** argv, std::unique_ptr<platform_macos::ax::SteadyClock> steady) {
  // A vanished reader of standard output must end the loop through a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  reopen_closed_standard_descriptors();

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<mac_wire::Target> target = mac_wire::arguments(args);
  if (!target) {
    write_refusal();
    return 2;
  }

  mac_native::Environment environment;
  environment.steady = std::move(steady);
  mac_native::Session session(target->pid, target->window, std::move(environment));
  session.begin();
  {
    mac_wire::FdSource input(STDIN_FILENO);
    mac_wire::FdSink output(STDOUT_FILENO);
    mac_wire::serve(session, input, output);
  }
  return 0;
}

}  // namespace axline
