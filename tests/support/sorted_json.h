// Whether every object in a parsed JSON value, however deep, has its keys in ascending byte
// order, as the service writes them. Shared by the soak tests and the fuzz targets.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace test_support {

inline bool sorted_everywhere(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
      if (!sorted_everywhere(it.value())) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!sorted_everywhere(element)) return false;
    }
  }
  return true;
}

}  // namespace test_support
