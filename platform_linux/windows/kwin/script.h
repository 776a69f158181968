// KWin's window list through a script of our own, where the plasma window list is refused: the
// script is loaded into KWin over D-Bus (org.kde.kwin.Scripting), reads KWin's clients and sends
// them back by one method call to our own connection, which is believed only from the connection
// that owns org.kde.KWin and is proven to be the compositor itself.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform_linux/windows/kwin/plasma.h"
#include "platform_linux/windows/windows.h"

namespace platform_linux::windows::kwin {

inline constexpr char kScriptPath[] = "/org/axline/KWinWindows";
inline constexpr char kScriptInterface[] = "org.axline.KWinWindows";
inline constexpr char kScriptMember[] = "Windows";
// The nonce, then per window (parallel arrays): internal id (s), pid (i), caption (s), frame
// geometry (four d), X11 window id or 0 (d).
inline constexpr char kScriptType[] = "(savavavavav)";

// A window's number on this path: its internal id's bytes folded to 32 bits (FNV-1a), the same in
// every process; never 0. KWin's own ids are not visible to scripts, so these differ from the
// plasma list's.
uint32_t window_number(std::string_view internal_id);

// The script's text, which sends its list to `destination` (a unique name) with `nonce`
// (hex digits); nothing when either is not of that form, since both are written into the code.
std::optional<std::string> script_text(const std::string& destination, const std::string& nonce);

// The native Wayland windows of a reply of type kScriptType that carries `nonce`; absent when the
// reply is not of that type, carries another nonce, has arrays of different lengths or more than
// kMaxWindows windows. An entry is left out when it is an X11 window (the X server lists those),
// its id is empty or longer than kMaxUuidBytes, its caption longer than kMaxTitleBytes, or a value
// is of the wrong type; without a pid or sane geometry it is kept, as plasma_windows() keeps it.
// Two windows whose numbers collide are both left out.
std::optional<std::vector<PlasmaWindow>> parse_script_reply(GVariant* reply,
                                                            const std::string& nonce);

// Fills `bytes` with unpredictable bytes; false when it could not.
using EntropySource = bool (*)(std::span<uint8_t> bytes);

// The system's entropy (getentropy).
bool system_entropy(std::span<uint8_t> bytes);

// A fresh nonce: 16 bytes of `entropy` as 32 lower-case hex digits; nothing when it gave none.
std::optional<std::string> make_nonce(EntropySource entropy);

// Lists through a script, bounded by `deadline`: kListed with the windows, kUnanswered otherwise
// (no verified KWin, no nonce from `entropy`, no answer in time).
Listing script_windows(Deadline deadline, EntropySource entropy = system_entropy);

}  // namespace platform_linux::windows::kwin
