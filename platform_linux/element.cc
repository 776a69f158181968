#include "platform_linux/element.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "platform_linux/bus.h"
#include "platform_linux/glib_ref.h"
#include "platform_linux/mapping.h"
#include "platform_linux/roles.h"

namespace platform_linux {
namespace {

// Makes the accessible fresh for this epoch, refuses calls to an application that ran out of
// time earlier in the epoch, and notes how long this call took.
class CallScope {
 public:
  explicit CallScope(AtspiAccessible* accessible)
      : accessible_(accessible), start_(std::chrono::steady_clock::now()) {
    Bus::get().refresh(accessible);
  }
  ~CallScope() { Bus::get().note_call(accessible_, spent()); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool blocked() const { return !Bus::get().responsive(accessible_); }
  // libatspi answers a call that ran out of time with empty values, not an error.
  bool ran_out() const { return !Bus::get().within_time(spent()); }

 private:
  AtspiAccessible* accessible_;
  std::chrono::steady_clock::time_point start_;

  double spent() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }
};

struct States {
  bool defunct = true;
  bool enabled = false;
  bool editable = false;
  bool multi_line = false;
  bool checked = false;
  StateBits bits = 0;
};

States states_of(AtspiAccessible* accessible) {
  GRef<AtspiStateSet> set(atspi_accessible_get_state_set(accessible));
  States states;
  if (!set) return states;
  states.bits = static_cast<StateBits>(set.get()->states);
  states.defunct = has_state(states.bits, state::kDefunct);
  states.enabled = reads_enabled(states.bits);
  states.editable = has_state(states.bits, state::kEditable);
  states.multi_line = has_state(states.bits, state::kMultiLine);
  states.checked = reads_checked(states.bits);
  return states;
}

std::optional<AtspiRole> role_of(AtspiAccessible* accessible) {
  ErrorSlot error;
  AtspiRole role = atspi_accessible_get_role(accessible, error.out());
  if (error.failed() || role == ATSPI_ROLE_INVALID) return std::nullopt;
  return role;
}

bool is_application(AtspiAccessible* accessible) {
  return role_of(accessible) == ATSPI_ROLE_APPLICATION;
}

GRef<AtspiAccessible> parent_of(AtspiAccessible* accessible) {
  ErrorSlot error;
  GRef<AtspiAccessible> parent(atspi_accessible_get_parent(accessible, error.out()));
  if (error.failed()) return {};
  return parent;
}

bool is_toplevel(AtspiAccessible* accessible) {
  if (is_application(accessible)) return false;
  GRef<AtspiAccessible> parent = parent_of(accessible);
  return parent && is_application(parent.get());
}

// The top-level window the accessible lies in (itself for a window), or empty.
GRef<AtspiAccessible> toplevel_of(AtspiAccessible* accessible) {
  if (is_application(accessible)) return {};
  GRef<AtspiAccessible> current = GRef<AtspiAccessible>::share(accessible);
  for (int depth = 0; depth < 1024; ++depth) {
    GRef<AtspiAccessible> parent = parent_of(current.get());
    if (!parent) return {};
    if (is_application(parent.get())) return current;
    current = std::move(parent);
  }
  return {};
}

// The index of the accessible's press-like action, if it has one.
std::optional<int> press_index(AtspiAccessible* accessible) {
  GRef<AtspiAction> action(atspi_accessible_get_action_iface(accessible));
  if (!action) return std::nullopt;
  ErrorSlot error;
  int count = atspi_action_get_n_actions(action.get(), error.out());
  if (error.failed()) return std::nullopt;
  // The count is the application's word: only the first 64 actions are looked at.
  count = std::clamp(count, 0, 64);
  std::vector<std::string> names(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // An unreadable name stays empty, which presses nothing.
    if (!take_text(atspi_action_get_action_name(action.get(), i, error.out()), &names[i]) ||
        error.failed())
      names[i].clear();
  }
  std::optional<std::size_t> index = press_action(
      names, static_cast<uint32_t>(role_of(accessible).value_or(ATSPI_ROLE_INVALID)),
      GRef<AtspiEditableText>(atspi_accessible_get_editable_text_iface(accessible)).get() !=
          nullptr);
  if (!index) return std::nullopt;
  return static_cast<int>(*index);
}

std::optional<std::string> text_range(AtspiText* text, int start, int end) {
  ErrorSlot error;
  std::string out;
  if (!take_text(atspi_text_get_text(text, start, end, error.out()), &out) || error.failed())
    return std::nullopt;
  return out;
}

// The selected text: the first selection, or the empty text when nothing is selected.
std::optional<std::string> selected_text(AtspiText* text) {
  ErrorSlot error;
  int selections = atspi_text_get_n_selections(text, error.out());
  if (error.failed()) return std::nullopt;
  if (selections <= 0) return std::string();
  AtspiRange* range = atspi_text_get_selection(text, 0, error.out());
  if (error.failed() || range == nullptr) {
    g_free(range);
    return std::nullopt;
  }
  int start = range->start_offset;
  int end = range->end_offset;
  g_free(range);
  if (end <= start) return std::string();
  return text_range(text, start, end);
}

CFTypeRef string_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return platform_cf::make_string(std::string_view(*text));
}

CFTypeRef name_value(gchar* text, ErrorSlot& error, bool empty_is_missing) {
  std::string out;
  if (!take_text(text, &out) || error.failed()) return nullptr;
  if (empty_is_missing && out.empty()) return nullptr;
  return platform_cf::make_string(std::string_view(out));
}

CFTypeRef element_array(AtspiAccessible* parent) {
  ErrorSlot error;
  int count = atspi_accessible_get_child_count(parent, error.out());
  if (error.failed() || count < 0) return nullptr;
  std::vector<CFTypeRef> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, error.out());
    if (error.failed() || child == nullptr) {
      // A child that went away between the count and the read is left out.
      if (child != nullptr) g_object_unref(child);
      continue;
    }
    items.push_back(make_element(child));
  }
  return platform_cf::as_ref<CFArrayRef>(platform_cf::create<platform_cf::Array>(std::move(items)));
}

// The screen extents, read once per epoch: position and size then come from one call and agree.
std::optional<AtspiRect> screen_extents(AtspiAccessible* accessible) {
  struct Cached {
    uint64_t epoch;
    std::optional<AtspiRect> extents;
  };
  static const GQuark key = g_quark_from_static_string("axline-extents");
  uint64_t epoch = Bus::get().epoch();
  auto* cached = static_cast<Cached*>(g_object_get_qdata(G_OBJECT(accessible), key));
  if (cached != nullptr && cached->epoch == epoch) return cached->extents;
  std::optional<AtspiRect> extents;
  if (GRef<AtspiComponent> component(atspi_accessible_get_component_iface(accessible)); component) {
    ErrorSlot error;
    AtspiRect* rect =
        atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
    if (!error.failed() && rect != nullptr) extents = *rect;
    g_free(rect);
  }
  g_object_set_qdata_full(G_OBJECT(accessible), key, new Cached{epoch, extents},
                          [](gpointer data) { delete static_cast<Cached*>(data); });
  return extents;
}

std::optional<AtspiPoint> component_point(AtspiAccessible* accessible, bool size) {
  std::optional<AtspiRect> extents = screen_extents(accessible);
  if (!extents) return std::nullopt;
  if (size) return AtspiPoint{extents->width, extents->height};
  // Widgets that are not on screen report INT_MIN coordinates.
  if (extents->x == INT_MIN || extents->y == INT_MIN) return std::nullopt;
  return AtspiPoint{extents->x, extents->y};
}

CFTypeRef value_of(AtspiAccessible* accessible) {
  if (GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible)); text)
    return string_value(text_range(text.get(), 0, -1));
  if (GRef<AtspiValue> value(atspi_accessible_get_value_iface(accessible)); value) {
    ErrorSlot error;
    double current = atspi_value_get_current_value(value.get(), error.out());
    if (error.failed()) return nullptr;
    return platform_cf::make_number(current);
  }
  std::optional<AtspiRole> role = role_of(accessible);
  if (role && is_checkable(static_cast<uint32_t>(*role)))
    return platform_cf::make_number(states_of(accessible).checked ? 1 : 0);
  return nullptr;
}

bool editable(AtspiAccessible* accessible, const States& states) {
  return text_settable(
      states.bits,
      GRef<AtspiEditableText>(atspi_accessible_get_editable_text_iface(accessible)).get() !=
          nullptr);
}

std::optional<std::string> utf8_of(CFTypeRef value) {
  if (value == nullptr) return std::nullopt;
  const auto* string =
      platform_cf::live_as<platform_cf::String>(value, "AXUIElementSetAttributeValue");
  if (string == nullptr) return std::nullopt;
  return platform_cf::utf8_from_utf16(string->units());
}

AXError replace_selection(AtspiAccessible* accessible, const std::string& text) {
  GRef<AtspiText> reader(atspi_accessible_get_text_iface(accessible));
  GRef<AtspiEditableText> writer(atspi_accessible_get_editable_text_iface(accessible));
  if (!reader || !writer) return platform_cf::kAXErrorAttributeUnsupported;
  ErrorSlot error;
  int start = -1;
  int end = -1;
  int selections = atspi_text_get_n_selections(reader.get(), error.out());
  if (error.failed()) return platform_cf::kAXErrorCannotComplete;
  if (selections > 0) {
    AtspiRange* range = atspi_text_get_selection(reader.get(), 0, error.out());
    if (!error.failed() && range != nullptr) {
      start = range->start_offset;
      end = range->end_offset;
    }
    g_free(range);
    if (error.failed()) return platform_cf::kAXErrorCannotComplete;
  }
  if (start < 0 || end <= start) {
    start = atspi_text_get_caret_offset(reader.get(), error.out());
    if (error.failed() || start < 0) return platform_cf::kAXErrorCannotComplete;
    end = start;
  }
  if (end > start &&
      (!atspi_editable_text_delete_text(writer.get(), start, end, error.out()) || error.failed()))
    return platform_cf::kAXErrorCannotComplete;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return platform_cf::kAXErrorIllegalArgument;
  // The length is in bytes, as the toolkit's insertion takes it.
  if (!atspi_editable_text_insert_text(writer.get(), start, text.c_str(),
                                       static_cast<gint>(text.size()), error.out()) ||
      error.failed())
    return platform_cf::kAXErrorCannotComplete;
  return kAXErrorSuccess;
}

}  // namespace

Element::Element(AtspiAccessible* accessible)
    : Object(kTypeID),
      accessible_(accessible),
      bus_name_(bus_name_of(accessible)),
      path_(path_of(accessible)) {}

bool Element::equals(const Object& other) const {
  const auto* element = dynamic_cast<const Element*>(&other);
  return element != nullptr && element->bus_name_ == bus_name_ && element->path_ == path_;
}

std::string Element::describe() const {
  return "accessible " + bus_name_ + " " + path_;
}

void Element::dispose() {
  if (accessible_ != nullptr) g_object_unref(std::exchange(accessible_, nullptr));
}

AXUIElementRef make_element(AtspiAccessible* accessible) {
  return platform_cf::as_ref<AXUIElementRef>(platform_cf::create<Element>(accessible));
}

AXError copy_attribute(const Element& element, std::string_view name, CFTypeRef* out) {
  AtspiAccessible* accessible = element.accessible();
  CallScope scope(accessible);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  CFTypeRef value = nullptr;
  ErrorSlot error;
  if (name == "AXRole") {
    std::optional<AtspiRole> role = role_of(accessible);
    States states = states_of(accessible);
    // A removed widget keeps its cached role; its state set tells that it is gone.
    if (role && !states.defunct) {
      std::string_view text =
          mac_role(static_cast<uint32_t>(*role), states.multi_line, is_toplevel(accessible));
      if (!text.empty()) value = platform_cf::make_string(text);
    }
  } else if (name == "AXTitle") {
    value = name_value(atspi_accessible_get_name(accessible, error.out()), error, false);
  } else if (name == "AXDescription") {
    value = name_value(atspi_accessible_get_description(accessible, error.out()), error, false);
  } else if (name == "AXIdentifier") {
    value = name_value(atspi_accessible_get_accessible_id(accessible, error.out()), error, true);
  } else if (name == "AXValue") {
    value = value_of(accessible);
  } else if (name == "AXSelectedText") {
    if (GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible)); text)
      value = string_value(selected_text(text.get()));
  } else if (name == "AXEnabled") {
    States states = states_of(accessible);
    if (!states.defunct)
      value = states.enabled ? platform_cf::true_boolean() : platform_cf::false_boolean();
  } else if (name == "AXPosition") {
    if (std::optional<AtspiPoint> point = component_point(accessible, false))
      value = platform_cf::make_point(point->x, point->y);
  } else if (name == "AXSize") {
    if (std::optional<AtspiPoint> size = component_point(accessible, true))
      value = platform_cf::make_size(size->x, size->y);
  } else if (name == "AXChildren") {
    value = element_array(accessible);
  } else if (name == "AXWindows") {
    if (!is_application(accessible)) return platform_cf::kAXErrorAttributeUnsupported;
    value = element_array(accessible);
  } else if (name == "AXWindow") {
    if (GRef<AtspiAccessible> window = toplevel_of(accessible); window)
      value = make_element(window.release());
  } else {
    return platform_cf::kAXErrorAttributeUnsupported;
  }
  if (value != nullptr && scope.ran_out()) {
    CFRelease(value);
    return platform_cf::kAXErrorCannotComplete;
  }
  if (value == nullptr) return platform_cf::kAXErrorNoValue;
  *out = value;
  return kAXErrorSuccess;
}

AXError copy_action_names(const Element& element, CFArrayRef* out) {
  AtspiAccessible* accessible = element.accessible();
  CallScope scope(accessible);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  std::vector<CFTypeRef> names;
  if (press_index(accessible))
    names.push_back(platform_cf::make_string(std::string_view("AXPress")));
  *out = platform_cf::as_ref<CFArrayRef>(platform_cf::create<platform_cf::Array>(std::move(names)));
  return kAXErrorSuccess;
}

AXError is_settable(const Element& element, std::string_view name, Boolean* out) {
  AtspiAccessible* accessible = element.accessible();
  CallScope scope(accessible);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  bool settable = false;
  if (name == "AXValue" || name == "AXSelectedText") {
    States states = states_of(accessible);
    settable = !states.defunct && editable(accessible, states);
  }
  if (scope.ran_out()) return platform_cf::kAXErrorCannotComplete;
  *out = settable ? 1 : 0;
  return kAXErrorSuccess;
}

AXError set_attribute(const Element& element, std::string_view name, CFTypeRef value) {
  AtspiAccessible* accessible = element.accessible();
  CallScope scope(accessible);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  if (name != "AXValue" && name != "AXSelectedText")
    return platform_cf::kAXErrorAttributeUnsupported;
  std::optional<std::string> text = utf8_of(value);
  // A D-Bus string cannot hold U+0000: the application would get the text cut there.
  if (!text || text->find('\0') != std::string::npos) return platform_cf::kAXErrorIllegalArgument;
  States states = states_of(accessible);
  if (states.defunct) return platform_cf::kAXErrorInvalidUIElement;
  if (!editable(accessible, states)) return platform_cf::kAXErrorAttributeUnsupported;
  if (!states.enabled) return platform_cf::kAXErrorCannotComplete;
  if (name == "AXSelectedText") return replace_selection(accessible, *text);
  GRef<AtspiEditableText> writer(atspi_accessible_get_editable_text_iface(accessible));
  ErrorSlot error;
  if (!atspi_editable_text_set_text_contents(writer.get(), text->c_str(), error.out()) ||
      error.failed())
    return platform_cf::kAXErrorCannotComplete;
  return kAXErrorSuccess;
}

AXError perform_action(const Element& element, std::string_view action) {
  AtspiAccessible* accessible = element.accessible();
  CallScope scope(accessible);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  if (action != "AXPress") return platform_cf::kAXErrorActionUnsupported;
  std::optional<int> index = press_index(accessible);
  if (!index) return platform_cf::kAXErrorActionUnsupported;
  // GTK accepts the action of an insensitive control and ignores it; say so instead.
  States states = states_of(accessible);
  if (states.defunct) return platform_cf::kAXErrorInvalidUIElement;
  if (!states.enabled) return platform_cf::kAXErrorCannotComplete;
  GRef<AtspiAction> actions(atspi_accessible_get_action_iface(accessible));
  ErrorSlot error;
  if (!actions || !atspi_action_do_action(actions.get(), *index, error.out()) || error.failed())
    return platform_cf::kAXErrorCannotComplete;
  return kAXErrorSuccess;
}

AXError process_id(const Element& element, pid_t* out) {
  CallScope scope(element.accessible());
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  std::optional<pid_t> pid = Bus::get().process_id(element.accessible());
  if (!pid) return platform_cf::kAXErrorInvalidUIElement;
  *out = *pid;
  return kAXErrorSuccess;
}

AXError window_id(const Element& element, CGWindowID* out) {
  AtspiAccessible* accessible = element.accessible();
  CallScope scope(accessible);
  if (scope.blocked()) return platform_cf::kAXErrorCannotComplete;
  if (!is_toplevel(accessible)) return platform_cf::kAXErrorFailure;
  std::optional<unsigned long> window =
      Bus::get().window_id(accessible, [&]() -> std::optional<x11::FrameQuery> {
        std::optional<pid_t> pid = Bus::get().process_id(accessible);
        std::optional<AtspiPoint> position = component_point(accessible, false);
        std::optional<AtspiPoint> size = component_point(accessible, true);
        if (!pid || !position || !size) return std::nullopt;
        x11::FrameQuery query;
        query.pid = *pid;
        ErrorSlot error;
        if (!take_text(atspi_accessible_get_name(accessible, error.out()), &query.title))
          query.title.clear();
        query.extents = {position->x, position->y, size->x, size->y};
        return query;
      });
  if (!window || *window == 0 || *window > UINT32_MAX) return platform_cf::kAXErrorFailure;
  *out = static_cast<CGWindowID>(*window);
  return kAXErrorSuccess;
}

}  // namespace platform_linux
