#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/protect/data_protection.h"
#include "platform/registry/registry.h"

namespace kavu::platform {

// The client values kept sealed under the machine's client key, which every user's client reads.
inline constexpr std::string_view kSharedValue = "Shared";
inline constexpr std::string_view kHttpPasswordValue = "HTTPpassword";

// Reads the HKLM client value `name` for every reader alike: a sealed value is opened with the
// machine's client key; a value stored in plain text before is returned as it stands; a missing key
// or value is empty. On any failure `value` is empty and the result says why.
ProtectResult ReadProtectedClientValue(Registry& registry, const Machine& machine,
                                       std::string_view name, std::string* value);

// Seals `plain` with the machine's client key and writes it as the HKLM client value `name`.
// kKeyFailed also when the registry refuses the write.
ProtectResult WriteProtectedClientValue(Registry& registry, const Machine& machine,
                                        std::string_view name, std::string_view plain);

}  // namespace kavu::platform
