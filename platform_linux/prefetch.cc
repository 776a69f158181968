#include "platform_linux/prefetch.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform_linux/bounds.h"
#include "platform_linux/dbus/tree.h"
#include "platform_linux/protocol.h"

namespace platform_linux::prefetch {
namespace {

// The role, states, interfaces, parent and name of every object the application lists in one
// reply (Cache.GetItems, which GTK 4 serves; GTK 3's bridge answers that it has no such method),
// for the objects whose facts this epoch has not read yet. The reply is checked as every other:
// entries that name another connection are left out, and at most kMaxRemembered are read.
void learn_in_bulk(const Remote& any) {
  Reply reply = Bus::get().call(Remote{any.bus_name, "/org/a11y/atspi/cache", any.generation},
                                protocol::kGetItems);
  std::optional<std::vector<reply::CacheItem>> items =
      reply::cache_items(reply.value.get(), any.bus_name, kMaxRemembered);
  if (!items) return;
  for (reply::CacheItem& item : *items) {
    Facts* facts = Bus::get().facts(Remote{any.bus_name, item.path, any.generation});
    if (facts == nullptr || facts->role) continue;
    facts->role = Read<uint32_t>{item.role, false};
    // An application's root has its parent known already (Bus::facts()).
    if (!facts->parent) facts->parent = Read<std::string>{std::move(item.parent), false};
    facts->states = Read<reply::States>{item.states, false};
    facts->interfaces = Read<uint32_t>{mask_of(item.interfaces), false};
    facts->name = Read<std::string>{std::move(item.name), false};
  }
}

// The facts of objects of one connection not yet asked in this epoch, all asked together so that
// their round trips overlap: the role and parent of each (all that finding an element's window
// needs of its ancestors), and of those in `whole` (all when it is empty) also the states,
// interfaces and name; with Asking::kStates only the states of each. The extents are not among
// them: they are asked only of an object that has a Component (see details()).
void learn_some(const std::vector<Remote>& objects, const std::vector<bool>& whole, Asking asking) {
  if (objects.empty()) return;
  if (objects.size() >= kManyObjects && Bus::get().bulk_reads() && Bus::get().first_bulk_read())
    learn_in_bulk(objects.front());
  constexpr std::size_t kNone = SIZE_MAX;
  struct Asked {
    const Remote* object;
    std::size_t role = kNone;    // the call that asks the role
    std::size_t parent = kNone;  // the call that asks the parent
    std::size_t states = kNone;  // the calls that ask states, interfaces and name
    std::size_t interfaces = kNone;
    std::size_t name = kNone;
  };
  std::vector<Asked> asked;
  std::vector<Ask> calls;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Remote& object = objects[i];
    Facts* facts = Bus::get().facts(object);
    if (facts == nullptr) continue;
    Asked one{&object};
    const bool all = asking == Asking::kFacts;
    const bool wanted = !all || whole.empty() || whole[i];
    // Each fact is marked asked, so an object listed twice is asked once.
    if (all && !facts->role) {
      facts->role.emplace();
      one.role = calls.size();
      calls.push_back({object.path, &protocol::kGetRole});
    }
    if (all && !facts->parent) {
      facts->parent.emplace();
      one.parent = calls.size();
      calls.push_back(get_of(object.path, protocol::kParent));
    }
    // A bulk read may have told some of these already.
    if (wanted && !facts->states) {
      facts->states.emplace();
      one.states = calls.size();
      calls.push_back({object.path, &protocol::kGetState});
    }
    if (all && wanted && !facts->interfaces) {
      facts->interfaces.emplace();
      one.interfaces = calls.size();
      calls.push_back({object.path, &protocol::kGetInterfaces});
    }
    if (all && wanted && !facts->name) {
      facts->name.emplace();
      one.name = calls.size();
      calls.push_back(get_of(object.path, protocol::kName));
    }
    if (one.role != kNone || one.parent != kNone || one.states != kNone ||
        one.interfaces != kNone || one.name != kNone)
      asked.push_back(one);
  }
  if (asked.empty()) return;
  std::vector<Reply> replies =
      Bus::get().batch(objects.front().bus_name, objects.front().generation, calls);
  for (const Asked& one : asked) {
    const Remote& object = *one.object;
    Facts* facts = Bus::get().facts(object);
    if (facts == nullptr) continue;
    if (one.role != kNone) {
      const Reply& reply = replies[one.role];
      facts->role = read_of(reply, reply::role(reply.value.get()));
    }
    if (one.parent != kNone) {
      const Reply& reply = replies[one.parent];
      facts->parent = read_of(reply, reply::object_property(reply.value.get(), object.bus_name));
    }
    if (one.states != kNone) {
      const Reply& reply = replies[one.states];
      facts->states = read_of(reply, reply::states(reply.value.get()));
    }
    if (one.interfaces != kNone) {
      const Reply& reply = replies[one.interfaces];
      facts->interfaces = read_of(reply, interface_mask(reply.value.get()));
    }
    if (one.name != kNone) {
      const Reply& reply = replies[one.name];
      facts->name = read_of(reply, reply::text_property(reply.value.get()));
    }
  }
}

}  // namespace

bool blank_ascii(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

namespace {

// Whether the extents of an object whose facts this epoch read are yet to be asked: only a shown
// object with a Component is asked where it is (as the element's own read of its extents).
bool extents_wanted(const Facts& facts, const ToolkitRules& rules) {
  return !facts.extents && facts.interfaces && facts.interfaces->value &&
         (*facts.interfaces->value & kHasComponent) != 0 && facts.states && facts.states->value &&
         facts.states->value->has(rules.shown);
}

}  // namespace

// The extents of those of `objects` (of one connection) that extents_wanted(), asked together
// and kept in their facts.
void extents_of(const std::vector<Remote>& objects, const ToolkitRules& rules) {
  if (objects.empty()) return;
  std::vector<Ask> calls;
  std::vector<const Remote*> asked;
  for (const Remote& object : objects) {
    Facts* facts = Bus::get().facts(object);
    if (facts == nullptr || !extents_wanted(*facts, rules)) continue;
    facts->extents.emplace();  // marked asked, so an object listed twice is asked once
    asked.push_back(&object);
    calls.push_back(
        {object.path, &protocol::kGetExtents, g_variant_new("(u)", extents_coordinates(rules))});
  }
  if (calls.empty()) return;
  std::vector<Reply> replies =
      Bus::get().batch(objects.front().bus_name, objects.front().generation, calls);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (Facts* facts = Bus::get().facts(*asked[i]); facts != nullptr)
      facts->extents = read_of(replies[i], reply::extents(replies[i].value.get()));
  }
}

namespace {

// What reading an object as a node asks besides its facts, asked ahead for many objects together
// and kept for the epoch, where the reads below find it: extents, the text's length and then its
// text (or the value), the description and identifier when the name is blank, the action names of
// an enabled control, the selection count of a settable text, and with `children` the child
// count. Each call is the very one the read makes, so what is asked ahead is exactly what would
// be asked; the replies are this epoch's.
void detail_some(const std::vector<std::pair<Remote, int>>& objects, bool children) {
  if (objects.empty()) return;
  const std::string& bus_name = objects.front().first.bus_name;
  const uint64_t generation = objects.front().first.generation;
  const ToolkitRules rules = toolkit_of(bus_name, generation);
  std::vector<Ask> calls;
  std::vector<const Remote*> extents_for;  // by call: the object whose extents it asks
  // The objects asked about here, and which of the reads that lead to more they made: what a
  // bulk read told beyond those leads to nothing more.
  struct Asked {
    const Remote* object;
    bool text = false;
    bool actions = false;
    bool description = false;
  };
  std::vector<Asked> asked;
  for (const auto& [object, depth] : objects) {
    Facts* facts = Bus::get().facts(object);
    if (facts == nullptr || facts->detailed || !facts->role || !facts->role->value) continue;
    facts->detailed = true;
    asked.push_back({&object});
    Asked& one = asked.back();
    if (!facts->states || !facts->states->value || facts->states->value->has(ATSPI_STATE_DEFUNCT))
      continue;
    const uint32_t interfaces =
        facts->interfaces && facts->interfaces->value ? *facts->interfaces->value : 0;
    const reply::States& states = *facts->states->value;
    if (extents_wanted(*facts, rules)) {
      extents_for.resize(calls.size());
      extents_for.push_back(&object);
      calls.push_back(
          {object.path, &protocol::kGetExtents, g_variant_new("(u)", extents_coordinates(rules))});
    }
    one.text = (interfaces & kHasText) != 0;
    if (one.text)
      calls.push_back(get_of(object.path, protocol::kCharacterCount));
    else if ((interfaces & kHasValue) != 0)
      calls.push_back(get_of(object.path, protocol::kCurrentValue));
    one.description = blank_ascii(facts->name ? facts->name->value : std::nullopt);
    if (one.description) calls.push_back(get_of(object.path, protocol::kDescription));
    one.actions = (interfaces & kHasAction) != 0 && reads_enabled(states.bits);
    if (one.actions) calls.push_back(get_of(object.path, protocol::kNActions));
    if ((interfaces & kHasText) != 0 && reads_enabled(states.bits) &&
        text_settable(states.bits, (interfaces & kHasEditableText) != 0))
      calls.push_back({object.path, &protocol::kGetNSelections});
    if (children && depth < kWalkDepth) calls.push_back(get_of(object.path, protocol::kChildCount));
  }
  // What a bulk read already told is answered from it.
  std::vector<Reply> replies = Bus::get().read_all(bus_name, generation, calls);
  // The extents go to the facts too, where position and size are read from one reply.
  for (std::size_t i = 0; i < extents_for.size(); ++i) {
    if (extents_for[i] == nullptr) continue;
    if (Facts* facts = Bus::get().facts(*extents_for[i]); facts != nullptr && !facts->extents)
      facts->extents = read_of(replies[i], reply::extents(replies[i].value.get()));
  }
  // What the answers above tell to ask next: the text itself, the action names, the identifier
  // behind a blank description, the first selection.
  std::vector<Ask> next;
  for (const Asked& one : asked) {
    const Remote& object = *one.object;
    const Reply* count = !one.text ? nullptr : Bus::get().kept(object, protocol::kCharacterCount);
    if (count != nullptr) {
      if (std::optional<int32_t> characters = reply::count_property(count->value.get()))
        next.push_back({object.path, &protocol::kGetText,
                        g_variant_new("(ii)", 0, std::min(*characters, kTextCharacters))});
    }
    const Reply* actions = !one.actions ? nullptr : Bus::get().kept(object, protocol::kNActions);
    if (actions != nullptr) {
      if (std::optional<int32_t> n = reply::count_property(actions->value.get()))
        for (int32_t i = 0; i < std::min<int32_t>(*n, kMaxActions); ++i)
          next.push_back({object.path, &protocol::kGetActionName, g_variant_new("(i)", i)});
    }
    const Reply* description =
        !one.description ? nullptr : Bus::get().kept(object, protocol::kDescription);
    if (description != nullptr && blank_ascii(reply::text_property(description->value.get())))
      next.push_back(get_of(object.path, protocol::kAccessibleId));
    const Reply* selections = Bus::get().kept(object, protocol::kGetNSelections, Variant());
    if (selections != nullptr && reply::integer(selections->value.get()).value_or(0) > 0)
      next.push_back({object.path, &protocol::kGetSelection, g_variant_new("(i)", 0)});
  }
  Bus::get().read_all(bus_name, generation, next);
}

// Objects asked about in one go; between two such groups the platform call checks its time.
constexpr std::size_t kGroup = 32;

}  // namespace

// learn_some() for the objects, group by group. Only the first group (the object the platform call
// is about comes first) is certain to be asked: the rest is asked ahead, and only while the
// platform call has time for it, so that one call never runs so long that the system takes it
// for a target out of time. What is not asked ahead is asked when it is needed.
void facts_of(const std::vector<Remote>& objects, const std::vector<bool>& whole, Asking asking) {
  for (std::size_t start = 0; start < objects.size(); start += kGroup) {
    if (start > 0 && !Bus::get().time_to_ask_ahead()) return;
    const std::size_t end = std::min(objects.size(), start + kGroup);
    std::vector<Remote> group(objects.begin() + static_cast<std::ptrdiff_t>(start),
                              objects.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<bool> wanted;
    if (!whole.empty())
      wanted.assign(whole.begin() + static_cast<std::ptrdiff_t>(start),
                    whole.begin() + static_cast<std::ptrdiff_t>(end));
    learn_some(group, wanted, asking);
  }
}

// detail_some() group by group, while the platform call has time for it (see facts_of()).
void details(const std::vector<std::pair<Remote, int>>& objects, bool children) {
  for (std::size_t start = 0; start < objects.size(); start += kGroup) {
    if (!Bus::get().time_to_ask_ahead()) return;
    const std::size_t end = std::min(objects.size(), start + kGroup);
    detail_some({objects.begin() + static_cast<std::ptrdiff_t>(start),
                 objects.begin() + static_cast<std::ptrdiff_t>(end)},
                children);
  }
}

std::optional<uint32_t> interface_mask(GVariant* reply) {
  std::optional<std::vector<std::string>> names = reply::interfaces(reply);
  if (!names) return std::nullopt;
  return mask_of(*names);
}

uint32_t mask_of(const std::vector<std::string>& names) {
  uint32_t mask = 0;
  for (const std::string& name : names) {
    if (name == protocol::kAction) mask |= kHasAction;
    if (name == protocol::kComponent) mask |= kHasComponent;
    if (name == protocol::kEditableText) mask |= kHasEditableText;
    if (name == protocol::kText) mask |= kHasText;
    if (name == protocol::kValue) mask |= kHasValue;
    if (name == protocol::kTable) mask |= kHasTable;
  }
  return mask;
}

// The parent of each of `objects` (of one connection), and what `asks` says besides, all asked
// together so that their round trips overlap; facts this epoch has already are not asked again.
void chain(const std::vector<Remote>& objects, const std::vector<ChainAsk>& asks) {
  struct Asked {
    const Remote* object;
    std::size_t role = SIZE_MAX, parent = SIZE_MAX, states = SIZE_MAX, interfaces = SIZE_MAX,
                name = SIZE_MAX;  // the call that asks each, if one does
  };
  std::vector<Asked> asked;
  std::vector<Ask> calls;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Facts* facts = Bus::get().facts(objects[i]);
    if (facts == nullptr) continue;
    Asked one{&objects[i]};
    const std::string& path = objects[i].path;
    // Each fact is marked asked, so an object listed twice is asked once.
    if (asks[i].role && !facts->role) {
      facts->role.emplace();
      one.role = calls.size();
      calls.push_back({path, &protocol::kGetRole});
    }
    if (!facts->parent) {
      facts->parent.emplace();
      one.parent = calls.size();
      calls.push_back(get_of(path, protocol::kParent));
    }
    if (asks[i].states && !facts->states) {
      facts->states.emplace();
      one.states = calls.size();
      calls.push_back({path, &protocol::kGetState});
    }
    if (asks[i].whole && !facts->interfaces) {
      facts->interfaces.emplace();
      one.interfaces = calls.size();
      calls.push_back({path, &protocol::kGetInterfaces});
    }
    if (asks[i].whole && !facts->name) {
      facts->name.emplace();
      one.name = calls.size();
      calls.push_back(get_of(path, protocol::kName));
    }
    asked.push_back(std::move(one));
  }
  if (calls.empty()) return;
  std::vector<Reply> replies =
      Bus::get().batch(objects.front().bus_name, objects.front().generation, calls);
  for (const Asked& one : asked) {
    Facts* facts = Bus::get().facts(*one.object);
    if (facts == nullptr) continue;
    auto value = [&](std::size_t at) { return replies[at].value.get(); };
    if (one.role != SIZE_MAX)
      facts->role = read_of(replies[one.role], reply::role(value(one.role)));
    if (one.parent != SIZE_MAX)
      facts->parent = read_of(replies[one.parent],
                              reply::object_property(value(one.parent), one.object->bus_name));
    if (one.states != SIZE_MAX)
      facts->states = read_of(replies[one.states], reply::states(value(one.states)));
    if (one.interfaces != SIZE_MAX)
      facts->interfaces = read_of(replies[one.interfaces], interface_mask(value(one.interfaces)));
    if (one.name != SIZE_MAX)
      facts->name = read_of(replies[one.name], reply::text_property(value(one.name)));
  }
}

// What differs per toolkit (mapping.h), from the toolkit the application's root names; asked
// once per epoch and application.
ToolkitRules toolkit_of(const std::string& bus_name, uint64_t generation,
                        const std::function<void(const Reply&)>& saw) {
  if (std::optional<ToolkitRules> known = Bus::get().toolkit(bus_name, generation)) return *known;
  Remote root{bus_name, kRootPath, generation};
  auto ask = [&](const protocol::Property& property) {
    Reply reply = Bus::get().property(root, property);
    if (saw) saw(reply);
    return reply::text_property(reply.value.get());
  };
  std::optional<std::string> toolkit = ask(protocol::kToolkitName);
  std::optional<std::string> version = toolkit ? ask(protocol::kVersion) : std::nullopt;
  ToolkitRules rules = toolkit && version ? toolkit_rules(*toolkit, *version) : ToolkitRules{};
  if (!Bus::get().timed_out(bus_name))
    Bus::get().keep_toolkit(bus_name, generation, rules, toolkit && version);
  return rules;
}

// The coordinates extents are asked in: the toolkit's own, so that it has nothing to complain
// about (GTK 4 prints a warning for every extents call in screen coordinates).
guint32 extents_coordinates(const ToolkitRules& rules) {
  return static_cast<guint32>(rules.window_extents ? ATSPI_COORD_TYPE_WINDOW
                                                   : ATSPI_COORD_TYPE_SCREEN);
}

// Whether a child is left out of the tree with everything below it (mapping.h): a person cannot
// see it while its parent is shown, or it is part of a closed menu. Decided from the facts this
// epoch read of both; a child whose role or states could not be read stays (it is no node then).
bool left_out(std::optional<uint32_t> role, const std::optional<reply::States>& states,
              const std::optional<reply::States>& parent_states, uint32_t parent_role,
              const ToolkitRules& rules) {
  if (!parent_states || !role || !states) return false;
  return unseen_child(states->bits, parent_states->bits, rules.shown) ||
         in_closed_menu(*role, states->bits, parent_role, parent_states->bits);
}

// Whether a child is left out by its states alone, as this epoch read them: it is not shown while
// its parent is, whatever its role (left_out()). False when either's states were not read.
bool unseen_by_states(const Remote& child, const std::optional<reply::States>& parent_states,
                      const ToolkitRules& rules) {
  const Read<reply::States>* states = known(child, &Facts::states);
  if (!parent_states || states == nullptr || !states->value) return false;
  return unseen_child(states->value->bits, parent_states->bits, rules.shown);
}

// The facts of children listed under parents whose states this epoch read (`parent_states`, by
// child), asked in two steps: the states of all first, then the rest only of the children their
// states do not leave out. A closed menu's items, or a hidden panel, are asked nothing more: what
// is left out is never a node, and neither is anything below it.
void facts_of_children(const std::vector<Remote>& children,
                       const std::vector<std::optional<reply::States>>& parent_states,
                       const ToolkitRules& rules) {
  facts_of(children, {}, Asking::kStates);
  std::vector<Remote> rest;
  for (std::size_t i = 0; i < children.size(); ++i)
    if (!unseen_by_states(children[i], parent_states[i], rules)) rest.push_back(children[i]);
  facts_of(rest);
}

namespace {

// The role and states this epoch read of an object, when it did.
std::pair<std::optional<uint32_t>, std::optional<reply::States>> known_facts(const Remote& object) {
  const Read<uint32_t>* role = known(object, &Facts::role);
  const Read<reply::States>* states = known(object, &Facts::states);
  return {role != nullptr ? role->value : std::nullopt,
          states != nullptr ? states->value : std::nullopt};
}

// The interfaces this epoch read of an object, when it did (0 otherwise).
uint32_t known_interfaces(const Remote& object) {
  const Read<uint32_t>* interfaces = known(object, &Facts::interfaces);
  return interfaces != nullptr ? interfaces->value.value_or(0) : 0;
}

}  // namespace

// Whether an object is a table of cells: it manages its descendants (its child list is the whole
// table, or only the cells made so far) and has a Table, through which its children are found as
// the cells a person sees (visible_cells()), never by its child list.
bool table_of_cells(const std::optional<reply::States>& states, uint32_t interfaces) {
  return states && states->has(ATSPI_STATE_MANAGES_DESCENDANTS) && (interfaces & kHasTable) != 0;
}

namespace {

// Objects a window's read-ahead reaches at most: a walk takes 512.
constexpr std::size_t kReadAhead = 2 * kWalkNodes;

}  // namespace

// The tree below a window, read level by level ahead of the walk, which goes depth first: each
// level's children lists, then their facts and what reading them needs, all together, until
// kReadAhead objects are reached. Everything is kept for the epoch, where the walk's own reads
// find it; a child list or a fact the walk needs beyond it is asked when needed.
void window(const Remote& window, int32_t count, const ToolkitRules& rules) {
  std::vector<std::pair<Remote, int>> level{{window, 0}};
  std::vector<int32_t> counts{count};
  std::size_t reached = 0;
  while (!level.empty() && reached < kReadAhead && !Bus::get().timed_out(window.bus_name) &&
         Bus::get().time_to_ask_ahead()) {
    std::vector<Ask> calls;
    std::vector<int> depths;
    std::vector<std::size_t> parents;  // by call: the index in `level` of the parent asked
    for (std::size_t k = 0; k < level.size(); ++k) {
      const auto& [object, depth] = level[k];
      if (depth >= kWalkDepth) continue;
      // A table of cells yields only its visible cells, which its listing finds.
      if (table_of_cells(known_facts(object).second, known_interfaces(object))) continue;
      const int32_t n = std::min(counts[k], kMaxChildren);
      for (int32_t i = 0; i < n && reached + calls.size() < kReadAhead; ++i) {
        calls.push_back({object.path, &protocol::kGetChildAtIndex, g_variant_new("(i)", i)});
        depths.push_back(depth + 1);
        parents.push_back(k);
      }
    }
    if (calls.empty()) break;
    std::vector<Reply> replies = Bus::get().read_all(window.bus_name, window.generation, calls);
    std::vector<Remote> children;
    std::vector<std::pair<Remote, int>> found;
    std::vector<std::size_t> found_under;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      std::optional<std::string> path =
          reply::object_reply(replies[i].value.get(), window.bus_name);
      if (!path) continue;
      children.push_back(Remote{window.bus_name, std::move(*path), window.generation});
      found.emplace_back(children.back(), depths[i]);
      found_under.push_back(parents[i]);
    }
    reached += calls.size();
    std::vector<std::optional<reply::States>> states_above;  // by child: its parent's states
    states_above.reserve(found_under.size());
    for (std::size_t under : found_under)
      states_above.push_back(known_facts(level[under].first).second);
    facts_of_children(children, states_above, rules);
    // What the walk leaves out is neither read nor descended into here.
    std::vector<std::pair<Remote, int>> next;
    for (std::size_t i = 0; i < found.size(); ++i) {
      auto [parent_role, parent_states] = known_facts(level[found_under[i]].first);
      auto [role, states] = known_facts(found[i].first);
      if (!left_out(role, states, parent_states, parent_role.value_or(ATSPI_ROLE_INVALID), rules))
        next.push_back(std::move(found[i]));
    }
    details(next, true);
    counts.clear();
    for (const auto& [object, depth] : next) {
      const Reply* kept = Bus::get().kept(object, protocol::kChildCount);
      counts.push_back(kept != nullptr ? reply::count_property(kept->value.get()).value_or(0) : 0);
    }
    level = std::move(next);
  }
}

// The first question about an object in an epoch: the object and the ancestors it was found
// under are asked together, since reading an element starts with finding its window. Of the
// object its role and parent; of the window below the application its full facts (it is matched
// by its extents and name); of the application its role; of the ancestors between only their
// parent: whether an object is a top level depends on its parent being the application, whose
// role alone tells that. Their roles are asked too where the toolkit's extents count from a
// popover's parent (the popover is found by role), or while the toolkit is not known yet. The
// object's states, interfaces and name are asked together at their first use: the system's
// check that an element still lies in its window needs none of them. A chain that changed is
// followed as it is now, each object met off it asked in full. A later object is asked on its
// own (a refresh asks about all at its second content read, content()).
void learn(const Remote& object) {
  Facts* facts = Bus::get().facts(object);
  if (facts == nullptr) return;
  if (facts->role) {
    if (std::exchange(facts->rest_together, false)) facts_of({object});
    return;
  }
  if (!Bus::get().first_question()) {
    facts_of({object});
    return;
  }
  std::vector<Remote> objects{object};
  Remote current = object;
  for (int hops = 0; hops < kMaxAncestors; ++hops) {
    std::string parent = Bus::get().found_under(current);
    if (parent.empty()) break;
    current = Remote{object.bus_name, std::move(parent), object.generation};
    objects.push_back(current);
  }
  std::optional<ToolkitRules> rules = Bus::get().toolkit(object.bus_name, object.generation);
  const bool roles = !rules || rules->window_extents;
  std::vector<ChainAsk> asks(objects.size(), ChainAsk{roles, false});
  asks.front().role = true;
  asks.back().role = true;  // the application, where the chain ends at it
  // The chain ends at the application, found under nothing; the window below it is matched by
  // its extents and name (its states tell nothing there: a top level's extents are asked
  // whether it is shown or not).
  if (objects.size() >= 2) asks[objects.size() - 2] = ChainAsk{true, true, false};
  // An element that is its window's own is read as a node: all of it together.
  if (objects.size() == 2) asks.front().states = true;
  chain(objects, asks);
  if (Facts* asked = Bus::get().facts(object); asked != nullptr && !asked->states)
    asked->rest_together = true;
}

namespace {

// A fact read once per epoch: `fetch` makes the call when this epoch has not asked yet.
template <typename T, typename Fetch>
Read<T> remembered(const Remote& object, std::optional<Read<T>> Facts::*field, Fetch fetch) {
  // Known facts answer without asking more: an object asked with its ancestors has the rest of
  // its facts asked only when one of them is needed.
  if (Facts* facts = Bus::get().facts(object); facts != nullptr && (facts->*field))
    return *(facts->*field);
  learn(object);
  if (const Read<T>* read = known(object, field)) return *read;
  Read<T> read = fetch();
  if (Facts* facts = Bus::get().facts(object); facts != nullptr) facts->*field = read;
  return read;
}

}  // namespace

Reply read(const Remote& object, const protocol::Method& method, GVariant* arguments) {
  if (!method.reads()) {
    Variant consumed(arguments);
    return Reply{};
  }
  return Bus::get().call(object, method, arguments);
}

Reply read(const Remote& object, const protocol::Property& property) {
  return Bus::get().property(object, property);
}

Read<uint32_t> role(const Remote& object) {
  return remembered(object, &Facts::role, [&] {
    Reply reply = Bus::get().call(object, protocol::kGetRole);
    return read_of(reply, reply::role(reply.value.get()));
  });
}

Read<reply::States> states(const Remote& object) {
  return remembered(object, &Facts::states, [&] {
    Reply reply = Bus::get().call(object, protocol::kGetState);
    return read_of(reply, reply::states(reply.value.get()));
  });
}

Read<uint32_t> interfaces(const Remote& object) {
  return remembered(object, &Facts::interfaces, [&] {
    Reply reply = Bus::get().call(object, protocol::kGetInterfaces);
    return read_of(reply, interface_mask(reply.value.get()));
  });
}

Read<std::string> name(const Remote& object) {
  return remembered(object, &Facts::name, [&] {
    Reply reply = Bus::get().property(object, protocol::kName);
    return read_of(reply, reply::text_property(reply.value.get()));
  });
}

Read<std::string> parent(const Remote& object) {
  return remembered(object, &Facts::parent, [&] {
    Reply reply = Bus::get().property(object, protocol::kParent);
    return read_of(reply, reply::object_property(reply.value.get(), object.bus_name));
  });
}

Read<reply::Extents> extents(const Remote& object, const ToolkitRules& rules) {
  return remembered(object, &Facts::extents, [&] {
    Reply reply = Bus::get().call(object, protocol::kGetExtents,
                                  g_variant_new("(u)", extents_coordinates(rules)));
    return read_of(reply, reply::extents(reply.value.get()));
  });
}

// The second element read so in an epoch means the system is reading many (a refresh): every
// object it holds an element of is then asked about at once, facts and the rest.
bool content(const Remote& self, int depth, const std::function<std::optional<Remote>()>& window) {
  Bus& bus = Bus::get();
  learn(self);
  Facts* facts = bus.facts(self);
  if (facts == nullptr || facts->detailed) return false;
  if (bus.first_content_read() || !bus.first_crowd()) {
    details({{self, depth}}, false);
    return false;
  }
  bool timed_out = false;
  std::vector<Remote> objects{self};
  std::vector<std::pair<Remote, int>> detailed{{self, depth}};
  std::vector<Remote> holding = bus.held(self.bus_name, self.generation);
  // Many objects held (a refresh of a snapshot): the window's tree tells much of them at once.
  if (holding.size() >= kManyObjects)
    if (std::optional<Remote> found = window())
      tree(*found, toolkit_of(self.bus_name, self.generation, [&](const Reply& reply) {
        timed_out = timed_out || reply.timed_out();
      }));
  for (Remote& held : holding) {
    objects.push_back(held);
    detailed.emplace_back(std::move(held), 0);
  }
  facts_of(objects);
  details(detailed, false);
  return timed_out;
}

Listing children(const Remote& self, int depth, int32_t count,
                 const std::optional<reply::States>& states, const ToolkitRules& rules) {
  Bus& bus = Bus::get();
  Listing listing;
  // Every reference asked spends a read; only the objects of the application it names spend
  // the allowance of children (Bus::admit_child), so a list of references to anything else
  // cannot use up what the real tree needs.
  const int asked = std::min(count, kMaxChildren);
  const int wanted = bus.take_child_reads(asked);
  if (wanted < asked) {
    listing.cut_short = true;
    listing.timed_out = bus.timed_out(self.bus_name);
    return listing;
  }
  // A call that ran out of time earlier in the epoch leaves nothing to take.
  bool timed_out = bus.timed_out(self.bus_name);
  std::vector<Ask> calls;
  calls.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
  for (int32_t i = 0; i < wanted; ++i)
    calls.push_back({self.path, &protocol::kGetChildAtIndex, g_variant_new("(i)", i)});
  if (depth == 0 && bus.first_read_ahead()) {
    // The window's tree in one reply where the toolkit serves it, then level by level.
    const ToolkitRules ahead = toolkit_of(self.bus_name, self.generation);
    tree(self, ahead);
    window(self, count, ahead);
  }
  std::vector<Reply> replies = bus.read_all(self.bus_name, self.generation, calls);
  for (const Reply& reply : replies) {
    if (reply.timed_out()) timed_out = true;
    if (timed_out) break;
    // A child that went away between the count and the read, or that names another
    // connection, is left out.
    std::optional<std::string> path = reply::object_reply(reply.value.get(), self.bus_name);
    if (!path) continue;
    Remote child{self.bus_name, std::move(*path), self.generation};
    if (!bus.admit_child(child)) {
      listing.cut_short = true;
      break;
    }
    listing.objects.push_back(std::move(child));
  }
  listing.timed_out = timed_out;
  // A list cut short is no list: nothing more is asked of it.
  if (!listing.complete()) return listing;
  facts_of_children(listing.objects,
                    std::vector<std::optional<reply::States>>(listing.objects.size(), states),
                    rules);
  return listing;
}

namespace {

// Cells of one table that one listing takes at most, so that the rest of the window is still
// reached within the walk's 512 nodes: a spreadsheet lists its whole sheet (LibreOffice Calc's
// children run along row 1, A1 to SR1 and on), and a screenful of it is hundreds of cells.
constexpr int32_t kTableCells = 128;
// Cells of one row asked for at once.
constexpr int32_t kRowCells = 64;

// The object a reply ((so)) names on `self`'s connection; nothing when it names none.
std::optional<Remote> object_of(const Reply& reply, const Remote& self) {
  std::optional<std::string> path = reply::object_reply(reply.value.get(), self.bus_name);
  if (!path) return std::nullopt;
  return Remote{self.bus_name, std::move(*path), self.generation};
}

// Whether a cell lies at least partly inside its table's rectangle: GTK 3 calls every cell of a
// tree view showing, scrolled out of sight or not.
bool within(const reply::Extents& table, const std::optional<reply::Extents>& cell) {
  if (!cell) return false;
  const int64_t left = std::max<int64_t>(table.x, cell->x);
  const int64_t top = std::max<int64_t>(table.y, cell->y);
  const int64_t right =
      std::min<int64_t>(int64_t{table.x} + table.width, int64_t{cell->x} + cell->width);
  const int64_t bottom =
      std::min<int64_t>(int64_t{table.y} + table.height, int64_t{cell->y} + cell->height);
  return left < right && top < bottom;
}

// The extents of a shown object that has a Component, as the element's own read asks them (the
// same reads in the same order); nothing for any other. `timed_out` is told of each read.
std::optional<reply::Extents> shown_extents(const Remote& object, const ToolkitRules& rules,
                                            bool& timed_out) {
  const Read<uint32_t> mask = interfaces(object);
  timed_out = timed_out || mask.timed_out;
  if ((mask.value.value_or(0) & kHasComponent) == 0) return std::nullopt;
  const Read<reply::States> read = states(object);
  timed_out = timed_out || read.timed_out;
  if (!read.value || !read.value->has(rules.shown)) return std::nullopt;
  const Read<reply::Extents> box = extents(object, rules);
  timed_out = timed_out || box.timed_out;
  return box.value;
}

}  // namespace

// From the cell at the table's top-left corner on screen, row by row, each row from its first
// shown cell to the first cell after it that is not shown, until a row starts with a cell that is
// not shown, the table ends, or kTableCells are taken. Found through the Table interface (the
// cell at a row and column) and the toolkit's shown state.
Listing cells(const Remote& self, const std::optional<reply::Extents>& table,
              const ToolkitRules& rules) {
  Bus& bus = Bus::get();
  Listing listing;
  std::vector<Remote>& cells = listing.objects;
  bool timed_out = bus.timed_out(self.bus_name);
  auto saw = [&](const Reply& reply) { timed_out = timed_out || reply.timed_out(); };
  auto count = [&](const protocol::Property& property) {
    Reply reply = bus.property(self, property);
    saw(reply);
    return reply::count_property(reply.value.get());
  };
  std::optional<int32_t> rows = count(protocol::kNRows);
  std::optional<int32_t> columns = count(protocol::kNColumns);
  if (!rows || !columns || *rows <= 0 || *columns <= 0) {
    listing.timed_out = timed_out;
    return listing;
  }
  int32_t first_row = 0;
  int32_t first_column = 0;
  // One pixel inside the corner, for a rectangle with room for it.
  if (table && table->width > 2 && table->height > 2 && table->x < INT_MAX && table->y < INT_MAX) {
    Reply at_point =
        bus.call(self, protocol::kGetAccessibleAtPoint,
                 g_variant_new("(iiu)", table->x + 1, table->y + 1, extents_coordinates(rules)));
    saw(at_point);
    std::optional<Remote> corner = object_of(at_point, self);
    std::optional<int32_t> index;
    if (corner) {
      Reply indexed = bus.call(*corner, protocol::kGetIndexInParent);
      saw(indexed);
      index = reply::integer(indexed.value.get());
    }
    if (index && *index >= 0) {
      std::vector<Reply> place = bus.read_all(
          self.bus_name, self.generation,
          std::vector<Ask>{
              {self.path, &protocol::kGetRowAtIndex, g_variant_new("(i)", *index)},
              {self.path, &protocol::kGetColumnAtIndex, g_variant_new("(i)", *index)}});
      for (const Reply& reply : place) saw(reply);
      std::optional<int32_t> row = reply::integer(place[0].value.get());
      std::optional<int32_t> column = reply::integer(place[1].value.get());
      if (row && column && *row >= 0 && *column >= 0 && *row < *rows && *column < *columns) {
        first_row = *row;
        first_column = *column;
      }
    }
  }
  for (int32_t row = first_row; row < *rows && !timed_out; ++row) {
    // Cell references count against the epoch's allowances of children, as child lists do.
    const int32_t asked = std::min(
        {kRowCells, *columns - first_column, kTableCells - static_cast<int32_t>(cells.size())});
    if (asked <= 0) break;
    const int32_t wanted = bus.take_child_reads(asked);
    if (wanted < asked) {
      listing.cut_short = true;
      break;
    }
    std::vector<Ask> calls;
    for (int32_t column = first_column; column < first_column + wanted; ++column)
      calls.push_back({self.path, &protocol::kGetAccessibleAt, g_variant_new("(ii)", row, column)});
    std::vector<Reply> replies = bus.read_all(self.bus_name, self.generation, calls);
    std::vector<Remote> found;
    for (const Reply& reply : replies) {
      saw(reply);
      std::optional<Remote> cell = object_of(reply, self);
      if (!cell) break;
      if (!bus.admit_child(*cell)) {
        listing.cut_short = true;
        break;
      }
      found.push_back(std::move(*cell));
    }
    if (timed_out || listing.cut_short) break;
    facts_of(found);
    std::size_t shown = 0;
    for (; shown < found.size(); ++shown) {
      const Read<reply::States> read = states(found[shown]);
      timed_out = timed_out || read.timed_out;
      if (!read.value || !read.value->has(rules.shown)) break;
    }
    // Without the table's rectangle every shown cell counts, and none is asked where it is.
    if (table) {
      const std::vector<Remote> candidates(found.begin(),
                                           found.begin() + static_cast<std::ptrdiff_t>(shown));
      extents_of(candidates, rules);
      std::size_t inside = 0;
      while (inside < shown && within(*table, shown_extents(found[inside], rules, timed_out)))
        ++inside;
      shown = inside;
    }
    if (shown == 0) break;
    for (std::size_t i = 0; i < shown; ++i) cells.push_back(std::move(found[i]));
  }
  listing.timed_out = timed_out;
  return listing;
}

namespace {

// Objects of one Collection.GetTree taken at most. More than the read-ahead's reach: the tree
// lists closed menus, which the walk leaves out, before the rest of the window (Writer's menu
// bar comes first with about 1000 objects of its 1936). Half the epoch's facts, and with the
// few replies each object feeds, within the epoch's kept replies.
constexpr std::size_t kTreeObjects = kMaxRemembered / 2;

// The records one GetTree of `window`'s connection is read into: every property of the table's
// list, in its own read's type (extents in either of theirs).
dbus::TreeShape tree_shape(const Remote& window) {
  dbus::TreeShape shape;
  shape.connection = window.bus_name;
  shape.no_object = std::string(reply::kNullPath);
  shape.objects = kTreeObjects;
  for (const protocol::Property* property : protocol::kTreeProperties) {
    dbus::TreeKey key{protocol::tree_key(*property), {property->type}};
    if (property->tree_type != nullptr) key.types.emplace_back(property->tree_type);
    shape.keys.push_back(std::move(key));
  }
  shape.properties = shape.keys.size();
  return shape;
}

// Where each property of kTreeProperties lies in a record.
enum TreeKeyIndex : std::size_t {
  kTreeName,
  kTreeDescription,
  kTreeAccessibleId,
  kTreeParent,
  kTreeExtents,
  kTreeCharacters,
  kTreeValue,
  kTreeActions,
  kTreeRows,
  kTreeKeyCount,
};
static_assert(std::size(protocol::kTreeProperties) == kTreeKeyCount);
static_assert(protocol::kTreeProperties[kTreeName] == &protocol::kName &&
              protocol::kTreeProperties[kTreeDescription] == &protocol::kDescription &&
              protocol::kTreeProperties[kTreeAccessibleId] == &protocol::kAccessibleId &&
              protocol::kTreeProperties[kTreeParent] == &protocol::kParent &&
              protocol::kTreeProperties[kTreeExtents] == &protocol::kScreenExtents &&
              protocol::kTreeProperties[kTreeCharacters] == &protocol::kCharacterCount &&
              protocol::kTreeProperties[kTreeValue] == &protocol::kCurrentValue &&
              protocol::kTreeProperties[kTreeActions] == &protocol::kNActions &&
              protocol::kTreeProperties[kTreeRows] == &protocol::kNRows);

// The value of type T a record holds for a property, when it holds one of that type.
template <typename T>
const T* tree_value(const dbus::TreeValue* value) {
  return value != nullptr ? std::get_if<T>(value) : nullptr;
}

}  // namespace

// What one Collection.GetTree of `window` tells of the objects below it (the ATK bridge serves
// it; GTK 4 and Qt answer an error, remembered for the connection, and the walk asks each object
// instead): what each object holds, never where it is. Its names, extents and interfaces become
// facts of this epoch, and as this epoch's kept replies what the walk reads next of an object
// (descriptions, identifiers, text lengths, values, action and row counts). Parents, child counts
// and child lists are left to the object's own reads: the tree is only the application's second
// account of itself, and what a walk reaches, in which order and under which parent, is what the
// objects themselves answer. Objects of other connections are left out, and so is anything listed
// twice, below the depth a walk reaches (by the parents the tree names) or past kTreeObjects
// objects; every value is checked for the type its own read would have, and one of another type
// is not taken (the walk asks for it).
void tree(const Remote& window, const ToolkitRules& rules) {
  Bus& bus = Bus::get();
  if (!bus.tree_reads() || !bus.may_serve_tree(window.bus_name, window.generation) ||
      !bus.first_tree_read())
    return;
  // The rule (match everything) is parsed by the bridge and then ignored.
  std::vector<std::string> keys;
  for (const protocol::Property* property : protocol::kTreeProperties)
    keys.push_back(protocol::tree_key(*property));
  std::vector<const char*> names;
  for (const std::string& key : keys) names.push_back(key.c_str());
  names.push_back(nullptr);
  GVariant* arguments = g_variant_new("((aiia{ss}iaiiasib)^as)", nullptr, 0, nullptr, 0, nullptr, 0,
                                      nullptr, 0, FALSE, names.data());
  const dbus::TreeShape shape = tree_shape(window);
  std::vector<Reply> replies =
      bus.batch(window.bus_name, window.generation,
                std::vector<Ask>{{window.path, &protocol::kGetTree, arguments, &shape}});
  const Reply& reply = replies.front();
  if (!reply.ok()) {
    if (!reply.timed_out()) bus.tree_not_served(window.bus_name, window.generation);
    return;
  }
  if (!reply.objects || reply.objects->empty() || reply.objects->front().path != window.path)
    return;
  // Each object's depth below the window, from the parent the tree names, which comes first (the
  // order is depth first); an object whose parent is listed nowhere before it counts from itself
  // (LibreOffice's document and toolbars lie below a second accessible of the frame, whose parent
  // is the null object). The depth only bounds what is taken: a wrong parent can make the tree's
  // facts of an object unused, and the object is then asked itself.
  std::unordered_map<std::string, int> depths;
  for (const dbus::TreeObject& item : *reply.objects) {
    const bool first = depths.empty();
    if (depths.count(item.path) != 0) continue;
    const dbus::ObjectRef* parent = tree_value<dbus::ObjectRef>(item.find(kTreeParent));
    int depth = 0;
    if (!first && parent != nullptr && parent->name == window.bus_name) {
      if (auto above = depths.find(parent->path); above != depths.end()) {
        if (above->second >= kWalkDepth) continue;
        depth = above->second + 1;
      }
    }
    depths.emplace(item.path, depth);
    const Remote object{window.bus_name, item.path, window.generation};
    Facts* facts = bus.facts(object);
    if (facts == nullptr) continue;
    const std::string* name = tree_value<std::string>(item.find(kTreeName));
    if (!facts->name && name != nullptr) facts->name = Read<std::string>{*name, false};
    const dbus::TreeValue* extents = item.find(kTreeExtents);
    const dbus::Quad* box = tree_value<dbus::Quad>(extents);
    // A toolkit whose extents count from the window is asked in those coordinates.
    if (!facts->extents && !rules.window_extents && box != nullptr)
      facts->extents =
          Read<reply::Extents>{reply::Extents{(*box)[0], (*box)[1], (*box)[2], (*box)[3]}, false};
    const dbus::TreeValue* characters = item.find(kTreeCharacters);
    const dbus::TreeValue* value = item.find(kTreeValue);
    const dbus::TreeValue* actions = item.find(kTreeActions);
    const dbus::TreeValue* rows = item.find(kTreeRows);
    // EditableText has no property: it shows only in the interface list, which is asked of the
    // objects where it matters, those with a text. Without one, what the tree says is the whole.
    const bool typed = (extents == nullptr || box != nullptr) &&
                       (value == nullptr || tree_value<double>(value) != nullptr) &&
                       (actions == nullptr || tree_value<int32_t>(actions) != nullptr) &&
                       (rows == nullptr || tree_value<int32_t>(rows) != nullptr);
    if (!facts->interfaces && characters == nullptr && typed) {
      uint32_t mask = 0;
      if (extents != nullptr) mask |= kHasComponent;
      if (value != nullptr) mask |= kHasValue;
      if (actions != nullptr) mask |= kHasAction;
      if (rows != nullptr) mask |= kHasTable;
      facts->interfaces = Read<uint32_t>{mask, false};
    }
    auto feed_text = [&](const protocol::Property& property, const std::string* text) {
      if (text != nullptr)
        bus.feed(object, property, reply::property_reply(g_variant_new_string(text->c_str())));
    };
    auto feed_count = [&](const protocol::Property& property, const dbus::TreeValue* count) {
      if (const int32_t* number = tree_value<int32_t>(count); number != nullptr)
        bus.feed(object, property, reply::property_reply(g_variant_new_int32(*number)));
    };
    // The description is read only behind a blank name, the identifier only behind both blank.
    const std::string* description = tree_value<std::string>(item.find(kTreeDescription));
    if (blank_ascii(name ? std::optional<std::string>(*name) : std::nullopt)) {
      feed_text(protocol::kDescription, description);
      if (blank_ascii(description ? std::optional<std::string>(*description) : std::nullopt))
        feed_text(protocol::kAccessibleId, tree_value<std::string>(item.find(kTreeAccessibleId)));
    }
    feed_count(protocol::kCharacterCount, characters);
    if (const double* number = tree_value<double>(value); number != nullptr)
      bus.feed(object, protocol::kCurrentValue,
               reply::property_reply(g_variant_new_double(*number)));
    feed_count(protocol::kNActions, actions);
    feed_count(protocol::kNRows, rows);
  }
}

}  // namespace platform_linux::prefetch
