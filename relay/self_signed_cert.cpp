/*
 * Makes RSA keys with OpenSSL's EVP key generator and turns a key into a self-signed certificate,
 * returning the certificate and the key as DER bytes in strings. Each OpenSSL object is held by a
 * std::unique_ptr with its own small deleter, so every early return frees it. WriteDer serialises
 * through a memory BIO, and AddNameEntry fills in the subject.
 */
#include "relay/self_signed_cert.h"

#include <openssl/bio.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kavu::relay {

namespace {

struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Everything written to a memory stream by `write`.
template <typename Write>
bool WriteDer(Write write, std::string* out) {
  // The bytes BIO_get_mem_data points at belong to the BIO, so they are copied into `out` before
  // the BIO is freed. A serialiser that returns anything but 1, or that writes nothing, counts as
  // failure.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return false;
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0) return false;
  out->assign(data, static_cast<size_t>(len));
  return true;
}

// The length is passed, so `value` need not end in a null; -1 appends the entry and 0 makes it a
// new RDN.
bool AddNameEntry(X509_NAME* name, const char* field, std::string_view value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

UniqueKey GenerateRelayKey() {
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRelayKeyBits) != 1) {
    return nullptr;
  }
  // 65537 is the generator's default exponent.
  EVP_PKEY* key = nullptr;
  // On success the generator allocates `key`, and the UniqueKey takes ownership of it.
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
  return UniqueKey(key);
}

bool MakeSelfSignedCert(std::string_view host_name, EVP_PKEY* key, std::time_t now,
                        std::string* cert_der, std::string* key_der) {
  cert_der->clear();
  key_der->clear();
  if (key == nullptr) return false;
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  std::unique_ptr<EVP_MD, MdDeleter> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!cert || !sha256) return false;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Each step runs only if the ones before it succeeded, and signing comes last because the
  // signature covers every field. The issuer is the subject name itself. Validity counts from
  // `now`: with now = 1,000,000 it runs from 913,600 to 6,184,000.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kValidBeforeSeconds, &now) &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kValidAfterSeconds, &now) &&
            X509_set_pubkey(cert.get(), key) == 1 && AddNameEntry(name, "C", "GB") &&
            AddNameEntry(name, "CN", host_name) && X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_sign(cert.get(), key, sha256.get()) > 0 &&
            WriteDer([&](BIO* bio) { return i2d_X509_bio(bio, cert.get()); }, cert_der) &&
            WriteDer([&](BIO* bio) { return i2d_PrivateKey_bio(bio, key); }, key_der);
  // A late failure, such as in serialising the key, can leave cert_der filled, so both outputs are
  // emptied again.
  if (!ok) {
    cert_der->clear();
    key_der->clear();
  }
  return ok;
}

bool MakeSelfSignedCert(std::string_view host_name, std::string* cert_der, std::string* key_der) {
  UniqueKey key = GenerateRelayKey();
  return MakeSelfSignedCert(host_name, key.get(), std::time(nullptr), cert_der, key_der);
}

}  // namespace kavu::relay
