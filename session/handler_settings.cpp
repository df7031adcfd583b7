/*
 * Reads the handler's settings from LocalParams in the local-machine hive, with defaults for what
 * is missing, and checks the per-program ignore list.
 */
#include "session/handler_settings.h"

#include <optional>

#include "platform/base/text.h"

namespace kavu::session {

using platform::Hive;

HandlerSettings ReadHandlerSettings(platform::Registry& registry) {
  HandlerSettings settings;
  std::optional<std::string> enhanced = platform::ReadRegString(
      registry, Hive::kLocalMachine, platform::kLocalParamsKey, kEnhancedDetectionValue);
  // Only an explicit "0" turns detection off; a missing value or any other text leaves it on.
  settings.enhanced_detection = !(enhanced && *enhanced == "0");
  std::optional<std::string> apps = platform::ReadRegString(
      registry, Hive::kLocalMachine, platform::kLocalParamsKey, kPlatformAppsValue);
  // A missing value falls back to the default list, but a present empty one yields no names; each
  // name is trimmed and upper-cased, and names left empty are dropped.
  for (const std::string& name : platform::Split(apps ? *apps : kDefaultPlatformApps, ';')) {
    std::string upper = platform::ToUpperAscii(platform::Trim(name));
    if (!upper.empty()) settings.platform_apps.push_back(upper);
  }
  return settings;
}

bool IsIgnoredApp(platform::Registry& registry, std::string_view name) {
  std::optional<std::string> value =
      platform::ReadRegString(registry, Hive::kLocalMachine, kIgnoreAppsKey, name);
  return value && *value == "1";
}

}  // namespace kavu::session
