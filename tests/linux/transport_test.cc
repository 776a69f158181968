// The bus connection against a peer of our own over a socket pair: the peer answers with
// replies built by hand (forged senders and serials, huge strings and arrays, wrong types,
// floods of signals and calls), so what the connection accepts and what it copies can be seen.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform_linux/dbus/connection.h"
#include "platform_linux/dbus/message.h"

namespace {

using platform_linux::Variant;
using platform_linux::dbus::Answer;
using platform_linux::dbus::Connection;
using platform_linux::dbus::Limits;
using platform_linux::dbus::Targeted;

constexpr const char* kPeer = ":1.5";
constexpr const char* kBystander = ":1.66";

// What the peer does with one call: sends whatever it likes on `bus`.
using Handler = std::function<void(sd_bus* bus, sd_bus_message* call)>;

sd_bus_message* reply_to(sd_bus_message* call, const char* sender) {
  sd_bus_message* reply = nullptr;
  EXPECT_GE(sd_bus_message_new_method_return(call, &reply), 0);
  if (sender != nullptr) {
    EXPECT_GE(sd_bus_message_set_sender(reply, sender), 0);
  }
  return reply;
}

// Our side may have closed by then (a call it stopped waiting for): what reaches it is checked
// there.
void send(sd_bus* bus, sd_bus_message* message) {
  sd_bus_send(bus, message, nullptr);
  sd_bus_message_unref(message);
}

void send_string(sd_bus* bus, sd_bus_message* call, const char* sender, const std::string& text) {
  sd_bus_message* reply = reply_to(call, sender);
  EXPECT_GE(sd_bus_message_append_basic(reply, 's', text.c_str()), 0);
  send(bus, reply);
}

// The server end of a socket pair, on a thread of its own, answering calls with `handler`.
class Peer {
 public:
  explicit Peer(Handler handler) : handler_(std::move(handler)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    client_fd_ = fds[0];
    thread_ = std::thread([this, fd = fds[1]] { serve(fd); });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Our side of the pair, handed over once.
  int take_client() { return std::exchange(client_fd_, -1); }
  // Replies and errors our side sent: it answers nothing.
  int replies_received() const { return replies_; }

 private:
  void serve(int fd) {
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
        sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return;
    }
    while (!stop_) {
      sd_bus_message* message = nullptr;
      int r = sd_bus_process(bus, &message);
      if (r < 0) break;
      if (message != nullptr) {
        uint8_t type = 0;
        sd_bus_message_get_type(message, &type);
        if (type == SD_BUS_MESSAGE_METHOD_CALL)
          handler_(bus, message);
        else if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR)
          ++replies_;
        sd_bus_message_unref(message);
      }
      if (r == 0) sd_bus_wait(bus, 20000);
    }
    sd_bus_flush_close_unref(bus);
  }

  Handler handler_;
  int client_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::thread thread_;
};

std::optional<Connection> client_of(Peer& peer) {
  return Connection::start(peer.take_client(), false, 5000);
}

Answer ask(const Connection& connection, const char* reply_type, int timeout_ms = 5000) {
  return connection.call(nullptr, kPeer, "/test", "test.Peer", "Ask", nullptr,
                         G_VARIANT_TYPE(reply_type), timeout_ms);
}

std::string text_of(const Answer& answer) {
  if (!answer.reply || !g_variant_is_of_type(answer.reply.get(), G_VARIANT_TYPE("(s)"))) return "-";
  const char* text = nullptr;
  g_variant_get(answer.reply.get(), "(&s)", &text);
  return text;
}

TEST(Transport, OnlyTheAskedSendersReplyToOurCallCounts) {
  struct Case {
    const char* name;
    Handler handler;
    std::string expected;  // "-" when no reply counts
    uint64_t foreign;      // replies dropped
  };
  const std::vector<Case> cases = {
      {"a bystander answers first with the right serial",
       [](sd_bus* bus, sd_bus_message* call) {
         send_string(bus, call, kBystander, "Forged");
         send_string(bus, call, kPeer, "real");
       },
       "real", 1},
      {"a bystander's error comes first",
       [](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* error = nullptr;
         const sd_bus_error unknown =
             SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.UnknownMethod", "no");
         EXPECT_GE(sd_bus_message_new_method_error(call, &error, &unknown), 0);
         EXPECT_GE(sd_bus_message_set_sender(error, kBystander), 0);
         send(bus, error);
         send_string(bus, call, kPeer, "real");
       },
       "real", 1},
      {"a reply without a sender",
       [](sd_bus* bus, sd_bus_message* call) {
         send_string(bus, call, nullptr, "Forged");
         send_string(bus, call, kPeer, "real");
       },
       "real", 1},
      {"the peer's own error fails the call",
       [](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* error = nullptr;
         const sd_bus_error failed =
             SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.Failed", "");
         EXPECT_GE(sd_bus_message_new_method_error(call, &error, &failed), 0);
         EXPECT_GE(sd_bus_message_set_sender(error, kPeer), 0);
         send(bus, error);
       },
       "-", 0},
      {"the wrong type is no reply",
       [](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* reply = reply_to(call, kPeer);
         uint32_t number = 7;
         EXPECT_GE(sd_bus_message_append_basic(reply, 'u', &number), 0);
         send(bus, reply);
       },
       "-", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.handler);
    std::optional<Connection> connection = client_of(peer);
    ASSERT_TRUE(connection);
    Answer answer = ask(*connection, "(s)");
    EXPECT_EQ(text_of(answer), c.expected);
    EXPECT_FALSE(answer.timed_out);
    EXPECT_EQ(connection->dropped().foreign, c.foreign);
  }
}

// A tree read into records is a reply like any other: from the asked sender, to our serial, of
// the asked type.
TEST(Transport, TreeRecordsComeOnlyFromTheAskedSender) {
  auto tree_from = [](sd_bus* bus, sd_bus_message* call, const char* sender, const char* name) {
    sd_bus_message* reply = reply_to(call, sender);
    EXPECT_GE(sd_bus_message_append(reply, "a((so)a{sv})", 1, kPeer, "/w", 1, "Name", "s", name),
              0);
    send(bus, reply);
  };
  struct Case {
    const char* name;
    Handler handler;
    std::string expected;  // the name the record holds; "-" when no reply counts
    uint64_t foreign;
  };
  const std::vector<Case> cases = {
      {"a bystander answers first",
       [&](sd_bus* bus, sd_bus_message* call) {
         tree_from(bus, call, kBystander, "Forged");
         tree_from(bus, call, kPeer, "real");
       },
       "real", 1},
      {"the peer's reply of another type fails the call",
       [&](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* wrong = reply_to(call, kPeer);
         EXPECT_GE(sd_bus_message_append(wrong, "a(so)", 1, kPeer, "/w"), 0);
         send(bus, wrong);
         tree_from(bus, call, kPeer, "late");
       },
       "-", 0},
  };
  platform_linux::dbus::TreeShape shape;
  shape.connection = kPeer;
  shape.keys = {{"Name", {"s"}}};
  shape.objects = 4;
  shape.properties = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.handler);
    std::optional<Connection> connection = client_of(peer);
    ASSERT_TRUE(connection);
    std::vector<Targeted> calls{
        {"/test",
         {"test.Peer", "Ask", nullptr, G_VARIANT_TYPE(platform_linux::dbus::kTreeType), &shape}}};
    std::vector<Answer> answers = connection->calls(nullptr, kPeer, calls, 5000, 1);
    ASSERT_EQ(answers.size(), 1u);
    const Answer& answer = answers.front();
    EXPECT_FALSE(answer.timed_out);
    EXPECT_FALSE(answer.reply);
    std::string got = "-";
    if (answer.tree && answer.tree->size() == 1 && answer.tree->front().path == "/w")
      if (const auto* name = answer.tree->front().find(0))
        if (const auto* text = std::get_if<std::string>(name)) got = *text;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(connection->dropped().foreign, c.foreign);
  }
}

TEST(Transport, SignalsAndCallsToUsAreDroppedUnanswered) {
  constexpr int kEach = 5000;
  Peer peer([](sd_bus* bus, sd_bus_message* call) {
    for (int i = 0; i < kEach; ++i) {
      sd_bus_message* signal = nullptr;
      EXPECT_GE(sd_bus_message_new_signal(bus, &signal, "/flood", "test.Flood", "Noise"), 0);
      send(bus, signal);
      sd_bus_message* method = nullptr;
      // Peer.Ping, which the library would answer on its own.
      EXPECT_GE(sd_bus_message_new_method_call(bus, &method, nullptr, "/flood",
                                               "org.freedesktop.DBus.Peer", "Ping"),
                0);
      send(bus, method);
    }
    send_string(bus, call, kPeer, "after the flood");
  });
  std::optional<Connection> connection = client_of(peer);
  ASSERT_TRUE(connection);
  EXPECT_EQ(text_of(ask(*connection, "(s)")), "after the flood");
  EXPECT_EQ(connection->dropped().unsolicited, 2u * kEach);
  // A second call round-trips after everything we could have answered was sent.
  EXPECT_EQ(text_of(ask(*connection, "(s)")), "after the flood");
  EXPECT_EQ(peer.replies_received(), 0);
}

TEST(Transport, RepliesAreReadWithinTheirBounds) {
  const Limits limits;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += euro;
  struct Case {
    const char* name;
    const char* reply_type;
    Handler handler;
    std::function<void(GVariant*)> check;  // null: no reply
  };
  const std::vector<Case> cases = {
      {"a megabyte string is cut to the bound", "(s)",
       [](sd_bus* bus, sd_bus_message* call) {
         send_string(bus, call, kPeer, std::string(1 << 20, 'x'));
       },
       [&](GVariant* reply) {
         EXPECT_EQ(text_of({Variant(g_variant_ref(reply)), false, {}}),
                   std::string(limits.string_bytes, 'x'));
       }},
      {"a cut never splits a character", "(s)",
       [&](sd_bus* bus, sd_bus_message* call) { send_string(bus, call, kPeer, euros); },
       [&](GVariant* reply) {
         std::string text = text_of({Variant(g_variant_ref(reply)), false, {}});
         EXPECT_EQ(text.size(), limits.string_bytes / 3 * 3);
         EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
       }},
      {"an array is read to its element bound", "(as)",
       [&](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* reply = reply_to(call, kPeer);
         EXPECT_GE(sd_bus_message_open_container(reply, 'a', "s"), 0);
         for (std::size_t i = 0; i < limits.array_elements + 100; ++i)
           EXPECT_GE(sd_bus_message_append_basic(reply, 's', "n"), 0);
         EXPECT_GE(sd_bus_message_close_container(reply), 0);
         send(bus, reply);
       },
       [&](GVariant* reply) {
         Variant list(g_variant_get_child_value(reply, 0));
         EXPECT_EQ(g_variant_n_children(list.get()), limits.array_elements);
       }},
      {"members after a cut array still read", "(asu)",
       [&](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* reply = reply_to(call, kPeer);
         EXPECT_GE(sd_bus_message_open_container(reply, 'a', "s"), 0);
         for (std::size_t i = 0; i < limits.array_elements + 3; ++i)
           EXPECT_GE(sd_bus_message_append_basic(reply, 's', "n"), 0);
         EXPECT_GE(sd_bus_message_close_container(reply), 0);
         uint32_t after = 9;
         EXPECT_GE(sd_bus_message_append_basic(reply, 'u', &after), 0);
         send(bus, reply);
       },
       [](GVariant* reply) {
         Variant last(g_variant_get_child_value(reply, 1));
         EXPECT_EQ(g_variant_get_uint32(last.get()), 9u);
       }},
      {"a variant holding references", "(v)",
       [](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* reply = reply_to(call, kPeer);
         EXPECT_GE(sd_bus_message_append(reply, "v", "(so)", ":1.5", "/a/b"), 0);
         send(bus, reply);
       },
       [](GVariant* reply) {
         EXPECT_TRUE(g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")));
         Variant boxed(g_variant_get_child_value(reply, 0));
         Variant reference(g_variant_get_variant(boxed.get()));
         EXPECT_STREQ(g_variant_get_type_string(reference.get()), "(so)");
       }},
      {"an object path beyond the bound refuses the reply", "(o)",
       [&](sd_bus* bus, sd_bus_message* call) {
         sd_bus_message* reply = reply_to(call, kPeer);
         std::string path;
         while (path.size() <= limits.path_bytes) path += "/p";
         EXPECT_GE(sd_bus_message_append_basic(reply, 'o', path.c_str()), 0);
         send(bus, reply);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.handler);
    std::optional<Connection> connection = client_of(peer);
    ASSERT_TRUE(connection);
    Answer answer = ask(*connection, c.reply_type);
    EXPECT_FALSE(answer.timed_out);
    if (c.check == nullptr) {
      EXPECT_FALSE(answer.reply);
    } else {
      ASSERT_TRUE(answer.reply);
      c.check(answer.reply.get());
    }
  }
}

TEST(Transport, ARepliesBudgetRefusesOneReplyAndCutsTheBatch) {
  Peer peer([](sd_bus* bus, sd_bus_message* call) {
    send_string(bus, call, kPeer, std::string(1000, 'y'));
  });
  std::optional<Connection> connection = client_of(peer);
  ASSERT_TRUE(connection);
  Limits small;
  small.reply_bytes = 500;
  connection->set_limits(small, 1 << 20);
  EXPECT_FALSE(ask(*connection, "(s)").reply) << "one reply beyond its budget";
  // Each reply fits, but the batch may carry only three of them.
  connection->set_limits(Limits{}, 3500);
  std::vector<Targeted> calls(
      6, Targeted{"/test", {"test.Peer", "Ask", nullptr, G_VARIANT_TYPE("(s)")}});
  // Several on the way at once: those still on the way when the budget runs out are not
  // waited for.
  std::vector<Answer> answers = connection->calls(nullptr, kPeer, calls, 5000, 2);
  ASSERT_EQ(answers.size(), 6u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bool(answers[i].reply), i < 3);
    EXPECT_EQ(answers[i].timed_out, i >= 3);
  }
}

TEST(Transport, ACallNobodyAnswersTimesOutAndItsLateReplyIsDropped) {
  std::atomic<int> calls{0};
  Peer peer([&](sd_bus* bus, sd_bus_message* call) {
    // The first call is answered only once the second comes; the second at once.
    static sd_bus_message* held = nullptr;
    if (calls++ == 0) {
      held = sd_bus_message_ref(call);
      return;
    }
    send_string(bus, held, kPeer, "late");
    sd_bus_message_unref(held);
    send_string(bus, call, kPeer, "second");
  });
  std::optional<Connection> connection = client_of(peer);
  ASSERT_TRUE(connection);
  Answer first = ask(*connection, "(s)", 100);
  EXPECT_TRUE(first.timed_out);
  EXPECT_FALSE(first.reply);
  EXPECT_EQ(text_of(ask(*connection, "(s)")), "second");
  EXPECT_EQ(connection->dropped().foreign, 1u);
}

TEST(Transport, ArgumentsRoundTrip) {
  Peer peer([](sd_bus* bus, sd_bus_message* call) {
    // Echoes the call's signature and its first string, so what was appended is seen.
    const char* text = "";
    sd_bus_message_read_basic(call, 's', &text);
    send_string(bus, call, kPeer, std::string(sd_bus_message_get_signature(call, 1)) + " " + text);
  });
  std::optional<Connection> connection = client_of(peer);
  ASSERT_TRUE(connection);
  struct Case {
    GVariant* arguments;
    const char* expected;
  };
  const Case cases[] = {
      {g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "ss org.a11y.atspi.Accessible"},
      {g_variant_new("(siu)", "x", -3, 7u), "siu x"},
      {g_variant_new("(sas)", "y", nullptr), "sas y"},
      {g_variant_new("(sv)", "z", g_variant_new("(ii)", 1, 2)), "sv z"},
      {g_variant_new("(sa{sv})", "w", nullptr), "sa{sv} w"},
  };
  for (const Case& c : cases) {
    Answer answer = connection->call(nullptr, kPeer, "/test", "test.Peer", "Echo", c.arguments,
                                     G_VARIANT_TYPE("(s)"), 5000);
    EXPECT_EQ(text_of(answer), c.expected);
  }
}

TEST(Transport, StartingGivesUpOnAPeerThatDoesNotFinishTheHandshake) {
  struct Case {
    const char* name;
    bool close_other_end;  // else it stays open and silent
    bool bus_client;       // a bus, whose Hello must be answered too
  };
  const Case cases[] = {
      {"a silent socket", false, false},
      {"a closed socket", true, false},
      {"a bus that never answers Hello", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Peer> server;
    int fd = -1;
    int other = -1;
    if (c.bus_client) {
      // Authenticates as a peer does, and answers no call, Hello included.
      server.emplace([](sd_bus*, sd_bus_message*) {});
      fd = server->take_client();
    } else {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      fd = fds[0];
      other = fds[1];
      if (c.close_other_end) other = (close(other), -1);
    }
    EXPECT_FALSE(Connection::start(fd, c.bus_client, 200));
    if (other >= 0) close(other);
  }
}

// A server that sends its authentication answer together with what follows it, the way a peer
// may write before it reads our BEGIN: a line end among the first bytes after the two lines once
// aborted the whole process inside the library.
TEST(Transport, WhatFollowsTheAuthenticationAnswerIsNeverTakenForIt) {
  const std::string answer = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool starts;
  };
  const Case cases[] = {
      {"a line end at once", answer + "\r\n", true},
      {"lines after it", answer + "AGREE_UNIX_FD\r\nREJECTED\r\n", true},
      {"an older server's two OK lines and more",
       "OK 0123456789abcdef0123456789abcdef\r\nOK 0123456789abcdef0123456789abcdef\r\n\r\n", true},
      {"REJECTED", "REJECTED EXTERNAL\r\n\r\n\r\n", false},
      {"an OK line that is no OK line", "DATA\r\nOK 0123456789abcdef0123456789abcdeZ\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // The rest of the stream ends here, so no wait lasts.
    shutdown(fds[1], SHUT_WR);
    std::optional<Connection> connection = Connection::start(fds[0], false, 2000);
    EXPECT_EQ(connection.has_value(), c.starts);
    if (connection) {
      // What followed is read as messages, and is none: the call fails without waiting.
      Answer answer_of_call = ask(*connection, "(s)");
      EXPECT_FALSE(answer_of_call.reply);
      EXPECT_FALSE(answer_of_call.timed_out);
    }
    close(fds[1]);
  }
}

// A method call to us from the peer, as `sender`, with one string argument.
void call_us(sd_bus* bus, const char* sender, const char* path, const char* interface,
             const char* member, const std::string& text) {
  sd_bus_message* call = nullptr;
  EXPECT_GE(sd_bus_message_new_method_call(bus, &call, nullptr, path, interface, member), 0);
  if (sender != nullptr) {
    EXPECT_GE(sd_bus_message_set_sender(call, sender), 0);
  }
  EXPECT_GE(sd_bus_message_append_basic(call, 's', text.c_str()), 0);
  send(bus, call);
}

std::string first_string(const Variant& body) {
  if (!g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(s)"))) return "not (s)";
  const char* text = nullptr;
  g_variant_get(body.get(), "(&s)", &text);
  return text;
}

platform_linux::dbus::CallRule rule_for_peer() {
  platform_linux::dbus::CallRule rule;
  rule.sender = kPeer;
  rule.path = "/ours";
  rule.interface = "test.Ours";
  rule.member = "Tell";
  rule.type = "(s)";
  rule.limits.string_bytes = 16;
  return rule;
}

// The call that a rule names is kept while we wait for a reply to a call of ours, and read
// within the rule's limits; any other is dropped unanswered.
TEST(Transport, OnlyTheCallARuleNamesIsKept) {
  struct Case {
    const char* name;
    const char* sender;
    const char* path;
    const char* interface;
    const char* member;
    std::string expected;  // "-" when nothing is kept
  };
  const std::vector<Case> cases = {
      {"the rule's call", kPeer, "/ours", "test.Ours", "Tell", "told"},
      {"a bystander's", kBystander, "/ours", "test.Ours", "Tell", "-"},
      {"one without a sender", nullptr, "/ours", "test.Ours", "Tell", "-"},
      {"another path", kPeer, "/other", "test.Ours", "Tell", "-"},
      {"another interface", kPeer, "/ours", "test.Other", "Tell", "-"},
      {"another member", kPeer, "/ours", "test.Ours", "Ask", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](sd_bus* bus, sd_bus_message* call) {
      call_us(bus, c.sender, c.path, c.interface, c.member, "told");
      send_string(bus, call, kPeer, "answered");
    });
    std::optional<Connection> connection = client_of(peer);
    ASSERT_TRUE(connection);
    connection->accept_calls(rule_for_peer());
    // The reply comes after the call on one stream: once it is read, so is the call.
    EXPECT_EQ(text_of(ask(*connection, "(s)")), "answered");
    std::optional<Variant> kept = connection->next_call(0);
    EXPECT_EQ(kept ? first_string(*kept) : "-", c.expected);
    EXPECT_EQ(connection->dropped().accepted, c.expected == "-" ? 0u : 1u);
    EXPECT_EQ(peer.replies_received(), 0);
  }
}

TEST(Transport, KeptCallsAreBoundedAndReadWithinTheRulesLimits) {
  Peer peer([](sd_bus* bus, sd_bus_message* call) {
    // The wrong body type first, then a string past the rule's cut, then more than the queue.
    sd_bus_message* typed = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus, &typed, nullptr, "/ours", "test.Ours", "Tell"),
              0);
    EXPECT_GE(sd_bus_message_set_sender(typed, kPeer), 0);
    uint32_t number = 7;
    EXPECT_GE(sd_bus_message_append_basic(typed, 'u', &number), 0);
    send(bus, typed);
    call_us(bus, kPeer, "/ours", "test.Ours", "Tell", std::string(1 << 20, 'x'));
    for (int i = 0; i < 100; ++i) call_us(bus, kPeer, "/ours", "test.Ours", "Tell", "more");
    send_string(bus, call, kPeer, "answered");
  });
  std::optional<Connection> connection = client_of(peer);
  ASSERT_TRUE(connection);
  connection->accept_calls(rule_for_peer());
  EXPECT_EQ(text_of(ask(*connection, "(s)")), "answered");
  std::optional<Variant> kept = connection->next_call(0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(first_string(*kept), std::string(16, 'x'));
  EXPECT_FALSE(connection->next_call(0));
  EXPECT_EQ(connection->dropped().accepted, 1u);
  EXPECT_EQ(connection->dropped().unsolicited, 101u);
  // Once the rule is gone, the same call is dropped again.
  connection->accept_calls(std::nullopt);
  EXPECT_EQ(text_of(ask(*connection, "(s)")), "answered");
  EXPECT_FALSE(connection->next_call(0));
  EXPECT_EQ(connection->dropped().accepted, 1u);
  EXPECT_EQ(peer.replies_received(), 0);
}

TEST(Transport, Utf8PrefixEndsBetweenCharacters) {
  using platform_linux::dbus::utf8_prefix;
  struct Case {
    std::string text;
    std::size_t bound;
    std::size_t expected;
  };
  const Case cases[] = {
      {"abc", 5, 3},
      {"abcdef", 4, 4},
      {"a\xc3\xa9z", 2, 1},  // inside é
      {"a\xc3\xa9z", 3, 3},
      {"\xf0\x9f\x98\x80x", 3, 0},  // inside a four-byte character
      {"\xf0\x9f\x98\x80x", 4, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8_prefix(c.text.data(), c.text.size(), c.bound), c.expected) << c.text;
}

}  // namespace
