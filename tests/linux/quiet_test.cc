// What a fresh process does with the bus, and what it prints, before and without a bus.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform_linux/x11_property.h"
#include "tests/linux/fixture_app.h"

namespace {

using linux_tests::Finished;
using linux_tests::probe_path;
using linux_tests::run_to_end;
using namespace std::chrono_literals;

// A Unix socket that a bus client would connect to; it counts connections and drops them.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(fd_, 16) == 0;
  }
  ~Listener() {
    stop();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return bound_; }
  std::string address() const { return "unix:path=" + path_; }

  // Accepts and drops connections in the background until stop().
  void serve() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        struct pollfd wait = {fd_, POLLIN, 0};
        if (poll(&wait, 1, 20) > 0) accept_pending();
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections made so far (accepting those still pending).
  int connections() {
    accept_pending();
    return accepted_;
  }

 private:
  void accept_pending() {
    for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++accepted_;
      close(client);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/axline-quiet-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(QuietAndLazy, IdleTimeNeverTouchesTheBusAndTrustDoes) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Listener session(dir.path() + "/session");
  Listener accessibility(dir.path() + "/a11y");
  ASSERT_TRUE(session.ok() && accessibility.ok());
  const std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + session.address(),
                                                "AT_SPI_BUS_ADDRESS=" + accessibility.address()};

  Finished idle = run_to_end({probe_path(), "idle", "idle"}, environment, 20s);
  EXPECT_EQ(idle.status, 0);
  EXPECT_EQ(idle.err, "");
  ASSERT_EQ(idle.out.rfind("idle ", 0), 0u) << idle.out;
  // The private X server is there, so the idle time is a number.
  EXPECT_TRUE(std::isfinite(std::strtod(idle.out.c_str() + 5, nullptr))) << idle.out;
  EXPECT_EQ(session.connections() + accessibility.connections(), 0);

  // The same listeners see the trust check knock, which shows they would have seen the idle
  // query too. Nothing answers like a bus, so the process is not trusted, and says nothing.
  session.serve();
  accessibility.serve();
  Finished trust = run_to_end({probe_path(), "trusted"}, environment, 40s);
  session.stop();
  accessibility.stop();
  EXPECT_EQ(trust.status, 0);
  EXPECT_EQ(trust.out, "trusted 0\n");
  EXPECT_EQ(trust.err, "");
  EXPECT_GT(session.connections() + accessibility.connections(), 0);
}

TEST(QuietAndLazy, WithoutABusOrDisplayNothingIsTrustedAndNothingIsPrinted) {
  const std::vector<std::string> none = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                         "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  Finished bare = run_to_end({probe_path(), "trusted", "idle"}, none, 20s);
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "trusted 0\nidle nan\n");
  EXPECT_EQ(bare.err, "");

  std::vector<std::string> gone = none;
  gone.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/axline-bus");
  Finished unreachable = run_to_end({probe_path(), "trusted", "trusted"}, gone, 20s);
  EXPECT_EQ(unreachable.status, 0);
  EXPECT_EQ(unreachable.out, "trusted 0\ntrusted 0\n");
  EXPECT_EQ(unreachable.err, "");
}

// The X root window's AT_SPI_BUS property, which any X client may write, set for the span of
// one test and then put back.
class RootAddress {
 public:
  explicit RootAddress(const std::string& value) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    atom_ = XInternAtom(display_, "AT_SPI_BUS", False);
    // Read over xcb, as the backend does.
    xcb_connection_t* reader = xcb_connect(nullptr, nullptr);
    saved_ = platform_linux::x11::read_bytes(
        reader, static_cast<xcb_window_t>(DefaultRootWindow(display_)),
        static_cast<xcb_atom_t>(atom_), XCB_ATOM_STRING, 16384);
    xcb_disconnect(reader);
    set(value);
  }
  ~RootAddress() {
    if (display_ == nullptr) return;
    if (saved_) {
      set(*saved_);
    } else {
      XDeleteProperty(display_, DefaultRootWindow(display_), atom_);
      XSync(display_, False);
    }
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  void set(const std::string& value) {
    XChangeProperty(display_, DefaultRootWindow(display_), atom_, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  Atom atom_ = None;
  std::optional<std::string> saved_;
};

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST(QuietAndLazy, AnAddressThatNamesACommandIsNeverRun) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto command = [&](const std::string& mark) {
    return "unixexec:path=/usr/bin/touch,argv0=touch,argv1=" + dir.path() + "/" + mark;
  };
  // From the environment, with nothing else to fall back on.
  Finished named = run_to_end({probe_path(), "trusted"},
                              {"DISPLAY", "XDG_RUNTIME_DIR", "AT_SPI_BUS_ADDRESS=" + command("a"),
                               "DBUS_SESSION_BUS_ADDRESS=" + command("b")},
                              20s);
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, "trusted 0\n");
  EXPECT_EQ(named.err, "");
  // A Unix socket first and a command after it: the command is dropped, the socket tried.
  Finished mixed =
      run_to_end({probe_path(), "trusted"},
                 {"DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                  "AT_SPI_BUS_ADDRESS=unix:path=" + dir.path() + "/none;" + command("c")},
                 20s);
  EXPECT_EQ(mixed.out, "trusted 0\n");
  EXPECT_EQ(mixed.err, "");
  // A TCP address (GDBus itself would connect to one) is never connected to either.
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  ASSERT_EQ(getsockname(tcp, reinterpret_cast<sockaddr*>(&local), &length), 0);
  std::string port = std::to_string(ntohs(local.sin_port));
  Finished remote = run_to_end({probe_path(), "trusted"},
                               {"DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                "AT_SPI_BUS_ADDRESS=tcp:host=127.0.0.1,port=" + port},
                               20s);
  EXPECT_EQ(remote.out, "trusted 0\n");
  int knocks = 0;
  for (int client; (client = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++knocks)
    close(client);
  close(tcp);
  EXPECT_EQ(knocks, 0);
  {
    // From the X root window: refused, and the bus is found through the session bus instead.
    RootAddress root(command("d"));
    ASSERT_TRUE(root.ok());
    Finished fallback = run_to_end({probe_path(), "trusted"}, {"AT_SPI_BUS_ADDRESS"}, 20s);
    EXPECT_EQ(fallback.status, 0);
    EXPECT_EQ(fallback.out, "trusted 1\n");
    EXPECT_EQ(fallback.err, "");
  }
  for (const char* mark : {"a", "b", "c", "d"}) {
    EXPECT_FALSE(exists(dir.path() + "/" + mark)) << "the command for " << mark << " ran";
    unlink((dir.path() + "/" + mark).c_str());
  }
}

}  // namespace
