// Whole-process benchmarks over real pipes. Every figure is taken against a baseline in the
// same run, rounds interleaved, because the machines are shared and noisy.
//
//   axline_bench_pipes loop KIND COUNT ROUNDS -- BASELINE... -- AXLINE...
//       COUNT pipelined requests (KIND: human_input, or inspect of an unknown handle); requests
//       per second of each, median of ROUNDS; target: axline >= 70% of the baseline.
//   axline_bench_pipes startup ROUNDS -- BASELINE... -- AXLINE...
//       spawn to first response line (the baseline: spawn to end of its output); target: the
//       medians within 2 ms.
//   axline_bench_pipes feed endless|long BYTES -- AXLINE...
//       BYTES of one endless line, or of 20000-byte lines; the service must end at the first,
//       answering nothing; its peak RSS, target under 8 MiB.
//   axline_bench_pipes serve COUNT -- SERVICE...
//       a first snapshot, then COUNT pipelined snapshot, inspect and human_input requests on its
//       handles; every answer checked; the service's peak RSS (COUNT 0: no request at all, the
//       process and its world alone). scripts/bench weighs the results against the target.
//
// Each prints one line per figure, "name: value ... target ... met" or "... MISSED"; the exit
// status is 1 when a check (not a target) failed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kRssTarget = 8 * 1024 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

std::string request(std::string_view kind, std::size_t i) {
  const std::string id = "r" + std::to_string(i);
  if (kind == "human_input") return R"({"op":"human_input","request":")" + id + "\"}\n";
  return R"({"op":"inspect","request":")" + id +
         R"(","handle":"00000000-0000-4000-8000-000000000000"})"
         "\n";
}

// Sends `requests` from a writer thread while this thread counts answer lines; the requests per
// second from the first byte out to the last answer in.
double pipelined_rate(const std::vector<std::string>& argv, const std::string& requests,
                      std::size_t count) {
  bench::Child child(argv);
  const auto start = Clock::now();
  std::thread writer([&] {
    child.write_all(requests);
    child.close_input();
  });
  std::size_t answers = 0;
  char chunk[65536];
  while (answers < count) {
    const ssize_t n = ::read(child.out(), chunk, sizeof chunk);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) answers += chunk[i] == '\n';
  }
  const double elapsed = seconds_since(start);
  writer.join();
  child.wait();
  if (answers != count) {
    std::fprintf(stderr, "%s answered %zu of %zu requests\n", argv[0].c_str(), answers, count);
    std::exit(1);
  }
  return static_cast<double>(count) / elapsed;
}

int loop(std::string_view kind, std::size_t count, std::size_t rounds,
         const std::vector<std::string>& baseline, const std::vector<std::string>& axline) {
  std::string requests;
  for (std::size_t i = 0; i < count; ++i) requests += request(kind, i);
  std::vector<double> base_rates;
  std::vector<double> rates;
  for (std::size_t r = 0; r < rounds; ++r) {
    base_rates.push_back(pipelined_rate(baseline, requests, count));
    rates.push_back(pipelined_rate(axline, requests, count));
  }
  const double base = bench::median(base_rates);
  const double ours = bench::median(rates);
  const double ratio = ours / base;
  std::printf(
      "loop %s: axline %.0f req/s, baseline line echo %.0f req/s (median of %zu rounds of %zu "
      "pipelined requests), ratio %.2f, target >= 0.70: %s\n",
      std::string(kind).c_str(), ours, base, rounds, count, ratio, verdict(ratio >= 0.70));
  return 0;
}

// Spawn to the first answer line (or, for a program that answers nothing, to the end of its
// output), in milliseconds.
double first_answer_ms(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  bench::Child child(argv);
  child.write_all(request("human_input", 1));
  std::optional<std::string> line = child.read_line();
  const double elapsed = seconds_since(start) * 1000.0;
  child.wait();
  (void)line;
  return elapsed;
}

int startup(std::size_t rounds, const std::vector<std::string>& baseline,
            const std::vector<std::string>& axline) {
  std::vector<double> base_ms;
  std::vector<double> ours_ms;
  for (std::size_t r = 0; r < rounds; ++r) {
    base_ms.push_back(first_answer_ms(baseline));
    ours_ms.push_back(first_answer_ms(axline));
  }
  const double base = bench::median(base_ms);
  const double ours = bench::median(ours_ms);
  std::printf(
      "start-up: axline %.3f ms to its first answer, baseline %s %.3f ms to its end (median of "
      "%zu), difference %.3f ms, target <= 2 ms: %s\n",
      ours, baseline[0].c_str(), base, rounds, ours - base, verdict(ours - base <= 2.0));
  return 0;
}

int feed(std::string_view mode, std::size_t total, const std::vector<std::string>& axline) {
  bench::Child child(axline);
  std::size_t accepted = 0;
  std::thread writer([&] {
    std::string chunk;
    if (mode == "endless") {
      chunk.assign(65536, 'x');
    } else {
      for (int i = 0; i < 3; ++i) chunk += std::string(19999, 'x') + "\n";
    }
    while (accepted < total) {
      const ssize_t n = ::write(child.in(), chunk.data(), chunk.size());
      if (n <= 0) break;
      accepted += static_cast<std::size_t>(n);
    }
    child.close_input();
  });
  const std::size_t output = child.drain();
  writer.join();
  const bench::Exit exit = child.wait();
  const bool ended = accepted < total;
  const bool rss_met = exit.peak_rss < kRssTarget;
  std::printf(
      "memory, %s lines: fed up to %.0f MiB; the service ended after %zu bytes had gone into the "
      "pipe (read limit 16385 plus the pipe's buffer), answered %zu bytes, exit %d; peak RSS "
      "%.2f MiB, target < 8 MiB: %s\n",
      std::string(mode).c_str(), static_cast<double>(total) / kMiB, accepted, output, exit.status,
      static_cast<double>(exit.peak_rss) / kMiB, verdict(rss_met));
  return ended && output == 0 && exit.status == 0 ? 0 : 1;
}

// The handles of a snapshot answer, in order.
std::vector<std::string> handles_of(const std::string& answer) {
  std::vector<std::string> handles;
  static constexpr std::string_view kKey = "\"handle\":\"";
  for (std::size_t at = answer.find(kKey); at != std::string::npos;
       at = answer.find(kKey, at + 1)) {
    handles.push_back(answer.substr(at + kKey.size(), 36));
  }
  return handles;
}

int serve(std::size_t count, const std::vector<std::string>& service) {
  bench::Child child(service);
  if (count == 0) {  // the process and its world alone: no request at all
    child.close_input();
    const std::size_t output = child.drain();
    const bench::Exit exit = child.wait();
    std::printf("memory, idle (no request): peak RSS %.2f MiB, exit %d, %zu bytes answered\n",
                static_cast<double>(exit.peak_rss) / kMiB, exit.status, output);
    return exit.status == 0 && output == 0 ? 0 : 1;
  }
  child.write_all(R"({"op":"snapshot","request":"first"})"
                  "\n");
  const std::optional<std::string> first = child.read_line();
  const std::vector<std::string> handles = first ? handles_of(*first) : std::vector<std::string>{};
  if (handles.empty()) {
    std::fprintf(stderr, "the first snapshot answered no node\n");
    return 1;
  }
  std::string requests;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "r" + std::to_string(i);
    if (i % 100 == 0) {
      requests += R"({"op":"snapshot","request":")" + id + "\"}\n";
    } else if (i % 100 < 80) {
      requests += R"({"op":"inspect","request":")" + id + R"(","handle":")" +
                  handles[(i * 7919) % handles.size()] + "\"}\n";
    } else {
      requests += request("human_input", i);
    }
  }
  const auto start = Clock::now();
  std::thread writer([&] {
    child.write_all(requests);
    child.close_input();
  });
  std::size_t answers = 0;
  std::size_t failures = 0;
  while (std::optional<std::string> line = child.read_line()) {
    ++answers;
    if (line->compare(0, 10, R"({"ok":true)") != 0) ++failures;
  }
  writer.join();
  const double elapsed = seconds_since(start);
  const bench::Exit exit = child.wait();
  std::printf(
      "memory, %zu-node window, %zu requests (1 in 100 a snapshot, 79 an inspect, 20 human_input): "
      "%zu answered, %zu failures, %.1f s; peak RSS %.2f MiB\n",
      handles.size(), count, answers, failures, elapsed, static_cast<double>(exit.peak_rss) / kMiB);
  return answers == count && failures == 0 ? 0 : 1;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: axline_bench_pipes loop KIND COUNT ROUNDS -- BASELINE... -- AXLINE...\n"
      "       axline_bench_pipes startup ROUNDS -- BASELINE... -- AXLINE...\n"
      "       axline_bench_pipes feed endless|long BYTES -- AXLINE...\n"
      "       axline_bench_pipes serve COUNT -- SERVICE...\n",
      stderr);
  std::exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::string>> parts(1);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      parts.emplace_back();
    } else {
      parts.back().emplace_back(argv[i]);
    }
  }
  const std::vector<std::string>& own = parts[0];
  if (own.empty()) usage();
  const auto number = [&](std::size_t i) {
    if (i >= own.size()) usage();
    return static_cast<std::size_t>(std::stoull(own[i]));
  };
  const std::string& command = own[0];
  if (command == "loop" && parts.size() == 3) {
    if (own.size() != 4) usage();
    return loop(own[1], number(2), number(3), parts[1], parts[2]);
  }
  if (command == "startup" && parts.size() == 3) return startup(number(1), parts[1], parts[2]);
  if (command == "feed" && parts.size() == 2) {
    if (own.size() != 3) usage();
    return feed(own[1], number(2), parts[1]);
  }
  if (command == "serve" && parts.size() == 2) return serve(number(1), parts[1]);
  usage();
}
