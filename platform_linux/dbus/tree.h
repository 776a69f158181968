// What a reply of many objects with some properties each (a((so)a{sv}), Collection.GetTree's) is
// read into straight from the message: one small record per object, holding only the properties
// asked and only in the types asked, never a value tree of the whole reply. Plain values, so
// that the readers of the records see no message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace platform_linux::dbus {

// An object reference, (so).
struct ObjectRef {
  std::string name;
  std::string path;
};
// Four 32-bit numbers, (iiii) or (uuuu); unsigned words are kept as the int32 of the same bits.
using Quad = std::array<int32_t, 4>;

// One property value: nothing when the object carries the property in a type not asked for.
using TreeValue = std::variant<std::monostate, std::string, int32_t, double, ObjectRef, Quad>;

// A property asked for: its key, as the reply spells it, and the types it is taken in (any of
// "s", "i", "d", "(so)", "(iiii)", "(uuuu)"; a value of any other type is not taken).
struct TreeKey {
  std::string name;
  std::vector<std::string> types;
};

// What is read: entries of `connection` only (a unique name; the others are stepped over
// uncopied), none whose path is `no_object`, at most `objects` of them; of each the first
// `properties` entries of its dictionary are looked at, and of those the first of each key.
struct TreeShape {
  std::string connection;
  std::string no_object;
  std::vector<TreeKey> keys;
  std::size_t objects = 0;
  std::size_t properties = 0;
};

struct TreeProperty {
  uint8_t key = 0;  // the index in TreeShape::keys
  TreeValue value;
};
struct TreeObject {
  std::string path;
  std::vector<TreeProperty> properties;  // in the reply's order

  // The property with key `key`, if the object carries it (of any type); null otherwise.
  const TreeValue* find(std::size_t key) const {
    for (const TreeProperty& property : properties)
      if (property.key == key) return &property.value;
    return nullptr;
  }
};

}  // namespace platform_linux::dbus
