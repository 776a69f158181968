// The message bus's own grammar for what we check before using it: unique connection names,
// addresses, and the escaping of address values. Ours rather than GIO's, so that the product needs
// no GIO at all (its code pages, and what only it pulls in, are a third of our resident size).
#pragma once

#include <string>
#include <string_view>

namespace platform_linux::dbus {

// A unique connection name, the kind only the bus daemon gives: ':' then at least two elements
// separated by '.', each non-empty and of [A-Za-z0-9_-] only (an element may start with a digit
// here, unlike in a well-known name), at most 255 bytes in all.
bool is_unique_name(std::string_view name);

// A well-formed address: entries separated by ';', none empty, each "transport:" (a non-empty
// transport) followed by key=value pairs separated by ',', each with a non-empty key and a value
// whose every '%' starts a two-digit hex escape that is not NUL. Which transports and keys may be
// opened is connect.cc's rule (socket_name()); this one is only the text's form, so that nothing
// kept for a socket holds a malformed value (say, a guid).
bool is_address(std::string_view address);

// `value` written as an address value: bytes of [-0-9A-Za-z_/.\\] as they are, every other one as
// %XX.
std::string escape_address_value(std::string_view value);

}  // namespace platform_linux::dbus
