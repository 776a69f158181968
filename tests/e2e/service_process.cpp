#include "tests/e2e/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace e2e {
namespace {

void make_pipe(int fds[2]) {
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// This process's environment with the changes applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    if (change.find('=') != std::string::npos) entries.push_back(change);
  }
  return entries;
}

// Appends what `fd` holds now to `buffer`; with `until_end`, keeps reading (waiting up to a
// second at a time) until the writers are gone. Closes `fd` at its end.
void drain(int& fd, std::string& buffer, bool until_end) {
  char chunk[65536];
  while (fd >= 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      if (until_end && poll(&p, 1, 1000) > 0) continue;
      return;
    }
    close_fd(fd);
  }
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment) {
  // Writing to a child that has ended must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries = child_environment(environment);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A process group of the child's own. A test may stop the child (SIGSTOP) for seconds, and
  // the kernel sends SIGHUP to every process of a group that becomes orphaned while one of them
  // is stopped: in the test's group, any exit that orphans it (the harness's shells, another
  // process of the desktop) would end the stopped child. Its own group stays joined to its
  // parent, the test, for as long as the test lives.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
}

ServiceProcess::~ServiceProcess() {
  close_input();
  if (!ended_ && !wait(std::chrono::seconds(5))) kill_now();
  close_fd(out_);
  close_fd(err_);
}

bool ServiceProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ServiceProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto lf = out_buffer_.find('\n'); lf != std::string::npos) {
      std::string line = out_buffer_.substr(0, lf);
      out_buffer_.erase(0, lf + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    drain(out_, out_buffer_, false);
    drain(err_, err_buffer_, false);
  }
}

std::optional<std::string> ServiceProcess::ask(std::string_view line) {
  if (!send(line)) return std::nullopt;
  return read_line();
}

void ServiceProcess::close_input() {
  close_fd(in_);
}
void ServiceProcess::close_output() {
  close_fd(out_);
}

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds timeout) {
  if (ended_) return status_;
  if (pid_ <= 0) return std::nullopt;
  close_input();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      drain(err_, err_buffer_, true);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill_now();
      return std::nullopt;
    }
    // Keep both pipes empty, so a child writing a lot never blocks on them.
    drain(out_, out_buffer_, false);
    drain(err_, err_buffer_, false);
    usleep(2000);
  }
}

std::optional<int> ServiceProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ > 0 && !ended_) kill(pid_, SIGTERM);
  return wait(timeout);
}

void ServiceProcess::kill_now() {
  if (pid_ <= 0 || ended_) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  status_ = std::nullopt;
}

std::string ServiceProcess::standard_error() {
  drain(err_, err_buffer_, ended_);
  return err_buffer_;
}

std::string ServiceProcess::remaining_output() {
  drain(out_, out_buffer_, ended_);
  return std::exchange(out_buffer_, std::string());
}

}  // namespace e2e
