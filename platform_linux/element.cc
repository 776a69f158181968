#include "platform_linux/element.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform_linux/bounds.h"
#include "platform_linux/mapping.h"
#include "platform_linux/reply.h"
#include "platform_linux/roles.h"

namespace platform_linux {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kApplication = "org.a11y.atspi.Application";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The interfaces the backend uses, as bits of Facts::interfaces.
enum Interface : uint32_t {
  kHasAction = 1u << 0,
  kHasComponent = 1u << 1,
  kHasEditableText = 1u << 2,
  kHasText = 1u << 3,
  kHasValue = 1u << 4,
};

// One AX call on one element: the calls it makes, and whether any of them ran out of time.
class Scope {
 public:
  explicit Scope(const Element& element) : element_(element) {}
  const Remote& remote() const { return element_.remote(); }
  int depth() const { return element_.depth(); }
  // The application let a call run out of time earlier in this epoch.
  bool blocked() const { return Bus::get().timed_out(remote().bus_name); }
  bool timed_out() const { return timed_out_; }
  // `code`, unless a call ran out of time.
  AXError finish(AXError code) const {
    return timed_out_ ? platform_cf::kAXErrorCannotComplete : code;
  }

  Reply call(const Remote& object, const char* interface, const char* method, GVariant* arguments,
             const GVariantType* reply_type) {
    return note(Bus::get().call(object, interface, method, arguments, reply_type));
  }
  Reply call(const char* interface, const char* method, GVariant* arguments,
             const GVariantType* reply_type) {
    return call(remote(), interface, method, arguments, reply_type);
  }
  Reply property(const Remote& object, const char* interface, const char* name) {
    return note(Bus::get().property(object, interface, name));
  }
  Reply property(const char* interface, const char* name) {
    return property(remote(), interface, name);
  }
  template <typename T>
  std::optional<T> note(const Read<T>& read) {
    if (read.timed_out) timed_out_ = true;
    return read.value;
  }

 private:
  Reply note(Reply reply) {
    if (reply.timed_out()) timed_out_ = true;
    return reply;
  }

  const Element& element_;
  bool timed_out_ = false;
};

template <typename T>
Read<T> read_of(const Reply& reply, std::optional<T> value) {
  return Read<T>{std::move(value), reply.timed_out()};
}

std::optional<uint32_t> interface_mask(GVariant* reply);

// The first question about an object in an epoch asks its facts at once, so that their round
// trips overlap. The extents are not among them: they are asked only of an object that has a
// Component, because an object without one (an application's root, for one) answers with an
// error and GTK's bridge prints a critical warning on the application's standard error for
// each such call; an application whose standard error is a pipe nobody reads would stop.
void learn(const Remote& object) {
  Facts* facts = Bus::get().facts(object);
  if (facts == nullptr || facts->role) return;
  std::vector<Reply> replies = Bus::get().calls(
      object,
      {{kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)")},
       {kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)")},
       {kAccessible, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)")},
       {kProperties, "Get", g_variant_new("(ss)", kAccessible, "Parent"), G_VARIANT_TYPE("(v)")},
       {kProperties, "Get", g_variant_new("(ss)", kAccessible, "Name"), G_VARIANT_TYPE("(v)")}});
  facts->role = read_of(replies[0], reply::role(replies[0].value.get()));
  facts->states = read_of(replies[1], reply::states(replies[1].value.get()));
  facts->interfaces = read_of(replies[2], interface_mask(replies[2].value.get()));
  facts->parent =
      read_of(replies[3], reply::object_property(replies[3].value.get(), object.bus_name));
  facts->name = read_of(replies[4], reply::text_property(replies[4].value.get()));
}

// A fact read once per epoch: `fetch` makes the calls when this epoch has not asked yet.
template <typename T, typename Fetch>
std::optional<T> remembered(Scope& scope, const Remote& object,
                            std::optional<Read<T>> Facts::*field, Fetch fetch) {
  learn(object);
  if (Facts* facts = Bus::get().facts(object); facts != nullptr && (facts->*field))
    return scope.note(*(facts->*field));
  Read<T> read = fetch();
  if (Facts* facts = Bus::get().facts(object); facts != nullptr) facts->*field = read;
  return scope.note(read);
}

std::optional<uint32_t> role_of(Scope& scope, const Remote& object) {
  return remembered(scope, object, &Facts::role, [&] {
    Reply reply = Bus::get().call(object, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
    return read_of(reply, reply::role(reply.value.get()));
  });
}

std::optional<reply::States> states_of(Scope& scope, const Remote& object) {
  return remembered(scope, object, &Facts::states, [&] {
    Reply reply = Bus::get().call(object, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
    return read_of(reply, reply::states(reply.value.get()));
  });
}

std::optional<uint32_t> interface_mask(GVariant* reply) {
  std::optional<std::vector<std::string>> names = reply::interfaces(reply);
  if (!names) return std::nullopt;
  uint32_t mask = 0;
  for (const std::string& name : *names) {
    if (name == kAction) mask |= kHasAction;
    if (name == kComponent) mask |= kHasComponent;
    if (name == kEditableText) mask |= kHasEditableText;
    if (name == kText) mask |= kHasText;
    if (name == kValue) mask |= kHasValue;
  }
  return mask;
}

uint32_t interfaces_of(Scope& scope, const Remote& object) {
  return remembered(scope, object, &Facts::interfaces,
                    [&] {
                      Reply reply = Bus::get().call(object, kAccessible, "GetInterfaces", nullptr,
                                                    G_VARIANT_TYPE("(as)"));
                      return read_of(reply, interface_mask(reply.value.get()));
                    })
      .value_or(0);
}

std::optional<std::string> name_of(Scope& scope, const Remote& object) {
  return remembered(scope, object, &Facts::name, [&] {
    Reply reply = Bus::get().property(object, kAccessible, "Name");
    return read_of(reply, reply::text_property(reply.value.get()));
  });
}

// The parent, when it is an object of the same connection.
std::optional<Remote> parent_of(Scope& scope, const Remote& object) {
  std::optional<std::string> path = remembered(scope, object, &Facts::parent, [&] {
    Reply reply = Bus::get().property(object, kAccessible, "Parent");
    return read_of(reply, reply::object_property(reply.value.get(), object.bus_name));
  });
  if (!path) return std::nullopt;
  return Remote{object.bus_name, *path, object.generation};
}

// The screen extents, read once per epoch: position and size then come from one call and agree.
std::optional<reply::Extents> extents_of(Scope& scope, const Remote& object) {
  if ((interfaces_of(scope, object) & kHasComponent) == 0) return std::nullopt;
  return remembered(scope, object, &Facts::extents, [&] {
    Reply reply =
        Bus::get().call(object, kComponent, "GetExtents",
                        g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)),
                        G_VARIANT_TYPE("((iiii))"));
    return read_of(reply, reply::extents(reply.value.get()));
  });
}

bool is_application(Scope& scope, const Remote& object) {
  return role_of(scope, object) == static_cast<uint32_t>(ATSPI_ROLE_APPLICATION);
}

// LibreOffice's GTK 3 windows hold their content (menus, toolbars, the document) in a root pane
// whose parent is a second frame of the window's title that has no parent itself. A window-role
// object without a parent stands for a top-level window of its own: the window matching (title,
// then extents, against the process's X11 windows) finds the window it lies in.
bool is_detached_window(Scope& scope, const Remote& object) {
  std::optional<uint32_t> role = role_of(scope, object);
  return role && (role_row(*role).traits & kWindow) != 0 && !parent_of(scope, object);
}

bool is_toplevel(Scope& scope, const Remote& object) {
  if (is_application(scope, object)) return false;
  std::optional<Remote> parent = parent_of(scope, object);
  return parent ? is_application(scope, *parent) : is_detached_window(scope, object);
}

// The top-level window the object lies in (itself for a window), or nothing.
std::optional<Remote> toplevel_of(Scope& scope, const Remote& object) {
  if (is_application(scope, object)) return std::nullopt;
  Remote current = object;
  for (int hops = 0; hops < kMaxAncestors; ++hops) {
    std::optional<Remote> parent = parent_of(scope, current);
    if (!parent) {
      if (is_detached_window(scope, current)) return current;
      return std::nullopt;
    }
    if (is_application(scope, *parent)) return current;
    current = std::move(*parent);
  }
  return std::nullopt;
}

// The X11 window that a top-level object is, matched once per epoch.
std::optional<unsigned long> x11_window_of(Scope& scope, const Remote& toplevel) {
  return Bus::get().window_id(toplevel, [&]() -> std::optional<x11::FrameQuery> {
    std::optional<pid_t> pid = Bus::get().process_id(toplevel.bus_name);
    std::optional<reply::Extents> extents = extents_of(scope, toplevel);
    if (!pid || !extents || extents->x == INT_MIN || extents->y == INT_MIN) return std::nullopt;
    x11::FrameQuery query;
    query.pid = *pid;
    query.title = name_of(scope, toplevel).value_or(std::string());
    query.extents = {extents->x, extents->y, extents->width, extents->height};
    return query;
  });
}

// Whether the application's screen extents are window-relative (mapping.h), from the toolkit
// its root names; asked once per epoch and application.
bool window_relative(Scope& scope, const Remote& object) {
  struct Known {
    uint64_t epoch = 0;
    uint64_t generation = 0;
    std::map<std::string, bool> by_bus_name;
  };
  static Known known;
  if (known.epoch != Bus::get().epoch() || known.generation != object.generation) {
    known = Known{Bus::get().epoch(), object.generation, {}};
  }
  if (auto found = known.by_bus_name.find(object.bus_name); found != known.by_bus_name.end())
    return found->second;
  Remote root{object.bus_name, "/org/a11y/atspi/accessible/root", object.generation};
  std::optional<std::string> toolkit =
      reply::text_property(scope.property(root, kApplication, "ToolkitName").value.get());
  std::optional<std::string> version =
      toolkit ? reply::text_property(scope.property(root, kApplication, "Version").value.get())
              : std::nullopt;
  bool relative = toolkit && version && window_relative_extents(*toolkit, *version);
  // The epoch's bus names are few (the target's); a hostile flood of names cannot reach here.
  if (!scope.timed_out()) known.by_bus_name[object.bus_name] = relative;
  return relative;
}

// The object's position on the screen: its screen extents, or for a toolkit whose extents are
// relative to the window, those plus the origin of its top-level X11 window's client area.
// Absent when off screen or when that window cannot be found.
std::optional<std::pair<int, int>> screen_position(Scope& scope, const Remote& object) {
  std::optional<reply::Extents> extents = extents_of(scope, object);
  // Widgets that are not on screen report INT_MIN coordinates.
  if (!extents || extents->x == INT_MIN || extents->y == INT_MIN) return std::nullopt;
  if (!window_relative(scope, object)) return std::make_pair(extents->x, extents->y);
  std::optional<Remote> toplevel = toplevel_of(scope, object);
  if (!toplevel) return std::nullopt;
  std::optional<unsigned long> window = x11_window_of(scope, *toplevel);
  if (!window) return std::nullopt;
  std::optional<x11::Rect> client = Bus::get().window_rect(*window);
  if (!client) return std::nullopt;
  int64_t x = int64_t{extents->x} + client->x;
  int64_t y = int64_t{extents->y} + client->y;
  if (x <= INT_MIN || x > INT_MAX || y <= INT_MIN || y > INT_MAX) return std::nullopt;
  return std::make_pair(static_cast<int>(x), static_cast<int>(y));
}

// Which action presses, when a control is enabled, when its text may be set and when it reads
// as checked are the mapping tables' (mapping.h), written once for every toolkit.
bool enabled_from(const reply::States& states) {
  return reads_enabled(states.bits);
}

bool settable_from(const reply::States& states, uint32_t interfaces) {
  return text_settable(states.bits, (interfaces & kHasEditableText) != 0);
}

// A state set that cannot be read is that of an object that is gone.
bool defunct(const std::optional<reply::States>& states) {
  return !states || states->has(ATSPI_STATE_DEFUNCT);
}

// The index of the element's press-like action, if it has one.
std::optional<int> press_index(Scope& scope) {
  uint32_t interfaces = interfaces_of(scope, scope.remote());
  if ((interfaces & kHasAction) == 0) return std::nullopt;
  std::optional<int32_t> count =
      reply::count_property(scope.property(kAction, "NActions").value.get());
  if (!count) return std::nullopt;
  // A name that cannot be read stays empty, which presses nothing.
  std::vector<std::string> names;
  for (int32_t i = 0; i < std::min<int32_t>(*count, kMaxActions) && !scope.timed_out(); ++i)
    names.push_back(
        reply::text(scope.call(kAction, "GetName", g_variant_new("(i)", i), G_VARIANT_TYPE("(s)"))
                        .value.get())
            .value_or(std::string()));
  std::optional<std::size_t> index =
      press_action(names, role_of(scope, scope.remote()).value_or(ATSPI_ROLE_INVALID),
                   (interfaces & kHasEditableText) != 0);
  if (!index) return std::nullopt;
  return static_cast<int>(*index);
}

// Characters [start, end) of the text, at most kTextCharacters of them.
std::optional<std::string> text_range(Scope& scope, int32_t start, int32_t end) {
  return reply::text(
      scope.call(kText, "GetText", g_variant_new("(ii)", start, end), G_VARIANT_TYPE("(s)"))
          .value.get());
}

std::optional<int32_t> character_count(Scope& scope) {
  return reply::count_property(scope.property(kText, "CharacterCount").value.get());
}

// The whole text, or its first kTextCharacters characters when it is longer. The end is the
// count, never -1 ("to the end"): GTK 4 answers "" to that.
std::optional<std::string> text_head(Scope& scope) {
  std::optional<int32_t> count = character_count(scope);
  if (!count) return std::nullopt;
  return text_range(scope, 0, std::min(*count, kTextCharacters));
}

std::optional<int32_t> selection_count(Scope& scope) {
  return reply::integer(
      scope.call(kText, "GetNSelections", nullptr, G_VARIANT_TYPE("(i)")).value.get());
}

std::optional<std::pair<int32_t, int32_t>> first_selection(Scope& scope) {
  return reply::range(
      scope.call(kText, "GetSelection", g_variant_new("(i)", 0), G_VARIANT_TYPE("(ii)"))
          .value.get());
}

// The selected text: the first selection, or the empty text when nothing is selected.
std::optional<std::string> selected_text(Scope& scope) {
  std::optional<int32_t> selections = selection_count(scope);
  if (!selections) return std::nullopt;
  if (*selections <= 0) return std::string();
  std::optional<std::pair<int32_t, int32_t>> range = first_selection(scope);
  if (!range || range->first < 0) return std::nullopt;
  auto [start, end] = *range;
  if (end <= start) return std::string();
  std::optional<std::string> text =
      text_range(scope, start, start + std::min(end - start, kTextCharacters));
  if (!text) return std::nullopt;
  return seen_text(*text).value_or(std::string());
}

CFTypeRef string_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return platform_cf::make_string(std::string_view(*text));
}

CFTypeRef name_value(Scope& scope, const char* property, bool empty_is_missing) {
  std::optional<std::string> text =
      reply::text_property(scope.property(kAccessible, property).value.get());
  if (!text || (empty_is_missing && text->empty())) return nullptr;
  return platform_cf::make_string(std::string_view(*text));
}

// Whether `child` of the scope's element is part of a closed menu (mapping.h), which the tree
// leaves out. Only a showing parent's children are asked (GTK 4 shows nothing but its windows).
bool closed_menu_child(Scope& scope, const std::optional<reply::States>& parent_states,
                       uint32_t parent_role, const Remote& child) {
  if (!parent_states || !parent_states->has(ATSPI_STATE_SHOWING)) return false;
  std::optional<uint32_t> role = role_of(scope, child);
  std::optional<reply::States> states = states_of(scope, child);
  return role && states && in_closed_menu(*role, states->bits, parent_role, parent_states->bits);
}

// The children that are objects of the element's own connection, in the application's order:
// no more than a walk could take, none below the deepest level a walk visits, and none of a
// closed menu.
CFTypeRef element_array(Scope& scope) {
  std::vector<CFTypeRef> items;
  if (scope.depth() < kWalkDepth) {
    std::optional<reply::States> states = states_of(scope, scope.remote());
    uint32_t role = role_of(scope, scope.remote()).value_or(ATSPI_ROLE_INVALID);
    std::optional<int32_t> count =
        reply::count_property(scope.property(kAccessible, "ChildCount").value.get());
    if (!count) return nullptr;
    int wanted = Bus::get().take_children(std::min(*count, kMaxChildren));
    for (int32_t i = 0; i < wanted && !scope.timed_out(); ++i) {
      Reply reply = scope.call(kAccessible, "GetChildAtIndex", g_variant_new("(i)", i),
                               G_VARIANT_TYPE("((so))"));
      // A child that went away between the count and the read, or that names another
      // connection, is left out.
      std::optional<std::string> path =
          reply::object_reply(reply.value.get(), scope.remote().bus_name);
      if (!path) continue;
      Remote child{scope.remote().bus_name, std::move(*path), scope.remote().generation};
      if (closed_menu_child(scope, states, role, child)) continue;
      items.push_back(make_element(std::move(child), scope.depth() + 1));
    }
  }
  return platform_cf::as_ref<CFArrayRef>(platform_cf::create<platform_cf::Array>(std::move(items)));
}

CFTypeRef value_of(Scope& scope) {
  uint32_t interfaces = interfaces_of(scope, scope.remote());
  if ((interfaces & kHasText) != 0) {
    std::optional<std::string> text = text_head(scope);
    return string_value(text ? seen_text(*text) : std::nullopt);
  }
  if ((interfaces & kHasValue) != 0) {
    std::optional<double> current =
        reply::number_property(scope.property(kValue, "CurrentValue").value.get());
    if (!current) return nullptr;
    return platform_cf::make_number(*current);
  }
  if (is_checkable(role_of(scope, scope.remote()).value_or(ATSPI_ROLE_INVALID))) {
    std::optional<reply::States> states = states_of(scope, scope.remote());
    return platform_cf::make_number(states && reads_checked(states->bits) ? 1 : 0);
  }
  return nullptr;
}

std::optional<std::string> utf8_of(CFTypeRef value) {
  if (value == nullptr) return std::nullopt;
  const auto* string =
      platform_cf::live_as<platform_cf::String>(value, "AXUIElementSetAttributeValue");
  if (string == nullptr) return std::nullopt;
  std::string text = platform_cf::utf8_from_utf16(string->units());
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

bool accepted(const Reply& reply) {
  return reply::boolean(reply.value.get()).value_or(false);
}

// AT-SPI's text offsets count characters (code points), as GLib's UTF-8 functions do.
int64_t characters(const std::string& text) {
  return g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
}

std::string first_characters(const std::string& text, int64_t count) {
  const char* end = g_utf8_offset_to_pointer(text.c_str(), static_cast<glong>(count));
  return std::string(text.c_str(), end);
}

// Whether the text now holds `count` characters, `written` among them from character `start` on:
// what a write that was applied leaves. Beyond the read bound only the first kTextCharacters
// characters of `written` are compared.
bool reads_back(Scope& scope, int32_t start, const std::string& written, int64_t count) {
  std::optional<int32_t> now = character_count(scope);
  if (!now || *now != count) return false;
  int64_t compared = std::min<int64_t>(characters(written), kTextCharacters);
  std::optional<std::string> text =
      text_range(scope, start, static_cast<int32_t>(start + compared));
  return text && *text == first_characters(written, compared);
}

// A toolkit may accept a write and apply it a moment later; one that accepted and ignored it
// (Firefox ESR's EditableText) never reads back. Asked at once and then a few times more, within
// a small part of the request's deadline.
bool applied(Scope& scope, int32_t start, const std::string& written, int64_t count) {
  for (int wait_ms : {0, 20, 50, 100}) {
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    if (scope.timed_out()) return false;
    if (reads_back(scope, start, written, count)) return true;
  }
  return false;
}

AXError replace_selection(Scope& scope, const std::string& text) {
  std::optional<int32_t> before = character_count(scope);
  if (!before) return platform_cf::kAXErrorCannotComplete;
  std::optional<int32_t> selections = selection_count(scope);
  if (!selections) return platform_cf::kAXErrorCannotComplete;
  int32_t start = -1;
  int32_t end = -1;
  if (*selections > 0) {
    std::optional<std::pair<int32_t, int32_t>> range = first_selection(scope);
    if (!range) return platform_cf::kAXErrorCannotComplete;
    std::tie(start, end) = *range;
  }
  if (start < 0 || end <= start) {
    std::optional<int32_t> caret =
        reply::offset_property(scope.property(kText, "CaretOffset").value.get());
    if (!caret || *caret < 0) return platform_cf::kAXErrorCannotComplete;
    start = end = *caret;
  }
  if (end > *before) return platform_cf::kAXErrorCannotComplete;
  if (end > start &&
      !accepted(scope.call(kEditableText, "DeleteText", g_variant_new("(ii)", start, end),
                           G_VARIANT_TYPE("(b)"))))
    return platform_cf::kAXErrorCannotComplete;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return platform_cf::kAXErrorIllegalArgument;
  // The length is in bytes, as the toolkit's insertion takes it.
  if (!accepted(
          scope.call(kEditableText, "InsertText",
                     g_variant_new("(isi)", start, text.c_str(), static_cast<gint32>(text.size())),
                     G_VARIANT_TYPE("(b)"))))
    return platform_cf::kAXErrorCannotComplete;
  if (!applied(scope, start, text, int64_t{*before} - (end - start) + characters(text)))
    return platform_cf::kAXErrorCannotComplete;
  return kAXErrorSuccess;
}

}  // namespace

Element::Element(Remote remote, int depth)
    : Object(kTypeID), remote_(std::move(remote)), depth_(depth) {}

bool Element::equals(const Object& other) const {
  const auto* element = dynamic_cast<const Element*>(&other);
  return element != nullptr && element->remote_.bus_name == remote_.bus_name &&
         element->remote_.path == remote_.path && element->remote_.generation == remote_.generation;
}

std::string Element::describe() const {
  return "accessible " + remote_.bus_name + " " + remote_.path;
}

AXUIElementRef make_element(Remote remote, int depth) {
  return platform_cf::as_ref<AXUIElementRef>(
      platform_cf::create<Element>(std::move(remote), depth));
}

AXError copy_attribute(const Element& element, std::string_view name, CFTypeRef* out) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  const Remote& self = element.remote();
  CFTypeRef value = nullptr;
  if (name == "AXRole") {
    std::optional<uint32_t> role = role_of(scope, self);
    std::optional<reply::States> states = states_of(scope, self);
    // A removed widget may still answer its role; its state set tells that it is gone.
    if (role && !defunct(states)) {
      std::string_view text =
          mac_role(*role, states->has(ATSPI_STATE_MULTI_LINE), is_toplevel(scope, self));
      if (!text.empty()) value = platform_cf::make_string(text);
    }
  } else if (name == "AXTitle") {
    value = string_value(name_of(scope, self));
  } else if (name == "AXDescription") {
    value = name_value(scope, "Description", false);
  } else if (name == "AXIdentifier") {
    value = name_value(scope, "AccessibleId", true);
  } else if (name == "AXValue") {
    value = value_of(scope);
  } else if (name == "AXSelectedText") {
    if ((interfaces_of(scope, self) & kHasText) != 0) value = string_value(selected_text(scope));
  } else if (name == "AXEnabled") {
    std::optional<reply::States> states = states_of(scope, self);
    if (!defunct(states))
      value = enabled_from(*states) ? platform_cf::true_boolean() : platform_cf::false_boolean();
  } else if (name == "AXPosition") {
    if (std::optional<std::pair<int, int>> position = screen_position(scope, self))
      value = platform_cf::make_point(position->first, position->second);
  } else if (name == "AXSize") {
    if (std::optional<reply::Extents> extents = extents_of(scope, self))
      value = platform_cf::make_size(extents->width, extents->height);
  } else if (name == "AXChildren") {
    value = element_array(scope);
  } else if (name == "AXWindows") {
    if (!is_application(scope, self))
      return scope.finish(platform_cf::kAXErrorAttributeUnsupported);
    value = element_array(scope);
  } else if (name == "AXWindow") {
    if (std::optional<Remote> window = toplevel_of(scope, self))
      value = make_element(std::move(*window), 0);
  } else {
    return platform_cf::kAXErrorAttributeUnsupported;
  }
  if (value != nullptr && scope.timed_out()) {
    CFRelease(value);
    return platform_cf::kAXErrorCannotComplete;
  }
  if (value == nullptr) return scope.finish(platform_cf::kAXErrorNoValue);
  *out = value;
  return kAXErrorSuccess;
}

AXError copy_action_names(const Element& element, CFArrayRef* out) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  std::vector<CFTypeRef> names;
  if (press_index(scope)) names.push_back(platform_cf::make_string(std::string_view("AXPress")));
  if (scope.timed_out()) {
    for (CFTypeRef name : names) CFRelease(name);
    return platform_cf::kAXErrorCannotComplete;
  }
  *out = platform_cf::as_ref<CFArrayRef>(platform_cf::create<platform_cf::Array>(std::move(names)));
  return kAXErrorSuccess;
}

AXError is_settable(const Element& element, std::string_view name, Boolean* out) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  bool settable = false;
  if (name == "AXValue" || name == "AXSelectedText") {
    std::optional<reply::States> states = states_of(scope, element.remote());
    settable = !defunct(states) && settable_from(*states, interfaces_of(scope, element.remote()));
  }
  if (scope.timed_out()) return platform_cf::kAXErrorCannotComplete;
  *out = settable ? 1 : 0;
  return kAXErrorSuccess;
}

AXError set_attribute(const Element& element, std::string_view name, CFTypeRef value) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  if (name != "AXValue" && name != "AXSelectedText")
    return platform_cf::kAXErrorAttributeUnsupported;
  std::optional<std::string> text = utf8_of(value);
  // A D-Bus string cannot hold U+0000: the application would get the text cut there.
  if (!text || text->find('\0') != std::string::npos) return platform_cf::kAXErrorIllegalArgument;
  std::optional<reply::States> states = states_of(scope, element.remote());
  if (defunct(states)) return scope.finish(platform_cf::kAXErrorInvalidUIElement);
  if (!settable_from(*states, interfaces_of(scope, element.remote())))
    return scope.finish(platform_cf::kAXErrorAttributeUnsupported);
  if (!enabled_from(*states)) return platform_cf::kAXErrorCannotComplete;
  if (name == "AXSelectedText") return scope.finish(replace_selection(scope, *text));
  if (!accepted(scope.call(kEditableText, "SetTextContents", g_variant_new("(s)", text->c_str()),
                           G_VARIANT_TYPE("(b)"))))
    return platform_cf::kAXErrorCannotComplete;
  // Accepted is not applied: the text must read back.
  if (!applied(scope, 0, *text, characters(*text)))
    return scope.finish(platform_cf::kAXErrorCannotComplete);
  return kAXErrorSuccess;
}

AXError perform_action(const Element& element, std::string_view action) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  if (action != "AXPress") return platform_cf::kAXErrorActionUnsupported;
  std::optional<int> index = press_index(scope);
  if (!index) return scope.finish(platform_cf::kAXErrorActionUnsupported);
  // GTK accepts the action of an insensitive control and ignores it; say so instead.
  std::optional<reply::States> states = states_of(scope, element.remote());
  if (defunct(states)) return scope.finish(platform_cf::kAXErrorInvalidUIElement);
  if (!enabled_from(*states)) return platform_cf::kAXErrorCannotComplete;
  if (!accepted(
          scope.call(kAction, "DoAction", g_variant_new("(i)", *index), G_VARIANT_TYPE("(b)"))))
    return platform_cf::kAXErrorCannotComplete;
  return kAXErrorSuccess;
}

AXError process_id(const Element& element, pid_t* out) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  if (element.remote().generation != Bus::get().generation())
    return platform_cf::kAXErrorInvalidUIElement;
  std::optional<pid_t> pid = Bus::get().process_id(element.remote().bus_name);
  if (!pid) return platform_cf::kAXErrorInvalidUIElement;
  *out = *pid;
  return kAXErrorSuccess;
}

AXError window_id(const Element& element, CGWindowID* out) {
  Scope scope(element);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  const Remote& self = element.remote();
  if (!is_toplevel(scope, self)) return scope.finish(platform_cf::kAXErrorFailure);
  std::optional<unsigned long> window = x11_window_of(scope, self);
  if (!window || *window == 0 || *window > UINT32_MAX)
    return scope.finish(platform_cf::kAXErrorFailure);
  *out = static_cast<CGWindowID>(*window);
  return scope.finish(kAXErrorSuccess);
}

}  // namespace platform_linux
