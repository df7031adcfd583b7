/*
 * Seals a credential text under a fresh AES-256-GCM key into a hex argument, and opens such an
 * argument again with the key, rejecting any tag mismatch. The opened text is split into
 * HandoffCredentials. Both structs are move-only and overwrite their secrets when moved from or
 * destroyed, so a key or password is held in one place at a time.
 */
#include "shared/credential_handoff.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/descriptors.h"
#include "platform/base/hex.h"
#include "platform/protect/data_protection.h"

namespace kavu {
namespace {

// A 20-byte plain text seals to 12 + 20 + 16 = 48 bytes, which is 96 hex digits in the argument.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

void WipeBytes(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

SealedCredentials::SealedCredentials(SealedCredentials&& other) noexcept
    : argument(std::move(other.argument)), key(other.key) {
  // The array is copied, not moved, so the source is overwritten or the key would exist twice.
  OPENSSL_cleanse(other.key.data(), other.key.size());
}

SealedCredentials& SealedCredentials::operator=(SealedCredentials&& other) noexcept {
  if (this != &other) {
    argument = std::move(other.argument);
    key = other.key;
    OPENSSL_cleanse(other.key.data(), other.key.size());
  }
  return *this;
}

SealedCredentials::~SealedCredentials() { OPENSSL_cleanse(key.data(), key.size()); }

SealedCredentials ScrambleCredentials(std::string_view plain) {
  SealedCredentials sealed;
  // nonce | cipher text | tag; GCM's cipher text is as long as the plain text.
  std::vector<uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  uint8_t* nonce = out.data();
  uint8_t* body = nonce + kNonceBytes;
  uint8_t* tag = body + plain.size();
  int n = 0;
  int tail = 0;
  Cipher c(EVP_CIPHER_CTX_new());
  // Stops at the first failed step. For GCM, Final adds no bytes, so tail stays 0 and the tag
  // follows body directly.
  bool ok =
      RAND_bytes(sealed.key.data(), static_cast<int>(sealed.key.size())) == 1 &&
      RAND_bytes(nonce, kNonceBytes) == 1 && c &&
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, sealed.key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(c.get(), body, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), body + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (ok) {
    sealed.argument = platform::HexFromBytes(out);
  } else {
    // A failed step leaves the argument empty, and the unused key is cleared.
    OPENSSL_cleanse(sealed.key.data(), sealed.key.size());
  }
  WipeBytes(out);
  return sealed;
}

std::string UnscrambleCredentials(std::string_view argument, std::span<const uint8_t, 32> key) {
  std::optional<std::vector<uint8_t>> bytes = platform::BytesFromHex(argument);
  // Less than 28 bytes cannot hold nonce and tag. A sealed empty text is exactly 28 bytes and
  // opens to an empty text too.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return {};
  const uint8_t* nonce = bytes->data();
  const uint8_t* body = nonce + kNonceBytes;
  size_t body_size = bytes->size() - kNonceBytes - kTagBytes;
  uint8_t* tag = bytes->data() + kNonceBytes + body_size;
  std::string plain(body_size, '\0');
  uint8_t* dest = reinterpret_cast<uint8_t*>(plain.data());
  int n = 0;
  int tail = 0;
  Cipher c(EVP_CIPHER_CTX_new());
  // GCM checks the tag only in DecryptFinal, after Update has written unchecked plain text to
  // dest, so the tag is set first and the output wiped on any failure.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), dest, &n, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(c.get(), dest + n, &tail) == 1;
  if (!ok) {
    platform::WipeString(plain);
    return {};
  }
  return plain;
}

bool ReadHandoffKey(int fd, std::array<uint8_t, 32>* key) {
  // The descriptor is closed even when fewer than 32 bytes came, so it is read once.
  bool ok = platform::ReadFully(fd, key->data(), key->size());
  ::close(fd);
  if (!ok) OPENSSL_cleanse(key->data(), key->size());
  return ok;
}

// Copies, then wipes the source: a moved-from short string would keep its bytes in place.
HandoffCredentials::HandoffCredentials(HandoffCredentials&& other) noexcept
    : user(other.user), domain(other.domain), password(other.password) {
  other.Wipe();
}

HandoffCredentials::~HandoffCredentials() { Wipe(); }

void HandoffCredentials::Wipe() {
  platform::WipeString(user);
  platform::WipeString(domain);
  platform::WipeString(password);
  user.clear();
  domain.clear();
  password.clear();
}

HandoffCredentials SplitCredentials(std::string_view plain) {
  HandoffCredentials parts;
  size_t first = plain.find('|');
  parts.user = std::string(plain.substr(0, first));
  if (first == std::string_view::npos) return parts;
  size_t second = plain.find('|', first + 1);
  parts.domain = std::string(plain.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
  // Only two splits are made: "u|d|p|q" gives password "p|q", while "u|d" leaves it empty.
  if (second != std::string_view::npos) parts.password = std::string(plain.substr(second + 1));
  return parts;
}

}  // namespace kavu
