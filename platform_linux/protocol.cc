/*
 * Looks up entries of the protocol tables and derives from an entry its argument check, its
 * Properties.Get arguments and its GetTree key.
 */
#include "platform_linux/protocol.h"

#include <string>
#include <string_view>

namespace platform_linux::protocol {

// A match does not mean the call may be sent: GetAll is found here although its served is 0, so
// askable is a separate test.
const Method* find_method(std::string_view interface, std::string_view member) {
  for (const Method* method : kMethods)
    if (interface == method->interface && member == method->member) return method;
  return nullptr;
}

const Property* find_property(std::string_view interface, std::string_view name) {
  for (const Property* property : kPropertyTable)
    if (interface == property->interface && name == property->name) return property;
  return nullptr;
}

bool fits(const Method& method, GVariant* arguments) {
  if (arguments == nullptr) return std::string_view(method.arguments) == "()";
  return std::string_view(g_variant_get_type_string(arguments)) == method.arguments;
}

GVariant* get_arguments(const Property& property) {
  return g_variant_new("(ss)", property.interface, property.name);
}

// For example, org.a11y.atspi.Text with CaretOffset gives "Text.CaretOffset".
std::string tree_key(const Property& property) {
  const std::string_view interface(property.interface);
  if (interface == kAccessible) return property.name;
  return std::string(interface.substr(interface.rfind('.') + 1)) + "." + property.name;
}

}  // namespace platform_linux::protocol
