/*
 * Asks the shell extension for its windows and Mutter for the idle time, but only after checking
 * that the compositor's own connection owns the names. Both list and idle start with
 * verified_owner, which caches the owner it has accepted, and then address that unique name
 * directly. The cache belongs to the current bus connection and is dropped when connected has to
 * open a new one. The caller's deadline is shared by the questions of one request, each of which
 * gets what is left of it.
 */
#include "platform_linux/windows/gnome/shell.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform_linux/address.h"
#include "platform_linux/connect.h"
#include "platform_linux/dbus/names.h"
#include "platform_linux/windows/bus_owner.h"

namespace platform_linux::windows::gnome {
namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
// One question to the bus or the shell waits at most this long.
constexpr int kCallTimeoutMs = 2000;

// Time already past gives 0, which connected and ask take as a reason not to start. 5000 ms left
// gives 2000, and the clamp also keeps the value within an int.
int left_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kCallTimeoutMs));
}

std::optional<Rect> rect_of(GVariant* value) {
  gint32 x = 0, y = 0, width = 0, height = 0;
  g_variant_get(value, "(iiii)", &x, &y, &width, &height);
  // A zero size is let through; only a negative one makes the rectangle invalid.
  if (width < 0 || height < 0) return std::nullopt;
  return Rect{x, y, width, height};
}

}  // namespace

std::optional<std::vector<ShellWindow>> parse_list(GVariant* reply) {
  // The type check covers the whole reply, so the fixed child positions and formats used below are
  // bound to match.
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kListType)))
    return std::nullopt;
  Variant array(g_variant_get_child_value(reply, 0));
  std::vector<ShellWindow> windows;
  // Entries past kMaxWindows are ignored, which bounds the work whatever the reply's length.
  const std::size_t count = std::min<std::size_t>(g_variant_n_children(array.get()), kMaxWindows);
  for (std::size_t i = 0; i < count; ++i) {
    Variant entry(g_variant_get_child_value(array.get(), i));
    guint32 number = 0, x11_window = 0;
    gint32 pid = 0;
    gboolean minimized = FALSE, x11 = FALSE;
    Variant title(g_variant_get_child_value(entry.get(), 2));
    Variant frame(g_variant_get_child_value(entry.get(), 6));
    Variant buffer(g_variant_get_child_value(entry.get(), 7));
    g_variant_get_child(entry.get(), 0, "u", &number);
    g_variant_get_child(entry.get(), 1, "i", &pid);
    g_variant_get_child(entry.get(), 3, "b", &minimized);
    g_variant_get_child(entry.get(), 4, "b", &x11);
    g_variant_get_child(entry.get(), 5, "u", &x11_window);
    gsize title_bytes = 0;
    const gchar* text = g_variant_get_string(title.get(), &title_bytes);
    std::optional<Rect> frame_rect = rect_of(frame.get());
    std::optional<Rect> buffer_rect = rect_of(buffer.get());
    // A bad entry is skipped on its own and the rest of the list still counts.
    if (number == 0 || pid <= 0 || title_bytes > kMaxTitleBytes || !frame_rect || !buffer_rect)
      continue;
    ShellWindow window;
    window.number = number;
    window.pid = static_cast<pid_t>(pid);
    window.title.assign(text, title_bytes);
    window.minimized = minimized != FALSE;
    window.x11 = x11 != FALSE;
    window.x11_window = window.x11 ? x11_window : 0;
    window.frame = *frame_rect;
    window.buffer = *buffer_rect;
    windows.push_back(std::move(window));
  }
  return windows;
}

bool owner_is_compositor(const OwnerFacts& facts, uint32_t our_uid) {
  // The extension runs inside the shell, so its name is owned by the shell's own connection,
  // which owns Mutter's names too; and that connection's process serves the Wayland socket.
  if (!dbus::is_unique_name(facts.extension)) return false;
  // A name without an owner arrives as an empty string, which cannot equal the valid unique name
  // checked above, so it fails here too.
  if (facts.shell != facts.extension || facts.idle_monitor != facts.extension) return false;
  return is_compositor({facts.uid, facts.pid}, facts.compositor_pid, our_uid);
}

Shell::Shell() = default;

Shell::~Shell() = default;

bool Shell::connected(Deadline deadline) {
  if (connection_ && connection_->is_open()) return true;
  // Unique names are unique only within one bus's lifetime, so a new connection must not inherit
  // the owner verified on the old one.
  connection_.reset();
  verified_.clear();
  compositor_pid_.reset();
  std::optional<std::string> address = session_bus_address();
  int wait = left_ms(deadline);
  if (!address || wait == 0) return false;
  connection_ = connect_bus(*address, wait);
  return connection_.has_value();
}

Variant Shell::ask(const char* destination, const char* sender, const char* path,
                   const char* interface, const char* method, GVariant* arguments,
                   const GVariantType* reply_type, Deadline deadline) {
  int wait = left_ms(deadline);
  if (wait == 0 || !connected(deadline)) {
    // No call will take over the arguments on this path. Sinking turns a floating reference into
    // an owned one, and the unref then frees it.
    if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    return Variant();
  }
  return connection_
      ->call(destination, sender, path, interface, method, arguments, reply_type, wait)
      .reply;
}

std::optional<std::string> Shell::name_owner(const char* name, Deadline deadline) {
  Variant reply = ask(kDaemon, kDaemon, kDaemonPath, kDaemon, "GetNameOwner",
                      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), deadline);
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  if (owner == nullptr || !dbus::is_unique_name(owner)) return std::nullopt;
  return std::string(owner);
}

std::optional<std::string> Shell::verified_owner(Deadline deadline) {
  std::optional<std::string> owner = name_owner(kBusName, deadline);
  if (!owner) return std::nullopt;
  // A unique name is never given to another connection while the bus lives.
  if (*owner == verified_) return owner;
  OwnerFacts facts;
  facts.extension = *owner;
  facts.shell = name_owner("org.gnome.Shell", deadline).value_or("");
  facts.idle_monitor = name_owner("org.gnome.Mutter.IdleMonitor", deadline).value_or("");
  // The questions above may have found the connection closed, and the next line dereferences it,
  // so it is checked or reopened first.
  if (!connected(deadline)) return std::nullopt;
  ConnectionFacts told = connection_facts(*connection_, *owner, left_ms(deadline));
  facts.uid = told.uid;
  facts.pid = told.pid;
  facts.compositor_pid = wayland_compositor_pid();
  if (!owner_is_compositor(facts, static_cast<uint32_t>(geteuid()))) return std::nullopt;
  // Stored only once the check has passed, and together with the pid, so the two describe the same
  // accepted owner.
  verified_ = *owner;
  compositor_pid_ = facts.compositor_pid;
  return owner;
}

std::optional<std::vector<ShellWindow>> Shell::list(Deadline deadline) {
  std::optional<std::string> owner = verified_owner(deadline);
  if (!owner) return std::nullopt;
  // The call goes to the unique name just verified, so a change of the well-known name's owner in
  // between cannot redirect it.
  Variant reply = ask(owner->c_str(), owner->c_str(), kObjectPath, kInterface, "List", nullptr,
                      G_VARIANT_TYPE(kListType), deadline);
  // Without a reply this passes null, which parse_list answers with nothing; an empty list
  // therefore means a valid answer with no usable windows.
  return parse_list(reply.get());
}

std::optional<Shell::IdleReading> Shell::idle(Deadline deadline) {
  std::optional<std::string> owner = verified_owner(deadline);
  if (!owner) return std::nullopt;
  IdleReading reading;
  reading.asked_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The instant comes from the wall clock but the duration from the steady one, so a clock
  // adjustment during the call does not distort the round trip.
  const auto start = std::chrono::steady_clock::now();
  Variant reply =
      ask(owner->c_str(), owner->c_str(), "/org/gnome/Mutter/IdleMonitor/Core",
          "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"), deadline);
  if (!reply) return std::nullopt;
  reading.round_trip_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  guint64 idle = 0;
  g_variant_get(reply.get(), "(t)", &idle);
  reading.idle_ms = idle;
  return reading;
}

}  // namespace platform_linux::windows::gnome
