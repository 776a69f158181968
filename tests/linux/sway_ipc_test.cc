// sway's IPC without a compositor: the tree's views, and what a reply may be, against a socket
// of our own that answers as told.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform_linux/windows/sway/ipc.h"
#include "platform_linux/windows/sway/tree.h"

namespace {

namespace sway = platform_linux::windows::sway;

// One tiled view with valid defaults. The text in `fields` lands after the last default, so it
// must be empty or start with a comma.
std::string view(const std::string& fields) {
  return R"({"type":"con","id":7,"pid":42,"name":"app","shell":"xdg_shell","window":null,)"
         R"("rect":{"x":10,"y":20,"width":300,"height":200})" +
         fields + "}";
}

// Wraps the nodes as root, output, workspace, with both lists on the workspace. Several nodes in
// one argument need commas between them.
std::string tree_of(const std::string& nodes, const std::string& floating = "") {
  return R"({"type":"root","id":1,"nodes":[{"type":"output","id":2,"nodes":[{"type":"workspace",)"
         R"("id":3,"nodes":[)" +
         nodes + R"(],"floating_nodes":[)" + floating + "]}]}]}";
}

TEST(SwayTree, ReadsViewsTiledAndFloating) {
  // The floating node has a null name and a negative x: the title reads as empty, and the position
  // is kept as it is. Tiled views come before floating ones.
  std::optional<std::vector<sway::View>> views = sway::parse_tree(
      tree_of(view(""), R"({"type":"floating_con","id":9,"pid":43,"name":null,"shell":"xwayland",)"
                        R"("window":4194307,"rect":{"x":-5,"y":0,"width":1,"height":1}})"));
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].con_id, 7u);
  EXPECT_EQ((*views)[0].pid, 42);
  EXPECT_EQ((*views)[0].title, "app");
  EXPECT_FALSE((*views)[0].xwayland);
  EXPECT_EQ((*views)[0].rect.x, 10);
  EXPECT_EQ((*views)[0].rect.height, 200);
  EXPECT_EQ((*views)[1].con_id, 9u);
  EXPECT_TRUE((*views)[1].xwayland);
  EXPECT_EQ((*views)[1].x11_window, 4194307u);
  EXPECT_EQ((*views)[1].title, "");
  EXPECT_EQ((*views)[1].rect.x, -5);
}

TEST(SwayTree, ANodeOfTheWrongShapeIsNoView) {
  struct Case {
    const char* what;
    std::string node;
  };
  // The large numbers are picked for what they become if cut to 32 bits: 4294967338 is 2^32 + 42,
  // which would pass as the valid pid 42, and 4294967296 would turn into 0.
  const Case cases[] = {
      {"no pid", R"({"type":"con","id":7,"rect":{"x":0,"y":0,"width":1,"height":1}})"},
      {"pid 0", view(R"(,"pid":0)")},
      {"negative pid", view(R"(,"pid":-3)")},
      {"pid a string", view(R"(,"pid":"42")")},
      {"pid beyond int", view(R"(,"pid":4294967338)")},
      {"id 0", view(R"(,"id":0)")},
      {"id beyond 32 bits", view(R"(,"id":4294967296)")},
      {"id negative", view(R"(,"id":-7)")},
      {"id a float", view(R"(,"id":7.5)")},
      {"rect missing a field", view(R"(,"rect":{"x":0,"y":0,"width":1})")},
      {"rect negative size", view(R"(,"rect":{"x":0,"y":0,"width":-1,"height":1})")},
      {"rect not an object", view(R"(,"rect":[0,0,1,1])")},
      {"a workspace", view(R"(,"type":"workspace")")},
      {"type not a string", view(R"(,"type":1)")},
      {"Xwayland without an X11 id", view(R"(,"shell":"xwayland","window":null)")},
      {"Xwayland with an X11 id beyond 32 bits",
       view(R"(,"shell":"xwayland","window":4294967296)")},
  };
  for (const Case& c : cases) {
    // nlohmann keeps the last of duplicate keys, which is how a field is overridden here.
    std::optional<std::vector<sway::View>> views = sway::parse_tree(tree_of(c.node));
    // A bad node costs only itself: the tree around it must still parse, which tells "no views"
    // from "not a tree".
    ASSERT_TRUE(views) << c.what;
    EXPECT_TRUE(views->empty()) << c.what;
  }
  // A title a megabyte long reads as none.
  std::optional<std::vector<sway::View>> long_title = sway::parse_tree(
      tree_of(view(R"(,"name":")" + std::string(sway::kMaxTitleBytes + 1, 'a') + "\"")));
  ASSERT_TRUE(long_title);
  // The view itself stays in the list; only its title is dropped, here at one byte past the bound.
  ASSERT_EQ(long_title->size(), 1u);
  EXPECT_EQ((*long_title)[0].title, "");
}

TEST(SwayTree, RefusesWhatIsNotABoundedTree) {
  // Well-formed JSON with kMaxDepth containers inside the root, each opening matched in `close`,
  // so nothing but its nesting can get it refused.
  std::string deep = R"({"type":"root","nodes":[)";
  std::string close;
  for (int i = 0; i < sway::kMaxDepth; ++i) {
    deep += R"({"type":"con","nodes":[)";
    close += "]}";
  }
  deep += close + "]}";
  const std::string cases[] = {
      "", "[]", "null", "{", tree_of(view("")) + "x", "{\"name\":\"\xff\"}", deep,
      // Brackets inside strings do not count as nesting, escaped quotes do not end a string.
  };
  for (const std::string& text : cases) EXPECT_FALSE(sway::parse_tree(text)) << text.substr(0, 80);
  EXPECT_TRUE(sway::parse_tree(tree_of(view(R"(,"name":"[[[[\"{{{{")"))));
  EXPECT_FALSE(sway::parse_tree(std::string(sway::kMaxReplyBytes + 1, ' ')));
}

TEST(SwayTree, ViewsBeyondTheBoundAreLeftOut) {
  std::string nodes;
  // These views all carry id 7, and the count still has to reach kMaxViews: views are not merged
  // by id.
  for (std::size_t i = 0; i < sway::kMaxViews + 10; ++i) nodes += (i ? "," : "") + view("");
  std::optional<std::vector<sway::View>> views = sway::parse_tree(tree_of(nodes));
  ASSERT_TRUE(views);
  EXPECT_EQ(views->size(), sway::kMaxViews);
}

// A listening socket in a fresh folder that answers one connection with `reply` (or nothing),
// and tells how many bytes it was sent.
class FakeSway {
 public:
  // The socket listens before the constructor returns, so a client can connect before the thread
  // reaches accept; the backlog holds it. mkdtemp writes the name into `folder`, which therefore
  // has to be a writable array.
  FakeSway() {
    char folder[] = "/tmp/axline-sway-ipc.XXXXXX";
    folder_ = mkdtemp(folder);
    path_ = folder_ + "/sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  // Joins first, because the thread still uses the listener and destroying a joinable std::thread
  // ends the program. After answer(), a client must connect and close, or this join waits forever.
  // The socket is unlinked before rmdir, which needs an empty folder.
  ~FakeSway() {
    if (server_.joinable()) server_.join();
    close(listener_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

  // Serves one connection: reads the request's header, then writes `reply`, then waits until the
  // client closes.
  void answer(std::string reply) {
    // The thread outlives this call, so it holds its own copy of `reply`. Call this once per
    // object: assigning over a thread that is still joinable ends the program.
    server_ = std::thread([this, reply] {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char header[14];
      std::size_t got = 0;
      // A stream may hand over the 14 bytes (6 of magic, 4 of length, 4 of type) in pieces, so one
      // recv is not enough.
      while (got < sizeof header) {
        ssize_t n = recv(client, header + got, sizeof header - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      received_ = got;
      // Without MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and end the
      // whole test process.
      if (!reply.empty()) send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      char rest;
      // Keeps the connection open after a short or missing reply, so the client sees silence
      // rather than an end of stream and has to give up by itself.
      while (recv(client, &rest, 1, 0) > 0) {
      }
      close(client);
    });
  }
  // The join orders the thread's write of `received_` before this read, so no lock is needed. It
  // returns only after the client has closed.
  std::size_t received() {
    if (server_.joinable()) server_.join();
    return received_;
  }

 private:
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::thread server_;
  std::size_t received_ = 0;
};

// Length and type go out in the machine's own byte order. `length` is not checked against `body`,
// which lets a case announce 100 bytes and send 8.
std::string message(const char* magic, uint32_t length, uint32_t type, const std::string& body) {
  std::string out(magic, 6);
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  return out + body;
}

TEST(SwayIpc, AnswersOnlyAWellFormedReplyOfTheTypeAsked) {
  const std::string body = R"({"ok":1})";
  struct Case {
    const char* what;
    std::string reply;
    bool answers;
  };
  const Case cases[] = {
      {"a reply", message("i3-ipc", static_cast<uint32_t>(body.size()), 4, body), true},
      {"an empty payload", message("i3-ipc", 0, 4, ""), true},
      {"another magic", message("i3-ipx", static_cast<uint32_t>(body.size()), 4, body), false},
      {"another type", message("i3-ipc", static_cast<uint32_t>(body.size()), 1, body), false},
      {"longer than the bound", message("i3-ipc", sway::kMaxReplyBytes + 1, 4, body), false},
      {"cut short", message("i3-ipc", 100, 4, body), false},
      {"a header cut short", std::string("i3-ipc\x08", 7), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    FakeSway fake;
    fake.answer(c.reply);
    std::optional<std::string> reply = sway::ask(fake.path(), sway::kGetTree, 300);
    EXPECT_EQ(reply.has_value(), c.answers) << c.what;
    if (c.answers && reply) {
      // Skips the 14-byte header. For the empty payload the reply is exactly 14 bytes long, and
      // substr(14) is then a valid empty string.
      EXPECT_EQ(*reply, c.reply.substr(14)) << c.what;
    }
    // The request is a bare header without payload, and it goes out whole even where the reply is
    // then refused.
    EXPECT_EQ(fake.received(), 14u) << c.what;
  }
  EXPECT_FALSE(sway::ask("/nonexistent/sway.sock", sway::kGetTree, 300));
  EXPECT_FALSE(sway::ask("", sway::kGetTree, 300));
  // 200 characters do not fit sun_path, which holds 108 bytes on Linux.
  EXPECT_FALSE(sway::ask(std::string(200, 'a'), sway::kGetTree, 300));
}

// A socket another user listens on gets no byte.
TEST(SwayIpc, ASocketOfAnotherUserIsNotSpokenTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  char folder[] = "/tmp/axline-sway-other.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // mkdtemp makes the folder accessible to its owner alone; the child, running as another user,
  // has to create its socket in it.
  chmod(folder, 0777);
  std::string path = std::string(folder) + "/sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  // The child drops its group before its user, since without root it could no longer change the
  // group.
  if (child == 0) {
    // As nobody: listen, then report how many bytes the one connection sent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
      _exit(3);
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(4);
    int client = accept(listener, nullptr, nullptr);
    char byte;
    // recv answers 0 only when the peer closed without sending anything. A byte or an error exits
    // with 1, and failed preparations with 2 to 4.
    _exit(recv(client, &byte, 1, 0) == 0 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before it listens makes the read below
  // return 0 instead of blocking.
  close(ready[1]);
  char one;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  EXPECT_FALSE(sway::ask(path, sway::kGetTree, 300));
  int status = 0;
  // The child leaves accept only once a connection arrives, so this returns because ask connects
  // and then closes without writing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
