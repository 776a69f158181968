// Reading what the accessibility bus answers: every malformed reply is nothing, never a crash,
// and every count is bounded.
#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <string>
#include <vector>

#include "platform_linux/address.h"
#include "platform_linux/bounds.h"
#include "platform_linux/bus.h"
#include "platform_linux/connect.h"
#include "platform_linux/glib_ref.h"
#include "platform_linux/reply.h"

namespace {

using platform_linux::Variant;
namespace reply = platform_linux::reply;

// A reply as the connection would hand it over, parsed from GVariant text.
Variant parse(const char* text) {
  // No expected type is passed, so the text alone decides it: a bare 43 becomes an int32, and only
  // the uint32 prefix makes it unsigned. Text that does not parse, or has something left over
  // after the value, gives a null value here instead of a message.
  return Variant(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr));
}

// The unique name the readers are told is the connection being read. A reference counts as local
// only when its bus name equals this one.
constexpr const char* kSelf = ":1.42";

TEST(Reply, ReferencesNameOnlyObjectsOfTheSameConnection) {
  struct Case {
    const char* reply;
    std::optional<std::string> path;
  };
  // The first row is the only one accepted. The rows after it vary the bus name, then the path,
  // then the types and the shape of the tuple.
  const std::vector<Case> cases = {
      {"((':1.42', objectpath '/org/a11y/atspi/accessible/7'),)", "/org/a11y/atspi/accessible/7"},
      {"((':1.43', objectpath '/org/a11y/atspi/accessible/7'),)", std::nullopt},
      {"(('org.a11y.atspi.Registry', objectpath '/org/a11y/atspi/accessible/root'),)",
       std::nullopt},
      {"(('', objectpath '/a'),)", std::nullopt},
      {"(('x', objectpath '/a'),)", std::nullopt},
      {"(('1.2', objectpath '/a'),)", std::nullopt},
      {"(('a..b', objectpath '/a'),)", std::nullopt},
      {"(('.1.42', objectpath '/a'),)", std::nullopt},
      {"((':1.42', objectpath '/org/a11y/atspi/null'),)", std::nullopt},
      {"((':1.42', '/org/a11y/atspi/accessible/7'),)", std::nullopt},  // a string, not a path
      {"((':1.42', 7),)", std::nullopt},
      {"(':1.42', objectpath '/a')", std::nullopt},  // not wrapped in the reply tuple
      {"((':1.42', objectpath '/a', 1),)", std::nullopt},
      {"('x',)", std::nullopt},
      {"()", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Variant value = parse(c.reply);
    // Null also reads as nothing, so without this check a typo in a row that expects nothing would
    // pass unnoticed.
    ASSERT_TRUE(value);
    EXPECT_EQ(reply::object_reply(value.get(), kSelf), c.path);
  }
  EXPECT_EQ(reply::object_reply(nullptr, kSelf), std::nullopt);
  // The parent property comes boxed in a variant.
  Variant parent = parse("(<(':1.42', objectpath '/p')>,)");
  // object_property opens one variant and then applies the same connection rule as object_reply,
  // as the next two replies show: a foreign name and a bare string in the box both give nothing.
  EXPECT_EQ(reply::object_property(parent.get(), kSelf), "/p");
  Variant stranger = parse("(<(':1.7', objectpath '/p')>,)");
  EXPECT_EQ(reply::object_property(stranger.get(), kSelf), std::nullopt);
  Variant wrong = parse("(<'/p'>,)");
  EXPECT_EQ(reply::object_property(wrong.get(), kSelf), std::nullopt);
}

TEST(Reply, RolesOutOfRangeAreNoRole) {
  // This constant is one past the highest role, so last - 1 is the largest number accepted and
  // last itself is the first refused.
  const uint32_t last = ATSPI_ROLE_LAST_DEFINED;
  struct Case {
    std::string reply;
    std::optional<uint32_t> role;
  };
  // Both edges of the range are covered, and so are numbers that a narrower type would fold back
  // into it: 256 cut to eight bits would be 0, which is a valid role.
  const std::vector<Case> cases = {
      {"(uint32 0,)", 0},
      {"(uint32 43,)", 43},
      {"(uint32 " + std::to_string(last - 1) + ",)", last - 1},
      {"(uint32 " + std::to_string(last) + ",)", std::nullopt},
      {"(uint32 256,)", std::nullopt},
      {"(uint32 4294967295,)", std::nullopt},
      {"(43,)", std::nullopt},  // int32
      {"('push button',)", std::nullopt},
      {"(uint32 43, uint32 1)", std::nullopt},
      {"uint32 43", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Variant value = parse(c.reply.c_str());
    ASSERT_TRUE(value);
    EXPECT_EQ(reply::role(value.get()), c.role);
  }
}

TEST(Reply, StateSetsShorterThanTwoWordsAreNoStates) {
  struct Case {
    const char* reply;
    std::optional<uint64_t> bits;
  };
  // The first word holds the low 32 bits and the second the high 32, so the words 5 and 1 give 5 +
  // 4294967296 = 4294967301. One uint32 prefix is enough for a whole array because its elements
  // share a type.
  const std::vector<Case> cases = {
      {"(@au [],)", std::nullopt},
      {"([uint32 5],)", std::nullopt},
      {"([uint32 5, 1],)", 5u | (1ull << 32)},
      {"([uint32 5, 1, 4294967295],)", 5u | (1ull << 32)},  // later words are not ours to read
      {"([5, 1],)", std::nullopt},                          // int32 words
      {"(uint32 5,)", std::nullopt},
      {"([uint32 5, 1], 2)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Variant value = parse(c.reply);
    ASSERT_TRUE(value);
    std::optional<reply::States> states = reply::states(value.get());
    // Presence is compared first and must stop the case on a mismatch, because the bits below are
    // read from both optionals.
    ASSERT_EQ(states.has_value(), c.bits.has_value());
    if (states) {
      EXPECT_EQ(states->bits, *c.bits);
    }
  }
  reply::States states{1ull << ATSPI_STATE_DEFUNCT};
  EXPECT_TRUE(states.has(ATSPI_STATE_DEFUNCT));
  EXPECT_FALSE(states.has(ATSPI_STATE_ENABLED));
  // A 64-bit set has bits 0 to 63, and shifting by 64 or more is undefined in C++, so has() must
  // answer false for such numbers without shifting.
  EXPECT_FALSE(states.has(64));
  EXPECT_FALSE(states.has(4000000000u));
}

TEST(Reply, ScalarsAndPropertiesMustHaveTheirType) {
  // Each parsed reply is a temporary that lives until the reader has returned, so the pointer from
  // get() stays valid during the call. It is released straight afterwards, and nothing below may
  // keep pointing into it.
  auto value = [](const char* text) { return parse(text); };
  // The plain readers want the value directly in the reply tuple, while the _property readers want
  // it boxed in a variant. Neither accepts the other's shape, and an object path is not taken for
  // a string although both are text.
  EXPECT_EQ(reply::text(value("('hello',)").get()), "hello");
  EXPECT_EQ(reply::text(value("(objectpath '/a',)").get()), std::nullopt);
  EXPECT_EQ(reply::text(value("(<'hello'>,)").get()), std::nullopt);
  EXPECT_EQ(reply::text_property(value("(<'hello'>,)").get()), "hello");
  EXPECT_EQ(reply::text_property(value("(<7>,)").get()), std::nullopt);
  EXPECT_EQ(reply::text_property(value("('hello',)").get()), std::nullopt);
  // The largest int32 is still a count. Zero is a real count too and must stay distinct from
  // nothing.
  EXPECT_EQ(reply::count_property(value("(<2147483647>,)").get()), 2147483647);
  EXPECT_EQ(reply::count_property(value("(<0>,)").get()), 0);
  // A negative count is nothing, but an offset keeps its -1 below, so the two readers cannot be
  // swapped even though both read a boxed int32.
  EXPECT_EQ(reply::count_property(value("(<-1>,)").get()), std::nullopt);
  EXPECT_EQ(reply::count_property(value("(<uint32 3>,)").get()), std::nullopt);
  EXPECT_EQ(reply::count_property(value("(<int64 3>,)").get()), std::nullopt);
  EXPECT_EQ(reply::offset_property(value("(<-1>,)").get()), -1);
  EXPECT_EQ(reply::integer(value("(3,)").get()), 3);
  EXPECT_EQ(reply::integer(value("(<3>,)").get()), std::nullopt);
  EXPECT_EQ(reply::number_property(value("(<2.5>,)").get()), 2.5);
  // No number is converted: a boxed 2 is an int32 and not a double, just as 1 is not a boolean in
  // the case below.
  EXPECT_EQ(reply::number_property(value("(<2>,)").get()), std::nullopt);
  EXPECT_EQ(reply::boolean(value("(true,)").get()), true);
  EXPECT_EQ(reply::boolean(value("(1,)").get()), std::nullopt);
  EXPECT_EQ(reply::unsigned_integer(value("(uint32 7,)").get()), 7u);
  EXPECT_EQ(reply::unsigned_integer(value("(int64 7,)").get()), std::nullopt);

  // The reply is released at the end of this statement while box is read afterwards, so the
  // extents have to be copies of the four numbers.
  std::optional<reply::Extents> box = reply::extents(value("((1, -2, 30, 40),)").get());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->x, 1);
  EXPECT_EQ(box->y, -2);
  EXPECT_EQ(box->width, 30);
  EXPECT_EQ(box->height, 40);
  // Extents come as a tuple inside the reply tuple, whereas a range is two integers directly in
  // the reply. Each reader refuses the other's nesting.
  EXPECT_EQ(reply::extents(value("(1, 2, 3, 4)").get()), std::nullopt);
  EXPECT_EQ(reply::extents(value("((1, 2, 3),)").get()), std::nullopt);
  EXPECT_EQ(reply::extents(value("((1.0, 2.0, 3.0, 4.0),)").get()), std::nullopt);
  EXPECT_EQ(reply::range(value("(4, 9)").get()), std::make_pair(4, 9));
  EXPECT_EQ(reply::range(value("((4, 9),)").get()), std::nullopt);
  EXPECT_EQ(reply::range(value("(4,)").get()), std::nullopt);
  // Both calls return the same optional type, so they can share one list. A null reply stands for
  // a call that brought no answer.
  for (const auto& read : {reply::text(nullptr), reply::text_property(nullptr)})
    EXPECT_EQ(read, std::nullopt);
  EXPECT_EQ(reply::count_property(nullptr), std::nullopt);
  EXPECT_EQ(reply::extents(nullptr), std::nullopt);
}

TEST(Reply, ListsAreCutAndMalformedEntriesLeftOut) {
  std::string many = "([";
  // The conditional gives a plain character pointer, so the closing quote is added as a
  // std::string to make the plus signs join text. The result is 'org.a11y.atspi.Text' repeated
  // 1000 times with commas between.
  for (int i = 0; i < 1000; ++i)
    many += (i > 0 ? ", 'org.a11y.atspi.Text" : "'org.a11y.atspi.Text") + std::string("'");
  many += "],)";
  Variant interfaces = parse(many.c_str());
  ASSERT_TRUE(interfaces);
  std::optional<std::vector<std::string>> names = reply::interfaces(interfaces.get());
  ASSERT_TRUE(names);
  // Too many names shorten the list instead of voiding the reply. The exact size also shows that
  // the bound is no higher than 1000.
  EXPECT_EQ(names->size(), platform_linux::kMaxInterfaces);
  // A wrong element type is a fault of the whole reply, so it gives nothing and not an empty list.
  EXPECT_EQ(reply::interfaces(parse("([objectpath '/a'],)").get()), std::nullopt);

  // Five entries of the right type, of which two survive. The others fail on content: a malformed
  // name, a well-known name where a unique one is needed, and the null object's path.
  Variant listed = parse(
      "([(':1.5', objectpath '/org/a11y/atspi/accessible/root'), ('x', objectpath '/a'), "
      "('org.example.App', objectpath '/a'), (':1.6', objectpath '/org/a11y/atspi/null'), "
      "(':1.7', objectpath '/r')],)");
  std::optional<std::vector<reply::Application>> applications = reply::applications(listed.get());
  ASSERT_TRUE(applications);
  // The elements are indexed below, so a wrong size has to end the test here.
  ASSERT_EQ(applications->size(), 2u);
  EXPECT_EQ((*applications)[0].bus_name, ":1.5");
  EXPECT_EQ((*applications)[1].bus_name, ":1.7");
  EXPECT_EQ((*applications)[1].path, "/r");
  // With a string in place of the object path the array has another type, and the whole reply is
  // refused even though the text looks like a path.
  EXPECT_EQ(reply::applications(parse("([(':1.5', '/a')],)").get()), std::nullopt);

  // The builder lives on the stack and needs no clearing here, because g_variant_new ends it when
  // it consumes it for the a(so) part of the format.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
  for (int i = 0; i < 5000; ++i)
    g_variant_builder_add(&builder, "(so)", (":1." + std::to_string(i)).c_str(), "/r");
  Variant crowd(g_variant_new("(a(so))", &builder));
  applications = reply::applications(crowd.get());
  ASSERT_TRUE(applications);
  // All 5000 entries are well formed, with names from :1.0 to :1.4999, so only the bound can
  // account for the shorter list.
  EXPECT_EQ(applications->size(), platform_linux::kMaxApplications);
}

// One Cache.GetItems entry: the object, its application, its parent, index, child count,
// interfaces, name, role, description and state words.
std::string cache_item(const std::string& self, const std::string& parent, uint32_t role,
                       const std::string& words, const std::string& name = "n") {
  // The self and parent arguments are the inside of a tuple, such as ':1.42', objectpath '/a', and
  // words is a complete array with its own type prefix. The name is put between quotes without
  // escaping, so it must not contain a quote. The application reference, index 0 and child count 1
  // are the same in each entry.
  return "((" + self + "), (':1.42', objectpath '/org/a11y/atspi/accessible/root'), (" + parent +
         "), 0, 1, ['org.a11y.atspi.Accessible'], '" + name + "', uint32 " + std::to_string(role) +
         ", '', " + words + ")";
}

Variant cache_reply(const std::vector<std::string>& items) {
  // The written-out type lets an empty list parse, since an empty array has no element to take a
  // type from. It also makes an entry of another shape fail to parse, which callers see as null.
  std::string text = "(@a((so)(so)(so)iiassusau) [";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
  return parse((text + "],)").c_str());
}

TEST(Reply, CacheItemsAreCheckedEntryByEntry) {
  const uint32_t last = ATSPI_ROLE_LAST_DEFINED;
  const std::string mine = "':1.42', objectpath '/a'";
  const std::string parent = "':1.42', objectpath '/p'";
  // The last three fields default to nothing, so a row for an entry that is left out needs only
  // listed = false.
  struct Case {
    const char* what;
    std::string item;
    bool listed;
    std::optional<uint32_t> role = std::nullopt;
    std::optional<uint64_t> states = std::nullopt;
    std::optional<std::string> parent = std::nullopt;
  };
  // Two kinds of fault are kept apart. A bad reference to the object itself drops the entry, while
  // a bad role, state set or parent blanks only that field and leaves the rest readable.
  const std::vector<Case> cases = {
      {"an entry", cache_item(mine, parent, 43, "[uint32 5, 1]"), true, 43, 5u | (1ull << 32),
       "/p"},
      {"the last defined role", cache_item(mine, parent, last - 1, "[uint32 5, 1]"), true, last - 1,
       5u | (1ull << 32), "/p"},
      {"a role beyond the last defined one", cache_item(mine, parent, last, "[uint32 5, 1]"), true,
       std::nullopt, 5u | (1ull << 32), "/p"},
      {"the largest role", cache_item(mine, parent, 4294967295u, "[uint32 5, 1]"), true,
       std::nullopt, 5u | (1ull << 32), "/p"},
      {"a state set of one word", cache_item(mine, parent, 43, "[uint32 5]"), true, 43,
       std::nullopt, "/p"},
      {"no state words", cache_item(mine, parent, 43, "@au []"), true, 43, std::nullopt, "/p"},
      {"later state words", cache_item(mine, parent, 43, "[uint32 5, 1, 7]"), true, 43,
       5u | (1ull << 32), "/p"},
      {"a parent on another connection",
       cache_item(mine, "':1.7', objectpath '/p'", 43, "[uint32 5, 1]"), true, 43,
       5u | (1ull << 32), std::nullopt},
      {"the null object as parent",
       cache_item(mine, "':1.42', objectpath '/org/a11y/atspi/null'", 43, "[uint32 5, 1]"), true,
       43, 5u | (1ull << 32), std::nullopt},
      {"an object of another connection",
       cache_item("':1.7', objectpath '/a'", parent, 43, "[uint32 5, 1]"), false},
      {"a malformed bus name", cache_item("'1.42', objectpath '/a'", parent, 43, "[uint32 5, 1]"),
       false},
      {"the null object",
       cache_item("':1.42', objectpath '/org/a11y/atspi/null'", parent, 43, "[uint32 5, 1]"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant value = cache_reply({c.item});
    ASSERT_TRUE(value);
    std::optional<std::vector<reply::CacheItem>> items = reply::cache_items(value.get(), kSelf, 8);
    // The list must exist even when its one entry is refused: the reply has the right type, so the
    // answer is an empty list and not nothing. The limit of 8 is well above the single entry and
    // plays no part.
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    const reply::CacheItem& item = items->front();
    EXPECT_EQ(item.path, "/a");
    EXPECT_EQ(item.name, "n");
    EXPECT_EQ(item.interfaces, std::vector<std::string>{"org.a11y.atspi.Accessible"});
    EXPECT_EQ(item.role, c.role);
    // The states are reduced to their bits so that they can be compared with the expected optional
    // number, with nothing matching nothing.
    EXPECT_EQ(item.states ? std::optional<uint64_t>(item.states->bits) : std::nullopt, c.states);
    EXPECT_EQ(item.parent, c.parent);
  }
}

TEST(Reply, CacheItemsAreReadUpToTheLimitAndOnlyOfTheirType) {
  // Objects of another connection are left out before the limit counts.
  std::vector<std::string> entries = {
      cache_item("':1.7', objectpath '/x'", "':1.7', objectpath '/p'", 43, "[uint32 0, 0]")};
  // Five entries of our own follow the foreign one, with paths /0 to /4, so a path tells which
  // entry was read.
  for (int i = 0; i < 5; ++i)
    entries.push_back(cache_item("':1.42', objectpath '/" + std::to_string(i) + "'",
                                 "':1.42', objectpath '/p'", 43, "[uint32 0, 0]"));
  Variant five = cache_reply(entries);
  ASSERT_TRUE(five);
  struct Case {
    std::size_t limit;
    std::size_t read;
  };
  // The list has six entries, one of them foreign. Limit 1 must give /0, which shows that the
  // foreign entry used up no place, and limit 6 gives five because no more are ours. Limit 0 gives
  // an empty list.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{5, 5}, Case{6, 5}}) {
    SCOPED_TRACE(c.limit);
    std::optional<std::vector<reply::CacheItem>> items =
        reply::cache_items(five.get(), kSelf, c.limit);
    ASSERT_TRUE(items);
    // This has to stop the test on a mismatch, since the loop below indexes up to the expected
    // size.
    ASSERT_EQ(items->size(), c.read);
    for (std::size_t i = 0; i < c.read; ++i) EXPECT_EQ((*items)[i].path, "/" + std::to_string(i));
  }
  // A reply of any other type is nothing.
  for (const char* other : {"(@a((so)(so)(so)iiassus) [],)", "(@a(si) [],)", "([0],)", "()",
                            "(@a((so)(so)(so)iiassusau) [], 1)"}) {
    SCOPED_TRACE(other);
    Variant value = parse(other);
    // These texts must parse, because a null value would also read as nothing and hide what is
    // being tested.
    ASSERT_TRUE(value);
    EXPECT_FALSE(reply::cache_items(value.get(), kSelf, 8).has_value());
  }
  EXPECT_FALSE(reply::cache_items(nullptr, kSelf, 8).has_value());
}

// The backend's bounds never cut what the walk takes.
static_assert(platform_linux::kMaxChildren >= platform_linux::kWalkNodes);
// These relations are checked while compiling, so lowering a bound or raising a walk limit past it
// stops the build instead of shortening a walk at run time.
static_assert(platform_linux::kChildrenPerEpoch >= platform_linux::kWalkNodes);
static_assert(platform_linux::kMaxAncestors > platform_linux::kWalkDepth + 1);

// What a bulk read keeps of a property reads back as the property's own reply would.
TEST(Reply, PropertyRepliesMadeOfValuesReadAsTheirOwnReads) {
  Variant text = reply::property_reply(g_variant_new_string("label"));
  // The wrapper has the same (v) shape that the _property readers expect from the bus, which is
  // why they can be used on it unchanged.
  EXPECT_TRUE(g_variant_is_of_type(text.get(), G_VARIANT_TYPE("(v)")));
  EXPECT_EQ(reply::text_property(text.get()), "label");
  // The box keeps the inner type, so a string does not turn into a count, nor a count into a
  // string below.
  EXPECT_FALSE(reply::count_property(text.get()).has_value());
  Variant count = reply::property_reply(g_variant_new_int32(7));
  EXPECT_EQ(reply::count_property(count.get()), 7);
  EXPECT_FALSE(reply::text_property(count.get()).has_value());
  Variant number = reply::property_reply(g_variant_new_double(0.5));
  EXPECT_EQ(reply::number_property(number.get()), 0.5);
}

TEST(Address, OnlyUnixSocketsAreEverOpened) {
  struct Case {
    std::string address;
    std::optional<std::string> kept;
  };
  // Entries are separated by semicolons. Where a row has several, unfit entries are skipped and
  // the one kept comes back unchanged, with its guid if it has one: for
  // unix:path=/a,abstract=/b;unix:path=/c the result is unix:path=/c.
  const std::vector<Case> cases = {
      {"unix:path=/run/user/1000/at-spi/bus_0,guid=0b89e5e5e82db7fd0e766b4f6b25f128",
       "unix:path=/run/user/1000/at-spi/bus_0,guid=0b89e5e5e82db7fd0e766b4f6b25f128"},
      {"unix:abstract=/tmp/dbus-XXXX", "unix:abstract=/tmp/dbus-XXXX"},
      {"unixexec:path=/bin/sh,argv1=-c,argv2=touch%20/tmp/owned", std::nullopt},
      {"unix:path=/a;unixexec:path=/bin/sh", "unix:path=/a"},
      {"unixexec:path=/bin/sh;unix:path=/a", "unix:path=/a"},
      {"tcp:host=127.0.0.1,port=4242", std::nullopt},
      {"nonce-tcp:host=127.0.0.1,port=4242,noncefile=/tmp/n", std::nullopt},
      {"autolaunch:", std::nullopt},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", std::nullopt},
      {"unix:tmpdir=/tmp", std::nullopt},
      {"unix:dir=/tmp", std::nullopt},
      {"unix:runtime=yes", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:path=/a,argv0=/bin/sh", std::nullopt},
      // Two sockets in one entry: which one a client would open is not for us to guess.
      {"unix:path=/a,abstract=/b", std::nullopt},
      {"unix:path=/a,abstract=/b;unix:path=/c", "unix:path=/c"},
      // A path too long for a socket address is no socket a client can open.
      {"unix:path=/" + std::string(200, 'a'), std::nullopt},
      // Keys for listening beside a socket: the entry is not one a client opens.
      {"unix:path=/a,tmpdir=/tmp", std::nullopt},
      {"unix:abstract=/a,dir=/tmp", std::nullopt},
      {"unix:path=/a,runtime=yes", std::nullopt},
      // A guid names a server, not a socket.
      {"unix:guid=0b89e5e5e82db7fd0e766b4f6b25f128", std::nullopt},
      {"unix:guid=0b89e5e5e82db7fd0e766b4f6b25f128;tcp:host=x,port=1", std::nullopt},
      {"unix:=x,path=/a", std::nullopt},
      // A malformed escape anywhere, even in a guid we do not read, makes the address no address.
      {"unix:path=/a,guid=%zz", std::nullopt},
      {"unix:path=/a;unix:path=/b,guid=%4", std::nullopt},
      {"unix:path", std::nullopt},
      {"unix:", std::nullopt},
      {"UNIX:path=/a", std::nullopt},
      {"", std::nullopt},
      {";;", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(platform_linux::unix_address(c.address), c.kept);
  }
}

// The root window's AT_SPI_BUS, which any X client can write: read whole or not at all.
TEST(Address, TheRootWindowPropertyIsReadWholeAndBounded) {
  using platform_linux::kRootPropertyBytes;
  using platform_linux::root_property_address;
  const std::string path = "unix:path=/tmp/dbus-abc,guid=0b89e5e5e82db7fd0e766b4f6b25f128";
  // Entries whose paths each fit a socket address, to the bound's last byte.
  std::string longest;
  // Each round adds 11 + 96 + 1 = 108 bytes: the prefix with its slash, the letters and the
  // semicolon. The loop stops with between 1 and 108 bytes still to fill.
  while (longest.size() + 108 < kRootPropertyBytes)
    longest += "unix:path=/" + std::string(96, 'a') + ";";
  // The last entry fills the rest and has no semicolon. With 108 bytes left it gets 97 letters.
  // The subtraction is unsigned, so kRootPropertyBytes must be a value that leaves at least the 11
  // bytes of the prefix.
  longest += "unix:path=/" + std::string(kRootPropertyBytes - longest.size() - 11, 'a');
  struct Case {
    const char* what;
    bool is_string;
    int format;
    std::string data;
    unsigned long remaining;
    std::optional<std::string> kept;
  };
  // An accepted property comes back whole, with all its entries, and not cut down to one. The row
  // with a NUL gives its length, 12 + 1 + 1 + 12 = 26, because a string built from the literal
  // alone would end at the NUL.
  const Case cases[] = {
      {"an address", true, 8, path, 0, path},
      {"the longest read", true, 8, longest, 0, longest},
      {"more beyond what was read", true, 8, longest, 1, std::nullopt},
      {"more than the bound", true, 8, longest + "a", 0, std::nullopt},
      {"not a STRING", false, 8, path, 0, std::nullopt},
      {"16-bit items", true, 16, path, 0, std::nullopt},
      {"a NUL inside", true, 8, std::string("unix:path=/a\0;unix:path=/b", 26), 0, std::nullopt},
      {"empty", true, 8, "", 0, std::nullopt},
      {"no socket", true, 8, "unixexec:path=/bin/sh", 0, std::nullopt},
  };
  // The row that adds one letter is only a test of the bound if this text reaches it exactly.
  ASSERT_EQ(longest.size(), kRootPropertyBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(root_property_address(c.is_string, c.format, c.data, c.remaining), c.kept);
  }
}

TEST(Address, SocketNamesAreUnescapedAndMustFitASocketAddress) {
  using platform_linux::socket_name;
  struct Case {
    std::string entry;
    std::optional<std::string> name;
    bool abstract = false;
  };
  // A Linux socket address has 108 bytes for the path, and one goes to the closing NUL, so 107 is
  // the longest name and one more letter is refused.
  const std::string longest(107, 'p');
  // The name comes back decoded: %20 is a space and %2c a comma, which has to be escaped because a
  // plain comma separates keys. An escaped NUL is refused, as it would end the path early.
  const std::vector<Case> cases = {
      {"unix:path=/run/bus,guid=0b89e5e5e82db7fd0e766b4f6b25f128", "/run/bus"},
      {"unix:abstract=/tmp/dbus-x", "/tmp/dbus-x", true},
      {"unix:path=/a%20b%2c", "/a b,"},
      {"unix:path=" + longest, longest},
      {"unix:path=" + longest + "p", std::nullopt},
      {"unix:path=/a%zz", std::nullopt},
      {"unix:path=/a%2", std::nullopt},
      {"unix:path=/a%00b", std::nullopt},
      {"unix:path=/a,path=/b", std::nullopt},
      {"unix:path=/a,abstract=/b", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:guid=0b89e5e5e82db7fd0e766b4f6b25f128", std::nullopt},
      {"unix:tmpdir=/tmp", std::nullopt},
      {"tcp:host=localhost,port=1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::optional<platform_linux::SocketName> found = socket_name(c.entry);
    ASSERT_EQ(found.has_value(), c.name.has_value());
    // Both sides are known to agree here, so a missing name was the expected result and there is
    // nothing more to compare.
    if (!found) continue;
    EXPECT_EQ(found->name, *c.name);
    EXPECT_EQ(found->abstract, c.abstract);
  }
}

// A line of text from `fd` within 10 s, or nothing.
std::optional<std::string> line_from(int fd) {
  // Bytes are taken one at a time so that nothing beyond the newline is consumed and the next call
  // starts at the next line.
  std::string line;
  char c = 0;
  while (true) {
    pollfd wanted{fd, POLLIN, 0};
    // The wait of 10 s starts anew for each byte. End of file makes read return 0, so a writer
    // that has exited gives nothing at once, and a line without its newline is dropped.
    if (poll(&wanted, 1, 10000) <= 0 || read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Whoever wrote the address, a bus whose socket another user listens on is never spoken to: the
// listener's owner is asked of the kernel before a byte is sent.
TEST(Address, ASocketOfAnotherUserIsNeverSpokenTo) {
  if (geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  constexpr uid_t kNobody = 65534;
  char dir[] = "/tmp/axline-peer.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp makes the directory for its owner alone, and the child creates its socket there after
  // it has stopped being root.
  ASSERT_EQ(chmod(dir, 0777), 0);
  const std::string path = std::string(dir) + "/bus";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each process closes the end of the pipe it does not use. The parent sees end of file only
    // once no write end is open, including its own.
    close(report[0]);
    // The group goes first, since a process that has given up root can no longer change it. The
    // child leaves through _exit so that it does not run the test program's own exit handlers, and
    // each code names the step that failed.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0)
      _exit(4);
    // This is written only after listen has succeeded, so a parent that waits for the line cannot
    // connect too early.
    dprintf(report[1], "listening\n");
    // What each of two connections sent before it was closed.
    for (int i = 0; i < 2; ++i) {
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) _exit(5);
      char buffer[256];
      long total = 0;
      // The loop ends when the other side closes its connection, so the total covers all that was
      // sent on it.
      for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;) total += n;
      dprintf(report[1], "%ld\n", total);
      close(connection);
    }
    _exit(0);
  }
  close(report[1]);
  EXPECT_EQ(line_from(report[0]), "listening");
  // This process is root and the listener is not, so the connection must be refused.
  EXPECT_FALSE(platform_linux::connect_bus("unix:path=" + path, 2000));
  // A line arrives only after the child has accepted a connection and seen it close. The 0
  // therefore means that the socket was reached and then dropped without a byte.
  EXPECT_EQ(line_from(report[0]), "0") << "bytes sent to another user's socket";
  // The same socket, with its owner's user expected: it is the check that refused it.
  int fd = platform_linux::connect_socket_of({path, false}, kNobody, 2000);
  EXPECT_GE(fd, 0);
  // The child reports on a connection only once it is closed, so leaving this open would make the
  // next line_from time out.
  if (fd >= 0) close(fd);
  EXPECT_EQ(line_from(report[0]), "0");
  close(report[0]);
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  // Status 0 means that the child served both connections. Otherwise the printed status carries
  // the code 3, 4 or 5 of the step that failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The socket file has to go first, because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(Timeouts, TheStartUpAllowanceShrinksAsTheProcessAges) {
  using platform_linux::call_timeout_ms;
  using platform_linux::kCallTimeoutMs;
  using platform_linux::kStartupTimeoutMs;
  EXPECT_EQ(kCallTimeoutMs, 2000);
  // An unknown process age gets the ordinary timeout, not the longer start-up one.
  EXPECT_EQ(call_timeout_ms(std::nullopt), kCallTimeoutMs);
  EXPECT_EQ(call_timeout_ms(0), kStartupTimeoutMs);
  // The process age is taken off the allowance, so a call made one second after the start may wait
  // one second less.
  EXPECT_EQ(call_timeout_ms(1000), kStartupTimeoutMs - 1000);
  // At this age the allowance would be one below the ordinary timeout, 1999 ms, and the result is
  // raised to 2000. However old the process is, the wait does not fall below that.
  EXPECT_EQ(call_timeout_ms(kStartupTimeoutMs - kCallTimeoutMs + 1), kCallTimeoutMs);
  EXPECT_EQ(call_timeout_ms(60'000), kCallTimeoutMs);
  EXPECT_EQ(call_timeout_ms(-5), kCallTimeoutMs);  // a clock that went backwards
}

}  // namespace
