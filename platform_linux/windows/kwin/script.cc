/*
 * Gets KWin's windows by loading a generated script into it over the session bus, running it and
 * waiting for the D-Bus call in which the script sends them back. script_windows drives the
 * exchange: it checks who owns KWin's name, writes the script to a private directory, sets the
 * rule for the expected call, then loads, runs and unloads. A fresh nonce is written into the
 * script and must come back in its answer. parse_script_reply turns the parallel arrays of that
 * answer into PlasmaWindow entries, numbered by window_number.
 */
#include "platform_linux/windows/kwin/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// getentropy, on both glibc and macOS (whose header needs size_t from the one above).
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform_linux/address.h"
#include "platform_linux/connect.h"
#include "platform_linux/dbus/names.h"
#include "platform_linux/windows/bus_owner.h"

namespace platform_linux::windows::kwin {
namespace {

constexpr const char* kKWin = "org.kde.KWin";
// The most a single bus call may wait, however far off the deadline is.
constexpr int kCallTimeoutMs = 2000;
// Larger than any screen, as for the plasma list.
constexpr double kMaxExtent = 65536;

// What one call may still take: 3500 ms left gives 2000, 300 gives 300, and a deadline already
// past gives 0.
int left_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kCallTimeoutMs));
}

// Empty text is no match, so script_text refuses an empty nonce.
bool all_of_class(std::string_view text, bool (*member)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), member);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Lower case only, which is what make_nonce writes.
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Element `i` of an `av` array, unwrapped.
Variant element(GVariant* array, std::size_t i) {
  // Both GLib calls return a new reference, so the box and the value inside are each owned by a
  // Variant of their own.
  Variant boxed(g_variant_get_child_value(array, i));
  return Variant(g_variant_get_variant(boxed.get()));
}

std::optional<std::string> string_at(GVariant* array, std::size_t i) {
  Variant value = element(array, i);
  // An `av` element may hold any type, so it is checked before the typed getter, which may only be
  // used on a string.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  gsize length = 0;
  const gchar* text = g_variant_get_string(value.get(), &length);
  return std::string(text, length);
}

// A number the script sent, as whichever numeric type the engine chose; nothing when it is none
// or not finite.
std::optional<double> number_at(GVariant* array, std::size_t i) {
  Variant value = element(array, i);
  double number = 0;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE))
    number = g_variant_get_double(value.get());
  else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
    number = g_variant_get_int32(value.get());
  else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
    number = g_variant_get_uint32(value.get());
  else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT64))
    number = static_cast<double>(g_variant_get_int64(value.get()));
  else
    return std::nullopt;
  // NaN and infinities would slip through or upset the range checks and casts that follow, so they
  // count as no number.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Removes the private directory and the script in it when it goes.
struct ScriptFile {
  // Each member is set only once the thing it names was created, so the destructor removes nothing
  // that was not made here. The file goes first, as rmdir takes only an empty directory.
  std::string dir;
  std::string path;
  ~ScriptFile() {
    if (!path.empty()) unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// Leaves the script's place in `file`. On failure whatever was already made is named there too,
// and goes with it.
bool write_script(ScriptFile& file, const std::string& text) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A runtime directory that is unset or not an absolute path is passed over for /tmp.
  std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  std::string pattern = base + "/axline-kwin-XXXXXX";
  // mkdtemp makes it 0700, ours alone.
  if (mkdtemp(pattern.data()) == nullptr) return false;
  file.dir = pattern;
  std::string path = file.dir + "/windows.js";
  // O_EXCL makes the open fail if the name already exists, so the text goes only into a file
  // created by this call.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file.path = path;
  std::size_t written = 0;
  // write may take fewer bytes than asked, so it is repeated from where it stopped; an error or a
  // zero ends the loop.
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that the descriptor is closed even after a short write,
  // and its own failure counts too.
  return close(fd) == 0 && written == text.size();
}

}  // namespace

// The 32-bit FNV-1a hash: xor each byte in, then multiply, wrapping at 32 bits. "a" gives
// 3826002220. The same internal id gives the same number in every listing. A hash of 0 becomes 1,
// as merge takes 0 for no window.
uint32_t window_number(std::string_view internal_id) {
  uint32_t hash = 2166136261u;
  for (char c : internal_id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

// getentropy refuses requests above 256 bytes; a nonce needs 16.
bool system_entropy(std::span<uint8_t> bytes) {
  return getentropy(bytes.data(), bytes.size()) == 0;
}

// Sixteen bytes become 32 hex digits, high half first: the byte 10 gives "0a". Without entropy
// there is no nonce at all, rather than one of zeros.
std::optional<std::string> make_nonce(EntropySource entropy) {
  std::array<uint8_t, 16> bytes{};
  if (entropy == nullptr || !entropy(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string nonce;
  for (uint8_t byte : bytes) {
    nonce += kHex[byte >> 4];
    nonce += kHex[byte & 0xf];
  }
  return nonce;
}

std::optional<std::string> script_text(const std::string& destination, const std::string& nonce) {
  // Both values are pasted between quotes in the script's source. A unique bus name and hex digits
  // hold no quote or backslash, so neither can end its string early.
  if (!dbus::is_unique_name(destination) || nonce.size() > 64 || !all_of_class(nonce, is_hex))
    return std::nullopt;
  // One more window than the bound is sent, so that too many reads as too many.
  return std::string(
             "(function () {\n"
             "  var ids = [], pids = [], captions = [], frames = [], x11 = [];\n"
             "  var clients = workspace.windowList ? workspace.windowList() : "
             "workspace.clientList();\n"
             "  for (var i = 0; i < clients.length && i <= ") +
         std::to_string(kMaxWindows) +
         "; i++) {\n"
         "    var c = clients[i], g = c.frameGeometry;\n"
         "    ids.push(String(c.internalId));\n"
         "    pids.push(Number(c.pid));\n"
         "    captions.push(String(c.caption));\n"
         "    frames.push(Number(g.x), Number(g.y), Number(g.width), Number(g.height));\n"
         "    x11.push(typeof c.windowId === 'number' ? c.windowId : 0);\n"
         "  }\n"
         "  callDBus('" +
         destination + "', '" + kScriptPath + "', '" + kScriptInterface + "', '" + kScriptMember +
         "', '" + nonce +
         "', ids, pids, captions, frames, x11);\n"
         "})();\n";
}

// Absent means the answer as a whole is not ours or not consistent; a single unusable window is
// only left out of the list.
std::optional<std::vector<PlasmaWindow>> parse_script_reply(GVariant* reply,
                                                            const std::string& nonce) {
  // Must come first: the child positions and the string getter below rely on this type.
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kScriptType)))
    return std::nullopt;
  Variant told_nonce(g_variant_get_child_value(reply, 0));
  if (nonce != g_variant_get_string(told_nonce.get(), nullptr)) return std::nullopt;
  Variant ids(g_variant_get_child_value(reply, 1));
  Variant pids(g_variant_get_child_value(reply, 2));
  Variant captions(g_variant_get_child_value(reply, 3));
  Variant frames(g_variant_get_child_value(reply, 4));
  Variant x11(g_variant_get_child_value(reply, 5));
  // The arrays run in parallel, with `frames` flat at four numbers a window: window 2 has elements
  // 8 to 11. Any other length would pair values of different windows, so the whole reply is
  // refused.
  const std::size_t count = g_variant_n_children(ids.get());
  if (count > kMaxWindows || g_variant_n_children(pids.get()) != count ||
      g_variant_n_children(captions.get()) != count ||
      g_variant_n_children(frames.get()) != 4 * count || g_variant_n_children(x11.get()) != count)
    return std::nullopt;
  std::vector<PlasmaWindow> windows;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> id = string_at(ids.get(), i);
    std::optional<std::string> caption = string_at(captions.get(), i);
    std::optional<double> x11_id = number_at(x11.get(), i);
    // A window with an X11 id is skipped as well, because those come from the X server's own list.
    if (!id || id->empty() || id->size() > kMaxUuidBytes || !caption ||
        caption->size() > kMaxTitleBytes || !x11_id || *x11_id != 0)
      continue;
    PlasmaWindow window;
    window.uuid = std::move(*id);
    window.id = window_number(window.uuid);
    window.title = std::move(*caption);
    std::optional<double> pid = number_at(pids.get(), i);
    // The script's numbers may arrive as doubles, so a pid must also be whole: 1234.0 is one, 12.5
    // is not. A window without a pid stays in the list with has_pid false.
    window.has_pid =
        pid && *pid >= 1 && *pid <= std::numeric_limits<int32_t>::max() && *pid == std::floor(*pid);
    window.pid = window.has_pid ? static_cast<pid_t>(*pid) : -1;
    double g[4] = {};
    bool sane = true;
    for (std::size_t k = 0; k < 4 && sane; ++k) {
      std::optional<double> value = number_at(frames.get(), 4 * i + k);
      sane = value.has_value();
      // Fractional coordinates go to the nearest whole number, halves away from zero: 10.4 becomes
      // 10, -0.5 becomes -1.
      if (sane) g[k] = std::round(*value);
    }
    // Checked after rounding, so a width of 0.4 fails as 0, and before the casts, since casting a
    // double outside int32_t's range is undefined.
    sane = sane && std::abs(g[0]) <= std::numeric_limits<int32_t>::max() &&
           std::abs(g[1]) <= std::numeric_limits<int32_t>::max() && g[2] > 0 && g[3] > 0 &&
           g[2] <= kMaxExtent && g[3] <= kMaxExtent;
    window.has_geometry = sane;
    if (sane)
      window.geometry = {static_cast<int32_t>(g[0]), static_cast<int32_t>(g[1]),
                         static_cast<int32_t>(g[2]), static_cast<int32_t>(g[3])};
    windows.push_back(std::move(window));
  }
  // Two windows under one number could not be told apart: neither is one.
  std::unordered_map<uint32_t, int> uses;
  // Counted in full before anything is erased, so that both windows of a clash go and not just the
  // later one.
  for (const PlasmaWindow& window : windows) ++uses[window.id];
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [&](const PlasmaWindow& window) { return uses[window.id] > 1; }),
                windows.end());
  return windows;
}

// Every early return gives kUnanswered; kListed is set only after the answer was parsed. The
// unloading at the end gets at least 200 ms, so this may return a little after `deadline`.
Listing script_windows(Deadline deadline, EntropySource entropy) {
  Listing listing;
  std::optional<std::string> address = session_bus_address();
  if (!address || left_ms(deadline) == 0) return listing;
  std::optional<dbus::Connection> bus = connect_bus(*address, left_ms(deadline));
  // The script calls back to this connection by its unique name, so without one there is nowhere
  // to send the answer.
  if (!bus || bus->unique_name().empty()) return listing;
  // org.kde.KWin counts only when its owner is the compositor, of our own user.
  std::optional<std::string> kwin = name_owner(*bus, kKWin, left_ms(deadline));
  if (!kwin) return listing;
  ConnectionFacts facts = connection_facts(*bus, *kwin, left_ms(deadline));
  // The calls below are tied to the unique name checked here, not just to KWin's well-known one,
  // which could change hands in between.
  if (!is_compositor(facts, wayland_compositor_pid(), static_cast<uint32_t>(geteuid())))
    return listing;

  // The nonce is all that tells our script's answer from a call forged by another client.
  const std::optional<std::string> fresh = make_nonce(entropy);
  if (!fresh) return listing;
  const std::string& nonce = *fresh;
  std::optional<std::string> text = script_text(bus->unique_name(), nonce);
  // Declared at this level so that the file lasts until the function returns: KWin is given its
  // path and reads it itself.
  ScriptFile file;
  if (!text || !write_script(file, *text)) return listing;

  dbus::CallRule rule;
  // Only a call from the checked owner to the very path, interface and member written into the
  // script is expected.
  rule.sender = *kwin;
  rule.path = kScriptPath;
  rule.interface = kScriptInterface;
  rule.member = kScriptMember;
  rule.type = kScriptType;
  // A caption cut at the bound still reads as longer than it; one window more than the bound
  // still reads as too many.
  rule.limits.string_bytes = kMaxTitleBytes + 4;
  // `frames` is the longest array: four numbers for each of 4097 windows make 16388 elements.
  rule.limits.array_elements = 4 * (kMaxWindows + 1);
  rule.limits.reply_bytes = 32u << 20;
  rule.limits.depth = 4;
  rule.queue = 1;
  // Set before the script is loaded, so that an answer sent as soon as it runs finds the rule in
  // place.
  bus->accept_calls(rule);

  // The nonce keeps the names of separate listings apart, so one neither collides with nor unloads
  // another's script.
  const std::string plugin = "axline-windows-" + nonce;
  Variant loaded = bus->call(kKWin, kwin->c_str(), "/Scripting", "org.kde.kwin.Scripting",
                             "loadScript", g_variant_new("(ss)", file.path.c_str(), plugin.c_str()),
                             G_VARIANT_TYPE("(i)"), left_ms(deadline))
                       .reply;
  // Stays -1 when the call brought no reply, and a negative id from KWin is likewise not run.
  gint32 id = -1;
  if (loaded) g_variant_get(loaded.get(), "(i)", &id);
  if (id >= 0) {
    // KWin 5.27 serves a loaded script at /<id>; later versions at /Scripting/Script<id>.
    Variant ran;
    for (const char* prefix : {"/", "/Scripting/Script"}) {
      // For id 3 this tries "/3", then "/Scripting/Script3". A path that gives no reply is passed
      // over, and the first that answers ends the loop.
      const std::string object = prefix + std::to_string(id);
      ran = bus->call(kKWin, kwin->c_str(), object.c_str(), "org.kde.kwin.Script", "run", nullptr,
                      G_VARIANT_TYPE("()"), left_ms(deadline))
                .reply;
      if (ran) break;
    }
    if (ran) {
      // The reply to `run` carries no windows; they come as a separate call from the script,
      // waited for here with whatever time is left.
      std::optional<Variant> sent = bus->next_call(left_ms(deadline));
      if (sent) {
        std::optional<std::vector<PlasmaWindow>> windows = parse_script_reply(sent->get(), nonce);
        // An answer with the wrong nonce or shape is not waited past: the listing stays
        // kUnanswered.
        if (windows) {
          listing.access = Access::kListed;
          listing.windows = std::move(*windows);
        }
      }
    }
  }
  bus->accept_calls(std::nullopt);
  // Unloaded even when the answer did not come: KWin keeps a loaded script by its name.
  if (loaded)
    bus->call(kKWin, kwin->c_str(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
              g_variant_new("(s)", plugin.c_str()), G_VARIANT_TYPE("(b)"),
              std::max(left_ms(deadline), 200));
  return listing;
}

}  // namespace platform_linux::windows::kwin
