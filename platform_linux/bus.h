// The connection to the desktop's accessibility bus, made on first use, the calls made over it,
// and what is remembered for the span of one read epoch.
//
// Nothing here listens: no signal of any application is subscribed to, and nothing the
// application can change is cached from one epoch to the next (only the toolkit a connection
// named, see toolkit()), so no other application on the bus can change what we read. An
// epoch is the span between two trust checks (AXIsProcessTrusted), which the system makes at the
// start of every observing request; within one, process ids, window matches, the X11 window list
// and each element's role, states, interfaces, parent and extents are read once.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform_linux/connect.h"
#include "platform_linux/dbus/tree.h"
#include "platform_linux/frame_margin.h"
#include "platform_linux/glib_ref.h"
#include "platform_linux/mapping.h"
#include "platform_linux/popover.h"
#include "platform_linux/protocol.h"
#include "platform_linux/reply.h"
#include "platform_linux/startup.h"
#include "platform_linux/windows/wayland/shadow.h"
#include "platform_linux/windows/windows.h"
#include "platform_macos/ax/timeouts.h"

namespace platform_linux {

// Time allowed for one call to an application, and the longer allowance for one whose process
// started moments ago (applications are often busy right after start). Both in milliseconds.
inline constexpr int kCallTimeoutMs =
    static_cast<int>(platform_macos::ax::kCallTimeoutSeconds * 1000);
inline constexpr int kStartupTimeoutMs = 5000;

// How long the calls of one epoch may take together. A single platform call can make many bus
// calls (a container's children, an element's ancestors), so the system's own per-request
// deadline, checked between platform calls, needs this one underneath. It ends a little after the
// system's, so the system always sees its own deadline passed when this one cuts a read short.
inline constexpr int kEpochDeadlineMs =
    static_cast<int>(platform_macos::ax::kRequestDeadlineSeconds * 1000) + 500;

// The time one call to an application whose process has run `age_ms` may take, when a call may
// otherwise take `base_ms`: the start-up allowance shrinks as the process ages, and is never less
// than `base_ms`.
int call_timeout_ms(std::optional<int64_t> age_ms, int base_ms = kCallTimeoutMs);

// How a call ended. A call to an application that ran out of time earlier in the epoch is not
// made and counts as timed out too.
enum class Outcome { ok, failed, timed_out };

// A reply, type-checked by the connection against what the call expects.
struct Reply {
  Outcome outcome = Outcome::failed;
  Variant value;  // set when ok, but for a call that asked for records (Ask::tree)
  std::optional<std::vector<dbus::TreeObject>> objects;  // set when such a call is ok
  bool ok() const { return outcome == Outcome::ok; }
  bool timed_out() const { return outcome == Outcome::timed_out; }
};

// The path of an application's root object (and of the registry's).
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// One object of an application: the unique name of the connection that serves it, its path, and
// the connection (generation) it was found on.
struct Remote {
  std::string bus_name;
  std::string path;
  uint64_t generation = 0;
};

// A read that may have run out of time.
template <typename T>
struct Read {
  std::optional<T> value;
  bool timed_out = false;
};

// What one object answered in this epoch, each read at most once.
struct Facts {
  std::optional<Read<uint32_t>> role;
  std::optional<Read<reply::States>> states;
  std::optional<Read<uint32_t>> interfaces;  // a mask of the interfaces the backend uses
  std::optional<Read<std::string>> parent;   // the parent's path, on the same connection
  std::optional<Read<reply::Extents>> extents;
  std::optional<Read<std::string>> name;
  // The popover the object lies in (element.cc's popover_of), once its walk was made.
  std::optional<std::optional<popover::Found>> in_popover;
  bool detailed = false;  // whether what a node reads besides was asked ahead in this epoch
  // Asked with its ancestors (role and parent only): its states, interfaces and name are asked
  // together at their first use.
  bool rest_together = false;
};

// One call of several to objects of one connection: the table entry and its arguments (null for
// none; may be floating, consumed).
struct Ask {
  std::string path;
  const protocol::Method* method = nullptr;
  GVariant* arguments = nullptr;
  // Its reply read into records of this shape (dbus/tree.h) rather than a value; only for an
  // entry whose reply is of that form, and never kept.
  const dbus::TreeShape* tree = nullptr;
};
// A property of the object at `path`, read with Properties.Get.
Ask get_of(std::string path, const protocol::Property& property);

class Bus {
 public:
  // The process's one bus (connected on first use, never before).
  static Bus& get();

  // Connects if that has not happened yet (or again, after the bus went away), starts a new
  // epoch, and asks the bus daemon a cheap question: true when it answers. Nothing another
  // application does (floods, malformed replies) makes this false.
  bool answers();

  // Forgets what this epoch read, after a call that may have changed the application.
  void forget();

  // The root object of the application whose process id is `pid`: the bus daemon lists the
  // connections (ListNames; the registry's children, which any client can add to, only come
  // first) and says whose process each is (GetConnectionUnixProcessID), at most kMaxBusNames of
  // them, within the call timeout and the epoch's deadline. The first call remembers which
  // process `pid` names (its start time); from then on a pid that names another process, or
  // none, has no application. Where several connections claim the pid (a process that forked
  // and exited leaves its connection claiming it), only those that `qualifies` (it serves a
  // window that the X server gives to that process) count, and more than one is none: never a
  // guess. Empty when there is none.
  std::optional<Remote> application(pid_t pid, const std::function<bool(const Remote&)>& qualifies);

  // One call to `object` of a table entry, with `arguments` (null for none; may be floating,
  // consumed). Arguments that are not of the entry's type, or an entry nobody serves, fail the
  // call without sending it; the reply must have the entry's reply type.
  Reply call(const Remote& object, const protocol::Method& method, GVariant* arguments = nullptr);
  // One property of `object` (Properties.Get; the reply is (v)).
  Reply property(const Remote& object, const protocol::Property& property);

  // Calls to objects of one connection, up to kInFlight of them on the way at once, under the
  // same timeout and deadline rules as call(), and checked against their entries as call() does.
  // Replies in the order of `calls`; not kept.
  std::vector<Reply> batch(const std::string& bus_name, uint64_t generation,
                           const std::vector<Ask>& calls);
  // The same calls, whose replies are kept for this epoch: call() and property() with the same
  // object, method and arguments answer from them instead of asking again. Only reads are kept
  // (the table says which).
  std::vector<Reply> prefetch(const std::string& bus_name, uint64_t generation,
                              const std::vector<Ask>& calls);
  // The same calls, answered from this epoch's kept replies where there are some; the rest are
  // asked together, and kept.
  std::vector<Reply> read_all(const std::string& bus_name, uint64_t generation,
                              const std::vector<Ask>& calls);
  // Keeps `value` (a full reply of that call, `arguments` consumed) for this epoch as if the call
  // had been made and answered so: what a bulk read learned of one object. A call already kept
  // keeps its own reply; a value not of the entry's reply type (for a property, not holding the
  // property's type) is not kept.
  void feed(const Remote& object, const protocol::Method& method, GVariant* arguments,
            Variant value);
  void feed(const Remote& object, const protocol::Property& property, Variant value);
  // The kept reply of that call in this epoch, if there is one (valid until the next call).
  const Reply* kept(const Remote& object, const protocol::Method& method,
                    const Variant& arguments) const;
  const Reply* kept(const Remote& object, const protocol::Property& property) const;

  // The process id of the connection `bus_name`, from the bus daemon, asked once per epoch;
  // nothing when that pid is one application() remembered and it names another process now.
  std::optional<pid_t> process_id(const std::string& bus_name);

  // Where /proc/PID/stat is read from (tests model a pid reused); remembered processes are
  // forgotten.
  void set_stat_reader(StatReader read);

  // The X11 window id of a top-level object, looked up once per epoch and object; `describe`
  // tells what AT-SPI knows of it (nothing when it cannot be read).
  std::optional<unsigned long> window_id(
      const Remote& object, const std::function<std::optional<windows::FrameQuery>()>& describe);

  // The screen point a toolkit's extents of window `window` are counted from, from this epoch's
  // list of windows: for a toolkit whose extents are window-relative, the client area's origin
  // (the window geometry's on Wayland); else a native Wayland window's surface origin, and 0,0
  // for one that reports screen coordinates. Absent when the window is not listed.
  // `describe` reads what the toolkit reports of the window's top-level, asked once per epoch
  // for a window whose compositor names the frame only (wayland/shadow.h).
  using DescribeSurface = std::function<std::optional<windows::SurfaceLayout>()>;
  std::optional<std::pair<int, int>> extents_origin(unsigned long window, bool window_relative,
                                                    const DescribeSurface& describe);
  // A native Wayland window's geometry on the screen, when its toolkit's extents of the window
  // itself (`width` x `height`) are the whole surface, client-side shadow included (GTK 3): the
  // window a person sees is there, not over its shadow. Absent otherwise.
  std::optional<Rect> surface_frame(unsigned long window, int32_t width, int32_t height,
                                    const DescribeSurface& describe);
  // Where a top level of `width` x `height` in window coordinates lies in the listed X11 window
  // (frame_margin.h); absent for a native Wayland window (its window geometry leaves the shadow
  // out already), a window not listed, or one that is no margin away from that size.
  std::optional<frame_margin::Placement> frame_placement(unsigned long window, int32_t width,
                                                         int32_t height);

  // The popup surface that a popover with window-relative `extents` in top-level window `window`
  // shows on (popover.h), from this epoch's list of popups: one of the window's own process, of
  // the popover's size. Absent when there is none, or more than one, and for a native Wayland
  // window, whose popups are no windows of their own.
  std::optional<Rect> popup_surface(unsigned long window, const Rect& extents);

  // The toolkit rules found for the application on `bus_name` of connection `generation`, if
  // they were; and what was found. Rules read from the toolkit's name and version (`lasting`)
  // hold for as long as that connection lives: a unique name is never given to another
  // connection, and a bridge names its toolkit once, when it registers. Rules that fell back to
  // the defaults (a name or version that could not be read) hold for the epoch only.
  std::optional<ToolkitRules> toolkit(const std::string& bus_name, uint64_t generation) const;
  void keep_toolkit(const std::string& bus_name, uint64_t generation, const ToolkitRules& rules,
                    bool lasting);

  // This epoch's facts about `object`; null once the epoch holds kMaxRemembered objects (reads
  // are then made each time, and memory stays bounded). Valid until the next epoch. An
  // application's root has its parent known, and empty, from the start (see facts()).
  Facts* facts(const Remote& object);

  // Whether a call to `bus_name` ran out of time in this epoch: every further call fails at once.
  bool timed_out(const std::string& bus_name) const { return timed_out_.count(bus_name) != 0; }

  // Takes up to `wanted` child references to ask from this epoch's allowance of reads; answers
  // how many.
  int take_child_reads(int wanted);
  // Whether `child`, found as a child, fits this epoch's allowance of objects handed out: an
  // object of the application spends one the first time the epoch hands it out, and nothing
  // again. References to anything else are no children and are never brought here.
  bool admit_child(const Remote& child);

  // The objects the system holds elements of (each element says so while it lives), with the
  // parent each was found under. This says what to ask together, never what the answer is:
  // every fact used is read in the epoch that uses it.
  void hold(const Remote& object, const std::string& parent_path);
  void let_go(const Remote& object);
  // The parent `object` was found under, if an element of it is held ("" when not known).
  std::string found_under(const Remote& object) const;
  // Every held object of that connection.
  std::vector<Remote> held(const std::string& bus_name, uint64_t generation) const;

  // Whether a question about an object's facts was already asked in this epoch; marks it asked.
  bool first_question();
  // Whether the held objects were already all asked about in this epoch; marks them asked.
  bool first_crowd();
  // Whether an element's content (name, value, ...) was already read in this epoch; marks it.
  bool first_content_read() { return !std::exchange(content_, true); }
  // Whether the application was already asked for all its objects at once in this epoch; marks
  // it asked.
  bool first_bulk_read();
  // Marks the start of a platform call (one AX call, which may make many bus calls).
  void platform_call_starts() { platform_call_started_ = std::chrono::steady_clock::now(); }
  // Whether the current platform call has time left to ask ahead: a quarter of the call
  // timeout, well below the share after which the system takes a call for one that ran out of
  // time.
  bool time_to_ask_ahead() const {
    return std::chrono::steady_clock::now() - platform_call_started_ <
           std::chrono::milliseconds(kCallTimeoutMs / 4);
  }

  // Whether this epoch already read a whole tree of the application at once; marks it read.
  bool first_tree_read() { return !std::exchange(tree_, true); }
  // Whether this epoch already read ahead below a window; marks it read.
  bool first_read_ahead();

  uint64_t generation() const { return generation_; }

  // Whether Cache.GetItems is asked where the application serves it: unless AXLINE_BULK_READS=off
  // was in the environment at start (a diagnostic: every object read by its own calls).
  bool bulk_reads() const { return bulk_reads_; }
  // Whether a window's tree is read in one Collection.GetTree where the bridge serves it: only
  // with AXLINE_BULK_READS=tree. Off by default: it halves the calls, but the application
  // builds the whole window's tree each epoch (closed menus included), and snapshots of Firefox
  // and LibreOffice stay slower with it (bench/README.md).
  bool tree_reads() const { return tree_reads_; }
  // Whether the application on `bus_name` may serve Collection.GetTree: false once it answered
  // that question with an error on this connection, and never asked again on it.
  bool may_serve_tree(const std::string& bus_name, uint64_t generation) const;
  void tree_not_served(const std::string& bus_name, uint64_t generation);

  // How long one call to an application may take (the messaging timeout); 0 or less restores
  // kCallTimeoutMs.
  void set_call_timeout(int milliseconds);

 private:
  Bus();
  bool connect();
  void begin_epoch();
  Reply daemon_call(const protocol::Method& method, GVariant* arguments = nullptr);
  // The unique names that may be `pid`'s connections, registry's first.
  std::vector<std::string> names_to_ask();
  // Whether `pid` still names the process first met behind it, asked once per epoch.
  bool same_process(pid_t pid);
  // `pid`, or nothing when it is remembered and names another process now.
  std::optional<pid_t> checked_pid(pid_t pid);
  // One call to the application, not kept; `arguments` is borrowed.
  Reply ask(const Remote& object, const protocol::Method& method, GVariant* arguments);
  void keep(std::string key, const Reply& reply);
  int timeout_for(const std::string& bus_name);
  // The time left before the epoch's deadline, in milliseconds (0 or less once it passed).
  int epoch_left_ms() const;
  // Whether the epoch's deadline has passed; then every call to `bus_name` counts as timed out.
  bool past_deadline(const std::string& bus_name);
  // The wait for one call to `bus_name`: its timeout, but never past the epoch's deadline.
  int wait_for(const std::string& bus_name);
  // This epoch's top-level windows, asked of the window system within one call timeout and the
  // epoch's deadline. A list that did not come in time is no window for the rest of the epoch.
  std::vector<windows::Window> list_windows();
  // The surface the toolkit of `listed` counts from: the one the compositor named, else (only the
  // frame named) told from `describe` once per epoch.
  std::optional<Rect> surface_of(const windows::Window& listed, const DescribeSurface& describe);

  bool bulk_reads_ = true;
  bool tree_reads_ = false;
  std::map<std::string, uint64_t> no_tree_;     // by bus name: the generation that has no GetTree
  std::optional<dbus::Connection> connection_;  // empty until connected
  uint64_t generation_ = 0;                     // bumped on every new connection
  int call_timeout_ms_ = kCallTimeoutMs;
  std::chrono::steady_clock::time_point epoch_started_ = std::chrono::steady_clock::now();
  int child_reads_left_ = 0;
  std::unordered_set<std::string> children_;  // objects handed out as children, this epoch
  std::map<std::string, pid_t> pids_;         // by bus name, this epoch
  ProcessIdentities identities_;              // pids met, with start times
  std::map<pid_t, bool> same_;                // this epoch's identity checks
  std::map<std::string, std::optional<double>> started_;         // boot-clock s, by bus name
  std::map<std::string, std::optional<unsigned long>> windows_;  // by bus name and path
  std::optional<std::vector<windows::Window>> toplevels_;        // this epoch's windows
  std::optional<std::vector<windows::Window>> popups_;           // this epoch's popup surfaces
  std::map<unsigned long, std::optional<Rect>> surfaces_;        // this epoch's, told from toolkits
  std::map<std::string, ToolkitRules> toolkits_;                 // by bus name, this epoch
  std::map<std::string, ToolkitRules> lasting_toolkits_;         // by bus name, this connection's
  std::map<std::string, bool> timed_out_;                        // by bus name, this epoch
  std::unordered_map<std::string, Facts> facts_;                 // by bus name and path
  std::unordered_map<std::string, Reply> replies_;  // kept reads of this epoch, by call (see key())
  bool asked_ = false;                              // whether this epoch learned an object yet
  bool crowd_ = false;  // whether this epoch asked about every held object
  bool bulk_ = false;
  bool ahead_ = false;
  bool tree_ = false;
  bool content_ = false;
  std::chrono::steady_clock::time_point platform_call_started_ =
      std::chrono::steady_clock::now();  // whether this epoch asked for all objects at once
  struct Held {
    Remote remote;
    std::string parent_path;
    int elements = 0;
  };
  std::map<std::string, Held> held_;  // by bus name and path
};

}  // namespace platform_linux
