#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavu {

// The configuration version of SL_FLAG.CNF line 0: a whole number from 0 to 2^64 - 1 in
// decimal. Every reader and writer goes through these, so that all agree on the range.
using ConfigVersion = uint64_t;

// Decimal digits, optionally after one "+"; nothing else, and nothing above the range.
std::optional<ConfigVersion> ParseConfigVersion(std::string_view text);
// The version after `version`; nullopt when it is the largest.
std::optional<ConfigVersion> NextConfigVersion(ConfigVersion version);
std::string FormatConfigVersion(ConfigVersion version);

}  // namespace kavu
