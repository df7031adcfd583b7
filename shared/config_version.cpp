/*
 * Parses, steps and prints configuration versions, keeping every value inside uint64_t.
 */
#include "shared/config_version.h"

#include <limits>

#include "platform/base/number.h"

namespace kavu {

std::optional<ConfigVersion> ParseConfigVersion(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return platform::ParseNumber<ConfigVersion>(text);
}

std::optional<ConfigVersion> NextConfigVersion(ConfigVersion version) {
  // Adding one to 18446744073709551615 would wrap to 0, so the largest version has no successor.
  if (version == std::numeric_limits<ConfigVersion>::max()) return std::nullopt;
  return version + 1;
}

std::string FormatConfigVersion(ConfigVersion version) { return std::to_string(version); }

}  // namespace kavu
