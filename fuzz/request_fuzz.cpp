// The request decoder on any bytes: never a crash, a hang or a sanitizer report; a line it
// decodes is valid JSON, and decodes the same again.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "src/mac_wire/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = mac_wire::decode_request(line);
  if (!request) return 0;
  if (!nlohmann::json::accept(line)) fuzz::fail("decoded a line that is not JSON", line);
  const auto again = mac_wire::decode_request(line);
  if (!again || again->index() != request->index()) fuzz::fail("decoded differently", line);
  return 0;
}
