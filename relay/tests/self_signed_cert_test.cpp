/*
 * Checks MakeSelfSignedCert, which fills DER bytes for a certificate and its private key. The
 * tests parse those bytes back with OpenSSL and inspect the fields, validity, key size and
 * exponent, signature and the key's encoding. Tests that do not compare keys reuse the one from
 * SharedKey, and only the test of the overload without a key makes fresh ones.
 */
#include "relay/self_signed_cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kavu::relay {
namespace {

struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using UniqueCert = std::unique_ptr<X509, CertFree>;

// d2i_X509 moves p past what it parsed. Bytes that are not a certificate give an empty UniqueCert,
// which the tests check before use.
UniqueCert ParseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return UniqueCert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Gives the name in OpenSSL's one-line "/C=.../CN=..." form, cut to fit the 256-byte buffer.
std::string NameText(X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// Seconds from `t` to the time value.
long SecondsFrom(std::time_t t, const ASN1_TIME* when) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> base(ASN1_TIME_set(nullptr, t),
                                                             ASN1_TIME_free);
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, base.get(), when), 1);
  // ASN1_TIME_diff splits the difference into whole days and remaining seconds of the same sign,
  // so one day before t gives days -1 and secs 0, which is -86400.
  return days * 86400L + secs;
}

// One key for the tests that do not care whose it is: 2048-bit keys take a while to make.
EVP_PKEY* SharedKey() {
  // A function-local static is made on the first call and kept until the test program ends.
  static UniqueKey key = GenerateRelayKey();
  return key.get();
}

TEST(MakeSelfSignedCertTest, CertificateHoldsTheFieldsOfTheRelay) {
  const std::time_t now = 1'800'000'000;
  std::string cert_der, key_der;
  // A fixed time lets the validity period be checked to the second.
  ASSERT_TRUE(MakeSelfSignedCert("ts1.farm.example", SharedKey(), now, &cert_der, &key_der));
  UniqueCert cert = ParseCert(cert_der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), 2);  // v3
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
  // Valid from one day before `now` to 60 days after it (5184000 = 60 × 86400).
  EXPECT_EQ(SecondsFrom(now, X509_get0_notBefore(cert.get())), -86400);
  EXPECT_EQ(SecondsFrom(now, X509_get0_notAfter(cert.get())), 5184000);
  EXPECT_EQ(NameText(X509_get_subject_name(cert.get())), "/C=GB/CN=ts1.farm.example");
  // Subject and issuer are equal, so the certificate names itself as issuer.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "signed with its own key";

  // The key is PKCS #1 RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER modulus, ... }, where a
  // PKCS #8 key would have an AlgorithmIdentifier SEQUENCE after the version.
  ASSERT_GT(key_der.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(key_der[0]), 0x30);
  // The outer length is short form when its high bit is clear; otherwise the low seven bits count
  // the length bytes that follow. A 2048-bit key needs two (0x82), so body is 2 + 2 = 4.
  size_t body = (static_cast<uint8_t>(key_der[1]) & 0x80) ? 2 + (key_der[1] & 0x7f) : 2;
  EXPECT_EQ(key_der.substr(body, 3), std::string("\x02\x01\x00", 3));
  // After the version comes another INTEGER, the modulus, where a PKCS #8 key would have a
  // SEQUENCE.
  EXPECT_EQ(static_cast<uint8_t>(key_der[body + 3]), 0x02);
  const auto* p = reinterpret_cast<const unsigned char*>(key_der.data());
  UniqueKey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_der.size())));
  ASSERT_TRUE(key);
  // The parsed private key must match the public key inside the certificate.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(MakeSelfSignedCertTest, EveryCallWithoutAKeyMakesANewOne) {
  std::string cert1, key1, cert2, key2;
  ASSERT_TRUE(MakeSelfSignedCert("ts1", &cert1, &key1));
  ASSERT_TRUE(MakeSelfSignedCert("ts1", &cert2, &key2));
  UniqueCert a = ParseCert(cert1), b = ParseCert(cert2);
  ASSERT_TRUE(a && b);
  // EVP_PKEY_eq gives 1 only for equal keys, so the two calls must have made different keys.
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
  EXPECT_NE(key1, key2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(a.get())), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(b.get())), 0);
}

TEST(MakeSelfSignedCertTest, HostNamesAtAndBeyondTheCommonNameLimit) {
  struct Case {
    std::string host;
    bool made;
  } cases[] = {
      {"a", true},
      {std::string(64, 'h'), true},
      {std::string(65, 'h'), false},  // X.509 allows at most 64 characters in a common name
  };
  for (const Case& c : cases) {
    // Pre-filled so the test sees that a failure empties both outputs and a success overwrites
    // them.
    std::string cert_der = "stale", key_der = "stale";
    EXPECT_EQ(MakeSelfSignedCert(c.host, SharedKey(), std::time(nullptr), &cert_der, &key_der),
              c.made)
        << c.host.size();
    EXPECT_EQ(cert_der.empty(), !c.made);
    EXPECT_EQ(key_der.empty(), !c.made);
    if (c.made) {
      UniqueCert cert = ParseCert(cert_der);
      char cn[128] = "";
      // The 128-byte buffer holds the longest accepted name of 64 characters and its terminator.
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
      EXPECT_EQ(cn, c.host);
    }
  }
}

TEST(MakeSelfSignedCertTest, WithoutAKeyNothingIsMade) {
  std::string cert_der, key_der;
  EXPECT_FALSE(MakeSelfSignedCert("ts1", nullptr, std::time(nullptr), &cert_der, &key_der));
  EXPECT_TRUE(cert_der.empty());
  EXPECT_TRUE(key_der.empty());
}

}  // namespace
}  // namespace kavu::relay
