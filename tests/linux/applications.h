// Applications a Linux test drives that a developer's machine may lack (the GTK 4 and Qt
// fixtures, openbox, LibreOffice, the browsers, xdotool). The build compiles in each one's path,
// or "" when it was not found. A test that needs a missing one skips and says which; with
// AXLINE_REQUIRE_APPS=1 in the environment (CI) it fails instead, so a run never passes by
// skipping.
//
//   AXLINE_NEEDS_APPLICATIONS({"LibreOffice (soffice)", AXLINE_SOFFICE_PATH}, ...);
//
// at the start of a test body or SetUp (it returns from there when one is missing), or with one
// std::vector<Application>. A suite that starts an application once in SetUpTestSuite asks
// missing_application() there first, so it starts nothing when the tests will not run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace linux_tests {

struct Application {
  std::string name;  // as a person would know it
  std::string path;  // compiled in by the build; "" when not found
};

// Why the first of `applications` that cannot be started is missing, or nothing when all can.
inline std::optional<std::string> missing_application(
    const std::vector<Application>& applications) {
  for (const Application& application : applications) {
    if (application.path.empty())
      return application.name + " was not found when the build was configured";
    if (access(application.path.c_str(), X_OK) != 0)
      return application.name + " is not installed at " + application.path;
  }
  return std::nullopt;
}

// Whether a missing application fails the test rather than skipping it.
inline bool applications_required() {
  const char* value = std::getenv("AXLINE_REQUIRE_APPS");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace linux_tests

#define AXLINE_NEEDS_APPLICATIONS(...)                                                        \
  do {                                                                                        \
    if (const std::optional<std::string> axline_missing =                                     \
            ::linux_tests::missing_application({__VA_ARGS__})) {                              \
      if (::linux_tests::applications_required())                                             \
        GTEST_FAIL() << *axline_missing << " (AXLINE_REQUIRE_APPS=1: it may not be skipped)"; \
      GTEST_SKIP() << *axline_missing;                                                        \
    }                                                                                         \
  } while (false)
