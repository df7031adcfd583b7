#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kavu::client {

// RIPEMD-256 of `data` (OpenSSL has no such digest).
std::array<uint8_t, 32> Ripemd256(std::string_view data);

}  // namespace kavu::client
