/*
 * Turns bus replies into plain C++ values, giving an empty optional when the type or the content
 * is not accepted. Most readers first go through payload, which unwraps a one-value tuple, or
 * property_payload, which also opens the variant inside it, and only then extract the value.
 * References to objects of one connection go through object_of, in single replies and in cache
 * items alike. property_reply works the other way, wrapping a value so that the property readers
 * can take it. The readers keep no state between calls, and the strings they return are copies
 * that do not depend on the reply.
 */
#include "platform_linux/reply.h"

#include <atspi/atspi-constants.h>
#include <glib.h>

#include "platform_linux/bounds.h"
#include "platform_linux/dbus/names.h"
#include "platform_linux/glib_ref.h"

namespace platform_linux::reply {
namespace {

// The one value of a reply tuple, of type `type`; empty for anything else.
Variant payload(GVariant* reply, const GVariantType* type) {
  // The child count is tested before child 0 is fetched, because GLib requires the index to be in
  // range. A tuple of two values, such as (ii), is refused here, which is why range checks its
  // reply itself.
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(reply) != 1)
    return {};
  Variant value(g_variant_get_child_value(reply, 0));
  if (!g_variant_is_of_type(value.get(), type)) return {};
  return value;
}

// The value a property reply ((v)) holds, of type `type`; empty for anything else.
Variant property_payload(GVariant* reply, const GVariantType* type) {
  // Only one variant layer is opened: (v) holding an int32 matches type i, while a variant nested
  // inside the variant does not.
  Variant boxed = payload(reply, G_VARIANT_TYPE_VARIANT);
  if (!boxed) return {};
  Variant inner(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(inner.get(), type)) return {};
  return inner;
}

// Tests only for an empty value; the caller must already have established that it holds a string.
std::optional<std::string> string_of(const Variant& value) {
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* text = g_variant_get_string(value.get(), &length);
  return std::string(text, length);
}

std::optional<int32_t> int_of(const Variant& value) {
  if (!value) return std::nullopt;
  return g_variant_get_int32(value.get());
}

}  // namespace

std::optional<std::string> object_of(GVariant* reference, std::string_view connection) {
  if (reference == nullptr || !g_variant_is_of_type(reference, G_VARIANT_TYPE("(so)")))
    return std::nullopt;
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  // The & in the format borrows both strings from the reference instead of copying them, so the
  // path is copied into a std::string before returning.
  g_variant_get(reference, "(&s&o)", &name, &path);
  if (!dbus::is_unique_name(name) || name != connection) return std::nullopt;
  // The null path is itself a well-formed object path, so the syntax check alone would let it
  // through.
  if (!g_variant_is_object_path(path) || path == kNullPath) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> text(GVariant* reply) {
  return string_of(payload(reply, G_VARIANT_TYPE_STRING));
}

std::optional<std::string> text_property(GVariant* reply) {
  return string_of(property_payload(reply, G_VARIANT_TYPE_STRING));
}

std::optional<int32_t> count_property(GVariant* reply) {
  std::optional<int32_t> count = int_of(property_payload(reply, G_VARIANT_TYPE_INT32));
  // Zero is a valid count; -1 becomes nothing.
  if (count && *count < 0) return std::nullopt;
  return count;
}

// Unlike count_property, a negative number is passed on, so callers have to handle an offset such
// as -1.
std::optional<int32_t> offset_property(GVariant* reply) {
  return int_of(property_payload(reply, G_VARIANT_TYPE_INT32));
}

std::optional<int32_t> integer(GVariant* reply) {
  return int_of(payload(reply, G_VARIANT_TYPE_INT32));
}

std::optional<uint32_t> unsigned_integer(GVariant* reply) {
  Variant value = payload(reply, G_VARIANT_TYPE_UINT32);
  if (!value) return std::nullopt;
  return g_variant_get_uint32(value.get());
}

std::optional<double> number_property(GVariant* reply) {
  Variant value = property_payload(reply, G_VARIANT_TYPE_DOUBLE);
  if (!value) return std::nullopt;
  return g_variant_get_double(value.get());
}

std::optional<bool> boolean(GVariant* reply) {
  Variant value = payload(reply, G_VARIANT_TYPE_BOOLEAN);
  if (!value) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

std::optional<uint32_t> role(GVariant* reply) {
  std::optional<uint32_t> number = unsigned_integer(reply);
  // ATSPI_ROLE_LAST_DEFINED is one past the last role, so it is refused as well.
  if (!number || *number >= static_cast<uint32_t>(ATSPI_ROLE_LAST_DEFINED)) return std::nullopt;
  return number;
}

std::optional<States> states(GVariant* reply) {
  Variant words = payload(reply, G_VARIANT_TYPE("au"));
  if (!words) return std::nullopt;
  gsize count = 0;
  const auto* data =
      static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
  // An empty array may give a null pointer, and one word covers only 32 states. Words after the
  // second are ignored.
  if (data == nullptr || count < 2) return std::nullopt;
  States states;
  // The first word holds states 0 to 31 and the second 32 to 63: words 0x100 and 0x2 set bits 8
  // and 33. The second word is widened before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  states.bits = static_cast<uint64_t>(data[0]) | (static_cast<uint64_t>(data[1]) << 32);
  return states;
}

// A reply of the wrong type and a reference that object_of refuses both come back as nothing, so
// the caller cannot tell them apart.
std::optional<std::string> object_reply(GVariant* reply, std::string_view connection) {
  Variant reference = payload(reply, G_VARIANT_TYPE("(so)"));
  if (!reference) return std::nullopt;
  return object_of(reference.get(), connection);
}

std::optional<std::string> object_property(GVariant* reply, std::string_view connection) {
  Variant reference = property_payload(reply, G_VARIANT_TYPE("(so)"));
  if (!reference) return std::nullopt;
  return object_of(reference.get(), connection);
}

// Only the type is checked; negative or zero sizes are passed on as reported.
std::optional<Extents> extents(GVariant* reply) {
  Variant box = payload(reply, G_VARIANT_TYPE("(iiii)"));
  if (!box) return std::nullopt;
  Extents out;
  g_variant_get(box.get(), "(iiii)", &out.x, &out.y, &out.width, &out.height);
  return out;
}

// Here the reply tuple is itself the pair, with no inner value to unwrap. The order of start and
// end is not checked.
std::optional<std::pair<int32_t, int32_t>> range(GVariant* reply) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(ii)"))) return std::nullopt;
  int32_t start = 0;
  int32_t end = 0;
  g_variant_get(reply, "(ii)", &start, &end);
  return std::make_pair(start, end);
}

std::optional<std::vector<std::string>> interfaces(GVariant* reply) {
  Variant names = payload(reply, G_VARIANT_TYPE_STRING_ARRAY);
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  // A longer list is cut at the limit, not refused.
  gsize count = std::min<gsize>(g_variant_n_children(names.get()), kMaxInterfaces);
  for (gsize i = 0; i < count; ++i) {
    Variant name(g_variant_get_child_value(names.get(), i));
    // The type check in payload makes each child a string, so the optional holds a value here.
    out.push_back(*string_of(name));
  }
  return out;
}

std::optional<std::vector<Application>> applications(GVariant* reply) {
  Variant list = payload(reply, G_VARIANT_TYPE("a(so)"));
  if (!list) return std::nullopt;
  std::vector<Application> out;
  // The limit counts the entries looked at, so malformed ones among them shorten the result.
  gsize count = std::min<gsize>(g_variant_n_children(list.get()), kMaxApplications);
  for (gsize i = 0; i < count; ++i) {
    Variant entry(g_variant_get_child_value(list.get(), i));
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(entry.get(), "(&s&o)", &name, &path);
    // No connection is compared, as in object_of, because the entries may each name a different
    // one.
    if (!dbus::is_unique_name(name) || !g_variant_is_object_path(path) || path == kNullPath)
      continue;
    out.push_back({name, path});
  }
  return out;
}

namespace {

// The items of `items`, structures whose first member is an object reference, that name objects
// of `connection`, each with its path and what `read` takes from the rest, until `limit` are
// taken; the others are passed over.
template <typename Item, typename Read>
std::vector<Item> own_items(GVariant* items, std::string_view connection, std::size_t limit,
                            Read read) {
  std::vector<Item> out;
  const gsize count = g_variant_n_children(items);
  // The limit counts items taken, not items looked at: with limit 2 and items foreign, own, own,
  // own, the second and third are returned. A limit of 0 gives an empty list.
  for (gsize i = 0; i < count && out.size() < limit; ++i) {
    Variant item(g_variant_get_child_value(items, i));
    Variant self(g_variant_get_child_value(item.get(), 0));
    std::optional<std::string> path = object_of(self.get(), connection);
    if (!path) continue;
    Item one;
    one.path = std::move(*path);
    read(item.get(), one);
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

std::optional<std::vector<CacheItem>> cache_items(GVariant* reply, std::string_view connection,
                                                  std::size_t limit) {
  Variant items = payload(reply, G_VARIANT_TYPE("a((so)(so)(so)iiassusau)"));
  if (!items) return std::nullopt;
  // The indexes below follow the signature checked above: 0 is the object itself, 2 the parent, 5
  // the interfaces, 6 the name, 7 the role and 9 the states. A change to the signature must change
  // them too.
  return own_items<CacheItem>(items.get(), connection, limit, [&](GVariant* item, CacheItem& one) {
    Variant parent(g_variant_get_child_value(item, 2));
    // A parent on another connection, or the null object, leaves this field empty but keeps the
    // item.
    one.parent = object_of(parent.get(), connection);
    Variant names(g_variant_get_child_value(item, 5));
    const gsize interfaces = std::min<gsize>(g_variant_n_children(names.get()), kMaxInterfaces);
    for (gsize k = 0; k < interfaces; ++k) {
      Variant name(g_variant_get_child_value(names.get(), k));
      one.interfaces.push_back(*string_of(name));
    }
    Variant name(g_variant_get_child_value(item, 6));
    one.name = *string_of(name);
    Variant role(g_variant_get_child_value(item, 7));
    // An out-of-range role leaves the role unset instead of dropping the item; a short state set
    // below is treated the same way.
    if (uint32_t number = g_variant_get_uint32(role.get());
        number < static_cast<uint32_t>(ATSPI_ROLE_LAST_DEFINED))
      one.role = number;
    Variant words(g_variant_get_child_value(item, 9));
    gsize n = 0;
    const auto* data =
        static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, sizeof(guint32)));
    if (data != nullptr && n >= 2)
      one.states = States{static_cast<uint64_t>(data[0]) | (static_cast<uint64_t>(data[1]) << 32)};
  });
}

// An int32 5 becomes (<5>), which count_property reads back as 5. Each GLib constructor takes over
// the floating reference it is given, so neither the value nor the box is released here.
Variant property_reply(GVariant* value) {
  GVariant* boxed = g_variant_new_variant(value);
  return Variant(g_variant_new_tuple(&boxed, 1));
}

}  // namespace platform_linux::reply
