/*
 * Turns the body of a received sd-bus message into GVariants, or straight into records of a wanted
 * tree shape, and writes GVariant arguments into an outgoing message. Both readers first compare
 * the message's signature with the type they expect, then rewind it and hand it to one Reader,
 * which walks it front to back and adds up what it has taken against the caller's limits. An
 * oversized string is cut and the surplus of a long array is stepped over, but other breaches
 * (depth, total size, path length) refuse the whole body. The writing half mirrors this as a
 * recursion over the argument tuple's children, without limits.
 */
#include "platform_linux/dbus/message.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform_linux::dbus {
namespace {

// A one-pass cursor over a message whose position lives in the sd_bus_message itself, so the order
// of calls is the order of the wire. A failed read may leave the message inside a container; there
// is no way back, and callers give up the whole body on the first null or false.
class Reader {
 public:
  Reader(sd_bus_message* message, const Limits& limits) : message_(message), limits_(limits) {}
  std::size_t bytes() const { return bytes_; }

  // The next complete value of the message as a floating GVariant, or null when it passes a
  // limit or cannot be read.
  GVariant* value(int depth) {
    // Peeking does not move the cursor. It gives 0 at the end of the current container, so asking
    // for a value where none is left yields null just as an error does.
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message_, &type, &contents) <= 0) return nullptr;
    switch (type) {
      case SD_BUS_TYPE_BYTE:
        return basic<uint8_t>(type, g_variant_new_byte);
      case SD_BUS_TYPE_BOOLEAN: {
        // sd-bus writes a boolean as an int, so a one-byte bool here would be overrun. It is
        // charged as sizeof(int), like the other words.
        int value = 0;
        if (!read(type, &value, sizeof value)) return nullptr;
        return g_variant_new_boolean(value != 0);
      }
      case SD_BUS_TYPE_INT16:
        return basic<int16_t>(type, g_variant_new_int16);
      case SD_BUS_TYPE_UINT16:
        return basic<uint16_t>(type, g_variant_new_uint16);
      case SD_BUS_TYPE_INT32:
        return basic<int32_t>(type, g_variant_new_int32);
      case SD_BUS_TYPE_UINT32:
        return basic<uint32_t>(type, g_variant_new_uint32);
      case SD_BUS_TYPE_INT64:
        return basic<int64_t>(type, g_variant_new_int64);
      case SD_BUS_TYPE_UINT64:
        return basic<uint64_t>(type, g_variant_new_uint64);
      case SD_BUS_TYPE_DOUBLE:
        return basic<double>(type, g_variant_new_double);
      case SD_BUS_TYPE_STRING:
        return string();
      case SD_BUS_TYPE_OBJECT_PATH:
      case SD_BUS_TYPE_SIGNATURE:
        return name(type);
      case SD_BUS_TYPE_ARRAY:
        return array(contents, depth);
      case SD_BUS_TYPE_STRUCT:
      case SD_BUS_TYPE_DICT_ENTRY:
        return group(type, contents, depth);
      case SD_BUS_TYPE_VARIANT:
        return variant(contents, depth);
      default:  // a file descriptor, or anything else no reply of ours carries
        return nullptr;
    }
  }

 private:
  // The total only grows, so once the limit is passed later charges fail too. Reaching reply_bytes
  // exactly is still allowed. The charge comes after sd-bus has read the item but before a string
  // or path is copied.
  bool charge(std::size_t bytes) {
    bytes_ += bytes;
    return bytes_ <= limits_.reply_bytes;
  }

  bool read(char type, void* value, std::size_t size) {
    return sd_bus_message_read_basic(message_, type, value) > 0 && charge(size);
  }

  // T has to be exactly as wide as what sd-bus stores for `type`, because the library writes
  // through an untyped pointer. The same width is what gets charged.
  template <typename T, typename Make>
  GVariant* basic(char type, Make make) {
    T value{};
    if (!read(type, &value, sizeof value)) return nullptr;
    return make(value);
  }

  // The next string, of which the first `*kept` bytes are taken; null when it cannot be read.
  const char* text(std::size_t* kept) {
    const char* text = nullptr;
    if (sd_bus_message_read_basic(message_, SD_BUS_TYPE_STRING, &text) <= 0 || text == nullptr)
      return nullptr;
    // Cut before anything is copied: a name of a megabyte costs what a long name does.
    *kept = utf8_prefix(text, std::strlen(text), limits_.string_bytes);
    // The one byte more stands for the terminator a copy needs. Only the kept part is validated,
    // which works because the cut falls between characters.
    if (!charge(*kept + 1) || !g_utf8_validate(text, static_cast<gssize>(*kept), nullptr))
      return nullptr;
    // Points into the message and is not terminated at `*kept`, so callers must use the length. A
    // nonzero byte at text[*kept] is how they can tell that the string was cut.
    return text;
  }

  GVariant* string() {
    std::size_t kept = 0;
    const char* read = text(&kept);
    return read != nullptr ? g_variant_new_take_string(g_strndup(read, kept)) : nullptr;
  }

  // The next object path or signature, whole; null when it cannot be read or is too long.
  const char* checked_name(char type) {
    const char* text = nullptr;
    if (sd_bus_message_read_basic(message_, type, &text) <= 0 || text == nullptr) return nullptr;
    std::size_t length = std::strlen(text);
    // Unlike a string, a path or signature is never shortened: a cut path could still be valid and
    // name another object. A length of exactly path_bytes passes.
    if (length > limits_.path_bytes || !charge(length + 1)) return nullptr;
    const bool valid = type == SD_BUS_TYPE_OBJECT_PATH ? g_variant_is_object_path(text)
                                                       : g_variant_is_signature(text);
    return valid ? text : nullptr;
  }

  GVariant* name(char type) {
    const char* text = checked_name(type);
    if (text == nullptr) return nullptr;
    return type == SD_BUS_TYPE_OBJECT_PATH ? g_variant_new_object_path(text)
                                           : g_variant_new_signature(text);
  }

  // Depth counts containers, not values. For an a{sv} at depth 0 the array is checked at 0, the
  // entry at 1 and the variant at 2, while a plain value inside at 3 is not checked, so
  // limits_.depth must be at least 3 to read it.
  GVariant* array(const char* contents, int depth) {
    if (depth >= limits_.depth || contents == nullptr || !g_variant_type_string_is_valid(contents))
      return nullptr;
    // Copied because it is needed after the elements have been read, both to step over the surplus
    // and to give the finished array its type.
    const std::string element(contents);
    if (sd_bus_message_enter_container(message_, SD_BUS_TYPE_ARRAY, contents) <= 0) return nullptr;
    std::vector<Variant> items;
    int end = 0;
    // The loop must run to the end even when enough items are held, as sd-bus refuses to leave a
    // container with unread members. With array_elements at 3, an array of 5 gives 3 items and two
    // skips, and the reply still counts as good.
    while ((end = sd_bus_message_at_end(message_, 0)) == 0) {
      if (items.size() >= limits_.array_elements) {
        // Beyond the bound: stepped over, never copied.
        if (sd_bus_message_skip(message_, element.c_str()) < 0) return nullptr;
        continue;
      }
      Variant item(value(depth + 1));
      // Charges the pointer held for each element on top of its contents, so many tiny elements
      // are not nearly free. With 8-byte pointers, three single bytes cost 3 * (1 + 8) = 27.
      if (!item || !charge(sizeof(void*))) return nullptr;
      items.push_back(std::move(item));
    }
    if (end < 0 || sd_bus_message_exit_container(message_) < 0) return nullptr;
    return made_array(element, items);
  }

  static GVariant* made_array(const std::string& element, const std::vector<Variant>& items) {
    std::vector<GVariant*> children;
    children.reserve(items.size());
    for (const Variant& item : items) children.push_back(item.get());
    // The element type is given explicitly since an empty array has no child to take it from. The
    // array does not take over this type, so it is freed here.
    GVariantType* type = g_variant_type_new(element.c_str());
    GVariant* made = g_variant_new_array(type, children.data(), children.size());
    g_variant_type_free(type);
    return made;
  }

  // Reads a structure or a dictionary entry, which differ only in what is built at the end. The
  // number of members needs no limit of its own because the signature already fixes it.
  GVariant* group(char type, const char* contents, int depth) {
    if (depth >= limits_.depth || contents == nullptr || *contents == '\0') return nullptr;
    if (sd_bus_message_enter_container(message_, type, contents) <= 0) return nullptr;
    std::vector<Variant> members;
    int end = 0;
    while ((end = sd_bus_message_at_end(message_, 0)) == 0) {
      GVariant* member = value(depth + 1);
      if (member == nullptr) return nullptr;
      members.emplace_back(member);
    }
    if (end < 0 || sd_bus_message_exit_container(message_) < 0) return nullptr;
    if (type == SD_BUS_TYPE_DICT_ENTRY) {
      // GLib builds an entry only from a key of a basic type, so this is checked before it is
      // asked to.
      if (members.size() != 2 || !g_variant_type_is_basic(g_variant_get_type(members[0].get())))
        return nullptr;
      return g_variant_new_dict_entry(members[0].get(), members[1].get());
    }
    std::vector<GVariant*> children;
    for (const Variant& member : members) children.push_back(member.get());
    return g_variant_new_tuple(children.data(), children.size());
  }

  GVariant* variant(const char* contents, int depth) {
    if (depth >= limits_.depth || contents == nullptr) return nullptr;
    if (sd_bus_message_enter_container(message_, SD_BUS_TYPE_VARIANT, contents) <= 0)
      return nullptr;
    Variant inner(value(depth + 1));
    // Leaving succeeds only when the one value inside was read to its end, so a partly read
    // variant is refused as well.
    if (!inner || sd_bus_message_exit_container(message_) < 0) return nullptr;
    return g_variant_new_variant(inner.get());
  }

 public:
  // The body's one member, an array of (so)a{sv}, as records of `shape`. Everything is read and
  // charged as value() reads it, at the same depths, so the same replies are refused; only the
  // properties asked, in the types asked, are copied, and anything else is read as a value and
  // let go.
  std::optional<std::vector<TreeObject>> tree(const TreeShape& shape) {
    if (!deeper(0) || !enter(SD_BUS_TYPE_ARRAY, kElement)) return std::nullopt;
    std::vector<TreeObject> objects;
    std::size_t elements = 0;
    int end = 0;
    while ((end = sd_bus_message_at_end(message_, 0)) == 0) {
      if (elements >= limits_.array_elements) {
        if (sd_bus_message_skip(message_, kElement) < 0) return std::nullopt;
        continue;
      }
      // Counts every entry read, whether or not it becomes a record, so entries of other
      // connections use up array_elements too. The limit on records kept is shape.objects, applied
      // in tree_entry().
      ++elements;
      if (!tree_entry(shape, &objects) || !charge(sizeof(void*))) return std::nullopt;
    }
    if (end < 0 || sd_bus_message_exit_container(message_) < 0) return std::nullopt;
    return objects;
  }

 private:
  static constexpr const char* kElement = "((so)a{sv})";  // an entry of the array
  static constexpr const char* kEntry = "(so)a{sv}";      // its members

  // The same test array(), group() and variant() make, with the depth written out by the caller:
  // array 0, its entry 1, reference and dictionary 2, dictionary entry 3, variant 4, the value
  // inside 5.
  bool deeper(int depth) const { return depth < limits_.depth; }
  bool enter(char type, const char* contents) {
    return sd_bus_message_enter_container(message_, type, contents) > 0;
  }
  bool leave() { return sd_bus_message_exit_container(message_) >= 0; }

  // One object of the array (depth 1): its reference, then its dictionary.
  bool tree_entry(const TreeShape& shape, std::vector<TreeObject>* objects) {
    if (!deeper(1) || !enter(SD_BUS_TYPE_STRUCT, kEntry)) return false;
    std::size_t kept = 0;
    const char* name = nullptr;
    const char* path = nullptr;
    if (!deeper(2) || !enter(SD_BUS_TYPE_STRUCT, "so") || (name = text(&kept)) == nullptr ||
        (path = checked_name(SD_BUS_TYPE_OBJECT_PATH)) == nullptr || !leave())
      return false;
    // A cut name is no unique name.
    const bool own = name[kept] == '\0' && std::string_view(name, kept) == shape.connection &&
                     path != shape.no_object && objects->size() < shape.objects;
    // Stays null for an entry that is not wanted. Its dictionary is read all the same, which moves
    // the cursor to the next entry and keeps refusals independent of what was asked for.
    TreeObject* object = nullptr;
    if (own) {
      objects->emplace_back();
      // Valid for this call only: the next record added to the vector may move this one.
      object = &objects->back();
      object->path = path;
      // Room for all it may take, then no more than it took: thousands of records are alive
      // together, and growing each by doubling would leave most of them half empty.
      object->properties.reserve(std::min(shape.properties, shape.keys.size()));
    }
    if (!deeper(2) || !enter(SD_BUS_TYPE_ARRAY, "{sv}")) return false;
    std::size_t entries = 0;
    int end = 0;
    while ((end = sd_bus_message_at_end(message_, 0)) == 0) {
      if (entries >= limits_.array_elements) {
        if (sd_bus_message_skip(message_, "{sv}") < 0) return false;
        continue;
      }
      // The bound is on the position in the dictionary, not on how many were kept. With
      // shape.properties at 2, an asked key in third place is read and let go.
      TreeObject* taking = entries < shape.properties ? object : nullptr;
      ++entries;
      if (!tree_property(shape, taking) || !charge(sizeof(void*))) return false;
    }
    if (object != nullptr) object->properties.shrink_to_fit();
    // Two containers are open here, the dictionary and the entry around it, and they are left in
    // that order.
    return end > 0 && leave() && leave();
  }

  // One entry of an object's dictionary (depth 3), kept in `object` (when given) if its key is
  // asked and not met before on it.
  bool tree_property(const TreeShape& shape, TreeObject* object) {
    if (!deeper(3) || !enter(SD_BUS_TYPE_DICT_ENTRY, "sv")) return false;
    std::size_t kept = 0;
    const char* key = text(&kept);
    char type = 0;
    const char* contents = nullptr;
    if (key == nullptr || sd_bus_message_peek_type(message_, &type, &contents) <= 0 ||
        type != SD_BUS_TYPE_VARIANT || contents == nullptr || !deeper(4) ||
        !enter(SD_BUS_TYPE_VARIANT, contents))
      return false;
    // An index equal to the number of keys means that nothing is to be kept. It drops below that
    // only when `object` is given, which is why `object` can be used without a test once `wanted`
    // holds.
    std::size_t asked = shape.keys.size();
    if (object != nullptr && key[kept] == '\0') {
      // The index is stored in a uint8_t, so keys past position 255 are never matched.
      for (std::size_t k = 0; k < shape.keys.size() && k <= UINT8_MAX; ++k)
        if (shape.keys[k].name == std::string_view(key, kept)) {
          // The first entry for a key wins. A repeated one goes back to the "nothing kept" index,
          // and its value is still read and charged.
          asked = object->find(k) == nullptr ? k : shape.keys.size();
          break;
        }
    }
    TreeValue value;
    const bool wanted = asked < shape.keys.size();
    const std::vector<std::string>* types = wanted ? &shape.keys[asked].types : nullptr;
    if (types != nullptr && std::find(types->begin(), types->end(), contents) != types->end()) {
      std::optional<TreeValue> read = typed(contents);
      if (!read) return false;
      value = std::move(*read);
    } else {
      // The local `value` hides the method, hence `this->`. An asked key whose type is not listed
      // also comes here and is then stored with an empty value, so it counts as met: if only "s"
      // is taken and an "i" arrives first, a later "s" for that key is ignored.
      Variant let_go(this->value(5));
      if (!let_go) return false;
    }
    if (wanted) object->properties.push_back({static_cast<uint8_t>(asked), std::move(value)});
    // The first test is on the variant, which must be used up. Then the variant and the dictionary
    // entry are left.
    return sd_bus_message_at_end(message_, 0) > 0 && leave() && leave();
  }

  // A property's value (depth 5) of one of the types taken; monostate for a type not taken,
  // nothing when it cannot be read.
  std::optional<TreeValue> typed(std::string_view type) {
    std::size_t kept = 0;
    if (type == "s") {
      const char* read = text(&kept);
      if (read == nullptr) return std::nullopt;
      return TreeValue(std::string(read, kept));
    }
    if (type == "i") {
      int32_t number = 0;
      if (!read(SD_BUS_TYPE_INT32, &number, sizeof number)) return std::nullopt;
      return TreeValue(number);
    }
    if (type == "d") {
      double number = 0;
      if (!read(SD_BUS_TYPE_DOUBLE, &number, sizeof number)) return std::nullopt;
      return TreeValue(number);
    }
    if (type == "(so)") {
      const char* name = nullptr;
      const char* path = nullptr;
      if (!deeper(5) || !enter(SD_BUS_TYPE_STRUCT, "so") || (name = text(&kept)) == nullptr ||
          (path = checked_name(SD_BUS_TYPE_OBJECT_PATH)) == nullptr || !leave())
        return std::nullopt;
      return TreeValue(ObjectRef{std::string(name, kept), path});
    }
    if (type == "(iiii)" || type == "(uuuu)") {
      const char word = type[1] == 'i' ? SD_BUS_TYPE_INT32 : SD_BUS_TYPE_UINT32;
      if (!deeper(5) || !enter(SD_BUS_TYPE_STRUCT, word == SD_BUS_TYPE_INT32 ? "iiii" : "uuuu"))
        return std::nullopt;
      Quad quad{};
      for (int32_t& number : quad) {
        uint32_t bits = 0;  // either word has these four bytes
        if (!read(word, &bits, sizeof bits)) return std::nullopt;
        // Unsigned words are kept by their bits: 4294967295 from a (uuuu) is stored as -1, and
        // casting back to uint32_t restores it.
        number = static_cast<int32_t>(bits);
      }
      if (!leave()) return std::nullopt;
      return TreeValue(quad);
    }
    Variant let_go(value(5));
    if (!let_go) return std::nullopt;
    return TreeValue();
  }

  sd_bus_message* message_;
  // Held by reference, so the limits must outlive the reader.
  const Limits& limits_;
  // Counts what was kept plus the pointer charges, not the size on the wire: a cut string adds
  // only its kept part, and skipped elements add nothing.
  std::size_t bytes_ = 0;
};

// Declared ahead because append_children() and append_value() call each other for nested values.
bool append_value(sd_bus_message* message, GVariant* value);

bool append_children(sd_bus_message* message, GVariant* value) {
  const gsize count = g_variant_n_children(value);
  for (gsize i = 0; i < count; ++i) {
    Variant child(g_variant_get_child_value(value, i));
    if (!append_value(message, child.get())) return false;
  }
  return true;
}

// `contents` is the signature inside the container, without its own brackets or leading "a". When
// a child fails the container stays open, so the message cannot be used after false.
bool append_container(sd_bus_message* message, char type, const std::string& contents,
                      GVariant* value) {
  return sd_bus_message_open_container(message, type, contents.c_str()) >= 0 &&
         append_children(message, value) && sd_bus_message_close_container(message) >= 0;
}

// For numbers sd-bus wants a pointer to the value, for strings the character pointer itself, which
// is why the string types do not go through here. Callers name T explicitly to fix the width that
// sd-bus will read.
template <typename T>
bool append_basic(sd_bus_message* message, char type, T value) {
  return sd_bus_message_append_basic(message, type, &value) >= 0;
}

bool append_value(sd_bus_message* message, GVariant* value) {
  const std::string type(g_variant_get_type_string(value));
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
      return append_basic<int>(message, SD_BUS_TYPE_BOOLEAN, g_variant_get_boolean(value) ? 1 : 0);
    case G_VARIANT_CLASS_BYTE:
      return append_basic<uint8_t>(message, SD_BUS_TYPE_BYTE, g_variant_get_byte(value));
    case G_VARIANT_CLASS_INT16:
      return append_basic<int16_t>(message, SD_BUS_TYPE_INT16, g_variant_get_int16(value));
    case G_VARIANT_CLASS_UINT16:
      return append_basic<uint16_t>(message, SD_BUS_TYPE_UINT16, g_variant_get_uint16(value));
    case G_VARIANT_CLASS_INT32:
      return append_basic<int32_t>(message, SD_BUS_TYPE_INT32, g_variant_get_int32(value));
    case G_VARIANT_CLASS_UINT32:
      return append_basic<uint32_t>(message, SD_BUS_TYPE_UINT32, g_variant_get_uint32(value));
    case G_VARIANT_CLASS_INT64:
      return append_basic<int64_t>(message, SD_BUS_TYPE_INT64, g_variant_get_int64(value));
    case G_VARIANT_CLASS_UINT64:
      return append_basic<uint64_t>(message, SD_BUS_TYPE_UINT64, g_variant_get_uint64(value));
    case G_VARIANT_CLASS_DOUBLE:
      return append_basic<double>(message, SD_BUS_TYPE_DOUBLE, g_variant_get_double(value));
    case G_VARIANT_CLASS_STRING:
      return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING,
                                         g_variant_get_string(value, nullptr)) >= 0;
    case G_VARIANT_CLASS_OBJECT_PATH:
      return sd_bus_message_append_basic(message, SD_BUS_TYPE_OBJECT_PATH,
                                         g_variant_get_string(value, nullptr)) >= 0;
    case G_VARIANT_CLASS_SIGNATURE:
      return sd_bus_message_append_basic(message, SD_BUS_TYPE_SIGNATURE,
                                         g_variant_get_string(value, nullptr)) >= 0;
    case G_VARIANT_CLASS_VARIANT: {
      Variant inner(g_variant_get_variant(value));
      // The outer type string is only "v", so the signature inside has to come from the inner
      // value.
      return sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT,
                                           g_variant_get_type_string(inner.get())) >= 0 &&
             append_value(message, inner.get()) && sd_bus_message_close_container(message) >= 0;
    }
    case G_VARIANT_CLASS_ARRAY:
      // Taking the signature from the type rather than from a child lets empty arrays through:
      // "a{sv}" gives "{sv}" with no entry present. Structures and entries lose both brackets,
      // "(so)" becoming "so".
      return append_container(message, SD_BUS_TYPE_ARRAY, type.substr(1), value);
    case G_VARIANT_CLASS_TUPLE:
      // D-Bus has no empty structure.
      return type.size() > 2 &&
             append_container(message, SD_BUS_TYPE_STRUCT, type.substr(1, type.size() - 2), value);
    case G_VARIANT_CLASS_DICT_ENTRY:
      return append_container(message, SD_BUS_TYPE_DICT_ENTRY, type.substr(1, type.size() - 2),
                              value);
    default:  // maybe types and handles have no place in our calls
      return false;
  }
}

}  // namespace

std::size_t utf8_prefix(const char* text, std::size_t length, std::size_t bytes) {
  if (length <= bytes) return length;
  // text[cut] is the first byte to be dropped. For "abc" followed by the two bytes C3 A9 and a
  // bound of 4, text[4] is A9, a continuation byte, so the cut moves to 3 and the whole character
  // goes. A length within the bound returns before this.
  std::size_t cut = bytes;
  // Back over continuation bytes to the start of the character the bound falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::optional<Variant> read_body(sd_bus_message* message, const GVariantType* expected,
                                 const Limits& limits, std::size_t* bytes) {
  // GLib's type string is not terminated at the end of the type, so its length has to be passed
  // along.
  const std::string wanted(g_variant_type_peek_string(expected),
                           g_variant_type_get_string_length(expected));
  if (wanted.size() < 2 || wanted.front() != '(' || wanted.back() != ')') return std::nullopt;
  const char* signature = sd_bus_message_get_signature(message, 1);
  if (signature == nullptr) signature = "";
  // A message signature has no outer parentheses, so "(sa{sv})" is compared as "sa{sv}", and "()"
  // matches an empty body. A mismatch is refused before any of the body is read.
  if (wanted.compare(1, wanted.size() - 2, signature) != 0) return std::nullopt;
  if (sd_bus_message_rewind(message, 1) < 0) return std::nullopt;
  Reader reader(message, limits);
  std::vector<Variant> members;
  int end = 0;
  // The 1 asks about the whole message rather than the current container. Members start at depth
  // 0, so the tuple around them does not use up a level.
  while ((end = sd_bus_message_at_end(message, 1)) == 0) {
    GVariant* member = reader.value(0);
    if (member == nullptr) return std::nullopt;
    members.emplace_back(member);
  }
  if (end < 0) return std::nullopt;
  std::vector<GVariant*> children;
  for (const Variant& member : members) children.push_back(member.get());
  Variant body(g_variant_new_tuple(children.data(), children.size()));
  if (!g_variant_is_of_type(body.get(), expected)) return std::nullopt;
  // Added to the caller's count, not assigned, so one counter can run over several replies. It is
  // left untouched when the body is refused.
  if (bytes != nullptr) *bytes += reader.bytes();
  return body;
}

std::optional<std::vector<TreeObject>> read_tree(sd_bus_message* message, const TreeShape& shape,
                                                 const Limits& limits, std::size_t* bytes) {
  const char* signature = sd_bus_message_get_signature(message, 1);
  const std::string_view wanted(kTreeType);
  if (signature == nullptr || wanted.substr(1, wanted.size() - 2) != signature ||
      sd_bus_message_rewind(message, 1) < 0)
    return std::nullopt;
  Reader reader(message, limits);
  std::optional<std::vector<TreeObject>> objects = reader.tree(shape);
  // The signature allows a single member, so after the array the message must be at its end; an
  // error from the test refuses the reply too.
  if (!objects || sd_bus_message_at_end(message, 1) <= 0) return std::nullopt;
  if (bytes != nullptr) *bytes += reader.bytes();
  return objects;
}

// Null means a call without arguments. The tuple only groups them: its children become separate
// members of the body and no structure is written, so "()" adds nothing and succeeds. After false,
// part of the arguments may already be in the message.
bool append_arguments(sd_bus_message* message, GVariant* arguments) {
  if (arguments == nullptr) return true;
  if (!g_variant_is_of_type(arguments, G_VARIANT_TYPE_TUPLE)) return false;
  return append_children(message, arguments);
}

}  // namespace platform_linux::dbus
