#include "src/mac_wire/arguments.h"

namespace mac_wire {
namespace {

struct Decimal {
  bool negative = false;
  uint64_t magnitude = 0;
};

// An optional single sign followed by one or more ASCII digits and nothing else. Leading zeros
// are allowed in any number; magnitudes beyond `limit` give nothing.
std::optional<Decimal> decimal(std::string_view text, bool minus_allowed, uint64_t limit) {
  Decimal result;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || (minus_allowed && text[0] == '-'))) {
    result.negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    result.magnitude = result.magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (result.magnitude > limit) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<Target> arguments(std::span<const std::string_view> args) {
  if (args.size() != 5) return std::nullopt;
  if (args[0] != "--stdio" || args[1] != "--pid" || args[3] != "--window") return std::nullopt;

  // Bounded by 2^31 so that -2147483648 reads; positive values are held to 2^31 - 1 below.
  const auto pid = decimal(args[2], /*minus_allowed=*/true, uint64_t{1} << 31);
  if (!pid) return std::nullopt;
  if (!pid->negative && pid->magnitude > INT32_MAX) return std::nullopt;
  const auto window = decimal(args[4], /*minus_allowed=*/false, UINT32_MAX);
  if (!window) return std::nullopt;

  // Any negative process id (-0 included) and window 0 name nothing that can be served.
  if (pid->negative || pid->magnitude == 0) return std::nullopt;
  if (window->magnitude == 0) return std::nullopt;
  return Target{static_cast<int32_t>(pid->magnitude), static_cast<uint32_t>(window->magnitude)};
}

}  // namespace mac_wire
