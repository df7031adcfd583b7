/*
 * Creates and checks PBKDF2-HMAC-SHA-256 password records with OpenSSL. HashPassword and
 * VerifyPassword share the record layout, the iteration bounds and Derive, and both cleanse the
 * derived key before returning. WipeSecret lets callers overwrite plaintext passwords they hold.
 */
#include "platform/accounts/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "platform/base/hex.h"
#include "platform/base/number.h"
#include "platform/base/text.h"

namespace kavu::platform {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;
// Records with more iterations than this are refused rather than spun on.
constexpr int kMaxIterations = 10000000;

std::string ToHex(const unsigned char* data, size_t size) {
  return HexFromBytes(std::span<const uint8_t>(data, size), HexCase::kLower);
}

// Accepts either hex case, though ToHex writes lower case; for example, "0aFF" gives 0x0A, 0xFF.
// An odd length or any non-hex character fails, and out may then hold a partial result.
bool FromHex(std::string_view text, std::vector<unsigned char>* out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool Derive(std::string_view password, const unsigned char* salt, size_t salt_size, int iterations,
            unsigned char* key, size_t key_size) {
  // Sizes and iterations are passed to OpenSSL as int. Success is a return of exactly 1.
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(salt_size), iterations, EVP_sha256(),
                           static_cast<int>(key_size), key) == 1;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  // Each failure path returns an empty string, so callers detect failure by the empty result.
  if (iterations < 1 || iterations > kMaxIterations) return "";
  unsigned char salt[kSaltSize];
  unsigned char key[kKeySize];
  if (RAND_bytes(salt, sizeof(salt)) != 1) return "";
  if (!Derive(password, salt, sizeof(salt), iterations, key, sizeof(key))) return "";
  // With 600000 iterations the record is the scheme, then "600000", then 32 hex digits of salt and
  // 64 of key, joined by '$'.
  std::string record = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
                       ToHex(salt, sizeof(salt)) + "$" + ToHex(key, sizeof(key));
  OPENSSL_cleanse(key, sizeof(key));
  return record;
}

bool VerifyPassword(std::string_view password, std::string_view record) {
  std::vector<std::string> parts = Split(record, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  // Iterations outside 1 to kMaxIterations reject the record before any derivation runs.
  std::optional<int> iterations = ParseNumber<int>(parts[1], 1, kMaxIterations);
  if (!iterations) return false;
  std::vector<unsigned char> salt, expected;
  // A salt of any nonzero length is accepted, not only 16 bytes, but the key must be exactly 32
  // bytes.
  if (!FromHex(parts[2], &salt) || salt.empty() || !FromHex(parts[3], &expected) ||
      expected.size() != kKeySize) {
    return false;
  }
  unsigned char key[kKeySize];
  bool derived = Derive(password, salt.data(), salt.size(), *iterations, key, sizeof(key));
  // CRYPTO_memcmp takes the same time wherever the bytes differ. A failed derivation counts as a
  // mismatch.
  bool same = derived && CRYPTO_memcmp(key, expected.data(), kKeySize) == 0;
  OPENSSL_cleanse(key, sizeof(key));
  return same;
}

void WipeSecret(std::string& secret) {
  // The bytes are overwritten before clear, because clear alone leaves them in the buffer.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kavu::platform
