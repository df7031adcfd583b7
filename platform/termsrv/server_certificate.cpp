/*
 * Keeps a self-signed RSA certificate and its private key in a termsrv folder under the machine's
 * system directory. EnsureServerCertificate creates that folder and refuses a key file that group
 * or others can read. It reuses an existing pair when the key matches the certificate, and
 * otherwise calls MakeCertificate to generate and write a new pair. CreateFile gives each new file
 * its exact mode. Deleter lets unique_ptr release OpenSSL objects and FILE handles on every early
 * return.
 */
#include "platform/termsrv/server_certificate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace kavu::platform {

namespace {

namespace fs = std::filesystem;

// The validity period is ten 365-day years, 315,360,000 seconds, which fits in a 32-bit long.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

struct Deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(FILE* f) const { std::fclose(f); }
};

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Opens a new file with `mode` (no wider, whatever the umask), replacing one left half written.
std::unique_ptr<FILE, Deleter> CreateFile(const fs::path& file, mode_t mode) {
  // Unlinking first lets O_EXCL succeed for a leftover file. If anything reappears at the path in
  // between, open fails instead of writing through it.
  unlink(file.c_str());
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // The mode given to open is narrowed by the umask. For example, umask 077 would turn 0644 into
  // 0600, so the mode is set again on the descriptor.
  fchmod(fd, mode);
  FILE* f = fdopen(fd, "w");
  // When fdopen fails the descriptor is closed here, and the returned pointer is null.
  if (f == nullptr) close(fd);
  return std::unique_ptr<FILE, Deleter>(f);
}

bool MakeCertificate(const Machine& machine, const CertificateFiles& files, std::string* error) {
  std::unique_ptr<EVP_PKEY, Deleter> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, Deleter> cert(X509_new());
  if (!key || !cert) return Fail(error, "cannot make an RSA key");
  // X.509 version numbers count from zero, so the value 2 makes a version 3 certificate.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  std::unique_ptr<FILE, Deleter> random(std::fopen("/dev/urandom", "rb"));
  if (!random || std::fread(serial, 1, sizeof serial, random.get()) != sizeof serial)
    return Fail(error, "cannot read random bytes");
  // Clearing the top bit keeps the DER-encoded serial at 16 bytes at most, because a set top bit
  // would need a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from an hour in the past, so a client whose clock is slightly behind
  // still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = machine.name().empty() ? "localhost" : machine.name();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Using the subject as the issuer is what makes the certificate self-signed. It is then signed
  // with its own key.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return Fail(error, "cannot sign the certificate");

  // The key is written first: a certificate on disk always has its key beside it.
  auto key_file = CreateFile(files.private_key, 0600);
  // The result of fflush is checked because buffered write errors may only show there. The fclose
  // done by Deleter is not checked.
  if (!key_file ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(key_file.get()) != 0)
    return Fail(error, "cannot write " + files.private_key.string());
  auto cert_file = CreateFile(files.certificate, 0644);
  if (!cert_file || PEM_write_X509(cert_file.get(), cert.get()) != 1 ||
      std::fflush(cert_file.get()) != 0)
    return Fail(error, "cannot write " + files.certificate.string());
  return true;
}

bool KeyAndCertificateMatch(const CertificateFiles& files) {
  std::unique_ptr<FILE, Deleter> kf(std::fopen(files.private_key.c_str(), "r"));
  std::unique_ptr<FILE, Deleter> cf(std::fopen(files.certificate.c_str(), "r"));
  if (!kf || !cf) return false;
  std::unique_ptr<EVP_PKEY, Deleter> key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<X509, Deleter> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
  // A missing or unparsable file counts as a mismatch, and the caller then generates a new pair.
  return key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

}  // namespace

bool EnsureServerCertificate(const Machine& machine, CertificateFiles* files, std::string* error) {
  fs::path dir = machine.SystemDirectory() / "termsrv";
  std::error_code ec;
  // With an error_code argument create_directories does not throw, and an existing folder is not
  // an error.
  fs::create_directories(dir, ec);
  if (ec) return Fail(error, "cannot create " + dir.string() + ": " + ec.message());
  files->certificate = dir / "server.crt";
  files->private_key = dir / "server.key";

  struct stat st {};
  if (stat(files->private_key.c_str(), &st) == 0) {
    // The mask 077 catches any group or other permission bit, so a key with mode 0640 is refused.
    // Nothing is regenerated in that case; the caller gets the error.
    if ((st.st_mode & 077) != 0)
      return Fail(error, files->private_key.string() + " may be read by others; not used");
    // Both a missing key and a mismatched pair fall through to MakeCertificate, which replaces
    // both files.
    if (KeyAndCertificateMatch(*files)) return true;
  }
  return MakeCertificate(machine, *files, error);
}

}  // namespace kavu::platform
