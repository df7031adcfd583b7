#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace kavu::relay {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

inline constexpr int kRelayKeyBits = 2048;
inline constexpr long kValidBeforeSeconds = 86400;   // one day back
inline constexpr long kValidAfterSeconds = 5184000;  // 60 days ahead

// A new RSA key of kRelayKeyBits bits with public exponent 65537; null when it cannot be made.
UniqueKey GenerateRelayKey();

// A self-signed X.509 v3 certificate for `host_name` over `key`: serial 0, valid from `now`
// minus one day to `now` plus 60 days, subject and issuer C=GB, CN=host name, SHA-256
// signature, no extensions. Fills the certificate in DER and the key in DER (PKCS #1
// RSAPrivateKey). False, with both outputs empty, when any step fails (a common name longer
// than 64 characters, for one).
bool MakeSelfSignedCert(std::string_view host_name, EVP_PKEY* key, std::time_t now,
                        std::string* cert_der, std::string* key_der);

// As above with a key of its own, made now.
bool MakeSelfSignedCert(std::string_view host_name, std::string* cert_der, std::string* key_der);

}  // namespace kavu::relay
