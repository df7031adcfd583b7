/*
 * Tests EnsureServerCertificate, which keeps an RSA certificate and its private key under the
 * machine's system directory. It creates the pair when absent and reuses a valid one. It refuses a
 * key that others may read and remakes the pair when the certificate file no longer parses.
 */
#include "platform/termsrv/server_certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

TEST(ServerCertificateTest, MakesAnRsa2048CertificateOnceWithAnOwnerOnlyKey) {
  testing::TempMachine tm;
  CertificateFiles files;
  std::string error;
  ASSERT_TRUE(EnsureServerCertificate(tm.machine(), &files, &error)) << error;
  EXPECT_EQ(files.certificate.parent_path(), tm.machine().SystemDirectory() / "termsrv");

  struct stat st {};
  ASSERT_EQ(stat(files.private_key.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FILE* f = std::fopen(files.certificate.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  // get0 returns a key owned by cert, so the key is not freed separately.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  // The buffer is zeroed, so the comparison sees an empty string if the name lookup writes
  // nothing.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "TS1");
  X509_free(cert);

  // Kept: the second start uses the same pair.
  const std::string first = testing::ReadFileText(files.certificate);
  CertificateFiles again;
  ASSERT_TRUE(EnsureServerCertificate(tm.machine(), &again, &error)) << error;
  EXPECT_EQ(testing::ReadFileText(again.certificate), first);
}

TEST(ServerCertificateTest, RefusesAKeyOthersMayReadAndRemakesAPairThatDoesNotMatch) {
  testing::TempMachine tm;
  CertificateFiles files;
  std::string error;
  ASSERT_TRUE(EnsureServerCertificate(tm.machine(), &files, &error)) << error;
  const std::string first = testing::ReadFileText(files.certificate);

  ASSERT_EQ(chmod(files.private_key.c_str(), 0644), 0);
  // A key with mode 0644 fails the call, and the error says why.
  EXPECT_FALSE(EnsureServerCertificate(tm.machine(), &files, &error));
  EXPECT_NE(error.find("read by others"), std::string::npos) << error;

  ASSERT_EQ(chmod(files.private_key.c_str(), 0600), 0);
  { std::ofstream(files.certificate, std::ios::trunc) << "not a certificate\n"; }
  // The braces closed the stream, so the unparsable certificate is on disk before this call
  // replaces it with a new one.
  ASSERT_TRUE(EnsureServerCertificate(tm.machine(), &files, &error)) << error;
  std::string remade = testing::ReadFileText(files.certificate);
  EXPECT_NE(remade, first);
  EXPECT_NE(remade.find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace kavu::platform
