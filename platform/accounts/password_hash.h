#pragma once

#include <string>
#include <string_view>

namespace kavu::platform {

// PBKDF2-HMAC-SHA-256 iterations for new password records.
inline constexpr int kDefaultKdfIterations = 600000;

// A stored password: "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" with a random 16-byte
// salt and a 32-byte key. Empty when the system cannot give random bytes.
std::string HashPassword(std::string_view password, int iterations = kDefaultKdfIterations);

// Derives the key again with the record's salt and iterations and compares in constant time.
// False for a malformed record.
bool VerifyPassword(std::string_view password, std::string_view record);

// Overwrites a secret's bytes so that they do not stay in freed memory, then empties it.
void WipeSecret(std::string& secret);

}  // namespace kavu::platform
