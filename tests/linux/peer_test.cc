// The backend against an application of our own on the accessibility bus (a connection of this
// test process, registered with the registry as any application is) that answers what no
// toolkit would: huge counts, wrong types, short state sets, out-of-range roles, references to
// other connections, and silence.
#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform_cf/cf.h"
#include "platform_linux/address.h"
#include "platform_linux/bounds.h"
#include "platform_linux/bus.h"
#include "platform_linux/connect.h"
#include "platform_macos/ax/api.h"
#include "platform_macos/ax/owned.h"
#include "tests/linux/ax_reads.h"
#include "tests/linux/fixture_app.h"
#include "tests/linux/gobject_ref.h"

namespace {

using platform_macos::ax::Owned;
using Element = Owned<AXUIElementRef>;
using linux_tests::cf_string;
using namespace std::chrono_literals;

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

uint32_t word(std::initializer_list<AtspiStateType> states) {
  uint32_t bits = 0;
  for (AtspiStateType state : states) bits |= 1u << state;
  return bits;
}

// The application. Its connection's filter answers every method call in GDBus's worker thread
// with a reply built by hand, so nothing checks what it sends.
class Peer {
 public:
  Peer() {
    std::optional<std::string> address =
        platform_linux::accessibility_bus_address(platform_linux::kCallTimeoutMs);
    if (!address) return;
    // The application speaks GDBus, as GTK does; only our side is the backend's own client.
    connection_ = platform_linux::GRef<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!connection_) return;
    name_ = g_dbus_connection_get_unique_name(connection_.get());
    filter_ = g_dbus_connection_add_filter(connection_.get(), filter, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.a11y.atspi.Registry", kRoot, "org.a11y.atspi.Socket", "Embed",
        g_variant_new("((so))", name_.c_str(), kRoot), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    registered_ = reply != nullptr;
  }
  ~Peer() {
    if (connection_) {
      g_dbus_connection_remove_filter(connection_.get(), filter_);
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
  }
  bool ok() const { return registered_; }
  const std::string& name() const { return name_; }

  std::atomic<int> child_reads{0};         // GetChildAtIndex on the window
  std::atomic<int> action_names{0};        // Action.GetName on the window
  std::atomic<int> text_end{0};            // the end offset of the last GetText
  std::atomic<int> deep_counts{0};         // ChildCount below the walk's deepest level
  std::atomic<bool> silent_button{false};  // the button stops answering
  std::atomic<int> root_parents{0};        // the root asked for its Parent
  std::atomic<int> left_out_states{0};     // GetState of the children the tree leaves out
  std::atomic<int> left_out_reads{0};      // anything else asked of them
  // Items of the closed menu: fewer than the backend asks about in one group, so that all of
  // them are asked together whatever the time.
  static constexpr int kClosedItems = 6;
  // Where /d/2's parent is: /d/1 (0), the orphan frame, a window of its own (1), the null object
  // (2).
  std::atomic<int> moved_parent{0};

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    auto* peer = static_cast<Peer*>(data);
    GVariant* body = peer->answer(message);
    if (body != nullptr) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, body);
      g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                     nullptr);
      g_object_unref(reply);
    } else if (!(peer->silent_button && std::string(g_dbus_message_get_path(message)) == "/b")) {
      GDBusMessage* reply = g_dbus_message_new_method_error(
          message, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
      g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                     nullptr);
      g_object_unref(reply);
    }
    g_object_unref(message);
    return nullptr;
  }

  GVariant* reference(const char* name, const std::string& path) {
    return g_variant_new("((so))", name, path.c_str());
  }
  GVariant* boxed(GVariant* value) { return g_variant_new("(v)", value); }
  GVariant* role(AtspiRole value) { return g_variant_new("(u)", static_cast<guint32>(value)); }
  GVariant* states(std::vector<uint32_t> words) {
    return g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words.data(),
                                                            words.size(), sizeof(uint32_t)));
  }
  GVariant* interfaces(std::vector<const char*> names) {
    return g_variant_new("(^as)", names.data());
  }

  // The reply body to a call, or null for an error reply (or none, for a silent object).
  GVariant* answer(GDBusMessage* message) {
    std::string path = g_dbus_message_get_path(message);
    std::string member = g_dbus_message_get_member(message);
    GVariant* arguments = g_dbus_message_get_body(message);
    std::string property;
    if (member == "Get" && arguments != nullptr &&
        g_variant_is_of_type(arguments, G_VARIANT_TYPE("(ss)"))) {
      const gchar* interface = nullptr;
      const gchar* name = nullptr;
      g_variant_get(arguments, "(&s&s)", &interface, &name);
      property = name;
    }
    gint32 index = -1;
    if (arguments != nullptr && g_variant_is_of_type(arguments, G_VARIANT_TYPE("(i)")))
      g_variant_get(arguments, "(i)", &index);
    const uint32_t usable = word({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE});

    if (path == kRoot) {
      if (member == "GetRole") return role(ATSPI_ROLE_APPLICATION);
      if (member == "GetState") return states({0, 0});
      if (member == "GetInterfaces") return interfaces({"org.a11y.atspi.Accessible", nullptr});
      if (property == "ChildCount") return boxed(g_variant_new_int32(1));
      if (member == "GetChildAtIndex" && index == 0) return reference(name_.c_str(), "/w");
      if (property == "Parent") {
        ++root_parents;
        return boxed(g_variant_new("(so)", "org.a11y.atspi.Registry", kRoot));
      }
      if (property == "Name") return boxed(g_variant_new_string("peer"));
      return nullptr;
    }
    if (path == "/w") {
      if (member == "GetRole") return role(ATSPI_ROLE_FRAME);
      if (member == "GetState") return states({usable, 0});
      if (member == "GetInterfaces")
        return interfaces(
            {"org.a11y.atspi.Accessible", "org.a11y.atspi.Action", "org.a11y.atspi.Text", nullptr});
      if (property == "Parent") return boxed(g_variant_new("(so)", name_.c_str(), kRoot));
      if (property == "Name") return boxed(g_variant_new_string("window"));
      if (property == "ChildCount" || property == "NActions" || property == "CharacterCount")
        return boxed(g_variant_new_int32(INT32_MAX));
      if (member == "GetChildAtIndex") {
        ++child_reads;
        switch (index) {
          case 0:
            return reference(name_.c_str(), "/b");
          case 1:
            return reference(name_.c_str(), "/role_out_of_range");
          case 2:
            return reference(name_.c_str(), "/role_as_text");
          case 3:
            return reference(name_.c_str(), "/short_states");
          case 4:
            return reference(name_.c_str(), "/parent_as_text");
          case 5:
            return reference(name_.c_str(), "/d/1");
          case 6:
            return reference("org.a11y.atspi.Registry", kRoot);
          case 7:
            return reference(":1.9999", "/b");
          case 8:
            return reference(name_.c_str(), "/org/a11y/atspi/null");
          case 9:
            return g_variant_new("(s)", "/b");
          case 10:
            return reference(name_.c_str(), "/in_orphan_frame");
          case 11:
            return reference(name_.c_str(), "/in_orphan_panel");
          case platform_linux::kMaxChildren - 1:
            return reference(name_.c_str(), "/menu_bar");
          default:
            return reference(name_.c_str(), "/c/" + std::to_string(index));
        }
      }
      if (member == "GetName") {
        ++action_names;
        return g_variant_new("(s)", "nothing");
      }
      if (member == "GetText" && arguments != nullptr &&
          g_variant_is_of_type(arguments, G_VARIANT_TYPE("(ii)"))) {
        gint32 start = 0;
        gint32 end = 0;
        g_variant_get(arguments, "(ii)", &start, &end);
        text_end = end;
        return g_variant_new("(s)", "the head of a long text");
      }
      return nullptr;
    }
    if (path.rfind("/menu", 0) == 0) return menu_part(path, member, property, index);
    // Everything below the window lies in it, but for two elements whose parents have the null
    // object for a parent: a frame (a window of its own) and a panel (in no window).
    if (property == "Parent") {
      if (path == "/parent_as_text") return boxed(g_variant_new_string("/w"));
      if (path == "/in_orphan_frame" || path == "/in_orphan_panel")
        return boxed(g_variant_new("(so)", name_.c_str(),
                                   path == "/in_orphan_frame" ? "/orphan_frame" : "/orphan_panel"));
      if (path == "/orphan_frame" || path == "/orphan_panel")
        return boxed(g_variant_new("(so)", name_.c_str(), "/org/a11y/atspi/null"));
      if (path == "/d/2" && moved_parent != 0)
        return boxed(g_variant_new("(so)", name_.c_str(),
                                   moved_parent == 1 ? "/orphan_frame" : "/org/a11y/atspi/null"));
      if (path.rfind("/d/", 0) == 0) {
        int level = std::stoi(path.substr(3));
        return boxed(
            g_variant_new("(so)", name_.c_str(),
                          level == 1 ? "/w" : ("/d/" + std::to_string(level - 1)).c_str()));
      }
      return boxed(g_variant_new("(so)", name_.c_str(), "/w"));
    }
    if (path == "/b" && silent_button) return nullptr;
    if (member == "GetRole") {
      if (path == "/role_out_of_range") return g_variant_new("(u)", 300u);
      if (path == "/role_as_text") return g_variant_new("(s)", "push button");
      if (path == "/orphan_frame") return role(ATSPI_ROLE_FRAME);
      return role(path == "/b" ? ATSPI_ROLE_PUSH_BUTTON : ATSPI_ROLE_PANEL);
    }
    if (member == "GetState") {
      if (path == "/short_states") return states({usable});
      return states({usable, 0});
    }
    if (member == "GetInterfaces") return interfaces({"org.a11y.atspi.Accessible", nullptr});
    if (property == "Name") return boxed(g_variant_new_string(path.c_str()));
    if (path.rfind("/d/", 0) == 0) {
      int level = std::stoi(path.substr(3));
      if (property == "ChildCount") {
        if (level >= platform_linux::kWalkDepth) ++deep_counts;
        return boxed(g_variant_new_int32(1));
      }
      if (member == "GetChildAtIndex")
        return reference(name_.c_str(), "/d/" + std::to_string(level + 1));
    }
    // The window's later children hold a whole list each: of new objects (/c/12, /c/14, ...), or
    // of references to anything else with one new object last (/c/13, /c/15, ...): objects of
    // another connection, the null object, and that last object listed again and again.
    if (path.rfind("/c/", 0) == 0 && path.find('/', 3) == std::string::npos) {
      if (property == "ChildCount") return boxed(g_variant_new_int32(platform_linux::kMaxChildren));
      if (member == "GetChildAtIndex" && index >= 0 && index < platform_linux::kMaxChildren) {
        if (std::stoi(path.substr(3)) % 2 == 0 || index == platform_linux::kMaxChildren - 1)
          return reference(name_.c_str(), path + "/" + std::to_string(index));
        switch (index % 3) {
          case 0:
            return reference(":1.9999", path);
          case 1:
            return reference(name_.c_str(), "/org/a11y/atspi/null");
          default:
            return reference(name_.c_str(),
                             path + "/" + std::to_string(platform_linux::kMaxChildren - 1));
        }
      }
    }
    if (property == "ChildCount") return boxed(g_variant_new_int32(0));
    return nullptr;
  }

  // A menu bar with one shown menu, whose items are not showing, as a closed menu's are, but
  // for one; last among them a panel that is not showing either.
  GVariant* menu_part(const std::string& path, const std::string& member,
                      const std::string& property, gint32 index) {
    const bool left_out = path.rfind("/menu_closed/", 0) == 0 || path == "/menu_hidden_panel";
    if (left_out) ++(member == "GetState" ? left_out_states : left_out_reads);
    const uint32_t usable = word({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE, ATSPI_STATE_VISIBLE});
    if (member == "GetState")
      return states({left_out ? usable : usable | word({ATSPI_STATE_SHOWING}), 0});
    if (member == "GetRole") {
      if (path == "/menu_bar") return role(ATSPI_ROLE_MENU_BAR);
      if (path == "/menu") return role(ATSPI_ROLE_MENU);
      return role(path == "/menu_hidden_panel" ? ATSPI_ROLE_PANEL : ATSPI_ROLE_MENU_ITEM);
    }
    if (member == "GetInterfaces") return interfaces({"org.a11y.atspi.Accessible", nullptr});
    if (property == "Name") return boxed(g_variant_new_string(path.c_str()));
    if (property == "Parent") {
      const char* parent = path == "/menu_bar" ? "/w" : path == "/menu" ? "/menu_bar" : "/menu";
      return boxed(g_variant_new("(so)", name_.c_str(), parent));
    }
    const int32_t count = path == "/menu_bar" ? 1 : path == "/menu" ? kClosedItems + 2 : 0;
    if (property == "ChildCount") return boxed(g_variant_new_int32(count));
    if (member != "GetChildAtIndex" || index < 0 || index >= count) return nullptr;
    if (path == "/menu_bar") return reference(name_.c_str(), "/menu");
    if (index == 0) return reference(name_.c_str(), "/menu_open_item");
    if (index == count - 1) return reference(name_.c_str(), "/menu_hidden_panel");
    return reference(name_.c_str(), "/menu_closed/" + std::to_string(index));
  }

  platform_linux::GRef<GDBusConnection> connection_;  // the application's own connection
  std::string name_;
  guint filter_ = 0;
  bool registered_ = false;
};

AXError read(AXUIElementRef element, std::string_view name, Owned<CFTypeRef>* value) {
  CFTypeRef out = nullptr;
  AXError error = AXUIElementCopyAttributeValue(element, cf_string(name).get(), &out);
  *value = Owned<CFTypeRef>(out);
  return error;
}

std::optional<std::string> text(AXUIElementRef element, std::string_view name) {
  Owned<CFTypeRef> value;
  if (read(element, name, &value) != kAXErrorSuccess) return std::nullopt;
  return platform_cf::string_utf8(value.get());
}

std::vector<Element> children(AXUIElementRef element, std::string_view name = "AXChildren") {
  Owned<CFTypeRef> value;
  std::vector<Element> out;
  if (read(element, name, &value) != kAXErrorSuccess) return out;
  auto array = static_cast<CFArrayRef>(value.get());
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
    out.emplace_back(static_cast<AXUIElementRef>(CFRetain(CFArrayGetValueAtIndex(array, i))));
  return out;
}

class HostilePeer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "the peer could not register on the accessibility bus";
    ASSERT_TRUE(linux_tests::eventually(
        [&] {
          if (AXIsProcessTrusted() == 0) return false;
          application_ = Element(AXUIElementCreateApplication(getpid()));
          return static_cast<bool>(application_);
        },
        10s));
    std::vector<Element> windows = children(application_.get(), "AXWindows");
    ASSERT_EQ(windows.size(), 1u);
    window_ = std::move(windows[0]);
  }

  Peer peer_;
  Element application_;
  Element window_;
};

TEST_F(HostilePeer, CountsAreBoundedByWhatTheWalkCanUse) {
  std::vector<Element> items = children(window_.get());
  EXPECT_EQ(peer_.child_reads.load(), platform_linux::kMaxChildren);
  // Four of the first ten name no object of the application.
  EXPECT_EQ(items.size(), static_cast<std::size_t>(platform_linux::kMaxChildren - 4));

  CFArrayRef names = nullptr;
  ASSERT_EQ(AXUIElementCopyActionNames(window_.get(), &names), kAXErrorSuccess);
  Owned<CFArrayRef> owned(names);
  EXPECT_EQ(CFArrayGetCount(names), 0);
  EXPECT_EQ(peer_.action_names.load(), platform_linux::kMaxActions);

  EXPECT_EQ(text(window_.get(), "AXValue"), "the head of a long text");
  EXPECT_EQ(peer_.text_end.load(), platform_linux::kTextCharacters);

  // A chain deeper than any walk goes: children below its deepest level are never asked for.
  ASSERT_TRUE(AXIsProcessTrusted());
  Element level = std::move(children(window_.get())[5]);
  for (int depth = 1; depth < platform_linux::kWalkDepth; ++depth) {
    std::vector<Element> next = children(level.get());
    ASSERT_EQ(next.size(), 1u) << "depth " << depth;
    level = std::move(next[0]);
  }
  EXPECT_TRUE(children(level.get()).empty());
  EXPECT_EQ(peer_.deep_counts.load(), 0);
}

// Each read of children, and how it ended: the number of children, or nothing when the read was
// not completed.
std::optional<std::size_t> child_count(AXUIElementRef element) {
  Owned<CFTypeRef> value;
  AXError error = read(element, "AXChildren", &value);
  if (error == platform_cf::kAXErrorCannotComplete) {
    EXPECT_FALSE(value);
    return std::nullopt;
  }
  EXPECT_EQ(error, kAXErrorSuccess);
  return value ? static_cast<std::size_t>(CFArrayGetCount(static_cast<CFArrayRef>(value.get())))
               : 0;
}

// An epoch hands out a bounded number of the application's objects as children, and asks for a
// bounded number of child references; references to anything else spend only the second. A read
// either bound stops answers that it could not be completed, never a part of the list.
TEST_F(HostilePeer, OnlyObjectsOfTheApplicationSpendTheAllowanceOfChildren) {
  using platform_linux::Bus;
  using platform_linux::kChildReadsPerEpoch;
  using platform_linux::kChildrenPerEpoch;
  using platform_linux::kMaxChildren;
  std::vector<Element> items = children(window_.get());
  std::vector<AXUIElementRef> fresh;  // lists of new objects
  std::vector<AXUIElementRef> junk;   // lists of other references, one new object last
  for (const Element& item : items) {
    std::optional<std::string> name = text(item.get(), "AXTitle");
    if (!name || name->rfind("/c/", 0) != 0) continue;
    (std::stoi(name->substr(3)) % 2 == 0 ? fresh : junk).push_back(item.get());
  }
  // A list of other references names its new object at every third place, and last.
  constexpr std::size_t kJunkChildren = (kMaxChildren - 1) / 3 + 1;
  constexpr std::size_t kJunkLists = 3;
  ASSERT_GE(junk.size(), kJunkLists + 1);
  ASSERT_FALSE(fresh.empty());

  // All but a few objects of a new epoch's allowance taken: as many as lists of other references
  // are read next. Each spends one object, its own: the references to anything else spend nothing.
  ASSERT_TRUE(AXIsProcessTrusted());
  auto object = [&](const std::string& path) {
    return platform_linux::Remote{peer_.name(), path, Bus::get().generation()};
  };
  for (std::size_t i = 0; i < kChildrenPerEpoch - kJunkLists; ++i)
    ASSERT_TRUE(Bus::get().admit_child(object("/filler/" + std::to_string(i)))) << i;
  for (std::size_t i = 0; i < kJunkLists; ++i)
    EXPECT_EQ(child_count(junk[i]), kJunkChildren) << "list " << i;
  EXPECT_FALSE(Bus::get().admit_child(object("/filler/one more")));
  // With none left, a list of new objects is not completed; one read before hands out the same
  // objects again, and one more list of other references needs a new object for its last.
  EXPECT_EQ(child_count(fresh[0]), std::nullopt);
  EXPECT_EQ(child_count(junk[0]), kJunkChildren);
  EXPECT_EQ(child_count(junk[kJunkLists]), std::nullopt);

  // The allowance of references asked, by one list read again and again.
  ASSERT_TRUE(AXIsProcessTrusted());
  constexpr int kLists = kChildReadsPerEpoch / kMaxChildren;
  for (int i = 0; i < kLists; ++i) ASSERT_EQ(child_count(junk[0]), kJunkChildren) << "list " << i;
  EXPECT_EQ(child_count(junk[0]), std::nullopt) << "a list beyond the allowance of references";
  // The next epoch reads again.
  ASSERT_TRUE(AXIsProcessTrusted());
  EXPECT_EQ(child_count(fresh[0]), std::size_t{kMaxChildren});
  EXPECT_EQ(child_count(junk[kJunkLists]), kJunkChildren);
}

// A closed menu's items, and a child not showing in a parent that is, are left out of the tree
// with all below them. Their states tell so, and are all that is asked of them.
TEST_F(HostilePeer, WhatTheTreeLeavesOutIsAskedOnlyItsStates) {
  std::vector<Element> items = children(window_.get());
  auto bar = std::find_if(items.begin(), items.end(), [](const Element& item) {
    return text(item.get(), "AXTitle") == "/menu_bar";
  });
  ASSERT_NE(bar, items.end());
  // A new epoch, in which nothing was read ahead of the walk.
  ASSERT_TRUE(AXIsProcessTrusted());
  std::vector<Element> menus = children(bar->get());
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(text(menus[0].get(), "AXTitle"), "/menu");
  std::vector<Element> shown = children(menus[0].get());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(text(shown[0].get(), "AXTitle"), "/menu_open_item");
  EXPECT_EQ(peer_.left_out_states.load(), Peer::kClosedItems + 1);
  EXPECT_EQ(peer_.left_out_reads.load(), 0);
}

// GTK 4.8 dies answering the root's Parent before its registration is done; the answer would
// name the registry's object anyway. Reads that walk up from an element, and the application's
// own, never ask it.
TEST_F(HostilePeer, TheApplicationsRootIsNeverAskedForItsParent) {
  for (int epoch = 0; epoch < 2; ++epoch) {
    ASSERT_TRUE(AXIsProcessTrusted());
    EXPECT_EQ(text(application_.get(), "AXRole"), "AXApplication");
    EXPECT_EQ(children(application_.get(), "AXWindows").size(), 1u);
    EXPECT_EQ(text(window_.get(), "AXRole"), "AXWindow");
    Owned<CFTypeRef> window;
    EXPECT_EQ(read(window_.get(), "AXWindow", &window), kAXErrorSuccess);
    std::vector<Element> items = children(window_.get());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(read(items[0].get(), "AXWindow", &window), kAXErrorSuccess);
  }
  EXPECT_EQ(peer_.root_parents.load(), 0);
}

// The ancestors an element was found under only say what to ask together: one that moved since
// the last request is followed where it is now, into another window or into none.
TEST_F(HostilePeer, AnAncestorThatMovedBetweenRequestsIsFollowed) {
  // /d/1 to /d/4, all held, so the chain of /d/4 is known as found.
  std::vector<Element> chain;
  chain.push_back(std::move(children(window_.get())[5]));
  for (int depth = 1; depth < 4; ++depth) {
    std::vector<Element> next = children(chain.back().get());
    ASSERT_EQ(next.size(), 1u);
    chain.push_back(std::move(next[0]));
  }
  AXUIElementRef level = chain.back().get();
  struct Case {
    int moved;
    std::optional<std::string> window;  // the title of the element's window; none for no window
  };
  for (const Case& step :
       {Case{0, "window"}, Case{1, "/orphan_frame"}, Case{2, std::nullopt}, Case{0, "window"}}) {
    peer_.moved_parent = step.moved;
    ASSERT_TRUE(AXIsProcessTrusted());
    Owned<CFTypeRef> window;
    AXError error = read(level, "AXWindow", &window);
    if (!step.window) {
      EXPECT_NE(error, kAXErrorSuccess) << "moved " << step.moved;
      continue;
    }
    ASSERT_EQ(error, kAXErrorSuccess) << "moved " << step.moved;
    EXPECT_EQ(text(static_cast<AXUIElementRef>(window.get()), "AXTitle"), step.window)
        << "moved " << step.moved;
  }
}

TEST_F(HostilePeer, MalformedRepliesAreFailedReads) {
  std::vector<Element> items = children(window_.get());
  ASSERT_GE(items.size(), 5u);
  struct Case {
    const char* what;
    std::optional<std::string> role;
    std::optional<std::string> window_title;
  };
  const std::vector<Case> cases = {
      {"a button", "AXButton", "window"},
      {"a role beyond the last defined one", std::nullopt, "window"},
      {"a role that is text", std::nullopt, "window"},
      {"a state set of one word", std::nullopt, "window"},
      {"a parent that is text", "AXGroup", std::nullopt},
      {"the deep chain", "AXGroup", "window"},
      {"below a frame whose parent is the null object", "AXGroup", "/orphan_frame"},
      {"below a panel whose parent is the null object", "AXGroup", std::nullopt},
  };
  ASSERT_GE(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Owned<CFTypeRef> role;
    AXError error = read(items[i].get(), "AXRole", &role);
    EXPECT_EQ(text(items[i].get(), "AXRole"), cases[i].role);
    if (!cases[i].role) {
      EXPECT_EQ(error, platform_cf::kAXErrorNoValue);
    }
    Owned<CFTypeRef> window;
    read(items[i].get(), "AXWindow", &window);
    std::optional<std::string> title;
    if (window && CFGetTypeID(window.get()) == AXUIElementGetTypeID())
      title = text(static_cast<AXUIElementRef>(window.get()), "AXTitle");
    EXPECT_EQ(title, cases[i].window_title);
  }
  Owned<CFTypeRef> enabled;
  EXPECT_EQ(read(items[3].get(), "AXEnabled", &enabled), platform_cf::kAXErrorNoValue);
  pid_t pid = 0;
  EXPECT_EQ(AXUIElementGetPid(items[0].get(), &pid), kAXErrorSuccess);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(platform_cf::fault_count(), 0u) << testing::PrintToString(platform_cf::faults());
}

TEST_F(HostilePeer, ACallThatRunsOutOfTimeWaitsOnceAndEndsTheEpochForTheApplication) {
  std::vector<Element> items = children(window_.get());
  ASSERT_FALSE(items.empty());
  Element& button = items[0];
  ASSERT_TRUE(AXIsProcessTrusted());
  peer_.silent_button = true;
  auto start = std::chrono::steady_clock::now();
  Owned<CFTypeRef> role;
  EXPECT_EQ(read(button.get(), "AXRole", &role), platform_cf::kAXErrorCannotComplete);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(platform_linux::kCallTimeoutMs));
  EXPECT_LT(waited, std::chrono::milliseconds(platform_linux::kStartupTimeoutMs + 2000));
  // The rest of the epoch asks nothing more of the application, however many elements remain.
  start = std::chrono::steady_clock::now();
  for (Element& item : items) {
    Owned<CFTypeRef> title;
    EXPECT_EQ(read(item.get(), "AXTitle", &title), platform_cf::kAXErrorCannotComplete);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // The next request asks again.
  peer_.silent_button = false;
  ASSERT_TRUE(AXIsProcessTrusted());
  EXPECT_EQ(text(button.get(), "AXRole"), "AXButton");
}

}  // namespace
