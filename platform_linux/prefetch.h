// What the accessibility client reads ahead and in bulk, and when: the facts of many objects
// asked together, what reading them as nodes asks besides, a window's tree level by level. All of
// it lands in the epoch's memory (Bus::facts and the kept replies), where the element code finds
// it; nothing here answers an AX call.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform_linux/bus.h"
#include "platform_linux/mapping.h"
#include "platform_linux/reply.h"

namespace platform_linux {

// The interfaces the backend uses, as bits of Facts::interfaces.
enum Interface : uint32_t {
  kHasAction = 1u << 0,
  kHasComponent = 1u << 1,
  kHasEditableText = 1u << 2,
  kHasText = 1u << 3,
  kHasValue = 1u << 4,
  kHasTable = 1u << 5,
};

namespace prefetch {

// Objects asked about at once that are worth asking the application for all of its objects.
constexpr std::size_t kManyObjects = 16;

template <typename T>
Read<T> read_of(const Reply& reply, std::optional<T> value) {
  return Read<T>{std::move(value), reply.timed_out()};
}

// One fact this epoch read of `object`, asked ahead or by an earlier read (its value may be
// absent: it could not be read); null when it was not asked yet.
template <typename T>
const Read<T>* known(const Remote& object, std::optional<Read<T>> Facts::*field) {
  const Facts* facts = Bus::get().facts(object);
  return facts != nullptr && (facts->*field) ? &*(facts->*field) : nullptr;
}

// One fact of `object` for this epoch, read once: what was read already, else what learn() asks
// together with it, else asked on its own now and kept.
Read<uint32_t> role(const Remote& object);
Read<reply::States> states(const Remote& object);
Read<uint32_t> interfaces(const Remote& object);  // a mask of Interface bits
Read<std::string> name(const Remote& object);
Read<std::string> parent(const Remote& object);  // the path, on the same connection
// A read of `object` beyond its facts (`arguments` null for none; may be floating, consumed): the
// reply this epoch keeps when it was asked ahead or read before, else asked now and kept. An
// entry that is not a read fails, unsent: a change goes to Bus::call(), which forgets the epoch.
Reply read(const Remote& object, const protocol::Method& method, GVariant* arguments = nullptr);
Reply read(const Remote& object, const protocol::Property& property);
// The extents in the coordinates `rules` asks them in. Whether an object may be asked where it
// is at all is the caller's to decide (see shown_extents()).
Read<reply::Extents> extents(const Remote& object, const ToolkitRules& rules);

// The mask of the interfaces named (Interface bits); of a GetInterfaces reply, nothing when it
// cannot be read.
uint32_t mask_of(const std::vector<std::string>& names);
std::optional<uint32_t> interface_mask(GVariant* reply);

// Whether a text is absent or only ASCII white space: a name that says nothing.
bool blank_ascii(const std::optional<std::string>& text);

// What differs per toolkit (mapping.h), from the toolkit the application's root names; asked
// once per connection of the application (once per epoch while it cannot be read). `saw` is told
// of each reply, when given.
ToolkitRules toolkit_of(const std::string& bus_name, uint64_t generation,
                        const std::function<void(const Reply&)>& saw = {});
// The coordinates extents are asked in, for that toolkit.
guint32 extents_coordinates(const ToolkitRules& rules);

// What the first question of an epoch asks of each object of the chain it was found under.
struct ChainAsk {
  bool role = false;
  bool whole = false;   // interfaces and name besides
  bool states = false;  // and the states
};
// The parent of each of `objects` (of one connection), and what `asks` says besides, all asked
// together so that their round trips overlap; facts this epoch has already are not asked again.
void chain(const std::vector<Remote>& objects, const std::vector<ChainAsk>& asks);

// Which facts facts_of() asks: all it would, or only the states (what tells first whether a
// child is left out, see facts_of_children()).
enum class Asking { kFacts, kStates };

// The facts of objects of one connection that this epoch has not read yet, asked together group
// by group while the platform call has time: role and parent of each, and of those in `whole`
// (all when it is empty) also states, interfaces and name; with Asking::kStates only the states.
void facts_of(const std::vector<Remote>& objects, const std::vector<bool>& whole = {},
              Asking asking = Asking::kFacts);
// The extents of those of `objects` (of one connection) that are shown and have a Component.
void extents_of(const std::vector<Remote>& objects, const ToolkitRules& rules);
// What reading each of `nodes` (an object and its depth below its window) as a node asks besides
// its facts, with `children` its child count too, group by group while there is time.
void details(const std::vector<std::pair<Remote, int>>& nodes, bool children);
// The facts of children listed under parents whose states this epoch read (`parent_states`, by
// child): the states of all first, the rest only of those their states do not leave out.
void facts_of_children(const std::vector<Remote>& children,
                       const std::vector<std::optional<reply::States>>& parent_states,
                       const ToolkitRules& rules);
// The tree below `window` (whose child count is `count`), level by level ahead of a walk.
void window(const Remote& window, int32_t count, const ToolkitRules& rules);

// The objects one listing found: a container's children, or a table's visible cells.
struct Listing {
  std::vector<Remote> objects;
  bool timed_out = false;  // a call ran out of time, in this listing or earlier in the epoch
  bool cut_short = false;  // the epoch's allowance of children ran out: the list is not whole
  bool complete() const { return !timed_out && !cut_short; }
};
// The children of `self` (`count` by its child count, `depth` levels below its window) that are
// objects of its own connection, in the application's order: the first kMaxChildren asked
// together, from the epoch's allowances. A window's first listing in an epoch reads its tree
// ahead first. Of a whole list the children's facts are asked besides (facts_of_children(), with
// `states` those of `self`); nothing of a list that is not whole.
Listing children(const Remote& self, int depth, int32_t count,
                 const std::optional<reply::States>& states, const ToolkitRules& rules);
// The cells a person sees of `self`, a table of cells (table_of_cells()), whose rectangle on the
// screen is `table` when it is known: found through its Table interface row by row, from the
// epoch's allowances of children; their facts are read on the way.
Listing cells(const Remote& self, const std::optional<reply::Extents>& table,
              const ToolkitRules& rules);

// The first question about `object` in an epoch, and each later one: what it and the chain it
// was found under are asked together (see prefetch.cc).
void learn(const Remote& object);
// The first read of what `self` (`depth` levels below its window) holds besides its facts, in
// an epoch: what reading it as a node asks, and at the second such read of an epoch (a refresh)
// the facts and the rest of every object the system holds elements of, with the window's tree
// where many are held (`window` finds the window then). Whether a read made here for the caller
// ran out of time.
bool content(const Remote& self, int depth, const std::function<std::optional<Remote>()>& window);
// What one Collection.GetTree of `window` tells of the objects below it, where the toolkit serves
// it and tree reads are on: each object's own properties, never where it lies in the tree.
void tree(const Remote& window, const ToolkitRules& rules);

// Whether a child is left out of the tree with everything below it (mapping.h), from its role and
// states and its parent's; false when any of them could not be read.
bool left_out(std::optional<uint32_t> role, const std::optional<reply::States>& states,
              const std::optional<reply::States>& parent_states, uint32_t parent_role,
              const ToolkitRules& rules);
// Whether a child is left out by its states alone, as this epoch read them.
bool unseen_by_states(const Remote& child, const std::optional<reply::States>& parent_states,
                      const ToolkitRules& rules);
// Whether an object is a table of cells, whose children are the cells a person sees.
bool table_of_cells(const std::optional<reply::States>& states, uint32_t interfaces);

}  // namespace prefetch
}  // namespace platform_linux
