// Every method and property the accessibility client asks for, in one table: interface, member,
// argument and reply types, whether it only reads, and who serves it. A call is made from its
// entry, never from names and types spelled at the call site, so the reply type checked is the
// one declared here and a call whose arguments do not fit its entry is never sent.
//
// Who serves what was measured on Debian 12 (GTK 3 and Firefox and LibreOffice through the ATK
// bridge 2.46, GTK 4.8, Qt 6.4 and 5.15); see platform_linux/README.md.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform_linux::protocol {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";
inline constexpr const char* kCache = "org.a11y.atspi.Cache";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kTable = "org.a11y.atspi.Table";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kDaemon = "org.freedesktop.DBus";
inline constexpr const char* kLauncher = "org.a11y.Bus";

// Who answers a call, as bits.
enum Server : uint32_t {
  kAtkBridge = 1u << 0,  // GTK 3, Firefox, LibreOffice
  // The ATK bridge once some client registered for events or asked the application's bus
  // address: before that it answers that it has no such method.
  kActivatedAtkBridge = 1u << 1,
  kGtk4 = 1u << 2,
  kQt = 1u << 3,
  kBusDaemon = 1u << 4,
  kRegistry = 1u << 5,     // org.a11y.atspi.Registry, on the accessibility bus
  kBusLauncher = 1u << 6,  // org.a11y.Bus, on the session bus
};
inline constexpr uint32_t kEveryToolkit = kAtkBridge | kGtk4 | kQt;

// A read may be kept for the epoch; anything else may change the application, and what the
// epoch read before it is forgotten.
enum class Effect { read, change };

struct Method {
  const char* interface;
  const char* member;
  const char* arguments;  // a tuple type; "()" for none
  const char* reply;      // a tuple type
  Effect effect;
  uint32_t served;  // Server bits; 0: never asked of anyone
  bool reads() const { return effect == Effect::read; }
  const GVariantType* reply_type() const { return G_VARIANT_TYPE(reply); }
};

// A property, read with Properties.Get: the reply is (v), holding `type`.
struct Property {
  const char* interface;
  const char* name;
  const char* type;  // one complete type
  uint32_t served;
  // The type Collection.GetTree carries it in, where that is another.
  const char* tree_type = nullptr;
};

// clang-format off
// Accessible.
inline constexpr Method kGetRole{kAccessible, "GetRole", "()", "(u)", Effect::read, kEveryToolkit};
inline constexpr Method kGetState{kAccessible, "GetState", "()", "(au)", Effect::read, kEveryToolkit};
inline constexpr Method kGetInterfaces{kAccessible, "GetInterfaces", "()", "(as)", Effect::read, kEveryToolkit};
inline constexpr Method kGetChildAtIndex{kAccessible, "GetChildAtIndex", "(i)", "((so))", Effect::read, kEveryToolkit};
inline constexpr Method kGetIndexInParent{kAccessible, "GetIndexInParent", "()", "(i)", Effect::read, kEveryToolkit};
// Asked of the registry's root only: the applications registered.
inline constexpr Method kGetChildren{kAccessible, "GetChildren", "()", "(a(so))", Effect::read, kRegistry};
// Component.
inline constexpr Method kGetExtents{kComponent, "GetExtents", "(u)", "((iiii))", Effect::read, kEveryToolkit};
inline constexpr Method kGetAccessibleAtPoint{kComponent, "GetAccessibleAtPoint", "(iiu)", "((so))", Effect::read, kEveryToolkit};
// Text and EditableText.
inline constexpr Method kGetText{kText, "GetText", "(ii)", "(s)", Effect::read, kEveryToolkit};
inline constexpr Method kGetNSelections{kText, "GetNSelections", "()", "(i)", Effect::read, kEveryToolkit};
inline constexpr Method kGetSelection{kText, "GetSelection", "(i)", "(ii)", Effect::read, kEveryToolkit};
inline constexpr Method kDeleteText{kEditableText, "DeleteText", "(ii)", "(b)", Effect::change, kEveryToolkit};
// The length counts bytes.
inline constexpr Method kInsertText{kEditableText, "InsertText", "(isi)", "(b)", Effect::change, kEveryToolkit};
inline constexpr Method kSetTextContents{kEditableText, "SetTextContents", "(s)", "(b)", Effect::change, kEveryToolkit};
// Action.
inline constexpr Method kGetActionName{kAction, "GetName", "(i)", "(s)", Effect::read, kEveryToolkit};
inline constexpr Method kDoAction{kAction, "DoAction", "(i)", "(b)", Effect::change, kEveryToolkit};
// Table.
inline constexpr Method kGetRowAtIndex{kTable, "GetRowAtIndex", "(i)", "(i)", Effect::read, kEveryToolkit};
inline constexpr Method kGetColumnAtIndex{kTable, "GetColumnAtIndex", "(i)", "(i)", Effect::read, kEveryToolkit};
inline constexpr Method kGetAccessibleAt{kTable, "GetAccessibleAt", "(ii)", "((so))", Effect::read, kEveryToolkit};
// Bulk reads. GetTree: properties only, depth first, nothing below an object that manages its
// descendants; GTK 4 and Qt answer an error. GetItems, on /org/a11y/atspi/cache: GTK 4 lists only
// the objects it exported already; Qt answers with another signature (always empty), which the
// reply type turns away.
inline constexpr Method kGetTree{kCollection, "GetTree", "((aiia{ss}iaiiasib)as)", "(a((so)a{sv}))", Effect::read, kAtkBridge};
inline constexpr Method kGetItems{kCache, "GetItems", "()", "(a((so)(so)(so)iiassusau))", Effect::read, kActivatedAtkBridge | kGtk4};
// Properties. GetAll is never sent: Qt 6.4 and 5.15 crash (SIGSEGV) on it for any interface.
inline constexpr Method kGet{kProperties, "Get", "(ss)", "(v)", Effect::read, kEveryToolkit};
inline constexpr Method kGetAll{kProperties, "GetAll", "(s)", "(a{sv})", Effect::read, 0};
// The bus daemon.
inline constexpr Method kGetId{kDaemon, "GetId", "()", "(s)", Effect::read, kBusDaemon};
inline constexpr Method kGetNameOwner{kDaemon, "GetNameOwner", "(s)", "(s)", Effect::read, kBusDaemon};
inline constexpr Method kListNames{kDaemon, "ListNames", "()", "(as)", Effect::read, kBusDaemon};
inline constexpr Method kGetConnectionUnixProcessID{kDaemon, "GetConnectionUnixProcessID", "(s)", "(u)", Effect::read, kBusDaemon};
inline constexpr Method kGetConnectionUnixUser{kDaemon, "GetConnectionUnixUser", "(s)", "(u)", Effect::read, kBusDaemon};
// The accessibility bus's launcher, on the session bus.
inline constexpr Method kGetAddress{kLauncher, "GetAddress", "()", "(s)", Effect::read, kBusLauncher};

inline constexpr Property kName{kAccessible, "Name", "s", kEveryToolkit};
inline constexpr Property kDescription{kAccessible, "Description", "s", kEveryToolkit};
inline constexpr Property kAccessibleId{kAccessible, "AccessibleId", "s", kEveryToolkit};
inline constexpr Property kParent{kAccessible, "Parent", "(so)", kEveryToolkit};
inline constexpr Property kChildCount{kAccessible, "ChildCount", "i", kEveryToolkit};
inline constexpr Property kToolkitName{kApplication, "ToolkitName", "s", kEveryToolkit};
inline constexpr Property kVersion{kApplication, "Version", "s", kEveryToolkit};
inline constexpr Property kCharacterCount{kText, "CharacterCount", "i", kEveryToolkit};
inline constexpr Property kCaretOffset{kText, "CaretOffset", "i", kEveryToolkit};
inline constexpr Property kCurrentValue{kValue, "CurrentValue", "d", kEveryToolkit};
inline constexpr Property kNActions{kAction, "NActions", "i", kEveryToolkit};
inline constexpr Property kNRows{kTable, "NRows", "i", kEveryToolkit};
inline constexpr Property kNColumns{kTable, "NColumns", "i", kEveryToolkit};
// Asked through GetTree only, which marshals the int32 coordinates as unsigned.
inline constexpr Property kScreenExtents{kComponent, "ScreenExtents", "(iiii)", kAtkBridge, "(uuuu)"};

// The whole table, in a fixed order (the reply fuzzer's seeds name entries by their place).
inline constexpr const Method* kMethods[] = {
    &kGetRole, &kGetState, &kGetInterfaces, &kGetChildAtIndex, &kGetIndexInParent, &kGetChildren,
    &kGetExtents, &kGetAccessibleAtPoint, &kGetText, &kGetNSelections, &kGetSelection,
    &kDeleteText, &kInsertText, &kSetTextContents, &kGetActionName, &kDoAction, &kGetRowAtIndex,
    &kGetColumnAtIndex, &kGetAccessibleAt, &kGetTree, &kGetItems, &kGet, &kGetAll, &kGetId,
    &kGetNameOwner, &kListNames, &kGetConnectionUnixProcessID, &kGetConnectionUnixUser,
    &kGetAddress,
};
inline constexpr const Property* kPropertyTable[] = {
    &kName, &kDescription, &kAccessibleId, &kParent, &kChildCount, &kToolkitName, &kVersion,
    &kCharacterCount, &kCaretOffset, &kCurrentValue, &kNActions, &kNRows, &kNColumns,
    &kScreenExtents,
};
// What one Collection.GetTree asks of every object. A property of an interface other than
// Accessible comes only with its interface, so the answer also tells which interfaces an object
// serves. The parent only bounds the depth of what is taken; no child count is asked.
inline constexpr const Property* kTreeProperties[] = {
    &kName, &kDescription, &kAccessibleId, &kParent, &kScreenExtents, &kCharacterCount,
    &kCurrentValue, &kNActions, &kNRows,
};
// clang-format on

// The entry of that interface and member; null when the client never asks it.
const Method* find_method(std::string_view interface, std::string_view member);
const Property* find_property(std::string_view interface, std::string_view name);

// Whether `arguments` (null for none) are of the entry's argument type.
bool fits(const Method& method, GVariant* arguments);
// Whether the entry may be asked at all: someone serves it.
inline bool askable(const Method& method) {
  return method.served != 0;
}

// The arguments of Properties.Get for `property` (floating).
GVariant* get_arguments(const Property& property);

// The name Collection.GetTree knows a property by: an Accessible one bare ("Name"), any other
// after its interface's last name ("Component.ScreenExtents").
std::string tree_key(const Property& property);

}  // namespace platform_linux::protocol
