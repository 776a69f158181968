// sway's IPC socket (the i3-IPC protocol): "i3-ipc", a 32-bit payload length and a 32-bit message
// type in the machine's byte order, then the JSON payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform_linux::windows::sway {

inline constexpr uint32_t kGetTree = 4;
inline constexpr uint32_t kGetVersion = 7;

// One request and its reply's payload over a new connection to `socket_path`, within
// `timeout_ms` in all. Absent when the socket is not a Unix socket of our own user (asked of
// the kernel before a byte is sent), or the reply is malformed, of another type, larger than
// kMaxReplyBytes or late.
std::optional<std::string> ask(const std::string& socket_path, uint32_t type, int timeout_ms);

}  // namespace platform_linux::windows::sway
