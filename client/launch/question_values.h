#pragma once

#include <string_view>

#include "platform/registry/registry.h"

namespace kavu::client {

// The HKCU client values with which the user stops a question from being asked again: a
// question is asked unless its value is "1".
bool ShouldAskQuestion(platform::Registry& registry, std::string_view name);
void SuppressQuestion(platform::Registry& registry, std::string_view name);

}  // namespace kavu::client
