#include "tests/e2e/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv) {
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
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
}

ServiceProcess::~ServiceProcess() {
  close_fd(in_);
  if (pid_ > 0 && !status_) wait(std::chrono::seconds(5));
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
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<std::size_t>(n));
    drain_stderr(false);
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
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  close_input();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      drain_stderr(true);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = std::nullopt;
      pid_ = -1;
      return std::nullopt;
    }
    drain_stderr(false);
    usleep(2000);
  }
}

void ServiceProcess::drain_stderr(bool block) {
  if (err_ < 0) return;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(err_, buffer, sizeof buffer);
    if (n > 0) {
      err_buffer_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && block) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

std::string ServiceProcess::standard_error() {
  drain_stderr(status_.has_value());
  return err_buffer_;
}

std::string ServiceProcess::remaining_output() {
  std::string rest = std::move(out_buffer_);
  out_buffer_.clear();
  if (out_ < 0) return rest;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  return rest;
}

}  // namespace e2e
