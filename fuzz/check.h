// What every fuzz target demands of the service's output, and how a target reports a breach: a
// message on standard error and an abort, which libFuzzer records as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/sorted_json.h"

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

using test_support::sorted_everywhere;

// One JSON value written by the service (no line feed): valid (strict UTF-8), no raw line break
// or space outside strings, keys sorted in every object.
inline nlohmann::ordered_json check_value(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) fail("line feed inside a value", text);
  nlohmann::ordered_json parsed =
      nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) fail("not valid JSON", text);
  if (!sorted_everywhere(parsed)) fail("keys out of order", text);
  // Compact: the parser's own compact form has the same length unless we wrote whitespace or
  // escaped differently; whitespace outside strings is what this rules out.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      fail("whitespace outside strings", text);
    }
  }
  return parsed;
}

}  // namespace fuzz
