/*
 * Runs a program with its standard input and output on two pipes, and collects its exit status and
 * peak memory when it ends. Reads go through one buffer, which holds what arrived beyond the line
 * last returned, so line reads and a final drain can follow each other without losing bytes.
 * Waiting closes the input but reads no output, so a caller expecting much output drains it first.
 */
#include "bench/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace bench {
namespace {

std::size_t rss_bytes(const rusage& usage) {
#if defined(__APPLE__)
  return static_cast<std::size_t>(usage.ru_maxrss);  // bytes there
#else
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // kilobytes here
#endif
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
  // A child that stops reading must show as a failed write, not end this process.
  signal(SIGPIPE, SIG_IGN);
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    std::perror("pipe");
    std::exit(71);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // The child keeps only the duplicates. With its own copy of the input pipe's write end it would
  // never see end of input.
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; while it held the output pipe's write end, its reads could
  // never reach end of output.
  close(to_child[0]);
  close(from_child[1]);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(71);
  }
  in_ = to_child[1];
  out_ = from_child[0];
}

// Both pipes are closed before the wait, so a child blocked on a full output pipe gets a failed
// write instead of hanging this process.
Child::~Child() {
  if (!exit_) {
    close_input();
    if (out_ >= 0) close(out_);
    out_ = -1;
    wait();
  }
  if (out_ >= 0) close(out_);
}

bool Child::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// After reading "a\nb\nc" the calls give "a\n", then "b\n" from the buffer; at end of output the
// unfinished "c" stays buffered and nothing is returned.
std::optional<std::string> Child::read_line() {
  while (true) {
    if (const std::size_t lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Starts from the bytes read_line took in but did not return, so they are counted once.
std::size_t Child::drain() {
  std::size_t seen = buffer_.size();
  buffer_.clear();
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return seen;
    seen += static_cast<std::size_t>(n);
  }
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// A child can be reaped only once, so the result is kept and later calls return it.
Exit Child::wait() {
  if (exit_) return *exit_;
  close_input();
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Exit result;
  // An exit with status 3 gives 3; a death by signal 9 gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.peak_rss = rss_bytes(usage);
  exit_ = result;
  return result;
}

// Sorted samples 1, 2, 3, 4 give 2.5, the mean of the middle two; no samples give 0.
double median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t mid = samples.size() / 2;
  return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

}  // namespace bench
