// Node handles: random version-4 UUIDs in their 36-character lower-case text form.
#pragma once

#include <string>

#include "src/mac_native/environment.h"

namespace mac_native {

std::string make_handle(RandomSource& random);

}  // namespace mac_native
