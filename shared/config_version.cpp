#include "shared/config_version.h"

#include <charconv>
#include <limits>

namespace kavu {

std::optional<ConfigVersion> ParseConfigVersion(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars would take neither a sign here nor an empty text, but say so plainly.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  ConfigVersion value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ConfigVersion> NextConfigVersion(ConfigVersion version) {
  if (version == std::numeric_limits<ConfigVersion>::max()) return std::nullopt;
  return version + 1;
}

std::string FormatConfigVersion(ConfigVersion version) { return std::to_string(version); }

}  // namespace kavu
