#include "tests/linux/fixture_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace linux_tests {
namespace {

std::optional<unsigned long> field(const std::string& line, const std::string& key) {
  std::string::size_type at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoul(line.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

namespace {

void apply(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    std::string::size_type equals = entry.find('=');
    if (equals == std::string::npos)
      unsetenv(entry.c_str());
    else
      setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    apply(environment);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(err_, F_SETFL, O_NONBLOCK);
  pid_ = child;
}

Child::~Child() {
  if (pid_ > 0 && !finish(std::chrono::seconds(5))) {
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

bool Child::send(const std::string& line) {
  if (in_ < 0) return false;
  std::string bytes = line + "\n";
  return write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string::size_type end = out_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    struct pollfd wait = {out_, POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t got = read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out_buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void Child::drain_errors(int wait_ms) {
  if (err_ < 0) return;
  while (true) {
    struct pollfd wait = {err_, POLLIN, 0};
    if (poll(&wait, 1, wait_ms) <= 0) return;
    char chunk[4096];
    ssize_t got = read(err_, chunk, sizeof chunk);
    if (got <= 0) return;
    err_buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string Child::errors() {
  drain_errors(0);
  return err_buffer_;
}

std::optional<int> Child::terminate(std::chrono::milliseconds timeout) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return finish(timeout);
}

std::optional<int> Child::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  drain_errors(0);
  if (!ended || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string fixture_path() {
  return AXLINE_FIXTURE_PATH;
}
std::string probe_path() {
  return AXLINE_PROBE_PATH;
}

Finished run_to_end(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment,
                    std::chrono::milliseconds timeout) {
  Finished finished;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return finished;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return finished;
  }
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    apply(environment);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open_streams = child > 0 ? 2 : 0;
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = poll(streams, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (child > 0) {
    int status = 0;
    bool ended = eventually(
        [&] { return waitpid(child, &status, WNOHANG) == child; },
        open_streams == 0 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0));
    if (!ended) {
      ::kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    } else if (WIFEXITED(status)) {
      finished.status = WEXITSTATUS(status);
    }
  }
  return finished;
}

FixtureApp::FixtureApp() {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::string path = fixture_path();
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    unsetenv("NO_AT_BRIDGE");
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (child < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = child;
  to_app_ = in[1];
  from_app_ = out[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (main_window_ == 0 || second_window_ == 0) {
    std::optional<std::string> line = next_line(deadline);
    if (!line) break;
    if (line->rfind("READY ", 0) != 0) continue;
    unsigned long window = field(*line, "xid").value_or(0);
    if (line->find("window=main") != std::string::npos) main_window_ = window;
    if (line->find("window=second") != std::string::npos) second_window_ = window;
  }
}

FixtureApp::~FixtureApp() {
  if (to_app_ >= 0) close(to_app_);  // end of input ends the application
  if (pid_ > 0) {
    bool gone = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                           std::chrono::seconds(3));
    if (!gone) kill_now();
  }
  if (from_app_ >= 0) close(from_app_);
}

void FixtureApp::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -pid_;  // keeps the number for messages, never signalled again
}

std::optional<std::string> FixtureApp::next_line(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::string::size_type end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_app_ < 0) return std::nullopt;
    struct pollfd wait = {from_app_, POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = read(from_app_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> FixtureApp::wait_for(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::optional<std::string> line = next_line(deadline))
    if (line->rfind(prefix, 0) == 0) return line;
  return std::nullopt;
}

std::optional<std::string> FixtureApp::command(const std::string& command,
                                               std::chrono::milliseconds timeout) {
  if (to_app_ < 0 || pid_ <= 0) return std::nullopt;
  std::string line = command + "\n";
  if (write(to_app_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string printed;
  while (std::optional<std::string> reply = next_line(deadline)) {
    if (*reply == "DONE " + command) return printed;
    if (reply->rfind("EVENT ", 0) != 0) printed = *reply;
  }
  return std::nullopt;
}

}  // namespace linux_tests
