// GNOME Shell: its windows from axline's own shell extension (extension/), and its idle time from
// Mutter's idle monitor, both asked on the session bus of the shell's own connection only.
//
// A name on the session bus proves nothing: any process of the user may own it. The extension's
// name counts only when its owner is the connection that owns org.gnome.Shell and
// org.gnome.Mutter.IdleMonitor too, and the process behind that connection (as the bus daemon
// says) is the one listening on the session's Wayland socket (as the kernel says): the compositor.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform_linux/dbus/connection.h"
#include "platform_linux/glib_ref.h"
#include "platform_linux/windows/windows.h"

namespace platform_linux::windows::gnome {

inline constexpr char kBusName[] = "org.axline.Windows";
inline constexpr char kObjectPath[] = "/org/axline/Windows";
inline constexpr char kInterface[] = "org.axline.Windows";
inline constexpr char kListType[] = "(a(uisbbu(iiii)(iiii)))";

// Bounds on what one reply is read for.
inline constexpr std::size_t kMaxWindows = 4096;
inline constexpr std::size_t kMaxTitleBytes = 16 * 1024;

// One window as the shell tells it.
struct ShellWindow {
  uint32_t number = 0;  // the window's stable sequence
  pid_t pid = -1;       // the client's, as the compositor knows it
  std::string title;
  bool minimized = false;
  bool x11 = false;         // an Xwayland window
  uint32_t x11_window = 0;  // its X11 id, else 0
  Rect frame;               // the window geometry on the screen
  Rect buffer;              // the surface on the screen, client-side shadow included
};

// The windows of a List reply (type kListType); absent when `reply` is not of that type. Windows
// past kMaxWindows are left out, and so is one with no number, no pid, a rectangle of negative
// size or a title longer than kMaxTitleBytes.
std::optional<std::vector<ShellWindow>> parse_list(GVariant* reply);

// What the bus daemon and the kernel say of the connections involved.
struct OwnerFacts {
  std::string extension;                // owner of kBusName
  std::string shell;                    // owner of org.gnome.Shell
  std::string idle_monitor;             // owner of org.gnome.Mutter.IdleMonitor
  std::optional<uint32_t> uid;          // of the extension's owner
  std::optional<uint32_t> pid;          // of the extension's owner
  std::optional<pid_t> compositor_pid;  // listening on the Wayland socket
};
// Whether the extension's owner is the compositor itself, for a process of user `our_uid`.
bool owner_is_compositor(const OwnerFacts& facts, uint32_t our_uid);

// The session bus as the shell answers on it. Every question is bounded by its deadline and by
// one call timeout; a connection is opened when first needed and again after it was lost.
class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The verified owner's unique name, or nothing when there is none by `deadline`.
  std::optional<std::string> verified_owner(Deadline deadline);
  // The shell's windows; absent when it did not answer by `deadline`.
  std::optional<std::vector<ShellWindow>> list(Deadline deadline);
  // The time since the last input, with when it was asked; absent when the idle monitor did not
  // answer.
  struct IdleReading {
    uint64_t idle_ms = 0;
    double asked_ms = 0;       // the wall clock, in ms since the epoch, just before the question
    double round_trip_ms = 0;  // how long the answer took
  };
  std::optional<IdleReading> idle(Deadline deadline);
  // The compositor's pid, once verified.
  std::optional<pid_t> compositor_pid() const { return compositor_pid_; }

 private:
  // The one place where a call goes out: a reply counts only when it comes from `sender`.
  Variant ask(const char* destination, const char* sender, const char* path, const char* interface,
              const char* method, GVariant* arguments, const GVariantType* reply_type,
              Deadline deadline);
  std::optional<std::string> name_owner(const char* name, Deadline deadline);
  bool connected(Deadline deadline);

  std::optional<dbus::Connection> connection_;
  std::string verified_;
  std::optional<pid_t> compositor_pid_;
};

}  // namespace platform_linux::windows::gnome
