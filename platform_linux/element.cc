#include "platform_linux/element.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform_linux/bounds.h"
#include "platform_linux/mapping.h"
#include "platform_linux/popover.h"
#include "platform_linux/prefetch.h"
#include "platform_linux/protocol.h"
#include "platform_linux/reply.h"
#include "platform_linux/roles.h"
#include "platform_linux/windows/wayland/shadow.h"
#include "unicode/utf.h"

namespace platform_linux {
namespace {

using prefetch::left_out;
using prefetch::table_of_cells;
using prefetch::unseen_by_states;

// One AX call on one element: the calls it makes, and whether any of them ran out of time.
class Scope {
 public:
  explicit Scope(const Element& element) : element_(element) { Bus::get().platform_call_starts(); }
  const Remote& remote() const { return element_.remote(); }
  int depth() const { return element_.depth(); }
  // The application let a call run out of time earlier in this epoch.
  bool blocked() const { return Bus::get().timed_out(remote().bus_name); }
  bool timed_out() const { return timed_out_; }
  // A read the epoch's allowance cut short: what it found is not the whole.
  void cut_short() { cut_short_ = true; }
  // A call made for this one, elsewhere, ran out of time.
  void ran_out_of_time() { timed_out_ = true; }
  // Whether a call ran out of time or a read was cut short.
  bool incomplete() const { return timed_out_ || cut_short_; }
  // `code`, unless a call ran out of time or a read was cut short.
  AXError finish(AXError code) const {
    return incomplete() ? platform_cf::kAXErrorCannotComplete : code;
  }

  // A read of the element beyond its facts, answered from what prefetch asked ahead where it did.
  Reply read(const protocol::Method& method, GVariant* arguments = nullptr) {
    return note(prefetch::read(remote(), method, arguments));
  }
  Reply property(const Remote& object, const protocol::Property& property) {
    return note(prefetch::read(object, property));
  }
  Reply property(const protocol::Property& property) { return this->property(remote(), property); }
  // A call that may change the application (an action, a text write): what the epoch read is
  // forgotten.
  Reply change(const protocol::Method& method, GVariant* arguments) {
    return note(Bus::get().call(remote(), method, arguments));
  }
  void saw(const Reply& reply) {
    if (reply.timed_out()) timed_out_ = true;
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
  bool cut_short_ = false;
};

bool enabled_from(const reply::States& states);
bool settable_from(const reply::States& states, uint32_t interfaces);

std::optional<Remote> toplevel_of(Scope& scope, const Remote& object);
ToolkitRules toolkit_of(Scope& scope, const Remote& object);

std::optional<uint32_t> role_of(Scope& scope, const Remote& object) {
  return scope.note(prefetch::role(object));
}

std::optional<reply::States> states_of(Scope& scope, const Remote& object) {
  return scope.note(prefetch::states(object));
}

uint32_t interfaces_of(Scope& scope, const Remote& object) {
  return scope.note(prefetch::interfaces(object)).value_or(0);
}

std::optional<std::string> name_of(Scope& scope, const Remote& object) {
  return scope.note(prefetch::name(object));
}

// The parent, when it is an object of the same connection.
// An application's root has none: its parent is known, and empty, from the start (Bus::facts()).
std::optional<Remote> parent_of(Scope& scope, const Remote& object) {
  std::optional<std::string> path = scope.note(prefetch::parent(object));
  if (!path) return std::nullopt;
  return Remote{object.bus_name, *path, object.generation};
}

bool is_toplevel(Scope& scope, const Remote& object);

// The extents, in the coordinates the toolkit serves, read once per epoch: position and size then
// come from one call and agree. Only an object a person can see, or a top-level window (which
// window matching needs), is asked: GTK 3 prints a critical warning on the application's
// standard error for the extents of a tree view's cells while the view is not realized, and
// such an object has no place on the screen to report anyway.
std::optional<reply::Extents> extents_of(Scope& scope, const Remote& object) {
  if ((interfaces_of(scope, object) & kHasComponent) == 0) return std::nullopt;
  const ToolkitRules rules = toolkit_of(scope, object);
  std::optional<reply::States> states = states_of(scope, object);
  if (!states || (!states->has(rules.shown) && !is_toplevel(scope, object))) return std::nullopt;
  return scope.note(prefetch::extents(object, rules));
}

bool is_application(Scope& scope, const Remote& object) {
  return role_of(scope, object) == static_cast<uint32_t>(ATSPI_ROLE_APPLICATION);
}

// A window whose parent is no object (the null object): a top level of its own. LibreOffice's
// document, toolbars and status bar lie below a second accessible of its frame, whose parent is
// the null object rather than the application; like any top level it must match an X11 window
// of the application's process to count.
bool orphan_window(Scope& scope, const Remote& object) {
  std::optional<uint32_t> role = role_of(scope, object);
  if (!role || (role_row(*role).traits & kWindow) == 0) return false;
  return !parent_of(scope, object) && !scope.timed_out();
}

// Whether `parent` is the application: its root object, of the application's role. No other
// object's role is asked to tell it, so finding a window asks the ancestors between their
// parents only.
bool is_application_root(Scope& scope, const Remote& parent) {
  return parent.path == kRootPath && is_application(scope, parent);
}

bool is_toplevel(Scope& scope, const Remote& object) {
  if (is_application(scope, object)) return false;
  std::optional<Remote> parent = parent_of(scope, object);
  if (!parent) return orphan_window(scope, object);
  return is_application_root(scope, *parent);
}

// The top-level window the object lies in (itself for a window), or nothing.
std::optional<Remote> toplevel_of(Scope& scope, const Remote& object) {
  if (is_application(scope, object)) return std::nullopt;
  Remote current = object;
  for (int hops = 0; hops < kMaxAncestors; ++hops) {
    std::optional<Remote> parent = parent_of(scope, current);
    if (!parent) {
      if (orphan_window(scope, current)) return current;
      return std::nullopt;
    }
    if (is_application_root(scope, *parent)) return current;
    current = std::move(*parent);
  }
  return std::nullopt;
}

// The extents of a top level, as extents_of() reads them (the same call, kept in the same fact),
// without asking its states: a top level's extents are asked whether it is shown or not.
std::optional<reply::Extents> toplevel_extents(Scope& scope, const Remote& toplevel) {
  if ((interfaces_of(scope, toplevel) & kHasComponent) == 0) return std::nullopt;
  return scope.note(prefetch::extents(toplevel, toolkit_of(scope, toplevel)));
}

// The X11 window that a top-level object is (the callers have found it one), matched once per
// epoch.
std::optional<unsigned long> x11_window_of(Scope& scope, const Remote& toplevel) {
  return Bus::get().window_id(toplevel, [&]() -> std::optional<windows::FrameQuery> {
    std::optional<pid_t> pid = Bus::get().process_id(toplevel.bus_name);
    std::optional<reply::Extents> extents = toplevel_extents(scope, toplevel);
    if (!pid || !extents || !screen_origin(extents->x, extents->y)) return std::nullopt;
    windows::FrameQuery query;
    query.pid = *pid;
    query.title = name_of(scope, toplevel).value_or(std::string());
    query.extents = *extents;
    return query;
  });
}

ToolkitRules toolkit_of(Scope& scope, const Remote& object) {
  return prefetch::toolkit_of(object.bus_name, object.generation,
                              [&](const Reply& reply) { scope.saw(reply); });
}

// The popover an object of a window-relative toolkit lies in (itself included, the nearest
// first): its extents, and the popup surface that shows it when one is found (popover.h). Every
// object the walk passes lies in the same popover, so the answer is kept for each of them for the
// epoch, and a later walk stops at the first object whose answer is known.
using InPopover = popover::Found;
std::optional<InPopover> popover_of(Scope& scope, const Remote& object, const Remote& toplevel,
                                    unsigned long window) {
  std::vector<Remote> walked;
  std::optional<InPopover> found;
  bool ended = false;  // the walk reached its answer, not its bound
  Remote current = object;
  for (int hops = 0; hops < kMaxAncestors; ++hops) {
    if (current.path == toplevel.path) {
      ended = true;
      break;
    }
    if (Facts* facts = Bus::get().facts(current); facts != nullptr && facts->in_popover) {
      found = *facts->in_popover;
      ended = true;
      break;
    }
    walked.push_back(current);
    std::optional<Remote> parent = parent_of(scope, current);
    if (!parent) {
      ended = true;
      break;
    }
    std::optional<uint32_t> role = role_of(scope, current);
    const popover::Kind kind = role ? popover::kind_of_role(*role) : popover::Kind::none;
    if (kind != popover::Kind::none) {
      std::optional<reply::Extents> extents = extents_of(scope, current);
      std::optional<reply::Extents> around =
          extents ? extents_of(scope, *parent) : std::optional<reply::Extents>();
      if (extents && around && popover::placed_like_popover(*extents, *around)) {
        std::optional<Rect> surface = Bus::get().popup_surface(window, *extents);
        // A menu below a window is a popover whose surface must be found: without it the
        // position is unknown, never the window's. Anything else is one only if a surface
        // matches.
        if (surface || kind == popover::Kind::menu) {
          found = InPopover{*extents, surface};
          ended = true;
          break;
        }
      }
    }
    current = std::move(*parent);
  }
  // A walk cut short by time, or by its bound, is no answer to keep.
  if (ended && !scope.timed_out())
    for (const Remote& each : walked)
      if (Facts* facts = Bus::get().facts(each)) facts->in_popover = found;
  return found;
}

std::optional<Remote> object_of(Scope& scope, const Reply& reply, const Remote& self);

// What the toolkit reports of a top-level and its first children, from which a native Wayland
// window's surface is told when its compositor names only the frame (wayland/shadow.h).
std::optional<windows::SurfaceLayout> surface_layout(Scope& scope, const Remote& toplevel) {
  std::optional<reply::Extents> extents = extents_of(scope, toplevel);
  if (!extents) return std::nullopt;
  windows::SurfaceLayout layout;
  layout.toplevel = *extents;
  std::optional<int32_t> count =
      reply::count_property(scope.property(toplevel, protocol::kChildCount).value.get());
  if (!count) return layout;
  const int asked = Bus::get().take_child_reads(
      std::min<int32_t>(*count, static_cast<int32_t>(windows::kMaxLayoutChildren)));
  for (int32_t i = 0; i < asked && !scope.timed_out(); ++i) {
    Reply reply = prefetch::read(toplevel, protocol::kGetChildAtIndex, g_variant_new("(i)", i));
    std::optional<Remote> child = object_of(scope, reply, toplevel);
    if (!child) continue;
    if (std::optional<reply::Extents> at = extents_of(scope, *child))
      layout.children.push_back(*at);
  }
  return layout;
}

// The object's position on the screen: its screen extents, or for a toolkit whose extents are
// relative to the window, those plus the origin of its top-level X11 window's client area.
// Absent when off screen or when that window cannot be found.
std::optional<std::pair<int, int>> screen_position(Scope& scope, const Remote& object) {
  std::optional<reply::Extents> extents = extents_of(scope, object);
  if (!extents || !screen_origin(extents->x, extents->y)) return std::nullopt;
  bool window_relative = toolkit_of(scope, object).window_extents;
  // A native Wayland window's toolkit counts from its surface, whatever coordinates are asked.
  if (!window_relative && !windows::session().has_surface_relative_windows())
    return screen_origin(extents->x, extents->y);
  std::optional<Remote> toplevel = toplevel_of(scope, object);
  if (!toplevel) return std::nullopt;
  std::optional<unsigned long> window = x11_window_of(scope, *toplevel);
  if (!window) return std::nullopt;
  // Inside a popover, extents count from the popover's parent, not from the popover's surface.
  if (window_relative) {
    if (std::optional<InPopover> popover = popover_of(scope, object, *toplevel, *window)) {
      if (!popover->surface) return std::nullopt;
      return popover::on_screen(*extents, popover->extents, *popover->surface);
    }
  }
  std::optional<std::pair<int, int>> origin = Bus::get().extents_origin(
      *window, window_relative, [&] { return surface_layout(scope, *toplevel); });
  if (!origin) return std::nullopt;
  if (window_relative) {
    // Window coordinates start at the frame, inside the margin the top level keeps around it.
    std::optional<reply::Extents> frame = extents_of(scope, *toplevel);
    if (std::optional<frame_margin::Placement> placed =
            frame ? Bus::get().frame_placement(*window, frame->width, frame->height)
                  : std::nullopt) {
      origin->first += placed->dx;
      origin->second += placed->dy;
    }
  }
  return screen_origin(extents->x, extents->y, origin->first, origin->second);
}

// A top level whose rectangle the window system tells better than its toolkit: a native Wayland
// window whose toolkit gives its own extents as its whole surface, client-side shadow included,
// lies where the compositor's window geometry is; a window-relative toolkit's top level on X11
// where frame_margin.h places it in its window.
std::optional<Rect> shadowed_frame(Scope& scope, const Remote& object) {
  const bool surfaces = windows::session().has_surface_relative_windows();
  const bool window_relative = toolkit_of(scope, object).window_extents;
  if ((!surfaces && !window_relative) || !is_toplevel(scope, object)) return std::nullopt;
  std::optional<reply::Extents> extents = extents_of(scope, object);
  if (!extents) return std::nullopt;
  std::optional<unsigned long> window = x11_window_of(scope, object);
  if (!window) return std::nullopt;
  if (surfaces)
    if (std::optional<Rect> frame =
            Bus::get().surface_frame(*window, extents->width, extents->height,
                                     [&] { return surface_layout(scope, object); }))
      return frame;
  if (window_relative)
    if (std::optional<frame_margin::Placement> placed =
            Bus::get().frame_placement(*window, extents->width, extents->height))
      return placed->window;
  return std::nullopt;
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
      reply::count_property(scope.property(protocol::kNActions).value.get());
  if (!count) return std::nullopt;
  // A name that cannot be read stays empty, which presses nothing.
  std::vector<std::string> names;
  for (int32_t i = 0; i < std::min<int32_t>(*count, kMaxActions) && !scope.timed_out(); ++i)
    names.push_back(
        reply::text(scope.read(protocol::kGetActionName, g_variant_new("(i)", i)).value.get())
            .value_or(std::string()));
  std::optional<std::size_t> index =
      press_action(names, role_of(scope, scope.remote()).value_or(ATSPI_ROLE_INVALID),
                   (interfaces & kHasEditableText) != 0);
  if (!index) return std::nullopt;
  return static_cast<int>(*index);
}

// Characters [start, end) of the text, at most kTextCharacters of them.
std::optional<std::string> text_range(Scope& scope, int32_t start, int32_t end) {
  return reply::text(scope.read(protocol::kGetText, g_variant_new("(ii)", start, end)).value.get());
}

std::optional<int32_t> character_count(Scope& scope) {
  return reply::count_property(scope.property(protocol::kCharacterCount).value.get());
}

// The whole text, or its first kTextCharacters characters when it is longer. The end is the
// count, never -1 ("to the end"): GTK 4 answers "" to that.
std::optional<std::string> text_head(Scope& scope) {
  std::optional<int32_t> count = character_count(scope);
  if (!count) return std::nullopt;
  return text_range(scope, 0, std::min(*count, kTextCharacters));
}

std::optional<int32_t> selection_count(Scope& scope) {
  return reply::integer(scope.read(protocol::kGetNSelections).value.get());
}

std::optional<std::pair<int32_t, int32_t>> first_selection(Scope& scope) {
  return reply::range(scope.read(protocol::kGetSelection, g_variant_new("(i)", 0)).value.get());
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

CFTypeRef name_value(Scope& scope, const protocol::Property& property, bool empty_is_missing) {
  std::optional<std::string> text = reply::text_property(scope.property(property).value.get());
  if (!text || (empty_is_missing && text->empty())) return nullptr;
  return platform_cf::make_string(std::string_view(*text));
}

std::optional<Remote> object_of(Scope& scope, const Reply& reply, const Remote& self) {
  scope.saw(reply);
  std::optional<std::string> path = reply::object_reply(reply.value.get(), self.bus_name);
  if (!path) return std::nullopt;
  return Remote{self.bus_name, std::move(*path), self.generation};
}

// What a listing in prefetch tells the call it was made for: whether it ran out of time or was
// cut short.
void saw(Scope& scope, const prefetch::Listing& listing) {
  if (listing.timed_out) scope.ran_out_of_time();
  if (listing.cut_short) scope.cut_short();
}

// The children that are objects of the element's own connection, in the application's order:
// no more than a walk could take, none below the deepest level a walk visits, and none that is
// left out (mapping.h). A table of cells lists the cells a person sees. Prefetch asks for the
// list, and their facts and what reading them as nodes asks, since a walk reads each child next.
CFTypeRef element_array(Scope& scope) {
  std::vector<CFTypeRef> items;
  if (scope.depth() < kWalkDepth) {
    std::optional<reply::States> states = states_of(scope, scope.remote());
    uint32_t role = role_of(scope, scope.remote()).value_or(ATSPI_ROLE_INVALID);
    std::optional<int32_t> count =
        reply::count_property(scope.property(protocol::kChildCount).value.get());
    if (!count) return nullptr;
    const Remote& self = scope.remote();
    const ToolkitRules rules = toolkit_of(scope, self);
    if (table_of_cells(states, interfaces_of(scope, self))) {
      std::optional<reply::Extents> extents = extents_of(scope, self);
      if (extents && !screen_origin(extents->x, extents->y)) extents.reset();
      prefetch::Listing cells = prefetch::cells(self, extents, rules);
      saw(scope, cells);
      std::vector<std::pair<Remote, int>> nodes;
      for (Remote& cell : cells.objects) {
        nodes.emplace_back(cell, scope.depth() + 1);
        items.push_back(make_element(std::move(cell), scope.depth() + 1, self.path));
      }
      if (!scope.incomplete()) prefetch::details(nodes, true);
      return platform_cf::as_ref<CFArrayRef>(
          platform_cf::create<platform_cf::Array>(std::move(items)));
    }
    prefetch::Listing children = prefetch::children(self, scope.depth(), *count, states, rules);
    saw(scope, children);
    // A list cut short is no list: copy_attribute answers that it could not be completed.
    if (scope.incomplete()) return nullptr;
    std::vector<std::pair<Remote, int>> nodes;
    for (Remote& child : children.objects) {
      // Left out by its states, a child's role is not asked: role_of() would ask all its facts.
      if (unseen_by_states(child, states, rules) ||
          left_out(role_of(scope, child), states_of(scope, child), states, role, rules))
        continue;
      nodes.emplace_back(child, scope.depth() + 1);
      items.push_back(make_element(std::move(child), scope.depth() + 1, self.path));
    }
    if (!scope.timed_out()) prefetch::details(nodes, true);
  }
  return platform_cf::as_ref<CFArrayRef>(platform_cf::create<platform_cf::Array>(std::move(items)));
}

// The first read of what an element holds besides its facts asks all of it together (and in a
// refresh, of every element held), as prefetch decides; the window is found here when it asks.
void ask_ahead(Scope& scope) {
  const Remote& self = scope.remote();
  if (prefetch::content(self, scope.depth(), [&] { return toplevel_of(scope, self); }))
    scope.ran_out_of_time();
}

CFTypeRef value_of(Scope& scope) {
  uint32_t interfaces = interfaces_of(scope, scope.remote());
  if ((interfaces & kHasText) != 0) {
    std::optional<std::string> text = text_head(scope);
    return string_value(text ? seen_text(*text) : std::nullopt);
  }
  if ((interfaces & kHasValue) != 0) {
    std::optional<double> current =
        reply::number_property(scope.property(protocol::kCurrentValue).value.get());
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
  std::string text = unicode::utf8_from_utf16_lossy(string->units());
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

// Whether `text` is `count` mask characters: one character repeated, as a password field reads
// whatever it holds (GTK's ●, Java's •).
bool masked(const std::string& text, int64_t count) {
  if (count <= 0 || characters(text) != count) return false;
  const gunichar mask = g_utf8_get_char(text.c_str());
  for (const char* at = text.c_str(); *at != '\0'; at = g_utf8_next_char(at))
    if (g_utf8_get_char(at) != mask) return false;
  return true;
}

// Whether the text now holds `count` characters, `written` among them from character `start` on:
// what a write that was applied leaves. Beyond the read bound only the first kTextCharacters
// characters of `written` are compared. A password field (`secret`) shows mask characters in
// place of its text, so there the written part may read as masks of its length.
bool reads_back(Scope& scope, int32_t start, const std::string& written, int64_t count,
                bool secret) {
  std::optional<int32_t> now = character_count(scope);
  if (!now || *now != count) return false;
  int64_t compared = std::min<int64_t>(characters(written), kTextCharacters);
  if (start < 0 || start + compared > INT32_MAX) return false;
  std::optional<std::string> text =
      text_range(scope, start, static_cast<int32_t>(start + compared));
  if (!text) return false;
  return *text == first_characters(written, compared) || (secret && masked(*text, compared));
}

// A toolkit may accept a write and apply it a moment later; one that accepted and ignored it
// (Firefox ESR's EditableText) never reads back. Asked at once and then a few times more, within
// a small part of the request's deadline.
template <typename Check>
bool settles(Scope& scope, Check check) {
  for (int wait_ms : {0, 20, 50, 100}) {
    if (wait_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      // Asked again, not answered from what the previous attempt read.
      Bus::get().forget();
    }
    if (scope.timed_out()) return false;
    if (check()) return true;
  }
  return false;
}

bool applied(Scope& scope, int32_t start, const std::string& written, int64_t count, bool secret) {
  return settles(scope, [&] { return reads_back(scope, start, written, count, secret); });
}

// Whether the text now holds `count` characters.
bool holds(Scope& scope, int64_t count) {
  return settles(scope, [&] { return character_count(scope) == count; });
}

bool is_secret(Scope& scope) {
  return role_of(scope, scope.remote()) == static_cast<uint32_t>(ATSPI_ROLE_PASSWORD_TEXT);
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
        reply::offset_property(scope.property(protocol::kCaretOffset).value.get());
    if (!caret || *caret < 0) return platform_cf::kAXErrorCannotComplete;
    start = end = *caret;
  }
  if (end > *before) return platform_cf::kAXErrorCannotComplete;
  if (end > start &&
      !accepted(scope.change(protocol::kDeleteText, g_variant_new("(ii)", start, end))))
    return platform_cf::kAXErrorCannotComplete;
  // A password field's masks say only how long it is: a deletion it ignored followed by an
  // insertion it ignored would leave the very length expected, so the deletion is confirmed
  // on its own there.
  const bool secret = is_secret(scope);
  if (secret && end > start && !holds(scope, int64_t{*before} - (end - start)))
    return platform_cf::kAXErrorCannotComplete;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return platform_cf::kAXErrorIllegalArgument;
  // The length is in bytes, as the toolkit's insertion takes it.
  if (!accepted(scope.change(
          protocol::kInsertText,
          g_variant_new("(isi)", start, text.c_str(), static_cast<gint32>(text.size())))))
    return platform_cf::kAXErrorCannotComplete;
  if (!applied(scope, start, text, int64_t{*before} - (end - start) + characters(text), secret))
    return platform_cf::kAXErrorCannotComplete;
  return kAXErrorSuccess;
}

}  // namespace

Element::Element(Remote remote, int depth, const std::string& found_under)
    : Object(kTypeID), remote_(std::move(remote)), depth_(depth) {
  Bus::get().hold(remote_, found_under);
}

Element::~Element() {
  Bus::get().let_go(remote_);
}

bool Element::equals(const Object& other) const {
  const auto* element = dynamic_cast<const Element*>(&other);
  return element != nullptr && element->remote_.bus_name == remote_.bus_name &&
         element->remote_.path == remote_.path && element->remote_.generation == remote_.generation;
}

std::string Element::describe() const {
  return "accessible " + remote_.bus_name + " " + remote_.path;
}

AXUIElementRef make_element(Remote remote, int depth, const std::string& found_under) {
  return platform_cf::as_ref<AXUIElementRef>(
      platform_cf::create<Element>(std::move(remote), depth, found_under));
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
    ask_ahead(scope);
    value = string_value(name_of(scope, self));
  } else if (name == "AXDescription") {
    ask_ahead(scope);
    value = name_value(scope, protocol::kDescription, false);
  } else if (name == "AXIdentifier") {
    value = name_value(scope, protocol::kAccessibleId, true);
  } else if (name == "AXValue") {
    ask_ahead(scope);
    value = value_of(scope);
  } else if (name == "AXSelectedText") {
    if ((interfaces_of(scope, self) & kHasText) != 0) value = string_value(selected_text(scope));
  } else if (name == "AXEnabled") {
    std::optional<reply::States> states = states_of(scope, self);
    if (!defunct(states))
      value = enabled_from(*states) ? platform_cf::true_boolean() : platform_cf::false_boolean();
  } else if (name == "AXPosition") {
    if (std::optional<Rect> frame = shadowed_frame(scope, self))
      value = platform_cf::make_point(frame->x, frame->y);
    else if (std::optional<std::pair<int, int>> position = screen_position(scope, self))
      value = platform_cf::make_point(position->first, position->second);
  } else if (name == "AXSize") {
    if (std::optional<Rect> frame = shadowed_frame(scope, self))
      value = platform_cf::make_size(frame->width, frame->height);
    else if (std::optional<reply::Extents> extents = extents_of(scope, self))
      value = platform_cf::make_size(extents->width, extents->height);
  } else if (name == "AXChildren") {
    value = element_array(scope);
  } else if (name == "AXWindows") {
    if (!is_application(scope, self))
      return scope.finish(platform_cf::kAXErrorAttributeUnsupported);
    value = element_array(scope);
  } else if (name == "AXWindow") {
    if (std::optional<Remote> window = toplevel_of(scope, self)) {
      std::optional<Remote> application = parent_of(scope, *window);
      value = make_element(std::move(*window), 0, application ? application->path : "");
    }
  } else {
    return platform_cf::kAXErrorAttributeUnsupported;
  }
  if (value != nullptr && scope.incomplete()) {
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
  const bool secret = is_secret(scope);
  if (secret && !text->empty() && character_count(scope) == characters(*text)) {
    // A password field reads as masks of its length: when the new text is as long as the old,
    // the field is emptied first, so that the length read back proves the write.
    if (!accepted(scope.change(protocol::kSetTextContents, g_variant_new("(s)", ""))) ||
        !holds(scope, 0))
      return scope.finish(platform_cf::kAXErrorCannotComplete);
  }
  if (!accepted(scope.change(protocol::kSetTextContents, g_variant_new("(s)", text->c_str()))))
    return platform_cf::kAXErrorCannotComplete;
  // Accepted is not applied: the text must read back.
  if (!applied(scope, 0, *text, characters(*text), secret))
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
  if (!accepted(scope.change(protocol::kDoAction, g_variant_new("(i)", *index))))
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
