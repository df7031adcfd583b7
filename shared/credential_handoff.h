#pragma once

// The hand-off of the user's credentials from the logon library to the seamless window handler.
// The plain text "user|domain|password" is sealed with AES-256-GCM under a key made for this one
// start. The handler's one argument is the upper-case hex of nonce, cipher text and tag; the key
// travels apart from it, through a pipe the handler inherits as descriptor 3, so that nothing in
// the command line or the environment can be read back into the password.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavu {

inline constexpr int kHandoffKeyDescriptor = 3;

struct SealedCredentials {
  std::string argument;
  std::array<uint8_t, 32> key{};
  SealedCredentials() = default;
  SealedCredentials(const SealedCredentials&) = delete;
  SealedCredentials& operator=(const SealedCredentials&) = delete;
  SealedCredentials(SealedCredentials&& other) noexcept;
  SealedCredentials& operator=(SealedCredentials&& other) noexcept;
  ~SealedCredentials();  // wipes the key
};

// A fresh random key and nonce for every call. An empty argument when no random bytes could be
// had: the handler then runs without credentials.
SealedCredentials ScrambleCredentials(std::string_view plain);
// The plain text, or an empty text when the argument is not the hex of a sealed text or the
// tag does not match under `key`.
std::string UnscrambleCredentials(std::string_view argument, std::span<const uint8_t, 32> key);
// Reads the 32-byte key from `fd` once and closes it; false (and a zero key) when fewer came.
bool ReadHandoffKey(int fd, std::array<uint8_t, 32>* key);

struct HandoffCredentials {
  std::string user, domain, password;
  HandoffCredentials() = default;
  HandoffCredentials(const HandoffCredentials&) = delete;
  HandoffCredentials& operator=(const HandoffCredentials&) = delete;
  HandoffCredentials(HandoffCredentials&& other) noexcept;
  ~HandoffCredentials();  // wipes all three
  void Wipe();
};
// Split at the first and the second "|": user, domain, and the rest as password. A missing
// "|" leaves the later parts empty.
HandoffCredentials SplitCredentials(std::string_view plain);

}  // namespace kavu
