#include "src/mac_wire/request.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

namespace mac_wire {

std::string_view name_of(Press press) {
  switch (press) {
    case Press::ax_press:
      return "AXPress";
  }
  return "AXPress";
}

std::string_view name_of(StringAttribute attribute) {
  switch (attribute) {
    case StringAttribute::ax_value:
      return "AXValue";
    case StringAttribute::ax_selected_text:
      return "AXSelectedText";
  }
  return "AXValue";
}

namespace {

struct Member;

// One parsed JSON value, as much of it as the schema needs to tell apart: numbers keep only
// whether they were written as a plain non-negative integer, and its value.
struct Value {
  enum class Kind {
    null,
    boolean,
    signed_integer,
    unsigned_integer,
    floating,
    string,
    array,
    object
  };
  Kind kind = Kind::null;
  std::uint64_t unsigned_value = 0;
  std::string text;
  std::vector<Value> elements;
  std::vector<Member> members;  // in the order written

  static Value of(Kind kind);
};

struct Member {
  std::string key;
  Value value;
};

Value Value::of(Kind kind) {
  Value value;
  value.kind = kind;
  return value;
}

// The deepest valid request, ["perform","r","h",["set_string",{"AXValue":{}},"t"]], nests four
// containers. Anything deeper cannot decode, so it is refused while parsing rather than built.
constexpr std::size_t kMaxDepth = 4;

// Builds a Value from the parser's events. The parser itself is iterative; the builder keeps its
// own bounded stack, so no input can run the process out of stack.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Value{}); }
  bool boolean(bool) { return add(Value::of(Value::Kind::boolean)); }
  bool number_integer(json::number_integer_t) {
    // The parser reports only numbers written with a minus sign here ("-0" included).
    return add(Value::of(Value::Kind::signed_integer));
  }
  bool number_unsigned(json::number_unsigned_t number) {
    Value value = Value::of(Value::Kind::unsigned_integer);
    value.unsigned_value = number;
    return add(std::move(value));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return add(Value::of(Value::Kind::floating));
  }
  bool string(json::string_t& text) {
    Value value = Value::of(Value::Kind::string);
    value.text = std::move(text);
    return add(std::move(value));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    // Keys are compared after their escapes are resolved: "op" and "\u006fp" are the same key.
    for (const Member& member : open_.back().members) {
      if (member.key == name) return false;
    }
    keys_.push_back(std::move(name));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<Value> take_root() { return std::move(root_); }

 private:
  bool open(Value::Kind kind) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(Value::of(kind));
    return true;
  }
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }
  bool add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().kind == Value::Kind::array) {
      open_.back().elements.push_back(std::move(value));
    } else {
      open_.back().members.push_back(Member{std::move(keys_.back()), std::move(value)});
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> open_;        // containers not yet closed, innermost last
  std::vector<std::string> keys_;  // keys whose value is still being parsed, innermost last
  std::optional<Value> root_;
};

std::optional<Value> parse(std::string_view line) {
  // The parser is exact RFC 8259 except in two places, which are refused here: it skips a
  // leading byte order mark, and it takes a NUL byte between tokens for the end of input. A raw
  // NUL byte is never valid JSON, nor is a line starting with the first byte of a BOM.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  if (!line.empty() && static_cast<unsigned char>(line.front()) == 0xEF) return std::nullopt;
  TreeBuilder builder;
  const bool parsed =
      nlohmann::json::sax_parse(line.data(), line.data() + line.size(), &builder,
                                nlohmann::json::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false);
  if (!parsed) return std::nullopt;
  return builder.take_root();
}

// One member of a tagged union on the wire: its name and its fields in positional order.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> fields;
};

constexpr std::array<std::string_view, 1> kRequestOnly = {"request"};
constexpr std::array<std::string_view, 2> kInspectFields = {"request", "handle"};
constexpr std::array<std::string_view, 3> kPerformFields = {"request", "handle", "operation"};
// In the order of the members of Request.
constexpr std::array<Shape, 5> kRequestShapes = {{
    {"human_input", kRequestOnly},
    {"snapshot", kRequestOnly},
    {"inspect", kInspectFields},
    {"perform", kPerformFields},
    {"close", kRequestOnly},
}};

constexpr std::array<std::string_view, 1> kActionFields = {"action"};
constexpr std::array<std::string_view, 2> kSetStringFields = {"attribute", "text"};
// In the order of the members of Operation, which is also the integer the kind may be given as.
constexpr std::array<Shape, 2> kOperationShapes = {{
    {"action", kActionFields},
    {"set_string", kSetStringFields},
}};

struct Tagged {
  std::size_t member = 0;
  std::vector<const Value*> fields;  // in the member's field order
};

std::optional<std::size_t> member_named(const Value& tag, std::span<const Shape> shapes,
                                        bool integer_tags) {
  if (tag.kind == Value::Kind::string) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      if (shapes[i].name == tag.text) return i;
    }
  } else if (integer_tags && tag.kind == Value::Kind::unsigned_integer &&
             tag.unsigned_value < shapes.size()) {
    return static_cast<std::size_t>(tag.unsigned_value);
  }
  return std::nullopt;
}

// Reads a tagged union in either form: an object with the tag key and exactly the member's
// keys, or an array of the tag followed by exactly the member's field values.
std::optional<Tagged> split_tagged(const Value& value, std::string_view tag_key,
                                   std::span<const Shape> shapes, bool integer_tags) {
  Tagged tagged;
  if (value.kind == Value::Kind::object) {
    const Value* tag = nullptr;
    for (const auto& [key, member] : value.members) {
      if (key == tag_key) tag = &member;
    }
    if (tag == nullptr) return std::nullopt;
    const auto index = member_named(*tag, shapes, integer_tags);
    if (!index) return std::nullopt;
    const auto fields = shapes[*index].fields;
    // Keys are unique, so the right count with every field found means nothing else is there.
    if (value.members.size() != fields.size() + 1) return std::nullopt;
    for (const std::string_view field : fields) {
      const Value* found = nullptr;
      for (const auto& [key, member] : value.members) {
        if (key == field) found = &member;
      }
      if (found == nullptr) return std::nullopt;
      tagged.fields.push_back(found);
    }
    tagged.member = *index;
    return tagged;
  }
  if (value.kind == Value::Kind::array) {
    if (value.elements.empty()) return std::nullopt;
    const auto index = member_named(value.elements.front(), shapes, integer_tags);
    if (!index) return std::nullopt;
    if (value.elements.size() != shapes[*index].fields.size() + 1) return std::nullopt;
    for (std::size_t i = 1; i < value.elements.size(); ++i) {
      tagged.fields.push_back(&value.elements[i]);
    }
    tagged.member = *index;
    return tagged;
  }
  return std::nullopt;
}

std::optional<std::string> string_of(const Value* value) {
  if (value->kind != Value::Kind::string) return std::nullopt;
  return value->text;
}

// A name written as the string itself or as {"Name": null} / {"Name": {}}.
bool is_name(const Value& value, std::string_view name) {
  if (value.kind == Value::Kind::string) return value.text == name;
  if (value.kind != Value::Kind::object || value.members.size() != 1) return false;
  const auto& [key, member] = value.members.front();
  if (key != name) return false;
  return member.kind == Value::Kind::null ||
         (member.kind == Value::Kind::object && member.members.empty());
}

std::optional<Press> press_of(const Value& value) {
  if (is_name(value, name_of(Press::ax_press))) return Press::ax_press;
  return std::nullopt;
}

std::optional<StringAttribute> attribute_of(const Value& value) {
  for (const auto attribute : {StringAttribute::ax_value, StringAttribute::ax_selected_text}) {
    if (is_name(value, name_of(attribute))) return attribute;
  }
  return std::nullopt;
}

std::optional<Operation> operation_of(const Value& value) {
  auto tagged = split_tagged(value, "kind", kOperationShapes, /*integer_tags=*/true);
  if (!tagged) return std::nullopt;
  const auto& fields = tagged->fields;
  if (tagged->member == 0) {
    const auto press = press_of(*fields[0]);
    if (!press) return std::nullopt;
    return Action{*press};
  }
  const auto attribute = attribute_of(*fields[0]);
  auto text = string_of(fields[1]);
  if (!attribute || !text) return std::nullopt;
  return SetString{*attribute, std::move(*text)};
}

std::optional<Request> request_of(const Value& value) {
  auto tagged = split_tagged(value, "op", kRequestShapes, /*integer_tags=*/false);
  if (!tagged) return std::nullopt;
  const auto& fields = tagged->fields;
  auto request = string_of(fields[0]);
  if (!request) return std::nullopt;
  switch (tagged->member) {
    case 0:
      return HumanInput{std::move(*request)};
    case 1:
      return Snapshot{std::move(*request)};
    case 2: {
      auto handle = string_of(fields[1]);
      if (!handle) return std::nullopt;
      return Inspect{std::move(*request), std::move(*handle)};
    }
    case 3: {
      auto handle = string_of(fields[1]);
      auto operation = operation_of(*fields[2]);
      if (!handle || !operation) return std::nullopt;
      return Perform{std::move(*request), std::move(*handle), std::move(*operation)};
    }
    default:
      return Close{std::move(*request)};
  }
}

}  // namespace

std::optional<Request> decode_request(std::string_view line) {
  const auto value = parse(line);
  if (!value) return std::nullopt;
  return request_of(*value);
}

}  // namespace mac_wire
