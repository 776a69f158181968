#include "src/mac_wire/io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "src/mac_wire/serve.h"

namespace mac_wire {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(FdSource, ReadsWhatArrivesThenEnd) {
  Pipe pipe;
  write_all(pipe.write_end(), "abc");
  pipe.close_write();
  FdSource source(pipe.read_end());
  char buffer[2];
  auto result = source.read(buffer);
  ASSERT_EQ(result.status, ReadResult::Status::data);
  ASSERT_EQ(result.count, 2u);
  EXPECT_EQ(std::string_view(buffer, 2), "ab");
  result = source.read(buffer);
  ASSERT_EQ(result.status, ReadResult::Status::data);
  ASSERT_EQ(result.count, 1u);
  EXPECT_EQ(buffer[0], 'c');
  EXPECT_EQ(source.read(buffer).status, ReadResult::Status::end);
}

TEST(FdSource, ReportsAFailedRead) {
  FdSource source(-1);
  char buffer[8];
  EXPECT_EQ(source.read(buffer).status, ReadResult::Status::failed);
}

TEST(FdSink, HoldsBytesUntilFlushThenDeliversThemWhole) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read_end(), F_SETFL, O_NONBLOCK), 0);
  FdSink sink(pipe.write_end());
  ASSERT_TRUE(sink.write("{\"ok\":"));
  ASSERT_TRUE(sink.write("true}\n"));
  char buffer[64];
  EXPECT_EQ(::read(pipe.read_end(), buffer, sizeof buffer), -1);  // nothing went out yet
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(sink.flush());
  ASSERT_EQ(::read(pipe.read_end(), buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string_view(buffer, 12), "{\"ok\":true}\n");
  // A flush with nothing queued writes nothing and succeeds.
  EXPECT_TRUE(sink.flush());
}

TEST(FdSink, FailsWhenTheReaderHasGone) {
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Pipe pipe;
  pipe.close_read();
  FdSink sink(pipe.write_end());
  ASSERT_TRUE(sink.write("{}\n"));
  EXPECT_FALSE(sink.flush());
  FdSink closed(-1);
  ASSERT_TRUE(closed.write("{}\n"));
  EXPECT_FALSE(closed.flush());
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// Keeps interrupting one thread with a signal whose handler does not restart calls, so that
// blocking reads and writes in that thread return EINTR.
class Interrupter {
 public:
  Interrupter() : target_(::pthread_self()) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The no-op handler stays installed: a signal still in flight must not meet the default
  // action, which ends the process.
  ~Interrupter() {
    stop_ = true;
    thread_.join();
  }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A response larger than the pipe goes out in several writes, all of it, in order, even when
// signals interrupt writes that wait on a full pipe.
TEST(FdSink, DeliversALargeResponseThroughInterruptedPartialWrites) {
  Pipe pipe;
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(pipe.read_end(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(2ms);  // keeps the pipe full, so writes wait and are interrupted
    }
  });
  bool flushed = false;
  {
    Interrupter interrupter;
    FdSink sink(pipe.write_end());
    ASSERT_TRUE(sink.write(big));
    flushed = sink.flush();
  }
  pipe.close_write();
  reader.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(received.size(), big.size());
  EXPECT_TRUE(received == big);
}

TEST(FdSource, ReportsAnInterruptedRead) {
  Pipe pipe;
  // If no interruption came, this byte would end the wait and the check below would fail.
  std::promise<void> returned;
  std::thread fallback([&, done = returned.get_future()] {
    if (done.wait_for(2s) == std::future_status::timeout) write_all(pipe.write_end(), "x");
  });
  ReadResult result;
  {
    Interrupter interrupter;
    FdSource source(pipe.read_end());
    char buffer[8];
    result = source.read(buffer);
  }
  returned.set_value();
  fallback.join();
  EXPECT_EQ(result.status, ReadResult::Status::interrupted);
}

class LargeAnswers : public Platform {
 public:
  Json human_input() override { return Json(JsonObject{}); }
  Answer snapshot() override { return Json(std::string(300000, 'n')); }
  Answer inspect(const std::string& handle) override { return Json(handle); }
  Answer perform(const std::string&, Operation) override { return ErrorCode::observation_stale; }
};

// The whole service over real descriptors while signals keep interrupting its reads and
// writes: requests arrive slowly, large answers leave through a slowly drained pipe.
TEST(FdStreams, ServeOverPipesSurvivesInterruptions) {
  Pipe in;
  Pipe out;
  const std::string requests[] = {
      "[\"snapshot\",\"s1\"]\n",
      "[\"inspect\",\"i2\",\"HANDLE\"]\n",
      "[\"perform\",\"p3\",\"H\",[\"action\",\"AXPress\"]]\n",
      "[\"snapshot\",\"s4\"]\n",
      "{\"op\":\"close\",\"request\":\"c5\"}\n",
      "[\"snapshot\",\"after-close\"]\n",
  };
  std::thread writer([&] {
    for (const auto& line : requests) {
      for (const char c : line) {
        write_all(in.write_end(), std::string_view(&c, 1));
        if (c == ',' || c == '\n') std::this_thread::sleep_for(2ms);
      }
    }
    in.close_write();
  });
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(out.read_end(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    Interrupter interrupter;
    LargeAnswers platform;
    FdSource source(in.read_end());
    FdSink sink(out.write_end());
    serve(platform, source, sink);
  }
  out.close_write();
  writer.join();
  reader.join();
  const std::string big = "\"" + std::string(300000, 'n') + "\"";
  const std::string expected =
      "{\"ok\":true,\"request\":\"s1\",\"result\":" + big + "}\n" +
      "{\"ok\":true,\"request\":\"i2\",\"result\":\"HANDLE\"}\n" +
      "{\"code\":\"computer_observation_stale\",\"ok\":false,\"request\":\"p3\"}\n" +
      "{\"ok\":true,\"request\":\"s4\",\"result\":" + big + "}\n" +
      "{\"ok\":true,\"request\":\"c5\",\"result\":{}}\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace mac_wire
