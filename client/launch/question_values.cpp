/*
 * Wraps the registry calls behind the question-suppression values kept under the current user's
 * client key.
 */
#include "client/launch/question_values.h"

#include <optional>
#include <string>

namespace kavu::client {

bool ShouldAskQuestion(platform::Registry& registry, std::string_view name) {
  // Ensures the key exists before reading; a missing value, or any text other than exactly "1",
  // means the question is asked.
  registry.CreateKey(platform::Hive::kCurrentUser, platform::kClientKey);
  std::optional<std::string> value =
      platform::ReadRegString(registry, platform::Hive::kCurrentUser, platform::kClientKey, name);
  return !(value && *value == "1");
}

void SuppressQuestion(platform::Registry& registry, std::string_view name) {
  platform::WriteRegString(registry, platform::Hive::kCurrentUser, platform::kClientKey, name, "1");
}

}  // namespace kavu::client
