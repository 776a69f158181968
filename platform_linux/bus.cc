#include "platform_linux/bus.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "platform_cf/cf.h"
#include "platform_linux/address.h"
#include "platform_linux/bounds.h"
#include "platform_linux/connect.h"
#include "platform_linux/dbus/names.h"
#include "platform_linux/popover.h"
#include "platform_linux/startup.h"
#include "platform_linux/windows/x11/x11_windows.h"
#include "platform_linux/x11_property.h"

namespace platform_linux {
namespace {

using protocol::kDaemon;
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
// Connections whose toolkit is remembered at once: the target's, and a few it had before.
constexpr std::size_t kMaxLastingToolkits = 8;
// Connections whose process is asked with the trust check: the target's, and one more.
constexpr std::size_t kMaxPidsAhead = 2;

GLogWriterOutput discard_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}
void discard_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// What names one call: its object, method, arguments and the reply type it expects.
std::string key_of(const std::string& bus_name, const std::string& path, const char* interface,
                   const char* method, GVariant* arguments, const GVariantType* reply_type) {
  std::string key = bus_name;
  key.append(1, '\n').append(path).append(1, '\n').append(interface).append(1, '\n');
  key.append(method).append(1, '\n');
  if (arguments != nullptr) {
    key.append(g_variant_get_type_string(arguments)).append(1, '\n');
    if (const void* data = g_variant_get_data(arguments); data != nullptr)
      key.append(static_cast<const char*>(data), g_variant_get_size(arguments));
  }
  key.append(1, '\n');
  if (reply_type != nullptr)
    key.append(g_variant_type_peek_string(reply_type),
               g_variant_type_get_string_length(reply_type));
  return key;
}

// Whether a call may be sent: an entry someone serves, with arguments of its type.
bool sendable(const Ask& call) {
  return call.method != nullptr && protocol::askable(*call.method) &&
         protocol::fits(*call.method, call.arguments);
}

std::string key_of(const std::string& bus_name, const std::string& path,
                   const protocol::Method& method, GVariant* arguments) {
  return key_of(bus_name, path, method.interface, method.member, arguments, method.reply_type());
}

Reply copy_of(const Reply& reply) {
  Reply copy;
  copy.outcome = reply.outcome;
  copy.value = reply.value.share();
  return copy;
}

}  // namespace

int call_timeout_ms(std::optional<int64_t> age_ms, int base_ms) {
  if (!age_ms || *age_ms < 0 || *age_ms >= kStartupTimeoutMs) return base_ms;
  return std::max<int>(base_ms, kStartupTimeoutMs - static_cast<int>(*age_ms));
}

void Bus::set_call_timeout(int milliseconds) {
  call_timeout_ms_ = milliseconds > 0 ? milliseconds : kCallTimeoutMs;
}

Bus::Bus() {
  const char* bulk = std::getenv("AXLINE_BULK_READS");
  const std::string_view choice = bulk != nullptr ? bulk : "";
  bulk_reads_ = choice != "off";
  tree_reads_ = choice == "tree";
}

bool Bus::may_serve_tree(const std::string& bus_name, uint64_t generation) const {
  auto found = no_tree_.find(bus_name);
  return found == no_tree_.end() || found->second != generation;
}

void Bus::tree_not_served(const std::string& bus_name, uint64_t generation) {
  // One entry per connection asked, and only the target's connection is asked.
  if (generation == generation_) no_tree_.insert_or_assign(bus_name, generation);
}

Ask get_of(std::string path, const protocol::Property& property) {
  return {std::move(path), &protocol::kGet, protocol::get_arguments(property)};
}

void Bus::feed(const Remote& object, const protocol::Property& property, Variant value) {
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(v)"))) return;
  Variant inner(g_variant_get_variant(Variant(g_variant_get_child_value(value.get(), 0)).get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE(property.type))) return;
  feed(object, protocol::kGet, protocol::get_arguments(property), std::move(value));
}

void Bus::feed(const Remote& object, const protocol::Method& method, GVariant* arguments,
               Variant value) {
  Variant owned(arguments);
  if (object.generation != generation_ || !value ||
      !g_variant_is_of_type(value.get(), method.reply_type()) || !method.reads() ||
      !protocol::fits(method, owned.get()))
    return;
  std::string key = key_of(object.bus_name, object.path, method, owned.get());
  if (replies_.count(key) != 0) return;
  Reply reply;
  reply.outcome = Outcome::ok;
  reply.value = std::move(value);
  keep(std::move(key), reply);
}

Bus& Bus::get() {
  static Bus* bus = new Bus();  // never destroyed: calls may come until the process ends
  return *bus;
}

bool Bus::connect() {
  if (connection_ && connection_->is_open()) return true;
  connection_.reset();
  lasting_toolkits_.clear();  // the names of the connection that went
  // A serving process frees objects at their last release: the ledger's quarantine only helps
  // tests catch double releases, and would hold up to thousands of dead strings here.
  platform_cf::set_quarantine_limit(0);
  // Before GLib runs at all: its warnings must never reach standard error. GLib
  // takes a writer once per process.
  static const bool quiet = [] {
    g_log_set_writer_func(discard_log, nullptr, nullptr);
    g_log_set_default_handler(discard_message, nullptr);
    return true;
  }();
  (void)quiet;
  std::optional<std::string> address = accessibility_bus_address(kCallTimeoutMs);
  if (!address) return false;  // looked for again next time
  connection_ = connect_bus(*address, kCallTimeoutMs);
  if (!connection_) return false;
  ++generation_;
  return true;
}

void Bus::begin_epoch() {
  epoch_started_ = std::chrono::steady_clock::now();
  child_reads_left_ = kChildReadsPerEpoch;
  children_.clear();
  pids_.clear();
  same_.clear();
  started_.clear();
  windows_.clear();
  toplevels_.reset();
  popups_.reset();
  surfaces_.clear();
  toolkits_.clear();
  timed_out_.clear();
  forget();
}

void Bus::forget() {
  facts_.clear();
  replies_.clear();
  asked_ = false;
  crowd_ = false;
  bulk_ = false;
  ahead_ = false;
  tree_ = false;
  content_ = false;
}

bool Bus::first_question() {
  return !std::exchange(asked_, true);
}

bool Bus::first_crowd() {
  return !std::exchange(crowd_, true);
}

bool Bus::first_bulk_read() {
  return !std::exchange(bulk_, true);
}

bool Bus::first_read_ahead() {
  return !std::exchange(ahead_, true);
}

bool Bus::answers() {
  begin_epoch();
  if (!connect()) return false;
  // Every request asks next whose process its element's connection is (the system checks that
  // the element is still the target's): that is asked of the daemon with the trust check, in
  // one round trip, for the connections elements are held of. Asked in this epoch, for it.
  std::vector<std::string> names;
  for (const auto& [key, held] : held_) {
    if (names.size() >= kMaxPidsAhead) break;
    if (held.remote.generation == generation_ &&
        std::find(names.begin(), names.end(), held.remote.bus_name) == names.end())
      names.push_back(held.remote.bus_name);
  }
  const protocol::Method& id = protocol::kGetId;
  const protocol::Method& pid_of = protocol::kGetConnectionUnixProcessID;
  std::vector<Targeted> asks{{kDaemonPath, {id.interface, id.member, nullptr, id.reply_type()}}};
  for (const std::string& name : names) {
    asks.push_back({kDaemonPath,
                    {pid_of.interface, pid_of.member, g_variant_new("(s)", name.c_str()),
                     pid_of.reply_type()}});
  }
  std::vector<Answer> replies =
      connection_->calls(kDaemon, kDaemon, asks, kCallTimeoutMs, kInFlight);
  for (std::size_t i = 1; i < replies.size(); ++i) {
    // One that did not answer is asked again when it is needed (process_id()).
    std::optional<uint32_t> pid = reply::unsigned_integer(replies[i].reply.get());
    if (pid && *pid != 0 && *pid <= static_cast<uint32_t>(INT32_MAX))
      pids_[names[i - 1]] = static_cast<pid_t>(*pid);
  }
  return !replies.empty() && replies.front().reply;
}

Reply Bus::daemon_call(const protocol::Method& method, GVariant* arguments) {
  Variant owned(arguments);
  Reply reply;
  if (!connection_ || !protocol::fits(method, owned.get())) return reply;
  reply.value = connection_
                    ->call(kDaemon, kDaemon, kDaemonPath, method.interface, method.member,
                           owned.get(), method.reply_type(), kCallTimeoutMs)
                    .reply;
  reply.outcome = reply.value ? Outcome::ok : Outcome::failed;
  return reply;
}

std::vector<std::string> Bus::names_to_ask() {
  std::vector<std::string> names;
  std::set<std::string> seen;
  const std::string& self = connection_->unique_name();
  auto add = [&](const char* name) {
    if (names.size() >= kMaxBusNames || !dbus::is_unique_name(name)) return;
    if (self == name) return;
    if (seen.insert(name).second) names.emplace_back(name);
  };
  // The registry's children first: on an honest desktop the target is among them, and a flood of
  // connections then cannot push it beyond the bound. Only a hint: the daemon says whose each is.
  // Asked of the registry's unique name, the daemon's word for who owns it: a reply counts only
  // from the connection asked.
  Reply registry = daemon_call(protocol::kGetNameOwner, g_variant_new("(s)", kRegistry));
  const gchar* owner = nullptr;
  if (registry.ok()) g_variant_get(registry.value.get(), "(&s)", &owner);
  Variant children;
  if (owner != nullptr && dbus::is_unique_name(owner)) {
    children = connection_
                   ->call(owner, owner, kRootPath, protocol::kGetChildren.interface,
                          protocol::kGetChildren.member, nullptr,
                          protocol::kGetChildren.reply_type(), kCallTimeoutMs)
                   .reply;
  }
  if (std::optional<std::vector<reply::Application>> listed = reply::applications(children.get()))
    for (const reply::Application& application : *listed) add(application.bus_name.c_str());
  Reply all = daemon_call(protocol::kListNames);
  if (all.ok()) {
    Variant list(g_variant_get_child_value(all.value.get(), 0));
    gsize count = std::min<gsize>(g_variant_n_children(list.get()), kMaxListedNames);
    for (gsize i = 0; i < count && names.size() < kMaxBusNames; ++i) {
      const gchar* name = nullptr;
      g_variant_get_child(list.get(), i, "&s", &name);
      if (name != nullptr) add(name);
    }
  }
  return names;
}

bool Bus::same_process(pid_t pid) {
  auto [entry, first] = same_.try_emplace(pid, false);
  if (first) entry->second = identities_.same(pid);
  return entry->second;
}

void Bus::set_stat_reader(StatReader read) {
  identities_ = ProcessIdentities(std::move(read));
  same_.clear();
}

std::optional<Remote> Bus::application(pid_t pid,
                                       const std::function<bool(const Remote&)>& qualifies) {
  // Remembers the process on first use (the session names its target before connecting); a pid
  // given to another process since has no application.
  if (!same_process(pid)) return std::nullopt;
  if (!connection_) return std::nullopt;
  std::vector<std::string> names = names_to_ask();
  std::vector<Targeted> asks;
  asks.reserve(names.size());
  for (const std::string& name : names) {
    const protocol::Method& method = protocol::kGetConnectionUnixProcessID;
    asks.push_back({kDaemonPath,
                    {method.interface, method.member, g_variant_new("(s)", name.c_str()),
                     method.reply_type()}});
  }
  const int wait = std::max(1, std::min(kCallTimeoutMs, epoch_left_ms()));
  std::vector<Answer> answers = asks.empty()
                                    ? std::vector<Answer>()
                                    : connection_->calls(kDaemon, kDaemon, asks, wait, kInFlight);
  std::vector<Remote> claimants;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::optional<uint32_t> owner = reply::unsigned_integer(answers[i].reply.get());
    if (!owner || *owner == 0 || *owner > static_cast<uint32_t>(INT32_MAX)) continue;
    pids_[names[i]] = static_cast<pid_t>(*owner);
    if (static_cast<pid_t>(*owner) == pid)
      claimants.push_back(Remote{names[i], kRootPath, generation_});
  }
  if (claimants.size() == 1) return std::move(claimants.front());
  // More than can be told apart: none, before any of them is asked about its windows.
  if (claimants.size() > kMaxClaimants) return std::nullopt;
  // Several connections claim the process: only one that serves a window of it may be served.
  std::optional<Remote> chosen;
  for (const Remote& claimant : claimants) {
    if (!qualifies(claimant)) continue;
    if (chosen) return std::nullopt;
    chosen = claimant;
  }
  return chosen;
}

int Bus::timeout_for(const std::string& bus_name) {
  auto [entry, first] = started_.try_emplace(bus_name);
  if (first) {
    if (std::optional<pid_t> pid = process_id(bus_name))
      entry->second = process_start_seconds(*pid);
  }
  std::optional<int64_t> age;
  std::optional<double> now = boot_clock_seconds();
  if (entry->second && now) age = static_cast<int64_t>((*now - *entry->second) * 1000);
  return call_timeout_ms(age, call_timeout_ms_);
}

int Bus::epoch_left_ms() const {
  const auto left = epoch_started_ + std::chrono::milliseconds(kEpochDeadlineMs) -
                    std::chrono::steady_clock::now();
  return static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), INT_MIN, INT_MAX));
}

bool Bus::past_deadline(const std::string& bus_name) {
  if (epoch_left_ms() > 0) return false;
  timed_out_[bus_name] = true;
  return true;
}

int Bus::wait_for(const std::string& bus_name) {
  return std::max(1, std::min(timeout_for(bus_name), epoch_left_ms()));
}

Reply Bus::call(const Remote& object, const protocol::Method& method, GVariant* arguments) {
  Variant owned(arguments);
  Reply reply;
  // An object of an earlier connection is gone with it: unique names are not kept across buses.
  if (!connection_ || object.generation != generation_) return reply;
  if (!protocol::askable(method) || !protocol::fits(method, owned.get())) return reply;
  const bool read = method.reads();
  std::string key;
  if (read) {
    key = key_of(object.bus_name, object.path, method, owned.get());
    if (auto kept = replies_.find(key); kept != replies_.end()) return copy_of(kept->second);
  }
  reply = ask(object, method, owned.get());
  if (read)
    keep(std::move(key), reply);
  else
    forget();
  return reply;
}

void Bus::keep(std::string key, const Reply& reply) {
  if (reply.timed_out() || replies_.size() >= kMaxKeptReplies) return;
  if (reply.value && g_variant_get_size(reply.value.get()) > kMaxKeptReplyBytes) return;
  replies_.insert_or_assign(std::move(key), copy_of(reply));
}

Reply Bus::ask(const Remote& object, const protocol::Method& method, GVariant* arguments) {
  Reply reply;
  if (timed_out_.count(object.bus_name) != 0 || past_deadline(object.bus_name)) {
    reply.outcome = Outcome::timed_out;
    return reply;
  }
  int timeout = wait_for(object.bus_name);
  const char* name = object.bus_name.c_str();
  // Borrowed: the connection consumes what it is given.
  Answer answer = connection_->call(
      name, name, object.path.c_str(), method.interface, method.member,
      arguments != nullptr ? g_variant_ref(arguments) : nullptr, method.reply_type(), timeout);
  reply.value = std::move(answer.reply);
  if (reply.value) {
    reply.outcome = Outcome::ok;
  } else if (answer.timed_out) {
    // A stopped application would otherwise cost a timeout for every call of a walk.
    reply.outcome = Outcome::timed_out;
    timed_out_[object.bus_name] = true;
  }
  return reply;
}

std::vector<Reply> Bus::batch(const std::string& bus_name, uint64_t generation,
                              const std::vector<Ask>& calls) {
  std::vector<Reply> replies(calls.size());
  if (calls.empty()) return replies;
  if (!connection_ || generation != generation_ || timed_out(bus_name) || past_deadline(bus_name)) {
    for (const Ask& call : calls) Variant consumed(call.arguments);
    if (connection_ && generation == generation_)
      for (Reply& reply : replies) reply.outcome = Outcome::timed_out;
    return replies;
  }
  // A call that does not fit its entry fails here, unsent.
  std::vector<Targeted> sent;
  std::vector<std::size_t> at;
  sent.reserve(calls.size());
  at.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Ask& call = calls[i];
    if (!sendable(call)) {
      Variant consumed(call.arguments);
      continue;
    }
    sent.push_back({call.path,
                    {call.method->interface, call.method->member, call.arguments,
                     call.method->reply_type(), call.tree}});
    at.push_back(i);
  }
  if (sent.empty()) return replies;
  std::vector<Answer> answers =
      connection_->calls(bus_name.c_str(), bus_name.c_str(), sent, wait_for(bus_name), kInFlight);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    Reply& reply = replies[at[k]];
    reply.value = std::move(answers[k].reply);
    reply.objects = std::move(answers[k].tree);
    if (reply.value || reply.objects) {
      reply.outcome = Outcome::ok;
    } else if (answers[k].timed_out) {
      reply.outcome = Outcome::timed_out;
      timed_out_[bus_name] = true;
    }
  }
  return replies;
}

std::vector<Reply> Bus::prefetch(const std::string& bus_name, uint64_t generation,
                                 const std::vector<Ask>& calls) {
  std::vector<std::string> keys(calls.size());
  std::vector<bool> keepable(calls.size(), false);
  // Taken before the calls, which consume the arguments.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!sendable(calls[i]) || !calls[i].method->reads() || calls[i].tree != nullptr) continue;
    keepable[i] = true;
    keys[i] = key_of(bus_name, calls[i].path, *calls[i].method, calls[i].arguments);
  }
  std::vector<Reply> replies = batch(bus_name, generation, calls);
  for (std::size_t i = 0; i < replies.size(); ++i)
    if (keepable[i]) keep(std::move(keys[i]), replies[i]);
  return replies;
}

std::vector<Reply> Bus::read_all(const std::string& bus_name, uint64_t generation,
                                 const std::vector<Ask>& calls) {
  std::vector<Reply> replies(calls.size());
  std::vector<Ask> asked;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Ask& call = calls[i];
    auto kept = generation == generation_ && sendable(call)
                    ? replies_.find(key_of(bus_name, call.path, *call.method, call.arguments))
                    : replies_.end();
    if (kept != replies_.end()) {
      Variant consumed(call.arguments);
      replies[i] = copy_of(kept->second);
    } else {
      asked.push_back(call);
      at.push_back(i);
    }
  }
  std::vector<Reply> fresh = prefetch(bus_name, generation, asked);
  for (std::size_t k = 0; k < fresh.size(); ++k) replies[at[k]] = std::move(fresh[k]);
  return replies;
}

const Reply* Bus::kept(const Remote& object, const protocol::Method& method,
                       const Variant& arguments) const {
  if (object.generation != generation_) return nullptr;
  auto found = replies_.find(key_of(object.bus_name, object.path, method, arguments.get()));
  return found != replies_.end() ? &found->second : nullptr;
}

const Reply* Bus::kept(const Remote& object, const protocol::Property& property) const {
  return kept(object, protocol::kGet, Variant(protocol::get_arguments(property)));
}

Reply Bus::property(const Remote& object, const protocol::Property& property) {
  return call(object, protocol::kGet, protocol::get_arguments(property));
}

std::optional<pid_t> Bus::checked_pid(pid_t pid) {
  // The connection still claims the pid it was opened by; the process behind that pid now must
  // be the one first met there.
  if (identities_.remembers(pid) && !same_process(pid)) return std::nullopt;
  return pid;
}

std::optional<pid_t> Bus::process_id(const std::string& bus_name) {
  if (auto known = pids_.find(bus_name); known != pids_.end()) return checked_pid(known->second);
  Reply reply =
      daemon_call(protocol::kGetConnectionUnixProcessID, g_variant_new("(s)", bus_name.c_str()));
  // A vanished application answers an error here: the daemon no longer knows the name.
  std::optional<uint32_t> pid = reply::unsigned_integer(reply.value.get());
  if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  pids_[bus_name] = static_cast<pid_t>(*pid);
  return checked_pid(static_cast<pid_t>(*pid));
}

std::optional<unsigned long> Bus::window_id(
    const Remote& object, const std::function<std::optional<windows::FrameQuery>()>& describe) {
  std::string key = object.bus_name + " " + object.path;
  if (auto known = windows_.find(key); known != windows_.end()) return known->second;
  std::optional<unsigned long> window;
  if (std::optional<windows::FrameQuery> query = describe()) {
    if (!toplevels_) toplevels_ = list_windows();
    window = windows::match_windows(*toplevels_, *query);
  }
  windows_[key] = window;
  return window;
}

// The window system is asked as the target is: within one call timeout and the epoch's deadline.
// A list that did not come in time is no window for the rest of the epoch (asked at once, not
// waited for again), as a target that ran out of time answers nothing more in it.
std::vector<windows::Window> Bus::list_windows() {
  auto deadline = std::min(x11::call_deadline(), std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(epoch_left_ms()));
  return windows::session().list(deadline).value_or(std::vector<windows::Window>());
}

std::optional<Rect> Bus::surface_of(const windows::Window& listed,
                                    const DescribeSurface& describe) {
  if (!listed.surface || !listed.frame_only) return listed.surface;
  auto known = surfaces_.find(listed.number);
  if (known == surfaces_.end()) {
    std::optional<windows::SurfaceLayout> layout = describe();
    std::optional<Rect> shadowed =
        layout ? windows::shadowed_surface(listed.bounds, *layout) : std::nullopt;
    // The windows are few (the target's): this map never outgrows the epoch's list.
    known = surfaces_.emplace(listed.number, shadowed.value_or(*listed.surface)).first;
  }
  return known->second;
}

std::optional<std::pair<int, int>> Bus::extents_origin(unsigned long window, bool window_relative,
                                                       const DescribeSurface& describe) {
  if (!toplevels_) toplevels_ = list_windows();
  for (const windows::Window& listed : *toplevels_) {
    if (listed.number != window) continue;
    // A window-relative toolkit on Wayland (GTK 4) counts from the window geometry, shadow left
    // out; the others from the surface.
    if (window_relative) return std::pair{listed.bounds.x, listed.bounds.y};
    if (std::optional<Rect> surface = surface_of(listed, describe))
      return std::pair{surface->x, surface->y};
    return std::pair{0, 0};
  }
  return std::nullopt;
}

std::optional<Rect> Bus::surface_frame(unsigned long window, int32_t width, int32_t height,
                                       const DescribeSurface& describe) {
  if (!toplevels_) toplevels_ = list_windows();
  for (const windows::Window& listed : *toplevels_) {
    if (listed.number != window) continue;
    std::optional<Rect> surface = surface_of(listed, describe);
    if (surface && surface->width == width && surface->height == height) return listed.bounds;
  }
  return std::nullopt;
}

std::optional<frame_margin::Placement> Bus::frame_placement(unsigned long window, int32_t width,
                                                            int32_t height) {
  if (!toplevels_) toplevels_ = list_windows();
  for (const windows::Window& listed : *toplevels_)
    if (listed.number == window && !listed.surface)
      return frame_margin::place(listed.bounds, width, height, listed.frame_extents);
  return std::nullopt;
}

std::optional<Rect> Bus::popup_surface(unsigned long window, const Rect& extents) {
  if (!toplevels_) toplevels_ = list_windows();
  for (const windows::Window& listed : *toplevels_) {
    if (listed.number != window) continue;
    if (listed.surface) return std::nullopt;
    if (!popups_) {
      // Asked as the window list is: within one call timeout and the epoch's deadline; a list
      // that did not come in time is no popup for the rest of the epoch.
      auto deadline =
          std::min(x11::call_deadline(),
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(epoch_left_ms()));
      popups_ = windows::x11_popups(deadline).value_or(std::vector<windows::Window>());
    }
    return popover::surface_of(*popups_, listed.pid, extents);
  }
  return std::nullopt;
}

std::optional<ToolkitRules> Bus::toolkit(const std::string& bus_name, uint64_t generation) const {
  if (generation != generation_) return std::nullopt;
  if (auto found = lasting_toolkits_.find(bus_name); found != lasting_toolkits_.end())
    return found->second;
  auto found = toolkits_.find(bus_name);
  if (found == toolkits_.end()) return std::nullopt;
  return found->second;
}

void Bus::keep_toolkit(const std::string& bus_name, uint64_t generation, const ToolkitRules& rules,
                       bool lasting) {
  if (generation != generation_) return;
  // The epoch's bus names are few (the target's); a hostile flood of names cannot reach here.
  if (!lasting) {
    toolkits_.insert_or_assign(bus_name, rules);
    return;
  }
  // Across epochs, connections of the target come and go (it may reconnect): the map is
  // started again before it could grow.
  if (lasting_toolkits_.size() >= kMaxLastingToolkits) lasting_toolkits_.clear();
  lasting_toolkits_.insert_or_assign(bus_name, rules);
}

Facts* Bus::facts(const Remote& object) {
  if (object.generation != generation_) return nullptr;
  std::string key = object.bus_name + " " + object.path;
  if (auto known = facts_.find(key); known != facts_.end()) return &known->second;
  // The root of an application is made even beyond the bound: an epoch meets the roots of few
  // connections (the target's), and the root's parent must never be asked (below).
  if (facts_.size() >= kMaxRemembered && object.path != kRootPath) return nullptr;
  Facts& made = facts_[key];
  // The root's parent is the registry's, on another connection: never an object of the
  // application's, so it is not asked. GTK 4.8 answers that question from its registration with
  // the registry, and before that has finished it reads a null name and dies (GLib criticals,
  // then a crash), which a first snapshot right after the window maps can hit.
  if (object.path == kRootPath) made.parent = Read<std::string>{};
  return &made;
}

void Bus::hold(const Remote& object, const std::string& parent_path) {
  Held& held = held_[object.bus_name + " " + object.path];
  if (held.elements++ == 0) held.remote = object;
  if (!parent_path.empty()) held.parent_path = parent_path;
}

void Bus::let_go(const Remote& object) {
  auto held = held_.find(object.bus_name + " " + object.path);
  if (held != held_.end() && --held->second.elements <= 0) held_.erase(held);
}

std::string Bus::found_under(const Remote& object) const {
  auto held = held_.find(object.bus_name + " " + object.path);
  return held != held_.end() && held->second.remote.generation == object.generation
             ? held->second.parent_path
             : std::string();
}

std::vector<Remote> Bus::held(const std::string& bus_name, uint64_t generation) const {
  std::vector<Remote> objects;
  for (const auto& [key, held] : held_) {
    if (held.remote.bus_name == bus_name && held.remote.generation == generation)
      objects.push_back(held.remote);
  }
  return objects;
}

int Bus::take_child_reads(int wanted) {
  int taken = std::clamp(wanted, 0, child_reads_left_);
  child_reads_left_ -= taken;
  return taken;
}

bool Bus::admit_child(const Remote& child) {
  if (child.generation != generation_) return false;
  std::string key = child.bus_name + " " + child.path;
  if (children_.count(key) != 0) return true;
  if (children_.size() >= static_cast<std::size_t>(kChildrenPerEpoch)) return false;
  children_.insert(std::move(key));
  return true;
}

}  // namespace platform_linux
