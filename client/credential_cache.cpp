/*
 * Turns account names and passwords into registry cache records under the alternate hive's cache
 * key. Passwords are written sealed through platform data protection. The older encoding still
 * names each record, and it is read back when a record's data is not sealed: Blowfish-CBC under a
 * RIPEMD-256 key of key text plus machine name, shown as upper-case hex. Run does the cipher work
 * in both directions, EncryptCacheText and DecryptCacheText wrap it with hex, and CacheRecordName
 * uses the encryption to derive a fixed value name for each account.
 */
#include "client/credential_cache.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <vector>

#include "client/ripemd256.h"
#include "platform/base/hex.h"
#include "platform/base/text.h"
#include "platform/protect/data_protection.h"

namespace kavu::client {

namespace {

// Deleters that free the OpenSSL context and the fetched cipher on every return path of Run.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Blowfish lives in OpenSSL's legacy provider, loaded once beside the default one.
std::unique_ptr<EVP_CIPHER, CipherFree> Blowfish() {
  // The static is set on the first call only, so if either provider fails to load then, every
  // later call returns null without retrying. Each successful call fetches a new cipher object
  // that the caller owns.
  static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                             OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  if (!loaded) return nullptr;
  return std::unique_ptr<EVP_CIPHER, CipherFree>(EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr));
}

// Encrypts or decrypts `in` into `out` under the 32-byte RIPEMD-256 of key_text followed by
// machine_name. The IV is all zero, so equal inputs give equal outputs. Returns false on any
// OpenSSL failure, such as bad padding on decrypt.
bool Run(bool encrypt, std::string_view in, std::string_view key_text,
         std::string_view machine_name, std::string* out) {
  auto cipher = Blowfish();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return false;
  std::string material = std::string(key_text) + std::string(machine_name);
  std::array<uint8_t, 32> key = Ripemd256(material);
  // The concatenated key text is wiped once it is hashed; the digest itself is cleansed after the
  // cipher runs, on both the success and the failure path.
  platform::WipeString(material);
  const unsigned char iv[8] = {};
  // Room for the input plus two 8-byte blocks covers what the CBC update and the padding block
  // from final can write; the string is trimmed afterwards.
  out->assign(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* dest = reinterpret_cast<unsigned char*>(out->data());
  // Blowfish takes a variable key length, so the cipher is set up first without a key, the length
  // is set to 32 bytes, and only then is the key supplied.
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv, encrypt) == 1 &&
            EVP_CipherUpdate(ctx.get(), dest, &n, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), dest + n, &tail) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    platform::WipeString(*out);
    return false;
  }
  // Keeps only the bytes written: encrypting 10 bytes gives 8 from update and 8 from final, 16 in
  // all.
  out->resize(static_cast<size_t>(n + tail));
  return true;
}

// Accepts what EncryptCacheText can produce: non-empty upper-case hex whose length is a multiple
// of 16, which is whole 8-byte Blowfish blocks. Lower-case hex is refused.
bool IsUpperHexBlocks(std::string_view text) {
  if (text.empty() || text.size() % 16 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string EncryptCacheText(std::string_view data, std::string_view key_text,
                             std::string_view machine_name) {
  std::string bytes;
  if (!Run(true, data, key_text, machine_name, &bytes)) return {};
  return platform::HexFromBytes(bytes);
}

std::optional<std::string> DecryptCacheText(std::string_view hex, std::string_view key_text,
                                            std::string_view machine_name) {
  // Anything that is not whole blocks of upper-case hex is refused before decoding, so every first
  // digit in the loop below has a second digit after it.
  if (!IsUpperHexBlocks(hex)) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Decodes one digit pair: "4F" gives 4 << 4 | 15, the byte 0x4F.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    bytes += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  }
  std::string plain;
  if (!Run(false, bytes, key_text, machine_name, &plain)) return std::nullopt;
  return plain;
}

// Both texts are upper-cased, so the letter case of user and domain does not change the name. For
// user "ann" and domain "corp" the data is "CORPANN" and the key text is "ANNCORP". The machine
// name is passed unchanged.
std::string CacheRecordName(const Account& account, std::string_view machine_name) {
  return EncryptCacheText(platform::ToUpperAscii(account.domain + account.user),
                          platform::ToUpperAscii(account.user + account.domain), machine_name);
}

bool SaveCredentials(platform::Registry& registry, const platform::Machine& machine,
                     const Account& account, std::string_view password, const ClientLog& log) {
  // A failed alternate-user write is only logged; the cache record is still written.
  if (!SetAlternateUser(registry, account)) log.AddToLog("Cannot write the alternate user");
  platform::Hive hive = AlternateHive(registry);
  if (platform::RegResult r = registry.CreateKey(hive, kCacheKey); r != platform::kErrorSuccess) {
    log.AddToLog("Cannot open the credential cache, error " + std::to_string(r));
    return false;
  }
  std::string sealed;
  // The record's data is the user-scoped sealed password; the Blowfish encoding is used only for
  // the value name.
  platform::ProtectResult p =
      platform::DataProtection(machine, platform::ProtectScope::kUser).Seal(password, &sealed);
  if (p != platform::ProtectResult::kOk) {
    log.AddToLog("Cannot seal the cached password: " + platform::DataProtection::Describe(p));
    return false;
  }
  platform::RegResult w = registry.SetValue(
      hive, kCacheKey, CacheRecordName(account, machine.name()), platform::RegValue::Sz(sealed));
  if (w != platform::kErrorSuccess) {
    log.AddToLog("Cannot write the credential cache, error " + std::to_string(w));
    return false;
  }
  return true;
}

std::optional<std::string> ReadCachedPassword(platform::Registry& registry,
                                              const platform::Machine& machine,
                                              const Account& account) {
  std::optional<std::string> data = platform::ReadRegString(
      registry, AlternateHive(registry), kCacheKey, CacheRecordName(account, machine.name()));
  if (!data) return std::nullopt;
  std::string plain;
  // Sealed data is opened with the user-scoped protection. Any other data is taken as the older
  // hex encoding, whose key text is the upper-cased domain followed by the user, the reverse order
  // of the record name's key text.
  if (platform::DataProtection::IsSealed(*data)) {
    if (platform::DataProtection(machine, platform::ProtectScope::kUser).Open(*data, &plain) !=
        platform::ProtectResult::kOk) {
      return std::nullopt;
    }
    return plain;
  }
  return DecryptCacheText(*data, platform::ToUpperAscii(account.domain + account.user),
                          machine.name());
}

void ClearCredentialCache(platform::Registry& registry) {
  platform::Hive hive = AlternateHive(registry);
  std::vector<std::string> names;
  // Nothing is removed if the key's values cannot be listed.
  if (registry.EnumValues(hive, kCacheKey, &names) != platform::kErrorSuccess) return;
  for (const std::string& name : names) {
    // Values with other name shapes that share the key are skipped. A value is deleted only when
    // its data is sealed or is also hex blocks, and a failed delete is not reported.
    if (!IsUpperHexBlocks(name)) continue;
    std::optional<std::string> data = platform::ReadRegString(registry, hive, kCacheKey, name);
    if (data && (platform::DataProtection::IsSealed(*data) || IsUpperHexBlocks(*data))) {
      registry.DeleteValue(hive, kCacheKey, name);
    }
  }
}

}  // namespace kavu::client
