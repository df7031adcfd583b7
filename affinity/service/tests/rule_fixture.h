/*
 * Registry helpers for tests. WriteRule creates one application's rule key and writes only the
 * DWORD values it is given. SetProcessorCountValue writes NUMBER_OF_PROCESSORS as a string under
 * the environment key.
 */
#pragma once

#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "shared/affinity_rules.h"

namespace kavu::nostrel::testing {

// Writes one rule subkey as the console does; an absent value is left out.
inline void WriteRule(platform::Registry& reg, const std::string& app, std::optional<uint32_t> mask,
                      std::optional<uint32_t> mode = std::nullopt,
                      std::optional<uint32_t> priority = std::nullopt) {
  using platform::Hive;
  // The application name becomes the subkey exactly as passed, in whatever case the test uses.
  const std::string key = std::string(kAffinityAppsKey) + "\\" + app;
  reg.CreateKey(Hive::kLocalMachine, key);
  // A value that is not given is not written, so a value from an earlier call on the same key
  // stays in place.
  if (mask) platform::WriteRegDword(reg, Hive::kLocalMachine, key, "AMask", *mask);
  if (mode) platform::WriteRegDword(reg, Hive::kLocalMachine, key, "AMaskStatic", *mode);
  if (priority) platform::WriteRegDword(reg, Hive::kLocalMachine, key, "Priority", *priority);
}

inline void SetProcessorCountValue(platform::Registry& reg, const std::string& text) {
  using platform::Hive;
  // The key is created first so that SetValue has a key to write into.
  reg.CreateKey(Hive::kLocalMachine, platform::kEnvironmentKey);
  reg.SetValue(Hive::kLocalMachine, platform::kEnvironmentKey, "NUMBER_OF_PROCESSORS",
               platform::RegValue::Sz(text));
}

}  // namespace kavu::nostrel::testing
