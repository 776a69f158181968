// A Collection.GetTree reply read straight into records (dbus::read_tree), from messages built by
// hand: what is taken, what is cut, and that it refuses exactly the replies the value reader
// (read_body) refuses, charging the same bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform_linux/dbus/message.h"
#include "platform_linux/dbus/tree.h"

namespace {

using platform_linux::dbus::Limits;
using platform_linux::dbus::ObjectRef;
using platform_linux::dbus::Quad;
using platform_linux::dbus::TreeObject;
using platform_linux::dbus::TreeShape;
using platform_linux::dbus::TreeValue;

// Its length matters as well as its text: the case that bounds strings to 5 bytes relies on
// ":1.42zzz" being cut to exactly this name.
constexpr const char* kSelf = ":1.42";
constexpr const char* kNull = "/org/a11y/atspi/null";

// A bus object that messages can be made on (a client that never finishes its handshake).
class Factory {
 public:
  // A failure at either step leaves `bus_` null rather than throwing; make() then returns null and
  // read() reports it as a test failure. The bus takes over fds[0] once it is set, while fds[1]
  // stays with the factory, so the handshake has an open peer that never answers.
  Factory() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    other_ = fds[1];
    // The descriptor has to be set before the start. sd_bus_unref returns null, so this both
    // releases a half-made bus and marks the factory as unusable.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_fd(bus_, fds[0], fds[0]) < 0 || sd_bus_start(bus_) < 0)
      bus_ = sd_bus_unref(bus_);
  }
  // Closes without flushing, which suits messages that are built and read here but never sent. A
  // null bus is accepted, so this also serves a factory whose setup failed.
  ~Factory() {
    sd_bus_close_unref(bus_);
    if (other_ >= 0) close(other_);
  }
  // A copy would release the same bus and close the same descriptor a second time.
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // A sealed message whose body `write` appends, ready to be read.
  sd_bus_message* make(const std::function<void(sd_bus_message*)>& write) {
    sd_bus_message* message = nullptr;
    if (bus_ == nullptr ||
        sd_bus_message_new_method_call(bus_, &message, nullptr, "/t", "test.Tree", "Get") < 0)
      return nullptr;
    write(message);
    // Sealing ends the writing and makes the message readable; it fails if `write` left a
    // container open. The counter is raised before use because a D-Bus serial must not be zero. On
    // success the caller owns the message and has to unref it, as read() does.
    if (sd_bus_message_seal(message, ++cookie_, 0) < 0) return sd_bus_message_unref(message);
    return message;
  }

 private:
  sd_bus* bus_ = nullptr;
  int other_ = -1;
  uint64_t cookie_ = 0;
};

// Appends one entry of the tree: an object, then its properties, each written by its own
// function inside the variant it opens.
struct Property {
  std::string key;
  // The signature of the variant's content, which has to match what `value` appends.
  std::string type;
  // Runs between the opening and the closing of the variant, so it must append one complete value
  // and close whatever containers it opens itself.
  std::function<void(sd_bus_message*)> value;
};
void object(sd_bus_message* m, const char* name, const std::string& path,
            const std::vector<Property>& properties) {
  EXPECT_GE(sd_bus_message_open_container(m, 'r', "(so)a{sv}"), 0);
  EXPECT_GE(sd_bus_message_append(m, "(so)", name, path.c_str()), 0);
  EXPECT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
  // Entries go out in the given order and repeated keys are kept, which the cases on duplicate
  // keys and on the property bound depend on.
  for (const Property& property : properties) {
    EXPECT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
    EXPECT_GE(sd_bus_message_append_basic(m, 's', property.key.c_str()), 0);
    EXPECT_GE(sd_bus_message_open_container(m, 'v', property.type.c_str()), 0);
    property.value(m);
    // Containers close in the reverse order of opening: here the variant, then its dictionary
    // entry; after the loop the array, then the object's struct.
    EXPECT_GE(sd_bus_message_close_container(m), 0);
    EXPECT_GE(sd_bus_message_close_container(m), 0);
  }
  EXPECT_GE(sd_bus_message_close_container(m), 0);
  EXPECT_GE(sd_bus_message_close_container(m), 0);
}
// If `objects` appends nothing, the body still holds an empty array with the tree's signature.
// That is a valid tree, unlike a body with nothing in it, which is refused.
void tree(sd_bus_message* m, const std::function<void()>& objects) {
  EXPECT_GE(sd_bus_message_open_container(m, 'a', "((so)a{sv})"), 0);
  objects();
  EXPECT_GE(sd_bus_message_close_container(m), 0);
}

Property text(const std::string& key, const std::string& value) {
  // The text is captured by value because the writer runs later, when the table's case is read,
  // and the argument may be gone by then.
  return {key, "s", [value](sd_bus_message* m) {
            EXPECT_GE(sd_bus_message_append_basic(m, 's', value.c_str()), 0);
          }};
}
Property number(const std::string& key, int32_t value) {
  return {key, "i", [value](sd_bus_message* m) {
            // For numbers sd-bus wants the address of the value, whereas for strings it takes the
            // character pointer itself.
            EXPECT_GE(sd_bus_message_append_basic(m, 'i', &value), 0);
          }};
}
Property unsigned_number(const std::string& key, uint32_t value) {
  return {key, "u", [value](sd_bus_message* m) {
            EXPECT_GE(sd_bus_message_append_basic(m, 'u', &value), 0);
          }};
}
Property real(const std::string& key, double value) {
  return {key, "d", [value](sd_bus_message* m) {
            EXPECT_GE(sd_bus_message_append_basic(m, 'd', &value), 0);
          }};
}
// The writer keeps the two pointers, not copies of the text, so both strings must outlive the case
// that holds this property.
Property reference(const std::string& key, const char* name, const char* path) {
  return {key, "(so)",
          [=](sd_bus_message* m) { EXPECT_GE(sd_bus_message_append(m, "(so)", name, path), 0); }};
}
Property words(const std::string& key, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return {key, "(uuuu)",
          [=](sd_bus_message* m) { EXPECT_GE(sd_bus_message_append(m, "(uuuu)", a, b, c, d), 0); }};
}
Property box(const std::string& key, int32_t a, int32_t b, int32_t c, int32_t d) {
  return {key, "(iiii)",
          [=](sd_bus_message* m) { EXPECT_GE(sd_bus_message_append(m, "(iiii)", a, b, c, d), 0); }};
}
// A value of `levels` variants inside one another around a string.
Property nested(const std::string& key, int levels) {
  // The levels come on top of the variant that object() opens. With 3, the loop opens two and the
  // final append writes the third together with its string, so four variants surround "deep".
  return {key, "v", [levels](sd_bus_message* m) {
            for (int i = 1; i < levels; ++i)
              EXPECT_GE(sd_bus_message_open_container(m, 'v', "v"), 0);
            EXPECT_GE(sd_bus_message_append(m, "v", "s", "deep"), 0);
            for (int i = 1; i < levels; ++i) EXPECT_GE(sd_bus_message_close_container(m), 0);
          }};
}

// The shape the backend asks with, in small: a text, a reference, extents either way, a count.
TreeShape shape(std::size_t objects = 8, std::size_t properties = 8) {
  TreeShape shape;
  shape.connection = kSelf;
  shape.no_object = kNull;
  // The order is significant: a record names a property by its position here, and spelled() looks
  // its label up by that number. Each key lists the signatures it accepts, which is why extents
  // can come as signed or unsigned words.
  shape.keys = {{"Name", {"s"}},
                {"Parent", {"(so)"}},
                {"Component.ScreenExtents", {"(iiii)", "(uuuu)"}},
                {"Text.CharacterCount", {"i"}},
                {"Value.CurrentValue", {"d"}}};
  shape.objects = objects;
  shape.properties = properties;
  return shape;
}
enum Key : uint8_t { kName, kParent, kExtents, kCharacters, kValue };

// What a record tells, in a form a table can spell: the path, then key=value per property
// ("key=-" for one of a type not taken).
std::string spelled(const TreeObject& object) {
  static const char* const kKeys[] = {"Name", "Parent", "Extents", "Characters", "Value"};
  std::string out = object.path;
  for (const auto& property : object.properties) {
    // The range check keeps an unexpected key number from reading past the labels; it shows as "?"
    // and fails the comparison instead.
    out += " " + std::string(property.key < 5 ? kKeys[property.key] : "?") + "=";
    const TreeValue& value = property.value;
    if (const auto* s = std::get_if<std::string>(&value)) {
      out += "'" + *s + "'";
    } else if (const auto* i = std::get_if<int32_t>(&value)) {
      out += std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      // std::to_string writes six decimals, so 0.5 is spelled "0.500000" in the expected records.
      out += std::to_string(*d);
    } else if (const auto* r = std::get_if<ObjectRef>(&value)) {
      out += r->name + r->path;
    } else if (const auto* q = std::get_if<Quad>(&value)) {
      out += std::to_string((*q)[0]) + "," + std::to_string((*q)[1]) + "," +
             std::to_string((*q)[2]) + "," + std::to_string((*q)[3]);
    } else {
      out += "-";
    }
  }
  return out;
}

struct Read {
  std::optional<std::vector<std::string>> records;  // spelled; nothing when refused
  bool values = false;                              // whether read_body took it
  std::size_t record_bytes = 0;
  std::size_t value_bytes = 0;
};
// Runs both readers over one message with the same limits, so that any difference lies in the
// readers. Nothing rewinds the message in between: the value reader has to begin at the start of
// the body wherever the first one stopped.
Read read(Factory& factory, const std::function<void(sd_bus_message*)>& write,
          const TreeShape& asked, const Limits& limits) {
  Read out;
  sd_bus_message* message = factory.make(write);
  EXPECT_NE(message, nullptr);
  // Without a message both results stay at "refused", which a refusal case would accept; the
  // expectation above is what makes the test fail.
  if (message == nullptr) return out;
  std::optional<std::vector<TreeObject>> records =
      platform_linux::dbus::read_tree(message, asked, limits, &out.record_bytes);
  if (records) {
    // Engaged before the loop so that an empty tree gives an empty list, distinct from the missing
    // list of a refusal.
    out.records.emplace();
    for (const TreeObject& record : *records) out.records->push_back(spelled(record));
  }
  out.values =
      platform_linux::dbus::read_body(message, G_VARIANT_TYPE(platform_linux::dbus::kTreeType),
                                      limits, &out.value_bytes)
          .has_value();
  sd_bus_message_unref(message);
  return out;
}

using Records = std::optional<std::vector<std::string>>;

TEST(TreeReply, RecordsHoldTheAskedPropertiesOfTheConnectionsObjectsInTheirTypes) {
  Factory factory;
  const std::string euros = [] {
    std::string text;
    for (int i = 0; i < 5; ++i) text += "\xe2\x82\xac";  // three bytes each
    return text;
  }();
  Limits small;
  // Also cuts the euro text: one character takes 3 bytes and two would take 6, so a single one is
  // left.
  small.string_bytes = 5;  // the length of kSelf
  struct Case {
    const char* name;
    std::function<void(sd_bus_message*)> write;
    Records records;
    TreeShape asked = shape();
    Limits limits = Limits();
  };
  const std::vector<Case> cases = {
      {"an empty tree is no object, and no refusal", [](sd_bus_message* m) { tree(m, [] {}); },
       Records(std::vector<std::string>{})},
      {"objects of other connections and the null object are stepped over",
       [](sd_bus_message* m) {
         tree(m, [&] {
           object(m, kSelf, "/w", {text("Name", "window")});
           object(m, ":1.7", "/x", {text("Name", "forged")});
           object(m, "org.a11y.Bus", "/y", {});
           object(m, kSelf, kNull, {text("Name", "none")});
           object(m, kSelf, "/b", {});
         });
       },
       Records{{"/w Name='window'", "/b"}}},
      {"each type as asked; extents of unsigned words are their int32 bits",
       [](sd_bus_message* m) {
         tree(m, [&] {
           object(m, kSelf, "/a",
                  {reference("Parent", kSelf, "/w"),
                   words("Component.ScreenExtents", 4294967295u, 2147483648u, 0u, 2147483647u),
                   number("Text.CharacterCount", 12), real("Value.CurrentValue", 0.5)});
           object(m, kSelf, "/b", {box("Component.ScreenExtents", -5, 6, 7, 8)});
         });
       },
       Records{{"/a Parent=:1.42/w Extents=-1," + std::to_string(INT_MIN) + ",0," +
                    std::to_string(INT_MAX) + " Characters=12 Value=0.500000",
                "/b Extents=-5,6,7,8"}}},
      {"a property of another type is there but not taken, at each place",
       [](sd_bus_message* m) {
         tree(m, [&] {
           // No conversion is made even where the number would fit: a double 3 is not taken as a
           // count, nor an integer 1 as a double.
           object(m, kSelf, "/a",
                  {unsigned_number("Name", 5),
                   text("Parent", "/w"),
                   {"Component.ScreenExtents", "(uuu)",
                    [](sd_bus_message* v) {
                      EXPECT_GE(sd_bus_message_append(v, "(uuu)", 1u, 2u, 3u), 0);
                    }},
                   real("Text.CharacterCount", 3),
                   number("Value.CurrentValue", 1)});
         });
       },
       Records{{"/a Name=- Parent=- Extents=- Characters=- Value=-"}}},
      {"keys not asked, spelled otherwise or met again are left out",
       [](sd_bus_message* m) {
         tree(m, [&] {
           object(m, kSelf, "/a",
                  {text("name", "lower"), text("ChildCount", "x"), text("Name", "first"),
                   text("Name", "second"), number("Name", 3)});
         });
       },
       Records{{"/a Name='first'"}}},
      {"texts are cut at a character boundary; a cut name is no connection's",
       [&](sd_bus_message* m) {
         tree(m, [&] {
           object(m, kSelf, "/a", {text("Name", euros)});
           object(m, ":1.42zzz", "/b", {text("Name", "cut to ours")});
         });
       },
       Records{{"/a Name='\xe2\x82\xac'"}}, shape(), small},
      {"objects past the shape's bound are read but not kept",
       [](sd_bus_message* m) {
         tree(m, [&] {
           for (const char* path : {"/1", "/2", "/3"}) object(m, kSelf, path, {});
         });
       },
       Records{{"/1", "/2"}}, shape(2)},
      {"only the first entries of a dictionary count, whatever their keys",
       [](sd_bus_message* m) {
         tree(m, [&] {
           // With a bound of 2, "Other" and "Name" use up the allowance, so the character count is
           // dropped although just one wanted property was kept.
           object(m, kSelf, "/a",
                  {text("Other", "x"), text("Name", "n"), number("Text.CharacterCount", 4)});
         });
       },
       Records{{"/a Name='n'"}}, shape(8, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = read(factory, c.write, c.asked, c.limits);
    EXPECT_EQ(got.records, c.records);
    EXPECT_TRUE(got.values);
    // Holds even where records leave things out: skipped objects, unwanted keys and cut texts are
    // charged as the value reader charges them.
    EXPECT_EQ(got.record_bytes, got.value_bytes);
  }
}

TEST(TreeReply, RefusesWhatTheValueReaderRefusesAndChargesTheSameBytes) {
  Factory factory;
  // The returned writer owns copies of the properties and the path. The inner lambda may refer to
  // them because tree() calls it at once.
  auto one = [](std::vector<Property> properties, std::string path = "/a") {
    return [=](sd_bus_message* m) { tree(m, [&] { object(m, kSelf, path, properties); }); };
  };
  const auto honest = one({text("Name", "window"), number("Text.CharacterCount", 4),
                           words("Component.ScreenExtents", 1, 2, 3, 4)});
  // What the honest tree charges, so that the byte bound can be set on either side of it.
  Read measured = read(factory, honest, shape(), Limits());
  ASSERT_TRUE(measured.records);
  // Guards the subtraction below, which would wrap round to a huge bound if nothing had been
  // charged.
  ASSERT_GT(measured.value_bytes, 0u);
  Limits exact;
  exact.reply_bytes = measured.value_bytes;
  Limits short_by_one;
  short_by_one.reply_bytes = measured.value_bytes - 1;
  Limits shallow;
  // Two nested variants put the string at 5 + 2 = 7, which is allowed; three put it at 8, which is
  // refused.
  shallow.depth = 7;  // a property's own value lies at depth 5
  Limits three;
  three.array_elements = 3;
  // Grows by "/p" until it is one or two bytes over the bound, staying a well-formed object path,
  // so its length is the reason for the refusal.
  std::string long_path;
  while (long_path.size() <= Limits().path_bytes) long_path += "/p";
  struct Case {
    const char* name;
    std::function<void(sd_bus_message*)> write;
    bool taken;
    Limits limits = Limits();
    std::size_t objects = 0;  // when taken
  };
  const std::vector<Case> cases = {
      {"the byte bound met exactly", honest, true, exact, 1},
      {"the byte bound passed by one", honest, false, short_by_one},
      {"variants nested to the depth bound", one({nested("Other", 2)}), true, shallow, 1},
      {"variants nested one past it", one({nested("Other", 3)}), false, shallow},
      {"a deep value under a wanted key is refused too", one({nested("Name", 3)}), false, shallow},
      {"an object path past its bound", one({}, long_path), false},
      {"a reference path past its bound", one({reference("Parent", kSelf, long_path.c_str())}),
       false},
      {"entries past the array bound are skipped",
       [](sd_bus_message* m) {
         tree(m, [&] {
           for (const char* path : {"/1", "/2", "/3", "/4"}) object(m, kSelf, path, {});
         });
       },
       true, three, 3},
      {"an empty body", [](sd_bus_message*) {}, false},
      {"another element type",
       [](sd_bus_message* m) {
         EXPECT_GE(sd_bus_message_open_container(m, 'a', "(so)"), 0);
         EXPECT_GE(sd_bus_message_append(m, "(so)", kSelf, "/a"), 0);
         EXPECT_GE(sd_bus_message_close_container(m), 0);
       },
       false},
      {"a dictionary of strings",
       [](sd_bus_message* m) {
         // The counts in the arguments are one object and one dictionary entry. The values are
         // plain strings rather than variants, so the signature is not the tree's.
         EXPECT_GE(sd_bus_message_append(m, "a((so)a{ss})", 1, kSelf, "/a", 1, "Name", "x"), 0);
       },
       false},
      {"a member after the tree",
       [&](sd_bus_message* m) {
         // The tree itself is acceptable, so the extra number behind it is what causes the
         // refusal.
         honest(m);
         EXPECT_GE(sd_bus_message_append(m, "u", 1u), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = read(factory, c.write, shape(), c.limits);
    // Both readers are held to the same expected answer, so a change that loosens or tightens just
    // one of them shows up here.
    EXPECT_EQ(got.records.has_value(), c.taken);
    EXPECT_EQ(got.values, c.taken) << "the value reader differs";
    // Byte counts are compared for accepted replies alone; what a reader has charged by the time
    // it refuses is left open.
    if (got.records) {
      EXPECT_EQ(got.records->size(), c.objects);
      EXPECT_EQ(got.record_bytes, got.value_bytes);
    }
  }
}

}  // namespace
