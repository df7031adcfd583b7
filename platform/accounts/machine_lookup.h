#pragma once

#include <optional>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The machine called `name` (without case; leading backslashes ignored) among the roots
// beside `self`, `self` included. nullopt when no root there carries that name.
std::optional<Machine> FindMachineBeside(const Machine& self, std::string_view name);

}  // namespace kavu::platform
