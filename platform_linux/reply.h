// Reading the replies of the accessibility bus. Every function takes a reply as it came (a tuple
// GVariant, or nothing), checks its type before reading it, and answers nothing for anything
// malformed: a wrong type, a malformed object path or bus name, a short state set, a role or
// count out of range. Nothing here crashes, prints, or trusts a value it has not checked.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_linux/glib_ref.h"
#include "platform_linux/rect.h"

namespace platform_linux::reply {

// The object AT-SPI uses to say "no object".
inline constexpr std::string_view kNullPath = "/org/a11y/atspi/null";

// The object a reference (so) names, when it names one of `connection`'s objects: a reference
// to another connection, the null object or a malformed one is no object.
std::optional<std::string> object_of(GVariant* reference, std::string_view connection);

std::optional<std::string> text(GVariant* reply);           // (s)
std::optional<std::string> text_property(GVariant* reply);  // (v) holding s
std::optional<int32_t> count_property(GVariant* reply);     // (v) holding i, not negative
std::optional<int32_t> offset_property(GVariant* reply);    // (v) holding i
std::optional<int32_t> integer(GVariant* reply);            // (i)
std::optional<uint32_t> unsigned_integer(GVariant* reply);  // (u)
std::optional<double> number_property(GVariant* reply);     // (v) holding d
std::optional<bool> boolean(GVariant* reply);               // (b)

// A role number (u) of the protocol: out of range is no role.
std::optional<uint32_t> role(GVariant* reply);

// A state set (au): at least two 32-bit words, the first 64 states.
struct States {
  uint64_t bits = 0;
  bool has(uint32_t state) const { return state < 64 && ((bits >> state) & 1u) != 0; }
};
std::optional<States> states(GVariant* reply);

// The object a reply ((so)) or a property ((v) holding (so)) names on `connection`.
std::optional<std::string> object_reply(GVariant* reply, std::string_view connection);
std::optional<std::string> object_property(GVariant* reply, std::string_view connection);

// Screen extents ((iiii)).
using Extents = platform_linux::Rect;
std::optional<Extents> extents(GVariant* reply);

// A text range ((ii)), start and end.
std::optional<std::pair<int32_t, int32_t>> range(GVariant* reply);

// The interfaces an object serves ((as)), the first kMaxInterfaces of them.
std::optional<std::vector<std::string>> interfaces(GVariant* reply);

// The applications the registry lists ((a(so))): unique bus names with their root objects, the
// first kMaxApplications of them; entries with a malformed name are left out.
struct Application {
  std::string bus_name;
  std::string path;
};
std::optional<std::vector<Application>> applications(GVariant* reply);

// One object of a Cache.GetItems reply: what it says of the object's role, states, interfaces,
// parent (on the same connection) and name, each checked as the single reads are.
struct CacheItem {
  std::string path;
  std::optional<std::string> parent;
  std::optional<uint32_t> role;
  std::optional<States> states;
  std::vector<std::string> interfaces;
  std::string name;
};
// The items of a reply (a((so)(so)(so)iiassusau)) that are objects of `connection`, the first
// `limit` of them; nothing for a reply of any other type.
std::optional<std::vector<CacheItem>> cache_items(GVariant* reply, std::string_view connection,
                                                  std::size_t limit);

// A property's value (floating, consumed) as the reply of its own read, (v), as the readers
// above take it: what a bulk read learned, kept as if the property had been asked.
Variant property_reply(GVariant* value);

}  // namespace platform_linux::reply
