#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace kavu {

// The default of the HKLM LocalParams value FarmLogonKey, the key shared by the client and
// the load balancing service for the farm logon credentials.
inline constexpr std::string_view kDefaultFarmLogonKey = "JQV";

// This computer's name (HKLM ActiveComputerName\ComputerName); empty when it cannot be read.
std::string GetMachineName(platform::Registry& registry);

// The farm logon key from HKLM LocalParams FarmLogonKey; the default when absent or empty.
std::string FarmLogonKey(platform::Registry& registry);

// Keyed, randomly padded hexadecimal form of `text` ("XXXX-XXXX-..."), different on every
// call. `text` must not hold the bytes 30 or 31.
std::string Scramble(std::string_view key, std::string_view text);

// The text between the markers of a scrambled text; "-" anywhere is ignored. Never fails.
std::string Unscramble(std::string_view key, std::string_view scrambled);

// Hexadecimal digits to a 32-bit number; a non-hex character counts as -1, the arithmetic
// wraps, the empty text gives 0.
int32_t HexToInt(std::string_view text);

// Each two characters of `hex` (and a last single one) as HexToInt reads them, the low byte of
// each kept. Never fails: what is not a digit counts as -1 there.
std::string HexBytes(std::string_view hex);

}  // namespace kavu
