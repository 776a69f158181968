// The decoded form of one request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mac_wire {

enum class Press { ax_press };
enum class StringAttribute { ax_value, ax_selected_text };

// The accessibility names the members stand for ("AXPress", "AXValue", "AXSelectedText").
std::string_view name_of(Press press);
std::string_view name_of(StringAttribute attribute);

struct Action {
  Press action = Press::ax_press;
};
struct SetString {
  StringAttribute attribute = StringAttribute::ax_value;
  std::string text;
};
using Operation = std::variant<Action, SetString>;

struct HumanInput {
  std::string request;
};
struct Snapshot {
  std::string request;
};
struct Inspect {
  std::string request;
  std::string handle;
};
struct Perform {
  std::string request;
  std::string handle;
  Operation operation;
};
struct Close {
  std::string request;
};
using Request = std::variant<HumanInput, Snapshot, Inspect, Perform, Close>;

// Decodes one whole line (its final line feed included). Anything outside the request schema
// gives nothing; there is no partial result and no diagnostic.
std::optional<Request> decode_request(std::string_view line);

}  // namespace mac_wire
